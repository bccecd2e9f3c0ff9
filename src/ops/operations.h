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

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ctx.h"
#include "common/error.h"
#include "common/json.h"
#include "platform/operation_signature.h"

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

inline asio::awaitable<Result<ServiceInfo>> OperationsClient::Services(Ctx ctx, OpsCodes codes) {
  auto body = co_await Call(std::move(ctx), "GET", "/api/backend/service", "", codes);
  if (!body) co_return Fail(std::move(body.error()));
  auto json = ParseJson(*body);
  if (!json) co_return Fail(WrapWithCode(json.error(), codes.decode));
  ServiceInfo info;
  try {
    if (!json->is_object()) throw std::invalid_argument("the answer is not a JSON object");
    info.run_env = json->value("runEnv", std::string());
    if (auto it = json->find("services"); it != json->end() && !it->is_null()) {
      for (const auto& item : *it) {
        info.services.push_back({item.value("name", std::string()),
                                 item.value("state", std::string()),
                                 item.value("version", std::string())});
      }
    }
  } catch (const std::exception& e) {
    co_return Fail(WrapWithCode(Error(e.what()), codes.decode));
  }
  co_return info;
}

inline asio::awaitable<Status> OperationsClient::RemoveDriver(Ctx ctx, std::string name,
                                                              OpsCodes codes) {
  std::string path = "/api/backend/driver/" + platform::PercentEncodeQueryValue(name);
  auto body = co_await Call(std::move(ctx), "DELETE", std::move(path), "", codes);
  if (!body) co_return Fail(std::move(body.error()));
  co_return Status{};
}

}  // namespace zolvex::ops
