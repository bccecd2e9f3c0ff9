// Which flows match a command or an event, the notification's validation, department ids and the
// trigger data.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "flows/command_trigger.h"
#include "flows/event_trigger.h"

namespace zolvex::flows {
namespace {

using nlohmann::json;

// The time texts expected in this suite are local ones, so the zone is fixed once, before the
// first test runs. Tests here use TEST_F so that this setup applies to them whatever zone the
// machine is in.
class MatchingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The sign in a POSIX TZ value is reversed: "CST-8" lies eight hours east of UTC, so 00:30 UTC
    // reads as 08:30 local time.
    setenv("TZ", "CST-8", 1);
    // Makes the C library reread TZ. Without it, conversions that do not reload the zone
    // themselves could keep using the one read earlier.
    tzset();
  }
};

// Each case is matched against table "t1" and event "alarm". A setting that is missing or names
// something else yields the "no flow" text, and so does a table id of the wrong type, while an
// event id of the wrong type has an error text of its own.
TEST_F(MatchingTest, EventFlowsMatchTableAndEventOnly) {
  struct Case {
    const char* name;
    json settings;
    std::string error;  // empty: a match
  };
  const std::vector<Case> cases = {
      {"table and event", {{"table", {{"id", "t1"}}}, {"event", {{"id", "alarm"}}}}, ""},
      // The record named in the settings does not narrow the match.
      {"another record still fires",
       {{"table", {{"id", "t1"}}}, {"tableData", {{"id", "other"}}}, {"event", {{"id", "alarm"}}}},
       ""},
      {"other table", {{"table", {{"id", "t2"}}}, {"event", {{"id", "alarm"}}}}, "事件无触发流程"},
      {"other event", {{"table", {{"id", "t1"}}}, {"event", {{"id", "fire"}}}}, "事件无触发流程"},
      {"no event", {{"table", {{"id", "t1"}}}}, "事件无触发流程"},
      {"event id not a text",
       {{"table", {{"id", "t1"}}}, {"event", {{"id", 5}}}},
       "节点配置中事件id格式错误"},
      {"table id not a text",
       {{"table", {{"id", 1}}}, {"event", {{"id", "alarm"}}}},
       "事件无触发流程"},
      {"no settings", json(), "事件无触发流程"},
  };
  for (const auto& c : cases) {
    Status matched = MatchEventFlow(c.settings, "t1", "alarm");
    // An empty `error` marks a case that must match, so one table holds both outcomes.
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, which is just when
      // `matched` has an error to read.
      EXPECT_TRUE(matched) << c.name << ": " << matched.error().Text();
    } else {
      // ASSERT rather than EXPECT, because the next statement reads the error and must not run on
      // a match.
      ASSERT_FALSE(matched) << c.name;
      EXPECT_EQ(matched.error().Text(), c.error) << c.name;
    }
  }
}

TEST_F(MatchingTest, EventFlowDataShowsTheEventTimeInLocalTime) {
  // 1714523400123 ms is 2024-05-01 00:30:00.123 UTC. In the suite's zone that becomes 08:30:00,
  // and the expected text drops the 123 ms.
  EventNotice notice{.table = "t1",
                     .device = "d1",
                     .event = "alarm",
                     .data = {{"level", 3}},
                     .time = TimePoint(std::chrono::milliseconds(1714523400123))};
  // The event's data sits under a key that is the event id itself, here "alarm". The "_tableName"
  // of the device entry is the id of its table, "t1", while the table entry carries the fixed word
  // "table".
  EXPECT_EQ(EventFlowData(notice), (json{{"time", "2024-05-01 08:30:00"},
                                         {"#$table", {{"id", "t1"}, {"_tableName", "table"}}},
                                         {"#$tableData", {{"id", "d1"}, {"_tableName", "t1"}}},
                                         {"alarm", {{"level", 3}}}}));
}

// A notification that passes validation, built anew on each call so that a case can alter its copy
// without touching the next one's. The brace list becomes a JSON object because each of its
// elements is a pair that starts with a string.
json Notification() {
  return {{"tableId", "t1"},
          {"tableDataId", "d1"},
          {"command", {{"name", "open"}, {"params", {{"a", 1}}}}},
          {"cmdStatus", "success"}};
}

// Each failing case spoils one field of a valid notification, so the expected text can be traced
// to that field. A missing field and one of the wrong type share a text; an empty one has another.
TEST_F(MatchingTest, NotificationsAreValidatedFieldByField) {
  struct Case {
    const char* name;
    // Merge patch rules apply: null removes a key and objects merge key by key. {"command":
    // {"name": null}} therefore removes just the name and keeps "params", whereas {"command":
    // "open"} replaces the whole object.
    json changes;  // merged into a valid notification
    std::string error;
  };
  const std::vector<Case> cases = {
      {"valid", json::object(), ""},
      {"device missing", {{"tableDataId", nullptr}}, "数据消息中tableDataId字段不存在或类型错误"},
      {"device empty", {{"tableDataId", ""}}, "数据消息中tableDataId为空"},
      {"table a number", {{"tableId", 3}}, "数据消息中tableId字段不存在或类型错误"},
      {"table empty", {{"tableId", ""}}, "数据消息中tableId为空"},
      {"command a text", {{"command", "open"}}, "数据消息中command字段不存在或类型错误"},
      // A tag write notifies with a command object without a name.
      {"command without name",
       {{"command", {{"name", nullptr}}}},
       "数据消息中command对象中name字段不存在或类型错误"},
      {"command name empty", {{"command", {{"name", ""}}}}, "数据消息中指令名称为空"},
      {"status missing", {{"cmdStatus", nullptr}}, "数据消息中cmdStatus字段不存在或类型错误"},
  };
  for (const auto& c : cases) {
    json notification = Notification();
    notification.merge_patch(c.changes);
    auto notice = ReadCommandNotice(notification);
    if (c.error.empty()) {
      // Stops the test on a failure, since the checks below dereference `notice`.
      ASSERT_TRUE(notice) << c.name << ": " << notice.error().Text();
      EXPECT_EQ(notice->command_name, "open");
      EXPECT_EQ(notice->status, "success");
    } else {
      ASSERT_FALSE(notice) << c.name;
      EXPECT_EQ(notice.error().Text(), c.error) << c.name;
    }
  }
}

// The notice names table "t1", device "d1" and command "open"; the cases vary the settings and the
// notice's status. The expected errors separate a flow that does not apply from a record selection
// with nothing in it, which has its own text.
TEST_F(MatchingTest, CommandFlowsMatchTableSelectionStatusAndCommand) {
  // "close" stands before "open", so a match on "open" cannot come from looking at the first
  // listed command alone.
  const json base = {{"table", {{"id", "t1"}}},
                     {"cmdStatus", "success"},
                     {"command", json::array({{{"name", "close"}}, {{"name", "open"}}})}};
  struct Case {
    const char* name;
    // A merge patch replaces arrays whole instead of appending to them. The "other command" case
    // thus ends up with "close" as its single command, and "open" no longer matches.
    json changes;  // merged into the settings
    // Defaults describe a match on success that selects all, so such a case gives just its name
    // and changes.
    std::string status = "success";
    std::string error;  // empty: a match
    Selection::Kind kind = Selection::Kind::kAll;
  };
  const std::vector<Case> cases = {
      {"every device of the table", json::object()},
      {"other table", {{"table", {{"id", "t2"}}}}, "success", "指令无触发流程"},
      {"fires on success only, not on send", json::object(), "send", "指令无触发流程"},
      {"nor on fail", json::object(), "fail", "指令无触发流程"},
      {"other command",
       {{"command", json::array({{{"name", "close"}}})}},
       "success",
       "指令无触发流程"},
      {"device selected", {{"selectType", "设备选择"}, {"selectRecord", {{{"id", "d1"}}}}}},
      {"device not selected",
       {{"selectType", "设备选择"}, {"selectRecord", {{{"id", "d2"}}}}},
       "success",
       "指令无触发流程"},
      {"record selection empty",
       {{"selectType", "记录选择"}, {"selectRecord", json::array()}},
       "success",
       "记录选择长度为0"},
      {"selection not a list",
       {{"selectType", "记录选择"}, {"selectRecord", "d1"}},
       "success",
       "指令无触发流程"},
      {"condition left to the records",
       {{"selectType", "触发条件"}, {"query", {{"temp", {{"@#$gt", 30}}}}}},
       "success",
       "",
       Selection::Kind::kQuery},
      {"condition missing", {{"selectType", "范围定义"}}, "success", "指令无触发流程"},
      {"unknown selection selects all", {{"selectType", "其他"}}},
  };
  for (const auto& c : cases) {
    json settings = base;
    settings.merge_patch(c.changes);
    CommandNotice notice{.table = "t1", .device = "d1", .command_name = "open", .status = c.status};
    auto selection = MatchCommandSettings(settings, notice);
    if (c.error.empty()) {
      ASSERT_TRUE(selection) << c.name << ": " << selection.error().Text();
      // "device selected" leaves `kind` at its default: a device found in the list comes back as
      // kAll. The condition case expects kQuery, because its query still has to be tried against
      // the records.
      EXPECT_EQ(selection->kind, c.kind) << c.name;
    } else {
      ASSERT_FALSE(selection) << c.name;
      EXPECT_EQ(selection.error().Text(), c.error) << c.name;
    }
  }
  // The loop compares just the kind, so the query is checked here: the stored operator "@#$gt"
  // must come back as "$gt", with its field and its value 30 unchanged.
  json settings = base;
  settings.merge_patch({{"selectType", "触发条件"}, {"query", {{"temp", {{"@#$gt", 30}}}}}});
  auto selection = MatchCommandSettings(
      settings, {.table = "t1", .device = "d1", .command_name = "open", .status = "success"});
  ASSERT_TRUE(selection);
  EXPECT_EQ(selection->query, (json{{"temp", {{"$gt", 30}}}}));
}

// The schema decides which column holds departments, and the ids are then read from that column of
// the record. Without a suitable column the result is an empty list, not an error.
TEST_F(MatchingTest, DepartmentsComeFromTheColumnRelatedToDepartments) {
  // "depts" is the one column expected to yield ids. "owner" is a list related to users, and
  // "unit" holds a bare text, which must not be turned into a list of one.
  const json record = {
      {"owner", json::array({"u1"})}, {"depts", json::array({"g1", "g2"})}, {"unit", "g3"}};
  struct Case {
    const char* name;
    json properties;
    std::vector<std::string> ids;
  };
  // Three markings are accepted: "relateTo" naming "Department", a "relate" id of "dept", or
  // "dept" as the key of the last "relate" field. In the third case "x" comes first and does not
  // prevent the match. The column's declared type must fit too, as the "string" case shows.
  const std::vector<Case> cases = {
      {"relateTo", {{"depts", {{"type", "array"}, {"relateTo", "Department"}}}}, {"g1", "g2"}},
      {"relate id", {{"depts", {{"type", "object"}, {"relate", {{"id", "dept"}}}}}}, {"g1", "g2"}},
      {"last relate field",
       json::parse(R"({"depts": {"type": "array",
                                 "relate": {"fields": [{"key": "x"}, {"key": "dept"}]}}})"),
       {"g1", "g2"}},
      {"a text column is no department list",
       {{"unit", {{"type", "array"}, {"relateTo", "Department"}}}},
       {}},
      {"a user relation is none", {{"owner", {{"type", "array"}, {"relateTo", "User"}}}}, {}},
      {"wrong column type", {{"depts", {{"type", "string"}, {"relateTo", "Department"}}}}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DepartmentIds(json{{"properties", c.properties}}, record), c.ids) << c.name;
  }
  // The department ids passed in become an object keyed by id, so {"g1"} gives one entry "g1". The
  // parsed time must come out as the same text, and the notice's status does not appear in the
  // data.
  const json data =
      CommandFlowData({.table = "t1", .device = "d1", .command_name = "open", .status = "send"},
                      {"g1"}, *ParseDateTime("2024-05-01 08:30:00"));
  EXPECT_EQ(data, (json{{"time", "2024-05-01 08:30:00"},
                        {"#$table", {{"id", "t1"}, {"_tableName", "table"}}},
                        {"#$department", {{"g1", {{"id", "g1"}, {"_tableName", "dept"}}}}},
                        {"#$tableData", {{"id", "d1"}, {"_tableName", "t1"}}},
                        {"cmdName", "open"}}));
}

}  // namespace
}  // namespace zolvex::flows
