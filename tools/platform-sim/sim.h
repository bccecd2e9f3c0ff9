#pragma once

// The platform stand-in: serves the core, tenant, flow and flow-engine methods that the service
// calls (docs/platform-contract.md) from a fixture, registers itself in the etcd registry under
// their names, issues and checks tokens, records every call it receives and shows the record on
// a small HTTP admin endpoint, and fails or delays answers per method on request. On request it
// also stands in for the operations service over HTTP (operations_routes.h), with the same
// recording and faults.
//
// Thread-safe. Start returns once the servers listen and the registry holds the instance.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "registry/instance.h"

namespace zolvex::platform_sim {

struct Options {
  nlohmann::json fixture;                   // see store.h and tools/platform-sim/fixture.json
  std::string host = "127.0.0.1";           // where both servers listen
  std::string advertise_host;               // the host written into the registry; empty: `host`
  int grpc_port = 0;                        // 0: a free port
  int admin_port = 0;                       // 0: a free port; -1: no admin endpoint
  std::vector<std::string> etcd_endpoints;  // empty: not registered
  std::string registry_root{registry::kRoot};
  std::vector<std::string> services = {"core", "spm", "flow", "flow-engine"};
  std::map<std::string, std::string> metadata;  // published with the registry entries
  std::string instance_id;                      // empty: a new UUID
  std::chrono::seconds registry_ttl{10};
  // Tokens: signed with this key and method (the key the service's token check uses).
  std::string signing_key = "zolvex-platform-sim";
  std::string signing_method = "HS512";
  std::chrono::seconds token_ttl{7200};
  bool check_tokens = true;  // refuse calls without a valid "authorization" (GetToken excepted)
  std::size_t threads = 2;
  // The operations service, from the fixture's "operations" section (operations.h).
  int operations_port = -1;           // -1: not served; 0: a free port
  std::string operations_public_key;  // PEM; the signatures of its requests are checked with it
  std::chrono::milliseconds install_stage_time{2000};  // each stage of an installation
};

// One call as received: a gRPC call (`method` begins with '/') or a request to the operations
// service (`method` is the route: "GET /api/backend/installInfo/:id").
struct Received {
  std::string method;                           // "/core.TableDataService/Get"
  std::map<std::string, std::string> metadata;  // text metadata of a gRPC call
  nlohmann::json request;                       // the gRPC request's fields; JSON bytes as JSON
  std::string path;                             // of an HTTP request, percent-decoded
  std::map<std::string, std::string> query;     // of an HTTP request, decoded
  nlohmann::json body;  // of an HTTP request: its JSON, its text when not JSON, null when empty
  std::string time;     // RFC 3339
};

// What to do to the answers of one method.
struct Fault {
  std::string method;  // full name or operations route, or "*" for every one
  std::chrono::milliseconds delay{0};
  // Answer status false with these texts.
  bool fail = false;
  std::string info;
  std::string detail;
  // Or end the call with this gRPC status code (non-zero) and message.
  int grpc_code = 0;
  std::string grpc_message;
  // On an operations route: answer this status (500 when zero and `fail`) with an error body
  // whose message is `info`.
  int http_status = 0;
  int times = -1;  // how many calls it applies to; -1: until cleared
};

Result<Fault> FaultFromJson(const nlohmann::json& value);
nlohmann::json ToJson(const Received& received);

class Sim {
 public:
  static Result<std::unique_ptr<Sim>> Start(Options options);
  // Deregisters and stops both servers.
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  int GrpcPort() const;
  int AdminPort() const;       // -1 without an admin endpoint
  int OperationsPort() const;  // -1 without the operations service
  const std::string& InstanceId() const;

  // The calls received so far, oldest first, optionally of one method only.
  std::vector<Received> Calls(std::string_view method = {}) const;
  void ClearCalls();
  void SetFault(Fault fault);
  void ClearFaults();
  void SetTokenTtl(std::chrono::seconds ttl);

  // A tenant token ("spm") for the user, as the tenant service issues it:
  // {"tokenType", "expiresAt", "accessToken"}.
  Result<nlohmann::json> TenantToken(std::string_view user, std::string_view project = {});
  // The data as the calls have left it (per project, with "logs" and "runs").
  nlohmann::json State() const;

  // Removes the registry entries now (the servers keep answering).
  Status Deregister();

  struct Impl;

 private:
  explicit Sim(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Reads a fixture file.
Result<nlohmann::json> LoadFixture(const std::string& path);

}  // namespace zolvex::platform_sim
