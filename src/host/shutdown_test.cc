// Stopping while handlers wait: the HTTP server and a unary gRPC method each have a request
// suspended on a Ctx derived from the root. Stopping answers both callers with the root's error,
// returns well within the grace period, and leaves no handler running when the objects the
// handlers use are destroyed (ASan checks the last part).

#include "host/shutdown.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "common/oneshot.h"
#include "common/runtime.h"
#include "grpc/chain.h"
#include "grpc/server.h"
#include "http/server.h"
#include "http/testing/client.h"
#include "link/driver_service.h"

namespace zolvex::host {
namespace {

using namespace std::chrono_literals;

// Every wait of the test is bounded by this; a healthy run never comes near it.
constexpr auto kBound = 30s;

// What the handlers point to: destroyed right after StopServing, as the service destroys its
// business objects after its servers.
struct Business {
  std::promise<void> http_waiting;
  std::promise<void> grpc_waiting;
  std::atomic<int> woken{0};

  // Waits for an answer that never comes; only the Ctx ends the wait.
  asio::awaitable<Status> WaitForDriver(Ctx ctx, std::promise<void>& waiting) {
    OneShot<int> answer;
    waiting.set_value();
    auto got = co_await answer.Wait(std::move(ctx));
    ++woken;
    if (!got) co_return Fail(std::move(got.error()));
    co_return Status();
  }
};

TEST(StopServingTest, WaitingHandlersAnswerAndFinishBeforeStopReturns) {
  Runtime runtime(2);
  runtime.Start();
  auto [root, cancel_root] = Ctx().WithCancel();
  auto business = std::make_unique<Business>();
  Business* b = business.get();

  http::Handler handler = [b](http::Request& request,
                              http::Response& response) -> asio::awaitable<void> {
    Status waited = co_await b->WaitForDriver(request.Context(), b->http_waiting);
    response.Write(503, "text/plain", waited ? "answered" : waited.error().Text());
  };
  auto http_server =
      http::Server::Create(runtime, {.host = "127.0.0.1", .root = root}, std::move(handler));
  ASSERT_TRUE(http_server.has_value()) << http_server.error().Text();
  (*http_server)->Start();

  grpcsrv::GrpcServerOptions grpc_options{.host = "127.0.0.1", .shutdown_grace = kBound};
  auto chain = grpcsrv::UnaryChain::Create(runtime, grpc_options, {.root = root});
  ASSERT_TRUE(chain.has_value()) << chain.error().Text();
  link::DriverHandlers handlers;
  handlers.event = [b](Ctx ctx, const grpcsrv::UnaryCall&,
                       const driver::Request&) -> asio::awaitable<Result<driver::Response>> {
    Status waited = co_await b->WaitForDriver(std::move(ctx), b->grpc_waiting);
    if (!waited) co_return Fail(std::move(waited.error()));
    co_return driver::Response();
  };
  auto service = std::make_unique<link::DriverGrpcService>(**chain, std::move(handlers));
  auto grpc_server = grpcsrv::Server::Create(grpc_options, {service.get()});
  ASSERT_TRUE(grpc_server.has_value()) << grpc_server.error().Text();

  int http_port = (*http_server)->Port();
  auto http_answer = std::async(std::launch::async, [http_port] {
    return http::testing::Fetch(http_port, {.target = "/driver/x"});
  });
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string((*grpc_server)->Port()),
                                     grpc::InsecureChannelCredentials());
  auto stub = driver::DriverService::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kBound);
  context.AddMetadata("x-request-project", "p-stop");
  driver::Request request;
  driver::Response reply;
  std::promise<grpc::Status> grpc_answer;
  stub->async()->Event(&context, &request, &reply,
                       [&grpc_answer](grpc::Status status) { grpc_answer.set_value(status); });

  ASSERT_EQ(b->http_waiting.get_future().wait_for(kBound), std::future_status::ready);
  ASSERT_EQ(b->grpc_waiting.get_future().wait_for(kBound), std::future_status::ready);

  const auto grace = 10s;
  auto started = std::chrono::steady_clock::now();
  StopServing({.root = cancel_root,
               .http = http_server->get(),
               .grpc = grpc_server->get(),
               .http_grace = grace});
  EXPECT_LT(std::chrono::steady_clock::now() - started, grace);
  // Both handlers have returned: the objects they use may go now.
  EXPECT_EQ(b->woken.load(), 2);
  business.reset();

  ASSERT_EQ(http_answer.wait_for(kBound), std::future_status::ready);
  auto http_result = http_answer.get();
  ASSERT_TRUE(http_result.has_value()) << http_result.error().Text();
  EXPECT_EQ(http_result->status, 503);
  EXPECT_EQ(http_result->body, "context canceled");

  auto grpc_future = grpc_answer.get_future();
  ASSERT_EQ(grpc_future.wait_for(kBound), std::future_status::ready);
  grpc::Status status = grpc_future.get();
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.error_message(), "context canceled");

  grpc_server->reset();
  service.reset();
  http_server->reset();
  runtime.Stop();
}

}  // namespace
}  // namespace zolvex::host
