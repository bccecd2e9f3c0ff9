// Set-ups an operator gets wrong, with the binary: ports already served, ports left out or
// misspelt, unknown keys, and settings from the environment in the spelling a shell keeps; and
// driver-sim, which comes back by itself after a takeover or a restart of the service.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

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
using testing::TempDir;
using testing::TestServers;

// `yaml` with its listener lines replaced by `server` (the lines under "  Server:").
std::string WithServer(std::string yaml, const std::string& server) {
  const std::string from = "  Server:\n";
  auto begin = yaml.find(from);
  auto end = yaml.find("  Log:\n", begin);
  // The admin listener stays on a free port: tests run side by side.
  return yaml.replace(begin, end - begin,
                      from + server + "    Admin: {Host: 127.0.0.1, Port: 0}\n");
}

// A port nothing listens on at the moment.
int UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

void Stop(Process& driver) {
  driver.Signal(SIGTERM);
  EXPECT_EQ(driver.Wait(seconds(30)), 0) << driver.Output();
}

TEST(SetupTest, APortAnotherProcessServesEndsStartUpWithTheSameMessageForBothListeners) {
  TempDir dir;
  Process first(
      DRIVER_BINARY,
      {"-c", dir.Write("first.yaml", ConfigYaml(TestServers(), "driver-e2e-setup-a")).string()});
  ASSERT_TRUE(first.WaitForOutput("HTTP服务监听", seconds(30))) << first.Output();
  const int http = HttpPort(first);
  const int grpc_port = GrpcPort(first);

  struct Case {
    const char* name;
    std::string server;
    std::string expected;
  };
  const Case cases[] = {
      {"HTTP",
       "    HTTP: {Host: 127.0.0.1, Port: " + std::to_string(http) +
           "}\n    GRPC: {Host: 127.0.0.1, Port: 0, AnyPort: true}\n",
       "启动server服务失败: 监听HTTP地址 127.0.0.1:" + std::to_string(http) +
           " 失败: Address already in use"},
      // gRPC's port reuse would let the second process share the port and split the drivers.
      {"gRPC",
       "    HTTP: {Host: 127.0.0.1, Port: 0, AnyPort: true}\n    GRPC: {Host: 127.0.0.1, Port: " +
           std::to_string(grpc_port) + "}\n",
       "启动server服务失败: 监听gRPC地址 127.0.0.1:" + std::to_string(grpc_port) +
           " 失败: Address already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conf = dir.Write(std::string(c.name) + ".yaml",
                          WithServer(ConfigYaml(TestServers(), "driver-e2e-setup-b"), c.server));
    Process second(DRIVER_BINARY, {"-c", conf.string()});
    ASSERT_EQ(second.Wait(seconds(30)), 1) << second.Output();
    EXPECT_NE(second.Output().find(c.expected), std::string::npos) << second.Output();
  }
  Stop(first);
}

TEST(SetupTest, MissingOrZeroPortsAreRefusedAndUnknownKeysNamed) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string server;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // A misspelt key: named with the key meant, and the port it left unset is refused.
      {"misspelt port",
       "    HTTP: {Host: 127.0.0.1, Prot: 8585}\n    GRPC: {Host: 127.0.0.1, Port: 0, AnyPort: "
       "true}\n",
       {"未知的配置项 App.Server.HTTP.Prot, 最接近的已知配置项: App.Server.HTTP.Port",
        "App.Server.HTTP.Port: 端口未配置或为0"}},
      {"zero without AnyPort",
       "    HTTP: {Host: 127.0.0.1, Port: 0, AnyPort: true}\n    GRPC: {Host: 127.0.0.1, Port: "
       "0}\n",
       {"App.Server.GRPC.Port: 端口未配置或为0 (由系统选择空闲端口时另设App.Server.GRPC.AnyPort: "
        "true)"}},
      {"no gRPC section",
       "    HTTP: {Host: 127.0.0.1, Port: 0, AnyPort: true}\n",
       {"App.Server.GRPC.Port: 端口未配置或为0"}},
      {"out of range",
       "    HTTP: {Host: 127.0.0.1, Port: 70000}\n    GRPC: {Host: 127.0.0.1, Port: 0, AnyPort: "
       "true}\n",
       {"App.Server.HTTP.Port: 端口 70000 不在0-65535之间"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conf = dir.Write("config.yaml",
                          WithServer(ConfigYaml(TestServers(), "driver-e2e-setup"), c.server));
    Process driver(DRIVER_BINARY, {"-c", conf.string()});
    ASSERT_EQ(driver.Wait(seconds(30)), 1) << driver.Output();
    for (const std::string& text : c.expected) {
      EXPECT_NE(driver.Output().find(text), std::string::npos) << driver.Output();
    }
  }

  // A service that starts warns about every unknown key, naming the nearest known one.
  auto conf = dir.Write("unknown.yaml",
                        ConfigYaml(TestServers(), "driver-e2e-setup",
                                   "  Swager: true\n  Trace: {Enabel: true}\n"
                                   "  Endpoints: [{Host: 10.0.0.1, Zone: b, Metadata: {anything: "
                                   "goes}}]\n") +
                            "  DriverWaitLimt: 30\nExtra: {A: 1}\n");
  Process driver(DRIVER_BINARY, {"-c", conf.string()});
  ASSERT_TRUE(driver.WaitForOutput("HTTP服务监听", seconds(30))) << driver.Output();
  for (const char* text :
       {"未知的配置项 App.Swager, 最接近的已知配置项: App.Swagger",
        "未知的配置项 App.Trace.Enabel, 最接近的已知配置项: App.Trace.Enable",
        "未知的配置项 App.Endpoints[0].Zone, 最接近的已知配置项: App.Endpoints[0].Host",
        "未知的配置项 Service.DriverWaitLimt, 最接近的已知配置项: Service.DriverWaitLimit",
        "未知的配置项 Extra"}) {
    EXPECT_NE(driver.Output().find(text), std::string::npos) << text << "\n" << driver.Output();
  }
  // Map keys are data, not settings.
  EXPECT_EQ(driver.Output().find("anything"), std::string::npos) << driver.Output();
  Stop(driver);
}

TEST(SetupTest, SettingsInTheConventionalEnvironmentSpellingPassThroughTheShell) {
  TempDir dir;
  // Without a port of its own the file alone would be refused.
  auto conf = dir.Write("config.yaml",
                        WithServer(ConfigYaml(TestServers(), "driver-e2e-setup-env"),
                                   "    HTTP: {Host: 127.0.0.1}\n    GRPC: {Host: 127.0.0.1}\n"));
  const int http = UnusedPort();
  // /bin/sh drops variables whose names hold dots, and keeps these.
  Process driver(
      "/bin/sh", {"-c", std::string("exec ") + DRIVER_BINARY + " -c " + conf.string()},
      {"ZOLVEX_APP__SERVER__HTTP__PORT=" + std::to_string(http), "ZOLVEX_APP__SERVER__GRPC__PORT=0",
       "ZOLVEX_APP__SERVER__GRPC__ANYPORT=true", "ZOLVEX_APP__RUNMODE=test"});
  ASSERT_TRUE(driver.WaitForOutput("HTTP服务监听", seconds(30))) << driver.Output();
  EXPECT_EQ(HttpPort(driver), http) << driver.Output();
  EXPECT_GT(GrpcPort(driver), 0) << driver.Output();
  EXPECT_NE(driver.Output().find("运行模式：test"), std::string::npos) << driver.Output();
  Stop(driver);
}

TEST(SetupTest, DriverSimConnectsAgainAfterATakeoverAndAfterTheServiceRestarts) {
  TempDir dir;
  const int grpc_port = UnusedPort();
  auto conf = dir.Write(
      "config.yaml",
      WithServer(ConfigYaml(TestServers(), "driver-e2e-setup-sim"),
                 "    HTTP: {Host: 127.0.0.1, Port: 0, AnyPort: true}\n    GRPC: {Host: 127.0.0.1, "
                 "Port: " +
                     std::to_string(grpc_port) + "}\n"));
  auto service =
      std::make_unique<Process>(DRIVER_BINARY, std::vector<std::string>{"-c", conf.string()});
  ASSERT_TRUE(service->WaitForOutput("HTTP服务监听", seconds(30))) << service->Output();

  const std::string id = "e2e-sim-" + std::to_string(::getpid());
  const std::string target = "127.0.0.1:" + std::to_string(grpc_port);
  Process sim(DRIVER_SIM_BINARY, {"--target", target, "--service-id", id, "--streams", "run,debug",
                                  "--heartbeat", "0.5", "--reconnect-min", "0.2"});
  ASSERT_TRUE(sim.WaitForOutput(id + " heartbeat SERVING", seconds(20))) << sim.Output();

  // A second process under the same identity takes the place: the first is told (ABORTED) and
  // takes it back after its back-off; the second, which does not reconnect, stays out.
  Process intruder(DRIVER_SIM_BINARY, {"--target", target, "--service-id", id, "--streams", "run",
                                       "--heartbeat", "0", "--no-reconnect"});
  EXPECT_TRUE(sim.WaitForOutput(id + " reconnecting in 0.2 s: run stream ended: ABORTED the driver "
                                     "connected again on another connection",
                                seconds(20)))
      << sim.Output();
  EXPECT_TRUE(sim.WaitForOutput(id + " connected again", seconds(20))) << sim.Output();
  const std::size_t serving = Count(sim.Output(), " heartbeat SERVING");
  EXPECT_TRUE(sim.WaitForCount(" heartbeat SERVING", serving + 2, seconds(20))) << sim.Output();

  // The service stops and starts again on the same port: the connection is gone (UNAVAILABLE),
  // and the process is back once the service is.
  Stop(*service);
  EXPECT_TRUE(sim.WaitForOutput("stream ended: UNAVAILABLE", seconds(20))) << sim.Output();
  service = std::make_unique<Process>(DRIVER_BINARY, std::vector<std::string>{"-c", conf.string()});
  ASSERT_TRUE(service->WaitForOutput("HTTP服务监听", seconds(30))) << service->Output();
  const std::size_t before = Count(sim.Output(), " heartbeat SERVING");
  EXPECT_TRUE(sim.WaitForCount(" heartbeat SERVING", before + 2, seconds(60))) << sim.Output();

  for (Process* process : {&sim, &intruder}) {
    process->Signal(SIGTERM);
    EXPECT_EQ(process->Wait(seconds(20)), 0) << process->Output();
  }
  Stop(*service);
}

}  // namespace
}  // namespace zolvex
