// The registrar against the shared etcd test server (ZOLVEX_TEST_ETCD); every test uses a service
// name of its own.

#include "host/registrar.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/ids.h"
#include "common/json.h"
#include "tests/test_env.h"

namespace zolvex::host {
namespace {

using namespace std::chrono_literals;
using ::testing::SizeIs;

// Checks the expansion alone, without an etcd server. Each case gives the primary's endpoints, one
// extra host and the endpoints that the extra instance should get.
TEST(ExpandInstancesTest, ExtraEndpointsUseThePrimarysLastPorts) {
  struct Case {
    const char* what;
    std::vector<std::string> primary;
    std::string host;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // The usual pair of servers.
      {"http and grpc",
       {"http://10.0.0.1:8080", "grpc://10.0.0.1:9090"},
       "192.168.1.7",
       {"http://192.168.1.7:8080", "grpc://192.168.1.7:9090"}},
      // An https server gives the port of the "http" endpoint.
      {"https", {"https://a:8443"}, "b", {"http://b:8443"}},
      // When a scheme occurs twice the last endpoint counts.
      {"last wins", {"http://a:1", "grpc://a:2", "http://a:3"}, "b", {"http://b:3", "grpc://b:2"}},
      // A bracketed IPv6 primary still yields its port; an IPv6 extra host gets brackets.
      {"ipv6", {"grpc://[::1]:7000"}, "fd00::5", {"grpc://[fd00::5]:7000"}},
      // No server endpoint: the extra instance has no endpoints at all.
      {"no ports", {"tcp://a:1", "http://noport"}, "b", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ServiceInstance primary{"p", "svc", "1.0", {{"k", "v"}}, c.primary};
    // Two items go in, the second without a host, so a result of two means the primary and one
    // extra.
    const auto instances = ExpandInstances(primary, {{{{"zone", "b"}}, c.host}, {{}, ""}});
    ASSERT_THAT(instances, SizeIs(2));  // the item with an empty host is skipped
    EXPECT_EQ(instances[0], primary);
    EXPECT_EQ(instances[1].endpoints, c.want);
    EXPECT_EQ(instances[1].name, "svc");
    EXPECT_EQ(instances[1].version, "1.0");
    EXPECT_EQ(instances[1].metadata, (std::map<std::string, std::string>{{"zone", "b"}}));
    // The id is a new UUID on each run, so it can only be compared with the primary's.
    EXPECT_NE(instances[1].id, primary.id);
  }
}

// A loopback port that nothing listens on (bound once, then released).
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel to choose a free one, and getsockname below reads back which
  // it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  // The socket address holds the port in network byte order.
  return ntohs(addr.sin_port);
}

TEST(RegistrarUnreachableTest, RegisterReturnsTheFailureWhenEtcdDoesNotAnswer) {
  // Creating the client is expected to succeed although nothing listens on the port, so the
  // failure shows up in Register.
  auto client = etcd::Client::Create(
      {.endpoints = {fmt::format("127.0.0.1:{}", ClosedPort())}, .dial_timeout = 0s});
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  // Shortens the default limit of 5 s. The lease grant is the first etcd call and already runs
  // into it, so Register returns before any key is put.
  Registrar registrar(**client, {}, {.call_timeout = 1s});
  const ServiceInstance instance{NewUuid(), "unreachable", "1", {}, {"http://127.0.0.1:1"}};
  const auto registered = registrar.Register(instance);
  ASSERT_FALSE(registered.has_value());
  EXPECT_THAT(registered.error().Text(), ::testing::HasSubstr("context deadline exceeded"));
}

// Gives each test a client, a service name of its own and a primary instance with one HTTP and one
// gRPC endpoint. The registrar is left to the tests, since they differ in its options and in when
// it is destroyed.
class RegistrarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string endpoint = zolvex::testing::RequireEnv("ZOLVEX_TEST_ETCD");
    ASSERT_FALSE(endpoint.empty());
    auto client = etcd::Client::Create({.endpoints = {endpoint}, .dial_timeout = 5s});
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    client_ = std::move(*client);
    std::random_device rd;
    // The process id and a random number keep runs that share the server from seeing each other's
    // keys.
    name_ = fmt::format("zolvex-registrar-test-{}-{}", ::getpid(), rd());
    primary_ = {NewUuid(),
                name_,
                "4.0.0",
                {{"env", "test"}},
                ServerEndpoints("127.0.0.1", 18080, "127.0.0.1", 19090)};
  }

  void TearDown() override {
    // Deletes by prefix because the extra instances have ids that the test did not choose. The
    // client is null when SetUp failed early.
    if (client_) (void)client_->Delete(Ctx().WithTimeout(5s), Prefix(), /*prefix=*/true);
  }

  // The closing slash keeps a name that ends in 12 from also matching one that ends in 123.
  std::string Prefix() const { return "/microservices/" + name_ + "/"; }

  std::vector<etcd::KeyValue> Keys() const {
    auto kvs = client_->GetPrefix(Ctx().WithTimeout(5s), Prefix());
    EXPECT_TRUE(kvs.has_value()) << kvs.error().Text();
    // A failed read is recorded as a test failure and then counts as no keys, so polling loops can
    // go on without a check of their own.
    return kvs.value_or(std::vector<etcd::KeyValue>{});
  }

  std::unique_ptr<etcd::Client> client_;
  std::string name_;
  ServiceInstance primary_;
};

// Text that does not parse fails the test and gives a JSON null.
nlohmann::json Parse(const std::string& text) {
  auto parsed = ParseJson(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(nlohmann::json());
}

TEST_F(RegistrarTest, RegistersThePrimaryAndOneInstancePerExtraHost) {
  struct Case {
    const char* what;
    std::vector<Endpoint> endpoints;
    std::vector<std::vector<std::string>> want_extra;  // endpoints of the extra instances, in order
  };
  const Case cases[] = {
      {"no extra endpoints", {}, {}},
      {"an item with an empty host is skipped", {{{{"a", "b"}}, ""}}, {}},
      {"an IPv4 host",
       {{{{"zone", "lan"}}, "192.168.1.7"}},
       {{"http://192.168.1.7:18080", "grpc://192.168.1.7:19090"}}},
      {"an IPv6 host goes in brackets",
       {{{{"zone", "v6"}}, "fd00::5"}},
       {{"http://[fd00::5]:18080", "grpc://[fd00::5]:19090"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // Lives in a block of its own so that its keep-alive and worker are gone before the keys are
      // deleted below.
      Registrar registrar(*client_, c.endpoints);
      const auto registered = registrar.Register(primary_);
      ASSERT_TRUE(registered.has_value()) << registered.error().Text();

      const auto kvs = Keys();
      ASSERT_THAT(kvs, SizeIs(1 + c.want_extra.size()));
      const nlohmann::json want_primary = {
          {"id", primary_.id},
          {"name", name_},
          {"version", "4.0.0"},
          {"metadata", {{"env", "test"}}},
          {"endpoints", {"http://127.0.0.1:18080", "grpc://127.0.0.1:19090"}}};
      std::vector<std::vector<std::string>> extra;
      for (const auto& kv : kvs) {
        // In etcd a lease of 0 means that the key has none and would never expire.
        EXPECT_NE(kv.lease, 0) << kv.key;
        EXPECT_EQ(kv.lease, kvs[0].lease) << "one lease for all instances";
        const auto value = Parse(kv.value);
        if (kv.key == Prefix() + primary_.id) {
          // Compares content only: this JSON type sorts its keys, so the order in the stored text
          // is not checked.
          EXPECT_EQ(value, want_primary);
          continue;
        }
        // The id of an extra instance is not known beforehand, so it is read from the value and
        // must match the end of the key.
        EXPECT_EQ(kv.key, Prefix() + value.value("id", std::string()));
        EXPECT_EQ(value.value("name", std::string()), name_);
        EXPECT_EQ(value.value("version", std::string()), "4.0.0");
        // The first item is enough, since no case has more than one.
        EXPECT_EQ(value["metadata"], nlohmann::json(c.endpoints[0].metadata));
        extra.push_back(value["endpoints"].get<std::vector<std::string>>());
      }
      EXPECT_EQ(extra, c.want_extra);
    }
    // The registrar's destructor leaves its keys in place and all cases share one service name, so
    // without this the next case would count the old keys too.
    TearDown();
  }
}

TEST_F(RegistrarTest, DeregisterRemovesOnlyThePrimary) {
  Registrar registrar(*client_, {{{}, "192.168.1.7"}});
  const auto registered = registrar.Register(primary_);
  ASSERT_TRUE(registered.has_value()) << registered.error().Text();
  ASSERT_THAT(Keys(), SizeIs(2));

  ASSERT_TRUE(registrar.Deregister(primary_).has_value());

  const auto kvs = Keys();
  // The extra instance's key is still there because its lease, 15 s by default, has not run out;
  // only its renewal has ended.
  ASSERT_THAT(kvs, SizeIs(1));
  EXPECT_NE(kvs[0].key, Prefix() + primary_.id);
}

TEST_F(RegistrarTest, KeysOfAProcessThatStopsKeepingAliveExpireWithTheLease) {
  // A crashed process stops sending keep-alives; its keys go with the lease's TTL.
  {
    // The short TTL keeps the wait below short.
    Registrar registrar(*client_, {{{}, "192.168.1.7"}}, {.ttl = 2s});
    const auto registered = registrar.Register(primary_);
    ASSERT_TRUE(registered.has_value()) << registered.error().Text();
    ASSERT_THAT(Keys(), SizeIs(2));
  }  // gone without deregistering
  std::size_t left = Keys().size();
  // Polls for about 10 s at most (50 times 200 ms, plus the reads), which leaves the server time
  // beyond the 2 s TTL to remove the keys.
  for (int i = 0; i < 50 && left > 0; ++i) {
    std::this_thread::sleep_for(200ms);
    left = Keys().size();
  }
  EXPECT_EQ(left, 0u);
}

// Follows the whole path of a loss: the keep-alive finds the lease gone, its callback wakes the
// worker, and the worker puts the stored instances under a new lease.
TEST_F(RegistrarTest, ReRegistersAfterTheLeaseIsLost) {
  // A short TTL so that the keep-alive (every TTL/3) notices the revoked lease soon.
  Registrar registrar(*client_, {{{}, "192.168.1.7"}},
                      {.ttl = 3s, .initial_backoff = 100ms, .max_backoff = 500ms});
  const auto registered = registrar.Register(primary_);
  ASSERT_TRUE(registered.has_value()) << registered.error().Text();
  const auto before = Keys();
  ASSERT_THAT(before, SizeIs(2));

  // Simulates expiry: the keys vanish with the lease.
  ASSERT_TRUE(client_->Revoke(Ctx().WithTimeout(5s), before[0].lease).has_value());

  std::vector<etcd::KeyValue> after;
  // The 300 sleeps of 100 ms already add up to 30 s; the clock also bounds the time spent in the
  // reads, which can take up to 5 s each.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  for (int i = 0; i < 300 && std::chrono::steady_clock::now() < give_up; ++i) {
    after = Keys();
    // The two keys are put one after the other, so a read in between can see just one of them.
    if (after.size() == 2) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_THAT(after, SizeIs(2));
  // A different lease shows that the keys were put again and are not the old ones still waiting to
  // be removed.
  EXPECT_NE(after[0].lease, before[0].lease);
  EXPECT_EQ(after[1].lease, after[0].lease);
  // The same instances come back: same keys and values.
  for (std::size_t i = 0; i < after.size(); ++i) {
    // Comparing by position works because etcd returns a range sorted by key and the instances
    // keep their ids.
    EXPECT_EQ(after[i].key, before[i].key);
    EXPECT_EQ(after[i].value, before[i].value);
  }
}

}  // namespace
}  // namespace zolvex::host
