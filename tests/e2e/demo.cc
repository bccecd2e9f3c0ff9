/*
 * Builds a running pair of processes, a platform simulator and the service wired to it, and leaves
 * the outcome in members that a test reads. The constructor depends on strict order: the
 * simulator's output yields its ports, those go into the service's configuration, the service's
 * output yields its HTTP port, and the simulator's admin endpoint yields the token for the first
 * request. A step that fails its check returns early, so the success flag stays false.
 */
#include "tests/e2e/demo.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "tests/e2e/service.h"

namespace zolvex::testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;

std::string SourceFile(const std::string& relative) {
  return (std::filesystem::path(SOURCE_DIR) / relative).string();
}

}  // namespace

Demo::Demo(TempDir& dir, const std::string& name) {
  const Servers servers = TestServers();
  // The same tag goes to the simulator's metadata and the service's API metadata; the process id
  // keeps it distinct between test processes running at once.
  const std::string tag = name + "-" + std::to_string(::getpid());
  sim_ = std::make_unique<Process>(
      PLATFORM_SIM_BINARY,
      std::vector<std::string>{"--fixture", SourceFile("configs/platform-fixture.json"), "--etcd",
                               servers.etcd, "--grpc-port", "0", "--admin-port", "0",
                               "--operations-port", "0", "--operations-public-key",
                               SourceFile("configs/operation-dev.pub.pem"), "--install-stage-ms",
                               "150", "--metadata", "e2e=" + tag},
      std::vector<std::string>{std::string("PLATFORM_SIM_SIGNING_KEY=") + kSigningKey});
  if (!sim_->WaitForOutput("platform-sim serving", seconds(20))) return;
  std::smatch match;
  static const std::regex ports("admin on port ([0-9]+), operations service on port ([0-9]+)");
  if (!std::regex_search(sim_->Output(), match, ports)) return;
  const int admin_port = std::stoi(match[1]);
  const std::string ops_port = match[2];

  std::string config = ConfigYaml(
      servers, name,
      "  Swagger: true\n"
      "  Root: {UserName: " +
          std::string(kDemoAdmin) +
          "}\n"
          "  API: {Type: tenant, AK: zolvex-dev-tenant-ak, SK: zolvex-dev-tenant-sk, Metadata: "
          "{e2e: " +
          tag +
          "}}\n"
          "  Operation: {Address: \"http://127.0.0.1:" +
          ops_port + "\", PrivateKey: \"" + SourceFile("configs/operation-dev.pem") + "\"}\n");
  // 16 is the length of "RunMode: release"; replace throws std::out_of_range if the text is not
  // found.
  config.replace(config.find("RunMode: release"), 16, "RunMode: debug");
  const std::string memory = "Path: \":memory:\"";
  config.replace(config.find(memory), memory.size(),
                 "Path: \"" + (dir.Path() / "driver.db").string() + "\"");
  driver_ = std::make_unique<Process>(
      DRIVER_BINARY, std::vector<std::string>{"-c", dir.Write("config.yaml", config).string()});
  if (!driver_->WaitForOutput("gRPC服务监听", seconds(30))) return;
  http_port_ = testing::HttpPort(*driver_);

  auto issued =
      http::testing::Fetch(admin_port, {.target = std::string("/admin/token?user=") + kDemoAdmin});
  if (!issued) return;
  // A JSON object without accessToken gives an empty string, which ends the set-up on the next
  // line.
  token_ = json::parse(issued->body, nullptr, false).value("accessToken", "");
  if (token_.empty()) return;

  // Send reads http_port_ and token_, so this has to come after both are set.
  auto created = Send({.method = "POST",
                       .target = "/driver/driverInstance",
                       .headers = {{"Content-Type", "application/json"}},
                       .body = json{{"id", kDemoInstance},
                                    {"name", "modbus-default"},
                                    {"groupId", kDemoGroup},
                                    {"driverType", "modbus"},
                                    {"runMode", "one"},
                                    {"distributed", "average"}}
                                   .dump()});
  ok_ = created.status == 200;
}

Demo::~Demo() {
  // Either pointer is null when the constructor returned early. EXPECT lets the loop go on to the
  // simulator even if the service does not exit in time.
  for (Process* process : {driver_.get(), sim_.get()}) {
    if (process == nullptr) continue;
    process->Signal(SIGTERM);
    EXPECT_TRUE(process->Wait(seconds(30)).has_value()) << process->Output();
  }
}

std::string Demo::Outputs() const {
  return (sim_ ? sim_->Output() : "") + "\n" + (driver_ ? driver_->Output() : "");
}

std::string Demo::GrpcTarget() const {
  return "127.0.0.1:" + std::to_string(driver_ ? GrpcPort(*driver_) : 0);
}

// Starting has_token at !with_token means that passing false adds no header. The name comparison
// is case-sensitive, so a caller's own token must be under exactly "Authorization". After a failed
// fetch the caller gets a default-constructed response.
http::testing::ClientResponse Demo::Send(http::testing::ClientRequest request, bool with_token) {
  bool has_token = !with_token;
  for (const auto& [name, value] : request.headers) has_token |= name == "Authorization";
  if (!has_token) request.headers.push_back({"Authorization", "Bearer " + token_});
  auto answer = http::testing::Fetch(http_port_, request);
  EXPECT_TRUE(answer) << (answer ? "" : answer.error().Text());
  return answer ? *answer : http::testing::ClientResponse{};
}

}  // namespace zolvex::testing
