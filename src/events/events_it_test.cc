// The event model and business object on each database, with a platform fake and the real Redis
// test server behind the flow trigger's record cache.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <random>

#include "common/runtime.h"
#include "events/driver_event.h"
#include "flows/event_trigger.h"
#include "platform/testing/fake_platform.h"
#include "redis/client.h"
#include "tests/test_env.h"

namespace zolvex::events {
namespace {

using nlohmann::json;
using platform::testing::FakeAnswer;
using platform::testing::FakePlatform;
using zolvex::testing::RequireEnv;

// Wires the event object to a real store, a real Redis client and a fake platform, anew for each
// test. Members are declared in dependency order: they are destroyed in reverse, so an object goes
// before those it holds references to.
class EventsIT : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    // POSIX reverses the sign, so CST-8 is UTC+8; the expected texts below depend on it. tzset
    // makes the C library take up the new value.
    setenv("TZ", "CST-8", 1);
    tzset();
  }

  void SetUp() override {
    runtime_.Start();
    config::DBConfig config;
    config.DBType = GetParam();
    if (GetParam() == "sqlite3") {
      config.Sqlite3.Path = (dir_.Path() / "events.db").string();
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
    // A fatal failure leaves SetUp at once with the remaining pointers null; the test body is then
    // skipped, but TearDown still runs.
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    store_ = std::move(*client);
    auto redis =
        redis::Client::Create({.addrs = {RequireEnv("ZOLVEX_TEST_REDIS")}, .pool_size = 2});
    ASSERT_TRUE(redis) << redis.error().Text();
    redis_ = std::move(*redis);
    // The database and Redis servers may hold data of earlier runs, so a random project name keeps
    // counts such as the 3 events below to this test's own rows.
    project_ = "evt_" + std::to_string(std::random_device{}() % 1000000000);

    // Only table t1 exists; the failure for other ids is what rejects the event of table t9 in a
    // later test.
    platform_.on["GetTableSchema"] = [](const json& args) -> Result<FakeAnswer> {
      if (args["id"] != "t1") return Fail(Error("表不存在"));
      return FakeAnswer{{{"id", "t1"}, {"name", "泵房"}, {"properties", json::object()}}};
    };
    platform_.on["GetTableData"] = [](const json& args) -> Result<FakeAnswer> {
      return FakeAnswer{{{"id", args["id"]}, {"name", "pump " + args["id"].get<std::string>()}}};
    };
    // Answers the requested ids except "gone", which stands for a record the platform no longer
    // has.
    platform_.on["QueryTableDataByTableId"] = [](const json& args) -> Result<FakeAnswer> {
      json found = json::array();
      for (const auto& id : args["query"]["filter"]["id"]) {
        if (id != "gone") found.push_back({{"id", id}, {"name", "pump " + id.get<std::string>()}});
      }
      return FakeAnswer{found};
    };
    // One published flow, bound to the event "alarm" of table t1, is the answer to every flow
    // query, so other events find nothing to start.
    platform_.on["QueryFlow"] = FakePlatform::Returns(
        json::array({{{"id", "f-alarm"},
                      {"settings", {{"table", {{"id", "t1"}}}, {"event", {{"id", "alarm"}}}}},
                      {"publishFlow", json::array({{{"id", "n"}}})},
                      {"status", "published"}}}));
    platform_.on["Run"] = FakePlatform::Returns("job");

    records_ = std::make_unique<flows::TableDataCache>(*redis_, blocking_, platform_);
    library_ = std::make_unique<flows::FlowLibrary>(platform_);
    trigger_ = std::make_unique<flows::EventFlowTrigger>(*library_, *records_);
    model_ = std::make_unique<DriverEventModel>(*store_);
    // The clock is injected and reads now_ at each call, which makes the arrival time a fixed
    // 12:00:00 on 1 June 2024.
    events_ = std::make_unique<DriverEvent>(*model_, platform_, *trigger_, runtime_.Executor(),
                                            Ctx(), EventOptions{.now = [this] { return now_; }});
  }
  void TearDown() override {
    // Closed while the runtime still works, because Close waits for running triggers and these
    // need the executor to end. The null checks cover a SetUp that stopped halfway.
    if (events_) events_->Close();
    // The Redis server outlives the test, so this project's key for t1 is removed; a failure to do
    // so is ignored.
    if (redis_) IgnoreError(redis_->Del(Ctx(), {project_ + ":t1"}));
    runtime_.Stop();
  }

  // Blocks the test thread until the coroutine ends on the runtime's executor; an exception thrown
  // in it comes out of get().
  template <class T>
  T Await(asio::awaitable<T> task) {
    return asio::co_spawn(runtime_.Executor(), std::move(task), asio::use_future).get();
  }

  // Reports an event and waits for its flow trigger to end (the fake is not thread-safe).
  Status Report(const std::string& payload) {
    auto event = ReportedEvent::FromJson(payload);
    EXPECT_TRUE(event) << event.error().Text();
    Status handled = Await(events_->Handler(Ctx(), project_, std::move(*event)));
    Await(events_->WaitIdle());
    return handled;
  }

  static store::QueryOption Option(const json& option) {
    auto parsed = store::QueryOption::FromJson(option);
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one; hence the fallback below.
    EXPECT_TRUE(parsed) << parsed.error().Text();
    return parsed ? *parsed : store::QueryOption{};
  }

  zolvex::testing::TempDir dir_;
  Runtime runtime_{2};
  BlockingPool blocking_{2};
  std::unique_ptr<store::Client> store_;
  std::unique_ptr<redis::Client> redis_;
  std::string project_;
  FakePlatform platform_;
  TimePoint now_ = *ParseDateTime("2024-06-01 12:00:00");
  std::unique_ptr<flows::TableDataCache> records_;
  std::unique_ptr<flows::FlowLibrary> library_;
  std::unique_ptr<flows::EventFlowTrigger> trigger_;
  std::unique_ptr<DriverEventModel> model_;
  std::unique_ptr<DriverEvent> events_;
};

TEST_P(EventsIT, ReportedEventsAreStoredListedAndStartTheirFlows) {
  // 1714523400000 ms is 00:30 UTC on 1 May 2024, which is 08:30 local.
  ASSERT_TRUE(
      Report(R"({"table":"t1","id":"d1","eventId":"alarm","time":1714523400000,"data":3.25})"));
  ASSERT_TRUE(Report(R"({"table":"t1","id":"d2","eventId":"fire","time":0,"data":true})"));
  ASSERT_TRUE(Report(R"({"table":"t1","id":"gone","eventId":"fire","data":{"a":[1]}})"));

  // Only the "alarm" event matches the flow; it runs with the event's own time.
  auto runs = platform_.CallsOf("Run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["variables"]["f-alarm"]["time"], "2024-05-01 08:30:00");
  EXPECT_EQ(runs[0]["variables"]["f-alarm"]["alarm"], 3.25);

  // Ascending time puts the alarm of 1 May first, ahead of the two events stored with the arrival
  // time of 1 June.
  auto listing = Await(
      events_->Query(Ctx(), project_, Option({{"withCount", true}, {"sort", {{"time", 1}}}})));
  ASSERT_TRUE(listing) << listing.error().Text();
  ASSERT_EQ(listing->count, 3);
  ASSERT_EQ(listing->items.size(), 3u);
  // Rendered and parsed again, so that objects are compared by content, whatever the order of
  // their keys in the output.
  const json first = json::parse(listing->items[0].ToJson().dump());
  EXPECT_EQ(first["event"], "alarm");
  EXPECT_EQ(first["time"], "2024-05-01T08:30:00+08:00");
  EXPECT_EQ(first["data"], 3.25);
  EXPECT_EQ(first["table"], (json{{"id", "t1"}}));
  EXPECT_EQ(first["tableData"], (json{{"id", "d1"}, {"name", "pump d1"}}));
  // A time of 0 is no time: the arrival time is stored.
  const json second = json::parse(listing->items[1].ToJson().dump());
  EXPECT_EQ(second["time"], "2024-06-01T12:00:00+08:00");
  EXPECT_EQ(second["data"], true);
  // A record the platform no longer has keeps its bare id.
  EXPECT_EQ(json::parse(listing->items[2].ToJson().dump())["tableData"], (json{{"id", "gone"}}));

  // One event, with its full table and device records.
  auto one = Await(events_->Get(Ctx(), project_, first["id"].get<std::string>()));
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ((*one->table)["name"], "泵房");
  EXPECT_EQ((*one->table_data)["name"], "pump d1");
}

TEST_P(EventsIT, CloseCancelsTheRunningTriggersAndReturnsAfterTheirEnd) {
  auto event = ReportedEvent::FromJson(
      R"({"table":"t1","id":"d1","eventId":"alarm","time":1714523400000,"data":1})");
  ASSERT_TRUE(event);
  // The handler returns once its trigger is started; the close comes while it runs.
  ASSERT_TRUE(Await(events_->Handler(Ctx(), project_, *event)));
  events_->Close();
  EXPECT_EQ(events_->Stats().in_flight, 0);
  // A closed handler still stores what drivers report, without starting flows.
  const auto runs = platform_.CallsOf("Run").size();
  ASSERT_TRUE(Await(events_->Handler(Ctx(), project_, *event)));
  EXPECT_EQ(events_->Stats().in_flight, 0);
  // Compared with the total taken after Close and not with a fixed number, since the cancelled
  // trigger may or may not have reached Run before it ended.
  EXPECT_EQ(platform_.CallsOf("Run").size(), runs);
}

TEST_P(EventsIT, ListingsFilterByLocalTimeRanges) {
  // The two events lie 86400000 ms apart, at 08:30 local on 1 and on 2 May.
  ASSERT_TRUE(Report(R"({"table":"t1","id":"d1","eventId":"e","time":1714523400000})"));
  ASSERT_TRUE(Report(R"({"table":"t1","id":"d1","eventId":"e","time":1714609800000})"));
  struct Case {
    const char* name;
    json time;
    std::size_t found;
  };
  // The bounds follow their operators: $lt excludes midnight of 2 May, while $lte takes in the
  // second event, which lies exactly on 08:30:00.
  const std::vector<Case> cases = {
      {"the first day", {{"$gte", "2024-05-01 00:00:00"}, {"$lt", "2024-05-02 00:00:00"}}, 1},
      {"both days", {{"$gte", "2024-05-01 00:00:00"}, {"$lte", "2024-05-02 08:30:00"}}, 2},
      // 08:30 local is 00:30 UTC: a filter read in UTC would keep the first event out.
      {"local, not UTC", {{"$gte", "2024-05-01 08:30:00"}, {"$lt", "2024-05-01 08:30:01"}}, 1},
  };
  for (const auto& c : cases) {
    auto listing = Await(events_->Query(Ctx(), project_, Option({{"filter", {{"time", c.time}}}})));
    ASSERT_TRUE(listing) << c.name << ": " << listing.error().Text();
    EXPECT_EQ(listing->items.size(), c.found) << c.name;
  }
  auto bad = Await(
      events_->Query(Ctx(), project_, Option({{"filter", {{"time", {{"$gte", "yesterday"}}}}}})));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("时间范围字段格式错误:")) << bad.error().Text();
  EXPECT_EQ(bad.error().Code(), 0);  // a plain error, no application code
}

TEST_P(EventsIT, FailuresOfThePlatformRejectOrFailAsCoded) {
  // An event whose table the platform does not know is not stored.
  Status unknown = Report(R"({"table":"t9","id":"d1","eventId":"alarm"})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Code(), kCodeEventTable);
  ASSERT_TRUE(Report(R"({"table":"t1","id":"d1","eventId":"alarm"})"));
  auto listing = Await(events_->Query(Ctx(), project_, Option({{"withCount", true}})));
  ASSERT_TRUE(listing) << listing.error().Text();
  // Shows that the event of t9 left no row behind, not merely that its report returned an error.
  EXPECT_EQ(listing->count, 1);

  // A listing whose table was deleted on the platform fails.
  platform_.on["GetTableSchema"] = FakePlatform::Fails("表不存在");
  auto deleted = Await(events_->Query(Ctx(), project_, {}));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().Code(), kCodeGetTable);
  // The id comes from the listing made before the table vanished; the event is still stored, and
  // only the table lookup on the platform fails.
  auto one = Await(events_->Get(Ctx(), project_, listing->items[0].id));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().Code(), kCodeGetTable);
}

TEST_P(EventsIT, RecordOperationsKeepWhatTheyWrite) {
  auto schema = records::DriverEventSchema::FromJson({{"event", "e"},
                                                      {"table", {{"id", "t1"}}},
                                                      {"tableData", {{"id", "d1"}}},
                                                      {"data", 5},
                                                      {"time", "2024-05-01 08:30:00"}});
  ASSERT_TRUE(schema) << schema.error().Text();
  auto id = Await(events_->Create(Ctx(), project_, *schema));
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->size(), 24u);

  // Only the event name is set: Update must leave the columns absent from the patch as they were.
  records::DriverEventSchema patch;
  patch.event = "patched";
  ASSERT_TRUE(Await(events_->Update(Ctx(), project_, *id, patch)));
  // Read through the model and not the event object, to see the stored columns themselves, such as
  // the bare device id d1.
  auto stored = Await(model_->Get(Ctx(), project_, *id));
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->event, "patched");
  // The number 5 is stored as text with six decimals.
  EXPECT_EQ(stored->data, "5.000000");
  EXPECT_EQ(stored->table_data, "d1");

  schema->event = "replaced";
  // Replace, unlike Update, clears what the schema does not give.
  schema->data.reset();
  ASSERT_TRUE(Await(events_->Replace(Ctx(), project_, *id, *schema)));
  stored = Await(model_->Get(Ctx(), project_, *id));
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->event, "replaced");
  EXPECT_FALSE(stored->data.has_value());

  ASSERT_TRUE(Await(events_->Delete(Ctx(), project_, *id)));
  // Reading a deleted event is no error but yields an empty object.
  auto gone = Await(events_->Get(Ctx(), project_, *id));
  ASSERT_TRUE(gone) << gone.error().Text();
  EXPECT_EQ(gone->ToJson().dump(), "{}");
}

// Each test runs once per name. The names must agree with the branches in SetUp, where anything
// but sqlite3 and postgres is taken as MySQL.
INSTANTIATE_TEST_SUITE_P(Databases, EventsIT, ::testing::Values("sqlite3", "postgres", "mysql"));

}  // namespace
}  // namespace zolvex::events
