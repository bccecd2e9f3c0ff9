// Driver over a real SQLite store of instances, the platform fake and the driver-link fake: the
// distributions, the device map, reload failures and the auto-reload schedule.

#include "driver/driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "common/ctx_error.h"
#include "common/runtime.h"
#include "cron/custom_cron.h"
#include "instances/driver_instance_base.h"
#include "link/testing/fake_driver_link.h"
#include "ops/operations.h"
#include "platform/testing/fake_platform.h"
#include "tests/test_env.h"

namespace zolvex::driver {
namespace {

using nlohmann::json;
using platform::testing::FakePlatform;

// The operations service is not reached by these paths.
class NoOperations final : public ops::OperationsClient {
 public:
  asio::awaitable<Result<std::string>> Call(Ctx, std::string, std::string, std::string,
                                            ops::OpsCodes) override {
    ADD_FAILURE() << "unexpected operations call";
    co_return Fail(Error("unexpected operations call"));
  }
};

// Five tables of the group "g1", two devices each; t1's second device is powered off.
json Tables() {
  json tables = json::array();
  for (int t = 1; t <= 5; ++t) {
    std::string id = "t" + std::to_string(t);
    tables.push_back({{"id", id},
                      {"device", {{"settings", {{"n", t}}}}},
                      {"devices",
                       {{{"id", id + "d1"}, {"name", "one"}, {"device", json::object()}},
                        {{"id", id + "d2"}, {"name", "two"}, {"off", t == 1}}}}});
  }
  return tables;
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.Start();
    config::DBConfig config;
    config.DBType = "sqlite3";
    config.Sqlite3.Path = (dir_.Path() / "driver.db").string();
    auto client = store::Client::NewDB(config, blocking_);
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    store_ = std::move(*client);
    model_ = std::make_unique<instances::DriverInstanceModel>(*store_, platform_);
    base_ = std::make_unique<instances::DriverInstanceBase>(*model_, platform_, ops_);
    cron_ = std::make_unique<cron::CustomCron>(runtime_.Context(), Ctx());
    driver_ = std::make_unique<Driver>(*base_, platform_, link_, *cron_);
    platform_.on["QueryTableSchemaDeviceByDriverAndGroup"] = FakePlatform::Returns(Tables());
    platform_.on["QueryOnlyTableSchemaDeviceByDriverAndGroup"] = FakePlatform::Returns(Tables());
    link_.start = [this](const link::StartRequest& request) -> Status {
      std::lock_guard lock(mu_);
      auto config = json::parse(request.config);
      sent_[request.service] = config;
      if (failing_ == request.service) return Fail(Error("驱动拒绝配置"));
      return {};
    };
  }
  void TearDown() override {
    driver_.reset();
    cron_.reset();
    runtime_.Stop();
  }

  template <class T>
  T Await(asio::awaitable<T> task) {
    return asio::co_spawn(runtime_.Executor(), std::move(task), asio::use_future).get();
  }

  // Stores an instance of group "g1" (driver type "modbus").
  void AddInstance(const std::string& id, const std::string& run_mode, bool disable = false,
                   const std::string& distributed = "average", json extra = json::object()) {
    json form = {{"id", id},
                 {"name", "instance " + id},
                 {"groupId", "g1"},
                 {"driverType", "modbus"},
                 {"runMode", run_mode},
                 {"distributed", distributed},
                 {"disable", disable},
                 {"device", {{"settings", {{"group", 1}}}}}};
    form.update(extra);
    Status created = StoreForm(form);
    ASSERT_TRUE(created) << created.error().Text();
  }
  // Creation accepts no "lazy" distribution: such an instance is created as "average", then its
  // stored form (with the creation time that a replacement must carry) is replaced as "lazy".
  Status StoreForm(const json& form) {
    json first = form;
    const bool lazy = first.value("distributed", "") == "lazy";
    if (lazy) first["distributed"] = "average";
    auto created_form = records::DriverInstanceSchema::FromJson(first);
    if (!created_form) return Fail(created_form.error());
    Status created = Await(base_->Create(Ctx(), "p1", "u1", &*created_form));
    if (!created || !lazy) return created;
    const std::string id = form["id"].get<std::string>();
    platform_.on["GetUser"] = FakePlatform::Returns({{"id", "u1"}, {"name", "user"}});
    auto stored = Await(base_->Get(Ctx(), "p1", id));
    if (!stored) return Fail(stored.error());
    stored->distributed = "lazy";
    return Await(base_->Replace(Ctx(), "p1", id, *stored));
  }
  void Connect(std::vector<std::string> ids, const std::string& driver = "modbus") {
    std::vector<link::MetaData> processes;
    for (auto& id : ids) processes.push_back({"p1", driver, "Modbus", id});
    link_.Connect(std::move(processes));
  }
  std::map<std::string, json> Sent() {
    std::lock_guard lock(mu_);
    return std::exchange(sent_, {});
  }
  static std::vector<std::string> TableIds(const json& config) {
    std::vector<std::string> ids;
    for (const auto& table : config["tables"]) ids.push_back(table["id"]);
    return ids;
  }

  testing::TempDir dir_;
  Runtime runtime_{2};
  BlockingPool blocking_{4};
  std::unique_ptr<store::Client> store_;
  FakePlatform platform_;
  NoOperations ops_;
  link::testing::FakeDriverLink link_;
  std::unique_ptr<instances::DriverInstanceModel> model_;
  std::unique_ptr<instances::DriverInstanceBase> base_;
  std::unique_ptr<cron::CustomCron> cron_;
  std::unique_ptr<Driver> driver_;
  std::mutex mu_;
  std::map<std::string, json> sent_;
  std::string failing_;
};

TEST_F(DriverTest, BalancedReloadSendsConnectedInstancesTheirShareAndMapsDevices) {
  AddInstance("a", "cluster");
  AddInstance("b", "node");
  AddInstance("c", "node");
  Connect({"a", "c"});
  Status reloaded = Await(driver_->Reload(Ctx(), "", "p1", "g1"));
  ASSERT_TRUE(reloaded) << reloaded.error().Text();
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);  // "b" is not connected
  EXPECT_EQ(TableIds(sent["a"]), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(TableIds(sent["c"]), (std::vector<std::string>{"t3", "t4", "t5"}));
  // Every instance gets the group's device configuration; the powered-off device is left out.
  EXPECT_EQ(sent["c"]["device"], json({{"settings", {{"group", 1}}}}));
  EXPECT_EQ(sent["a"]["tables"][0]["devices"].size(), 1u);
  EXPECT_EQ(sent["a"]["groupId"], "g1");
  EXPECT_EQ(driver_->DeviceInstances("p1", "t4", "t4d1"), std::vector<std::string>{"c"});
  EXPECT_TRUE(driver_->DeviceInstances("p1", "t1", "t1d2").empty());
}

// Ten reloads asked for while one runs: they wait for it and are answered by one more, so the
// instances get two configurations each, the second from a reload that began after the first
// had ended.
TEST_F(DriverTest, ReloadsOfAGroupAskedForMeanwhileShareOneReloadAfterTheRunningOne) {
  AddInstance("a", "cluster");
  AddInstance("b", "node");
  Connect({"a", "b"});
  std::atomic<int> starts = 0;
  link_.start = [&](const link::StartRequest&) -> Status {
    // The first request takes a while (on one of the two threads): the other reloads are asked
    // for meanwhile.
    if (++starts == 1) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return {};
  };
  std::vector<std::future<Status>> reloads;
  for (int i = 0; i < 11; ++i) {
    reloads.push_back(asio::co_spawn(runtime_.Executor(),
                                     driver_->Reload(Ctx(), "grpc", "p1", "g1"), asio::use_future));
    if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (auto& reload : reloads) {
    Status done = reload.get();
    EXPECT_TRUE(done) << done.error().Text();
  }
  EXPECT_EQ(starts, 4);  // two reloads of two instances
  // The group is free again: the next reload runs at once.
  ASSERT_TRUE(Await(driver_->Reload(Ctx(), "", "p1", "g1")));
  EXPECT_EQ(starts, 6);
}

TEST_F(DriverTest, AReloadAwaitsItsStartRequestsAndItsTurnPassesOnPastAWaiterThatLeft) {
  AddInstance("a", "cluster");
  AddInstance("b", "node");
  Connect({"a", "b"});
  std::atomic<int> starts = 0;
  link_.start = [&](const link::StartRequest&) -> Status {
    ++starts;
    return {};
  };
  link_.hold_starts = true;  // the running reload's start requests wait on silent drivers
  auto [running_ctx, stop_running] = Ctx().WithCancel();
  auto [leaving_ctx, stop_leaving] = Ctx().WithCancel();
  auto running = asio::co_spawn(runtime_.Executor(), driver_->Reload(running_ctx, "", "p1", "g1"),
                                asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto leaving = asio::co_spawn(runtime_.Executor(), driver_->Reload(leaving_ctx, "", "p1", "g1"),
                                asio::use_future);
  auto staying =
      asio::co_spawn(runtime_.Executor(), driver_->Reload(Ctx(), "", "p1", "g1"), asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  // A caller waiting its turn leaves when its Ctx ends.
  stop_leaving.Cancel();
  ASSERT_EQ(leaving.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  Status left = leaving.get();
  ASSERT_FALSE(left);
  EXPECT_TRUE(left.error().Is(ErrCanceled())) << left.error().Text();
  EXPECT_EQ(running.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // The running reload ends once its start requests have, which its cancellation ends; the next
  // round runs for the caller still waiting.
  link_.hold_starts = false;
  stop_running.Cancel();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  Status cancelled = running.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Code(), kCodeStartFailed) << cancelled.error().Text();
  ASSERT_EQ(staying.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  Status done = staying.get();
  EXPECT_TRUE(done) << done.error().Text();
  EXPECT_EQ(starts, 2);
  // The group is free again.
  ASSERT_TRUE(Await(driver_->Reload(Ctx(), "", "p1", "g1")));
  EXPECT_EQ(starts, 4);
}

TEST_F(DriverTest, EachModeAssignsAsItShould) {
  struct Case {
    const char* mode;
    std::vector<std::string> tables_of_a;  // the enabled instance
    bool a_sent;
    std::vector<std::string> map_t2d1;  // the device map after the reload
  };
  const std::vector<std::string> all = {"t1", "t2", "t3", "t4", "t5"};
  const Case cases[] = {
      // The fake platform lists the same tables for every group: "all" comes last.
      {"lazy", all, true, {}},
      {"customized", {}, false, {}},
      {"all", all, true, {"a"}},
  };
  int group = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ++group;
    std::string a = "a" + std::to_string(group);
    std::string d = "d" + std::to_string(group);
    // A group of its own per case: an enabled head and a disabled node.
    json form = {{"groupId", "g" + std::to_string(group + 10)}};
    for (auto [id, mode, disable] : {std::tuple{a, "one", false}, std::tuple{d, "node", true}}) {
      Status stored = StoreForm({{"id", id},
                                 {"name", id},
                                 {"groupId", form["groupId"]},
                                 {"driverType", "modbus"},
                                 {"runMode", mode},
                                 {"distributed", c.mode},
                                 {"disable", disable}});
      ASSERT_TRUE(stored) << stored.error().Text();
    }
    Connect({a, d});
    Status reloaded = Await(driver_->Reload(Ctx(), "", "p1", form["groupId"].get<std::string>()));
    ASSERT_TRUE(reloaded) << reloaded.error().Text();
    auto sent = Sent();
    EXPECT_EQ(sent.contains(a), c.a_sent);
    if (c.a_sent) {
      EXPECT_EQ(TableIds(sent[a]), c.tables_of_a);
    }
    // The disabled instance is always sent a configuration without tables.
    ASSERT_TRUE(sent.contains(d));
    EXPECT_EQ(sent[d]["tables"], json::array());
    EXPECT_EQ(sent[d]["disable"], true);
    std::vector<std::string> want;
    for (const auto& id : c.map_t2d1) want.push_back(id + std::to_string(group));
    EXPECT_EQ(driver_->DeviceInstances("p1", "t2", "t2d1"), want);
  }
}

TEST_F(DriverTest, AReloadReplacesTheGroupsDeviceEntries) {
  AddInstance("a", "one", false, "all");
  AddInstance("b", "node", false, "all");
  Connect({"a", "b"});
  ASSERT_TRUE(Await(driver_->Reload(Ctx(), "", "p1", "g1")));
  EXPECT_EQ(driver_->DeviceInstances("p1", "t3", "t3d1"), (std::vector<std::string>{"a", "b"}));
  // "a" goes away: commands must follow the new assignment, not the first recorded instance.
  Connect({"b"});
  ASSERT_TRUE(Await(driver_->Reload(Ctx(), "grpc", "p1", "g1")));
  EXPECT_EQ(driver_->DeviceInstances("p1", "t3", "t3d1"), std::vector<std::string>{"b"});
  // A device the platform no longer lists for the group loses its instances.
  platform_.on["QueryTableSchemaDeviceByDriverAndGroup"] =
      FakePlatform::Returns(json::array({Tables()[0]}));
  ASSERT_TRUE(Await(driver_->Reload(Ctx(), "", "p1", "g1")));
  EXPECT_TRUE(driver_->DeviceInstances("p1", "t3", "t3d1").empty());
  EXPECT_EQ(driver_->DeviceInstances("p1", "t1", "t1d1"), std::vector<std::string>{"b"});
}

TEST_F(DriverTest, FailuresAreCodedAndStartStreamReloadsRecordDriverErrors) {
  AddInstance("a", "one");
  AddInstance("b", "node");
  link_.AcceptDriverErrors();
  // Nobody of the group connected; another driver type's process is not blamed.
  link_.Connect({{"p1", "modbus", "Modbus", "x"}, {"p1", "opc", "OPC", "y"}});
  Status none = Await(driver_->Reload(Ctx(), "grpc", "p1", "g1"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Code(), kCodeNoRunningInstance);
  auto errors = link_.DriverErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].service_id, "x");
  EXPECT_EQ(errors[0].error.code, link::DriverErrorCode::kStart);
  // From HTTP nothing is recorded.
  ASSERT_FALSE(Await(driver_->Reload(Ctx(), "", "p1", "g1")));
  EXPECT_EQ(link_.DriverErrors().size(), 1u);

  // A process that refuses its configuration fails the reload with its id.
  Connect({"a", "b"});
  failing_ = "b";
  Status refused = Await(driver_->Reload(Ctx(), "", "p1", "g1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code(), kCodeStartFailed);
  EXPECT_NE(refused.error().Text().find("驱动拒绝配置"), std::string::npos);

  // The platform fails: 130010019.
  platform_.on["QueryTableSchemaDeviceByDriverAndGroup"] = FakePlatform::Fails("请求错误, down");
  Status platform_down = Await(driver_->Reload(Ctx(), "", "p1", "g1"));
  ASSERT_FALSE(platform_down);
  EXPECT_EQ(platform_down.error().Code(), kCodeTableQuery);

  // An unknown group: 130030027.
  Status unknown = Await(driver_->Reload(Ctx(), "", "p1", "nope"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Code(), instances::kCodeNoInstance);
}

TEST_F(DriverTest, AutoReloadIsScheduledFromTheHeadAndAFiveFieldExpressionFailsTheReload) {
  AddInstance("a", "one", false, "average",
              {{"autoReload", {{"enable", true}, {"cronExpression", "*/30 * * * * *"}}}});
  Connect({"a"});
  ASSERT_TRUE(Await(driver_->Reload(Ctx(), "", "p1", "g1")));
  EXPECT_TRUE(driver_->HasAutoReload("p1", "g1"));
  EXPECT_FALSE(driver_->HasAutoReload("p2", "g1"));  // schedules are per project
  Sent();

  json five = {{"autoReload", {{"enable", true}, {"cronExpression", "*/5 * * * *"}}}};
  auto schema = records::DriverInstanceSchema::FromJson(five);
  ASSERT_TRUE(Await(base_->Update(Ctx(), "p1", "a", *schema, {false, false})));
  Status failed = Await(driver_->Reload(Ctx(), "", "p1", "g1"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Code(), kCodeAutoReload);
  EXPECT_TRUE(Sent().empty());  // nothing sent
  EXPECT_FALSE(driver_->HasAutoReload("p1", "g1"));

  json off = {{"autoReload", {{"enable", false}, {"cronExpression", "*/5 * * * *"}}}};
  schema = records::DriverInstanceSchema::FromJson(off);
  ASSERT_TRUE(Await(base_->Update(Ctx(), "p1", "a", *schema, {false, false})));
  ASSERT_TRUE(Await(driver_->Reload(Ctx(), "", "p1", "g1")));
  EXPECT_FALSE(driver_->HasAutoReload("p1", "g1"));
}

TEST_F(DriverTest, FindDeviceMapsTheAskingProcessAndRefusesSwitchedOffDevices) {
  AddInstance("a", "one", false, "lazy");
  platform_.on["FindDevice"] = [](const json& args) -> Result<platform::testing::FakeAnswer> {
    bool off = args["device_id"] == "off";
    return platform::testing::FakeAnswer{{{"id", args["device_id"]}, {"off", off}}};
  };
  auto device = Await(driver_->FindDevice(Ctx(), "p1", "modbus", "a", "t1", "d1"));
  ASSERT_TRUE(device) << device.error().Text();
  EXPECT_EQ((*device)["id"], "d1");
  EXPECT_EQ(platform_.CallsOf("FindDevice")[0]["group_id"], "g1");
  // Asking twice keeps one entry.
  ASSERT_TRUE(Await(driver_->FindDevice(Ctx(), "p1", "modbus", "a", "t1", "d1")));
  EXPECT_EQ(driver_->DeviceInstances("p1", "t1", "d1"), std::vector<std::string>{"a"});
  auto off = Await(driver_->FindDevice(Ctx(), "p1", "modbus", "a", "t1", "off"));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Text(), "设备禁用或断电");
  auto unknown = Await(driver_->FindDevice(Ctx(), "p1", "modbus", "zz", "t1", "d1"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "驱动实例组id为空");
}

TEST_F(DriverTest, DebugInstanceIsTheFirstEnabledHead) {
  AddInstance("a", "one", true);
  AddInstance("b", "cluster");
  AddInstance("n", "node");
  auto chosen = Await(driver_->DebugInstance(Ctx(), "p1", "g1"));
  ASSERT_TRUE(chosen) << chosen.error().Text();
  EXPECT_EQ(*chosen, "b");
  auto none = Await(driver_->DebugInstance(Ctx(), "p1", "nope"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Code(), instances::kCodeNoInstance);
}

}  // namespace
}  // namespace zolvex::driver
