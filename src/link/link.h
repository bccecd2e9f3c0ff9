#pragma once

// Link: the driver link as the rest of the service uses it. It owns the connection registry, the
// device cache and the driver-error lists, and sends requests to connected driver processes:
// each round trip picks the process, registers a waiting request under a fresh request id, sends
// the request on the process's stream of that kind and waits for the matching result or the end
// of the caller's Ctx, whichever comes first. No registry lock is held while waiting.
//
// A wait whose Ctx has no deadline (start-stream reloads, forwarded HTTP requests) is bounded by
// LinkOptions::max_wait: a process whose stream ends after the request went out never answers.
//
// Thread-safe; round trips are coroutines on the caller's executor and may run in any number at
// once, also against one process and one stream.

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/ctx.h"
#include "common/error.h"
#include "link/driver_cache.h"
#include "link/driver_error.h"
#include "link/registry.h"

namespace zolvex::link {

namespace asio = boost::asio;

struct LinkOptions {
  // Upper bound of a wait for a driver when the caller's Ctx has no deadline (Service.DriverWait).
  std::chrono::seconds max_wait{600};
};

// Codes of the round trips (all status 400).
inline constexpr int kCodeNoStream = 130010026;  // "服务为空"
inline constexpr int kCodeSend = 130010027;      // the send error's text
inline constexpr int kCodeTimeout = 130010028;   // "发送grpc请求响应超时"
inline constexpr int kCodeDecode = 130010029;    // the decoding error's text
inline constexpr int kCodeFailed = 130010030;    // the driver's "error" text

class Link {
 public:
  explicit Link(LinkOptions options = {});
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  ProjectService& Registry() { return registry_; }
  DriverCache& Cache() { return cache_; }
  ProjectDriverError& Errors() { return errors_; }
  const LinkOptions& Options() const { return options_; }

  // The configuration schema text of driver type `driver_id`, from any one connected process of
  // that type. Errors are plain texts ("服务为空", "请求错误, %s", "请求超时",
  // "序列化返回值错误, %s", the driver's "error", "返回数据格式非字符串"), except the registry's
  // ErrServiceNotFound().
  asio::awaitable<Result<std::string>> GrpcSchema(Ctx ctx, std::string project_id,
                                                  std::string driver_id);

  // The rest pick the process by service id and fail with ErrServiceNotFound() or the coded
  // errors above. Each returns the envelope's "result" on success (GrpcStart nothing).
  asio::awaitable<Status> GrpcStart(Ctx ctx, std::string project_id, std::string service_id,
                                    std::string config);
  asio::awaitable<Result<nlohmann::json>> GrpcRun(Ctx ctx, std::string project_id,
                                                  std::string service_id, std::string table_id,
                                                  std::string device_id, std::string serial_no,
                                                  std::string command);
  asio::awaitable<Result<nlohmann::json>> GrpcWriteTag(Ctx ctx, std::string project_id,
                                                       std::string service_id, std::string table_id,
                                                       std::string device_id, std::string serial_no,
                                                       std::string command);
  asio::awaitable<Result<nlohmann::json>> GrpcBatchRun(Ctx ctx, std::string project_id,
                                                       std::string service_id, std::string table_id,
                                                       std::vector<std::string> device_ids,
                                                       std::string serial_no, std::string command);
  asio::awaitable<Result<nlohmann::json>> GrpcDebug(Ctx ctx, std::string project_id,
                                                    std::string service_id, std::string data);
  asio::awaitable<Result<nlohmann::json>> GrpcHttpProxy(Ctx ctx, std::string project_id,
                                                        std::string service_id, std::string type,
                                                        std::string headers, std::string data);

  // One item per connected process of the project (duplicates included).
  std::vector<Driver> FindDrivers(const std::string& project_id);
  // Every connected process of the project.
  std::vector<ServicePtr> FindDriverService(const Ctx& ctx, const std::string& project_id);

 private:
  LinkOptions options_;
  ProjectService registry_;
  DriverCache cache_;
  ProjectDriverError errors_;
};

}  // namespace zolvex::link
