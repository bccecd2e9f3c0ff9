/*
 * Checks the formatting functions without a logger or a file. Most tests go through Render, which
 * builds a Line at the fixed instant kTime and returns the appended text; the tests of times and
 * text values call their function directly. Where the expected text contains a time, ScopedTz pins
 * the zone, because AppendTime reads the process-wide one. JSON output is compared raw where order
 * or escapes matter and parsed where only the values do.
 */
#include "log/format.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zolvex::log {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// 2024-05-01T04:00:00.123Z
const system_clock::time_point kTime =
    system_clock::time_point(seconds(1714536000)) + milliseconds(123);

// Sets TZ for one test and restores it afterwards.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // Copied into old_ at once, because the setenv below may invalidate the pointer that getenv
    // returned.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r is not required to look at TZ itself, so the change is announced here.
    tzset();
  }
  ~ScopedTz() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

// The vectors are taken by value and live until the return, which matters because Line holds only
// views and spans into them.
std::string Render(Format format, std::string_view message, std::vector<Ctx::Field> process,
                   std::vector<Ctx::Field> ctx, Level level = Level::kInfo) {
  fmt::memory_buffer out;
  AppendLine(format, Line{level, kTime, message, process, ctx}, out);
  return fmt::to_string(out);
}

// POSIX TZ strings count hours west of UTC, so the signs look reversed: "CST-8" is +08:00 and
// "EST5" is -05:00. The latter also moves the date back to April 30.
TEST(TimeTest, WritesRfc3339InTheLocalZoneWithMilliseconds) {
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"CST-8", "2024-05-01T12:00:00.123+08:00"},
      {"UTC0", "2024-05-01T04:00:00.123Z"},
      {"EST5", "2024-04-30T23:00:00.123-05:00"},
      {"IST-5:30", "2024-05-01T09:30:00.123+05:30"},  // half-hour offsets keep their minutes
  };
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    fmt::memory_buffer out;
    AppendTime(kTime, out);
    EXPECT_EQ(fmt::to_string(out), c.want) << c.tz;
  }
}

TEST(JsonFormatTest, WritesLevelTimeMessageThenProcessThenCtxFieldsInOrder) {
  ScopedTz tz("CST-8");
  std::string line =
      Render(Format::kJson, "执行指令成功",
             {{"service", "driver"}, {"logType", "__syslog__"}, {"projectId", "sys"}},
             {{"module", "执行指令"}, {"trace_id", "t-1"}}, Level::kWarn);
  EXPECT_EQ(line,
            R"({"level":"warning","time":"2024-05-01T12:00:00.123+08:00","msg":"执行指令成功",)"
            R"("service":"driver","logType":"__syslog__","projectId":"sys",)"
            R"("module":"执行指令","trace_id":"t-1"})");
}

// Of the process fields only "service" is left in place; "projectId" follows it as a Ctx field,
// and "msg" and "level" come out with the "fields." prefix.
TEST(JsonFormatTest, CtxFieldsReplaceProcessFieldsAndNeverClobberTheLine) {
  std::string line = Render(Format::kJson, "hello", {{"projectId", "sys"}, {"service", "driver"}},
                            {{"projectId", "p1"}, {"msg", "other"}, {"level", "x"}});
  // ordered_json keeps the keys in the order of the text, while plain nlohmann::json would sort
  // them.
  auto parsed = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "time", "msg", "service", "projectId",
                                            "fields.msg", "fields.level"}));
  // A parser would silently keep one of two equal keys; look at the raw line too.
  EXPECT_EQ(line.find(R"("projectId")"), line.rfind(R"("projectId")")) << line;
  EXPECT_EQ(parsed["projectId"], "p1");
  EXPECT_EQ(parsed["msg"], "hello");
  EXPECT_EQ(parsed["level"], "info");
  EXPECT_EQ(parsed["fields.msg"], "other");
}

// In the invalid UTF-8 cases each bad byte turns into its own U+FFFD, so the three bytes ED A0 80
// give three. The case with a NUL passes its length, 11, because building a string from a bare
// literal would stop at the NUL.
TEST(JsonFormatTest, AnyMessageGivesOneValidJsonLine) {
  struct Case {
    std::string message;
    std::string want;  // the message as a parser reads it back
  } cases[] = {
      {"服务启动，运行模式：dev", "服务启动，运行模式：dev"},
      {R"(say "hi" \ there)", R"(say "hi" \ there)"},
      {"two\nlines\r\tand\b\f", "two\nlines\r\tand\b\f"},
      {std::string("nul\0bell\x07\x1f\x7f", 11), std::string("nul\0bell\x07\x1f\x7f", 11)},
      {"<a href='x'>&amp;</a>", "<a href='x'>&amp;</a>"},
      {"emoji 😀 and é", "emoji 😀 and é"},
      // Invalid UTF-8: a lone continuation byte, a truncated sequence, an overlong '/', a
      // surrogate.
      {"a\x80z", "a\uFFFDz"},
      {"cut \xE6\x89", "cut \uFFFD\uFFFD"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The same text serves as message and as Ctx field, so both places where values are written
    // are covered.
    std::string line = Render(Format::kJson, c.message, {}, {{"stack", c.message}});
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    nlohmann::json parsed;
    // ASSERT rather than EXPECT, as the checks below need a parsed object.
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(line)) << line;
    EXPECT_EQ(parsed["msg"], c.want) << line;
    EXPECT_EQ(parsed["stack"], c.want) << line;
  }
}

TEST(JsonFormatTest, EscapesHtmlCharacters) {
  std::string line = Render(Format::kJson, "<&>", {}, {});
  // Searched in the raw line, since a parser would give back "<&>" whether or not the characters
  // were escaped.
  EXPECT_NE(line.find(R"("msg":"\u003c\u0026\u003e")"), std::string::npos) << line;
}

TEST(TextFormatTest, WritesKeyValuePairs) {
  ScopedTz tz("CST-8");
  std::string line = Render(Format::kText, "服务启动", {{"tag", "__main__"}},
                            {{"module", "执行指令"}}, Level::kDebug);
  EXPECT_EQ(line,
            "time=2024-05-01T12:00:00.123+08:00 level=debug msg=服务启动 tag=__main__ "
            "module=执行指令");
}

// The expected values are raw strings, so \n and \t in them stand for a backslash and a letter,
// not for a line end or a tab.
TEST(TextFormatTest, QuotesAndEscapesValuesThatNeedIt) {
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"执行指令", "执行指令"},
      {"with space", R"("with space")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"a=b", R"("a=b")"},
      {R"(back\slash)", R"("back\\slash")"},
      {"two\nlines\ttab", R"("two\nlines\ttab")"},
      {"bell\x07", R"("bell\u0007")"},
      {"", R"("")"},  // an empty value stays visible
  };
  for (const auto& c : cases) {
    fmt::memory_buffer out;
    AppendTextValue(c.value, out);
    EXPECT_EQ(fmt::to_string(out), c.want) << c.value;
  }
}

TEST(TextFormatTest, CtxFieldReplacesProcessField) {
  std::string line =
      Render(Format::kText, "m", {{"tag", "__main__"}, {"service", "driver"}}, {{"tag", "own"}});
  // The process "tag" is skipped at its first position, which leaves "service" ahead of the Ctx's
  // "tag".
  EXPECT_NE(line.find(" service=driver tag=own"), std::string::npos) << line;
  EXPECT_EQ(line.find("__main__"), std::string::npos) << line;
}

// The match is exact and case-sensitive; unknown and empty names fall back to text rather than
// fail.
TEST(FormatNameTest, OnlyJsonSelectsJson) {
  EXPECT_EQ(FormatFromName("json"), Format::kJson);
  EXPECT_EQ(FormatFromName("text"), Format::kText);
  EXPECT_EQ(FormatFromName(""), Format::kText);
  EXPECT_EQ(FormatFromName("JSON"), Format::kText);
}

}  // namespace
}  // namespace zolvex::log
