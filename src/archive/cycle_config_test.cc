// Plan validation, the year rule's cron text, the merge of a partial update, the stored form and
// the ranges that runs and one-off requests process.

#include "archive/cycle_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "archive/instruct_cycle.h"
#include "archive/instruct_cycle_model.h"

namespace zolvex::archive {
namespace {

using nlohmann::json;

// Pins the process to one time zone before the first of these tests, because the plan and range
// code reads and writes its date texts as local time. Beyond that zone the tests share no state.
// Each builds its own plan or request, mostly from a JSON body as a client would send it, passes
// it through the code under test and compares the JSON, text or time points that come out.
class CycleConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // POSIX zone texts count westwards, so "CST-8" means eight hours ahead of UTC. It names no
    // daylight-saving rule, so each local day has 24 hours and subtracting 24 * 30 hours lands on
    // the same time of day.
    setenv("TZ", "CST-8", 1);
    // Makes the C library take up the new TZ value; conversions such as localtime_r need not
    // reread the variable by themselves.
    tzset();
  }
};

// Reads a body without validating it, so callers decide whether and when Validate runs. A body
// that cannot be read is reported as a failure and yields a default plan: ASSERT macros return
// void and cannot be used in a function with a result.
CycleConfig Plan(const json& body) {
  auto plan = CycleFromJson(body);
  EXPECT_TRUE(plan) << plan.error().Text();
  return plan ? *plan : CycleConfig{};
}

// Each case goes through CycleFromJson and then Validate, and ends either in an exact error text
// or in the normalised time rule. Where a case leaves out month and week, they are 0, so it also
// checks that parts foreign to the cycle type leave no derived number behind. Sunday is itself 0,
// equal to the unset value, which is why SAT, 6, is tested as well.
TEST_F(CycleConfigTest, ValidationNormalisesTheTimeRuleByCycleType) {
  struct Case {
    const char* name;
    json body;
    const char* error;  // nullptr: valid
    json time_config;   // the normalised rule
    int month = 0, week = 0;
  };
  const Case cases[] = {
      {"day clears day, month and weekday",
       {{"name", "p"},
        {"cycle", 1},
        {"cycle_type", "day"},
        {"time_config", {{"day", 5}, {"month", "MAR"}, {"weekday", "MON"}, {"hms", "03:00"}}}},
       nullptr,
       {{"hms", "03:00"}}},
      {"month keeps a day, 31 becomes 28",
       {{"name", "p"},
        {"cycle", 1},
        {"cycle_type", "month"},
        {"time_config", {{"day", 31}, {"month", "MAR"}, {"hms", "03:00:00"}}}},
       nullptr,
       {{"day", 28}, {"hms", "03:00:00"}}},
      {"month with day 0 fires on the 1st",
       {{"name", "p"}, {"cycle", 1}, {"cycle_type", "month"}, {"time_config", {{"hms", "1:00"}}}},
       nullptr,
       {{"day", 1}, {"hms", "1:00"}}},
      {"week maps its weekday and drops the day",
       {{"name", "p"},
        {"cycle", 2},
        {"cycle_type", "week"},
        {"time_config", {{"weekday", "Sunday"}, {"day", 9}, {"hms", "10:00"}}}},
       nullptr,
       {{"weekday", "Sunday"}, {"hms", "10:00"}},
       0,
       0},
      {"SAT is 6",
       {{"name", "p"},
        {"cycle", 1},
        {"cycle_type", "week"},
        {"time_config", {{"weekday", "SAT"}, {"hms", "10:00"}}}},
       nullptr,
       {{"weekday", "SAT"}, {"hms", "10:00"}},
       0,
       6},
      {"year maps its month",
       {{"name", "p"},
        {"cycle", 1},
        {"cycle_type", "year"},
        {"time_config", {{"month", "May"}, {"weekday", "MON"}, {"day", 3}, {"hms", "10:00:00"}}}},
       nullptr,
       {{"month", "May"}, {"day", 3}, {"hms", "10:00:00"}},
       5},
      {"March is a month",
       {{"name", "p"},
        {"cycle", 1},
        {"cycle_type", "year"},
        {"time_config", {{"month", "March"}, {"hms", "10:00:00"}}}},
       nullptr,
       {{"month", "March"}, {"day", 1}, {"hms", "10:00:00"}},
       3},
      {"Mar is not",
       {{"name", "p"}, {"cycle", 1}, {"cycle_type", "year"}, {"time_config", {{"month", "Mar"}}}},
       "不支持的月份: Mar"},
      {"may is not",
       {{"name", "p"}, {"cycle", 1}, {"cycle_type", "year"}, {"time_config", {{"month", "may"}}}},
       "不支持的月份: may"},
      {"sunday is not",
       {{"name", "p"},
        {"cycle", 1},
        {"cycle_type", "week"},
        {"time_config", {{"weekday", "sunday"}}}},
       "不支持的星期: sunday"},
      {"cycle 0 fails before the name",
       {{"cycle", 0}, {"cycle_type", "day"}},
       "cycle must be greater than 0"},
      {"no name", {{"cycle", 1}, {"cycle_type", "day"}}, "计划名称为空"},
  };
  for (const auto& c : cases) {
    // Validate rewrites the plan in place, so each case needs a fresh one.
    CycleConfig plan = Plan(c.body);
    Status valid = Validate(plan);
    if (c.error) {
      // Has to be an ASSERT: the next line reads the error, which exists only when validation
      // failed.
      ASSERT_FALSE(valid) << c.name;
      EXPECT_EQ(valid.error().Text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(valid) << c.name << ": " << valid.error().Text();
    EXPECT_TRUE(plan.valid) << c.name;
    // ToJson returns ordered JSON; dumping and parsing it again gives the plain kind, whose
    // comparison ignores key order. Parts that validation cleared must be missing from the output,
    // not shown as 0 or "": the "day" case sends four keys and gets back "hms" alone.
    EXPECT_EQ(json::parse(ToJson(plan)["time_config"].dump()), c.time_config) << c.name;
    EXPECT_EQ(plan.time_config.time_month, c.month) << c.name;
    EXPECT_EQ(plan.time_config.time_week, c.week) << c.name;
  }
}

// The fields run second, minute, hour, day, month, weekday. "10:30:00" on day 15 of MAR becomes
// "00 30 10 15 3 *": the time digits keep their leading zeros, while day and month are written as
// plain numbers.
TEST_F(CycleConfigTest, YearRuleCronText) {
  struct Case {
    const char* hms;
    int day;
    const char* month;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"10:30:00", 15, "MAR", "00 30 10 15 3 *"},
      {"08:05:09", 1, "December", "09 05 08 1 12 *"},
      {"8:05:09", 1, "DEC", nullptr},  // the fields are read from fixed places
      {"08:05", 1, "DEC", nullptr},
      {"08:05:0x", 1, "DEC", nullptr},
  };
  for (const auto& c : cases) {
    CycleConfig plan =
        Plan({{"name", "y"},
              {"cycle", 1},
              {"cycle_type", "year"},
              {"time_config", {{"hms", c.hms}, {"day", c.day}, {"month", c.month}}}});
    // Must come before the cron call, since it derives time_month from the month text. It also
    // succeeds for the malformed times in the table, so the HH:MM:SS rule is enforced by ToCronExp
    // alone.
    ASSERT_TRUE(Validate(plan));
    auto exp = ToCronExp(plan.time_config, plan.cycle_type);
    if (c.want) {
      ASSERT_TRUE(exp) << c.hms;
      EXPECT_EQ(*exp, c.want);
      // The plan form wraps the inner one and turns its error into an empty string, so a caller
      // that needs the reason has to use the inner form.
      EXPECT_EQ(ToCronExp(plan), c.want);
    } else {
      EXPECT_FALSE(exp) << c.hms;
      EXPECT_EQ(ToCronExp(plan), "");
    }
  }
  // The time is well formed here, so the refusal can come only from the cycle type.
  auto other = ToCronExp(ExecTimeConfig{.hms = "10:00:00"}, "day");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "不支持的周期类型: day");
}

TEST_F(CycleConfigTest, MergeTakesOnlyTheSetPartsOfAChange) {
  CycleConfig plan = Plan({{"name", "p"},
                           {"disabled", true},
                           {"cycle", 3},
                           {"cycle_type", "month"},
                           {"duration", 30},
                           {"users", {{{"id", "u1"}}}},
                           {"time_config", {{"day", 9}, {"hms", "03:00:00"}}},
                           {"user", {{"user", "alice"}, {"remoteAddr", "10.0.0.1"}}}});
  // Sets the valid flag, so that the merge below has something to clear. After a merge the plan
  // has to be validated again, because a changed time or cycle type may no longer fit.
  ASSERT_TRUE(Validate(plan));

  // Without "disabled", the plan stays disabled; duration and conditions are not merged.
  CycleConfig change = Plan({{"cycle", 0},
                             {"duration", 5},
                             {"users", json::array()},
                             {"time_config", {{"hms", "04:00"}}}});
  // Zero and empty mean "not set" in a change: cycle 0 leaves 3, and the missing day, read as 0,
  // leaves 9. A merge can therefore not reset these parts to zero or blank.
  UpdateNonNil(plan, change);
  EXPECT_FALSE(plan.valid);
  EXPECT_EQ(plan.disabled, true);
  EXPECT_EQ(plan.cycle, 3);
  EXPECT_EQ(plan.duration, 30);
  EXPECT_EQ(plan.condition.UserIds(), std::vector<std::string>{"u1"});
  EXPECT_EQ(plan.time_config.hms, "04:00");
  EXPECT_EQ(plan.time_config.day, 9);
  EXPECT_EQ(plan.user.user_name, "alice");

  // "disabled": false enables; a user name alone replaces the name only.
  UpdateNonNil(plan, Plan({{"name", "q"}, {"disabled", false}, {"user", {{"user", "bob"}}}}));
  // An empty optional does not equal false, so this proves that the flag was carried over and not
  // just dropped.
  EXPECT_EQ(plan.disabled, false);
  EXPECT_EQ(plan.plan_name, "q");
  EXPECT_EQ(plan.user.user_name, "bob");
  EXPECT_EQ(plan.user.remote_addr, "10.0.0.1");
}

TEST_F(CycleConfigTest, StoredPlanReadsBackAndValidatesToTheSameNumbers) {
  CycleConfig plan = Plan({{"name", "p"},
                           {"cycle", 1},
                           {"cycle_type", "year"},
                           {"tables", json::array()},
                           {"tableData", {{"id", "r1"}, {"name", "dev"}}},
                           {"commands", {{{"name", "start"}}}},
                           {"time_config", {{"month", "JUL"}, {"day", 2}, {"hms", "01:02:03"}}}});
  plan.task_type = "archive";
  ASSERT_TRUE(Validate(plan));
  auto entity = ToEntity(plan);
  ASSERT_TRUE(entity) << entity.error().Text();
  EXPECT_EQ(entity->tables, "[]");  // sent empty: stored empty
  EXPECT_FALSE(entity->users.has_value());
  EXPECT_FALSE(entity->duration.has_value());
  auto back = FromEntity(&*entity);
  ASSERT_TRUE(back) << back.error().Text();
  // Month "JUL" comes back as text while its number is still 0, so a loaded plan needs Validate
  // before its cron text is built.
  EXPECT_EQ(back->time_config.time_month, 0);  // derived fields are not stored
  // Validate skips a plan already marked valid, so reaching 7 below also shows that FromEntity
  // returns the plan unmarked.
  ASSERT_TRUE(Validate(*back));
  EXPECT_EQ(back->time_config.time_month, 7);
  EXPECT_EQ(back->condition.RecordId(), "r1");
  EXPECT_EQ(back->condition.CommandNames(), std::vector<std::string>{"start"});
  // Compares the client's keys only; the task type and the other service-set parts are outside
  // this check.
  EXPECT_EQ(JSONString(*back), JSONString(plan));

  // Damages one column of a copy with unfinished JSON, so the error's field can be traced to that
  // column.
  CycleEntity broken = *entity;
  broken.time_config = "{";
  auto failed = FromEntity(&broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Code(), records::kCodeInstructConvert);
  EXPECT_EQ(failed.error().Field(), "time_config");
  EXPECT_EQ(FromEntity(nullptr).error().Code(), records::kCodeInstructEmpty);
}

TEST_F(CycleConfigTest, RangesOfRunsAndOneOffRequests) {
  // The current time is passed in as a value, which keeps the expected ranges independent of the
  // clock. With 30 days retained, the upper bound is 2024-05-31 12:00:00.
  const TimePoint now = *ParseDateTime("2024-06-30 12:00:00");
  auto at = [](const char* text) { return std::optional<TimePoint>(*ParseDateTime(text)); };
  struct Case {
    const char* name;
    json request;
    std::string_view task;
    std::optional<TimePoint> lower, upper;
    int code = 0;  // an error's code
  };
  const Case cases[] = {
      {"only a start runs from it up to now",
       {{"actionType", "between"}, {"time", {{"$gte", "2024-01-01 00:00:00"}}}},
       kTaskClean,
       at("2024-01-01 00:00:00"),
       now},
      {"$gt counts inclusively as the start",
       {{"actionType", "between"}, {"time", {{"$gt", "2024-01-01 00:00:00"}}}},
       kTaskClean,
       at("2024-01-01 00:00:00"),
       now},
      {"only an end has no start",
       {{"actionType", "between"}, {"time", {{"$lte", "2024-02-01 00:00:00"}}}},
       kTaskClean,
       std::nullopt,
       at("2024-02-01 00:00:00")},
      {"bounds the wrong way round are exchanged",
       {{"actionType", "between"},
        {"time", {{"$gte", "2024-03-01 00:00:00"}, {"$lt", "2024-02-01 00:00:00"}}}},
       kTaskClean,
       at("2024-02-01 00:00:00"),
       at("2024-03-01 00:00:00")},
      {"a start after now stays the start, now the end",
       {{"actionType", "between"}, {"time", {{"$gte", "2025-01-01 00:00:00"}}}},
       kTaskClean,
       now,
       at("2025-01-01 00:00:00")},
      {"archive always uses between",
       {{"actionType", "retained"}, {"duration", 3}, {"time", {{"$lte", "2024-02-01 00:00:00"}}}},
       kTaskArchive,
       std::nullopt,
       at("2024-02-01 00:00:00")},
      {"retained keeps the last days",
       {{"actionType", "retained"}, {"duration", 30}},
       kTaskClean,
       std::nullopt,
       now - std::chrono::hours(24 * 30)},
      {"retained without a duration has no range",
       {{"actionType", "retained"}},
       kTaskClean,
       std::nullopt,
       std::nullopt},
      {"unreadable texts count as absent",
       {{"actionType", "between"}, {"time", {{"$gte", "2024-01-01T00:00:00"}}}},
       kTaskClean,
       std::nullopt,
       std::nullopt,
       kCodeOnetime},
      {"unknown action",
       {{"actionType", "sometimes"}},
       kTaskClean,
       std::nullopt,
       std::nullopt,
       kCodeOnetime},
  };
  for (const auto& c : cases) {
    auto request = OnetimeFromJson(c.request);
    // Unknown actions and unreadable times still parse; they are refused later, by OnetimeBounds.
    ASSERT_TRUE(request) << c.name;
    auto bounds = OnetimeBounds(*request, c.task, now);
    if (c.code) {
      ASSERT_FALSE(bounds) << c.name;
      EXPECT_EQ(bounds.error().Code(), c.code) << c.name;
      continue;
    }
    ASSERT_TRUE(bounds) << c.name << ": " << bounds.error().Text();
    // An empty bound means the range is open on that side, which differs from a failed request.
    EXPECT_EQ(bounds->lower, c.lower) << c.name;
    EXPECT_EQ(bounds->upper, c.upper) << c.name;
  }

  // Not validated, and it has no cycle: PlanBounds gets by with the task type and duration.
  CycleConfig clean = Plan({{"name", "c"}, {"duration", 30}});
  clean.task_type = "clean";
  EXPECT_EQ(PlanBounds(clean, now).upper, now - std::chrono::hours(24 * 30));
  clean.task_type = "archive";  // an archive plan takes everything up to now
  // The duration is still 30 but no longer counts, because the task type is now "archive".
  EXPECT_EQ(PlanBounds(clean, now).upper, now);
  EXPECT_FALSE(PlanBounds(clean, now).lower);
}

TEST_F(CycleConfigTest, TransferFilterSelectsByRangeAndCondition) {
  Condition condition;
  // The third record has no "id" and is left out of the expected "$in" list.
  condition.tables = std::vector<json>{{{"id", "t1"}}, {{"id", "t2"}}, {{"name", "no id"}}};
  condition.users = std::vector<IdName>{{.id = "u1"}};
  condition.commands = std::vector<IdName>{{.name = "start"}};
  condition.table_record = TableRecordSchema{.id = "r1"};
  Bounds bounds{.upper = *ParseDateTime("2024-06-30 12:00:00")};
  // The range has no lower bound, so "time" holds "$lte" alone, written back in the same local
  // text form it was parsed from.
  EXPECT_EQ(TransferFilter(bounds, condition), (json{{"time", {{"$lte", "2024-06-30 12:00:00"}}},
                                                     {"table", {{"$in", {"t1", "t2"}}}},
                                                     {"tableData", {{"$regex", "r1"}}},
                                                     {"user", {{"$in", {"u1"}}}},
                                                     {"command.name", {"start"}}}));
  // An empty condition adds no keys at all, so the filter selects by time only.
  EXPECT_EQ(TransferFilter(Bounds{.lower = bounds.upper}, Condition{}),
            (json{{"time", {{"$gte", "2024-06-30 12:00:00"}}}}));
}

TEST_F(CycleConfigTest, OperationLogTexts) {
  CycleConfig plan = Plan({{"name", "nightly"}, {"clean_archive", true}});
  plan.task_type = "clean";
  plan.user = {.user_name = "u1", .remote_addr = "10.0.0.1"};
  // The one stored user name fills both "id" and "name" of the log's user, and absent data is
  // written as an explicit null.
  EXPECT_EQ(json::parse(ToJson(GenerateLog(plan, 12, 3)).dump()),
            (json{{"type", "定时清除指令状态"},
                  {"message", "定时清除指令状态: nightly"},
                  {"data", nullptr},
                  {"diff", "定时清除指令状态计划nightly执行,清除指令状态12条,清除归档指令状态3条"},
                  {"remoteAddr", "10.0.0.1"},
                  {"user", {{"id", "u1"}, {"name", "u1"}, {"value", ""}}}}));
  // A request does not carry its task, so the type is passed separately. Without clean_archive the
  // text ends after the first count; with it, the clean entry adds the second count, 3.
  OnetimeConfig once;
  EXPECT_EQ(GenerateLog(once, "archive", 7, 0).diff, "执行一次性归档指令状态,归档7条");
  once.clean_archive = true;
  EXPECT_EQ(GenerateLog(once, "clean", 12, 3).diff,
            "执行一次性清除指令状态,清除12条,清除同范围归档指令记录3条");
}

}  // namespace
}  // namespace zolvex::archive
