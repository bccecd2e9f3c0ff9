/*
 * Checks the projection split and the validation of new driver instances, each through a table of
 * named cases. The first test compares both halves of the split as whole JSON values, so an extra
 * key fails just as a missing one does. The second reads each form into a schema before validating
 * it, then compares the error's code and field.
 */
#include "instances/projection.h"

#include <gtest/gtest.h>

#include "instances/driver_instance_base.h"

namespace zolvex::instances {
namespace {

using nlohmann::json;

TEST(SplitUserProjectionTest, MovesUserKeysToTheUserQuery) {
  struct Case {
    const char* name;
    json project;
    json columns;
    json user;  // null: no user query
  };
  const Case cases[] = {
      {"absent", json(), {{"id", 1}, {"name", 1}}, json()},
      {"plain columns", {{"runMode", 1}}, {{"id", 1}, {"name", 1}, {"runMode", 1}}, json()},
      {"user alone",
       {{"user", 1}},
       {{"id", 1}, {"name", 1}, {"userId", 1}},
       {{"id", 1}, {"name", 1}}},
      {"user fields",
       {{"user.phone", 1}, {"user.email", 0}, {"groupId", 1}},
       {{"id", 1}, {"name", 1}, {"userId", 1}, {"groupId", 1}},
       {{"id", 1}, {"name", 1}, {"phone", 1}, {"email", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SplitProjection split = SplitUserProjection(c.project);
    EXPECT_EQ(split.columns, c.columns);
    // An absent user projection becomes JSON null here, which equals the default-constructed
    // `user` of the cases that expect no user query.
    EXPECT_EQ(split.user.value_or(json()), c.user);
  }
}

TEST(CheckNewInstanceTest, RefusesWithTheFieldAndCode) {
  struct Case {
    const char* name;
    json form;
    int code;  // 0: passes
    const char* field;
  };
  // The order of the checks matters: the form with neither run mode nor distribution expects
  // 130030009, so the run mode must be reported first.
  const Case cases[] = {
      {"one", {{"driverType", "m"}, {"runMode", "one"}, {"distributed", "all"}}, 0, ""},
      {"cluster", {{"driverType", "m"}, {"runMode", "cluster"}, {"distributed", "average"}}, 0, ""},
      // A node takes any distribution (the store then wants one).
      {"node", {{"driverType", "m"}, {"runMode", "node"}}, 0, ""},
      {"no driver type", {{"runMode", "one"}, {"distributed", "all"}}, 130030008, "driverType"},
      // Exact lower case, although the message lists "One".
      {"capital One",
       {{"driverType", "m"}, {"runMode", "One"}, {"distributed", "all"}},
       130030009,
       "runMode"},
      {"no run mode", {{"driverType", "m"}}, 130030009, "runMode"},
      {"lazy is not accepted",
       {{"driverType", "m"}, {"runMode", "one"}, {"distributed", "lazy"}},
       130030010,
       "distributed"},
      {"no distribution", {{"driverType", "m"}, {"runMode", "cluster"}}, 130030010, "distributed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto schema = records::DriverInstanceSchema::FromJson(c.form);
    // Reading must succeed even when fields are missing, as the refusal is expected from
    // CheckNewInstance; a failure here ends the whole test, later cases included.
    ASSERT_TRUE(schema);
    Status checked = CheckNewInstance(*schema);
    if (c.code == 0) {
      EXPECT_TRUE(checked);
      // A passed status holds no error to read, so the checks below are skipped.
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().Code(), c.code);
    EXPECT_EQ(checked.error().Field(), c.field);
  }
}

}  // namespace
}  // namespace zolvex::instances
