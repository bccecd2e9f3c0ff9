// The rate limiter against the test Redis server, directly, through a ring and on pipelined
// connections.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "common/runtime.h"
#include "redis/async.h"
#include "redis/rate_limiter.h"
#include "redis/ring.h"
#include "tests/test_env.h"

namespace zolvex::redis {
namespace {

using std::chrono::milliseconds;

std::string Project() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return fmt::format("redis-it-{}-{}", info->name(), getpid());
}

class RateLimiterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    addr_ = zolvex::testing::RequireEnv("ZOLVEX_TEST_REDIS");
    ASSERT_FALSE(addr_.empty());
    auto client = Client::Create(Options{.addrs = {addr_}, .pool_size = 2});
    ASSERT_TRUE(client) << client.error().Text();
    client_ = std::move(*client);
  }
  void TearDown() override {
    if (client_) IgnoreError(client_->Del(ctx_, {RateLimiter::Key(project_)}));
  }

  std::string addr_;
  std::unique_ptr<Client> client_;
  const std::string project_ = Project();
  const Ctx ctx_;
};

// An hour-long period keeps the tests free of timing: no unit comes back while they run.
constexpr Limit kThreePerHour{.rate = 3, .burst = 3, .period = std::chrono::hours(1)};
constexpr milliseconds kEmission{1'200'000};  // one unit per 20 minutes

TEST_F(RateLimiterTest, AllowsTheBurstThenRefuses) {
  RateLimiter limiter(*client_);
  struct Step {
    bool allowed;
    std::int64_t remaining;
  } steps[] = {{true, 2}, {true, 1}, {true, 0}, {false, 0}, {false, 0}};
  for (const auto& step : steps) {
    auto decision = limiter.Allow(ctx_, project_, kThreePerHour);
    ASSERT_TRUE(decision) << decision.error().Text();
    EXPECT_EQ(decision->allowed, step.allowed);
    EXPECT_EQ(decision->remaining, step.remaining);
    if (step.allowed) {
      EXPECT_EQ(decision->retry_after, milliseconds(0));
    } else {
      // The next unit comes back one emission interval after the first request.
      EXPECT_GT(decision->retry_after, milliseconds(0));
      EXPECT_LE(decision->retry_after, kEmission);
    }
    EXPECT_GT(decision->reset_after, milliseconds(0));
    EXPECT_LE(decision->reset_after, 3 * kEmission);
  }
  auto ttl = client_->Command(ctx_, {"PTTL", project_ + ":rate"});
  ASSERT_TRUE(ttl);
  EXPECT_GT(ttl->integer, 0);
  EXPECT_LE(ttl->integer, 3 * kEmission.count());
}

TEST_F(RateLimiterTest, ProjectsAreCountedApart) {
  RateLimiter limiter(*client_);
  const std::string other = project_ + "-other";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(limiter.Allow(ctx_, project_, kThreePerHour)->allowed);
  EXPECT_FALSE(limiter.Allow(ctx_, project_, kThreePerHour)->allowed);
  EXPECT_TRUE(limiter.Allow(ctx_, other, kThreePerHour)->allowed);
  IgnoreError(client_->Del(ctx_, {RateLimiter::Key(other)}));
}

TEST_F(RateLimiterTest, PerSecondLimitStartsWithAFullBurst) {
  RateLimiter limiter(*client_);
  auto decision = limiter.Allow(ctx_, project_, Limit::PerSecond(1000));
  ASSERT_TRUE(decision) << decision.error().Text();
  EXPECT_TRUE(decision->allowed);
  EXPECT_EQ(decision->remaining, 999);
}

TEST_F(RateLimiterTest, RatesAboveTheClockResolutionStillCount) {
  // A step of a thousandth of a microsecond vanishes in the server's clock; the key must still
  // get a valid lifetime.
  RateLimiter limiter(*client_);
  for (int i = 0; i < 3; ++i) {
    auto decision = limiter.Allow(ctx_, project_, Limit::PerSecond(1'000'000'000));
    ASSERT_TRUE(decision) << decision.error().Text();
    EXPECT_TRUE(decision->allowed);
  }
}

TEST_F(RateLimiterTest, RefusesALimitThatIsNotPositive) {
  RateLimiter limiter(*client_);
  for (Limit limit : {Limit::PerSecond(0), Limit{.rate = 1, .burst = 0}}) {
    EXPECT_FALSE(limiter.Allow(ctx_, project_, limit));
  }
}

TEST_F(RateLimiterTest, WorksThroughARingAndAsynchronously) {
  // Two shards on the one test server: the key lives on one of them, as it would on two servers.
  auto ring = Ring::Create(RingOptions{.addrs = {addr_, addr_}, .pool_size = 1});
  ASSERT_TRUE(ring) << ring.error().Text();
  RateLimiter limiter(**ring);

  Runtime runtime(1);
  runtime.Start();
  BlockingPool pool(1);
  auto allow = [&] {
    return asio::co_spawn(
               runtime.Executor(),
               [&]() -> asio::awaitable<Result<Decision>> {
                 co_return co_await AsyncAllow(pool, limiter, ctx_, project_, kThreePerHour);
               },
               asio::use_future)
        .get();
  };
  for (int i = 0; i < 3; ++i) {
    auto decision = allow();
    ASSERT_TRUE(decision) << decision.error().Text();
    EXPECT_TRUE(decision->allowed);
  }
  EXPECT_FALSE(allow()->allowed);
  EXPECT_TRUE((*ring)->Close());
}

TEST_F(RateLimiterTest, AsynchronousChecksGoOverThePipelinedConnections) {
  Runtime runtime(1);
  runtime.Start();
  auto pipelined = Client::Create(Options{.addrs = {addr_}, .pool_size = 1});
  ASSERT_TRUE(pipelined) << pipelined.error().Text();
  (*pipelined)->UsePipelines(runtime.Context(), 1);
  RateLimiter limiter(**pipelined);

  // The pool's one thread is held for the whole test: a check that needed it would not end.
  BlockingPool pool(1);
  std::promise<void> release;
  asio::post(pool.Pool(), [held = release.get_future()]() mutable { held.wait(); });
  struct Release {
    std::promise<void>& promise;
    ~Release() { promise.set_value(); }
  } releaser{release};

  for (bool allowed : {true, true, true, false}) {
    auto decision =
        asio::co_spawn(runtime.Executor(), AsyncAllow(pool, limiter, ctx_, project_, kThreePerHour),
                       asio::use_future);
    ASSERT_EQ(decision.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto result = decision.get();
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(result->allowed, allowed);
  }
  EXPECT_TRUE((*pipelined)->Close());
}

}  // namespace
}  // namespace zolvex::redis
