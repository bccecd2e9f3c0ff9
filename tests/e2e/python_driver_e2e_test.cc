// The worked example of docs/drivers.md: the Python driver, with stubs generated from proto/ now,
// serves the fixture's instance of `make run`'s set-up. It gets its configuration on the start
// stream, answers a command, and connects again when another process takes its identity over.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e/demo.h"
#include "tests/process.h"
#include "tests/test_env.h"

namespace zolvex {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing::Process;
using testing::TempDir;

constexpr const char* kPython = "/usr/bin/python3";

std::string SourceFile(const std::string& relative) {
  return (std::filesystem::path(SOURCE_DIR) / relative).string();
}

// The README's command: setPower 50 on the fixture's first meter.
json Command(testing::Demo& demo) {
  auto answer = demo.Send({.method = "POST",
                           .target = "/driver/driver/command",
                           .headers = {{"Content-Type", "application/json"}},
                           .body = json{{"table", "64a0000000000000000000a1"},
                                        {"tableData", "64a0000000000000000000d1"},
                                        {"name", "setPower"},
                                        {"params", {{"power", 50}}}}
                                       .dump()});
  EXPECT_EQ(answer.status, 200) << answer.body;
  return json::parse(answer.body, nullptr, false);
}

TEST(PythonDriverTest, TheWorkedExampleServesCommandsAndComesBackAfterATakeover) {
  TempDir dir;
  // The stubs, as docs/drivers.md makes them.
  const std::string stubs = (dir.Path() / "stubs").string();
  std::filesystem::create_directories(stubs);
  Process protoc(kPython,
                 {"-m", "grpc_tools.protoc", "-I", SourceFile("proto"), "--python_out=" + stubs,
                  "--grpc_python_out=" + stubs, "driver/driver.proto", "api/api.proto"});
  ASSERT_EQ(protoc.Wait(seconds(60)), 0)
      << protoc.Output() << "\n(python3-grpc-tools is installed by scripts/deps.sh)";

  testing::Demo demo(dir, "driver-e2e-python");
  ASSERT_TRUE(demo.Ok()) << demo.Outputs();
  Process driver(kPython,
                 {SourceFile("docs/examples/sample_driver.py"), "--target", demo.GrpcTarget(),
                  "--service-id", testing::kDemoInstance, "--heartbeat", "1", "--backoff", "0.3"},
                 {"PYTHONPATH=" + stubs, "PYTHONUNBUFFERED=1"});
  ASSERT_TRUE(driver.WaitForOutput(std::string("start: configuration of ") +
                                       testing::kDemoInstance + ": 2 table(s), 2 device(s)",
                                   seconds(30)))
      << driver.Output() << demo.Driver().Output();

  // 50 of the command's 0-100 reaches the driver as 2048 of the meter's raw 0-4095.
  json answer = Command(demo);
  EXPECT_EQ(answer, json({{"name", "setPower"}, {"params", {{"power", 2048}}}, {"by", "python"}}))
      << driver.Output();
  EXPECT_TRUE(driver.WaitForOutput(
      "run: table=64a0000000000000000000a1 device=64a0000000000000000000d1", seconds(10)))
      << driver.Output();

  // Another process announces the same identity: the service ends the Python driver's streams with
  // ABORTED, and the driver connects again and takes its place back.
  Process intruder(DRIVER_SIM_BINARY, {"--target", demo.GrpcTarget(), "--driver-id", "modbus",
                                       "--service-id", testing::kDemoInstance, "--streams", "run",
                                       "--heartbeat", "0", "--no-reconnect"});
  ASSERT_TRUE(driver.WaitForOutput(
      "ABORTED the driver connected again on another connection; reconnecting", seconds(30)))
      << driver.Output() << intruder.Output();
  // Its new start stream gets the configuration again.
  ASSERT_TRUE(driver.WaitForCount("start: configuration of", 2, seconds(30))) << driver.Output();
  EXPECT_EQ(Command(demo).value("by", ""), "python") << driver.Output() << intruder.Output();

  intruder.Signal(SIGTERM);
  EXPECT_EQ(intruder.Wait(seconds(20)), 0) << intruder.Output();
  driver.Signal(SIGINT);
  EXPECT_EQ(driver.Wait(seconds(20)), 0) << driver.Output();
}

}  // namespace
}  // namespace zolvex
