// The record cache's three levels and both triggers against the real Redis test server and a
// platform fake.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <random>

#include "common/runtime.h"
#include "flows/command_trigger.h"
#include "flows/event_trigger.h"
#include "platform/testing/fake_platform.h"
#include "redis/client.h"
#include "tests/test_env.h"

namespace zolvex::flows {
namespace {

using nlohmann::json;
using platform::testing::FakeAnswer;
using platform::testing::FakePlatform;

// Runs the cache, the library and the triggers on a real runtime and Redis, with the platform
// faked. Time is moved by hand: `now_` is the wall clock for flow start and end times, `steady_`
// the clock by which both in-process caches age.
class FlowsIT : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Event times are written in local time, so the expected texts hold only in a fixed zone.
    setenv("TZ", "CST-8", 1);
    tzset();
  }

  void SetUp() override {
    // Has to come before the first Await, which would otherwise wait for a coroutine that no
    // thread runs.
    runtime_.Start();
    auto client = redis::Client::Create(
        {.addrs = {zolvex::testing::RequireEnv("ZOLVEX_TEST_REDIS")}, .pool_size = 2});
    // A failure leaves SetUp here with `redis_` still null, which is why TearDown tests it.
    ASSERT_TRUE(client) << client.error().Text();
    redis_ = std::move(*client);
    // Data of its own: other engineers' tests share the server.
    project_ = "flows_" + std::to_string(std::random_device{}() % 1000000000);
    // The clocks capture `this` and read the members at each call, so a test ages the caches
    // simply by changing `steady_`.
    records_ = std::make_unique<TableDataCache>(
        *redis_, pool_, platform_, RecordCacheOptions{.now = [this] { return steady_; }});
    library_ = std::make_unique<FlowLibrary>(
        platform_, FlowLibraryOptions{.now = [this] { return now_; },
                                      .cache_now = [this] { return steady_; }});
  }
  void TearDown() override {
    // Removes the one hash these tests fill, as the server is shared and keeps its data between
    // runs.
    if (redis_) IgnoreError(redis_->Del(Ctx(), {project_ + ":t1"}));
    runtime_.Stop();
  }

  template <class T>
  T Await(asio::awaitable<T> task) {
    // Blocks the test thread until the coroutine ends on the runtime; an exception thrown inside
    // it is rethrown by get(). Calling it from a runtime thread would tie up a thread the
    // coroutine may need.
    return asio::co_spawn(runtime_.Executor(), std::move(task), asio::use_future).get();
  }

  // A published flow of `type` on table t1.
  static json Flow(const std::string& id, json settings) {
    // Holds just what CheckFlowFields asks for. Without "startTime" and "endTime" the flow has no
    // time limits until a test adds one.
    return {{"id", id},
            {"settings", std::move(settings)},
            {"publishFlow", json::array({{{"id", "node"}}})},
            {"status", "published"}};
  }

  // The order matters on destruction, which runs from the bottom up: the library and the record
  // cache go before the platform, Redis client and pool they refer to.
  Runtime runtime_{2};
  BlockingPool pool_{2};
  std::unique_ptr<redis::Client> redis_;
  FakePlatform platform_;
  std::string project_;
  TimePoint now_ = *ParseDateTime("2024-05-01 08:30:00");
  std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::now();
  std::unique_ptr<TableDataCache> records_;
  std::unique_ptr<FlowLibrary> library_;
};

TEST_F(FlowsIT, RecordsComeFromMemoryThenRedisThenThePlatformWrittenBack) {
  platform_.on["GetTableData"] = FakePlatform::Returns({{"id", "d1"}, {"name", "pump"}});

  // Nowhere yet: the platform answers and Redis gets the record.
  auto first = Await(records_->Get(Ctx(), project_, "t1", "d1"));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ((*first)["name"], "pump");
  // The baseline for the later counts: while it stays at one, an answer came from a nearer level.
  EXPECT_EQ(platform_.CallsOf("GetTableData").size(), 1u);
  // Read with a plain HGET, past the cache, to show the write-back itself: a hash per project and
  // table, with the record id as field.
  auto hashed = redis_->Command(Ctx(), {"HGET", project_ + ":t1", "d1"});
  ASSERT_TRUE(hashed);
  EXPECT_EQ(json::parse(hashed->str)["name"], "pump");

  // In process for 60 seconds: neither Redis nor the platform is asked.
  ASSERT_TRUE(
      redis_->Command(Ctx(), {"HSET", project_ + ":t1", "d1", R"({"id":"d1","name":"valve"})"}));
  steady_ += std::chrono::seconds(59);
  // Redis now says "valve", so the name tells which level answered. At 59 seconds the old "pump"
  // must still come from memory.
  EXPECT_EQ((*Await(records_->Get(Ctx(), project_, "t1", "d1")))["name"], "pump");

  // Expired in process: Redis answers, the platform is not asked again.
  steady_ += std::chrono::seconds(2);
  // 61 seconds after the first read the entry has run out, and the changed name appears.
  EXPECT_EQ((*Await(records_->Get(Ctx(), project_, "t1", "d1")))["name"], "valve");
  EXPECT_EQ(platform_.CallsOf("GetTableData").size(), 1u);

  // Failures name their level.
  platform_.on["GetTableData"] = FakePlatform::Fails("记录不存在");
  // "d9" was never read or stored, so the lookup goes through all levels down to the failing
  // platform.
  auto missing = Await(records_->Get(Ctx(), project_, "t1", "d9"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "查询接口错误,记录不存在");
  // Valid JSON, but an array instead of a record. The platform is still set to fail with another
  // text, so the message below also shows that a bad Redis value is reported and not looked up
  // further.
  ASSERT_TRUE(redis_->Command(Ctx(), {"HSET", project_ + ":t1", "bad", "[1,2]"}));
  auto bad = Await(records_->Get(Ctx(), project_, "t1", "bad"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("解序列化工作表记录错误,")) << bad.error().Text();
}

TEST_F(FlowsIT, EventFlowsStartOnlyWhenTheyMatchAndMayRun) {
  platform_.on["GetTableData"] = FakePlatform::Returns({{"id", "d1"}});
  const json event_settings = {{"table", {{"id", "t1"}}}, {"event", {{"id", "alarm"}}}};
  // Its settings match the event, so the end time, half an hour before `now_`, is the only thing
  // that keeps it from running.
  json expired = Flow("expired", event_settings);
  expired["endTime"] = "2024-05-01 08:00:00";
  // One flow for each way through the trigger's loop: started, not matching, expired, and refused
  // by the engine. The last one comes after the others, so `runs[0]` is "fires".
  platform_.on["QueryFlow"] = FakePlatform::Returns(
      json::array({Flow("fires", event_settings),
                   Flow("other-event", {{"table", {{"id", "t1"}}}, {"event", {{"id", "fire"}}}}),
                   expired, Flow("engine-fails", event_settings)}));
  platform_.on["UpdateFlow"] = FakePlatform::Returns(nullptr);
  // The element arrives as JSON text and has to be parsed before its flow id can be read.
  platform_.on["Run"] = [](const json& args) -> Result<FakeAnswer> {
    if (json::parse(args["element"].get<std::string>())["id"] == "engine-fails") {
      return Fail(Error("engine down"));
    }
    return FakeAnswer{"job-1"};
  };

  EventFlowTrigger trigger(*library_, *records_);
  EventNotice notice{.table = "t1",
                     .device = "d1",
                     .event = "alarm",
                     .data = 42,
                     .time = TimePoint(std::chrono::milliseconds(1714523400000))};
  Status done = Await(trigger.Trigger(Ctx(), project_, notice));
  // The trigger succeeds although one of its flows failed to start.
  ASSERT_TRUE(done) << done.error().Text();

  auto runs = platform_.CallsOf("Run");
  // "other-event" stops at the settings and "expired" at the check, so neither gets as far as the
  // engine.
  ASSERT_EQ(runs.size(), 2u);  // "fires", and "engine-fails" whose failure is only logged
  EXPECT_EQ(json::parse(runs[0]["element"].get<std::string>())["type"], "driverEvent");
  EXPECT_EQ(runs[0]["project_id"], project_);
  const json& data = runs[0]["variables"]["fires"];
  // 1714523400000 ms is 00:30:00 UTC on that day, hence 08:30:00 in the zone set above.
  EXPECT_EQ(data["time"], "2024-05-01 08:30:00");
  EXPECT_EQ(data["alarm"], 42);
  EXPECT_EQ(data["__user__"], "");
  // The expired flow is marked invalid on the platform.
  auto updates = platform_.CallsOf("UpdateFlow");
  // Counted before the second Trigger below: the cached list still holds the flow as it was first
  // read, so that call sends the update again.
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["id"], "expired");
  EXPECT_EQ(updates[0]["changes"], (json{{"invalid", true}}));

  // The flow list is reused for 60 seconds.
  ASSERT_TRUE(Await(trigger.Trigger(Ctx(), project_, notice)));
  // `steady_` has not moved since the first Trigger, so the list is still held and no second query
  // is made.
  EXPECT_EQ(platform_.CallsOf("QueryFlow").size(), 1u);
  EXPECT_EQ(platform_.CallsOf("QueryFlow")[0]["query"]["filter"], (json{{"type", "驱动事件"}}));

  // An unknown device ends the trigger before any flow.
  platform_.on["GetTableData"] = FakePlatform::Fails("记录不存在");
  // A new id is needed: "d1" is held in process and would be found without asking the failing
  // platform.
  notice.device = "nope";
  Status unknown = Await(trigger.Trigger(Ctx(), project_, notice));
  ASSERT_FALSE(unknown);
  // Shows the nesting of causes: the trigger's text, then the record cache's, then the platform's.
  EXPECT_EQ(unknown.error().Text(), "获取当前表[t1]资产[nope]失败,查询接口错误,记录不存在");
}

TEST_F(FlowsIT, CommandFlowsStartWithTheCallerAndTheDepartments) {
  platform_.on["GetTableData"] =
      FakePlatform::Returns({{"id", "d1"}, {"depts", json::array({"g1"})}});
  // The schema relates "depts" to departments; with the record's value "g1" this is what the
  // "#$department" entry checked below comes from.
  platform_.on["GetTableSchema"] = FakePlatform::Returns(
      {{"id", "t1"}, {"properties", {{"depts", {{"type", "array"}, {"relateTo", "Department"}}}}}});
  // Shared by all three flows, so they differ only in how they select devices. "all" uses it as it
  // is, without a "selectType".
  const json base = {{"table", {{"id", "t1"}}},
                     {"cmdStatus", "success"},
                     {"command", json::array({{{"name", "open"}}})}};
  json by_condition = base;
  by_condition["selectType"] = "触发条件";
  // The operator is stored with a "@#" prefix; the filter expected further down has the plain
  // "$gt".
  by_condition["query"] = {{"temp", {{"@#$gt", 30}}}};
  json not_selected = base;
  not_selected["selectType"] = "设备选择";
  // Names another device than the "d1" of the command, so this flow must not start.
  not_selected["selectRecord"] = json::array({{{"id", "d2"}}});
  platform_.on["QueryFlow"] = FakePlatform::Returns(json::array(
      {Flow("all", base), Flow("condition", by_condition), Flow("not-selected", not_selected)}));
  // One row back means that the device meets the condition.
  platform_.on["QueryTableData"] = FakePlatform::Returns(json::array({{{"id", "d1"}}}));
  platform_.on["Run"] = FakePlatform::Returns("job");

  CommandFlowTrigger trigger(*library_, *records_);
  const json command = {{"name", "open"}, {"params", {{"a", 1}}}};
  Await(trigger.NotifyCommand(Ctx(), project_, {.trigger_type = "user", .user = "u1"}, "t1", "d1",
                              "send", command));
  EXPECT_TRUE(platform_.CallsOf("Run").empty());  // "success" flows do not fire on "send"
  // With no flow matching, the device record and the table schema are not read at all.
  EXPECT_TRUE(platform_.CallsOf("GetTableData").empty());
  EXPECT_TRUE(platform_.CallsOf("GetTableSchema").empty());

  // The same call as before except for the status, so the runs that follow are due to "success"
  // alone.
  Await(trigger.NotifyCommand(Ctx(), project_, {.trigger_type = "user", .user = "u1"}, "t1", "d1",
                              "success", command));
  auto runs = platform_.CallsOf("Run");
  // "all" and "condition"; "not-selected" is left out.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(platform_.CallsOf("GetTableSchema").size(), 1u);  // once for both flows
  const json& data = runs[0]["variables"]["all"];
  EXPECT_EQ(data["cmdName"], "open");
  EXPECT_EQ(data["__triggerType__"], "user");
  EXPECT_EQ(data["__user__"], "u1");
  EXPECT_EQ(data["#$department"], (json{{"g1", {{"id", "g1"}, {"_tableName", "dept"}}}}));
  EXPECT_EQ(json::parse(runs[0]["element"].get<std::string>())["type"], "command");
  // `now_` stands still during the test, so the two texts differ only through the process-wide
  // counter.
  EXPECT_NE(runs[0]["variables"]["#startTimestamp"], runs[1]["variables"]["#startTimestamp"]);
  // The condition went to the platform with its operators restored, narrowed to the device.
  auto queries = platform_.CallsOf("QueryTableData");
  // Only the flow with a condition needs the platform to decide; the other two are settled without
  // a query.
  ASSERT_EQ(queries.size(), 1u);
  // The "id" entry limits the stored condition to the commanded device, so other records above 30
  // do not count.
  EXPECT_EQ(queries[0]["query"]["filter"], (json{{"temp", {{"$gt", 30}}}, {"id", "d1"}}));

  // A tag write's command without a name fails validation; nothing else is asked.
  const std::size_t calls = platform_.calls.size();
  Status unnamed = Await(trigger.Trigger(Ctx(), project_, {},
                                         json{{"tableId", "t1"},
                                              {"tableDataId", "d1"},
                                              {"command", json::object()},
                                              {"cmdStatus", "success"}}));
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().Text(), "数据消息中command对象中name字段不存在或类型错误");
  // Compares the total over all kinds of calls, so a request of an unexpected kind would show as
  // well.
  EXPECT_EQ(platform_.calls.size(), calls);
}

}  // namespace
}  // namespace zolvex::flows
