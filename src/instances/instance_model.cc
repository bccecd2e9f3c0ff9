/*
 * Turns driver instance records into store rows and back, and joins user details from the platform
 * into listings. The two checks count matching rows and write nothing; Create does not call them,
 * so a caller runs them before it stores. Query is the one path that touches both services: it
 * splits the projection, reads the rows, gathers distinct user ids, then asks the platform once
 * and merges the answer by id.
 */
#include "instances/instance_model.h"

#include <set>

#include "common/ids.h"
#include "instances/projection.h"
#include "platform/client.h"
#include "records/convert.h"
#include "records/descriptors.h"

namespace zolvex::instances {
namespace {

using records::DriverInstance;
using records::DriverInstanceSchema;
using records::FailField;
using records::WrapField;

// Serves the blank checks below: a text of blanks alone, such as " \t", comes back empty. Once a
// first non-blank is found a last one exists too, so `end` needs no test; "  ab " gives begin 2,
// end 3 and length 2.
std::string Trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  auto begin = text.find_first_not_of(kBlank);
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(kBlank);
  return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace

asio::awaitable<Result<std::int64_t>> DriverInstanceModel::CountWhere(Ctx ctx, std::string project,
                                                                      nlohmann::json filter) {
  store::QueryOption option;
  option.filter = std::move(filter);
  co_return co_await store_.Count(std::move(ctx), std::move(project),
                                  records::DriverInstanceTable(), std::move(option));
}

asio::awaitable<Status> DriverInstanceModel::CheckID(Ctx ctx, std::string project, std::string id) {
  if (Trim(id).empty()) co_return Fail(FailField(kCodeIdEmpty, "id", "驱动实例编号为空"));
  nlohmann::json filter = nlohmann::json::object();
  filter["id"] = id;
  auto count = co_await CountWhere(std::move(ctx), std::move(project), std::move(filter));
  // A failed count has its own code, so a store failure is not taken for a free id.
  if (!count) co_return Fail(WrapField(count.error(), "id", kCodeIdCount));
  if (*count > 0) co_return Fail(FailField(kCodeIdTaken, "id", "驱动实例编号已被占用"));
  co_return Status{};
}

asio::awaitable<Status> DriverInstanceModel::CheckName(Ctx ctx, std::string project, std::string id,
                                                       std::string name) {
  if (Trim(name).empty()) co_return Fail(FailField(kCodeNameEmpty, "name", "驱动实例名称为空"));
  nlohmann::json filter = nlohmann::json::object();
  // Both keys must hold together: another row with this name counts, the instance's own row does
  // not. That lets an update keep its name. The nested brackets build {"id": {"$not": id}, "name":
  // name}.
  filter["id"]["$not"] = id;
  filter["name"] = name;
  auto count = co_await CountWhere(std::move(ctx), std::move(project), std::move(filter));
  if (!count) co_return Fail(WrapField(count.error(), "name", kCodeNameCount));
  if (*count > 0) co_return Fail(FailField(kCodeNameTaken, "name", "驱动实例名称已被占用"));
  co_return Status{};
}

asio::awaitable<Status> DriverInstanceModel::Create(Ctx ctx, std::string project,
                                                    DriverInstance* record) {
  if (record == nullptr) co_return Fail(FailWithCode(kCodeEmptyRecord, "数据为空"));
  // The id goes into the caller's record before the row is built, so both carry the same value.
  if (record->id.empty()) record->id = NewObjectId();
  store::Row row = record->ToRow();
  auto saved = co_await store_.Save(std::move(ctx), std::move(project),
                                    records::DriverInstanceTable(), std::move(row));
  if (!saved) co_return Fail(std::move(saved.error()));
  co_return Status{};
}

asio::awaitable<Result<std::int64_t>> DriverInstanceModel::Update(Ctx ctx, std::string project,
                                                                  std::string id,
                                                                  DriverInstance record) {
  // Overrides whatever id the record brought, so the row cannot disagree with the id it is written
  // under. `id` is copied because the store call still needs it.
  record.id = id;
  store::Row row = record.ToRow();
  co_return co_await store_.UpdateByID(std::move(ctx), std::move(project),
                                       records::DriverInstanceTable(), std::move(id),
                                       std::move(row));
}

asio::awaitable<Result<std::int64_t>> DriverInstanceModel::Replace(Ctx ctx, std::string project,
                                                                   std::string id,
                                                                   DriverInstance record) {
  record.id = id;
  store::Row row = record.ToRow();
  co_return co_await store_.ReplaceByID(std::move(ctx), std::move(project),
                                        records::DriverInstanceTable(), std::move(id),
                                        std::move(row));
}

asio::awaitable<Status> DriverInstanceModel::Delete(Ctx ctx, std::string project, std::string id) {
  co_return co_await store_.DeleteByID(std::move(ctx), std::move(project),
                                       records::DriverInstanceTable(), std::move(id));
}

asio::awaitable<Result<DriverInstance>> DriverInstanceModel::Get(Ctx ctx, std::string project,
                                                                 std::string id) {
  auto row = co_await store_.FindByID(std::move(ctx), std::move(project),
                                      records::DriverInstanceTable(), std::move(id));
  if (!row) co_return Fail(std::move(row.error()));
  // Absence is a success: the outer result tells whether the read worked, the inner optional
  // whether a row exists.
  co_return *row ? DriverInstance::FromRow(**row) : DriverInstance{};
}

asio::awaitable<Result<InstanceListing>> DriverInstanceModel::Query(Ctx ctx, std::string project,
                                                                    store::QueryOption option) {
  // Must come before option.project is overwritten, as it reads the requested projection.
  SplitProjection split = SplitUserProjection(option.project);
  option.project = std::move(split.columns);
  // ctx and project are passed without a move because the user lookup below needs them again.
  auto found = co_await store_.FindFilter(ctx, project, records::DriverInstanceTable(),
                                          std::move(option), store::Destination::kRecord);
  if (!found) co_return Fail(WrapWithCode(found.error(), kCodeListing));
  InstanceListing listing;
  listing.count = found->count;
  listing.items.reserve(found->rows.size());
  std::vector<std::string> user_ids;
  std::set<std::string> seen;
  for (const auto& row : found->rows) {
    DriverInstance entity = DriverInstance::FromRow(row);
    DriverInstanceSchema schema;
    if (Status converted = schema.FromEntity(entity); !converted) {
      co_return Fail(std::move(converted.error()));
    }
    // insert().second is true just for an id's first appearance, so creators u1, u2, u1 yield [u1,
    // u2] in row order. Null and empty creators are skipped.
    if (entity.user_id && !entity.user_id->empty() && seen.insert(*entity.user_id).second) {
      user_ids.push_back(*entity.user_id);
    }
    listing.items.push_back(std::move(schema));
  }
  if (!split.user) co_return listing;
  if (user_ids.empty()) {
    // Nobody to look up: no instance carries a user.
    for (auto& item : listing.items) item.user.reset();
    co_return listing;
  }
  nlohmann::json users = nlohmann::json::array();
  nlohmann::json query = nlohmann::json::object();
  query["filter"]["id"] = user_ids;
  query["project"] = *split.user;
  Status asked =
      co_await api_.QueryUser(std::move(ctx), project, std::move(query), platform::Into(users));
  if (!asked) co_return Fail(WrapWithCode(asked.error(), kCodeUser));
  std::map<std::string, nlohmann::json> by_id;
  if (users.is_array()) {
    for (auto& user : users) {
      auto id = user.find("id");
      // find yields end() for an element that is not an object, so such entries are skipped. When
      // an id repeats, the later entry wins.
      if (id != user.end() && id->is_string()) by_id[id->get<std::string>()] = user;
    }
  }
  for (auto& item : listing.items) {
    std::string id = item.user && item.user->is_object() ? item.user->value("id", "") : "";
    auto user = by_id.find(id);
    if (user == by_id.end()) {
      // A user the platform did not return is dropped rather than left as the stored reference.
      item.user.reset();
    } else {
      // Copied, not moved, since several instances may share one user.
      item.user = user->second;
    }
  }
  co_return listing;
}

}  // namespace zolvex::instances
