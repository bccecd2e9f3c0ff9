#pragma once

// The service binary in end-to-end tests: its configuration on free ports, where it listens, and
// tokens signed with its key.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "tests/process.h"

namespace zolvex::testing {

inline constexpr const char* kSigningKey = "e2e-signing-key";

struct Servers {
  std::string etcd;
  std::string redis;
};

// The test servers of the environment (a failure when unset).
Servers TestServers();

// A configuration on free ports (the admin listener's too) in run mode "release"; `extra` is
// appended under App. The records are kept in an in-memory SQLite database.
std::string ConfigYaml(const Servers& servers, const std::string& name = "driver",
                       const std::string& extra = "");

// What a test that reads and writes records through the platform needs in the configuration.
struct RecordsConfig {
  // The records' SQLite file.
  std::string sqlite_path;
  // The platform client finds platform-sim by the registry metadata e2e=<platform_tag>, and signs
  // in with the access key "e2e-ak"/"e2e-sk" of `project` (see PlatformFixtureKey).
  std::string platform_tag;
  std::string project;
};
std::string ConfigYaml(const Servers& servers, const RecordsConfig& records,
                       const std::string& name = "driver", const std::string& extra = "");

// The access key entry of a platform-sim fixture that matches RecordsConfig's for `project`.
std::string PlatformFixtureKey(const std::string& project);

// The ports from the start-up line "HTTP服务监听 <host>:<port>, gRPC服务监听 <host>:<port>"; 0
// when it has not been written.
int HttpPort(const Process& driver);
int GrpcPort(const Process& driver);
// The admin listener's port, from "管理服务监听 <host>:<port>" (the fixture lets the system
// choose).
int AdminPort(const Process& driver);

// `text` percent-encoded for a query parameter (unreserved characters kept).
std::string UrlEncode(std::string_view text);

// A project token for `project` valid for ten minutes, signed with HS512 and kSigningKey.
std::string ProjectToken(const std::string& project);

// platform-sim serving `fixture` (a file), registered in the test etcd with the metadata
// e2e=<tag>, its operations server off; `admin_port` is where its admin endpoint listens. Null
// (with the output in the test's failure) when it did not come up.
struct PlatformSim {
  std::unique_ptr<Process> process;
  int admin_port = 0;
};
PlatformSim StartPlatformSim(const std::string& binary, const std::string& fixture,
                             const std::string& tag);

// Polls `done` every 50 ms until it holds or `limit` has passed, reading the output of `reading`
// meanwhile so that none of them blocks on a full pipe (null entries are passed over).
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::initializer_list<Process*> reading);

}  // namespace zolvex::testing
