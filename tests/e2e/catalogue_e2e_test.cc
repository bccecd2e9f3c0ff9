// The driver catalogue and installations with the binary and platform-sim (platform and
// operations service): the catalogue with its count, installations watched to their end, and the
// failures of the instance check and of the operations service as callers see them.

#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <utility>

#include "auth/jwt.h"
#include "common/json.h"
#include "http/testing/client.h"
#include "tests/e2e/service.h"
#include "tests/process.h"
#include "tests/test_env.h"

namespace zolvex {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Process;

constexpr const char* kGroup = "64a0000000000000000000c1";
constexpr const char* kOpcUaUrl = "http://packages.zolvex.example/drivers/opcua/v4.0.3/opcua.zip";
constexpr const char* kBacnetUrl =
    "http://packages.zolvex.example/drivers/bacnet/v4.0.1/bacnet.zip";

std::string SourceFile(const std::string& path) { return std::string(SOURCE_DIR) + "/" + path; }

// A project token whose subject is `user`: an installation reads its instance with the creator's
// details, so the creator must be a user the platform knows.
std::string UserToken(const std::string& project, const std::string& user) {
  auth::Claims claims;
  claims.issued_at = claims.not_before = std::time(nullptr);
  claims.expires_at = claims.issued_at + 600;
  claims.subject = user;
  claims.project_id = project;
  claims.custom.token_type = "project";
  return auth::SignToken(claims, auth::SigningMethod::kHS512, testing::kSigningKey).value();
}

class CatalogueE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const testing::Servers servers = testing::TestServers();
    // A registry tag of this test's own, so that the service talks to this platform-sim only.
    tag_ = "cat" + std::to_string(std::random_device{}() % 1000000000);
    // Each installation stage takes 150 ms, so one runs to its end in about half a second.
    sim_ = std::make_unique<Process>(
        PLATFORM_SIM_BINARY,
        std::vector<std::string>{"--fixture", SourceFile("configs/platform-fixture.json"), "--etcd",
                                 servers.etcd, "--grpc-port", "0", "--admin-port", "0",
                                 "--operations-port", "0", "--operations-public-key",
                                 SourceFile("configs/operation-dev.pub.pem"), "--install-stage-ms",
                                 "150", "--metadata", "e2e=" + tag_});
    ASSERT_TRUE(sim_->WaitForOutput("platform-sim serving", seconds(20))) << sim_->Output();
    std::smatch match;
    static const std::regex ports("admin on port ([0-9]+), operations service on port ([0-9]+)");
    ASSERT_TRUE(std::regex_search(sim_->Output(), match, ports)) << sim_->Output();
    admin_port_ = std::stoi(match[1]);
    const std::string ops_port = match[2];

    std::string config = testing::ConfigYaml(servers, "driver",
                                             "  API:\n"
                                             "    Type: tenant\n"
                                             "    AK: zolvex-dev-tenant-ak\n"
                                             "    SK: zolvex-dev-tenant-sk\n"
                                             "    Metadata: {e2e: " +
                                                 tag_ +
                                                 "}\n"
                                                 "  Operation:\n"
                                                 "    Address: http://127.0.0.1:" +
                                                 ops_port +
                                                 "\n"
                                                 "    PrivateKey: " +
                                                 SourceFile("configs/operation-dev.pem") + "\n");
    // The records live in a file of this test (one database for every pooled connection).
    const std::string memory = "Path: \":memory:\"";
    config.replace(config.find(memory), memory.size(),
                   "Path: \"" + (dir_.Path() / "driver.db").string() + "\"");
    auto conf = dir_.Write("config.yaml", config);
    driver_ =
        std::make_unique<Process>(DRIVER_BINARY, std::vector<std::string>{"-c", conf.string()});
    ASSERT_TRUE(driver_->WaitForOutput("gRPC服务监听", seconds(30))) << driver_->Output();
    http_port_ = testing::HttpPort(*driver_);
    ASSERT_GT(http_port_, 0);
    // "admin" of the platform-sim fixture.
    token_ = UserToken("default", "64a000000000000000000001");
  }

  http::testing::ClientResponse Call(const std::string& method, const std::string& target,
                                     const json& body = json()) {
    http::testing::ClientRequest request;
    request.method = method;
    request.target = target;
    request.headers.push_back({"Authorization", "Bearer " + token_});
    if (!body.is_null()) {
      request.headers.push_back({"Content-Type", "application/json"});
      request.body = body.dump();
    }
    auto answer = http::testing::Fetch(http_port_, request);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().Text());
    return answer ? *answer : http::testing::ClientResponse{};
  }

  http::testing::ClientResponse Admin(const std::string& method, const std::string& target,
                                      const std::string& body = "") {
    http::testing::ClientRequest request{.method = method, .target = target, .body = body};
    if (!body.empty()) request.headers.push_back({"Content-Type", "application/json"});
    auto answer = http::testing::Fetch(admin_port_, request);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().Text());
    return answer ? *answer : http::testing::ClientResponse{};
  }

  // An instance of kGroup created by the caller of `token_`.
  std::string CreateInstance(const std::string& name, const std::string& driver_type) {
    auto answer = Call("POST", "/driver/driverInstance",
                       {{"name", name},
                        {"groupId", kGroup},
                        {"driverType", driver_type},
                        {"runMode", "one"},
                        {"distributed", "all"}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json::parse(answer.body, nullptr, false).value("InsertedID", "");
  }

  // Starts an installation over route 12 and returns its id ("" on failure).
  std::string Install(const json& body) {
    auto answer = Call("POST", "/driver/driver/install", body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    json id = json::parse(answer.body, nullptr, false);
    EXPECT_EQ(id.size(), 1u) << answer.body;
    return id.value("id", "");
  }

  // Polls the installation's progress (at most 100 times, 20 s) until it ends: failed ("err"), or
  // its run stage at 100. Returns the last progress read.
  json WatchToTheEnd(const std::string& id) {
    json info;
    const auto until = std::chrono::steady_clock::now() + seconds(20);
    for (int i = 0; i < 100 && std::chrono::steady_clock::now() < until; ++i) {
      auto answer = Call("GET", "/driver/installInfo/" + id);
      EXPECT_EQ(answer.status, 200) << answer.body;
      info = json::parse(answer.body, nullptr, false);
      if (info.contains("err") || (info.contains("run") && info["run"]["progress"] == 100)) break;
      std::this_thread::sleep_for(milliseconds(100));
    }
    return info;
  }

  static json ErrorOf(const http::testing::ClientResponse& answer) {
    return json::parse(answer.body, nullptr, false);
  }

  testing::TempDir dir_;
  std::string tag_;
  std::unique_ptr<Process> sim_;
  std::unique_ptr<Process> driver_;
  int admin_port_ = 0;
  int http_port_ = 0;
  std::string token_;
};

TEST_F(CatalogueE2E, CatalogueListsTheOfferedDriversWithTheirCount) {
  auto answer = Call("GET", "/driver/driver");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.Header("Count"), "3");
  const json drivers = json::parse(answer.body);
  ASSERT_EQ(drivers.size(), 3u);
  // The seven keys of a catalogue entry in their order; the stand-in's own keys stay behind.
  EXPECT_EQ(answer.body.substr(0, answer.body.find('}') + 1),
            R"([{"name":"Modbus","driverId":"modbus","driverType":"工业协议",)"
            R"("description":"Modbus TCP/RTU 驱动","version":"v4.2.0","localVersion":"v4.1.0",)"
            R"("url":"http://packages.zolvex.example/drivers/modbus/v4.2.0/modbus.zip"})");
  EXPECT_FALSE(drivers[2].contains("failStage")) << answer.body;

  // The project went to the operations service as the query parameter.
  auto calls = Admin("GET", "/admin/calls?method=GET%20/api/backend/driver");
  ASSERT_EQ(calls.status, 200);
  EXPECT_EQ(json::parse(calls.body)["calls"].at(0)["query"]["projectId"], "default");

  // An operations service in trouble: its message reaches the caller under 130010047.
  ASSERT_EQ(Admin("POST", "/admin/faults",
                  R"({"method": "GET /api/backend/driver", "httpStatus": 503,
                      "info": "维护中", "times": 1})")
                .status,
            200);
  auto failed = Call("GET", "/driver/driver");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(ErrorOf(failed).value("code", 0), 130010047) << failed.body;
  EXPECT_EQ(ErrorOf(failed).value("message", ""), "维护中") << failed.body;
}

TEST_F(CatalogueE2E, AnInstallationRunsToItsEndInTheRequestsProject) {
  const std::string instance = CreateInstance("opc", "opcua");
  ASSERT_FALSE(instance.empty());
  // The body's project is not the one installed into.
  const std::string id = Install({{"url", kOpcUaUrl},
                                  {"instanceId", instance},
                                  {"projectId", "elsewhere"},
                                  {"groupId", "not-the-group"}});
  ASSERT_FALSE(id.empty());
  auto calls = Admin("GET", "/admin/calls?method=POST%20/api/backend/driver/install");
  ASSERT_EQ(calls.status, 200);
  EXPECT_EQ(json::parse(calls.body)["calls"].at(0)["body"], (json{{"id", ""},
                                                                  {"projectId", "default"},
                                                                  {"url", kOpcUaUrl},
                                                                  {"instanceId", instance},
                                                                  {"groupId", kGroup}}));

  const json done = WatchToTheEnd(id);
  EXPECT_FALSE(done.contains("err")) << done.dump();
  // Another project does not see the installation (its package URL may carry a secret).
  http::testing::ClientRequest other{.method = "GET", .target = "/driver/installInfo/" + id};
  other.headers.push_back(
      {"Authorization", "Bearer " + UserToken("other", "64a000000000000000000001")});
  other.headers.push_back({"x-request-project", "other"});
  auto refused = http::testing::Fetch(http_port_, other);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400) << refused->body;
  EXPECT_EQ(ErrorOf(*refused).value("code", 0), 100030002) << refused->body;
  EXPECT_EQ(refused->body.find(kOpcUaUrl), std::string::npos) << refused->body;
  EXPECT_EQ(done["id"], id);
  EXPECT_EQ(done["download"], (json{{"progress", 100}, {"url", kOpcUaUrl}})) << done.dump();
  EXPECT_EQ(done["install"], (json{{"progress", 100}, {"name", "OPC UA"}, {"err", ""}}));
  EXPECT_EQ(done["run"]["progress"], 100) << done.dump();
  EXPECT_EQ(done["run"]["err"], "");

  // The default project's catalogue now shows the installed version.
  auto catalogue = json::parse(Call("GET", "/driver/driver").body, nullptr, false);
  ASSERT_TRUE(catalogue.is_array());
  EXPECT_EQ(catalogue[1]["localVersion"], "v4.0.3") << catalogue.dump();

  // A package whose download fails ends with the stage's error and no later stage.
  const std::string bacnet = Install({{"url", kBacnetUrl}, {"instanceId", instance}});
  ASSERT_FALSE(bacnet.empty());
  const json failed = WatchToTheEnd(bacnet);
  EXPECT_FALSE(failed.value("err", "").empty()) << failed.dump();
  EXPECT_EQ(failed["download"]["err"], failed["err"]);
  EXPECT_FALSE(failed.contains("install")) << failed.dump();
}

TEST_F(CatalogueE2E, RefusedInstallationsAndUnknownProgressAnswerTheirCodes) {
  const std::string instance = CreateInstance("opc", "opcua");
  ASSERT_FALSE(instance.empty());
  // An instance whose creator the platform does not know cannot be read with its details.
  const std::string admin = std::exchange(token_, testing::ProjectToken("default"));
  const std::string orphan = CreateInstance("orphan", "opcua");
  token_ = admin;
  ASSERT_FALSE(orphan.empty());
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    json body;
    int code;
    std::string message;  // empty: not compared
  };
  const Case cases[] = {
      {"no instance id",
       "POST",
       "/driver/driver/install",
       {{"url", kOpcUaUrl}},
       130010049,
       "实例id为空"},
      {"an unknown instance",
       "POST",
       "/driver/driver/install",
       {{"url", kOpcUaUrl}, {"instanceId", "64a0000000000000000000ff"}},
       130010056,
       ""},
      {"the operations service refuses a request without url",
       "POST",
       "/driver/driver/install",
       {{"instanceId", instance}},
       130010047,
       "the installation request has no \"url\""},
      // Not started through this service by the caller's project: not relayed at all.
      {"an unknown installation", "GET", "/driver/installInfo/64a000000000000000000fff", json(),
       100030002, "资源不存在"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = Call(c.method, c.target, c.body);
    EXPECT_EQ(answer.status, 400) << answer.body;
    const json error = ErrorOf(answer);
    EXPECT_EQ(error.value("code", 0), c.code) << answer.body;
    if (!c.message.empty()) {
      EXPECT_EQ(error.value("message", ""), c.message) << answer.body;
    }
  }
  // Only the request with a readable instance reached the operations service.
  auto calls = Admin("GET", "/admin/calls?method=POST%20/api/backend/driver/install");
  EXPECT_EQ(json::parse(calls.body)["calls"].size(), 1u) << calls.body;
}

}  // namespace
}  // namespace zolvex
