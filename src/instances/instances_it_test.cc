// Driver instance records on each database: checks, CRUD, the listing with user details and
// container states, deletion with the container. The platform and the operations service are
// fakes that answer from what the test arranges.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <random>

#include "common/runtime.h"
#include "instances/driver_instance_base.h"
#include "ops/operations.h"
#include "platform/testing/fake_platform.h"
#include "tests/test_env.h"

namespace zolvex::instances {
namespace {

using nlohmann::json;
using platform::testing::FakePlatform;
using records::DriverInstanceSchema;
using zolvex::testing::RequireEnv;

// Answers from `answers` by "<method> <path without query>"; records every call.
class FakeOperations final : public ops::OperationsClient {
 public:
  // An entry may hold an error as well as a text. It is copied out on use, so one entry can serve
  // repeated calls.
  std::map<std::string, Result<std::string>> answers;
  std::vector<std::string> calls;

  // The key is the method, a space and the path exactly as passed; the unnamed string plays no
  // part. The call is recorded before the lookup, so unanswered calls show up in `calls` too. A
  // missing entry fails with the caller's own codes.remote, which lets a test provoke a remote
  // failure by arranging nothing.
  asio::awaitable<Result<std::string>> Call(Ctx, std::string method, std::string path, std::string,
                                            ops::OpsCodes codes) override {
    std::string key = method + " " + path;
    calls.push_back(key);
    auto it = answers.find(key);
    if (it == answers.end()) co_return Fail(FailWithCode(codes.remote, "no such container"));
    co_return it->second;
  }
};

// Runs each test once per database, the parameter being the DBType. GoogleTest builds a new
// fixture object for every run, so fakes, recorded calls and project name start afresh.
class InstancesIT : public ::testing::TestWithParam<std::string> {
 protected:
  // Builds from the bottom up: runtime, store, model, then the business object, because each later
  // layer keeps references to the earlier ones.
  void SetUp() override {
    runtime_.Start();
    config::DBConfig config;
    config.DBType = GetParam();
    // SQLite gets a file in the fixture's temporary directory, while the servers are reached
    // through environment variables. The last branch takes any other parameter as MySQL.
    if (GetParam() == "sqlite3") {
      config.Sqlite3.Path = (dir_.Path() / "instances.db").string();
    } else if (GetParam() == "postgres") {
      config.Postgres = {
          RequireEnv("ZOLVEX_TEST_PG_HOST"), std::atoi(RequireEnv("ZOLVEX_TEST_PG_PORT").c_str()),
          RequireEnv("ZOLVEX_TEST_PG_USER"), RequireEnv("ZOLVEX_TEST_PG_PASSWORD"),
          RequireEnv("ZOLVEX_TEST_PG_DB"),   "disable"};
    } else {
      config.MySQL = {RequireEnv("ZOLVEX_TEST_MYSQL_HOST"),
                      std::atoi(RequireEnv("ZOLVEX_TEST_MYSQL_PORT").c_str()),
                      RequireEnv("ZOLVEX_TEST_MYSQL_USER"),
                      RequireEnv("ZOLVEX_TEST_MYSQL_PASSWORD"),
                      RequireEnv("ZOLVEX_TEST_MYSQL_DB"),
                      "charset=utf8mb4"};
    }
    auto client = store::Client::NewDB(config, blocking_);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // store_; TearDown still runs.
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    store_ = std::move(*client);
    // A project of this test's own: other engineers' tests share the servers.
    project_ = "inst_" + std::to_string(std::random_device{}() % 1000000000);
    model_ = std::make_unique<DriverInstanceModel>(*store_, platform_);
    base_ = std::make_unique<DriverInstanceBase>(*model_, platform_, ops_);
  }
  void TearDown() override { runtime_.Stop(); }

  // Bridges coroutines to the plain test thread: the task runs on the runtime's executor while
  // get() blocks until it ends, rethrowing an exception that escaped it. Calling this from the
  // executor's own threads could block the thread the task needs.
  template <class T>
  T Await(asio::awaitable<T> task) {
    return asio::co_spawn(runtime_.Executor(), std::move(task), asio::use_future).get();
  }

  // Names are unique across projects on SQLite: prefix them with the project.
  std::string Name(const std::string& name) { return project_ + "-" + name; }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a parse
  // failure the test is marked failed and goes on with an empty schema.
  DriverInstanceSchema Form(json form) {
    auto schema = DriverInstanceSchema::FromJson(form);
    EXPECT_TRUE(schema) << schema.error().Text();
    return schema ? *schema : DriverInstanceSchema{};
  }

  // Takes a pointer because the generated ids are written back into the schema, and the tests go
  // on to use them.
  Status Create(DriverInstanceSchema* schema, std::string user = "u1") {
    return Await(base_->Create(Ctx(), project_, std::move(user), schema));
  }

  // A failed query is recorded and yields an empty listing, so the callers' size assertions stop
  // the test before an item is indexed.
  InstanceListing List(json option) {
    auto parsed = store::QueryOption::FromJson(option);
    EXPECT_TRUE(parsed);
    auto listing = Await(base_->Query(Ctx(), project_, *parsed));
    EXPECT_TRUE(listing) << listing.error().Text();
    return listing ? *listing : InstanceListing{};
  }

  // Members are destroyed in reverse order, so the declaration order matters: base_ goes before
  // the model and the fakes it refers to, the store before the pool it was given, and the
  // directory with the database file last.
  testing::TempDir dir_;
  Runtime runtime_{2};
  BlockingPool blocking_{4};
  std::unique_ptr<store::Client> store_;
  FakePlatform platform_;
  FakeOperations ops_;
  std::unique_ptr<DriverInstanceModel> model_;
  std::unique_ptr<DriverInstanceBase> base_;
  std::string project_;
};

// The first instance succeeds and then serves as the holder of the id and name that the failing
// cases collide with.
TEST_P(InstancesIT, CreateChecksIdsAndNamesAndFillsTheGeneratedIds) {
  auto first = Form(
      {{"name", Name("a")}, {"driverType", "modbus"}, {"runMode", "one"}, {"distributed", "all"}});
  ASSERT_TRUE(Create(&first));
  EXPECT_EQ(first.id.size(), 24u);
  EXPECT_EQ(first.group_id.size(), 24u);

  struct Case {
    const char* name;
    json form;
    int code;
  };
  // Each case breaks one rule. "id taken" brings an unused name, and the name cases leave the id
  // out so that a new one is generated. The blank id is made of spaces because an empty one would
  // be filled in instead of refused.
  const Case cases[] = {
      {"id taken", {{"id", first.id}, {"name", Name("b")}}, 130030012},
      {"blank id", {{"id", "   "}, {"name", Name("b")}}, 130030011},
      {"name taken", {{"name", Name("a")}}, 130030016},
      {"blank name", {{"name", " \t"}}, 130030013},
      // Validation runs before the store: a node without distribution passes it, and the row
      // then lacks a required column.
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json form = c.form;
    // Adds a valid driver type, run mode and distribution, so the field validation passes and the
    // code comes from the id or name check.
    form.update({{"driverType", "modbus"}, {"runMode", "cluster"}, {"distributed", "average"}});
    auto schema = Form(form);
    Status created = Create(&schema);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().Code(), c.code);
  }
}

// Follows one record through its life, then a second one that is born through Replace. The GetUser
// answer set first serves the later reads as well.
TEST_P(InstancesIT, GetUpdateReplaceAndDelete) {
  platform_.on["GetUser"] = FakePlatform::Returns({{"id", "u1"}, {"name", "admin"}});
  // Both flags start as true, so a later patch shows whether a flag was kept or overwritten with
  // false.
  auto schema = Form({{"name", Name("x")},
                      {"driverType", "modbus"},
                      {"runMode", "one"},
                      {"distributed", "all"},
                      {"disable", true},
                      {"isDriverTemplate", true},
                      {"device", {{"settings", {{"ip", "10.0.0.1"}}}}},
                      {"autoReload", {{"enable", true}, {"cronExpression", "0 * * * * *"}}}});
  ASSERT_TRUE(Create(&schema));
  auto got = Await(base_->Get(Ctx(), project_, schema.id));
  ASSERT_TRUE(got) << got.error().Text();
  // The stored creator is "u1", the default of the Create helper; the name can only have come from
  // the platform's answer.
  EXPECT_EQ(got->user.value_or(json()), json({{"id", "u1"}, {"name", "admin"}}));
  EXPECT_TRUE(got->disable);
  EXPECT_EQ((*got->device)["settings"]["ip"], "10.0.0.1");
  EXPECT_FALSE(got->create_time.empty());

  // A PATCH without the flags keeps them; one that carries them writes them.
  ASSERT_TRUE(Await(base_->Update(Ctx(), project_, schema.id, Form({{"runMode", "cluster"}}),
                                  {.disable = false, .is_driver_template = false})));
  got = Await(base_->Get(Ctx(), project_, schema.id));
  EXPECT_EQ(got->run_mode, "cluster");
  EXPECT_TRUE(got->disable);
  EXPECT_TRUE(got->is_driver_template);
  // Just one flag is marked as carried: disable turns false, while the template flag must stay
  // true although the form does not mention it.
  ASSERT_TRUE(Await(base_->Update(Ctx(), project_, schema.id, Form({{"disable", false}}),
                                  {.disable = true, .is_driver_template = false})));
  got = Await(base_->Get(Ctx(), project_, schema.id));
  EXPECT_FALSE(got->disable);
  EXPECT_TRUE(got->is_driver_template);
  // Updating with its own name passes the name check.
  EXPECT_TRUE(Await(base_->Update(Ctx(), project_, schema.id, Form({{"name", Name("x")}}))));

  // PUT of an unknown id inserts it.
  std::string put_id = "0123456789abcdef01234567";
  ASSERT_TRUE(Await(base_->Replace(Ctx(), project_, put_id,
                                   Form({{"name", Name("put")},
                                         {"groupId", "g"},
                                         {"driverType", "opc"},
                                         {"runMode", "one"},
                                         {"distributed", "all"}}))));
  got = Await(base_->Get(Ctx(), project_, put_id));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->driver_type, "opc");

  // Delete: the row goes, then the container "<project>-<id>-<type>".
  ops_.answers["DELETE /api/backend/driver/" + project_ + "-" + put_id + "-opc"] = std::string();
  // Delete receives the id alone, yet the container name ends in the driver type, so the answer
  // arranged above is matched only if the type "opc" was taken from the stored record.
  ASSERT_TRUE(Await(base_->Delete(Ctx(), project_, put_id)));
  auto gone = Await(base_->Get(Ctx(), project_, put_id));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Code(), 100030002);
  // A failing operations service is reported; the row is gone all the same.
  Status failed = Await(base_->Delete(Ctx(), project_, schema.id));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Code(), kCodeRemoveRemote);
  gone = Await(base_->Get(Ctx(), project_, schema.id));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Code(), 100030002);
}

// Checks the listing in growing steps (plain, with users, with states) and then the group
// selections, on the same three instances.
TEST_P(InstancesIT, ListingProjectsUsersStatesAndGroups) {
  // The set covers the cases needed below: one head and two nodes, a user the platform knows, one
  // it does not and none at all, and one disabled instance. The shared prefix keeps the name order
  // h, n1, n2, so sorted results can be checked by index.
  for (auto [name, mode, disable, user] :
       {std::tuple{"h", "one", false, "u1"}, std::tuple{"n1", "node", false, "u2"},
        std::tuple{"n2", "node", true, ""}}) {
    auto schema = Form({{"name", Name(name)},
                        {"groupId", "g1"},
                        {"driverType", "modbus"},
                        {"runMode", mode},
                        {"distributed", "average"},
                        {"disable", disable}});
    ASSERT_TRUE(Create(&schema, user));
  }
  // Without "project": id and name only.
  InstanceListing plain = List({{"sort", {{"name", 1}}}, {"withCount", true}});
  ASSERT_EQ(plain.items.size(), 3u);
  EXPECT_EQ(plain.count, 3);
  EXPECT_EQ(plain.items[0].name, Name("h"));
  // A run mode was stored for this row; it is empty here because the listing did not ask for it.
  EXPECT_TRUE(plain.items[0].run_mode.empty());

  // User fields: one query for all users, {"id": [ids]}; a user the platform does not know is left
  // out.
  platform_.on["QueryUser"] =
      FakePlatform::Returns(json::array({{{"id", "u1"}, {"name", "admin"}, {"phone", "123"}}}));
  InstanceListing users = List({{"project", {{"user.phone", 1}}}, {"sort", {{"name", 1}}}});
  ASSERT_EQ(users.items.size(), 3u);
  EXPECT_EQ(users.items[0].user.value_or(json()),
            json({{"id", "u1"}, {"name", "admin"}, {"phone", "123"}}));
  EXPECT_FALSE(users.items[1].user.has_value());
  auto asked = platform_.CallsOf("QueryUser");
  ASSERT_EQ(asked.size(), 1u);
  // Three instances lead to two ids: the empty creator of "n2" is left out, and the order follows
  // the sorted rows.
  EXPECT_EQ(asked[0]["query"]["filter"]["id"], json({"u1", "u2"}));
  // Asking for the phone alone also brings id and name; the id is what the answer is joined on.
  EXPECT_EQ(asked[0]["query"]["project"], json({{"id", 1}, {"name", 1}, {"phone", 1}}));

  // Container states, named "<project>-<id>-<type>" in docker; "state": true asks for nothing.
  InstanceListing by_id = List({{"project", {{"driverType", 1}}}, {"sort", {{"name", 1}}}});
  json services = json::array({{{"name", project_ + "-" + by_id.items[0].id + "-modbus"},
                                {"state", "running"},
                                {"version", "v4.2.0"}}});
  ops_.answers["GET /api/backend/service"] =
      json({{"runEnv", "docker"}, {"services", services}}).dump();
  InstanceListing states =
      List({{"project", {{"driverType", 1}, {"state", 1}}}, {"sort", {{"name", 1}}}});
  ASSERT_EQ(states.items.size(), 3u);
  EXPECT_EQ(states.items[0].state, "running");
  EXPECT_EQ(states.items[0].version, "v4.2.0");
  // "n1" has no entry among the services, so it gets the fallback state and version instead of an
  // error.
  EXPECT_EQ(states.items[1].state, "none");
  EXPECT_EQ(states.items[1].version, "v4.0.0");
  // Forgets the request made by the listing above, so the check below speaks for the next one
  // alone.
  ops_.calls.clear();
  List({{"project", {{"state", true}}}});
  EXPECT_TRUE(ops_.calls.empty());

  // Group selections.
  auto group = Await(base_->QueryInstance(Ctx(), project_, "g1"));
  ASSERT_TRUE(group);
  EXPECT_EQ(group->size(), 3u);
  auto heads = Await(base_->QueryOneOrClusterInstance(Ctx(), project_, "g1"));
  ASSERT_TRUE(heads);
  // "h" runs as "one"; the two "node" instances are filtered out.
  ASSERT_EQ(heads->size(), 1u);
  EXPECT_EQ((*heads)[0].name, Name("h"));
  auto disabled = Await(base_->QueryDisabledInstance(Ctx(), project_, "g1"));
  ASSERT_TRUE(disabled);
  EXPECT_EQ(disabled->size(), 1u);
  auto none = Await(base_->QueryInstance(Ctx(), project_, "nope"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Code(), kCodeNoInstance);
}

// The name generator puts the database into the test name, as in
// Databases/InstancesIT.GetUpdateReplaceAndDelete/sqlite3, so a filter can pick one database.
// GoogleTest accepts only letters, digits and underscores in these names.
INSTANTIATE_TEST_SUITE_P(Databases, InstancesIT, ::testing::Values("sqlite3", "postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace zolvex::instances
