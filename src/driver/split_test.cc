/*
 * Checks the pure functions of split.h on literal values: the split of tables, the removal of
 * disabled devices, the schema reader and the two diffs. Both diff tests fix one base value as the
 * old side and run a list of named variants against it, each with the answer expected. DiffDevice
 * works on what ReadDeviceSchema returns, so its test sends both sides through the reader first,
 * while DiffTables is given the raw tables.
 */
#include "driver/split.h"

#include <gtest/gtest.h>

namespace zolvex::driver {
namespace {

using nlohmann::json;
using Shares = std::vector<std::pair<std::size_t, std::size_t>>;

// Each pair is a half-open range that begins where the one before it ends, so no table is served
// twice or left out. Three instances on seven tables: 7 / 3 gives chunks of 2, hence [0, 2) and
// [2, 4), and the last range runs on to 7 with three tables. Surplus instances get the empty range
// {2, 2}, which is still a valid slice of a list of two.
TEST(BalancedSharesTest, SplitsWholeTablesInListOrder) {
  struct Case {
    const char* name;
    std::size_t instances;
    std::size_t tables;
    Shares want;
  };
  const Case cases[] = {
      // The last instance takes the remainder.
      {"three on seven", 3, 7, {{0, 2}, {2, 4}, {4, 7}}},
      {"two on four", 2, 4, {{0, 2}, {2, 4}}},
      {"one takes all", 1, 5, {{0, 5}}},
      // More instances than tables: one each while they last, then none.
      {"four on two", 4, 2, {{0, 1}, {1, 2}, {2, 2}, {2, 2}}},
      {"equal", 3, 3, {{0, 1}, {1, 2}, {2, 3}}},
      {"no tables", 2, 0, {{0, 0}, {0, 0}}},
      {"no instances", 0, 5, {}},
  };
  // The trace puts the case's name into a failure message, and EXPECT lets the remaining cases run
  // after a mismatch.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BalancedShares(c.instances, c.tables), c.want);
  }
}

// Device "d" carries both flags as false and stays, so the value of a flag decides and not its
// presence. Table "t2" loses its only device but keeps an empty list, and "t3", which has no
// "devices", must not gain the key.
TEST(DropDisabledDevicesTest, KeepsTablesAndTheOrderOfTheRest) {
  json tables = json::parse(R"([
    {"id": "t1", "devices": [{"id": "a"}, {"id": "b", "off": true}, {"id": "c", "disable": true},
                             {"id": "d", "disable": false, "off": false}]},
    {"id": "t2", "devices": [{"id": "e", "off": true}]},
    {"id": "t3"}])");
  DropDisabledDevices(tables);
  // JSON arrays compare element by element, so this also fails if "a" and "d" change places or if
  // "d" loses its false flags.
  EXPECT_EQ(tables, json::parse(R"([
    {"id": "t1", "devices": [{"id": "a"}, {"id": "d", "disable": false, "off": false}]},
    {"id": "t2", "devices": []},
    {"id": "t3"}])"));
}

// json::parse throws on malformed text, so a typing mistake in a case shows up as an exception and
// not as a wrong diff.
json Device(const char* text) { return json::parse(text); }

// The base lists two tags so that "same" can swap them: tags are matched by id, and their order is
// no change. From "nested setting" on, the rows leave out "driver", "groupId" and "events", which
// is harmless because those are not compared. "setting type" turns 5 into "5" and expects a
// change, so values must be compared with their JSON type.
TEST(DiffDeviceTest, ComparesSettingsTagsAndCommandsOnly) {
  const json base = Device(R"({"driver": "modbus", "groupId": "g",
      "settings": {"interval": 5, "ip": {"host": "a"}},
      "tags": [{"id": "v", "area": "4"}, {"id": "s", "area": "0"}],
      "commands": [{"name": "on", "params": {"x": 1}}],
      "events": [{"id": "e1"}]})");
  struct Case {
    const char* name;
    const char* changed;  // the new schema
    bool want;
  };
  const Case cases[] = {
      {"same", R"({"driver": "modbus", "groupId": "g",
          "settings": {"interval": 5, "ip": {"host": "a"}},
          "tags": [{"id": "s", "area": "0"}, {"id": "v", "area": "4"}],
          "commands": [{"name": "on", "params": {"x": 1}}], "events": [{"id": "e1"}]})",
       false},
      // Not compared.
      {"only events, driver and group", R"({"driver": "other", "groupId": "h",
          "settings": {"interval": 5, "ip": {"host": "a"}},
          "tags": [{"id": "v", "area": "4"}, {"id": "s", "area": "0"}],
          "commands": [{"name": "on", "params": {"x": 1}}], "events": []})",
       false},
      {"nested setting", R"({"settings": {"interval": 5, "ip": {"host": "b"}},
          "tags": [{"id": "v", "area": "4"}, {"id": "s", "area": "0"}],
          "commands": [{"name": "on", "params": {"x": 1}}]})",
       true},
      {"setting added", R"({"settings": {"interval": 5, "ip": {"host": "a"}, "n": 1},
          "tags": [{"id": "v", "area": "4"}, {"id": "s", "area": "0"}],
          "commands": [{"name": "on", "params": {"x": 1}}]})",
       true},
      {"setting type", R"({"settings": {"interval": "5", "ip": {"host": "a"}},
          "tags": [{"id": "v", "area": "4"}, {"id": "s", "area": "0"}],
          "commands": [{"name": "on", "params": {"x": 1}}]})",
       true},
      {"tag added", R"({"settings": {"interval": 5, "ip": {"host": "a"}},
          "tags": [{"id": "v", "area": "4"}, {"id": "s", "area": "0"}, {"id": "n"}],
          "commands": [{"name": "on", "params": {"x": 1}}]})",
       true},
      {"tag renamed id", R"({"settings": {"interval": 5, "ip": {"host": "a"}},
          "tags": [{"id": "v", "area": "4"}, {"id": "z", "area": "0"}],
          "commands": [{"name": "on", "params": {"x": 1}}]})",
       true},
      {"tag field", R"({"settings": {"interval": 5, "ip": {"host": "a"}},
          "tags": [{"id": "v", "area": "3"}, {"id": "s", "area": "0"}],
          "commands": [{"name": "on", "params": {"x": 1}}]})",
       true},
      {"command params", R"({"settings": {"interval": 5, "ip": {"host": "a"}},
          "tags": [{"id": "v", "area": "4"}, {"id": "s", "area": "0"}],
          "commands": [{"name": "on", "params": {"x": 2}}]})",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = ReadDeviceSchema(Device(c.changed));
    // ASSERT leaves the test at once, so the dereferences below are reached only when both reads
    // gave a value.
    ASSERT_TRUE(changed) << changed.error().Text();
    auto old_schema = ReadDeviceSchema(base);
    ASSERT_TRUE(old_schema);
    EXPECT_EQ(DiffDevice(*old_schema, *changed), c.want);
  }
}

// json() is null and reads as an empty schema, but an array is refused even when it is empty.
// "tags" has to be a list, so a lone tag object is an error too.
TEST(ReadDeviceSchemaTest, RefusesPartsOfTheWrongType) {
  EXPECT_TRUE(ReadDeviceSchema(json()));
  EXPECT_FALSE(ReadDeviceSchema(json::array()));
  EXPECT_FALSE(ReadDeviceSchema(Device(R"({"settings": [1]})")));
  EXPECT_FALSE(ReadDeviceSchema(Device(R"({"tags": {"id": "a"}})")));
}

TEST(DiffTablesTest, SeesTablesDevicesNamesAndSchemasButNotFlags) {
  // "t2" has no devices and "d2" an empty schema, so that cases can add a first device and a first
  // tag to them.
  const json base = json::parse(R"([
    {"id": "t1", "device": {"settings": {"a": 1}},
     "devices": [{"id": "d1", "name": "one", "device": {"settings": {"slave": 1}}},
                 {"id": "d2", "name": "two", "device": {}}]},
    {"id": "t2", "devices": []}])");
  // Every variant starts from a fresh copy of the base, so one case's change can't leak into the
  // next.
  auto with = [&base](auto change) {
    json copy = base;
    change(copy);
    return copy;
  };
  struct Case {
    const char* name;
    json tables;
    bool want;
  };
  const Case cases[] = {
      {"same", base, false},
      {"tables reordered", json::array({base[1], base[0]}), false},
      {"flags only", with([](json& t) { t[0]["devices"][0]["off"] = true; }), false},
      {"device event only", with([](json& t) {
         // operator[] inserts the missing "events" key, so the device really differs from the base
         // and the expected false shows that events are ignored.
         t[0]["devices"][0]["device"]["events"] = json::array({{{"id", "x"}}});
       }),
       false},
      {"table added", with([](json& t) {
         t.push_back({{"id", "t3"}});
       }),
       true},
      {"table replaced", with([](json& t) { t[1]["id"] = "t9"; }), true},
      {"table schema", with([](json& t) { t[0]["device"]["settings"]["a"] = 2; }), true},
      {"device added", with([](json& t) {
         t[1]["devices"].push_back({{"id", "d3"}});
       }),
       true},
      {"device replaced", with([](json& t) { t[0]["devices"][1]["id"] = "d9"; }), true},
      {"device renamed", with([](json& t) { t[0]["devices"][0]["name"] = "uno"; }), true},
      {"device tag added", with([](json& t) {
         // The base has no "tags" key here at all, so going from an absent list to one tag has to
         // count as a change.
         t[0]["devices"][1]["device"]["tags"] = json::array({{{"id", "v"}}});
       }),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DiffTables(base, c.tables), c.want);
  }
}

}  // namespace
}  // namespace zolvex::driver
