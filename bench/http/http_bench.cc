// The HTTP path of the service against a bare server, in the same run:
//   bare   the HTTP server with a handler that echoes the request body (no router, no middleware)
//   pooled an unknown route under /driver through the whole middleware chain (trace id, recovery,
//          localisation, CORS, the token middleware with a valid project token checked against
//          the revocation list in Redis, gzip), answered with the 404 envelope, the revocation
//          check run on the blocking pool (a Redis client without pipelines)
//   chain  the same with the revocation check on the Redis client's pipelined connections, as
//          the service runs it
//   limit  chain with the per-project rate limiter (two more Redis round trips per request, on
//          the blocking pool)
// Each variant runs `rounds` times for `seconds` each, alternating, with `clients` keep-alive
// connections; the figures are requests per second and the ratio to the bare server.
//
//   eval "$(ZOLVEX_SERVERS=redis bash scripts/test-servers.sh env)"
//   build-release/bench/http_bench [seconds=3] [clients=8] [rounds=2]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "api/response.h"
#include "app/token_middleware.h"
#include "auth/auther.h"
#include "auth/jwt.h"
#include "common/runtime.h"
#include "host/rate_limit.h"
#include "http/cors.h"
#include "http/gzip.h"
#include "http/locale.h"
#include "http/recovery.h"
#include "http/router.h"
#include "http/server.h"
#include "http/testing/client.h"
#include "http/trace.h"
#include "redis/client.h"
#include "redis/rate_limiter.h"

namespace zolvex {
namespace {

constexpr const char* kKey = "bench-signing-key";

std::string Token() {
  auth::Claims claims;
  claims.issued_at = claims.not_before = std::time(nullptr);
  claims.expires_at = claims.issued_at + 3600;
  claims.subject = "bench";
  claims.project_id = "bench";
  claims.custom.token_type = "project";
  return auth::SignToken(claims, auth::SigningMethod::kHS512, kKey).value();
}

// Requests per second of `clients` connections sending `request` for `seconds`.
double Load(int port, const http::testing::ClientRequest& request, int clients, int seconds,
            int expected_status) {
  std::atomic<long> done{0};
  std::atomic<bool> failed{false};
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      http::testing::Client client;
      if (!client.Connect("127.0.0.1", port)) {
        failed = true;
        return;
      }
      long mine = 0;
      while (std::chrono::steady_clock::now() < until) {
        auto answer = client.Send(request);
        if (!answer || answer->status != expected_status) {
          failed = true;
          return;
        }
        ++mine;
      }
      done += mine;
    });
  }
  for (auto& t : threads) t.join();
  if (failed) {
    std::fprintf(stderr, "a request failed\n");
    std::exit(1);
  }
  return static_cast<double>(done) / seconds;
}

int Main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  int clients = argc > 2 ? std::atoi(argv[2]) : 8;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 2;
  const char* redis_addr = std::getenv("ZOLVEX_TEST_REDIS");
  if (redis_addr == nullptr) {
    std::fprintf(stderr, "ZOLVEX_TEST_REDIS is not set (scripts/test-servers.sh env)\n");
    return 2;
  }

  Runtime runtime(2);
  runtime.Start();
  BlockingPool pool(16);
  auto store = redis::Client::Create({.addrs = {redis_addr}, .pool_size = 16});
  auto pooled_store = redis::Client::Create({.addrs = {redis_addr}, .pool_size = 16});
  if (!store || !pooled_store) {
    std::fprintf(stderr, "%s\n", (store ? pooled_store : store).error().Text().c_str());
    return 2;
  }
  (*store)->UsePipelines(runtime.Context(), runtime.Threads());
  const auth::Options auth_options{
      .signing_key = kKey, .expired = std::chrono::seconds(3600), .redis_prefix = "bench:token:"};
  auto auther = auth::NewAuth(**store, auth_options).value();
  auto pooled_auther = auth::NewAuth(**pooled_store, auth_options).value();
  redis::RateLimiter limiter(**store);
  auto catalog = Catalog::FromBundles({{"zh", {{"100030003", "未找到请求路由"}}}}).value();
  std::shared_ptr<const Catalog> shared_catalog(std::move(catalog));

  auto make_router = [&](auth::Auther& tokens, bool limited) {
    auto router = std::make_unique<http::Router>();
    router->SetErrorWriter(api::ErrorEnvelope());
    router->Use(http::TraceId("/driver"));
    router->Use(http::Recovery(api::ErrorEnvelope()));
    router->Use(http::Localization(shared_catalog));
    router->Use(http::Cors({.allow_origins = {"*"}}));
    router->Use(app::HttpTokenMiddleware(pool, tokens, {.root_user = "root"}));
    if (limited) router->Use(host::HttpRateLimit(pool, limiter, 1'000'000'000));
    router->Use(http::Gzip({}));
    return router;
  };
  auto pooled_router = make_router(*pooled_auther, false);
  auto chain_router = make_router(*auther, false);
  auto limit_router = make_router(*auther, true);
  http::Handler echo = [](http::Request& request,
                          http::Response& response) -> asio::awaitable<void> {
    response.Write(200, "text/plain", request.Body());
    co_return;
  };
  auto bare = http::Server::Create(runtime, {.host = "127.0.0.1"}, echo).value();
  auto pooled =
      http::Server::Create(runtime, {.host = "127.0.0.1"}, pooled_router->AsHandler()).value();
  auto chain =
      http::Server::Create(runtime, {.host = "127.0.0.1"}, chain_router->AsHandler()).value();
  auto limit =
      http::Server::Create(runtime, {.host = "127.0.0.1"}, limit_router->AsHandler()).value();
  bare->Start();
  pooled->Start();
  chain->Start();
  limit->Start();

  const http::testing::ClientRequest bare_request{.target = "/echo", .body = "ping"};
  const http::testing::ClientRequest chain_request{
      .target = "/driver/unknown",
      .headers = {{"Authorization", "Bearer " + Token()}, {"x-request-project", "bench"}}};

  double sums[4] = {0, 0, 0, 0};
  for (int round = 0; round < rounds; ++round) {
    double b = Load(bare->Port(), bare_request, clients, seconds, 200);
    double p = Load(pooled->Port(), chain_request, clients, seconds, 404);
    double c = Load(chain->Port(), chain_request, clients, seconds, 404);
    double l = Load(limit->Port(), chain_request, clients, seconds, 404);
    std::printf(
        "round %d: bare %.0f req/s, pooled %.0f req/s (%.2fx), chain %.0f req/s (%.2fx), "
        "limit %.0f req/s (%.2fx)\n",
        round + 1, b, p, p / b, c, c / b, l, l / b);
    sums[0] += b;
    sums[1] += p;
    sums[2] += c;
    sums[3] += l;
  }
  std::printf(
      "mean: bare %.0f req/s, pooled %.0f req/s (%.2fx), chain %.0f req/s (%.2fx), "
      "limit %.0f req/s (%.2fx)\n",
      sums[0] / rounds, sums[1] / rounds, sums[1] / sums[0], sums[2] / rounds, sums[2] / sums[0],
      sums[3] / rounds, sums[3] / sums[0]);
  bare->Stop(std::chrono::seconds(1));
  pooled->Stop(std::chrono::seconds(1));
  chain->Stop(std::chrono::seconds(1));
  limit->Stop(std::chrono::seconds(1));
  runtime.Stop();
  return 0;
}

}  // namespace
}  // namespace zolvex

int main(int argc, char** argv) { return zolvex::Main(argc, argv); }
