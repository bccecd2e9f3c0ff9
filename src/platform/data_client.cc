/*
 * Forwards flow queries, flow updates and table-record reads to the platform client and puts a
 * heading before the text of an error. Query and Update look at the kind first and reach the
 * client only for flows; GetData has no kind and always calls it. Arguments are moved through, and
 * decoded results reach the caller by way of the sink.
 */
#include "platform/data_client.h"

#include <fmt/format.h>

namespace zolvex::platform {

asio::awaitable<Result<std::int64_t>> DataAquisitionClient::Query(Ctx ctx, std::string kind,
                                                                  std::string project_id,
                                                                  nlohmann::json query,
                                                                  ResultSink result) {
  if (kind != kFlowKind) co_return std::int64_t{0};
  auto count = co_await client_.QueryFlow(std::move(ctx), std::move(project_id), std::move(query),
                                          std::move(result));
  // Builds a new error from the text alone, so callers should not expect the client's status or
  // code in it.
  if (!count) co_return Fail(Errorf("调用流程grpc错误,{}", count.error().Text()));
  co_return *count;
}

asio::awaitable<Status> DataAquisitionClient::Update(Ctx ctx, std::string kind,
                                                     std::string project_id, std::string id,
                                                     nlohmann::json changes, ResultSink result) {
  if (kind != kFlowKind) co_return Status{};
  auto updated = co_await client_.UpdateFlow(std::move(ctx), std::move(project_id), std::move(id),
                                             std::move(changes), std::move(result));
  if (!updated) co_return Fail(Errorf("调用流程修改grpc错误,{}", updated.error().Text()));
  co_return Status{};
}

asio::awaitable<Status> DataAquisitionClient::GetData(Ctx ctx, std::string project_id,
                                                      std::string table_id, std::string id,
                                                      ResultSink result) {
  // The raw JSON text in the client's result is dropped; callers get the record only through
  // `result`.
  auto data = co_await client_.GetTableData(std::move(ctx), std::move(project_id),
                                            std::move(table_id), std::move(id), std::move(result));
  if (!data) co_return Fail(Errorf("调用表记录详情grpc错误,{}", data.error().Text()));
  co_return Status{};
}

}  // namespace zolvex::platform
