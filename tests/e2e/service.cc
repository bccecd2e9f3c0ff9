/*
 * Sets up the surroundings in which end-to-end tests run the driver, and finds out where it
 * listens. Both ConfigYaml forms go through ConfigWith, which asks for port 0; the port functions
 * then read the real numbers from the driver's output, so a test waits for the listening lines
 * first. ProjectToken signs with the key that ConfigWith writes. The credentials in
 * PlatformFixtureKey and the tag given to StartPlatformSim have to agree with the records form of
 * ConfigYaml.
 */
#include "tests/e2e/service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <ctime>
#include <regex>
#include <thread>
#include <vector>

#include "auth/jwt.h"
#include "tests/test_env.h"

namespace zolvex::testing {

Servers TestServers() {
  return {.etcd = RequireEnv("ZOLVEX_TEST_ETCD"), .redis = RequireEnv("ZOLVEX_TEST_REDIS")};
}

namespace {

// `extra` lands after DB and before Service, still inside App, so it needs two spaces of
// indentation and a final newline. Tests also edit this text by exact search, for example
// "RunMode: release", so rewording a line here can make their replacement do nothing.
std::string ConfigWith(const Servers& servers, const std::string& name, const std::string& db,
                       const std::string& extra) {
  return "App:\n"
         "  ServerName: " +
         name +
         "\n"
         "  RunMode: release\n"
         "  Etcd:\n"
         "    Endpoints: [\"" +
         servers.etcd +
         "\"]\n"
         "    DialTimeout: 3\n"
         "  Redis:\n"
         "    Addrs: [\"" +
         servers.redis +
         "\"]\n"
         "  JWTAuth:\n"
         "    Enable: true\n"
         "    SigningKey: " +
         kSigningKey +
         "\n"
         "    Expired: 600\n"
         "    RedisPrefix: \"e2e:token:\"\n"
         "  Server:\n"
         "    HTTP: {Host: 127.0.0.1, Port: 0, AnyPort: true}\n"
         "    GRPC: {Host: 127.0.0.1, Port: 0, AnyPort: true}\n"
         "    Admin: {Host: 127.0.0.1, Port: 0}\n"
         "  Log:\n"
         "    Level: 4\n"
         "    Output: stderr\n"
         "  DB: {DBType: sqlite3, Sqlite3: {Path: \"" +
         db + "\"}}\n" + extra +
         "Service:\n"
         "  Timeout: 0\n";
}

}  // namespace

std::string ConfigYaml(const Servers& servers, const std::string& name, const std::string& extra) {
  // Each pooled connection to ":memory:" keeps its own empty database: for tests without records.
  return ConfigWith(servers, name, ":memory:", extra);
}

// The API section travels as ConfigWith's `extra`, ahead of the caller's own. Records go to a
// database file, which pooled connections share, unlike ":memory:".
std::string ConfigYaml(const Servers& servers, const RecordsConfig& records,
                       const std::string& name, const std::string& extra) {
  return ConfigWith(servers, name, records.sqlite_path,
                    "  API:\n"
                    "    EtcdConfig: /zolvex-e2e/none/api\n"
                    "    Type: project\n"
                    "    ProjectId: " +
                        records.project +
                        "\n"
                        "    AK: e2e-ak\n"
                        "    SK: e2e-sk\n"
                        "    Timeout: 10\n"
                        "    Metadata: {e2e: \"" +
                        records.platform_tag + "\"}\n" + extra);
}

std::string PlatformFixtureKey(const std::string& project) {
  return R"({"ak": "e2e-ak", "sk": "e2e-sk", "type": "project", "projectId": ")" + project +
         R"(", "user": "u1"})";
}

namespace {

// Returns 0 when the line has not been printed yet; otherwise the first match counts.
int PortFrom(const Process& driver, const std::regex& line) {
  std::smatch match;
  if (!std::regex_search(driver.Output(), match, line)) return 0;
  return std::stoi(match[1]);
}

}  // namespace

int HttpPort(const Process& driver) {
  static const std::regex line("HTTP服务监听 [^ ,]*:([0-9]+),");
  return PortFrom(driver, line);
}

int GrpcPort(const Process& driver) {
  static const std::regex line("gRPC服务监听 [^ ]*:([0-9]+)");
  return PortFrom(driver, line);
}

int AdminPort(const Process& driver) {
  static const std::regex line("管理服务监听 [^ ]*:([0-9]+)");
  return PortFrom(driver, line);
}

std::string UrlEncode(std::string_view text) {
  std::string out;
  // Unsigned, because isalnum is undefined for negative values, which bytes above 127 can be as
  // plain char. A space becomes %20, and "é" in UTF-8 becomes %C3%A9.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Valid from now for 600 seconds, the same span as Expired in the configuration.
std::string ProjectToken(const std::string& project) {
  auth::Claims claims;
  claims.issued_at = claims.not_before = std::time(nullptr);
  claims.expires_at = claims.issued_at + 600;
  claims.subject = "e2e";
  claims.project_id = project;
  claims.custom.token_type = "project";
  return auth::SignToken(claims, auth::SigningMethod::kHS512, kSigningKey).value();
}

// A failed start is recorded as a test failure and gives back an empty PlatformSim, so the caller
// has to check it before use.
PlatformSim StartPlatformSim(const std::string& binary, const std::string& fixture,
                             const std::string& tag) {
  PlatformSim sim;
  sim.process = std::make_unique<Process>(
      binary, std::vector<std::string>{
                  "--fixture", fixture, "--etcd", RequireEnv("ZOLVEX_TEST_ETCD"), "--grpc-port",
                  "0", "--admin-port", "0", "--operations-port", "-1", "--metadata", "e2e=" + tag});
  if (!sim.process->WaitForOutput("platform-sim serving", std::chrono::seconds(30))) {
    ADD_FAILURE() << sim.process->Output();
    return {};
  }
  std::smatch match;
  static const std::regex admin("admin on port ([0-9]+)");
  if (!std::regex_search(sim.process->Output(), match, admin)) {
    ADD_FAILURE() << sim.process->Output();
    return {};
  }
  sim.admin_port = std::stoi(match[1]);
  return sim;
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::initializer_list<Process*> reading) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    for (Process* p : reading) {
      // Waits 1 ms for a text that is not expected to come, as a way to take in the process's
      // output before done() looks. Null entries are skipped.
      if (p != nullptr) p->WaitForOutput("\x01never", std::chrono::milliseconds(1));
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace zolvex::testing
