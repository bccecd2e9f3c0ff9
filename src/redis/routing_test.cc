#include "redis/routing.h"

#include <gtest/gtest.h>

namespace zolvex::redis {
namespace {

TEST(KeySlotTest, MatchesTheSlotsOfARealCluster) {
  // Expected values are what a Redis 7 cluster answers to CLUSTER KEYSLOT.
  struct Case {
    std::string key;
    int slot;
  } cases[] = {
      {"123456789", 12739},  // the CRC16/XMODEM check value 0x31C3
      {"foo", 12182},
      {"bar", 5061},
      {"{user1000}.following", 3443},  // hash tag: only "user1000" counts
      {"user1000", 3443},
      {"foo{}{bar}", 8363},     // empty first tag: the whole key
      {"foo{{bar}}zap", 4015},  // tag "{bar"
      {"{bar", 4015},           // no closing brace: the whole key
      {"a{b}c{d}", 3300},       // first tag only
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(KeySlot(c.key), c.slot) << c.key;
}

TEST(HashTagTest, TakesTheFirstNonEmptyBraces) {
  struct Case {
    std::string key;
    std::string tag;
  } cases[] = {
      {"plain", "plain"}, {"{a}b", "a"},  {"x{a}{b}", "a"},
      {"x{}y", "x{}y"},   {"x{y", "x{y"}, {"x}y{z}", "z"},
  };
  for (const auto& c : cases) EXPECT_EQ(HashTag(c.key), c.tag) << c.key;
}

TEST(RoutingKeyTest, FindsTheKeyOfACommand) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> key;
  } cases[] = {
      {{"GET", "k"}, "k"},
      {{"set", "k", "v"}, "k"},
      {{"PING"}, std::nullopt},
      {{"ping", "hello"}, std::nullopt},  // an argument that is not a key
      {{"SCRIPT", "LOAD", "return 1"}, std::nullopt},
      {{"EVALSHA", "abc", "2", "k1", "k2", "a"}, "k1"},
      {{"eval", "return 1", "0", "a"}, std::nullopt},  // no keys
      {{"EVAL", "return 1", "x", "k"}, std::nullopt},  // bad numkeys
      {{"EVAL", "return 1", "1"}, std::nullopt},       // numkeys without the key
      {{"GET"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto key = RoutingKey(c.args);
    ASSERT_EQ(key.has_value(), c.key.has_value()) << c.args[0];
    if (key) {
      EXPECT_EQ(*key, *c.key);
    }
  }
}

}  // namespace
}  // namespace zolvex::redis
