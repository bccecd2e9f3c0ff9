/*
 * Turns API schemas into stored instructs and back, and completes what it reads with data from the
 * platform. Writes convert the schema first, so one that cannot become an entity is refused before
 * the store is called. A single instruct is filled in step by step with its table, first record
 * and user, and one failed platform call fails the whole read. A page is converted item by item
 * and then handed to the shared enrichment.
 */
#include "instructs/driver_instruct.h"

#include "common/json.h"
#include "instructs/listing_filter.h"
#include "log/log.h"
#include "platform/client.h"

namespace zolvex::instructs {
using nlohmann::json;
using records::DriverInstructSchema;

// `lines_` holds two functions that capture `logs` by reference and return the model's own
// awaitable, so relations and lines are read only when the enrichment awaits them.
DriverInstruct::DriverInstruct(DriverInstructModel& instructs, DriverInstructLogModel& logs,
                               platform::Client& platform)
    : instructs_(instructs),
      platform_(platform),
      lines_{.relations =
                 [&logs](const Ctx& ctx, const std::string& project, store::QueryOption option) {
                   return logs.QueryRelations(ctx, project, std::move(option));
                 },
             .lines =
                 [&logs](const Ctx& ctx, const std::string& project, store::QueryOption option) {
                   return logs.Query(ctx, project, std::move(option));
                 }} {}

asio::awaitable<Result<std::string>> DriverInstruct::Create(Ctx ctx, std::string project,
                                                            DriverInstructSchema schema) {
  auto entity = schema.ToEntity();
  if (!entity) co_return Fail(std::move(entity.error()));
  // The entity goes in by pointer and its id is read only after the await, which lets the model
  // fill in an id that the schema lacked.
  Status created = co_await instructs_.Create(std::move(ctx), std::move(project), &*entity);
  if (!created) co_return Fail(std::move(created.error()));
  co_return entity->id;
}

asio::awaitable<Status> DriverInstruct::Update(Ctx ctx, std::string project, std::string id,
                                               DriverInstructSchema schema) {
  auto entity = schema.ToEntity();
  if (!entity) co_return Fail(std::move(entity.error()));
  auto updated = co_await instructs_.Update(std::move(ctx), std::move(project), std::move(id),
                                            std::move(*entity));
  if (!updated) co_return Fail(std::move(updated.error()));
  co_return Status{};
}

asio::awaitable<Status> DriverInstruct::Replace(Ctx ctx, std::string project, std::string id,
                                                DriverInstructSchema schema) {
  auto entity = schema.ToEntity();
  if (!entity) co_return Fail(std::move(entity.error()));
  auto replaced = co_await instructs_.Replace(std::move(ctx), std::move(project), std::move(id),
                                              std::move(*entity));
  if (!replaced) co_return Fail(std::move(replaced.error()));
  co_return Status{};
}

asio::awaitable<Status> DriverInstruct::Delete(Ctx ctx, std::string project, std::string id) {
  co_return co_await instructs_.Delete(std::move(ctx), std::move(project), std::move(id));
}

asio::awaitable<Result<DriverInstructSchema>> DriverInstruct::Get(Ctx ctx, std::string project,
                                                                  std::string id) {
  // `ctx` and `project` are passed without a move because the platform calls below need them
  // again.
  auto entity = co_await instructs_.Get(ctx, project, std::move(id));
  if (!entity) co_return Fail(std::move(entity.error()));
  DriverInstructSchema schema;
  if (Status converted = schema.FromEntity(&*entity); !converted) {
    co_return Fail(std::move(converted.error()));
  }

  // The lookups take their ids from `entity`, since `schema.table` is overwritten by the fetched
  // record and no longer serves as an id.
  if (!entity->table.empty()) {
    json table;
    auto sink = platform::KeepJson(table);
    auto got = co_await platform_.GetTableSchema(ctx, project, entity->table, std::move(sink));
    if (!got) co_return Fail(WrapWithCode(got.error(), kCodeGetTable));
    schema.table = std::move(table);
  }
  if (schema.table_data && !schema.table_data->empty()) {
    // A record is looked up within its table, so record ids without a table are refused before the
    // platform is asked.
    if (entity->table.empty()) {
      co_return Fail(FailWithCode(kCodeNoTableForData, "查询驱动日志所属表记录的表为空"));
    }
    // Only element 0 is fetched: of records r1 and r2, r1 is replaced by its full record and r2
    // stays as the conversion left it.
    json record;
    auto sink = platform::KeepJson(record);
    auto got = co_await platform_.GetTableData(ctx, project, entity->table,
                                               IdOf((*schema.table_data)[0]), std::move(sink));
    if (!got) co_return Fail(WrapWithCode(got.error(), kCodeGetTableData));
    (*schema.table_data)[0] = std::move(record);
  }
  if (!entity->user.empty()) {
    json user;
    auto sink = platform::KeepJson(user);
    auto got = co_await platform_.GetUser(ctx, project, entity->user, std::move(sink));
    if (!got) co_return Fail(WrapWithCode(got.error(), kCodeUser));
    schema.user = std::move(user);
  }
  co_return schema;
}

asio::awaitable<Result<InstructListing>> DriverInstruct::Query(Ctx ctx, std::string project,
                                                               store::QueryOption option) {
  // Both filter steps must come before the query, which takes `option` by move.
  if (Status read = records::ReadTimeTexts(option.filter); !read) {
    co_return Fail(WrapWithCode(read.error(), kCodeListingTimeFilter));
  }
  MatchRecordIds(option.filter);
  auto page = co_await instructs_.Query(ctx, project, std::move(option));
  if (!page) co_return Fail(std::move(page.error()));

  InstructListing listing;
  listing.count = page->count;
  // Sized once, before the conversion: the enrichment keeps pointers to these elements, so the
  // vector must not grow while it runs.
  listing.items.resize(page->items.size());
  for (std::size_t i = 0; i < page->items.size(); ++i) {
    if (Status converted = listing.items[i].FromEntity(&page->items[i]); !converted) {
      co_return Fail(std::move(converted.error()));
    }
  }
  Status enriched = co_await EnrichInstructs(ctx, project, platform_, lines_, listing.items);
  if (!enriched) co_return Fail(std::move(enriched.error()));
  co_return listing;
}

}  // namespace zolvex::instructs
