/*
 * Pins down the query filter rules and the store's answers to data calls. The filter cases run
 * against one fixed record, while the store cases send method paths and JSON requests through
 * Handle and compare status, result and count. Changes are confirmed by reading them back through
 * a second call or a snapshot, not from the reply alone.
 */
#include "platform-sim/store.h"

#include <gtest/gtest.h>

namespace zolvex::platform_sim {
namespace {

using nlohmann::json;

TEST(MatchesTest, FilterConditions) {
  // The missing-path cases rely on this record having neither a "gone" key nor a "group" inside
  // "device".
  const json record = {{"type", "command"}, {"n", 3}, {"device", {{"driver", "modbus"}}}};
  struct Case {
    const char* name;
    json filter;
    bool matches;
  };
  const Case cases[] = {
      {"no filter", json(), true},
      {"equal value", {{"type", "command"}}, true},
      {"other value", {{"type", "event"}}, false},
      {"dotted path", {{"device.driver", "modbus"}}, true},
      {"missing path", {{"device.group", "g"}}, false},
      {"$in holds it", {{"type", {{"$in", {"event", "command"}}}}}, true},
      {"$in lacks it", {{"type", {{"$in", {"event"}}}}}, false},
      {"a list holds it", {{"type", json::array({"event", "command"})}}, true},
      {"a list lacks it", {{"type", json::array({"event"})}}, false},
      {"a list on a missing path", {{"gone", json::array({"x"})}}, false},
      {"$ne", {{"n", {{"$ne", 3}}}}, false},
      {"$exists false on a missing key", {{"gone", {{"$exists", false}}}}, true},
      {"$exists true on a missing key", {{"gone", {{"$exists", true}}}}, false},
      {"unknown operator matches nothing", {{"n", {{"$gt", 1}}}}, false},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the name tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(Matches(record, c.filter), c.matches) << c.name;
}

// GoogleTest builds a new fixture object for each test, so an update made in one test can't reach
// another.
class StoreTest : public ::testing::Test {
 protected:
  // The Result is dereferenced without a check, so this JSON must stay valid for Create.
  Store store_ = *Store::Create(json::parse(R"({
    "projects": {"default": {
      "tables": [
        {"id": "t1", "device": {"driver": "modbus", "groupId": "g1", "commands": [{"name": "on"}]},
         "devices": [{"id": "d1", "name": "a"}, {"id": "d2", "name": "b", "off": true},
                     {"id": "d3", "name": "c", "device": {"commands": [{"name": "own"}]}}]},
        {"id": "t2", "device": {"driver": "other", "groupId": "g1"}, "devices": []}
      ],
      "flows": [{"id": "f1", "type": "command"}, {"id": "f2", "type": "event"}]
    }}
  })"));
};

TEST_F(StoreTest, AnswersTheDataMethods) {
  struct Case {
    const char* method;
    json request;
    json result;
    std::int64_t count;
  };
  // In the Query case, "off" $ne true drops d2 but keeps d1 and d3, which have no "off" key. Limit
  // 1 then returns only d1, while count stays 2, the matches before the limit. In the driver and
  // group case, t2 shares g1 but has another driver, so only t1 is returned, without its
  // "devices".
  const Case cases[] = {
      {"/core.TableDataService/Query",
       {{"table", "t1"}, {"query", {{"filter", {{"off", {{"$ne", true}}}}}, {"limit", 1}}}},
       json::array({{{"id", "d1"}, {"name", "a"}}}),
       2},
      {"/core.TableDataService/FindCommandByID",
       {{"table", "t1"}, {"id", "d1"}},
       json::array({{{"name", "on"}}}),
       0},
      // A record's own commands win over the table's.
      {"/core.TableDataService/FindCommandByID",
       {{"table", "t1"}, {"id", "d3"}},
       json::array({{{"name", "own"}}}),
       0},
      {"/core.TableSchemaService/QueryTableDeviceByDriverAndGroup",
       {{"driver", "modbus"}, {"group", "g1"}},
       json::array(
           {{{"id", "t1"},
             {"device",
              {{"driver", "modbus"}, {"groupId", "g1"}, {"commands", {{{"name", "on"}}}}}}}}),
       1},
      {"/flow.FlowService/Query",
       {{"query", {{"filter", {{"type", "event"}}}}}},
       json::array({{{"id", "f2"}, {"type", "event"}}}),
       1},
  };
  for (const auto& c : cases) {
    auto answer = store_.Handle(c.method, "default", c.request);
    ASSERT_TRUE(answer.status) << c.method << ": " << answer.detail;
    // An absent result becomes JSON null, so it shows up as a mismatch.
    EXPECT_EQ(answer.result.value_or(json()), c.result) << c.method;
    EXPECT_EQ(answer.count, c.count) << c.method;
  }
}

TEST_F(StoreTest, UpdatesAreKeptAndUnknownThingsAnswerStatusFalse) {
  auto updated = store_.Handle("/core.TableDataService/Update", "default",
                               {{"table", "t1"}, {"id", "d1"}, {"data", {{"name", "z"}}}});
  ASSERT_TRUE(updated.status);
  auto read =
      store_.Handle("/core.TableDataService/Get", "default", {{"table", "t1"}, {"id", "d1"}});
  EXPECT_EQ(read.result.value_or(json())["name"], "z");

  auto log = store_.Handle("/core.LogService/Create", "default", {{"data", {{"module", "m"}}}});
  ASSERT_TRUE(log.status);
  // The fixture has no logs, so the new entry must be at index 0.
  EXPECT_EQ(store_.Snapshot()["default"]["logs"][0]["module"], "m");

  EXPECT_FALSE(store_.Handle("/core.TableDataService/Get", "nope", {{"table", "t1"}}).status);
  EXPECT_FALSE(
      store_.Handle("/core.TableDataService/Get", "default", {{"table", "t1"}, {"id", "x"}})
          .status);
  // Table and record both exist here; the update is refused because "data" is a string, not an
  // object.
  EXPECT_FALSE(store_
                   .Handle("/core.TableDataService/Update", "default",
                           {{"table", "t1"}, {"id", "d1"}, {"data", "text"}})
                   .status);
}

TEST(StoreCreateTest, RefusesMalformedFixtures) {
  EXPECT_FALSE(Store::Create(json::array()));
  EXPECT_FALSE(Store::Create(json{{"projects", {{"p", {{"tables", 1}}}}}}));
  EXPECT_FALSE(Store::Create(json{{"accessKeys", "x"}}));
  // Both top-level keys may be absent; the shape is checked only where a key is present.
  EXPECT_TRUE(Store::Create(json::object()));
}

}  // namespace
}  // namespace zolvex::platform_sim
