#pragma once

// The record layer shared by the instruct, status-line and event models and the archive reads: one
// table of the generic store, its stored form `Entity` (ToRow/FromRow) and the listing rules of
// these tables.
//
// Threading and Ctx as the store's (store/store.h): operations are coroutines, the model is
// shared by every caller and keeps no state of its own.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/ids.h"
#include "records/time_filter.h"
#include "store/store.h"

namespace zolvex::records {

namespace asio = boost::asio;

template <class Entity>
struct Page {
  std::int64_t count = 0;  // all matching records with "withCount"/"withoutBody", else 0
  std::vector<Entity> items;
};

// The matching rows of `table` read as `Record`s (FromRow).
template <class Record>
asio::awaitable<Result<Page<Record>>> FindRecords(store::Client& store, Ctx ctx,
                                                  std::string project,
                                                  const store::TableDesc& table,
                                                  store::QueryOption option) {
  auto found = co_await store.FindFilter(std::move(ctx), std::move(project), table,
                                         std::move(option), store::Destination::kRecord);
  if (!found) co_return Fail(std::move(found.error()));
  Page<Record> page;
  page.count = found->count;
  page.items.reserve(found->rows.size());
  for (const auto& row : found->rows) page.items.push_back(Record::FromRow(row));
  co_return page;
}

// The error codes and listing rules of one model.
struct ModelCodes {
  int empty_record;  // Create without a record ("数据为空")
  // A "time" filter text that is no date-time: wrapped with this code; 0 answers the plain error
  // "时间范围字段格式错误:<cause>".
  int time_filter;
  // "id" is among the projected columns of every listing that does not group.
  bool always_id = true;
};

template <class Entity>
class RecordModel {
 public:
  RecordModel(store::Client& store, const store::TableDesc& table, ModelCodes codes)
      : store_(store), table_(table), codes_(codes) {}

  // Stores `record` (nullptr fails with the model's empty-record code). An empty id is replaced by
  // a new ObjectId, written back into `record`, which must outlive the call.
  asio::awaitable<Status> Create(Ctx ctx, std::string project, Entity* record) {
    if (record == nullptr) co_return Fail(FailWithCode(codes_.empty_record, "数据为空"));
    if (record->id.empty()) record->id = NewObjectId();
    store::Row row = record->ToRow();
    auto saved = co_await store_.Save(std::move(ctx), std::move(project), table_, std::move(row));
    if (!saved) co_return Fail(std::move(saved.error()));
    co_return Status{};
  }

  // Writes the record's set fields to the row `id`; an unknown id changes nothing.
  asio::awaitable<Result<std::int64_t>> Update(Ctx ctx, std::string project, std::string id,
                                               Entity record) {
    record.id = id;
    store::Row row = record.ToRow();
    co_return co_await store_.UpdateByID(std::move(ctx), std::move(project), table_, std::move(id),
                                         std::move(row));
  }

  // Writes every column to the row `id`, or inserts the record under `id` when there is none.
  asio::awaitable<Result<std::int64_t>> Replace(Ctx ctx, std::string project, std::string id,
                                                Entity record) {
    record.id = id;
    store::Row row = record.ToRow();
    co_return co_await store_.ReplaceByID(std::move(ctx), std::move(project), table_, std::move(id),
                                          std::move(row));
  }

  asio::awaitable<Status> Delete(Ctx ctx, std::string project, std::string id) {
    co_return co_await store_.DeleteByID(std::move(ctx), std::move(project), table_, std::move(id));
  }

  // The record with that id; an unknown id yields an empty record (empty id). A project or table
  // not created yet fails with ErrNotFound (100030002).
  asio::awaitable<Result<Entity>> Get(Ctx ctx, std::string project, std::string id) {
    auto row = co_await store_.FindByID(std::move(ctx), std::move(project), table_, std::move(id));
    if (!row) co_return Fail(std::move(row.error()));
    co_return *row ? Entity::FromRow(**row) : Entity{};
  }

  // The listing: the texts of a "time" operator object are read as local date-times (failure:
  // the model's time-filter rule), and with `always_id` "id" is among the projected columns unless
  // the option groups, so a listing without "project" returns bare ids.
  asio::awaitable<Result<Page<Entity>>> Query(Ctx ctx, std::string project,
                                              store::QueryOption option) {
    if (Status read = ReadTimeTexts(option.filter); !read) {
      co_return Fail(codes_.time_filter != 0
                         ? WrapWithCode(read.error(), codes_.time_filter)
                         : Errorf("时间范围字段格式错误:{}", read.error().Text()));
    }
    if (!option.project.is_object()) option.project = nlohmann::json::object();
    if (codes_.always_id && option.group_by.empty()) option.project["id"] = 1;
    co_return co_await Find(std::move(ctx), std::move(project), table_, std::move(option));
  }

 protected:
  template <class Record = Entity>
  asio::awaitable<Result<Page<Record>>> Find(Ctx ctx, std::string project,
                                             const store::TableDesc& table,
                                             store::QueryOption option) {
    co_return co_await FindRecords<Record>(store_, std::move(ctx), std::move(project), table,
                                           std::move(option));
  }

  store::Client& store_;

 private:
  const store::TableDesc& table_;
  const ModelCodes codes_;
};

}  // namespace zolvex::records
