/*
 * Completes a page of instructs in place, replacing the ids they carry with fetched records and
 * adding their status lines. Each stage gathers ids over the whole page, queries, and then hands
 * the results back to the items, so a user or table shared by several instructs is fetched once.
 * Status lines are reached in two hops: from instruct id to serial numbers, then from serial
 * number to lines. A failed user, relation or line query ends the enrichment, while table and
 * record failures are only logged.
 */
#include "instructs/enrich.h"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "common/json.h"
#include "log/log.h"
#include "platform/client.h"

namespace zolvex::instructs {

using nlohmann::json;
using records::DriverInstructSchema;

// Yields an empty string for a non-object, a missing "id" or an "id" that is not a string, such as
// {"id": 7}; callers test for empty instead of handling an error.
std::string IdOf(const json& record) {
  if (!record.is_object()) return {};
  auto it = record.find("id");
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

namespace {

// The platform query of records or users by id, reading only their id and name.
json ByIds(const std::vector<std::string>& ids) {
  // For ids a and b this gives {"filter": {"id": ["a", "b"]}, "project": {"id": 1, "name": 1}}.
  return json{{"filter", {{"id", ids}}}, {"project", {{"id", 1}, {"name", 1}}}};
}

// Appends `value` unless it is already there (keeping the first occurrence's place).
void AddOnce(std::vector<std::string>& list, std::unordered_set<std::string>& seen,
             const std::string& value) {
  // insert().second is true only for a value not seen before, so `list` keeps the order while
  // `seen` answers the lookup.
  if (seen.insert(value).second) list.push_back(value);
}

// The tables of a page in order of appearance, each with the record ids of its instructs.
struct TableRecords {
  std::string table;
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  // Points into the page's own vector, so these stay valid only while that vector is not resized.
  std::vector<DriverInstructSchema*> instructs;
};

std::string Describe(const std::vector<TableRecords>& tables) {
  std::string out = "map[";
  for (const auto& t : tables) {
    // "map[" is four characters long, so the space goes before the second and later tables only:
    // map[t1:[a b] t2:[]].
    if (out.size() > 4) out += ' ';
    out += fmt::format("{}:[{}]", t.table, fmt::join(t.ids, " "));
  }
  return out + "]";
}

// Returns one entry per element, in order and with duplicates; an element without a usable id
// gives an empty string.
std::vector<std::string> RecordIdsOf(const DriverInstructSchema& schema) {
  std::vector<std::string> ids;
  if (!schema.table_data) return ids;
  for (const auto& element : *schema.table_data) ids.push_back(IdOf(element));
  return ids;
}

asio::awaitable<Status> AttachUsers(const Ctx& ctx, const std::string& project,
                                    platform::Client& platform,
                                    std::vector<DriverInstructSchema>& items) {
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (const auto& item : items) {
    if (std::string id = item.user ? IdOf(*item.user) : std::string(); !id.empty()) {
      AddOnce(ids, seen, id);
    }
  }
  // Without this return a page with no users would still cost a platform call.
  if (ids.empty()) co_return Status{};
  log::Debug(ctx, "用户数组: [{}]", fmt::join(ids, " "));
  json users = json::array();
  auto sink = platform::KeepJson(users);
  json query = ByIds(ids);
  Status queried = co_await platform.QueryUser(ctx, project, std::move(query), std::move(sink));
  if (!queried) co_return Fail(WrapWithCode(queried.error(), kCodeUser));

  std::unordered_map<std::string, json> by_id;
  // The conditional yields a temporary copy, so the elements can be moved from while `users` stays
  // intact; an answer that is not an array counts as empty.
  for (auto& user : users.is_array() ? users : json::array()) {
    std::string id = IdOf(user);
    if (id.empty()) {
      log::Warn(ctx, "用户id为空");
      continue;
    }
    by_id.emplace(std::move(id), std::move(user));
  }
  for (auto& item : items) {
    if (!item.user) continue;
    // The user is copied, not moved, because several instructs may share it; a user the platform
    // did not return keeps the form it had.
    if (auto it = by_id.find(IdOf(*item.user)); it != by_id.end()) item.user = it->second;
  }
  co_return Status{};
}

asio::awaitable<void> AttachTables(const Ctx& ctx, const std::string& project,
                                   platform::Client& platform,
                                   std::vector<DriverInstructSchema>& items) {
  std::vector<TableRecords> tables;
  std::unordered_map<std::string, std::size_t> index;
  for (auto& item : items) {
    std::string table = IdOf(item.table);
    if (table.empty()) continue;
    // emplace leaves a known table's position alone: for instructs of t1, t2 and t1 the positions
    // are 0, 1 and 0, so the third joins the first entry.
    auto [it, added] = index.emplace(table, tables.size());
    if (added) tables.push_back(TableRecords{.table = table});
    // Taken after the push_back, which may move the elements of `tables`; for the same reason
    // `index` stores positions and not pointers.
    TableRecords& entry = tables[it->second];
    entry.instructs.push_back(&item);
    for (const auto& id : RecordIdsOf(item)) AddOnce(entry.ids, entry.seen, id);
  }
  if (tables.empty()) co_return;
  log::Debug(ctx, "记录数组: {}", Describe(tables));

  for (const auto& entry : tables) {
    json table;
    auto table_sink = platform::KeepJson(table);
    auto got = co_await platform.GetTableSchema(ctx, project, entry.table, std::move(table_sink));
    if (!got) {
      log::Error(ctx, "查询表错误, {}", got.error().Text());
      // Skips this table alone: its instructs keep their table and record ids, and the remaining
      // tables are still processed.
      continue;
    }
    std::unordered_map<std::string, json> records;
    if (!entry.ids.empty()) {
      json found = json::array();
      auto data_sink = platform::KeepJson(found);
      json query = ByIds(entry.ids);
      auto queried = co_await platform.QueryTableData(ctx, project, entry.table, std::move(query),
                                                      std::move(data_sink));
      if (!queried) {
        // No `continue` here: `records` stays empty, so the instructs below still get the table
        // but keep their record ids.
        log::Error(ctx, "查询表 {} 数据错误, {}", entry.table, queried.error().Text());
      } else {
        for (auto& record : found.is_array() ? found : json::array()) {
          if (std::string id = IdOf(record); !id.empty()) records.emplace(id, std::move(record));
        }
      }
    }
    for (DriverInstructSchema* item : entry.instructs) {
      if (!table.is_null()) item->table = table;
      // With no records found at all, the list of ids is kept rather than emptied.
      if (records.empty() || !item->table_data) continue;
      json resolved = json::array();
      // Follows the instruct's own order and drops ids that were not found: for a, b, c with only
      // c and a returned, the list becomes a, c.
      for (const auto& id : RecordIdsOf(*item)) {
        if (auto it = records.find(id); it != records.end()) resolved.push_back(it->second);
      }
      item->table_data = std::move(resolved);
    }
  }
}

asio::awaitable<Status> AttachLogs(const Ctx& ctx, const std::string& project,
                                   const StatusLineSource& source,
                                   std::vector<DriverInstructSchema>& items) {
  std::vector<std::string> instruct_ids;
  for (const auto& item : items) {
    // Items without an id cannot have relations; they are left out here and skipped with a warning
    // at the end.
    if (!item.id.empty()) instruct_ids.push_back(item.id);
  }
  if (instruct_ids.empty()) co_return Status{};

  store::QueryOption relations_option;
  relations_option.filter = json{{"instructid", {{"$in", instruct_ids}}}};
  relations_option.project = json{{"id", 1}, {"instructid", 1}, {"serialNo", 1}};
  // Relation ids grow with their creation, so the serial numbers of an instruct keep the order in
  // which they were used.
  relations_option.sort = json{{"id", 1}};
  auto relations = co_await source.relations(ctx, project, std::move(relations_option));
  if (!relations) co_return Fail(std::move(relations.error()));

  std::unordered_map<std::string, std::vector<std::string>> serials_of;
  std::vector<std::string> serials;
  std::unordered_set<std::string> seen;
  for (const auto& relation : relations->items) {
    if (relation.instruct_id.empty()) {
      log::Warn(ctx, "instructId不存在");
      continue;
    }
    if (relation.serial_no.empty()) {
      log::Warn(ctx, "serialNo不存在");
      continue;
    }
    // Two lists are built: `serials_of` keeps each instruct's serial numbers in relation order,
    // and `serials` holds each number once for the single line query.
    serials_of[relation.instruct_id].push_back(relation.serial_no);
    AddOnce(serials, seen, relation.serial_no);
  }

  std::unordered_map<std::string, std::vector<records::DriverInstructLogSchema>> lines_of;
  if (!serials.empty()) {
    store::QueryOption lines_option;
    lines_option.filter = json{{"serialNo", {{"$in", serials}}}};
    lines_option.project =
        json{{"id", 1}, {"type", 1}, {"serialNo", 1}, {"status", 1}, {"desc", 1}, {"time", 1}};
    // Sorting by time here is enough to keep each serial number's group in time order, since the
    // loop below appends the lines as they come.
    lines_option.sort = json{{"time", 1}};
    auto lines = co_await source.lines(ctx, project, std::move(lines_option));
    if (!lines) co_return Fail(std::move(lines.error()));
    for (const auto& line : lines->items) {
      records::DriverInstructLogSchema schema;
      schema.FromEntity(&line);
      lines_of[line.serial_no].push_back(std::move(schema));
    }
  }

  for (auto& item : items) {
    if (item.id.empty()) {
      log::Warn(ctx, "id不存在");
      continue;
    }
    auto serial_list = serials_of.find(item.id);
    if (serial_list == serials_of.end()) {
      log::Warn(ctx, "无流水号");
      continue;
    }
    for (const auto& serial : serial_list->second) {
      if (auto it = lines_of.find(serial); it != lines_of.end()) {
        // Lines are grouped by serial number, not merged by time: with s1 at times 10 and 30 and
        // s2 at 20, the result runs 10, 30, 20. They are copied because instructs may share a
        // serial number.
        item.logs.insert(item.logs.end(), it->second.begin(), it->second.end());
      }
    }
  }
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> EnrichInstructs(const Ctx& ctx, const std::string& project,
                                        platform::Client& platform, const StatusLineSource& source,
                                        std::vector<DriverInstructSchema>& items) {
  // The stages change `items` directly, so when a later one fails the changes of the earlier ones
  // remain; a user failure returns before tables or lines are queried.
  Status users = co_await AttachUsers(ctx, project, platform, items);
  if (!users) co_return Fail(std::move(users.error()));
  co_await AttachTables(ctx, project, platform, items);
  co_return co_await AttachLogs(ctx, project, source, items);
}

}  // namespace zolvex::instructs
