// The service binary as an operator meets it: start-up line, signals, clean exit, bad
// configuration.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>

#include "etcd/client.h"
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
using testing::Servers;
using testing::TempDir;
using testing::TestServers;

// Runs a fresh process for each terminating signal on one shared configuration file. The start-up
// line is matched together with the child's own process id, so the logged number has to be the
// real one.
TEST(DriverBinaryTest, StartsAndStopsCleanlyOnTermination) {
  TempDir dir;
  auto conf = dir.Write("config.yaml", ConfigYaml(TestServers()));
  for (int signal : {SIGTERM, SIGINT, SIGQUIT}) {
    Process driver(DRIVER_BINARY, {"-c", conf.string()});
    ASSERT_TRUE(driver.WaitForOutput(
        "服务启动，运行模式：release，版本号：v4.2.0，进程号：" + std::to_string(driver.Pid()),
        seconds(20)))
        << driver.Output();
    // The hang-up signal is logged and the service keeps running.
    EXPECT_NE(driver.Output().find("未配置App.EtcdConfig, 不读取etcd中的配置文档"),
              std::string::npos)
        << driver.Output();
    // SIGHUP would end a process that does not handle it, so it is sent first: the exit status 0
    // checked below can then only come from a process that survived it.
    driver.Signal(SIGHUP);
    ASSERT_TRUE(driver.WaitForOutput("接收到信号[hangup]", seconds(10))) << driver.Output();
    driver.Signal(signal);
    auto status = driver.Wait(seconds(20));
    ASSERT_TRUE(status.has_value()) << driver.Output();
    EXPECT_EQ(*status, 0) << driver.Output();
    EXPECT_NE(driver.Output().find("服务退出"), std::string::npos) << driver.Output();
  }
}

// Each case starts the binary on one faulty configuration and expects it to exit by itself with
// status 1, printing a text that points to the fault. No signal is sent, so a service that started
// in spite of the fault would run into the time limit and fail the case.
TEST(DriverBinaryTest, BadStartUpEndsWithStatusOneAndNamesTheCause) {
  TempDir dir;
  // Indented by two spaces because it is appended to hand-written documents as a child of their
  // App key.
  const std::string kAnyPorts =
      "  Server: {HTTP: {Port: 0, AnyPort: true}, GRPC: {Port: 0, AnyPort: true}, Admin: {Port: "
      "0}}\n";
  // An empty file means that nothing is written and the path points to a file that does not exist;
  // expected is a substring looked for in the process output.
  struct Case {
    const char* name;
    std::string file;
    std::string content;
    std::string expected;
  };
  // The run mode case calls ConfigYaml twice, once for the text to edit and once to find the
  // offset, which relies on both calls giving the same text. The 7 there is the length of
  // "release".
  const Case cases[] = {
      // A missing file names the path.
      {"missing file", "", "", "absent.yaml"},
      // The yml extension is not taken for yaml.
      {"yml extension", "config.yml", ConfigYaml({"127.0.0.1:1", "127.0.0.1:1"}), "yml"},
      // A document that does not parse.
      {"broken yaml", "broken.yaml", "App: [unclosed\n", "load本地配置错误"},
      // Without etcd endpoints the etcd client of the wiring cannot be made.
      {"no etcd", "noetcd.yaml",
       "App:\n  ServerName: driver\n  JWTAuth: {SigningKey: k}\n  Redis: {Addrs: [\"" +
           TestServers().redis + "\"]}\n" + kAnyPorts,
       "创建etcd客户端错误:no available endpoints"},
      {"no redis", "noredis.yaml", "App:\n  ServerName: driver\n" + kAnyPorts,
       "Redis单节点配置没有地址"},
      {"unknown run mode", "mode.yaml",
       ConfigYaml(TestServers()).replace(ConfigYaml(TestServers()).find("release"), 7, "prod"),
       "prod"},
      {"no service name", "noname.yaml", ConfigYaml(TestServers(), ""), "服务名为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.file.empty() ? (dir.Path() / "absent.yaml").string()
                                      : dir.Write(c.file, c.content).string();
    Process driver(DRIVER_BINARY, {"-c", path});
    auto status = driver.Wait(seconds(30));
    // A timeout leaves the optional empty, so this must stop the test before the status is
    // dereferenced below.
    ASSERT_TRUE(status.has_value()) << driver.Output();
    EXPECT_EQ(*status, 1) << driver.Output();
    EXPECT_NE(driver.Output().find(c.expected), std::string::npos) << driver.Output();
  }
}

// Follows one service through its life: it answers refused requests with JSON bodies, shows up in
// etcd under its name, and withdraws its primary entry when terminated.
TEST(DriverBinaryTest, ServesEnvelopesRegistersAndDeregisters) {
  Servers servers = TestServers();
  // The process id makes the service name, and so the etcd prefix, particular to this run; the
  // exact count of two entries below depends on that.
  const std::string name = "driver-e2e-" + std::to_string(::getpid());
  TempDir dir;
  auto conf = dir.Write("config.yaml", ConfigYaml(servers, name,
                                                  "  Endpoints:\n"
                                                  "    - Host: 10.1.2.3\n"
                                                  "      Metadata: {zone: b}\n"));
  Process driver(DRIVER_BINARY, {"-c", conf.string()});
  // The port is chosen at start-up and read from the output, so this line must have appeared
  // before HttpPort is called.
  ASSERT_TRUE(driver.WaitForOutput("HTTP服务监听", seconds(30))) << driver.Output();
  int port = HttpPort(driver);
  ASSERT_GT(port, 0) << driver.Output();

  // status is the HTTP status and code the number inside the JSON body. They can differ: an
  // unknown route gives 404 with 100030003, while a refused token gives 401 in both.
  struct Case {
    std::string name;
    http::testing::ClientRequest request;
    int status;
    int code;
  };
  const std::string token = "Bearer " + ProjectToken("default");
  // All three cases ask for the same unknown route. Only the one with an accepted token gets 404,
  // which shows that the token is checked before a missing route is reported. The last token is
  // made for project "default" but sent with the header naming "other".
  const std::vector<Case> cases = {
      {"unknown route",
       {.target = "/driver/nothing", .headers = {{"Authorization", token}}},
       404,
       100030003},
      {"no token", {.target = "/driver/nothing"}, 401, 401},
      {"token of another project",
       {.target = "/driver/nothing",
        .headers = {{"Authorization", token}, {"x-request-project", "other"}}},
       401,
       401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = http::testing::Fetch(port, c.request);
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(answer->status, c.status) << answer->body;
    // With exceptions turned off a malformed body does not throw here. An object without a code
    // reads as 0 below, which matches no case.
    auto body = nlohmann::json::parse(answer->body, nullptr, false);
    EXPECT_EQ(body.value("code", 0), c.code) << answer->body;
    EXPECT_FALSE(answer->Header("X-Trace-Id").empty());
  }

  // Registered: the primary and the extra instance on 10.1.2.3.
  auto etcd = etcd::Client::Create({.endpoints = {servers.etcd}});
  ASSERT_TRUE(etcd) << etcd.error().Text();
  // The closing slash keeps out services whose names merely start with this one:
  // ".../driver-e2e-12/" does not match ".../driver-e2e-123/".
  const std::string prefix = "/microservices/" + name + "/";
  auto listed = (*etcd)->GetPrefix(Ctx(), prefix);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), 2u);
  int on_extra_host = 0;
  for (const auto& kv : *listed) {
    if (kv.value.find("http://10.1.2.3:" + std::to_string(port)) != std::string::npos) {
      ++on_extra_host;
    }
  }
  EXPECT_EQ(on_extra_host, 1);

  driver.Signal(SIGTERM);
  // Wait returns an optional, and an empty one does not equal 0, so a timeout fails here as well
  // as a bad status.
  ASSERT_EQ(driver.Wait(seconds(30)), 0) << driver.Output();
  // The primary is gone at once; the extra instance expires with its lease.
  auto after = (*etcd)->GetPrefix(Ctx(), prefix);
  ASSERT_TRUE(after) << after.error().Text();
  // Whatever is left must be the extra instance. An empty list passes too, since its lease may
  // already have run out.
  for (const auto& kv : *after) EXPECT_NE(kv.value.find("10.1.2.3"), std::string::npos);
  EXPECT_LE(after->size(), 1u);
}

// Checks the routes that this configuration opens by combining debug mode with the Swagger
// setting; the profiling and viewer pages are asked for without a token.
TEST(DriverBinaryTest, DebugModeServesProfilingAndTheApiViewer) {
  std::string yaml = ConfigYaml(TestServers(), "driver-e2e-debug", "  Swagger: true\n");
  yaml.replace(yaml.find("RunMode: release"), 16, "RunMode: debug");
  TempDir dir;
  auto conf = dir.Write("config.yaml", yaml);
  Process driver(DRIVER_BINARY, {"-c", conf.string()});
  ASSERT_TRUE(driver.WaitForOutput("HTTP服务监听", seconds(30))) << driver.Output();
  int port = HttpPort(driver);
  ASSERT_GT(port, 0) << driver.Output();

  const std::string token = "Bearer " + ProjectToken("default");
  struct Case {
    std::string name;
    http::testing::ClientRequest request;
    int status;
    std::string body_part;
  };
  // The last case sends a token and uses POST on a path that answers GET, so it expects 405 rather
  // than 401 or 404.
  const std::vector<Case> cases = {
      {"profiling index without a token", {.target = "/driver/debug/pprof/"}, 200, "profile"},
      {"process statistics", {.target = "/driver/debug/pprof/stats"}, 200, "threads"},
      {"the viewer without a token", {.target = "/driver/swagger/index.html"}, 200, "swagger"},
      {"the document", {.target = "/driver/swagger/doc.json"}, 200, "\"swagger\":\"2.0\""},
      {"a known path with another method",
       {.method = "POST",
        .target = "/driver/swagger/doc.json",
        .headers = {{"Authorization", token}}},
       405,
       "方法不被允许"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = http::testing::Fetch(port, c.request);
    ASSERT_TRUE(answer) << answer.error().Text();
    // Only the first 300 characters are shown on failure, as the viewer page and the document can
    // be long.
    EXPECT_EQ(answer->status, c.status) << answer->body.substr(0, 300);
    EXPECT_NE(answer->body.find(c.body_part), std::string::npos) << answer->body.substr(0, 300);
  }
  driver.Signal(SIGTERM);
  EXPECT_EQ(driver.Wait(seconds(30)), 0) << driver.Output();
}

// Connects a simulated driver over gRPC and follows it through the HTTP lists, first while it is
// connected and then after it has exited.
TEST(DriverBinaryTest, ListsAConnectedDriverAndAnswersItsHeartbeats) {
  TempDir dir;
  auto conf = dir.Write("config.yaml", ConfigYaml(TestServers(), "driver-e2e-link"));
  Process driver(DRIVER_BINARY, {"-c", conf.string()});
  ASSERT_TRUE(driver.WaitForOutput("HTTP服务监听", seconds(30))) << driver.Output();
  int http_port = HttpPort(driver);
  int grpc_port = GrpcPort(driver);
  ASSERT_GT(grpc_port, 0) << driver.Output();

  const std::string service_id = "e2e-service-" + std::to_string(::getpid());
  Process sim(DRIVER_SIM_BINARY,
              {"--target", "127.0.0.1:" + std::to_string(grpc_port), "--project", "default",
               "--driver-id", "e2e-driver", "--service-id", service_id, "--streams",
               "schema,run,debug", "--heartbeat", "0.3"});
  // An answered heartbeat shows that the link is up in both directions, so the lists can be read
  // once without polling.
  ASSERT_TRUE(sim.WaitForOutput("heartbeat SERVING", seconds(20))) << sim.Output();

  const std::string token = "Bearer " + ProjectToken("default");
  struct Case {
    std::string target;
    std::string expected;
  };
  const std::vector<Case> cases = {{"/driver/driver/list", "e2e-driver"},
                                   {"/driver/driver/serviceList", service_id}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto answer = http::testing::Fetch(http_port,
                                       {.target = c.target, .headers = {{"Authorization", token}}});
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_NE(answer->body.find(c.expected), std::string::npos) << answer->body;
  }

  // Once the process is gone the service no longer lists it.
  sim.Signal(SIGTERM);
  ASSERT_TRUE(sim.Wait(seconds(20)).has_value()) << sim.Output();
  std::string body;
  // The service may notice the closed connection a little after the process has exited, so the
  // list is polled up to 50 times with pauses of 100 ms, about 5 seconds plus the requests
  // themselves.
  for (int i = 0; i < 50; ++i) {
    auto answer = http::testing::Fetch(
        http_port, {.target = "/driver/driver/serviceList", .headers = {{"Authorization", token}}});
    ASSERT_TRUE(answer) << answer.error().Text();
    body = answer->body;
    if (body.find(service_id) == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // body holds the last answer, whether the loop broke off early or ran out of tries, so this
  // check decides the result.
  EXPECT_EQ(body.find(service_id), std::string::npos) << body;

  driver.Signal(SIGTERM);
  EXPECT_EQ(driver.Wait(seconds(30)), 0) << driver.Output();
}

// Both options print and exit with status 0 without being given a configuration. The help text
// must also name the accepted file types and the default path.
TEST(DriverBinaryTest, VersionAndHelp) {
  Process version(DRIVER_BINARY, {"--version"});
  ASSERT_EQ(version.Wait(seconds(10)), 0);
  EXPECT_NE(version.Output().find("v4.2.0"), std::string::npos);
  Process help(DRIVER_BINARY, {"--help"});
  ASSERT_EQ(help.Wait(seconds(10)), 0);
  EXPECT_NE(help.Output().find("Zolvex平台驱动管理服务"), std::string::npos);
  EXPECT_NE(help.Output().find("配置文件或目录(.json,.yaml,.xml)"), std::string::npos);
  EXPECT_NE(help.Output().find("./configs/config.yaml"), std::string::npos);
}

}  // namespace
}  // namespace zolvex
