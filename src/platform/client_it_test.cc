// The platform client against the platform stand-in on the real etcd (ZOLVEX_TEST_ETCD). Every
// test registers its stand-ins under a registry root of its own, so that tests and people sharing
// the etcd server never see each other's instances.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cmath>
#include <thread>

#include "common/ids.h"
#include "common/runtime.h"
#include "config/config.h"
#include "etcd/client.h"
#include "platform-sim/sim.h"
#include "platform/client.h"
#include "platform/client_impl.h"
#include "platform/data_client.h"
#include "platform/new_client.h"
#include "tests/test_env.h"

namespace zolvex::platform {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Longest time one Eventually call waits. Registry changes reach the client asynchronously through
// etcd, so the tests poll up to this limit instead of sleeping for a fixed time.
constexpr auto kPatience = 15s;

// Parsed once, on the first call, and used by StartSim for each sim. The tests depend on its
// values: the tenant key pair matches Settings(), the project key pair belongs to p1, and of the
// two records of t1 only d1 has disable set to false.
const json& Fixture() {
  static const json fixture = json::parse(R"({
    "accessKeys": [
      {"ak": "tenant-ak", "sk": "tenant-sk", "type": "tenant", "user": "u1"},
      {"ak": "project-ak", "sk": "project-sk", "type": "project", "projectId": "p1", "user": "u2"}
    ],
    "projects": {
      "default": {
        "tables": [{"id": "t1", "name": "meters",
                    "device": {"driver": "modbus", "groupId": "g1", "commands": [{"name": "on"}]},
                    "devices": [{"id": "d1", "name": "m1", "disable": false, "off": false},
                                {"id": "d2", "name": "m2", "disable": true, "off": false}]}],
        "users": [{"id": "u1", "name": "admin"}],
        "flows": [{"id": "f1", "type": "command", "name": "on command"}]
      },
      "p1": {"tables": [], "users": [{"id": "u2", "name": "p1 admin"}]}
    }
  })");
  return fixture;
}

// Polls `done` every 50 ms until it holds or kPatience has passed.
template <class Fn>
bool Eventually(Fn done) {
  // The steady clock keeps the limit independent of changes to the wall clock.
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    // The deadline is looked at only after a failed poll, so `done` runs at least once and a
    // condition that already holds never times out.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Fixture that owns the etcd connection, the sims and one client at a time. A test starts its
// sims, makes a client over the same registry root and blocks on each call through Await.
class PlatformClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint_ = testing::RequireEnv("ZOLVEX_TEST_ETCD");
    // A fatal failure here skips the test body, but gtest still runs TearDown, which is why
    // TearDown checks cleanup_ and etcd_ before using them.
    ASSERT_FALSE(endpoint_.empty());
    // The sims' registrations and the configuration prefix of Settings() both hang off this root,
    // so TearDown has a single root to delete.
    root_ = "/zolvex-test/platform/" + NewUuid();
    etcd::Options options;
    options.endpoints = {endpoint_};
    auto client = etcd::Client::Create(options);
    ASSERT_TRUE(client) << client.error().Text();
    etcd_ = std::move(*client);
    runtime_.Start();
  }

  void TearDown() override {
    // The order matters: cleanup_ calls Close through a raw pointer to the client, so it must run
    // before client_ is reset, and the etcd client must still exist for both.
    if (cleanup_) cleanup_();
    client_.reset();
    sims_.clear();
    // A failed delete does not fail the test, because the leftover keys lie under a root that no
    // other test uses.
    if (etcd_) IgnoreError(etcd_->Delete(Ctx().WithTimeout(5s), root_, true));
  }

  // May be called several times in a test to register several instances. The returned reference
  // stays valid as sims_ grows, because the vector holds pointers and the Sim objects themselves
  // do not move.
  platform_sim::Sim& StartSim(config::TextMap metadata = {}) {
    platform_sim::Options options;
    options.fixture = Fixture();
    options.etcd_endpoints = {endpoint_};
    options.registry_root = root_;
    options.metadata = std::move(metadata);
    options.admin_port = -1;
    auto sim = platform_sim::Sim::Start(std::move(options));
    EXPECT_TRUE(sim) << sim.error().Text();
    // The function has to return a reference and there is no sim to refer to, so the run ends
    // here; the EXPECT above has already reported the cause.
    if (!sim) std::abort();
    sims_.push_back(std::move(*sim));
    return *sims_.back();
  }

  // Returns a fresh value each time, so a test can change its copy before MakeClient without
  // touching other tests. The key pair is the tenant one of the fixture.
  config::APIConfig Settings() const {
    config::APIConfig api;
    api.EtcdConfig = root_ + "/config/";  // no platform-wide documents unless a test puts one
    api.Type = "tenant";
    api.AK = "tenant-ak";
    api.SK = "tenant-sk";
    api.Timeout = 10;
    return api;
  }

  // Stores the client and its cleanup in the fixture, replacing earlier ones. A test that makes a
  // second client must run cleanup_ first, as the assignment to client_ destroys the previous
  // client without closing it. A null `now` selects the system clock.
  ClientImpl& MakeClient(config::APIConfig api, std::function<std::int64_t()> now = nullptr) {
    ClientOptions options;
    options.registry_root = root_;
    options.now = std::move(now);
    auto made = NewClient(*etcd_, api, std::move(options));
    EXPECT_TRUE(made) << made.error().Text();
    if (!made) std::abort();
    client_ = std::move(made->client);
    cleanup_ = std::move(made->cleanup);
    // The downcast holds because NewClient builds a ClientImpl behind the Client interface.
    return static_cast<ClientImpl&>(*client_);
  }

  template <class T>
  T Await(asio::awaitable<T> awaitable) {
    // Runs the coroutine on the runtime and blocks the calling thread until it ends; an exception
    // that leaves the coroutine is rethrown by get(). Call it from the test thread only, since on
    // a runtime thread it would block a thread that the coroutine may need.
    return asio::co_spawn(runtime_.Executor(), std::move(awaitable), asio::use_future).get();
  }

  // Builds the host and port text in the form that ClientImpl::Addresses reports, so that the two
  // can be compared directly.
  static std::string Address(const platform_sim::Sim& sim) {
    return fmt::format("127.0.0.1:{}", sim.GrpcPort());
  }

  std::string endpoint_;
  std::string root_;
  // Declared before client_ and so destroyed after it, since the client uses this connection until
  // its end.
  std::unique_ptr<etcd::Client> etcd_;
  Runtime runtime_{2};
  std::vector<std::unique_ptr<platform_sim::Sim>> sims_;
  std::unique_ptr<Client> client_;
  // Refers to the object in client_ by raw pointer. Empty when no client was made or when the test
  // has already run it.
  std::function<void()> cleanup_;
};

TEST_F(PlatformClientTest, CallsCarryProjectAndBareTokenAndDecodeTheResult) {
  auto& sim = StartSim();
  auto& client = MakeClient(Settings());

  json record;
  // The empty project is sent as "default", which the metadata check below confirms. The record
  // comes back twice: decoded into `record` and as raw JSON text in the result.
  auto raw = Await(client.GetTableData(Ctx(), "", "t1", "d1", Into(record)));
  ASSERT_TRUE(raw) << raw.error().Text();
  EXPECT_EQ(record["name"], "m1");
  EXPECT_EQ(json::parse(*raw)["id"], "d1");

  // Answered from the token that GetTableData already fetched: the sim counts a single GetToken
  // call below.
  auto token = Await(client.GetToken(Ctx()));
  ASSERT_TRUE(token) << token.error().Text();
  auto calls = sim.Calls("/core.TableDataService/Get");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].metadata["x-request-project"], "default");
  EXPECT_EQ(calls[0].metadata["authorization"], *token);  // no scheme word
  EXPECT_EQ(calls[0].request, (json{{"table", "t1"}, {"id", "d1"}}));
  // The token call itself goes without a token and without a project.
  auto token_calls = sim.Calls("/spm.UserService/GetToken");
  ASSERT_EQ(token_calls.size(), 1u);
  EXPECT_FALSE(token_calls[0].metadata.contains("authorization"));
  EXPECT_FALSE(token_calls[0].metadata.contains("x-request-project"));

  json tables;
  ASSERT_TRUE(Await(client.QueryTableSchemaDeviceByDriverAndGroup(Ctx(), "default", "modbus", "g1",
                                                                  Into(tables))));
  ASSERT_EQ(tables.size(), 1u);
  // The lookup by driver and group selects whole tables, so the disabled record d2 is listed along
  // with d1.
  EXPECT_EQ(tables[0]["devices"].size(), 2u);

  json page;
  auto count = Await(client.QueryTableData(Ctx(), "default", "t1",
                                           json{{"filter", {{"disable", false}}}}, Into(page)));
  ASSERT_TRUE(count) << count.error().Text();
  // The filter keeps records with disable false: d1 matches and d2 does not, so the count is 1.
  EXPECT_EQ(*count, 1);
  EXPECT_EQ(page.size(), 1u);

  ASSERT_TRUE(Await(client.CreateLog(Ctx(), "default", json{{"module", "执行指令"}})));
  EXPECT_EQ(sim.Calls("/core.LogService/Create").at(0).request["data"]["module"], "执行指令");

  // The flow engine gets the project as given, even when empty.
  auto job = Await(client.Run(Ctx(), "", "{}", "element", json{{"a", 1}}));
  ASSERT_TRUE(job) << job.error().Text();
  EXPECT_FALSE(job->empty());
  auto runs = sim.Calls("/engine.EngineService/Run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].metadata["x-request-project"], "");
  EXPECT_EQ(runs[0].request["variables"], (json{{"a", 1}}));
}

// The key type decides where the token comes from. A tenant key asks the spm user service without
// a project, while a project key asks the core app service and names its project in the metadata.
TEST_F(PlatformClientTest, ProjectKeysGetTheirTokenFromTheAppServiceWithTheProject) {
  auto& sim = StartSim();
  auto api = Settings();
  api.Type = "project";
  api.ProjectId = "p1";
  api.AK = "project-ak";
  api.SK = "project-sk";
  auto& client = MakeClient(api);
  json user;
  ASSERT_TRUE(Await(client.GetUser(Ctx(), "p1", "u2", Into(user))));
  EXPECT_EQ(user["name"], "p1 admin");
  auto calls = sim.Calls("/core.AppService/GetToken");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].metadata["x-request-project"], "p1");
}

TEST_F(PlatformClientTest, FailuresReadAsTheirTexts) {
  auto& sim = StartSim();
  auto& client = MakeClient(Settings());
  // Fetches the token up front, so that the failures below come from the user call alone.
  ASSERT_TRUE(Await(client.GetToken(Ctx())));

  struct Case {
    const char* name;
    platform_sim::Fault fault;
    const char* message;  // empty: not checked
    const char* text;
    int status = 0;  // a service that cannot be reached: 503 with the platform's code
    int code = 0;
  };
  // Only gRPC code 14 (Unavailable) turns into status 503 with a platform code; code 13 (Internal)
  // keeps both numbers at 0, and so does an answer whose own status is false.
  const Case cases[] = {
      {"status false: message is info, text is the detail",
       {.method = "/core.UserService/Get", .fail = true, .info = "用户不存在", .detail = "no u9"},
       "用户不存在",
       "响应不成功, no u9"},
      {"transport failure: the service unavailable",
       {.method = "/core.UserService/Get", .grpc_code = 14, .grpc_message = "going away"},
       "平台服务不可用: core",
       "请求错误, rpc error: code = Unavailable desc = going away",
       503,
       100030009},
      {"transport failure of another kind",
       {.method = "/core.UserService/Get", .grpc_code = 13, .grpc_message = "broken"},
       "",
       "请求错误, rpc error: code = Internal desc = broken"},
  };
  for (const auto& c : cases) {
    sim.ClearFaults();
    auto fault = c.fault;
    // The fault is meant for one call, so it is spent within its case. A client that silently
    // retried would get a good answer the second time and fail the ASSERT_FALSE below.
    fault.times = 1;
    sim.SetFault(fault);
    auto user = Await(client.GetUser(Ctx(), "default", "u1"));
    ASSERT_FALSE(user) << c.name;
    if (*c.message) {
      EXPECT_EQ(user.error().Message(), c.message) << c.name;
    }
    EXPECT_EQ(user.error().Text(), c.text) << c.name;
    EXPECT_EQ(user.error().StatusCode(), c.status) << c.name;
    EXPECT_EQ(user.error().Code(), c.code) << c.name;
  }

  // A result that does not fit the caller's type.
  int number = 0;
  // The call itself succeeds, but the user is a JSON object and cannot be decoded into an int, so
  // the error comes from decoding the result.
  auto wrong = Await(client.GetUser(Ctx(), "default", "u1", Into(number)));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Text().starts_with("解析请求结果错误, ")) << wrong.error().Text();

  // The data client heads the client's text with its own.
  DataAquisitionClient data(client);
  sim.SetFault(
      {.method = "/flow.FlowService/Query", .fail = true, .info = "i", .detail = "d", .times = 1});
  auto flows = Await(data.Query(Ctx(), "flow", "default", json::object()));
  ASSERT_FALSE(flows);
  EXPECT_EQ(flows.error().Text(), "调用流程grpc错误,响应不成功, d");
  // No fault is set here: t1 has no record with this id, so the text after the data client's
  // heading is the sim's own answer.
  auto missing = Await(data.GetData(Ctx(), "default", "t1", "nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "调用表记录详情grpc错误,响应不成功, 记录 \"nope\" not found");
  // A kind the dispatcher does not route does nothing.
  sim.ClearCalls();
  auto other = Await(data.Query(Ctx(), "warning", "default", json::object()));
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, 0);
  EXPECT_TRUE(sim.Calls().empty());
}

TEST_F(PlatformClientTest, TokenFailuresReadAsTheirTexts) {
  StartSim();
  struct Case {
    const char* name;
    const char* type;
    const char* sk;
    const char* text;
  };
  // An unknown type fails with the bare text, whereas a wrong secret is refused by the token
  // service and its answer is quoted after the client's heading.
  const Case cases[] = {
      {"unknown key type", "other", "tenant-sk", "未知ak、sk类型"},
      {"wrong secret", "tenant", "wrong",
       "响应token不成功, ak或sk错误 no access key with this ak and sk"},
  };
  for (const auto& c : cases) {
    auto api = Settings();
    api.Type = c.type;
    api.SK = c.sk;
    auto& client = MakeClient(api);
    auto user = Await(client.GetUser(Ctx(), "default", "u1"));
    ASSERT_FALSE(user) << c.name;
    EXPECT_EQ(user.error().Text(), c.text) << c.name;
    // Closes this case's client before the next MakeClient replaces it. Clearing cleanup_ then
    // keeps TearDown from closing the same client a second time, as cleanup may be called only
    // once.
    cleanup_();
    cleanup_ = nullptr;
  }
}

TEST_F(PlatformClientTest, ArgumentChecksFailBeforeAnyConnectionOpens) {
  auto& sim = StartSim();
  auto& client = MakeClient(Settings());
  using Check = std::function<asio::awaitable<Status>()>;
  // Reduces a call's Result of whatever value type to a Status, keeping its error, so that calls
  // with different results fit the one function type of the table. Calls that already return
  // Status go in without it.
  auto status = [](auto awaitable) -> asio::awaitable<Status> {
    auto result = co_await std::move(awaitable);
    if (!result) co_return Fail(result.error());
    co_return Status{};
  };
  struct Case {
    const char* text;
    Check call;
  };
  // A valid, non-empty change set, so that the cases using it can fail only on the table or id
  // they leave empty.
  const json changes = {{"a", 1}};
  const Case cases[] = {
      {"表为空", [&] { return client.UpdateTableData(Ctx(), "", "", "d1", changes); }},
      {"更新数据为空", [&] { return client.UpdateTableData(Ctx(), "", "t1", "d1", json()); }},
      {"id为空", [&] { return client.UpdateTableData(Ctx(), "", "t1", "", changes); }},
      {"marshal 更新数据为空",
       [&] {
         // JSON has no NaN or infinity, and nlohmann::json writes them as null without an error,
         // so the client has to find such values itself to give this failure.
         return client.UpdateTableData(Ctx(), "", "t1", "d1", json{{"x", NAN}});
       }},
      {"id为空", [&] { return status(client.GetTableSchema(Ctx(), "", "")); }},
      {"id为空", [&] { return client.FindTableCommandById(Ctx(), "", ""); }},
      {"实例组ID为空",
       [&] { return client.QueryTableSchemaDeviceByDriverAndGroup(Ctx(), "", "m", ""); }},
      {"实例组ID为空",
       [&] { return client.QueryOnlyTableSchemaDeviceByDriverAndGroup(Ctx(), "", "m", ""); }},
      {"实例组ID为空", [&] { return client.FindDevice(Ctx(), "", "m", "", "t1", "d1"); }},
      {"设备ID为空", [&] { return client.FindDevice(Ctx(), "", "m", "g1", "t1", ""); }},
      {"表为空", [&] { return status(client.QueryTableData(Ctx(), "", "", json::object())); }},
      {"记录id为空", [&] { return client.QueryTableDataByTableId(Ctx(), "", "", json::object()); }},
      {"表为空", [&] { return status(client.GetTableData(Ctx(), "", "", "d1")); }},
      {"id为空", [&] { return status(client.GetTableData(Ctx(), "", "t1", "")); }},
      {"表或记录id为空", [&] { return client.FindTableDataCommandById(Ctx(), "", "t1", ""); }},
      {"id为空", [&] { return status(client.GetUser(Ctx(), "", "")); }},
      {"插入数据为空", [&] { return client.CreateLog(Ctx(), "", json()); }},
      {"marshal 插入数据为空",
       [&] {
         return client.CreateLog(Ctx(), "", json{{"x", INFINITY}});
       }},
      {"序列化查询参数为空, ",
       [&] {
         return status(client.QueryFlow(Ctx(), "", json{{"x", NAN}}));
       }},
      {"id为空", [&] { return client.UpdateFlow(Ctx(), "", "", changes); }},
      {"序列化变量错误,",
       [&] {
         return status(client.Run(Ctx(), "", "", "", json{{"x", NAN}}));
       }},
  };
  for (const auto& c : cases) {
    auto result = Await(c.call());
    ASSERT_FALSE(result) << c.text;
    // Only the beginning is compared, because some texts go on with the cause of the failure.
    EXPECT_TRUE(result.error().Text().starts_with(c.text)) << result.error().Text();
  }
  for (auto service : {kCoreService, kTenantService, kFlowService, kEngineService}) {
    // The services that issue tokens are covered too: a rejected argument must not even trigger a
    // token request.
    EXPECT_FALSE(client.Opened(service)) << service;
  }
  EXPECT_TRUE(sim.Calls().empty());
}

// An instance with another zone and one with no metadata at all must both be left out.
TEST_F(PlatformClientTest, MetadataFilterUsesOnlyMatchingInstances) {
  auto& same = StartSim({{"zone", "a"}});
  auto& other = StartSim({{"zone", "b"}});
  auto& bare = StartSim();
  auto api = Settings();
  api.Metadata = {{"zone", "a"}};
  auto& client = MakeClient(api);

  // Six calls make a missing filter visible: a rotation over all three instances would give each
  // of them two, whereas the matching one must receive all six.
  for (int i = 0; i < 6; ++i) {
    auto user = Await(client.GetUser(Ctx(), "default", "u1"));
    ASSERT_TRUE(user) << user.error().Text();
  }
  EXPECT_EQ(same.Calls("/core.UserService/Get").size(), 6u);
  EXPECT_TRUE(other.Calls().empty());
  EXPECT_TRUE(bare.Calls().empty());
  EXPECT_EQ(client.Addresses(kCoreService), std::vector<std::string>{Address(same)});
}

TEST_F(PlatformClientTest, ExpiredTokenIsRenewedOnceForConcurrentCalls) {
  auto& sim = StartSim();
  sim.SetTokenTtl(60s);
  // The client's clock, moved forward past the token's expiry (the stand-in keeps real time).
  auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
  auto& client = MakeClient(Settings(), [offset] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() +
           offset->load();
  });
  ASSERT_TRUE(Await(client.GetUser(Ctx(), "default", "u1")));
  ASSERT_TRUE(Await(client.GetUser(Ctx(), "default", "u1")));
  EXPECT_EQ(sim.Calls("/spm.UserService/GetToken").size(), 1u);  // cached

  // Set before the clock moves. With the clock 120 s ahead, a renewed token of 60 s would be
  // expired on arrival and the second call could renew again; one of 7200 s still has about 7080 s
  // left.
  sim.SetTokenTtl(7200s);
  offset->store(120);  // past the first token's expiresAt, not the renewed one's
  // Started from the test thread so that neither blocks the runtime.
  auto first =
      asio::co_spawn(runtime_.Executor(), client.GetUser(Ctx(), "default", "u1"), asio::use_future);
  auto second =
      asio::co_spawn(runtime_.Executor(), client.GetUser(Ctx(), "default", "u1"), asio::use_future);
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  // One token for the first two calls plus one renewal shared by the concurrent pair; a renewal
  // for each call would make it 3.
  EXPECT_EQ(sim.Calls("/spm.UserService/GetToken").size(), 2u);
  // Both calls carried the renewed token.
  auto calls = sim.Calls("/core.UserService/Get");
  ASSERT_EQ(calls.size(), 4u);
  // Entries 0 and 1 are the calls made before the clock moved, 2 and 3 the concurrent pair.
  EXPECT_EQ(calls[2].metadata["authorization"], calls[3].metadata["authorization"]);
}

TEST_F(PlatformClientTest, RegistryChangesAreFollowed) {
  auto& first = StartSim();
  auto& client = MakeClient(Settings());
  ASSERT_TRUE(Await(client.GetUser(Ctx(), "default", "u1")));
  EXPECT_EQ(client.Addresses(kCoreService), std::vector<std::string>{Address(first)});

  auto& second = StartSim();
  // The client learns of the new instance some time after StartSim returns, so the calls must not
  // start until both addresses are listed.
  ASSERT_TRUE(Eventually([&] { return client.Addresses(kCoreService).size() == 2; }));
  // Round-robin over both: four calls reach each instance twice.
  first.ClearCalls();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Await(client.GetUser(Ctx(), "default", "u1")));
  EXPECT_EQ(first.Calls("/core.UserService/Get").size(), 2u);
  EXPECT_EQ(second.Calls("/core.UserService/Get").size(), 2u);

  ASSERT_TRUE(first.Deregister());
  // Compares the addresses and not just their number, which also proves that the right instance
  // was dropped.
  ASSERT_TRUE(Eventually(
      [&] { return client.Addresses(kCoreService) == std::vector<std::string>{Address(second)}; }));
  first.ClearCalls();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Await(client.GetUser(Ctx(), "default", "u1")));
  EXPECT_TRUE(first.Calls().empty());
}

TEST_F(PlatformClientTest, PlatformDocumentFillsEmptySettings) {
  StartSim();
  auto api = Settings();
  // The document must be in etcd before MakeClient, because NewClient reads the shared
  // configuration once, while it creates the client.
  ASSERT_TRUE(etcd_->Put(Ctx().WithTimeout(5s), api.EtcdConfig + "pro.json",
                         R"({"App": {"API": {"ak": "shared", "sk": "tenant-sk", "type": "tenant",
                                              "metadata": {"zone": "x"}}}})"));
  api.AK = "tenant-ak";  // the service's own value wins
  // Empty means not set, so the secret and the type come from the document, as does the metadata,
  // which Settings() leaves empty.
  api.SK = "";
  api.Type = "";
  auto& client = MakeClient(api);
  EXPECT_EQ(client.Settings().AK, "tenant-ak");
  EXPECT_EQ(client.Settings().SK, "tenant-sk");
  EXPECT_EQ(client.Settings().Type, "tenant");
  EXPECT_EQ(client.Settings().Metadata, (config::TextMap{{"zone", "x"}}));
}

// No sim is started, so the registry root holds no instance of any service.
TEST_F(PlatformClientTest, NoRegisteredInstanceFailsTheCallWithoutWaiting) {
  auto& client = MakeClient(Settings());
  auto user = Await(client.GetUser(Ctx(), "default", "u1"));
  ASSERT_FALSE(user);
  EXPECT_TRUE(user.error().Text().starts_with("请求token错误, rpc error: code = Unavailable"))
      << user.error().Text();
  // No instance is the platform unavailable: answered 503 with its code and the service named.
  EXPECT_EQ(user.error().StatusCode(), 503);
  EXPECT_EQ(user.error().Code(), 100030009);
  // The service named is spm, not core: the tenant token is needed before the user call can be
  // sent, so the token request is the first to fail.
  EXPECT_EQ(user.error().Message(), "平台服务不可用: spm");
}

}  // namespace
}  // namespace zolvex::platform
