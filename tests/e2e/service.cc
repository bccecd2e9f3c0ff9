#include "tests/e2e/service.h"

#include <ctime>
#include <regex>

#include "auth/jwt.h"
#include "tests/test_env.h"

namespace zolvex::testing {

Servers TestServers() {
  return {.etcd = RequireEnv("ZOLVEX_TEST_ETCD"), .redis = RequireEnv("ZOLVEX_TEST_REDIS")};
}

namespace {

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
         "    HTTP: {Host: 127.0.0.1, Port: 0}\n"
         "    GRPC: {Host: 127.0.0.1, Port: 0}\n"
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

std::string ProjectToken(const std::string& project) {
  auth::Claims claims;
  claims.issued_at = claims.not_before = std::time(nullptr);
  claims.expires_at = claims.issued_at + 600;
  claims.subject = "e2e";
  claims.project_id = project;
  claims.custom.token_type = "project";
  return auth::SignToken(claims, auth::SigningMethod::kHS512, kSigningKey).value();
}

}  // namespace zolvex::testing
