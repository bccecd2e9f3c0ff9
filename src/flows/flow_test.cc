// The checks that decide whether a flow may run, the engine run's arguments and the start time.

#include "flows/flow.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>

namespace zolvex::flows {
namespace {

using nlohmann::json;

// Fixes the time zone for the whole suite, since time texts without an offset are read, and start
// times written, in local time.
class FlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // POSIX zone texts count westward, so "CST-8" is eight hours ahead of UTC, the "+08:00"
    // expected below. tzset() makes the C library take up the change.
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  // Dereferences without a test, so it is meant for literals known to parse.
  static TimePoint At(const char* text) { return *ParseDateTime(text); }
};

// The least a record needs to pass: an id, settings and a published flow that are not empty, and
// no time limits. Each case then changes only what it is about.
json Runnable() {
  return {{"id", "f1"},
          {"settings", {{"table", {{"id", "t1"}}}}},
          {"publishFlow", json::array({{{"id", "n1"}}})},
          {"status", "published"}};
}

// Each record goes through FromJson first, so the lenient reading of keys is tested together with
// the checks.
TEST_F(FlowTest, ChecksRunInOrderAndNameTheFirstReason) {
  struct Case {
    const char* name;
    json changes;  // merged into a runnable flow
    FlowCheck::Kind kind;
    std::string error;
  };
  // All cases are judged at 08:30:00 local time. An end of exactly 08:30:00 therefore counts as
  // reached, and "2024-05-01 07:00" fails for its missing seconds, not for its hour.
  const std::vector<Case> cases = {
      {"runnable", json::object(), FlowCheck::Kind::kRuns, ""},
      {"no id", {{"id", ""}}, FlowCheck::Kind::kSkipped, "流程id为空"},
      {"no settings", {{"settings", nullptr}}, FlowCheck::Kind::kSkipped, "流程 f1 配置不存在"},
      {"unpublished draft",
       {{"status", "draft"}, {"hasNoPublish", true}},
       FlowCheck::Kind::kSkipped,
       "流程 f1 未发版"},
      {"draft without the flag runs", {{"status", "draft"}}, FlowCheck::Kind::kRuns, ""},
      // Both invalid and disabled: invalid is checked first.
      {"invalid",
       {{"invalid", true}, {"disable", true}},
       FlowCheck::Kind::kSkipped,
       "流程 f1 已经失效"},
      {"disabled", {{"disable", true}}, FlowCheck::Kind::kSkipped, "流程 f1 已经被禁用"},
      {"nothing published",
       {{"publishFlow", json::array()}},
       FlowCheck::Kind::kSkipped,
       "流程 f1 未发布"},
      {"recycled", {{"isDelete", true}}, FlowCheck::Kind::kSkipped, "流程 f1 已经被回收"},
      {"start ahead",
       {{"startTime", "2024-05-01 09:00:00"}},
       FlowCheck::Kind::kSkipped,
       "流程 f1 的定时任务开始时间未到,不执行"},
      {"start passed", {{"startTime", "2024-05-01T07:00:00+08:00"}}, FlowCheck::Kind::kRuns, ""},
      {"start unreadable",
       {{"startTime", "2024-05-01 07:00"}},
       FlowCheck::Kind::kSkipped,
       "流程 f1 开始时间范围字段值格式错误,"},
      {"end ahead", {{"endTime", "2024-05-02"}}, FlowCheck::Kind::kRuns, ""},
      {"end reached",
       {{"endTime", "2024-05-01 08:30:00"}},
       FlowCheck::Kind::kExpired,
       "流程 f1 的结束时间已到,不执行"},
      {"end unreadable",
       {{"endTime", "soon"}},
       FlowCheck::Kind::kSkipped,
       "流程 f1 时间范围字段值格式错误,"},
      // Keys of another JSON type read as absent.
      {"odd types", {{"invalid", "yes"}, {"startTime", 5}}, FlowCheck::Kind::kRuns, ""},
  };
  for (const auto& c : cases) {
    json record = Runnable();
    // In a merge patch null removes the key, so "no settings" tests an absent key. Arrays are
    // replaced whole, which is how [] empties "publishFlow".
    record.merge_patch(c.changes);
    FlowCheck check = CheckFlowFields(FlowSchema::FromJson(record), At("2024-05-01 08:30:00"));
    EXPECT_EQ(check.kind, c.kind) << c.name;
    if (c.error.empty()) {
      EXPECT_FALSE(check.error) << c.name;
    } else {
      ASSERT_TRUE(check.error) << c.name;
      // Only the start is compared, because the unreadable times append the parser's own cause.
      EXPECT_TRUE(check.error->Text().starts_with(c.error))
          << c.name << ": " << check.error->Text();
    }
  }
}

TEST_F(FlowTest, EngineRunCarriesTheFlowTheCallerAndTheData) {
  json record = Runnable();
  record["notSaveLog"] = true;
  auto run = GetParams(FlowSchema::FromJson(record), "p1", kEventElement, RunCaller{},
                       json{{"time", "2024-05-01 08:30:00"}}, "2024-05-01T08:30:00.1+08:00");
  ASSERT_TRUE(run) << run.error().Text();
  // Compared as parsed JSON, so key order and spacing in the text do not matter.
  EXPECT_EQ(json::parse(run->config), record["publishFlow"]);
  EXPECT_EQ(json::parse(run->element),
            (json{{"id", "f1"}, {"type", "driverEvent"}, {"_config", record["settings"]}}));
  // Comparing the whole object also catches a variable that should not be there.
  EXPECT_EQ(
      run->variables,
      (json{{"#project", "p1"},
            {"#startTimestamp", "2024-05-01T08:30:00.1+08:00"},
            {"__notSaveJobLog__", true},
            {"f1", {{"time", "2024-05-01 08:30:00"}, {"__triggerType__", ""}, {"__user__", ""}}}}));

  // Without the key `publish_flow` is null, the one case GetParams refuses. An empty array would
  // pass here; CheckFlowFields is what stops that.
  record.erase("publishFlow");
  auto unpublished =
      GetParams(FlowSchema::FromJson(record), "p1", kCommandElement, RunCaller{}, {}, "");
  ASSERT_FALSE(unpublished);
  EXPECT_EQ(unpublished.error().Text(), "流程配置为空");
}

TEST_F(FlowTest, StartTimesWithinOneMillisecondDiffer) {
  // 1,234 microseconds are cut to 1 ms. The offset and counter add less than another millisecond,
  // so the fraction has to begin with .001.
  const TimePoint now = At("2024-05-01 08:30:00") + std::chrono::microseconds(1234);
  std::set<std::string> texts;
  // The calls take 100 successive counts, far fewer than the 9,999 after which the added
  // nanoseconds repeat.
  for (int i = 0; i < 100; ++i) {
    std::string text = StartTimeText(now);
    // Same second, same local offset; the fraction starts with the millisecond.
    EXPECT_TRUE(text.starts_with("2024-05-01T08:30:00.001")) << text;
    EXPECT_TRUE(text.ends_with("+08:00")) << text;
    texts.insert(text);
  }
  EXPECT_EQ(texts.size(), 100u);
}

}  // namespace
}  // namespace zolvex::flows
