// SIGTERM while callers wait for a driver that never answers: every caller gets an answer, the
// process exits 0 within the HTTP grace period, and the sanitizers report nothing. And the same
// stop under load, repeated: every background task ends before what it points to goes.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "http/testing/client.h"
#include "tests/e2e/service.h"
#include "tests/process.h"
#include "tests/test_env.h"

namespace zolvex {
namespace {

using std::chrono::seconds;
using testing::ConfigYaml;
using testing::GrpcPort;
using testing::HttpPort;
using testing::Process;
using testing::ProjectToken;
using testing::TempDir;
using testing::TestServers;

TEST(GracefulStopTest, CallersWaitingForASilentDriverAreAnsweredAndTheProcessExitsCleanly) {
  TempDir dir;
  auto conf = dir.Write("config.yaml", ConfigYaml(TestServers(), "driver-e2e-stop"));
  Process driver(DRIVER_BINARY, {"-c", conf.string()});
  ASSERT_TRUE(driver.WaitForOutput("HTTP服务监听", seconds(30))) << driver.Output();
  const int http_port = HttpPort(driver);
  const int grpc_port = GrpcPort(driver);
  ASSERT_GT(grpc_port, 0) << driver.Output();

  const std::string driver_type = "e2e-silent-" + std::to_string(::getpid());
  Process sim(DRIVER_SIM_BINARY,
              {"--target", "127.0.0.1:" + std::to_string(grpc_port), "--project", "default",
               "--driver-id", driver_type, "--service-id", driver_type + "-1", "--streams",
               "schema", "--rule", "never", "--heartbeat", "0.3"});
  // Serving once the service knows the process, its schema stream included.
  ASSERT_TRUE(sim.WaitForOutput("heartbeat SERVING", seconds(20))) << sim.Output();

  // Requests with no time limit of their own (Service.Timeout 0): only the stop ends their wait.
  constexpr int kCallers = 4;
  const std::string token = "Bearer " + ProjectToken("default");
  std::vector<std::future<Result<http::testing::ClientResponse>>> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.push_back(std::async(std::launch::async, [&] {
      return http::testing::Fetch(http_port, {.target = "/driver/driver/" + driver_type + "/schema",
                                              .headers = {{"Authorization", token}}});
    }));
  }
  // Bounded: the callers are waiting once none has come back for a while.
  std::this_thread::sleep_for(seconds(2));
  for (auto& caller : callers) {
    ASSERT_EQ(caller.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "a caller was answered before the stop";
  }

  const auto stopped_at = std::chrono::steady_clock::now();
  driver.Signal(SIGTERM);
  for (auto& caller : callers) {
    ASSERT_EQ(caller.wait_for(seconds(20)), std::future_status::ready);
    auto answer = caller.get();
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_GE(answer->status, 400) << answer->body;
  }
  EXPECT_EQ(driver.Wait(seconds(20)), 0) << driver.Output();
  // The HTTP grace period is 5 s; the driver's open streams must not hold the stop up beyond it
  // (room is left for a loaded machine under the sanitizers).
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, seconds(10));
  EXPECT_EQ(driver.Output().find("ERROR: AddressSanitizer"), std::string::npos) << driver.Output();
  EXPECT_EQ(driver.Output().find("runtime error:"), std::string::npos) << driver.Output();

  sim.Signal(SIGTERM);
  sim.Wait(seconds(20));
}

// Twenty rounds (bounded) of start, load (callers waiting on a silent driver, a driver process
// connecting its streams, requests that come and go) and SIGTERM: each exits 0 and the sanitizers
// report nothing, so no background coroutine outlived the objects it points to.
TEST(GracefulStopTest, RepeatedStopsUnderLoadExitCleanly) {
  constexpr int kRounds = 20;
  const std::string token = "Bearer " + ProjectToken("default");
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    auto conf = dir.Write("config.yaml", ConfigYaml(TestServers(), "driver-e2e-restop"));
    Process driver(DRIVER_BINARY, {"-c", conf.string()});
    ASSERT_TRUE(driver.WaitForOutput("HTTP服务监听", seconds(30))) << driver.Output();
    const int http_port = HttpPort(driver);
    const int grpc_port = GrpcPort(driver);
    ASSERT_GT(grpc_port, 0) << driver.Output();

    const std::string driver_type =
        "e2e-restop-" + std::to_string(::getpid()) + "-" + std::to_string(round);
    Process sim(DRIVER_SIM_BINARY,
                {"--target", "127.0.0.1:" + std::to_string(grpc_port), "--project", "default",
                 "--driver-id", driver_type, "--service-id", driver_type + "-1", "--streams",
                 "schema,start,run", "--rule", "never", "--heartbeat", "0.2"});
    std::vector<std::future<Result<http::testing::ClientResponse>>> callers;
    for (int i = 0; i < 3; ++i) {
      callers.push_back(std::async(std::launch::async, [&] {
        return http::testing::Fetch(http_port,
                                    {.target = "/driver/driver/" + driver_type + "/schema",
                                     .headers = {{"Authorization", token}}});
      }));
    }
    for (int i = 0; i < 3; ++i) {
      callers.push_back(std::async(std::launch::async, [&] {
        return http::testing::Fetch(
            http_port, {.target = "/driver/driver", .headers = {{"Authorization", token}}});
      }));
    }
    // The stop comes while the load is under way, at a different moment each round.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + 50 * (round % 8)));
    driver.Signal(SIGTERM);
    for (auto& caller : callers) {
      ASSERT_EQ(caller.wait_for(seconds(30)), std::future_status::ready);
      (void)caller.get();  // answered or refused: the process is going
    }
    ASSERT_EQ(driver.Wait(seconds(30)), 0) << driver.Output();
    const std::string output = driver.Output();
    ASSERT_EQ(output.find("Sanitizer"), std::string::npos) << output;
    ASSERT_EQ(output.find("runtime error:"), std::string::npos) << output;
    sim.Signal(SIGTERM);
    sim.Wait(seconds(20));
  }
}

}  // namespace
}  // namespace zolvex
