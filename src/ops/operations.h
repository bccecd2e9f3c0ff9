#pragma once

// The operations service: the platform component that manages the containers driver processes run
// in, reached over plain HTTP. Every request is signed (platform/operation_signature.h) and bounded
// by 60 seconds (or the caller's Ctx when it ends earlier).
//
// Errors of a call, each with the codes its caller names (OpsCodes): a key that cannot sign is
// wrapped with `sign`; a transport failure is returned as it is (a plain error), except a refused
// connection: status 503, kCodeOperationsUnavailable "运维服务不可用" (common/unavailable.h), with
// the plain error as cause; an answer outside
// 200-204 is read as {"error": {"code", "message"}}: unreadable, the decoding error wrapped with
// `decode`; readable, a status-400 error with code `remote` and the remote message.
//
// Thread-safe; calls are coroutines that resume on the caller's executor and never block it.

// clang-format off
#include <utility>  // before Boost.Asio 1.74's awaitable.hpp, which uses std::exchange unincluded
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/ctx.h"
#include "common/error.h"

namespace zolvex::ops {

namespace asio = boost::asio;

// The codes one use of the service reports its failures with.
struct OpsCodes {
  int sign = 0;
  int decode = 0;
  int remote = 0;
};

// A container as the service lists it.
struct ServiceJson {
  std::string name;
  std::string state;
  std::string version;
};

// GET /api/backend/service: the run environment and its containers.
struct ServiceInfo {
  std::string run_env;
  std::vector<ServiceJson> services;
};

class OperationsClient {
 public:
  virtual ~OperationsClient() = default;

  // One signed request: `method` ("GET", "DELETE", "POST"), `path` below the base address (with
  // its own query, if any), a JSON `body` (empty: none). The answer's body on 200-204.
  virtual asio::awaitable<Result<std::string>> Call(Ctx ctx, std::string method, std::string path,
                                                    std::string body, OpsCodes codes) = 0;

  // The container states; a body that is not a ServiceInfo is wrapped with `codes.decode`.
  asio::awaitable<Result<ServiceInfo>> Services(Ctx ctx, OpsCodes codes);
  // Removes the container `name`.
  asio::awaitable<Status> RemoveDriver(Ctx ctx, std::string name, OpsCodes codes);
};

struct HttpOptions {
  std::string address;      // "http://host:port"; empty: kDefaultAddress
  std::string private_key;  // PEM of the signing key (platform::LoadOperationKey)
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  std::size_t body_limit = 64 * 1024 * 1024;
};

// The service's address inside the deployment network.
inline constexpr const char* kDefaultAddress = "http://operation:10088";

// The HTTP client. An address that is not "http://host[:port]" is an error; an unreadable key is
// only an error when a request is signed (so that a service without the key still starts).
Result<std::unique_ptr<OperationsClient>> NewHttpClient(HttpOptions options);

}  // namespace zolvex::ops
