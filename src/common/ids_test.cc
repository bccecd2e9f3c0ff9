/*
 * Tests the id functions on two levels. The functions that take their parts as arguments are
 * compared with exact texts, while those that draw on the clock, the counter or random bytes are
 * checked for form, order and distinctness, since their output differs from run to run. The
 * ObjectId tests share the process-wide counter, so they compare new ids with one another and not
 * with a fixed value.
 */
#include "common/ids.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zolvex {
namespace {

bool IsLowerHex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The counter is the last six of the 24 digits, after 8 for the seconds and 10 for the process
// bytes.
std::uint32_t CounterOf(const std::string& id) {
  return static_cast<std::uint32_t>(std::stoul(id.substr(18), nullptr, 16));
}

struct LayoutCase {
  const char* name;
  std::uint32_t seconds;
  std::array<std::uint8_t, 5> process;
  std::uint32_t counter;
  const char* expected;
};

TEST(ObjectIdTest, LayoutIsSecondsProcessBytesCounterBigEndian) {
  const std::vector<LayoutCase> cases = {
      {"all parts",
       0x01020304,
       {0xaa, 0xbb, 0xcc, 0xdd, 0xee},
       0x0a0b0c,
       "01020304aabbccddee0a0b0c"},
      {"zeros", 0, {0, 0, 0, 0, 0}, 0, "000000000000000000000000"},
      // Only the low three bytes of the counter are written: it wraps.
      {"counter wraps", 0xffffffff, {1, 2, 3, 4, 5}, 0x1000001, "ffffffff0102030405000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ObjectIdHex(c.seconds, c.process, c.counter), c.expected);
  }
}

TEST(ObjectIdTest, NewIdsShareProcessBytesAndCountUp) {
  // Rounded down because an id holds whole seconds: one made at 100.7 s reads back as 100 s, which
  // could be earlier than an unrounded start.
  auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string first = NewObjectId();
  std::string second = NewObjectId();
  auto after = std::chrono::system_clock::now();

  for (const auto& id : {first, second}) {
    EXPECT_EQ(id.size(), 24u);
    EXPECT_TRUE(IsLowerHex(id)) << id;
    auto time = ObjectIdTime(id);
    ASSERT_TRUE(time) << time.error().Text();
    EXPECT_GE(*time, before);
    EXPECT_LE(*time, after);
  }
  EXPECT_EQ(first.substr(8, 10), second.substr(8, 10));
  // The mask covers a counter that wraps between the two calls: after 0xffffff comes 0. The check
  // needs no other thread to be drawing ids meanwhile.
  EXPECT_EQ(CounterOf(second), (CounterOf(first) + 1) & 0xffffff);
}

TEST(ObjectIdTest, ConcurrentCallersNeverGetTheSameId) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(NewObjectId());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> unique;
  for (const auto& ids : made) unique.insert(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(ObjectIdTest, RecognisesHexTexts) {
  // The rows with a bad character are 24 long, so the digit check and not the length refuses them.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"5f5e10000102030405060708", true},   {"5F5E10000102030405060708", true},  // either case
      {"5f5e1000010203040506070", false},                                        // 23 digits
      {"5f5e100001020304050607080", false}, {"5f5e1000010203040506070g", false},
      {"5f5e1000-102030405060708", false},  {"", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(IsObjectIdHex(text), valid) << text;
  }
}

TEST(ObjectIdTest, TimeIsReadFromTheFirstFourBytes) {
  auto time = ObjectIdTime("5f5e1000ffffffffffffffff");
  ASSERT_TRUE(time);
  EXPECT_EQ(time->time_since_epoch(), std::chrono::seconds(0x5f5e1000));
  EXPECT_FALSE(ObjectIdTime("not an id"));
}

TEST(UuidTest, VersionAndVariantBitsAreSetOverTheRandomBytes) {
  struct Case {
    std::array<std::uint8_t, 16> bytes;
    const char* expected;
  };
  // In the last row byte 6 turns from 06 into 46 and byte 8 from 08 into 88; the rows of all zeros
  // and all ones show which bits are forced.
  const std::vector<Case> cases = {
      {{}, "00000000-0000-4000-8000-000000000000"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff},
       "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
       "00010203-0405-4607-8809-0a0b0c0d0e0f"},
  };
  for (const auto& c : cases) EXPECT_EQ(UuidFromBytes(c.bytes), c.expected);
}

TEST(UuidTest, NewUuidsAreVersionFourTextsAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewUuid();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t pos : {8, 13, 18, 23}) EXPECT_EQ(id[pos], '-') << id;
    EXPECT_EQ(id[14], '4') << id;
    // The variant fixes the top two bits to 10 and leaves two free, so the digit is 8, 9, a or b.
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    std::string digits = id;
    std::erase(digits, '-');
    EXPECT_TRUE(IsLowerHex(digits)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace zolvex
