/*
 * Binds the generic record model to the instruct and status-line tables, giving each its own error
 * codes for a missing record and an unreadable time filter. The log model also writes and reads
 * the relation table through the same store, naming that table's descriptor in each call.
 */
#include "instructs/instruct_model.h"

#include "records/descriptors.h"

namespace zolvex::instructs {

DriverInstructModel::DriverInstructModel(store::Client& store)
    : RecordModel(store, records::DriverInstructTable(),
                  {.empty_record = kCodeInstructEmpty, .time_filter = kCodeInstructTimeFilter}) {}

DriverInstructLogModel::DriverInstructLogModel(store::Client& store)
    : RecordModel(store, records::DriverInstructLogTable(),
                  {.empty_record = kCodeLogEmpty, .time_filter = kCodeLogTimeFilter}) {}

asio::awaitable<Status> DriverInstructLogModel::CreateInstructLogRelation(
    Ctx ctx, std::string project, records::DriverInstructRelation* relation) {
  if (relation == nullptr) co_return Fail(FailWithCode(kCodeRelationEmpty, "关系数据为空"));
  // The id is set before ToRow so that the stored row carries it; being written into the caller's
  // object, it stays there even when the save fails.
  if (relation->id.empty()) relation->id = NewObjectId();
  store::Row row = relation->ToRow();
  auto saved = co_await store_.Save(std::move(ctx), std::move(project),
                                    records::DriverInstructRelationTable(), std::move(row));
  if (!saved) co_return Fail(std::move(saved.error()));
  co_return Status{};
}

asio::awaitable<Result<records::Page<records::DriverInstructRelation>>>
DriverInstructLogModel::QueryRelations(Ctx ctx, std::string project, store::QueryOption option) {
  co_return co_await Find<records::DriverInstructRelation>(std::move(ctx), std::move(project),
                                                           records::DriverInstructRelationTable(),
                                                           std::move(option));
}

}  // namespace zolvex::instructs
