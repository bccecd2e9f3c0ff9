#include "events/event_model.h"

#include "common/ids.h"
#include "common/time_text.h"
#include "records/descriptors.h"

namespace zolvex::events {

Status ReadEventTimeFilter(nlohmann::json& filter) {
  if (!filter.is_object()) return {};
  auto time = filter.find("time");
  if (time == filter.end() || !time->is_object()) return {};
  for (auto& [op, value] : time->items()) {
    if (!value.is_string()) continue;
    auto parsed = ParseDateTime(value.get<std::string>());
    if (!parsed) return Fail(Errorf("时间范围字段格式错误:{}", parsed.error().Text()));
    value = FormatDateTime(*parsed);
  }
  return {};
}

DriverEventModel::DriverEventModel(store::Client& store) : store_(store) {}

asio::awaitable<Status> DriverEventModel::Create(Ctx ctx, std::string project,
                                                 records::DriverEvent* record) {
  if (record == nullptr) co_return Fail(FailWithCode(records::kCodeEventEmpty, "数据为空"));
  if (record->id.empty()) record->id = NewObjectId();
  store::Row row = record->ToRow();
  auto saved = co_await store_.Save(std::move(ctx), std::move(project), records::DriverEventTable(),
                                    std::move(row));
  if (!saved) co_return Fail(std::move(saved.error()));
  co_return Status{};
}

asio::awaitable<Result<std::int64_t>> DriverEventModel::Update(Ctx ctx, std::string project,
                                                               std::string id,
                                                               records::DriverEvent record) {
  record.id = id;
  store::Row row = record.ToRow();
  co_return co_await store_.UpdateByID(std::move(ctx), std::move(project),
                                       records::DriverEventTable(), std::move(id), std::move(row));
}

asio::awaitable<Result<std::int64_t>> DriverEventModel::Replace(Ctx ctx, std::string project,
                                                                std::string id,
                                                                records::DriverEvent record) {
  record.id = id;
  store::Row row = record.ToRow();
  co_return co_await store_.ReplaceByID(std::move(ctx), std::move(project),
                                        records::DriverEventTable(), std::move(id), std::move(row));
}

asio::awaitable<Status> DriverEventModel::Delete(Ctx ctx, std::string project, std::string id) {
  co_return co_await store_.DeleteByID(std::move(ctx), std::move(project),
                                       records::DriverEventTable(), std::move(id));
}

asio::awaitable<Result<records::DriverEvent>> DriverEventModel::Get(Ctx ctx, std::string project,
                                                                    std::string id) {
  auto row = co_await store_.FindByID(std::move(ctx), std::move(project),
                                      records::DriverEventTable(), std::move(id));
  if (!row) co_return Fail(std::move(row.error()));
  co_return *row ? records::DriverEvent::FromRow(**row) : records::DriverEvent{};
}

asio::awaitable<Result<EventPage>> DriverEventModel::Query(Ctx ctx, std::string project,
                                                           store::QueryOption option) {
  if (Status read = ReadEventTimeFilter(option.filter); !read) {
    co_return Fail(std::move(read.error()));
  }
  if (!option.project.is_object()) option.project = nlohmann::json::object();
  auto found =
      co_await store_.FindFilter(std::move(ctx), std::move(project), records::DriverEventTable(),
                                 std::move(option), store::Destination::kRecord);
  if (!found) co_return Fail(std::move(found.error()));
  EventPage page;
  page.count = found->count;
  page.items.reserve(found->rows.size());
  for (const auto& row : found->rows) page.items.push_back(records::DriverEvent::FromRow(row));
  co_return page;
}

}  // namespace zolvex::events
