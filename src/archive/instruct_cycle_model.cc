/*
 * Stores the plans that say when instructs are archived or cleaned, and moves the instruct rows
 * themselves between live and archive tables. Plan changes go to the store first and then to the
 * platform's operation log. Archiving and cleaning turn bounds and a condition into one filter,
 * count the matches, and hand page after page to MoveFamily, either in a background scope or in
 * the caller's coroutine. Restoring and deleting archived rows use the same MoveFamily, which
 * treats an instruct, its relations and its status lines as one transaction. A fault hook can
 * refuse named write steps.
 */
#include "archive/instruct_cycle_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <tuple>
#include <unordered_set>

#include "common/ids.h"
#include "common/json.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "platform/client.h"
#include "records/descriptors.h"
#include "store/store.h"

namespace zolvex::archive {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Copies the descriptor, so the live one keeps its name and the archive table has the same columns
// as its live counterpart. OwnColumns and the archive reads depend on that match.
store::TableDesc Renamed(const store::TableDesc& live, std::string name) {
  store::TableDesc table = live;
  table.name = std::move(name);
  return table;
}

const store::TableDesc& LiveInstructs() { return records::DriverInstructTable(); }
const store::TableDesc& LiveRelations() { return records::DriverInstructRelationTable(); }
const store::TableDesc& LiveLogs() { return records::DriverInstructLogTable(); }

// Anything other than kTaskClean gets the archive text, an empty task type included.
std::string TypeText(std::string_view task_type) {
  return task_type == kTaskClean ? "指令状态清除配置" : "指令状态归档配置";
}

// Keeps only the table's own columns of a row read with "SELECT *", so that a row moves into a
// table of the same descriptor whatever else the source table carries.
store::Row OwnColumns(store::Row row, const store::TableDesc& table) {
  // The field is judged by the descriptor of the table being written, not of the one the row was
  // read from.
  std::erase_if(row, [&table](const store::Field& f) { return !table.FindColumn(f.column); });
  return row;
}

// Each row is moved through the single-row overload and assigned back, so the order and number of
// rows stay as they were.
std::vector<store::Row> OwnColumns(std::vector<store::Row> rows, const store::TableDesc& table) {
  for (auto& row : rows) row = OwnColumns(std::move(row), table);
  return rows;
}

// Collects the distinct, non-empty texts of one column in order of first appearance. Rows where
// the column is missing or holds another type are passed over: values "a", "", "b", "a" give ["a",
// "b"]. MoveFamily uses the result as the key list for its next query.
std::vector<std::string> TextsOf(const std::vector<store::Row>& rows, std::string_view column) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& row : rows) {
    const store::Value* v = store::FindValue(row, column);
    const auto* text = v ? std::get_if<std::string>(v) : nullptr;
    if (text && !text->empty() && seen.insert(*text).second) out.push_back(*text);
  }
  return out;
}

// Builds a filter of the form {"serialNo": {"$in": ["S1", "S2"]}}. The other options keep their
// defaults, and callers that need an order set it afterwards.
store::QueryOption In(std::string_view column, const std::vector<std::string>& values) {
  store::QueryOption option;
  option.filter = json{{std::string(column), {{"$in", values}}}};
  return option;
}

// Runs `op` only when the step before it is allowed (the fault hook of tests); `op` is lazy, so a
// refused step runs nothing.
asio::awaitable<Result<std::int64_t>> Guarded(Status step,
                                              asio::awaitable<Result<std::int64_t>> op) {
  // Returning here destroys `op` without its ever having been awaited, and the caller sees the
  // hook's error as if the write itself had failed.
  if (!step) co_return Fail(std::move(step.error()));
  co_return co_await std::move(op);
}

// Limits how long InsertLog may wait for the platform. A plan change waits for its log entry
// through LogChange, so this is also the longest that logging can delay the answer.
constexpr std::chrono::seconds kLogTimeout{10};

Error NoBounds() { return New400Response(kCodeNoBounds, "起始时间与结束时间不能同时为空"); }

// Swaps the bounds when both are given the wrong way round. A missing bound stays missing: it
// does not restrict its side of the range.
void Order(Bounds& b) {
  if (b.lower && b.upper && *b.lower > *b.upper) std::swap(b.lower, b.upper);
}

// Both ends are inclusive. With only a lower bound the result has just "$gte", and with neither it
// is an empty object, which is why the callers here reject a pair of missing bounds first.
json TimeRange(const Bounds& b) {
  json range = json::object();
  if (b.lower) range["$gte"] = FormatDateTime(*b.lower);
  if (b.upper) range["$lte"] = FormatDateTime(*b.upper);
  return range;
}

}  // namespace

// Parts of the condition that are empty add no key and so do not narrow the match. The time key is
// set in every case. With a lower bound and the table id "t1", the filter holds "time" with "$gte"
// and "table" with "$in" ["t1"], and nothing else.
json TransferFilter(const Bounds& bounds, const Condition& condition) {
  json filter = json::object();
  filter["time"] = TimeRange(bounds);
  if (auto tables = condition.TableIds(); !tables.empty()) filter["table"] = {{"$in", tables}};
  if (auto record = condition.RecordId(); !record.empty())
    filter["tableData"] = {{"$regex", record}};
  if (auto users = condition.UserIds(); !users.empty()) filter["user"] = {{"$in", users}};
  if (auto names = condition.CommandNames(); !names.empty()) filter["command.name"] = names;
  return filter;
}

const store::TableDesc& InstructArchiveTable() {
  // Built on first use rather than at namespace scope, because kArchived binds a reference to it
  // while static objects are still being initialised. The static also keeps that reference valid
  // afterwards.
  static const store::TableDesc table = Renamed(LiveInstructs(), "driver_instruct_archive");
  return table;
}
const store::TableDesc& RelationArchiveTable() {
  static const store::TableDesc table =
      Renamed(LiveRelations(), "driver_instruct_relations_archive");
  return table;
}
const store::TableDesc& LogArchiveTable() {
  static const store::TableDesc table = Renamed(LiveLogs(), "driver_instruct_log_archive");
  return table;
}

// Two queries over the same filter: `count` finds how many instructs match, and `paging` reads
// them one batch at a time. They have to stay alike in their filter, or the number of batches
// would not fit the rows.
struct InstructCycleModel::Transfer {
  store::QueryOption count;
  store::QueryOption paging;
};

// batches_ is built from the members executor_ and background_, not from the parameters, which
// have been moved from by then. Members are initialised in the order the class declares them, so
// those two must be declared before batches_.
InstructCycleModel::InstructCycleModel(store::Client& store, platform::Client& platform,
                                       asio::any_io_executor executor, Ctx background)
    : store_(store),
      platform_(platform),
      executor_(std::move(executor)),
      background_(std::move(background)),
      batches_("archive batches", executor_, background_) {}

// Spawned batches run member functions on this object and use its store, so they have to be
// finished before the model is destroyed.
void InstructCycleModel::Close() { batches_.CloseAndWait(); }

// Covers the batches that TransferArcLogs spawned. TransferNow runs its batches in the caller's
// own coroutine, so they are not waited for here.
asio::awaitable<void> InstructCycleModel::WaitIdle() { co_await batches_.Wait(); }

// Without a hook each step is allowed. With one, it receives names such as "save instructs" or
// "delete archived logs", and an error it returns takes the place of the write.
Status InstructCycleModel::Step(std::string_view step) const {
  if (fault_hook_) return fault_hook_(step);
  return {};
}

// ---- plan table ----

asio::awaitable<void> InstructCycleModel::LogChange(const std::string& project, std::string action,
                                                    std::string task_type, json data,
                                                    std::string detail, const UserInfo& caller) {
  OperationLog entry;
  // The action is put in front of the task's text, so "添加" for an archive plan gives "添加指令状态归档配置".
  // The same text serves as type and message and as the start of the diff.
  entry.type = action + TypeText(task_type);
  entry.message = entry.type;
  entry.data = std::move(data);
  entry.diff = entry.type + ": " + detail;
  entry.remote_addr = caller.remote_addr;
  entry.user = IdName{caller.user_name, "", ""};
  // The change is made; a lost log entry is reported by InsertLog and does not undo it.
  IgnoreError(co_await InsertLog(project, std::move(entry)));
}

InstructCycleModel::Task<std::string> InstructCycleModel::InsertCycleConfig(
    Ctx ctx, std::string project, CycleConfig plan, std::string task_type, UserInfo caller) {
  plan.user = caller;
  plan.task_type = task_type;
  // An id given by the caller is kept; only an empty one is replaced. The id is settled before
  // ToEntity runs, so the stored row, the log entry and the returned value agree.
  if (plan.id.empty()) plan.id = NewObjectId();
  // Both times come from one clock reading, so a new plan has equal creation and change times.
  // Values sent by the caller are overwritten.
  plan.last_edit = plan.create_time = std::chrono::system_clock::now();
  plan.disabled = plan.disabled.value_or(false);
  auto entity = ToEntity(plan);
  if (!entity) co_return Fail(std::move(entity.error()));
  // The save comes before the log entry, so a plan that could not be stored leaves no record of
  // having been added.
  auto saved = co_await store_.Save(ctx, project, CycleTable(), entity->ToRow());
  if (!saved) {
    log::Error(ctx, "配置保存至数据库失败: {}", saved.error().Text());
    co_return Fail(std::move(saved.error()));
  }
  // Going through text yields a plain json value, the type LogChange takes, whatever kind of json
  // ToJson returns.
  json data = json::parse(ToJson(plan).dump());
  co_await LogChange(project, "添加", task_type, std::move(data), JSONString(plan), caller);
  co_return plan.id;
}

InstructCycleModel::Task<CyclePage> InstructCycleModel::QueryCycleConfig(
    Ctx ctx, std::string project, std::string task_type, store::QueryOption option) {
  if (!option.filter.is_object()) option.filter = json::object();
  // Only the operator form is rewritten, as in {"createTime": {"$gte": "..."}}. Each text value is
  // parsed and written back in place in the format of FormatDateTime, so the comparison sees one
  // notation. Values that are not text stay as they are, and a text that cannot be parsed ends the
  // query with a 400 response.
  if (auto it = option.filter.find("createTime"); it != option.filter.end() && it->is_object()) {
    for (auto& [op, value] : it->items()) {
      if (!value.is_string()) continue;
      auto parsed = ParseTimeText(value.get<std::string>());
      if (!parsed) {
        co_return Fail(New400Response(kCodeCreateTimeFilter, "{}", parsed.error().Text()));
      }
      value = FormatDateTime(*parsed);
    }
  }
  // A caller's own projection is kept, except that "tableData" is replaced by "table_record" and
  // "tables". Without one, the fixed list below is used.
  if (option.project.is_object() && !option.project.empty()) {
    option.project.erase("tableData");
    option.project["table_record"] = 1;
    option.project["tables"] = 1;
  } else {
    option.project = json::object();
    // Every column, as the plan read by name has them (the commands, a clean plan's duration,
    // the creator, creation and change times were left out).
    for (const char* key : {"cycle", "cycle_type", "clean_archive", "time_config", "task_type",
                            "cycle_tyle", "condition", "disabled", "table_record", "tables",
                            "commands", "duration", "user", "createTime", "lastEdit"}) {
      option.project[key] = 1;
    }
  }
  // Added to both kinds of projection, so a caller that asked for a few columns still gets a
  // plan's id and name.
  for (const char* key : {"users", "cycle_tyle", "id", "name"}) option.project[key] = 1;
  // Set after the caller's filter is in place, so a given task type overrides one inside the
  // filter. An empty task type leaves the filter alone and can return plans of more than one type.
  if (!task_type.empty()) option.filter["task_type"] = task_type;
  // The text is taken now because `option` is moved into the query, while the error message below
  // still needs it.
  std::string query = option.ToJson().dump();
  auto found = co_await store_.FindFilter(ctx, project, CycleTable(), std::move(option));
  if (!found) {
    log::Error(ctx, "查询项目 [{}] 指令定时任务配置失败: query={}, msg={}", project, query,
               found.error().Text());
    co_return Fail(std::move(found.error()));
  }
  CyclePage page;
  page.count = found->count;
  for (const auto& row : found->rows) page.items.push_back(CycleEntity::FromRow(row));
  co_return page;
}

InstructCycleModel::Task<std::optional<CycleConfig>> InstructCycleModel::QueryCycleConfigByName(
    Ctx ctx, std::string project, std::string name, std::string task_type) {
  store::QueryOption option;
  option.filter = json{{"name", name}, {"task_type", task_type}};
  auto found = co_await store_.FindFilter(ctx, project, CycleTable(), std::move(option));
  if (!found) co_return Fail(std::move(found.error()));
  // No match is a normal answer, given as an empty optional, so callers can tell it from a failed
  // query. If several rows match, the first one is used.
  if (found->rows.empty()) co_return std::optional<CycleConfig>();
  CycleEntity entity = CycleEntity::FromRow(found->rows.front());
  auto plan = FromEntity(&entity);
  if (!plan) co_return Fail(std::move(plan.error()));
  co_return std::optional<CycleConfig>(std::move(*plan));
}

asio::awaitable<Status> InstructCycleModel::UpdateCycleConfig(Ctx ctx, std::string project,
                                                              std::string name,
                                                              std::optional<CycleEntity> stored,
                                                              std::string task_type,
                                                              UserInfo caller) {
  if (!stored) co_return Fail(FailWithCode(kCodeUpdateEmpty, "更新数据为空"));
  // The row keeps its own id whatever the change says.
  stored->id.clear();
  store::QueryOption option;
  // The row is found by name and task type together, so an archive plan and a clean plan of the
  // same name do not touch each other.
  option.filter = json{{"name", name}, {"task_type", task_type}};
  auto updated =
      co_await store_.UpdateFilter(ctx, project, CycleTable(), stored->ToRow(), std::move(option));
  if (!updated) co_return Fail(std::move(updated.error()));
  auto plan = FromEntity(&*stored);
  if (!plan) co_return Fail(std::move(plan.error()));
  json data = json::parse(ToJson(*plan).dump());
  co_await LogChange(project, "更新", task_type, std::move(data), JSONString(*plan), caller);
  co_return Status{};
}

InstructCycleModel::Task<std::int64_t> InstructCycleModel::DeleteCycleConfigByNames(
    Ctx ctx, std::string project, std::vector<std::string> names, std::string task_type,
    UserInfo caller) {
  // An empty list ends here, before the store is asked and without a log entry.
  if (names.empty()) co_return 0;
  store::QueryOption option;
  option.filter = json{{"name", names}, {"task_type", task_type}};
  // A project that never stored a plan has no table to delete from: nothing matches.
  auto matching = co_await store_.Count(ctx, project, CycleTable(), option);
  if (!matching) {
    log::Error(ctx, "查询周期配置失败:{}", matching.error().Text());
    co_return Fail(std::move(matching.error()));
  }
  std::int64_t deleted = 0;
  if (*matching > 0) {
    auto removed = co_await store_.DeleteFilter(ctx, project, CycleTable(), std::move(option));
    if (!removed) {
      log::Error(ctx, "查询周期配置失败:{}", removed.error().Text());
      co_return Fail(std::move(removed.error()));
    }
    deleted = *removed;
  }
  // The entry is written even when nothing matched, and its data is a json null. The names ["a",
  // "b"] appear in the diff as "[a b]".
  co_await LogChange(project, "删除", task_type, json(), fmt::format("[{}]", fmt::join(names, " ")),
                     caller);
  co_return deleted;
}

InstructCycleModel::Task<std::vector<std::string>> InstructCycleModel::ListProjects(Ctx ctx) {
  log::Info(ctx, "启动时恢复所有项目的日志管理任务");
  // A project counts as soon as it has the plan table, whether or not any plan is left in it.
  co_return co_await store_.ProjectsWithTable(ctx, std::string(CycleEntity::TableName()));
}

// ---- instruct movement ----

Result<InstructCycleModel::Transfer> InstructCycleModel::PrepareTransfer(
    const Ctx& ctx, std::string_view task_type, Bounds bounds, const Condition& condition) {
  (void)task_type;
  // One missing bound is accepted and leaves that side open. With both missing the filter would
  // cover the whole table, so the transfer is refused.
  if (!bounds.upper && !bounds.lower) {
    log::Error(ctx, "起始时间与结束时间不能同时为空");
    return Fail(NoBounds());
  }
  // `bounds` is this function's own copy, so the swap does not reach the caller.
  Order(bounds);
  json filter = TransferFilter(bounds, condition);
  auto count = store::QueryOption::FromJson(
      json{{"filter", filter}, {"withCount", true}, {"withoutBody", false}});
  if (!count) {
    log::Error(ctx, "序列化查询参数失败: {}", count.error().Text());
    return Fail(FailWithCode(kCodeEncodeQuery, "序列化查询参数失败"));
  }
  Transfer transfer;
  // Copied before `count` is moved from below; the changes that follow affect the paging query
  // alone and leave the counting query without a limit.
  transfer.paging = *count;
  transfer.paging.limit = kBatchSize;
  // Each batch removes its rows from the source table, so the next unread rows are at the front
  // again. Advancing the offset as well would jump over rows: after 100 of 250 are gone, an offset
  // of 100 would miss the next 100.
  transfer.paging.skip = 0;
  // Oldest first, so a run that stops halfway has dealt with the earliest rows of the range.
  transfer.paging.sort = json{{"time", 1}};
  transfer.paging.with_count = false;
  transfer.count = std::move(*count);
  return transfer;
}

InstructCycleModel::Task<std::int64_t> InstructCycleModel::CountTransfer(const Ctx& ctx,
                                                                         const std::string& project,
                                                                         Transfer& transfer) {
  auto count = co_await store_.FindCount(ctx, project, LiveInstructs(), transfer.count);
  if (!count) {
    log::Error(ctx, "查询指令状态数量失败: {}", count.error().Text());
    co_return Fail(std::move(count.error()));
  }
  // Rounds up so that a partly filled last batch is counted. With a batch size of 100, 250 rows
  // give (250 + 99) / 100 = 3, 200 rows give 2 and no rows give 0. The number is only logged here;
  // both callers work it out again from the returned count.
  std::int64_t batches = (*count + kBatchSize - 1) / kBatchSize;
  log::Info(ctx, "每次清除或归档**{}**条记录，一共**{}**条记录，需执行**{}**次", kBatchSize, *count,
            batches);
  co_return *count;
}

InstructCycleModel::Task<std::int64_t> InstructCycleModel::HandleLogs(Ctx ctx, std::string project,
                                                                      std::string task_type,
                                                                      Bounds bounds,
                                                                      Condition condition) {
  // The result is the number of rows matched when the transfer started. The batches may still be
  // running when this returns, so a success here does not mean that the rows have moved.
  auto count = co_await TransferArcLogs(ctx, std::move(project), std::move(task_type), bounds,
                                        std::move(condition));
  if (!count) {
    log::Error(ctx, "处理指令记录失败: {}", count.error().Text());
    co_return Fail(std::move(count.error()));
  }
  log::Info(ctx, "处理指令记录成功: 共**{}**条记录", *count);
  co_return *count;
}

InstructCycleModel::Task<std::int64_t> InstructCycleModel::TransferArcLogs(
    Ctx ctx, std::string project, std::string task_type, Bounds bounds, Condition condition) {
  auto transfer = PrepareTransfer(ctx, task_type, bounds, condition);
  if (!transfer) co_return Fail(std::move(transfer.error()));
  auto count = co_await CountTransfer(ctx, project, *transfer);
  if (!count) co_return Fail(std::move(count.error()));
  if (*count > 0) {
    // The batches outlive the request or run that started them; their Ctx is the service's,
    // with the caller's log fields.
    Ctx batch_ctx = batches_.Context().With("projectId", project);
    std::int64_t batches = (*count + kBatchSize - 1) / kBatchSize;
    // RunBatches takes its arguments by value, because this coroutine's frame is gone long before
    // the last batch ends. An error in a batch therefore cannot reach the caller, who already has
    // the count.
    Spawn(batches_, batch_ctx,
          RunBatches(batch_ctx, project, task_type, std::move(transfer->paging), batches),
          "archive batches");
  }
  co_return *count;
}

InstructCycleModel::Task<std::int64_t> InstructCycleModel::TransferNow(Ctx ctx, std::string project,
                                                                       std::string task_type,
                                                                       Bounds bounds,
                                                                       Condition condition) {
  auto transfer = PrepareTransfer(ctx, task_type, bounds, condition);
  if (!transfer) co_return Fail(std::move(transfer.error()));
  auto count = co_await CountTransfer(ctx, project, *transfer);
  if (!count) co_return Fail(std::move(count.error()));
  std::int64_t batches = (*count + kBatchSize - 1) / kBatchSize;
  // Awaited in place, so the result is the number of instructs really moved or deleted, and an
  // error in any batch reaches the caller. A count of zero gives zero batches, and RunBatches then
  // still records a finished run.
  co_return co_await RunBatches(ctx, project, task_type, std::move(transfer->paging), batches);
}

asio::awaitable<Status> InstructCycleModel::EnsureTables(const Ctx& ctx, const std::string& project,
                                                         bool live, bool archived) {
  std::vector<const store::TableDesc*> tables;
  // Stops at the first table that cannot be ensured. Callers name the live or archived side they
  // are about to use, and each side is taken whole because MoveFamily works on all three of its
  // tables.
  if (live) tables.insert(tables.end(), {&LiveInstructs(), &LiveRelations(), &LiveLogs()});
  if (archived) {
    tables.insert(tables.end(),
                  {&InstructArchiveTable(), &RelationArchiveTable(), &LogArchiveTable()});
  }
  for (const store::TableDesc* table : tables) {
    Status ensured = co_await store_.EnsureTable(ctx, project, *table);
    if (!ensured) co_return ensured;
  }
  co_return Status{};
}

InstructCycleModel::Task<std::int64_t> InstructCycleModel::RunBatches(Ctx ctx, std::string project,
                                                                      std::string task_type,
                                                                      store::QueryOption paging,
                                                                      std::int64_t batches) {
  // Any task type other than kTaskArchive takes the clean path, which deletes the rows without
  // saving them first. A new task type needs its own case here.
  const bool archive = task_type == kTaskArchive;
  metrics::ArchiveRun run(archive ? "archive" : "clean");  // failed unless Done below
  std::int64_t processed = 0;
  if (batches > 0) {
    // Nothing is created inside a transaction: the tables a batch touches exist before it begins.
    Status ensured = co_await EnsureTables(ctx, project, true, archive);
    if (!ensured) {
      log::Error(ctx, "查询指令状态失败: {}", ensured.error().Text());
      co_return Fail(std::move(ensured.error()));
    }
  }
  // The number of batches was fixed by the count at the start, so instructs that arrive during the
  // run cannot keep it going for ever.
  for (std::int64_t i = 0; i < batches; ++i) {
    // `ids` stays unset, which tells MoveFamily to read a page and take the ids from it. The same
    // paging serves each round because the earlier rows have left the table.
    const Selection page{.instructs = paging};
    auto moved = co_await MoveFamily(ctx, project, archive ? kArchiveBatch : kCleanBatch, page);
    // Each batch commits its own transaction, so a failure undoes the current batch and leaves the
    // earlier ones in place. The run is then recorded as failed, since Done is not reached.
    if (!moved) co_return Fail(std::move(moved.error()));
    // Nothing left to match, for example because another run took the rows after the count.
    if (*moved == 0) break;
    processed += *moved;
  }
  if (archive) log::Info(ctx, "指令状态归档成功, 数量: **{}**", processed);
  log::Info(ctx, "指令状态清除成功, 数量: **{}**", processed);
  run.Done(processed);
  co_return processed;
}

asio::awaitable<Status> InstructCycleModel::RestoreLogByIDs(Ctx ctx, std::string project,
                                                            std::vector<std::string> ids) {
  ctx = ctx.With("module", "恢复已归档指定状态");
  auto failed = [&ctx](const char* format, const Error& e) -> Error {
    // The format is a parameter here, not a literal, so it has to go through fmt::runtime to get
    // past fmt's compile-time check.
    log::Error(ctx, fmt::runtime(format), e.Text());
    return e;
  };
  if (ids.empty()) co_return Status{};
  // Ids that are not archived change nothing: a project without an archive stays untouched.
  auto archived = co_await store_.Count(ctx, project, InstructArchiveTable(), In("id", ids));
  if (!archived) co_return Fail(failed("查询已归档指令状态失败: {}", archived.error()));
  // Relations are counted apart from instructs because an archived relation may be left without
  // its instruct, and it should still be restored.
  auto related = co_await store_.Count(ctx, project, RelationArchiveTable(), In("instructid", ids));
  if (!related) co_return Fail(failed("查询已归档指令关联信息失败: {}", related.error()));
  if (*archived == 0 && *related == 0) co_return Status{};
  // Both sides are needed: the rows are read and deleted in the archive and written to the live
  // tables.
  if (Status ensured = co_await EnsureTables(ctx, project, true, true); !ensured) {
    co_return Fail(failed("查询已归档指令状态失败: {}", ensured.error()));
  }

  Selection selection{.instructs = In("id", ids), .ids = ids};
  auto moved = co_await MoveFamily(ctx, project, kRestore, selection);
  if (!moved) co_return Fail(std::move(moved.error()));
  co_return Status{};
}

InstructCycleModel::Task<std::int64_t> InstructCycleModel::DeleteArcLogs(
    Ctx ctx, std::string project, std::vector<std::string> ids) {
  ctx = ctx.With("module", "删除已归档指定状态");
  auto failed = [&ctx](const char* format, const Error& e) -> Error {
    log::Error(ctx, fmt::runtime(format), e.Text());
    return e;
  };
  if (ids.empty()) co_return 0;
  auto archived = co_await store_.Count(ctx, project, InstructArchiveTable(), In("id", ids));
  if (!archived) co_return Fail(failed("删除指令状态归档信息失败: {}", archived.error()));
  auto related = co_await store_.Count(ctx, project, RelationArchiveTable(), In("instructid", ids));
  if (!related) co_return Fail(failed("查询指令关联归档信息失败: {}", related.error()));
  if (*archived == 0 && *related == 0) co_return 0;
  // The live side is left out, since deleting archived rows neither reads nor writes it. The
  // archived log table is ensured as well, although only the other two were counted.
  if (Status ensured = co_await EnsureTables(ctx, project, false, true); !ensured) {
    co_return Fail(failed("删除指令状态归档信息失败: {}", ensured.error()));
  }

  Selection selection{.instructs = In("id", ids), .ids = ids};
  // The result counts deleted instructs only, so ids that matched nothing but relations give 0
  // even though those relations are removed.
  co_return co_await MoveFamily(ctx, project, kDeleteArchived, selection);
}

// ---- moving an instruct family ----

// The three tables of instructs, their relations and their status lines, live or archived.
struct InstructCycleModel::Tables {
  const store::TableDesc& instructs;
  const store::TableDesc& relations;
  const store::TableDesc& lines;
};

// A move of instruct families from one set of tables into another (`to`, or nowhere: a deletion),
// with the names of its steps for the fault hook and the texts its failures are logged with,
// in the order instructs, relations, status lines.
struct InstructCycleModel::Move {
  const Tables& from;
  const Tables* to;
  const char* save_step;    // "<save_step> instructs", ...
  // An empty name takes a step away from the fault hook, not from the move: kRestore has no
  // delete_step, yet its archived rows are still deleted after they are saved.
  const char* delete_step;  // "<delete_step> instructs", ...
  // MoveFamily picks a text with the index of the part it is working on, so the order must match
  // kPartNames. Each text has one {} for the error. Where `to` is null, save_failed holds null
  // pointers and is not read.
  std::array<const char*, 3> read_failed, save_failed, delete_failed;
  const char* commit_failed;
};

// Tables holds references, so the descriptors must live as long as the program. These two objects
// come before the Move constants that refer to them.
const InstructCycleModel::Tables InstructCycleModel::kLive{LiveInstructs(), LiveRelations(),
                                                           LiveLogs()};
const InstructCycleModel::Tables InstructCycleModel::kArchived{
    InstructArchiveTable(), RelationArchiveTable(), LogArchiveTable()};

namespace {

constexpr std::array<const char*, 3> kBatchRead = {"查询指令状态失败: {}",
                                                   "查询指令状态关系错误: {}", "查询日志错误: {}"};
constexpr std::array<const char*, 3> kBatchDelete = {
    "删除指令状态失败: {}", "删除指令关联信息失败: {}", "删除指令日志信息失败: {}"};
constexpr std::array<const char*, 3> kArchivedDelete = {
    "删除指令状态归档信息失败: {}", "删除指令关联归档信息失败: {}", "删除指令日志归档信息失败: {}"};

}  // namespace

const InstructCycleModel::Move InstructCycleModel::kArchiveBatch{
    .from = kLive,
    .to = &kArchived,
    .save_step = "save",
    .delete_step = "delete",
    .read_failed = kBatchRead,
    .save_failed = {"保存指令状态出错: {}", "保存指令关联关系出错: {}", "保存指令日志信息出错: {}"},
    .delete_failed = kBatchDelete,
    .commit_failed = "删除指令状态失败: {}"};
const InstructCycleModel::Move InstructCycleModel::kCleanBatch{
    .from = kLive,
    .to = nullptr,
    .save_step = "",
    .delete_step = "delete",
    .read_failed = kBatchRead,
    .save_failed = {},
    .delete_failed = kBatchDelete,
    .commit_failed = "删除指令状态失败: {}"};
const InstructCycleModel::Move InstructCycleModel::kDeleteArchivedBatch{
    .from = kArchived,
    .to = nullptr,
    .save_step = "",
    .delete_step = "delete archived",
    .read_failed = kBatchRead,
    .save_failed = {},
    .delete_failed = kBatchDelete,
    .commit_failed = "删除指令状态失败: {}"};
// Touches the same tables in the same way as kDeleteArchivedBatch; only the logged texts differ.
// Whether rows are chosen by id or by page is decided by the Selection, not by the Move.
const InstructCycleModel::Move InstructCycleModel::kDeleteArchived{
    .from = kArchived,
    .to = nullptr,
    .save_step = "",
    .delete_step = "delete archived",
    .read_failed = {"删除指令状态归档信息失败: {}", "查询指令关联归档信息失败: {}",
                    "查询指令日志归档信息失败: {}"},
    .save_failed = {},
    .delete_failed = kArchivedDelete,
    .commit_failed = "删除指令状态归档信息失败: {}"};
// The reverse of kArchiveBatch: rows are saved to the live tables and then removed from the
// archive.
const InstructCycleModel::Move InstructCycleModel::kRestore{
    .from = kArchived,
    .to = &kLive,
    .save_step = "restore",
    .delete_step = "",
    .read_failed = {"查询已归档指令状态失败: {}", "查询已归档指令关联信息失败: {}",
                    "查询已归档指令日志信息失败: {}"},
    .save_failed = {"保存指令状态信息失败: {}", "保存指令关联信息失败: {}",
                    "保存指令日志信息失败: {}"},
    .delete_failed = kArchivedDelete,
    .commit_failed = "删除指令状态归档信息失败: {}"};

// Moves or deletes whole families in one transaction, following the keys from instruct ids to
// relations and from their serial numbers to status lines. Two instructs whose relations carry
// serials S1, S1 and S2 lead to the lines of S1 and S2. Rows are saved to the target first, then
// deleted from the source. Returns the number of instruct rows deleted, here 2, which the batch
// loops use to decide whether to go on.
InstructCycleModel::Task<std::int64_t> InstructCycleModel::MoveFamily(const Ctx& ctx,
                                                                      const std::string& project,
                                                                      const Move& move,
                                                                      const Selection& selection) {
  // Logs the failure of a step and hands it on; the transaction rolls back when dropped.
  auto failed = [&ctx](const char* format, const Error& e) -> Error {
    log::Error(ctx, fmt::runtime(format), e.Text());
    return e;
  };
  // Runs a write unless the fault hook refuses its step (named "<prefix> <part>").
  auto step = [this](const char* prefix, const char* part) -> Status {
    if (*prefix == '\0') return {};
    return Step(std::string(prefix) + " " + part);
  };
  constexpr std::array<const char*, 3> kPartNames = {"instructs", "relations", "logs"};
  const Tables& from = move.from;
  auto tx = co_await store_.Begin(ctx, project);
  if (!tx) co_return Fail(failed(move.read_failed[0], tx.error()));
  // `t` refers to what `tx` owns, so `tx` has to stay alive until the commit.
  store::Transaction& t = **tx;

  // The instructs: read when selected by a page or when they move; given ids are taken as they
  // are, so that relations without their instruct go too.
  std::vector<store::Row> instructs;
  std::vector<std::string> ids;
  // A deletion by given ids skips this read, since the ids alone are enough to find relations and
  // to delete. A restore does need the rows, because they are written to the live table.
  if (!selection.ids || move.to) {
    auto found = co_await t.FindFilter(ctx, from.instructs, selection.instructs);
    if (!found) co_return Fail(failed(move.read_failed[0], found.error()));
    instructs = std::move(found->rows);
  }
  if (selection.ids) {
    ids = *selection.ids;
  } else {
    if (instructs.empty()) {
      IgnoreError(co_await t.Rollback());  // read only: nothing to undo
      co_return 0;
    }
    ids = TextsOf(instructs, "id");
  }
  store::QueryOption related = In("instructid", ids);
  auto relations = co_await t.FindFilter(ctx, from.relations, std::move(related));
  if (!relations) co_return Fail(failed(move.read_failed[1], relations.error()));
  // Must be read before the save loop, which moves the relation rows away. Once the relations are
  // deleted, nothing else here links an instruct to its status lines.
  std::vector<std::string> serials = TextsOf(relations->rows, "serialNo");

  if (const Tables* to = move.to) {
    std::vector<store::Row> lines;
    if (!serials.empty()) {
      store::QueryOption option = In("serialNo", serials);
      option.sort = json{{"time", 1}};
      auto found = co_await t.FindFilter(ctx, from.lines, std::move(option));
      if (!found) co_return Fail(failed(move.read_failed[2], found.error()));
      lines = std::move(found->rows);
    }
    // Pointers to the rows, so the loop can move them out instead of copying. After it,
    // `instructs`, the relation rows and `lines` must not be used again; the deletes rely on `ids`
    // and `serials` alone.
    const std::array<std::pair<const store::TableDesc*, std::vector<store::Row>*>, 3> parts = {
        {{&to->instructs, &instructs}, {&to->relations, &relations->rows}, {&to->lines, &lines}}};
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const auto& [table, rows] = parts[i];
      // The hook is asked before the write is built, and Guarded then decides whether the write is
      // awaited at all.
      Status allowed = step(move.save_step, kPartNames[i]);
      std::vector<store::Row> own = OwnColumns(std::move(*rows), *table);
      auto save = t.SaveMany(ctx, *table, std::move(own));
      auto saved = co_await Guarded(std::move(allowed), std::move(save));
      if (!saved) co_return Fail(failed(move.save_failed[i], saved.error()));
    }
  }

  // Status lines only where there are serial numbers: an empty list would match nothing anyway.
  const std::array<
      std::tuple<const store::TableDesc*, const char*, const std::vector<std::string>*>, 3>
      removals = {{{&from.instructs, "id", &ids},
                   {&from.relations, "instructid", &ids},
                   {&from.lines, "serialNo", &serials}}};
  std::int64_t deleted = 0;
  for (std::size_t i = 0; i < removals.size(); ++i) {
    const auto& [table, column, values] = removals[i];
    // Status lines come last in `removals`, so leaving the loop skips nothing else.
    if (i == 2 && values->empty()) break;
    Status allowed = step(move.delete_step, kPartNames[i]);
    store::QueryOption matching = In(column, *values);
    auto remove = t.DeleteFilter(ctx, *table, std::move(matching));
    auto removed = co_await Guarded(std::move(allowed), std::move(remove));
    if (!removed) co_return Fail(failed(move.delete_failed[i], removed.error()));
    // Only instructs are counted. Relations and lines are left out, so the result can be compared
    // with a count of instructs.
    if (i == 0) deleted = *removed;
  }
  // Until this succeeds, neither the saved nor the deleted rows are final, which is why a family
  // cannot end up in both places or in neither.
  Status committed = co_await t.Commit(ctx);
  if (!committed) co_return Fail(failed(move.commit_failed, committed.error()));
  co_return deleted;
}

InstructCycleModel::Task<std::int64_t> InstructCycleModel::DeleteArcLogByConfigs(
    Ctx ctx, std::string project, Bounds bounds, Condition condition) {
  if (!bounds.upper && !bounds.lower) co_return Fail(NoBounds());
  Order(bounds);
  json filter = json::object();
  filter["time"] = TimeRange(bounds);
  if (auto tables = condition.TableIds(); !tables.empty()) filter["table"] = {{"$in", tables}};
  if (auto record = condition.RecordId(); !record.empty())
    filter["tableData"] = {{"$regex", record}};
  log::Debug(ctx, "{}", filter.dump());
  store::QueryOption option;
  option.filter = filter;
  // Counted before the limit is set on the same option, so the number covers the whole range and
  // not one batch.
  auto count = co_await store_.Count(ctx, project, InstructArchiveTable(), option);
  if (!count) {
    log::Error(ctx, "查询指令状态数量失败: {}", count.error().Text());
    co_return Fail(std::move(count.error()));
  }
  if (*count == 0) co_return 0;
  if (Status ensured = co_await EnsureTables(ctx, project, false, true); !ensured) {
    co_return Fail(std::move(ensured.error()));
  }
  option.limit = kBatchSize;
  option.skip = 0;
  option.sort = json{{"time", 1}};
  std::int64_t deleted = 0;
  // Bounded by the count: rows archived meanwhile wait for the next run.
  for (std::int64_t i = 0; deleted < *count && i <= *count / kBatchSize; ++i) {
    const Selection page{.instructs = option};
    auto batch = co_await MoveFamily(ctx, project, kDeleteArchivedBatch, page);
    // Batches that were already committed stay deleted; the caller gets the error instead of a
    // partial count.
    if (!batch) co_return Fail(std::move(batch.error()));
    if (*batch == 0) break;
    deleted += *batch;
  }
  co_return deleted;
}

// ---- archive reads ----

InstructCycleModel::Task<ArchivePage<records::DriverInstruct>> InstructCycleModel::QueryArcInstruct(
    Ctx ctx, std::string project, store::QueryOption option) {
  // The record types of the live tables can be used here because the archive descriptors are
  // renamed copies with the same columns.
  co_return co_await records::FindRecords<records::DriverInstruct>(
      store_, std::move(ctx), std::move(project), InstructArchiveTable(), std::move(option));
}

InstructCycleModel::Task<ArchivePage<records::DriverInstructRelation>>
InstructCycleModel::QueryArcInstructRelation(Ctx ctx, std::string project,
                                             store::QueryOption option) {
  co_return co_await records::FindRecords<records::DriverInstructRelation>(
      store_, std::move(ctx), std::move(project), RelationArchiveTable(), std::move(option));
}

InstructCycleModel::Task<ArchivePage<records::DriverInstructLog>>
InstructCycleModel::QueryArcInstructLog(Ctx ctx, std::string project, store::QueryOption option) {
  co_return co_await records::FindRecords<records::DriverInstructLog>(
      store_, std::move(ctx), std::move(project), LogArchiveTable(), std::move(option));
}

InstructCycleModel::Task<records::DriverInstruct> InstructCycleModel::QueryArcLogById(
    Ctx ctx, std::string project, std::string id) {
  auto row = co_await store_.FindByID(std::move(ctx), std::move(project), InstructArchiveTable(),
                                      std::move(id));
  // A project without an archive has nothing archived under any id.
  if (!row && row.error().Is(ErrNotFound())) co_return records::DriverInstruct{};
  if (!row) co_return Fail(std::move(row.error()));
  // An id that is not found gives a default record, not an error, so callers have to look at the
  // record itself to tell whether anything was archived.
  co_return *row ? records::DriverInstruct::FromRow(**row) : records::DriverInstruct{};
}

asio::awaitable<Status> InstructCycleModel::InsertLog(std::string project, OperationLog entry) {
  json record = json::parse(ToJson(entry).dump());
  // Not the request's Ctx: the entry is written even when the caller has gone; bounded so that an
  // unreachable platform does not hold the operation.
  Ctx ctx = background_.WithTimeout(kLogTimeout);
  auto sent = co_await platform_.CreateLog(ctx, project, std::move(record));
  if (!sent) {
    // Logged with background_ and not with `ctx`, whose time limit may be the very thing that
    // ended the call.
    log::Error(background_, "保存项目 [{}] 日志失败: {}", project, sent.error().Text());
    // The platform's own error stays in the log, and the caller gets a fixed code and text.
    // LogChange ignores even that, so a plan change succeeds without its entry.
    co_return Fail(FailWithCode(kCodeLogFailed, "创建操作日志失败"));
  }
  co_return Status{};
}

}  // namespace zolvex::archive
