/*
 * Checks key placement on HashRing alone, without a server, and the error of a ring that has no
 * shards.
 */
#include "redis/ring.h"

#include <gtest/gtest.h>

#include <map>

namespace zolvex::redis {
namespace {

std::vector<std::string> Keys(int n) {
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) keys.push_back("project-" + std::to_string(i) + ":rate");
  return keys;
}

TEST(HashRingTest, SpreadsKeysOverAllShards) {
  HashRing ring({"0", "1", "2"});
  std::map<int, int> counts;
  for (const auto& key : Keys(3000)) ++counts[ring.ShardOf(key)];
  ASSERT_EQ(counts.size(), 3u);
  // An even split of 3000 keys over three shards is 1000 each, so 600 leaves room for uneven
  // hashing.
  for (const auto& [shard, count] : counts) EXPECT_GT(count, 600) << "shard " << shard;
}

TEST(HashRingTest, AddingAShardMovesKeysOnlyToIt) {
  HashRing three({"0", "1", "2"});
  HashRing four({"0", "1", "2", "3"});
  int moved = 0;
  auto keys = Keys(3000);
  for (const auto& key : keys) {
    int before = three.ShardOf(key);
    int after = four.ShardOf(key);
    if (before != after) {
      ++moved;
      // The first three names hash to the same points in both rings, so a key can change owner
      // only by meeting a new point of shard 3 first.
      EXPECT_EQ(after, 3) << key;
    }
  }
  EXPECT_GT(moved, 0);
  // An even spread would move about a quarter, 750 of 3000; the bound is 1500.
  EXPECT_LT(moved, static_cast<int>(keys.size()) / 2);
}

TEST(HashRingTest, KeysWithTheSameHashTagShareAShard) {
  HashRing ring({"0", "1", "2", "3"});
  for (const auto& key : Keys(50)) {
    EXPECT_EQ(ring.ShardOf("{" + key + "}a"), ring.ShardOf("{" + key + "}b"));
    EXPECT_EQ(ring.ShardOf("{" + key + "}a"), ring.ShardOf(key));
  }
}

TEST(RingTest, WithoutShardsEveryCommandFails) {
  auto ring = Ring::Create({});
  ASSERT_TRUE(ring);
  auto reply = (*ring)->Command(Ctx(), {"GET", "k"});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().Text(), "redis: the ring has no shards");
}

}  // namespace
}  // namespace zolvex::redis
