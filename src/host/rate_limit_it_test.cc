// The HTTP and gRPC rate limits against the test Redis server.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "api/response.h"
#include "common/runtime.h"
#include "host/rate_limit.h"
#include "http/router.h"
#include "http/testing/client.h"
#include "redis/client.h"
#include "redis/rate_limiter.h"
#include "tests/test_env.h"

namespace zolvex::host {
namespace {

// Gives each test a Redis client, a limiter on it and a project name of its own process, so that
// test runs sharing one server do not use up each other's limit.
class RateLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = redis::Client::Create(
        {.addrs = {zolvex::testing::RequireEnv("ZOLVEX_TEST_REDIS")}, .pool_size = 2});
    // A failure here skips the test body but still runs TearDown, which is why that checks store_
    // for null.
    ASSERT_TRUE(store) << store.error().Text();
    store_ = std::move(*store);
    limiter_ = std::make_unique<redis::RateLimiter>(*store_);
    project_ = "rate-it-" + std::to_string(::getpid());
    runtime_.Start();
  }
  void TearDown() override {
    // Removes the counter, so that the next test in this process, which uses the same project,
    // starts with the full burst.
    if (store_) (void)store_->Del(Ctx(), {redis::RateLimiter::Key(project_)});
  }

  std::unique_ptr<redis::Client> store_;
  // Declared after store_ and so destroyed before it, since the limiter is built on that client.
  std::unique_ptr<redis::RateLimiter> limiter_;
  std::string project_;
  Runtime runtime_{1};
  BlockingPool pool_{1};
};

TEST_F(RateLimitTest, HttpAnswersCarryTheHeadersAndTheBurstEndsWith429) {
  http::Router router;
  router.SetErrorWriter(api::ErrorEnvelope());
  router.Use(HttpRateLimit(pool_, *limiter_, 2));
  router.Handle("GET", "/driver/x",
                [](http::Request&, http::Response& response) -> asio::awaitable<void> {
                  response.Write(200, "text/plain", "ok");
                  co_return;
                });
  struct Want {
    int status;
    std::string remaining;
    bool refused_headers;
  };
  // With a count of 2 the first request leaves 1, the second leaves 0 and the third is refused.
  // The three must follow each other quickly: at 2 per second, room for another request returns
  // after about half a second.
  const std::vector<Want> wants = {{200, "1", false}, {200, "0", false}, {429, "0", true}};
  for (std::size_t i = 0; i < wants.size(); ++i) {
    SCOPED_TRACE(i);
    http::Request request("GET", "/driver/x", {{"x-request-project", project_}}, "");
    http::Response response = http::testing::ServeOnce(router, request);
    EXPECT_EQ(response.Status(), wants[i].status);
    EXPECT_EQ(response.Header("X-RateLimit-Remaining"), wants[i].remaining);
    if (wants[i].refused_headers) {
      EXPECT_EQ(response.Header("X-RateLimit-Limit"), "2");
      // The exact delay depends on how fast the requests ran, so the test asks just for a positive
      // one.
      EXPECT_GT(std::stoi(std::string(response.Header("X-RateLimit-Delay"))), 0);
      auto body = nlohmann::json::parse(response.Body());
      EXPECT_EQ(body.value("code", 0), 429);
      EXPECT_EQ(body.value("message", ""), "请求过于频繁");
    } else {
      EXPECT_TRUE(response.Header("X-RateLimit-Limit").empty());
    }
  }
}

// Closing the client makes the limiter fail while the server keeps running. The test closes a
// client of its own because TearDown still needs store_.
TEST_F(RateLimitTest, AFailingLimiterAnswers100030006) {
  auto closed = redis::Client::Create(
      {.addrs = {zolvex::testing::RequireEnv("ZOLVEX_TEST_REDIS")}, .pool_size = 1});
  ASSERT_TRUE(closed);
  ASSERT_TRUE((*closed)->Close());
  redis::RateLimiter broken(**closed);

  http::Router router;
  router.SetErrorWriter(api::ErrorEnvelope());
  router.Use(HttpRateLimit(pool_, broken, 2));
  router.Handle("GET", "/driver/x",
                [](http::Request&, http::Response& response) -> asio::awaitable<void> {
                  response.Write(200, "text/plain", "ok");
                  co_return;
                });
  http::Request request("GET", "/driver/x", {}, "");
  http::Response response = http::testing::ServeOnce(router, request);
  EXPECT_EQ(response.Status(), 400);
  auto body = nlohmann::json::parse(response.Body());
  EXPECT_EQ(body.value("code", 0), 100030006);

  // The same error ends a unary call.
  auto middleware = GrpcRateLimit(pool_, broken, 2);
  // The metadata is present but empty, so the lookup runs and the project falls back to "default".
  grpcsrv::UnaryCall call{.method = "/driver.DriverService/BatchCommand",
                          .metadata = grpcsrv::Metadata{}};
  // Succeeds if it is ever reached, so a limiter error that let the call through would show up as
  // a success below.
  grpcsrv::UnaryNext next = [](Ctx, grpcsrv::UnaryCall&) -> asio::awaitable<Status> {
    co_return Status();
  };
  // The coroutine runs on the runtime's thread while the test thread blocks in get(); that wait
  // also keeps `call` and `next`, which are passed by reference, alive until it ends.
  Status status =
      asio::co_spawn(runtime_.Executor(), middleware->Handle(Ctx(), call, next), asio::use_future)
          .get();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Code(), 100030006);
}

TEST_F(RateLimitTest, GrpcCallsAreCountedPerProjectAndSkippedCallsAreFree) {
  auto middleware = GrpcRateLimit(
      pool_, *limiter_, 1, {grpcsrv::AllowOperationSkipper({"/driver.DriverService/Health"})});
  // Builds a new call each time but always with the same project, so the calls that are not
  // skipped draw on one counter.
  auto run = [&](std::string method) {
    grpcsrv::UnaryCall call{.method = std::move(method),
                            .metadata = grpcsrv::Metadata{{"x-request-project", project_}}};
    grpcsrv::UnaryNext next = [](Ctx, grpcsrv::UnaryCall&) -> asio::awaitable<Status> {
      co_return Status();
    };
    return asio::co_spawn(runtime_.Executor(), middleware->Handle(Ctx(), call, next),
                          asio::use_future)
        .get();
  };
  EXPECT_TRUE(run("/driver.DriverService/BatchCommand"));
  // The call before has used up the limit of 1, so these would be refused if they were counted.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(run("/driver.DriverService/HealthCheck"));
  Status refused = run("/driver.DriverService/BatchCommand");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "请求过于频繁");
}

}  // namespace
}  // namespace zolvex::host
