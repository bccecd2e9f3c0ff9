#pragma once

// DriverLink: how the rest of the service reaches connected driver processes. Business code holds
// this interface only; the registry of connections, the streams, the waiting requests and the wire
// messages stay inside the link.
//
// Round trips pick one connected process, send it one request under a fresh request id and wait
// for its result, or for the end of the caller's Ctx (deadline or cancellation), whichever comes
// first. A Ctx without a deadline is bounded by the link's own upper limit. They are coroutines on
// the caller's executor and may run in any number at once, also against one process. Every other
// operation is a short, non-blocking call. All of it is thread-safe.
//
// Errors: GrpcSchema fails with plain texts ("服务为空", "请求错误, <why>", "请求超时",
// "序列化返回值错误, <why>", the driver's "error" text, "返回数据格式非字符串"); the others with
// the status-400 codes below. Every round trip fails with kCodeServiceNotFound when no such
// process is connected, and a lookup never creates anything.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/ctx.h"
#include "common/error.h"
#include "link/identity.h"

namespace zolvex::link {

inline constexpr int kCodeServiceNotFound = 130010012;  // "未找到运行的驱动服务"
inline constexpr int kCodeNoStream = 130010026;         // "服务为空"
inline constexpr int kCodeSend = 130010027;             // the send error's text
inline constexpr int kCodeTimeout = 130010028;          // "发送grpc请求响应超时"
inline constexpr int kCodeDecode = 130010029;           // the decoding error's text
inline constexpr int kCodeFailed = 130010030;           // the driver's "error" text
// The process's stream holds as many unsent requests as it may: the driver does not read.
inline constexpr int kCodeBusy = 130010070;  // "驱动繁忙,请求队列已满"

// The configuration schema of a driver type, from any one connected process of that type.
struct SchemaRequest {
  std::string project;
  std::string driver;
};

// The configuration of a driver instance, pushed to its process.
struct StartRequest {
  std::string project;
  std::string service;
  std::string config;  // JSON
};

// A command on one device. A tag write has the same fields and goes down its own stream.
struct RunRequest {
  std::string project;
  std::string service;
  std::string table;
  std::string device;
  std::string serial;
  std::string payload;  // the command, JSON
};
struct WriteTagRequest {
  std::string project;
  std::string service;
  std::string table;
  std::string device;
  std::string serial;
  std::string payload;  // the tag write, JSON
};

// A command on many devices of one table.
struct BatchRunRequest {
  std::string project;
  std::string service;
  std::string table;
  std::vector<std::string> devices;
  std::string serial;
  std::string payload;  // the batch command, JSON
};

struct DebugRequest {
  std::string project;
  std::string service;
  std::string payload;
};

// An HTTP request forwarded to a driver.
struct HttpProxyRequest {
  std::string project;
  std::string service;
  std::string type;     // what kind of request it is, as the driver knows it
  std::string headers;  // JSON object: header name -> list of values
  std::string body;
};

// A connected driver process as the driver listing shows it.
struct DriverInfo {
  std::string id;    // driver type
  std::string name;  // display name
  bool operator==(const DriverInfo&) const = default;
};

// A connected driver process with the identity it announced.
struct ServiceInfo {
  MetaData meta;
  bool operator==(const ServiceInfo&) const = default;
};

// {"id": driver type, "name": display name}
inline void to_json(nlohmann::ordered_json& json, const DriverInfo& value) {
  json = nlohmann::ordered_json::object();
  json["id"] = value.id;
  json["name"] = value.name;
}

// {"projectId", "driverId", "driverName", "serviceId"}
inline void to_json(nlohmann::ordered_json& json, const MetaData& value) {
  json = nlohmann::ordered_json::object();
  json["projectId"] = value.project_id;
  json["driverId"] = value.driver_id;
  json["driverName"] = value.driver_name;
  json["serviceId"] = value.service_id;
}

// {"Deadline": "0001-01-01T00:00:00Z", "Meta": {...}}. The deadline is part of the form only;
// nothing sets it.
inline void to_json(nlohmann::ordered_json& json, const ServiceInfo& value) {
  json = nlohmann::ordered_json::object();
  json["Deadline"] = "0001-01-01T00:00:00Z";
  json["Meta"] = value.meta;
}

// The kind of an error recorded for a driver process; the values are those the heartbeat answer
// carries on the wire.
enum class DriverErrorCode {
  kSchema = 0,
  kStart = 1,
  kRun = 2,
  kWrite = 3,
  kBatchRun = 4,
  kDebug = 5,
  kHealth = 6,
};

struct DriverErrorItem {
  DriverErrorCode code = DriverErrorCode::kSchema;
  std::string message;
  bool operator==(const DriverErrorItem&) const = default;
};

class DriverLink {
 public:
  virtual ~DriverLink() = default;

  // The schema text; plain errors (see above).
  virtual boost::asio::awaitable<Result<std::string>> GrpcSchema(Ctx ctx,
                                                                 SchemaRequest request) = 0;
  // The rest address the process by service id and return the driver's "result" (GrpcStart
  // nothing), or the coded errors above.
  virtual boost::asio::awaitable<Status> GrpcStart(Ctx ctx, StartRequest request) = 0;
  virtual boost::asio::awaitable<Result<nlohmann::json>> GrpcRun(Ctx ctx, RunRequest request) = 0;
  virtual boost::asio::awaitable<Result<nlohmann::json>> GrpcWriteTag(Ctx ctx,
                                                                      WriteTagRequest request) = 0;
  virtual boost::asio::awaitable<Result<nlohmann::json>> GrpcBatchRun(Ctx ctx,
                                                                      BatchRunRequest request) = 0;
  virtual boost::asio::awaitable<Result<nlohmann::json>> GrpcDebug(Ctx ctx,
                                                                   DebugRequest request) = 0;
  virtual boost::asio::awaitable<Result<nlohmann::json>> GrpcHttpProxy(
      Ctx ctx, HttpProxyRequest request) = 0;

  // One item per connected process of the project (two processes of one type give two items), in
  // no defined order.
  virtual std::vector<DriverInfo> FindDrivers(const std::string& project_id) = 0;
  // Every connected process of the project, in no defined order.
  virtual std::vector<ServiceInfo> FindDriverService(const Ctx& ctx,
                                                     const std::string& project_id) = 0;
  // The connected process `service_id` of the project, or kCodeServiceNotFound.
  virtual Result<ServiceInfo> GetServiceById(const std::string& project_id,
                                             const std::string& service_id) = 0;

  // Records `error` for process `service_id` of the project; its next heartbeat hands it out.
  virtual void AddDriverError(const std::string& project_id, const std::string& service_id,
                              DriverErrorItem error) = 0;
};

}  // namespace zolvex::link
