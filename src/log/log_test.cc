/*
 * Runs the process logger end to end: a LogTest case usually installs Options, writes through Info
 * and its siblings, then reads back the file or the captured stream. The installed logger and its
 * level are process-wide, so the fixture calls Shutdown after each test. Tests that read a file
 * also call Shutdown first, so that the logger is flushed and dropped before its output is
 * examined. The final test needs no logger and checks WithErrorStack on errors with and without a
 * stack.
 */
#include "log/log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/error_fields.h"
#include "tests/test_env.h"

namespace zolvex::log {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened yields no lines, so callers check the count before they index.
std::vector<std::string> ReadLines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A line that does not parse is recorded as a test failure and left out, and the remaining lines
// are still returned.
std::vector<nlohmann::json> ReadJsonLines(const fs::path& path) {
  std::vector<nlohmann::json> out;
  for (const auto& line : ReadLines(path)) {
    try {
      out.push_back(nlohmann::json::parse(line));
    } catch (const nlohmann::json::exception& e) {
      ADD_FAILURE() << "not JSON: " << line << " (" << e.what() << ")";
    }
  }
  return out;
}

// Size, count and age limits stay at 0, which means rotation at the default size and no pruning,
// so the few lines of a test stay in one file.
Options FileOptions(const fs::path& file, std::string format = "json", int level = 4) {
  Options options;
  options.level = level;
  options.format = std::move(format);
  options.output = "file";
  options.output_file = file.string();
  options.service_name = "driver";
  options.syslog_project_id = "sys";
  return options;
}

// Every test leaves the process with the start-up logger.
class LogTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT leaves the test early, and before dir_ is destroyed. A second
  // Shutdown after the test's own finds no target and only resets the level.
  void TearDown() override { Shutdown(); }
  testing::TempDir dir_;
};

TEST_F(LogTest, JsonLinesCarryProcessFieldsAndTheFieldsOfNestedCtx) {
  fs::path file = dir_.Path() / "driver.log";
  ASSERT_TRUE(Install(FileOptions(file)).has_value());

  Ctx parent = Ctx().With("module", "执行指令").With("trace_id", "t-1");
  // The fields set on the parent must survive WithCancel, whose first result is the derived Ctx.
  // "projectId" is set here to replace the configured "sys".
  Ctx child = parent.WithCancel().first.With("projectId", "p1").With("user_id", "u-1");
  Info(child, "执行{}成功: {}", "指令", 42);
  Warn(Ctx(), "无项目");
  Shutdown();

  auto lines = ReadJsonLines(file);
  ASSERT_EQ(lines.size(), 2u);
  // Comparing whole objects also catches fields that should not be there. The time differs on
  // every run, so it is copied from the line under test.
  EXPECT_EQ(lines[0], nlohmann::json::parse(R"({
      "level": "info", "time": ")" + lines[0]["time"].get<std::string>() +
                                            R"(",
      "msg": "执行指令成功: 42", "service": "driver", "logType": "__syslog__",
      "module": "执行指令", "trace_id": "t-1", "projectId": "p1", "user_id": "u-1"})"));
  // The comparison above cannot fail on the time, so its shape is checked here.
  EXPECT_TRUE(
      std::regex_match(lines[0]["time"].get<std::string>(),
                       std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))")))
      << lines[0]["time"];
  // A line whose Ctx names no project carries the configured one.
  EXPECT_EQ(lines[1]["level"], "warning");
  EXPECT_EQ(lines[1]["projectId"], "sys");
}

TEST_F(LogTest, TextLinesAreKeyValuePairs) {
  fs::path file = dir_.Path() / "driver.log";
  ASSERT_TRUE(Install(FileOptions(file, "text")).has_value());
  Info(Ctx().With("module", "健康检查"), "收到 \"心跳\"");
  Shutdown();

  auto lines = ReadLines(file);
  ASSERT_EQ(lines.size(), 1u);
  // In the raw regex, \\" matches a backslash followed by a quote, which is how the quotes inside
  // the message are escaped. The message is quoted because it holds a space and quotes.
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(time=\S+ level=info msg="收到 \\"心跳\\"" service=driver )"
                           R"(logType=__syslog__ projectId=sys module=健康检查)")))
      << lines[0];
}

// The configured number is not the Level value: 3 maps to kWarn, which is 1, and Enabled then lets
// through 0 and 1, error and warning.
TEST_F(LogTest, ConfiguredNumberSelectsTheLevelsWritten) {
  struct Case {
    int number;
    std::vector<std::string> written;
  } cases[] = {
      {0, {"error"}},
      {2, {"error"}},
      {3, {"error", "warning"}},
      {4, {"error", "warning", "info"}},
      {5, {"error", "warning", "info", "debug"}},
      {6, {"error", "warning", "info"}},   // outside 0-5: info
      {-1, {"error", "warning", "info"}},  // outside 0-5: info
  };
  for (const auto& c : cases) {
    // One file per case, because the sink appends to an existing file and lines of earlier cases
    // would be counted again.
    fs::path file = dir_.Path() / fmt::format("level{}.log", c.number);
    ASSERT_TRUE(Install(FileOptions(file, "json", c.number)).has_value());
    Error(Ctx(), "e");
    Warn(Ctx(), "w");
    Info(Ctx(), "i");
    Debug(Ctx(), "d");
    Shutdown();
    std::vector<std::string> written;
    for (const auto& line : ReadJsonLines(file)) written.push_back(line["level"]);
    EXPECT_EQ(written, c.written) << "level " << c.number;
  }
}

// Counts how often it is formatted.
struct Counted {
  // A pointer, so that copies share one counter and the formatter can raise it through a const
  // reference.
  std::atomic<int>* formatted;
};

}  // namespace
}  // namespace zolvex::log

// The namespaces are closed around this specialization because it cannot be declared inside
// zolvex::log; it has to stand in fmt or a namespace enclosing it.
template <>
struct fmt::formatter<zolvex::log::Counted> : fmt::formatter<std::string_view> {
  auto format(const zolvex::log::Counted& c, format_context& ctx) const {
    ++*c.formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace zolvex::log {
namespace {

// Number 3 enables error and warning only. Info and Debug test the level before they call
// fmt::format, so the counter stays at 0; the Warn call then shows that the counter does work.
TEST_F(LogTest, DisabledLevelsFormatNothing) {
  ASSERT_TRUE(Install(FileOptions(dir_.Path() / "driver.log", "json", 3)).has_value());
  std::atomic<int> formatted{0};
  Info(Ctx(), "{}", Counted{&formatted});
  Debug(Ctx(), "{}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  Warn(Ctx(), "{}", Counted{&formatted});
  EXPECT_EQ(formatted, 1);
}

// A "file" output without a name ends up on stdout, because MakeSink takes the file branch only
// when both are given. The format is left empty, which selects text.
TEST_F(LogTest, OutputSelectsTheStream) {
  struct Case {
    const char* output;
    const char* output_file;
    bool to_stderr;
  } cases[] = {
      {"stderr", "", true},
      {"stdout", "", false},
      {"", "", false},
      {"file", "", false},  // a file output without a file name
  };
  for (const auto& c : cases) {
    Options options;
    options.output = c.output;
    options.output_file = c.output_file;
    options.service_name = "driver";
    ASSERT_TRUE(Install(options).has_value());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The logger flushes after each line, so the marker is already in the capture when it is
    // collected, before Shutdown.
    Info(Ctx(), "marker");
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    Shutdown();
    const std::string& chosen = c.to_stderr ? err : out;
    const std::string& other = c.to_stderr ? out : err;
    EXPECT_NE(chosen.find("level=info msg=marker service=driver"), std::string::npos)
        << "output \"" << c.output << "\": " << chosen;
    // The other stream is captured too, to show that the line is not written twice.
    EXPECT_EQ(other, "") << "output \"" << c.output << "\"";
  }
}

// The first check relies on no logger being installed, which holds in any test order because the
// fixture shuts down after each test.
TEST_F(LogTest, BeforeInstallAndAfterShutdownLinesGoToStderrTaggedMain) {
  auto captured_line = [](const Ctx& ctx, std::string_view message) {
    ::testing::internal::CaptureStderr();
    Info(ctx, "{}", message);
    Debug(ctx, "hidden");  // the start-up logger writes info and above
    return ::testing::internal::GetCapturedStderr();
  };
  // regex_match must cover the whole capture, so a line from the Debug call would make it fail.
  std::regex startup(R"(time=\S+ level=info msg=服务启动 tag=__main__\n)");
  EXPECT_TRUE(std::regex_match(captured_line(Ctx(), "服务启动"), startup));

  ASSERT_TRUE(Install(FileOptions(dir_.Path() / "driver.log")).has_value());
  Shutdown();
  EXPECT_TRUE(std::regex_match(captured_line(Ctx(), "服务启动"), startup));
  // The Ctx's own tag replaces the start-up one.
  std::string own = captured_line(Ctx().With("tag", "own"), "m");
  EXPECT_NE(own.find(" tag=own"), std::string::npos) << own;
  EXPECT_EQ(own.find("__main__"), std::string::npos) << own;
}

TEST_F(LogTest, FailedInstallKeepsTheCurrentLogger) {
  fs::path file = dir_.Path() / "driver.log";
  ASSERT_TRUE(Install(FileOptions(file)).has_value());
  // A regular file used as the parent directory makes opening the log file fail.
  fs::path blocker = dir_.Write("not-a-dir", "");
  // Install returns as soon as the sink cannot be made, before it exchanges the target, so the
  // first logger keeps its file and level.
  Status failed = Install(FileOptions(blocker / "driver.log"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().Text().find("打开日志文件错误"), std::string::npos);
  Info(Ctx(), "still here");
  Shutdown();
  auto lines = ReadJsonLines(file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["msg"], "still here");
}

TEST_F(LogTest, ConcurrentWritersProduceWholeLines) {
  fs::path file = dir_.Path() / "driver.log";
  ASSERT_TRUE(Install(FileOptions(file)).has_value());
  constexpr int kThreads = 4;
  constexpr int kLines = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      Ctx ctx = Ctx().With("thread", std::to_string(t));
      for (int i = 0; i < kLines; ++i) Info(ctx, "线程 {} 第 {} 行", t, i);
    });
  }
  // Joined before Shutdown, since a line written afterwards would go to standard error instead of
  // the file.
  for (auto& thread : threads) thread.join();
  Shutdown();

  std::set<std::string> seen;
  for (const auto& line : ReadJsonLines(file)) seen.insert(line["msg"].get<std::string>());
  // Each message holds its thread and line number, so 4 * 250 gives 1000 distinct texts. A lost
  // line makes the set smaller, and lines mixed into each other fail to parse or change the set.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST(ErrorFieldsTest, StackComesFromTheNearestErrorThatCapturedOne) {
  zolvex::Error plain("plain");
  zolvex::Error wrapped = WrapResponse(&plain, 400, 130010001, EmptyData(), "wrapped");
  // Without this check an empty stack would make the later cases expect no field, and they would
  // pass without testing anything.
  ASSERT_FALSE(wrapped.Stack().empty());
  zolvex::Error::Parts parts;
  parts.message = "outer";
  // The outer error is given only a message and this cause, so WithErrorStack has to take a step
  // down the chain to find the stack.
  parts.cause = std::make_shared<const zolvex::Error>(wrapped);
  zolvex::Error outer(std::move(parts));

  struct Case {
    const char* name;
    const zolvex::Error& error;
    std::string stack;  // empty: no "stack" field
  } cases[] = {
      {"plain error", plain, ""},
      {"wrapped error", wrapped, wrapped.Stack()},
      {"error over a wrapped cause", outer, wrapped.Stack()},
  };
  Ctx ctx = Ctx().With("module", "m");
  for (const auto& c : cases) {
    Ctx with = WithErrorStack(ctx, c.error);
    EXPECT_EQ(with.Value("stack"), c.stack) << c.name;
    EXPECT_EQ(with.Value("module"), "m") << c.name;
    // An empty Value("stack") does not tell a missing field from an empty one, so the fields
    // themselves are searched.
    bool has_stack = false;
    for (const auto& [key, value] : with.Fields()) has_stack = has_stack || key == "stack";
    EXPECT_EQ(has_stack, !c.stack.empty()) << c.name;
  }
}

}  // namespace
}  // namespace zolvex::log
