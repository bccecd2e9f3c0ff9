/*
 * Checks the cache's lifetimes, replacement, deletion, sweeping and use from several threads. Time
 * comes from a FakeClock that the tests move by hand, so an expiry falls on an exact instant and
 * no test has to sleep through a lifetime; only the background sweeper's interval runs on real
 * time. Where the release of memory matters, the values are shared_ptrs watched through weak_ptrs.
 * A FakeClock must be declared before its cache, because the cache keeps a function that reads it.
 */
#include "common/expiring_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zolvex {
namespace {

using namespace std::chrono_literals;
using Cache = ExpiringCache<std::string, std::string>;
using Clock = Cache::Clock;

// A clock the test moves by hand; safe to read from the sweeper's thread.
class FakeClock {
 public:
  void Advance(Clock::duration by) { ticks_ += by.count(); }
  std::function<Clock::time_point()> Fn() {
    return [this] { return Clock::time_point(Clock::duration(ticks_.load())); };
  }

 private:
  std::atomic<Clock::rep> ticks_{Clock::duration(1h).count()};
};

struct VisibilityCase {
  Clock::duration at;  // time since the entries were stored
  std::vector<std::string> visible;
};

TEST(ExpiringCacheTest, EntriesVanishWhenTheirLifetimeEnds) {
  FakeClock clock;
  Cache cache({.default_ttl = 60s, .sweep_interval = 10min, .now = clock.Fn()});
  cache.Set("default", "1");
  cache.Set("short", "2", 10s);
  cache.Set("forever", "3", 0s);
  cache.Set("also-forever", "4", -1s);

  const std::vector<VisibilityCase> cases = {
      {0s, {"default", "short", "forever", "also-forever"}},
      {9s, {"default", "short", "forever", "also-forever"}},
      {10s, {"default", "forever", "also-forever"}},  // gone at the instant it expires
      {59s, {"default", "forever", "also-forever"}},
      {60s, {"forever", "also-forever"}},
      {1000h, {"forever", "also-forever"}},
  };
  Clock::duration elapsed = 0s;
  for (const auto& c : cases) {
    // The rows give times since the start, but the clock takes steps: from 10s to 59s it moves by
    // 49s. The rows must therefore stand in ascending order, or the clock would run backwards.
    clock.Advance(c.at - elapsed);
    elapsed = c.at;
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(c.at).count());
    for (const char* key : {"default", "short", "forever", "also-forever"}) {
      bool expected = std::find(c.visible.begin(), c.visible.end(), key) != c.visible.end();
      EXPECT_EQ(cache.Get(key).has_value(), expected) << key;
    }
    // No sweep has run, so Len must leave out the expired entries that are still stored.
    EXPECT_EQ(cache.Len(), c.visible.size());
  }
}

TEST(ExpiringCacheTest, WithoutDefaultLifetimeEntriesStay) {
  FakeClock clock;
  Cache cache({.now = clock.Fn()});
  cache.Set("k", "v");
  clock.Advance(10000h);
  EXPECT_EQ(cache.Get("k"), "v");
}

TEST(ExpiringCacheTest, SetReplacesTheValueAndRestartsItsLifetime) {
  FakeClock clock;
  Cache cache({.default_ttl = 60s, .now = clock.Fn()});
  cache.Set("k", "old");
  clock.Advance(50s);
  // The second Set at 50s moves the expiry from 60s to 110s: the entry is visible at 100s and gone
  // at 110s.
  cache.Set("k", "new");
  clock.Advance(50s);
  EXPECT_EQ(cache.Get("k"), "new");
  EXPECT_EQ(cache.Len(), 1u);
  clock.Advance(10s);
  EXPECT_EQ(cache.Get("k"), std::nullopt);
  // An expired entry is replaced like a live one.
  cache.Set("k", "again");
  EXPECT_EQ(cache.Get("k"), "again");
}

TEST(ExpiringCacheTest, DeleteReportsWhetherALiveEntryWasRemoved) {
  FakeClock clock;
  Cache cache({.default_ttl = 60s, .now = clock.Fn()});
  cache.Set("live", "1");
  cache.Set("stale", "2", 1s);
  clock.Advance(2s);
  EXPECT_TRUE(cache.Delete("live"));
  EXPECT_FALSE(cache.Delete("live"));
  // False although the entry is erased: it expired at 1s, the clock stands at 2s, and Delete
  // reports only live entries.
  EXPECT_FALSE(cache.Delete("stale"));
  EXPECT_FALSE(cache.Delete("absent"));
  EXPECT_EQ(cache.Len(), 0u);
  EXPECT_EQ(cache.Sweep(), 0u);  // the expired one went with Delete
}

TEST(ExpiringCacheTest, SweepReleasesOnlyExpiredValues) {
  FakeClock clock;
  ExpiringCache<int, std::shared_ptr<int>> cache({.default_ttl = 60s, .now = clock.Fn()});
  auto stale = std::make_shared<int>(1);
  auto live = std::make_shared<int>(2);
  std::weak_ptr<int> stale_watch = stale;
  std::weak_ptr<int> live_watch = live;
  // Moving the pointers in leaves the cache as the only owner, so the weak_ptrs expire exactly
  // when the cache lets go of a value.
  cache.Set(1, std::move(stale), 10s);
  cache.Set(2, std::move(live));
  clock.Advance(30s);
  EXPECT_FALSE(cache.Get(1).has_value());
  EXPECT_FALSE(stale_watch.expired());  // invisible, but held until swept
  EXPECT_EQ(cache.Sweep(), 1u);
  EXPECT_TRUE(stale_watch.expired());
  EXPECT_FALSE(live_watch.expired());
  EXPECT_EQ(cache.Sweep(), 0u);
  EXPECT_EQ(*cache.Get(2).value(), 2);
}

TEST(ExpiringCacheTest, BackgroundSweeperRunsOnTheIoContext) {
  boost::asio::io_context io;
  // Without the guard run() could return for lack of work before the sweeper's timer is set.
  auto guard = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  FakeClock clock;
  std::weak_ptr<int> watch;
  {
    ExpiringCache<int, std::shared_ptr<int>> cache(
        {.default_ttl = 10s, .sweep_interval = 1ms, .now = clock.Fn()});
    cache.StartSweeper(io);
    auto value = std::make_shared<int>(1);
    watch = value;
    cache.Set(1, std::move(value));
    clock.Advance(11s);
    for (int i = 0; i < 60000 && !watch.expired(); ++i) std::this_thread::sleep_for(1ms);
    // EXPECT lets the function go on to join the thread; an early return here would destroy a
    // joinable std::thread and end the process.
    EXPECT_TRUE(watch.expired());
  }  // the sweeper stops with the cache
  // The order matters: the cache is gone by now, so dropping the guard leaves run() without work
  // and it returns. Joining first would wait forever.
  guard.reset();
  runner.join();
}

TEST(ExpiringCacheTest, ConcurrentUseKeepsEachWritersEntries) {
  FakeClock clock;
  Cache cache({.default_ttl = 60s, .now = clock.Fn()});
  constexpr int kThreads = 4;
  constexpr int kKeys = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < kKeys; ++i) {
        std::string key = std::to_string(t) + ":" + std::to_string(i);
        cache.Set(key, key);
        if (i % 2 == 1) cache.Delete(key);
        cache.Get(std::to_string((t + 1) % kThreads) + ":" + std::to_string(i));
        if (i % 100 == 0) cache.Sweep();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Each thread writes only keys with its own prefix and deletes the odd ones, so 250 of 500
  // remain per thread, 1000 in all. The clock stands still, so the sweeps remove nothing.
  EXPECT_EQ(cache.Len(), static_cast<std::size_t>(kThreads * kKeys / 2));
  EXPECT_EQ(cache.Get("3:498"), "3:498");
  EXPECT_EQ(cache.Get("3:499"), std::nullopt);
}

}  // namespace
}  // namespace zolvex
