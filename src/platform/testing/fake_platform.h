#pragma once

// A platform client for tests that answers from handlers the test arranges, one per operation
// name ("GetTableSchema", "QueryUser", ...). An operation with no handler fails with "unexpected
// platform call <name>", so a test sees at once which call it did not expect. Every call is
// recorded with its arguments in `calls`, in order.
//
// A handler gets the call's arguments as one JSON object (the parameter names of the client's
// operation, snake_case: "project_id", "table_id", "id", "query", "changes", ...) and returns the
// answer: `result` goes to the caller's ResultSink (null leaves it uncalled) and `count` is what
// the counting operations return. Not thread-safe: one test drives it from one coroutine at a time.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/client.h"

namespace zolvex::platform::testing {

struct FakeAnswer {
  nlohmann::json result;
  std::int64_t count = 0;
};

struct FakeCall {
  std::string name;
  nlohmann::json args;
};

class FakePlatform : public Client {
 public:
  using Handler = std::function<Result<FakeAnswer>(const nlohmann::json& args)>;

  // Handlers by operation name.
  std::map<std::string, Handler, std::less<>> on;
  std::vector<FakeCall> calls;

  // A handler that always answers `result` (and its size as the count when it is an array).
  static Handler Returns(nlohmann::json result) {
    return [result = std::move(result)](const nlohmann::json&) -> Result<FakeAnswer> {
      std::int64_t count = result.is_array() ? static_cast<std::int64_t>(result.size()) : 0;
      return FakeAnswer{result, count};
    };
  }
  // A handler that always fails with `message`.
  static Handler Fails(std::string message) {
    return [message = std::move(message)](const nlohmann::json&) -> Result<FakeAnswer> {
      return Fail(Error(message));
    };
  }

  // The calls of one operation, in order.
  std::vector<nlohmann::json> CallsOf(std::string_view name) const {
    std::vector<nlohmann::json> out;
    for (const auto& call : calls) {
      if (call.name == name) out.push_back(call.args);
    }
    return out;
  }

  asio::awaitable<Result<std::string>> GetToken(Ctx) override {
    auto answer = Answer("GetToken", nlohmann::json::object());
    if (!answer) co_return Fail(answer.error());
    co_return answer->result.is_string() ? answer->result.get<std::string>() : std::string("token");
  }
  asio::awaitable<Result<std::string>> GetTableSchema(Ctx, std::string project_id, std::string id,
                                                      ResultSink sink) override {
    co_return Raw("GetTableSchema", {{"project_id", project_id}, {"id", id}}, sink);
  }
  asio::awaitable<Status> FindTableCommandById(Ctx, std::string project_id, std::string id,
                                               ResultSink sink) override {
    co_return Sink("FindTableCommandById", {{"project_id", project_id}, {"id", id}}, sink);
  }
  asio::awaitable<Status> QueryTableSchemaDeviceByDriverAndGroup(Ctx, std::string project_id,
                                                                 std::string driver_id,
                                                                 std::string group_id,
                                                                 ResultSink sink) override {
    co_return Sink("QueryTableSchemaDeviceByDriverAndGroup",
                   {{"project_id", project_id}, {"driver_id", driver_id}, {"group_id", group_id}},
                   sink);
  }
  asio::awaitable<Status> QueryOnlyTableSchemaDeviceByDriverAndGroup(Ctx, std::string project_id,
                                                                     std::string driver_id,
                                                                     std::string group_id,
                                                                     ResultSink sink) override {
    co_return Sink("QueryOnlyTableSchemaDeviceByDriverAndGroup",
                   {{"project_id", project_id}, {"driver_id", driver_id}, {"group_id", group_id}},
                   sink);
  }
  asio::awaitable<Status> FindDevice(Ctx, std::string project_id, std::string driver_id,
                                     std::string group_id, std::string table_id,
                                     std::string device_id, ResultSink sink) override {
    co_return Sink("FindDevice",
                   {{"project_id", project_id},
                    {"driver_id", driver_id},
                    {"group_id", group_id},
                    {"table_id", table_id},
                    {"device_id", device_id}},
                   sink);
  }
  asio::awaitable<Result<std::int64_t>> QueryTableData(Ctx, std::string project_id,
                                                       std::string table_id, nlohmann::json query,
                                                       ResultSink sink) override {
    co_return Count("QueryTableData",
                    {{"project_id", project_id}, {"table_id", table_id}, {"query", query}}, sink);
  }
  asio::awaitable<Status> QueryTableDataByTableId(Ctx, std::string project_id, std::string table_id,
                                                  nlohmann::json query, ResultSink sink) override {
    co_return Sink("QueryTableDataByTableId",
                   {{"project_id", project_id}, {"table_id", table_id}, {"query", query}}, sink);
  }
  asio::awaitable<Result<std::string>> GetTableData(Ctx, std::string project_id,
                                                    std::string table_id, std::string id,
                                                    ResultSink sink) override {
    co_return Raw("GetTableData", {{"project_id", project_id}, {"table_id", table_id}, {"id", id}},
                  sink);
  }
  asio::awaitable<Status> FindTableDataCommandById(Ctx, std::string project_id,
                                                   std::string table_id, std::string id,
                                                   ResultSink sink) override {
    co_return Sink("FindTableDataCommandById",
                   {{"project_id", project_id}, {"table_id", table_id}, {"id", id}}, sink);
  }
  asio::awaitable<Status> UpdateTableData(Ctx, std::string project_id, std::string table_id,
                                          std::string id, nlohmann::json changes,
                                          ResultSink sink) override {
    co_return Sink(
        "UpdateTableData",
        {{"project_id", project_id}, {"table_id", table_id}, {"id", id}, {"changes", changes}},
        sink);
  }
  asio::awaitable<Result<std::string>> GetUser(Ctx, std::string project_id, std::string id,
                                               ResultSink sink) override {
    co_return Raw("GetUser", {{"project_id", project_id}, {"id", id}}, sink);
  }
  asio::awaitable<Status> QueryUser(Ctx, std::string project_id, nlohmann::json query,
                                    ResultSink sink) override {
    co_return Sink("QueryUser", {{"project_id", project_id}, {"query", query}}, sink);
  }
  asio::awaitable<Status> CreateLog(Ctx, std::string project_id, nlohmann::json record,
                                    ResultSink sink) override {
    co_return Sink("CreateLog", {{"project_id", project_id}, {"record", record}}, sink);
  }
  asio::awaitable<Result<std::int64_t>> QueryFlow(Ctx, std::string project_id, nlohmann::json query,
                                                  ResultSink sink) override {
    co_return Count("QueryFlow", {{"project_id", project_id}, {"query", query}}, sink);
  }
  asio::awaitable<Status> UpdateFlow(Ctx, std::string project_id, std::string id,
                                     nlohmann::json changes, ResultSink sink) override {
    co_return Sink("UpdateFlow", {{"project_id", project_id}, {"id", id}, {"changes", changes}},
                   sink);
  }
  asio::awaitable<Result<std::string>> Run(Ctx, std::string project_id, std::string config,
                                           std::string element, nlohmann::json variables) override {
    auto answer = Answer("Run", {{"project_id", project_id},
                                 {"config", config},
                                 {"element", element},
                                 {"variables", variables}});
    if (!answer) co_return Fail(answer.error());
    co_return answer->result.is_string() ? answer->result.get<std::string>() : std::string("job");
  }

 private:
  Result<FakeAnswer> Answer(std::string_view name, nlohmann::json args) {
    calls.push_back(FakeCall{std::string(name), args});
    auto handler = on.find(name);
    if (handler == on.end()) return Fail(Error("unexpected platform call " + std::string(name)));
    return handler->second(args);
  }
  static Status Deliver(const FakeAnswer& answer, const ResultSink& sink) {
    if (answer.result.is_null() || !sink) return {};
    if (auto done = sink(answer.result.dump()); !done) {
      return Fail(Error("解析请求结果错误, " + done.error().Text()));
    }
    return {};
  }
  Status Sink(std::string_view name, nlohmann::json args, const ResultSink& sink) {
    auto answer = Answer(name, std::move(args));
    if (!answer) return Fail(answer.error());
    return Deliver(*answer, sink);
  }
  Result<std::string> Raw(std::string_view name, nlohmann::json args, const ResultSink& sink) {
    auto answer = Answer(name, std::move(args));
    if (!answer) return Fail(answer.error());
    if (auto done = Deliver(*answer, sink); !done) return Fail(done.error());
    return answer->result.is_null() ? std::string() : answer->result.dump();
  }
  Result<std::int64_t> Count(std::string_view name, nlohmann::json args, const ResultSink& sink) {
    auto answer = Answer(name, std::move(args));
    if (!answer) return Fail(answer.error());
    if (auto done = Deliver(*answer, sink); !done) return Fail(done.error());
    return answer->count;
  }
};

}  // namespace zolvex::platform::testing
