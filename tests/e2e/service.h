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

// A configuration on free ports in run mode "release"; `extra` is appended under App.
std::string ConfigYaml(const Servers& servers, const std::string& name = "driver",
                       const std::string& extra = "");

// The ports from the start-up line "HTTP服务监听 <host>:<port>, gRPC服务监听 <host>:<port>"; 0
// when it has not been written.
int HttpPort(const Process& driver);
int GrpcPort(const Process& driver);

// A project token for `project` valid for ten minutes, signed with HS512 and kSigningKey.
std::string ProjectToken(const std::string& project);

}  // namespace zolvex::testing
