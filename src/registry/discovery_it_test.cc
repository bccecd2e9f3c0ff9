// The discovery against the shared etcd test server (ZOLVEX_TEST_ETCD), every test under a registry
// root of its own; and the registrar and the discovery riding out a restart of an etcd server of
// the test's own.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/ids.h"
#include "common/runtime.h"
#include "etcd/client.h"
#include "etcd/test_etcd_server.h"
#include "registry/discovery.h"
#include "registry/registrar.h"
#include "tests/test_env.h"

namespace zolvex::registry {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Polls `done` every 50 ms until it holds or 30 s have passed.
template <class Fn>
bool Eventually(Fn done) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

ServiceInstance Instance(std::string name, std::map<std::string, std::string> metadata,
                         std::vector<std::string> endpoints) {
  return {NewUuid(), std::move(name), "1.0", std::move(metadata), std::move(endpoints)};
}

// Hands out channels without connecting, and counts the addresses it made them for.
class Channels {
 public:
  ChannelFactory Factory() {
    return [this](const std::string& address) {
      std::lock_guard lock(mu_);
      made_.push_back(address);
      return grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
    };
  }
  std::vector<std::string> Made() const {
    std::lock_guard lock(mu_);
    return made_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> made_;
};

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.Start();
    const std::string endpoint = zolvex::testing::RequireEnv("ZOLVEX_TEST_ETCD");
    ASSERT_FALSE(endpoint.empty());
    auto client = etcd::Client::Create({.endpoints = {endpoint}, .dial_timeout = 5s});
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    client_ = std::move(*client);
    root_ = "/zolvex-test/discovery/" + NewUuid();
  }

  void TearDown() override {
    discovery_.reset();
    if (client_) (void)client_->Delete(Ctx().WithTimeout(5s), root_, /*prefix=*/true);
  }

  void Put(const ServiceInstance& instance) {
    auto value = EncodeInstance(instance);
    ASSERT_TRUE(value.has_value());
    ASSERT_TRUE(client_->Put(Ctx().WithTimeout(5s), InstanceKey(root_, instance), *value));
  }

  Discovery& Start(std::map<std::string, std::string> filter = {}) {
    discovery_ = std::make_unique<Discovery>(
        *client_, DiscoveryOptions{.root = root_, .service = "core", .filter = std::move(filter)},
        channels_.Factory());
    auto started =
        asio::co_spawn(runtime_.Executor(), discovery_->Start(Ctx()), asio::use_future).get();
    EXPECT_TRUE(started.has_value()) << started.error().Text();
    return *discovery_;
  }

  Runtime runtime_{2};
  std::unique_ptr<etcd::Client> client_;
  std::string root_;
  Channels channels_;
  std::unique_ptr<Discovery> discovery_;
};

TEST_F(DiscoveryTest, FollowsTheMatchingInstancesThatHaveAGrpcEndpoint) {
  const auto a =
      Instance("core", {{"zone", "a"}}, {"http://127.0.0.1:8001", "grpc://127.0.0.1:9001"});
  Put(a);
  Put(Instance("core", {{"zone", "b"}}, {"grpc://127.0.0.1:9002"}));  // other metadata
  Put(Instance("core", {{"zone", "a"}}, {"http://127.0.0.1:8003"}));  // no gRPC server
  Put(Instance("flow", {{"zone", "a"}}, {"grpc://127.0.0.1:9004"}));  // another service
  ASSERT_TRUE(client_->Put(Ctx().WithTimeout(5s), root_ + "/core/junk", "not json"));

  Discovery& discovery = Start({{"zone", "a"}});
  EXPECT_THAT(discovery.Addresses(), ElementsAre("127.0.0.1:9001"));

  const auto d = Instance("core", {{"zone", "a"}}, {"grpc://127.0.0.1:9005"});
  Put(d);
  ASSERT_TRUE(Eventually([&] { return discovery.Addresses().size() == 2; }));
  // Round-robin with one channel per address.
  std::map<grpc::Channel*, int> picked;
  for (int i = 0; i < 4; ++i) {
    auto channel = discovery.Pick();
    ASSERT_TRUE(channel.has_value()) << channel.error().Text();
    ++picked[channel->get()];
  }
  EXPECT_THAT(picked, ::testing::Each(::testing::Pair(::testing::_, 2)));
  EXPECT_THAT(channels_.Made(), UnorderedElementsAre("127.0.0.1:9001", "127.0.0.1:9005"));

  ASSERT_TRUE(client_->Delete(Ctx().WithTimeout(5s), InstanceKey(root_, a)));
  ASSERT_TRUE(Eventually([&] { return discovery.Addresses().size() == 1; }));
  EXPECT_THAT(discovery.Addresses(), ElementsAre("127.0.0.1:9005"));
}

TEST_F(DiscoveryTest, PickFailsUntilAnInstanceIsRegistered) {
  Discovery& discovery = Start();
  const auto none = discovery.Pick();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "no instance of service \"core\" in the registry");

  Put(Instance("core", {}, {"grpc://127.0.0.1:9001"}));
  ASSERT_TRUE(Eventually([&] { return discovery.Pick().has_value(); }));
}

// The registrar and the discovery over an etcd server of the test's own, which the tests stop.
class RegistryOutageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.Start();
    server_ = etcd::testing::TestEtcdServer::Start();
    ASSERT_TRUE(server_);
    auto client = etcd::Client::Create({.endpoints = {server_->Endpoint()}, .dial_timeout = 5s});
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    client_ = std::move(*client);
    primary_ = Instance("core", {}, {"grpc://127.0.0.1:9001"});
    registrar_ = std::make_unique<Registrar>(
        *client_, std::vector<Endpoint>{},
        RegistrarOptions{
            .ttl = 3s, .initial_backoff = 100ms, .max_backoff = 500ms, .call_timeout = 1s});
    auto registered =
        asio::co_spawn(runtime_.Executor(), registrar_->Register(Ctx(), primary_), asio::use_future)
            .get();
    ASSERT_TRUE(registered.has_value()) << registered.error().Text();
    discovery_ = std::make_unique<Discovery>(
        *client_,
        DiscoveryOptions{
            .service = "core", .etcd_timeout = 1s, .initial_backoff = 100ms, .max_backoff = 500ms},
        channels_.Factory());
    auto started =
        asio::co_spawn(runtime_.Executor(), discovery_->Start(Ctx()), asio::use_future).get();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    ASSERT_THAT(discovery_->Addresses(), ElementsAre("127.0.0.1:9001"));
  }

  std::optional<etcd::KeyValue> PrimaryKey() {
    auto kv = client_->Get(Ctx().WithTimeout(2s), InstanceKey(kRoot, primary_));
    return kv.has_value() ? *kv : std::nullopt;
  }

  Runtime runtime_{2};
  std::unique_ptr<etcd::testing::TestEtcdServer> server_;
  std::unique_ptr<etcd::Client> client_;
  ServiceInstance primary_;
  Channels channels_;
  std::unique_ptr<Registrar> registrar_;
  std::unique_ptr<Discovery> discovery_;
};

TEST_F(RegistryOutageTest, RegistrationAndDiscoveryComeBackWhenEtcdDoes) {
  const auto before = PrimaryKey();
  ASSERT_TRUE(before.has_value());

  server_->Stop();
  // Long enough for both to notice and fail a few attempts.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(server_->Restart());

  // Registered again under a lease of its own, which is kept alive.
  ASSERT_TRUE(Eventually([&] {
    auto now = PrimaryKey();
    return now && now->lease != before->lease;
  }));
  std::this_thread::sleep_for(4s);  // past the TTL: the new lease holds
  ASSERT_TRUE(PrimaryKey().has_value());

  // The discovery watches the restarted server again.
  const auto other = Instance("core", {}, {"grpc://127.0.0.1:9002"});
  ASSERT_TRUE(client_->Put(Ctx().WithTimeout(5s), InstanceKey(kRoot, other),
                           EncodeInstance(other).value()));
  ASSERT_TRUE(Eventually([&] { return discovery_->Addresses().size() == 2; }));
}

TEST_F(RegistryOutageTest, OwnersGoneWhileEtcdIsAwayLeaveTheClientAlone) {
  server_->Stop();
  // Both are retrying by now.
  std::this_thread::sleep_for(1500ms);
  // Each destructor cancels its retry under way (a call waiting for etcd, or a back-off) and
  // returns once it has ended.
  discovery_.reset();
  registrar_.reset();
  client_.reset();
  // Nothing of theirs is left to run.
  runtime_.Stop();
}

}  // namespace
}  // namespace zolvex::registry
