// The registrar against the shared etcd test server (ZOLVEX_TEST_ETCD); every test registers under
// a registry root of its own.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/ids.h"
#include "common/json.h"
#include "common/runtime.h"
#include "etcd/client.h"
#include "registry/registrar.h"
#include "tests/test_env.h"

namespace zolvex::registry {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::SizeIs;

// A loopback port that nothing listens on (bound once, then released).
int ClosedPort() {
  // Binding with port 0, left by the zeroed address, lets the kernel pick a free port, which
  // getsockname then writes over `addr`. The socket never listens.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Gives each test a running runtime, a client and a root with a fresh UUID, so that key counts see
// only the test's own keys. Registrars are locals of the test bodies and thus end before the
// client and the runtime they depend on.
class RegistrarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.Start();
    const std::string endpoint = zolvex::testing::RequireEnv("ZOLVEX_TEST_ETCD");
    // A failed ASSERT returns from SetUp at once and leaves `client_` null, which TearDown has to
    // allow for.
    ASSERT_FALSE(endpoint.empty());
    auto client = etcd::Client::Create({.endpoints = {endpoint}, .dial_timeout = 5s});
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    client_ = std::move(*client);
    root_ = "/zolvex-test/registrar/" + NewUuid();
    primary_ = {NewUuid(),
                "driver",
                "4.0.0",
                {{"env", "test"}},
                {EndpointUrl("http", "127.0.0.1", 18080), EndpointUrl("grpc", "127.0.0.1", 19090)}};
  }

  void TearDown() override {
    // Deletes by prefix, so extra instances, whose ids the tests don't know beforehand, go too.
    // The result is dropped because cleaning up is not what is tested.
    if (client_) (void)client_->Delete(Ctx().WithTimeout(5s), root_, /*prefix=*/true);
  }

  RegistrarOptions Options(RegistrarOptions options = {}) const {
    // Overwrites whatever root the caller passed, so a test can set just the timings and still
    // stay under its own root.
    options.root = root_;
    return options;
  }

  std::string Prefix() const { return ServicePrefix(root_, "driver"); }

  // Reads the keys straight from etcd rather than asking the registrar. A failed read marks the
  // test failed and gives an empty list, so callers must check the size before indexing.
  std::vector<etcd::KeyValue> Keys() const {
    auto kvs = client_->GetPrefix(Ctx().WithTimeout(5s), Prefix());
    EXPECT_TRUE(kvs.has_value()) << kvs.error().Text();
    return kvs.value_or(std::vector<etcd::KeyValue>{});
  }

  // Runs the coroutine on the runtime and blocks the test thread until it ends. That executor is
  // also the one the registrar re-registers on, so it has to keep running while a registrar lives.
  Status Await(asio::awaitable<Status> call) {
    return asio::co_spawn(runtime_.Executor(), std::move(call), asio::use_future).get();
  }

  // Declared before the client so that it is destroyed after it.
  Runtime runtime_{2};
  std::unique_ptr<etcd::Client> client_;
  std::string root_;
  ServiceInstance primary_;
};

nlohmann::json Parse(const std::string& text) {
  auto parsed = ParseJson(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(nlohmann::json());
}

TEST_F(RegistrarTest, RegisterReturnsTheFailureWhenEtcdDoesNotAnswer) {
  auto unreachable = etcd::Client::Create(
      {.endpoints = {fmt::format("127.0.0.1:{}", ClosedPort())}, .dial_timeout = 0s});
  ASSERT_TRUE(unreachable.has_value()) << unreachable.error().Text();
  // `Ctx()` is given no time limit here, so the 1 s call time-out is what ends the call and yields
  // the expected deadline error.
  Registrar registrar(**unreachable, {}, Options({.call_timeout = 1s}));
  const auto registered = Await(registrar.Register(Ctx(), primary_));
  ASSERT_FALSE(registered.has_value());
  EXPECT_THAT(registered.error().Text(), HasSubstr("context deadline exceeded"));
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
  // A braced list becomes a JSON object only if its elements are pairs starting with a string: the
  // doubled braces make metadata an object, while the two plain URLs make an array.
  const nlohmann::json want_primary = {
      {"id", primary_.id},
      {"name", "driver"},
      {"version", "4.0.0"},
      {"metadata", {{"env", "test"}}},
      {"endpoints", {"http://127.0.0.1:18080", "grpc://127.0.0.1:19090"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The inner scope ends the registrar before the keys are cleared for the next case.
      Registrar registrar(*client_, c.endpoints, Options());
      const auto registered = Await(registrar.Register(Ctx(), primary_));
      ASSERT_TRUE(registered.has_value()) << registered.error().Text();

      const auto kvs = Keys();
      // One key for the primary plus one per expected extra: 2 for the IPv4 case, 1 where the
      // empty host is skipped.
      ASSERT_THAT(kvs, SizeIs(1 + c.want_extra.size()));
      std::vector<std::vector<std::string>> extra;
      for (const auto& kv : kvs) {
        // Lease 0 is etcd's mark for a key without a lease, which would never expire.
        EXPECT_NE(kv.lease, 0) << kv.key;
        EXPECT_EQ(kv.lease, kvs[0].lease) << "one lease for all instances";
        const auto value = Parse(kv.value);
        if (kv.key == Prefix() + primary_.id) {
          EXPECT_EQ(value, want_primary);
          continue;
        }
        // The id of an extra instance is generated, so the key is checked against the id inside
        // its own value.
        EXPECT_EQ(kv.key, Prefix() + value.value("id", std::string()));
        EXPECT_EQ(value.value("name", std::string()), "driver");
        EXPECT_EQ(value.value("version", std::string()), "4.0.0");
        // The metadata comes from the endpoint, not from the primary. No case has more than one
        // endpoint, so index 0 is the source of the extra.
        EXPECT_EQ(value["metadata"], nlohmann::json(c.endpoints[0].metadata));
        extra.push_back(value["endpoints"].get<std::vector<std::string>>());
      }
      EXPECT_EQ(extra, c.want_extra);
    }
    // Clears the root by hand between cases, or the next count would include this case's keys.
    TearDown();
  }
}

TEST_F(RegistrarTest, DeregisterRemovesOnlyThePrimaryAndEndsTheRegistrar) {
  Registrar registrar(*client_, {{{}, "192.168.1.7"}}, Options());
  ASSERT_TRUE(Await(registrar.Register(Ctx(), primary_)).has_value());
  const auto again = Await(registrar.Register(Ctx(), primary_));
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().Text(), HasSubstr("already registered"));
  // Still two keys: the refused second call put nothing.
  ASSERT_THAT(Keys(), SizeIs(2));

  ASSERT_TRUE(Await(registrar.Deregister(Ctx(), primary_)).has_value());

  const auto kvs = Keys();
  ASSERT_THAT(kvs, SizeIs(1));
  // The key left is the extra instance, which stays until its lease runs out.
  EXPECT_NE(kvs[0].key, Prefix() + primary_.id);
  EXPECT_FALSE(Await(registrar.Register(Ctx(), primary_)).has_value());
  EXPECT_THAT(Keys(), SizeIs(1));
}

TEST_F(RegistrarTest, KeysOfARegistrarGoneWithoutDeregisteringExpireWithTheLease) {
  // A crashed process stops sending keep-alives; its keys go with the lease's TTL.
  {
    Registrar registrar(*client_, {{{}, "192.168.1.7"}}, Options({.ttl = 2s}));
    ASSERT_TRUE(Await(registrar.Register(Ctx(), primary_)).has_value());
    ASSERT_THAT(Keys(), SizeIs(2));
  }
  // Waits up to 50 x 200 ms = 10 s of sleep for a 2 s TTL, and stops as soon as the keys are gone.
  std::size_t left = Keys().size();
  for (int i = 0; i < 50 && left > 0; ++i) {
    std::this_thread::sleep_for(200ms);
    left = Keys().size();
  }
  EXPECT_EQ(left, 0u);
}

// Polls the registry until `count` keys are there on a lease other than `old_lease`.
std::vector<etcd::KeyValue> WaitForNewLease(
    const std::function<std::vector<etcd::KeyValue>()>& keys, std::size_t count,
    std::int64_t old_lease) {
  std::vector<etcd::KeyValue> now;
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  // 300 sleeps of 100 ms make 30 s; the clock bounds the wait as well when the reads themselves
  // are slow.
  for (int i = 0; i < 300 && std::chrono::steady_clock::now() < give_up; ++i) {
    now = keys();
    // Waiting for the full count skips the moment when only some instances are back. `count` must
    // be at least 1, since the first key is read once the sizes match.
    if (now.size() == count && now[0].lease != old_lease) break;
    std::this_thread::sleep_for(100ms);
  }
  // After a time-out this is the last state seen, left for the caller's assertions to judge.
  return now;
}

TEST_F(RegistrarTest, RegistersTheSameInstancesAgainAfterTheLeaseIsLost) {
  // A short TTL so that the keep-alive (every TTL/3) notices the revoked lease soon.
  Registrar registrar(*client_, {{{}, "192.168.1.7"}},
                      Options({.ttl = 3s, .initial_backoff = 100ms, .max_backoff = 500ms}));
  ASSERT_TRUE(Await(registrar.Register(Ctx(), primary_)).has_value());
  auto before = Keys();
  ASSERT_THAT(before, SizeIs(2));

  // Twice: a lease put by a re-registration is kept alive and followed the same way.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Simulates expiry: the keys vanish with the lease.
    ASSERT_TRUE(client_->Revoke(Ctx().WithTimeout(5s), before[0].lease).has_value());
    const auto after = WaitForNewLease([this] { return Keys(); }, 2, before[0].lease);
    ASSERT_THAT(after, SizeIs(2));
    EXPECT_NE(after[0].lease, before[0].lease);
    EXPECT_EQ(after[1].lease, after[0].lease);
    // The same instances come back: same keys and values.
    for (std::size_t i = 0; i < after.size(); ++i) {
      // Comparing by index relies on both reads giving the same key order. Equal keys also show
      // that the extra instance kept its generated id.
      EXPECT_EQ(after[i].key, before[i].key);
      EXPECT_EQ(after[i].value, before[i].value);
    }
    // The next round has to revoke the new lease, as the old one no longer exists.
    before = after;
  }
}

}  // namespace
}  // namespace zolvex::registry
