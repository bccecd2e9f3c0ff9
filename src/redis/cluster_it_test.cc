// The cluster client against the three-master test cluster.

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "redis/client.h"
#include "redis/cluster_internal.h"
#include "redis/rate_limiter.h"
#include "redis/routing.h"
#include "tests/test_env.h"

namespace zolvex::redis {
namespace {

// An empty list gives no items, which SetUp then reports through its assertion.
std::vector<std::string> SplitAddrs(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

// Gives each test its own cluster client and a key prefix made of the test name and process id, so
// tests and parallel runs do not touch one another's keys.
class ClusterClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    addrs_ = SplitAddrs(zolvex::testing::RequireEnv("ZOLVEX_TEST_REDIS_CLUSTER"));
    ASSERT_FALSE(addrs_.empty());
    // The type is compared after upper-casing.
    auto client = Client::Create(Options{.type = "Cluster", .addrs = addrs_, .pool_size = 2});
    ASSERT_TRUE(client) << client.error().Text();
    client_ = std::move(*client);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    prefix_ = fmt::format("redis-it:{}:{}:", info->name(), getpid());
  }

  // Keys whose slots fall on every master.
  std::vector<std::string> SpreadKeys() const {
    // The prefix has no braces, so the whole key is hashed and the changing number spreads the
    // keys over the slots.
    std::vector<std::string> keys;
    for (int i = 0; i < 30; ++i) keys.push_back(prefix_ + std::to_string(i));
    return keys;
  }

  // Reads the current map through the client. The first configured address stands in for a host
  // that the reply leaves empty.
  SlotTable Slots() {
    auto reply = client_->Command(ctx_, {"CLUSTER", "SLOTS"});
    EXPECT_TRUE(reply);
    auto table = ParseClusterSlots(*reply, ParseEndpoint(addrs_.front()).value());
    EXPECT_TRUE(table);
    return std::move(*table);
  }

  // A client of a single node with the default type. The ASK test relies on it handing back a
  // redirection as an error instead of following it.
  std::unique_ptr<Client> Node(const Endpoint& endpoint) {
    auto client = Client::Create(Options{.addrs = {endpoint.Address()}, .pool_size = 1});
    EXPECT_TRUE(client) << client.error().Text();
    return std::move(*client);
  }

  std::vector<std::string> addrs_;
  std::unique_ptr<Client> client_;
  std::string prefix_;
  const Ctx ctx_;
};

TEST_F(ClusterClientTest, RoutesKeysToEveryMaster) {
  auto table = Slots();
  ASSERT_EQ(table.nodes.size(), 3u);
  std::set<int> nodes;
  for (const auto& key : SpreadKeys()) {
    // Records the master that should serve the key; the check below fails if the 30 keys happen to
    // miss one of the three.
    nodes.insert(table.slots[KeySlot(key)]);
    ASSERT_TRUE(client_->Set(ctx_, key, "v-" + key)) << key;
  }
  EXPECT_EQ(nodes.size(), 3u);
  for (const auto& key : SpreadKeys()) {
    EXPECT_EQ(client_->Get(ctx_, key).value(), "v-" + key);
    EXPECT_EQ(client_->Del(ctx_, {key}).value(), 1);
  }
}

TEST_F(ClusterClientTest, KeysWithOneHashTagWorkTogether) {
  // Only the text between the braces is hashed, so both keys share a slot. MGET needs that, as a
  // cluster refuses a command whose keys lie in different slots.
  const std::string a = "{" + prefix_ + "}a", b = "{" + prefix_ + "}b";
  ASSERT_TRUE(client_->Set(ctx_, a, "1"));
  ASSERT_TRUE(client_->Set(ctx_, b, "2"));
  auto both = client_->Command(ctx_, {"MGET", a, b});
  ASSERT_TRUE(both) << both.error().Text();
  EXPECT_EQ(*both, Reply::Array({Reply::String("1"), Reply::String("2")}));
  EXPECT_EQ(client_->Del(ctx_, {a, b}).value(), 2);
}

TEST_F(ClusterClientTest, FollowsMovedAfterTheSlotMapGoesStale) {
  auto first = ParseEndpoint(addrs_.front()).value();
  // The client now has a table and does not load the real one, so keys of the other masters go to
  // the wrong node until a MOVED sets the stale flag.
  ASSERT_TRUE(MapAllSlotsToForTesting(*client_, first));
  // Two thirds of these keys live elsewhere: each first meets MOVED, then the map is reloaded.
  for (const auto& key : SpreadKeys()) ASSERT_TRUE(client_->Set(ctx_, key, key)) << key;
  for (const auto& key : SpreadKeys()) {
    EXPECT_EQ(client_->Get(ctx_, key).value(), key);
    IgnoreError(client_->Del(ctx_, {key}));
  }
}

TEST_F(ClusterClientTest, FollowsAskWhileASlotMigrates) {
  const std::string key = "{" + prefix_ + "}ask";
  const int slot = KeySlot(key);
  auto table = Slots();
  const Endpoint source = table.nodes[table.slots[slot]];
  // The next master, wrapping round: with three nodes, index 2 gives (2 + 1) % 3 = 0.
  const Endpoint target = table.nodes[(table.slots[slot] + 1) % table.nodes.size()];
  auto source_node = Node(source);
  auto target_node = Node(target);
  auto id = [&](Client& node) { return node.Command(ctx_, {"CLUSTER", "MYID"}).value().str; };
  const std::string source_id = id(*source_node), target_id = id(*target_node);

  const std::string slot_text = std::to_string(slot);
  // The target is set to import before the source migrates, so that it already accepts ASKING when
  // the source first answers ASK.
  ASSERT_TRUE(
      target_node->Command(ctx_, {"CLUSTER", "SETSLOT", slot_text, "IMPORTING", source_id}));
  ASSERT_TRUE(
      source_node->Command(ctx_, {"CLUSTER", "SETSLOT", slot_text, "MIGRATING", target_id}));
  // Undoes the migration in a destructor, because a failed ASSERT returns from the test early and
  // would leave the slot half moved.
  struct Restore {
    std::function<void()> fn;
    ~Restore() { fn(); }
  } restore{[&] {
    // The key goes first, while ASK still leads to the target that holds it. After STABLE the
    // source would answer for the slot itself and the key would be stranded on the target.
    IgnoreError(client_->Del(ctx_, {key}));
    IgnoreError(source_node->Command(ctx_, {"CLUSTER", "SETSLOT", slot_text, "STABLE"}));
    IgnoreError(target_node->Command(ctx_, {"CLUSTER", "SETSLOT", slot_text, "STABLE"}));
  }};

  // The source no longer has the key, so it answers ASK; the client asks the target.
  EXPECT_EQ(client_->Get(ctx_, key).value(), std::nullopt);
  // The slot map still names the source, so this write also reaches the target by way of ASK.
  ASSERT_TRUE(client_->Set(ctx_, key, "moved-in"));
  EXPECT_EQ(client_->Get(ctx_, key).value(), "moved-in");
  // Asking the source directly proves that the value was written to the target: it still lacks the
  // key and answers ASK.
  auto on_source = source_node->Command(ctx_, {"GET", key});
  ASSERT_FALSE(on_source);
  EXPECT_TRUE(on_source.error().Text().starts_with("ASK ")) << on_source.error().Text();
}

TEST_F(ClusterClientTest, RunsScriptsOnTheNodeOfTheirKey) {
  RateLimiter limiter(*client_);
  const std::string project = prefix_ + "project";
  // A burst of 2 with a period of one hour leaves no time for a refill during the test, so the
  // third call must be refused.
  const Limit limit{.rate = 2, .burst = 2, .period = std::chrono::hours(1)};
  EXPECT_TRUE(limiter.Allow(ctx_, project, limit)->allowed);
  EXPECT_TRUE(limiter.Allow(ctx_, project, limit)->allowed);
  EXPECT_FALSE(limiter.Allow(ctx_, project, limit)->allowed);
  IgnoreError(client_->Del(ctx_, {RateLimiter::Key(project)}));
}

TEST_F(ClusterClientTest, KeylessCommandsGoToAnyNode) {
  // Without a routing key, Command picks the first node of the map, and these commands give the
  // same answer on any master.
  EXPECT_TRUE(client_->Ping(ctx_));
  EXPECT_EQ(client_->Command(ctx_, {"ECHO", "x"})->str, "x");
}

}  // namespace
}  // namespace zolvex::redis
