#pragma once

// The service binary in end-to-end tests: its configuration on free ports, where it listens, and
// tokens signed with its key.

#include <string>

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

// A project token for `project` valid for ten minutes, signed with HS512 and kSigningKey.
std::string ProjectToken(const std::string& project);

}  // namespace zolvex::testing
