// Token revocation against the test Redis server.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "auth/async.h"
#include "auth/auther.h"
#include "common/runtime.h"
#include "redis/client.h"
#include "tests/test_env.h"

namespace zolvex::auth {
namespace {

TEST(AutherRevocationTest, ADestroyedTokenIsRefusedUntilItExpires) {
  auto addr = zolvex::testing::RequireEnv("ZOLVEX_TEST_REDIS");
  ASSERT_FALSE(addr.empty());
  auto store = redis::Client::Create(redis::Options{.addrs = {addr}, .pool_size = 2});
  ASSERT_TRUE(store) << store.error().Text();
  // The process id in the prefix keeps the keys of test processes running at the same time on one
  // host apart.
  const std::string prefix = fmt::format("auth-it:{}:", getpid());
  auto auther = NewAuth(**store, Options{.signing_key = "it-secret",
                                         .expired = std::chrono::seconds(600),
                                         .redis_prefix = prefix});
  ASSERT_TRUE(auther) << auther.error().Text();
  const Ctx ctx;

  auto destroyed = (*auther)->GenerateToken(ctx, "project", "p1", "u1").value().GetAccessToken();
  auto kept = (*auther)->GenerateToken(ctx, "project", "p1", "u2").value().GetAccessToken();
  // Checked before the token is destroyed, so that the refusal below can only come from the
  // revocation and not from a token that never passed.
  ASSERT_TRUE((*auther)->ParseUserID(ctx, destroyed));

  // Destroyed and checked the way the token middlewares do it, from a coroutine.
  Runtime runtime(1);
  runtime.Start();
  BlockingPool pool(1);
  // Blocking on the future keeps the locals that the coroutines capture by reference alive until
  // they have finished.
  auto run = [&](auto coroutine) {
    return asio::co_spawn(runtime.Executor(), std::move(coroutine), asio::use_future).get();
  };
  ASSERT_TRUE(run([&]() -> asio::awaitable<Status> {
    co_return co_await AsyncDestroyToken(pool, **auther, ctx, destroyed);
  }));
  auto refused = run([&]() -> asio::awaitable<Result<TokenUser>> {
    co_return co_await AsyncParseUserID(pool, **auther, ctx, destroyed);
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrInvalidToken()));
  // Same key, prefix and project, another user: a revocation hits one token text, not its
  // neighbours.
  EXPECT_EQ((*auther)->ParseUserID(ctx, kept).value().user_id, "u2");

  // The entry is "1" and goes away with the token (600 s plus the rest of its last second).
  EXPECT_EQ((*store)->Get(ctx, prefix + destroyed).value(), "1");
  auto ttl = (*store)->Command(ctx, {"PTTL", prefix + destroyed});
  ASSERT_TRUE(ttl);
  EXPECT_GT(ttl->integer, 0);
  // 601 000 ms is reached only by a token issued and destroyed at the very start of a second; time
  // already spent in that second lowers the figure.
  EXPECT_LE(ttl->integer, 601'000);
  // Cleanup only: the entry would expire by itself, so a failure here does not matter.
  IgnoreError((*store)->Del(ctx, {prefix + destroyed}));
}

}  // namespace
}  // namespace zolvex::auth
