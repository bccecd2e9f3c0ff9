#pragma once

// The platform client: the one object through which the service calls the platform's core,
// tenant ("spm"), flow and flow-engine services over gRPC (contract: docs/platform-contract.md).
//
// Each operation hides one remote method: it checks its arguments (before any connection is
// opened), sends the project in "x-request-project" ("default" when empty) and the access token in
// "authorization", and checks the answer: a transport failure reads "请求错误, <reason>"; an
// answer whose `status` is false is an error whose message is the answer's `info` and whose text
// is "响应不成功, <detail>". The JSON result is handed to the caller's ResultSink (see Into); an
// empty result leaves it uncalled; a sink failure reads "解析请求结果错误, <reason>".
//
// Errors carry only a message (no HTTP status, no application code) unless said otherwise. A
// service that cannot be reached (no instance registered, the connection refused or lost) is the
// same text wrapped as status 503, code kCodePlatformUnavailable, "平台服务不可用: <service>",
// which answers show whatever code the caller wraps it with (common/unavailable.h).
//
// Thread-safety: one client serves every caller at once. Operations are coroutines: they resume
// on the awaiting coroutine's executor and never block it. Each call is bounded by the caller's
// Ctx and by the `Timeout` setting, whichever ends first; cancelling the Ctx cancels the call.
//
// This header pulls in Boost.Asio's awaitable and nlohmann/json.hpp.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/ctx.h"
#include "common/error.h"
#include "common/json.h"

namespace zolvex::platform {

namespace asio = boost::asio;

// Receives the JSON `result` of an answer. A failure becomes "解析请求结果错误, <its text>".
using ResultSink = std::function<Status(std::string_view json)>;

// A sink that decodes the result into `out` with nlohmann's from_json. `out` must outlive the call.
template <class T>
ResultSink Into(T& out) {
  return [&out](std::string_view json) -> Status {
    try {
      nlohmann::json::parse(json).get_to(out);
      return {};
    } catch (const nlohmann::json::exception& e) {
      return Fail(Error(e.what()));
    }
  };
}

// A sink that keeps the result as JSON, read by the service's parser (ParseJson). `out` must
// outlive the call.
inline ResultSink KeepJson(nlohmann::json& out) {
  return [&out](std::string_view json) -> Status {
    auto value = ParseJson(json);
    if (!value) return Fail(std::move(value.error()));
    out = std::move(*value);
    return {};
  };
}

// Registry names of the remote services.
inline constexpr std::string_view kCoreService = "core";
inline constexpr std::string_view kTenantService = "spm";
inline constexpr std::string_view kFlowService = "flow";
inline constexpr std::string_view kEngineService = "flow-engine";

class Client {
 public:
  virtual ~Client() = default;

  // The current access token, fetched when none is cached or the cached one has expired. One
  // fetch serves every caller waiting meanwhile. Errors: "未知ak、sk类型" (the `Type` setting is
  // neither "tenant" nor "project"), "获取token客户端错误,<reason>" (no connection),
  // "请求token错误, <reason>" (transport), "响应token不成功, <info> <detail>" (status false),
  // "解析 token 请求结果错误, <reason>" (the result is not a token).
  virtual asio::awaitable<Result<std::string>> GetToken(Ctx ctx) = 0;

  // ---- core.TableSchemaService ----------------------------------------------------------------

  // The table definition; returns the raw result too. "id为空" for an empty id.
  virtual asio::awaitable<Result<std::string>> GetTableSchema(Ctx ctx, std::string project_id,
                                                              std::string id,
                                                              ResultSink result = {}) = 0;
  // The commands defined on the table. "id为空" for an empty id.
  virtual asio::awaitable<Status> FindTableCommandById(Ctx ctx, std::string project_id,
                                                       std::string id, ResultSink result = {}) = 0;
  // The tables, with their devices, that a driver instance group serves. "实例组ID为空".
  virtual asio::awaitable<Status> QueryTableSchemaDeviceByDriverAndGroup(
      Ctx ctx, std::string project_id, std::string driver_id, std::string group_id,
      ResultSink result = {}) = 0;
  // The same tables without device details. "实例组ID为空".
  virtual asio::awaitable<Status> QueryOnlyTableSchemaDeviceByDriverAndGroup(
      Ctx ctx, std::string project_id, std::string driver_id, std::string group_id,
      ResultSink result = {}) = 0;
  // One device's configuration. "实例组ID为空", "设备ID为空".
  virtual asio::awaitable<Status> FindDevice(Ctx ctx, std::string project_id, std::string driver_id,
                                             std::string group_id, std::string table_id,
                                             std::string device_id, ResultSink result = {}) = 0;

  // ---- core.TableDataService ------------------------------------------------------------------

  // The matching records; returns the answer's `count`. "表为空".
  virtual asio::awaitable<Result<std::int64_t>> QueryTableData(Ctx ctx, std::string project_id,
                                                               std::string table_id,
                                                               nlohmann::json query,
                                                               ResultSink result = {}) = 0;
  // "记录id为空" for an empty table id.
  virtual asio::awaitable<Status> QueryTableDataByTableId(Ctx ctx, std::string project_id,
                                                          std::string table_id,
                                                          nlohmann::json query,
                                                          ResultSink result = {}) = 0;
  // One record; returns the raw result too. "表为空", "id为空".
  virtual asio::awaitable<Result<std::string>> GetTableData(Ctx ctx, std::string project_id,
                                                            std::string table_id, std::string id,
                                                            ResultSink result = {}) = 0;
  // The commands of one record. "表或记录id为空".
  virtual asio::awaitable<Status> FindTableDataCommandById(Ctx ctx, std::string project_id,
                                                           std::string table_id, std::string id,
                                                           ResultSink result = {}) = 0;
  // Changes one record. "表为空", "更新数据为空" (null changes), "id为空",
  // "marshal 更新数据为空" (changes that cannot be written as JSON).
  virtual asio::awaitable<Status> UpdateTableData(Ctx ctx, std::string project_id,
                                                  std::string table_id, std::string id,
                                                  nlohmann::json changes,
                                                  ResultSink result = {}) = 0;

  // ---- core.UserService, core.LogService ------------------------------------------------------

  // One user; returns the raw result too. "id为空".
  virtual asio::awaitable<Result<std::string>> GetUser(Ctx ctx, std::string project_id,
                                                       std::string id, ResultSink result = {}) = 0;
  // "序列化查询参数为空, <reason>" for a query that cannot be written as JSON.
  virtual asio::awaitable<Status> QueryUser(Ctx ctx, std::string project_id, nlohmann::json query,
                                            ResultSink result = {}) = 0;
  // Writes one operation-log entry. "插入数据为空" (null record), "marshal 插入数据为空".
  virtual asio::awaitable<Status> CreateLog(Ctx ctx, std::string project_id, nlohmann::json record,
                                            ResultSink result = {}) = 0;

  // ---- flow.FlowService, engine.EngineService -------------------------------------------------

  // The matching flow records; returns the answer's `count`. "序列化查询参数为空, <reason>".
  virtual asio::awaitable<Result<std::int64_t>> QueryFlow(Ctx ctx, std::string project_id,
                                                          nlohmann::json query,
                                                          ResultSink result = {}) = 0;
  // Changes one flow record. "id为空", "序列化更新数据为空".
  virtual asio::awaitable<Status> UpdateFlow(Ctx ctx, std::string project_id, std::string id,
                                             nlohmann::json changes, ResultSink result = {}) = 0;
  // Starts a flow run and returns the job id. The project is sent as given (also when empty).
  // "序列化变量错误,<reason>", "获取客户端错误,<reason>", "流程执行错误,<reason>".
  virtual asio::awaitable<Result<std::string>> Run(Ctx ctx, std::string project_id,
                                                   std::string config, std::string element,
                                                   nlohmann::json variables) = 0;
};

}  // namespace zolvex::platform
