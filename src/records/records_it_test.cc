// The record tables created from their descriptors on every database, and each record kind
// stored and read back unchanged.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <random>

#include "common/runtime.h"
#include "records/descriptors.h"
#include "records/driver_event.h"
#include "records/driver_instance.h"
#include "records/driver_instruct.h"
#include "store/store.h"
#include "tests/test_env.h"

namespace zolvex::records {
namespace {

using zolvex::testing::RequireEnv;

// Fixture instantiated once per database name. Each test gets its own runtime, blocking pool,
// store client and project name, so tests share no objects in memory.
class RecordsIT : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Await spawns coroutines on this runtime and blocks for their results, so it has to be
    // running before the first call.
    runtime_.Start();
    config::DBConfig config;
    config.DBType = GetParam();
    if (GetParam() == "sqlite3") {
      config.Sqlite3.Path = (dir_.Path() / "records.db").string();
    } else if (GetParam() == "postgres") {
      // The fields are filled by position, so this order has to follow the declaration of the
      // config struct. The port arrives as text and goes through atoi.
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
    // client_. TearDown is still called.
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    client_ = std::move(*client);
    // The ids and names in the tests are fixed and no row is deleted, so a random project name
    // such as rec_48210377 keeps runs against a lasting server apart.
    project_ = "rec_" + std::to_string(std::random_device{}() % 1000000000);
  }
  void TearDown() override { runtime_.Stop(); }

  // Runs the coroutine on the runtime and blocks the test thread until it ends; an exception
  // thrown in it is rethrown by get. Calling this from the runtime's only thread would deadlock,
  // because that thread would be waiting for itself.
  template <class T>
  T Await(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime_.Executor(), std::move(task), boost::asio::use_future)
        .get();
  }

  // Stores the row and reads it back by id.
  store::Row RoundTrip(const store::TableDesc& table, const store::Row& row,
                       const std::string& id) {
    auto saved = Await(client_->Save(Ctx(), project_, table, row));
    EXPECT_TRUE(saved.has_value()) << table.name << ": " << saved.error().Text();
    auto found = Await(client_->FindByID(Ctx(), project_, table, id));
    EXPECT_TRUE(found.has_value() && found->has_value()) << table.name;
    // After a failed save or lookup an empty row goes back, so the caller's comparison fails
    // instead of an absent value being dereferenced.
    return found && *found ? **found : store::Row{};
  }

  // Members are destroyed in reverse order: the client goes first, then the pool it was built
  // with, then the runtime, and the directory holding the SQLite file last.
  zolvex::testing::TempDir dir_;
  Runtime runtime_{1};
  BlockingPool blocking_{2};
  std::unique_ptr<store::Client> client_;
  std::string project_;
};

TEST_P(RecordsIT, EveryKindIsStoredAndReadBackUnchanged) {
  // This is 2024-03-05 06:07:09 UTC. With no fraction of a second in it, a column that keeps only
  // whole seconds still returns an equal value.
  const store::Timestamp t(std::chrono::seconds(1709618829));
  DriverInstance instance;
  instance.id = "65e6b8cd0000000000000001";
  instance.name = "实例";
  instance.group_id = "g";
  instance.driver_type = "modbus";
  instance.debug = true;
  instance.is_driver_template = false;
  instance.run_mode = "one";
  instance.user_id = "u1";
  instance.disable = false;
  instance.device = R"({"a":1})";
  instance.distributed = "average";
  instance.create_time = t;
  auto got =
      DriverInstance::FromRow(RoundTrip(DriverInstanceTable(), instance.ToRow(), instance.id));
  // Both sides go through ToRow, so the check covers FromRow as well and does not depend on the
  // raw form in which a database returns a value.
  EXPECT_EQ(got.ToRow(), instance.ToRow());

  // Without a creation time the insertion time is stored.
  DriverInstance fresh = instance;
  // The first row already holds the copied id and name, so both have to change before this save
  // can succeed.
  fresh.id = "65e6b8cd0000000000000002";
  fresh.name = "other";
  fresh.create_time.reset();
  EXPECT_TRUE(DriverInstance::FromRow(RoundTrip(DriverInstanceTable(), fresh.ToRow(), fresh.id))
                  .create_time.has_value());

  // The name is unique.
  auto dup = Await(client_->Save(Ctx(), project_, DriverInstanceTable(), [&] {
    // Only the id differs from the first instance, which leaves the name as the cause of the
    // clash.
    DriverInstance d = instance;
    d.id = "65e6b8cd0000000000000003";
    return d.ToRow();
  }()));
  EXPECT_FALSE(dup.has_value());

  // A record without a distribution is rejected by the table.
  DriverInstance no_distribution = instance;
  // With a new id and a new name, the unset distribution is the one thing left for the table to
  // refuse.
  no_distribution.id = "65e6b8cd0000000000000004";
  no_distribution.name = "n4";
  no_distribution.distributed.reset();
  auto rejected =
      Await(client_->Save(Ctx(), project_, DriverInstanceTable(), no_distribution.ToRow()));
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().Code(), 100030001);

  // One text here is empty and another field is unset, so the round trip covers both cases.
  DriverInstruct instruct{"i1", "u", "", R"(["a","b"])", R"({"name":"x"})", std::nullopt, t};
  EXPECT_EQ(
      DriverInstruct::FromRow(RoundTrip(DriverInstructTable(), instruct.ToRow(), "i1")).ToRow(),
      instruct.ToRow());
  DriverInstructLog log{"l1", "驱动", "sn1", "ok", "", t};
  EXPECT_EQ(
      DriverInstructLog::FromRow(RoundTrip(DriverInstructLogTable(), log.ToRow(), "l1")).ToRow(),
      log.ToRow());
  DriverInstructRelation relation{"r1", "i1", "sn1"};
  EXPECT_EQ(DriverInstructRelation::FromRow(
                RoundTrip(DriverInstructRelationTable(), relation.ToRow(), "r1"))
                .ToRow(),
            relation.ToRow());
  // The reading is text beside the name of its type, so its trailing zeros have to survive the
  // trip.
  DriverEvent event{"e1", "alarm", "t1", "r1", "3.250000", "float64", t};
  EXPECT_EQ(DriverEvent::FromRow(RoundTrip(DriverEventTable(), event.ToRow(), "e1")).ToRow(),
            event.ToRow());
}

// The lambda names each instance after its parameter, giving names such as
// Databases/RecordsIT.EveryKindIsStoredAndReadBackUnchanged/mysql. GoogleTest accepts only
// letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Databases, RecordsIT, ::testing::Values("sqlite3", "postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace zolvex::records
