#pragma once

// DataAquisitionClient: the data client of the flow triggers and the table-record cache, a thin
// dispatcher over the platform client that routes by record kind and heads the client's error
// text with its own. Its failures are plain errors ("调用流程grpc错误,<client error>", ...).
// A record kind it does not route does nothing and reports no error.
//
// Thread-safe as the client is; the client must outlive it.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/client.h"

namespace zolvex::platform {

// The record kind of the flow records.
inline constexpr std::string_view kFlowKind = "flow";

class DataAquisitionClient {
 public:
  explicit DataAquisitionClient(Client& client) : client_(client) {}

  // Kind "flow": QueryFlow; returns the count ("调用流程grpc错误,%s"). Other kinds: 0.
  asio::awaitable<Result<std::int64_t>> Query(Ctx ctx, std::string kind, std::string project_id,
                                              nlohmann::json query, ResultSink result = {});
  // Kind "flow": UpdateFlow ("调用流程修改grpc错误,%s"). Other kinds: nothing.
  asio::awaitable<Status> Update(Ctx ctx, std::string kind, std::string project_id, std::string id,
                                 nlohmann::json changes, ResultSink result = {});
  // One table record: GetTableData ("调用表记录详情grpc错误,%s").
  asio::awaitable<Status> GetData(Ctx ctx, std::string project_id, std::string table_id,
                                  std::string id, ResultSink result = {});

 private:
  Client& client_;
};

inline asio::awaitable<Result<std::int64_t>> DataAquisitionClient::Query(Ctx ctx, std::string kind,
                                                                         std::string project_id,
                                                                         nlohmann::json query,
                                                                         ResultSink result) {
  if (kind != kFlowKind) co_return std::int64_t{0};
  auto count = co_await client_.QueryFlow(std::move(ctx), std::move(project_id), std::move(query),
                                          std::move(result));
  if (!count) co_return Fail(Errorf("调用流程grpc错误,{}", count.error().Text()));
  co_return *count;
}

inline asio::awaitable<Status> DataAquisitionClient::Update(Ctx ctx, std::string kind,
                                                            std::string project_id, std::string id,
                                                            nlohmann::json changes,
                                                            ResultSink result) {
  if (kind != kFlowKind) co_return Status{};
  auto updated = co_await client_.UpdateFlow(std::move(ctx), std::move(project_id), std::move(id),
                                             std::move(changes), std::move(result));
  if (!updated) co_return Fail(Errorf("调用流程修改grpc错误,{}", updated.error().Text()));
  co_return Status{};
}

inline asio::awaitable<Status> DataAquisitionClient::GetData(Ctx ctx, std::string project_id,
                                                             std::string table_id, std::string id,
                                                             ResultSink result) {
  auto data = co_await client_.GetTableData(std::move(ctx), std::move(project_id),
                                            std::move(table_id), std::move(id), std::move(result));
  if (!data) co_return Fail(Errorf("调用表记录详情grpc错误,{}", data.error().Text()));
  co_return Status{};
}

}  // namespace zolvex::platform
