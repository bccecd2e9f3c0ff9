#pragma once

// The storage side of archiving: the plan table "driver_instruct_cron", moving instructs (with
// their relations and status lines) from the live tables into the archive tables or deleting
// them, restoring and deleting archived instructs, reading the archive, and the operation-log
// entries of every change.
//
// Every batch of a transfer (at most 1000 instructs), every restore and every batch of an
// archive deletion runs in one store transaction: its inserts and deletes land together or not at
// all, so a failure or a crash never leaves an instruct in both places or half deleted.
//
// Threading: shared by every caller, keeps no state besides the optional fault hook (set before
// use, by tests through archive/testing/instruct_cycle_probe.h). Operations are coroutines that
// resume on the caller's executor. Transfers answer with their count and move the records on a
// background coroutine on `executor`, a task of the model's TaskGroup with a Ctx derived from
// `background`; Close cancels them (they stop between statements) and waits for their end.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/cycle_config.h"
#include "common/ctx.h"
#include "common/error.h"
#include "common/task_group.h"
#include "records/driver_instruct.h"
#include "records/record_model.h"
#include "store/query_option.h"
#include "store/schema.h"

namespace zolvex::store {
class Client;
}  // namespace zolvex::store

namespace zolvex::platform {
class Client;
}  // namespace zolvex::platform

namespace zolvex::archive {

namespace asio = boost::asio;

inline constexpr int kCodeNoBounds = 130050001;
inline constexpr int kCodeQueryParse = 130060002;
inline constexpr int kCodeEncodeQuery = 130060004;
inline constexpr int kCodeLogFailed = 130060005;
inline constexpr int kCodeUpdateEmpty = 130060006;
inline constexpr int kCodeCreateTimeFilter = 120050006;
inline constexpr std::int64_t kBatchSize = 1000;

const store::TableDesc& InstructArchiveTable();  // "driver_instruct_archive"
const store::TableDesc& RelationArchiveTable();  // "driver_instruct_relations_archive"
const store::TableDesc& LogArchiveTable();       // "driver_instruct_log_archive"

// The time range of a transfer or deletion; an absent bound does not restrict.
struct Bounds {
  std::optional<TimePoint> upper;
  std::optional<TimePoint> lower;
};

// The filter of the live instructs a transfer selects: "time" within the bounds (an absent bound
// does not restrict), the condition's tables, record (a substring of the stored id list), users
// and command names.
nlohmann::json TransferFilter(const Bounds& bounds, const Condition& condition);

struct CyclePage {
  std::int64_t count = 0;  // with "withCount"/"withoutBody", else 0
  std::vector<CycleEntity> items;
};

template <class T>
using ArchivePage = records::Page<T>;

class InstructCycleModel {
 public:
  // Every argument outlives the model.
  InstructCycleModel(store::Client& store, platform::Client& platform,
                     asio::any_io_executor executor, Ctx background);

  template <class T>
  using Task = asio::awaitable<Result<T>>;

  // The clean-up: starts no more background batches, cancels the running ones and blocks until
  // every one has ended (its transaction closed). Not on an io thread.
  void Close();
  // Until no background batch runs (without cancelling them).
  asio::awaitable<void> WaitIdle();

  // ---- plan table ----

  // Stores the plan (enabled, with `caller` as user, a new id when it has none, now as creation
  // and last-edit time) and writes an operation-log entry (its failure ignored). The plan id.
  Task<std::string> InsertCycleConfig(Ctx ctx, std::string project, CycleConfig plan,
                                      std::string task_type, UserInfo caller);
  // The project's plans of `task_type` (empty: both) with the client's option; without a
  // projection a listing shows the schedule and condition columns only.
  Task<CyclePage> QueryCycleConfig(Ctx ctx, std::string project, std::string task_type,
                                   store::QueryOption option);
  // The plan with that name and task type; nullopt when there is none.
  Task<std::optional<CycleConfig>> QueryCycleConfigByName(Ctx ctx, std::string project,
                                                          std::string name, std::string task_type);
  // Writes the set fields of `stored` to the plan `name` and logs the change (nullopt: 130060006).
  asio::awaitable<Status> UpdateCycleConfig(Ctx ctx, std::string project, std::string name,
                                            std::optional<CycleEntity> stored,
                                            std::string task_type, UserInfo caller);
  // Deletes the plans named; the number deleted (no names: 0, nothing logged).
  Task<std::int64_t> DeleteCycleConfigByNames(Ctx ctx, std::string project,
                                              std::vector<std::string> names, std::string task_type,
                                              UserInfo caller);
  // The projects whose plan table exists in the store.
  Task<std::vector<std::string>> ListProjects(Ctx ctx);

  // ---- instruct movement ----

  // TransferArcLogs with its outcome logged.
  Task<std::int64_t> HandleLogs(Ctx ctx, std::string project, std::string task_type, Bounds bounds,
                                Condition condition);
  // Counts the matching live instructs (neither bound: 130050001), answers the count and moves
  // ("archive") or deletes (any other task type) them in batches on a background coroutine.
  Task<std::int64_t> TransferArcLogs(Ctx ctx, std::string project, std::string task_type,
                                     Bounds bounds, Condition condition);
  // The same, with the batches run before answering; the number of instructs processed.
  Task<std::int64_t> TransferNow(Ctx ctx, std::string project, std::string task_type, Bounds bounds,
                                 Condition condition);
  // Moves the archived instructs back with their relations and status lines; ids not archived
  // are ignored.
  asio::awaitable<Status> RestoreLogByIDs(Ctx ctx, std::string project,
                                          std::vector<std::string> ids);
  // Deletes archived instructs with their relations and status lines; the number of instructs.
  Task<std::int64_t> DeleteArcLogs(Ctx ctx, std::string project, std::vector<std::string> ids);
  // Deletes the archived instructs in the range of the condition's tables and record.
  Task<std::int64_t> DeleteArcLogByConfigs(Ctx ctx, std::string project, Bounds bounds,
                                           Condition condition);

  // ---- archive reads ----

  Task<ArchivePage<records::DriverInstruct>> QueryArcInstruct(Ctx ctx, std::string project,
                                                              store::QueryOption option);
  Task<ArchivePage<records::DriverInstructRelation>> QueryArcInstructRelation(
      Ctx ctx, std::string project, store::QueryOption option);
  Task<ArchivePage<records::DriverInstructLog>> QueryArcInstructLog(Ctx ctx, std::string project,
                                                                    store::QueryOption option);
  // The archived instruct; an empty record when the id is not archived.
  Task<records::DriverInstruct> QueryArcLogById(Ctx ctx, std::string project, std::string id);

  // Sends the entry to the platform's operation log (failure: 130060005 "创建操作日志失败").
  asio::awaitable<Status> InsertLog(std::string project, OperationLog entry);

  friend struct InstructCycleProbe;  // tests: archive/testing/instruct_cycle_probe.h

 private:
  // Tests: called before each write of a batch, restore or deletion with the step's name
  // ("save instructs", "delete logs", ...); an error fails that step.
  std::function<Status(std::string_view step)> fault_hook_;

 private:
  struct Transfer;
  Result<Transfer> PrepareTransfer(const Ctx& ctx, std::string_view task_type, Bounds bounds,
                                   const Condition& condition);
  Task<std::int64_t> CountTransfer(const Ctx& ctx, const std::string& project, Transfer& transfer);
  // Runs the batches; the number of instructs processed.
  Task<std::int64_t> RunBatches(Ctx ctx, std::string project, std::string task_type,
                                store::QueryOption paging, std::int64_t batches);
  // The instructs a move takes: those `instructs` selects (a page), or, with `ids`, those ids
  // (read only when they move) together with every relation of them.
  struct Selection {
    store::QueryOption instructs;
    std::optional<std::vector<std::string>> ids;
  };
  struct Tables;
  struct Move;
  static const Tables kLive, kArchived;
  static const Move kArchiveBatch, kCleanBatch, kDeleteArchivedBatch, kDeleteArchived, kRestore;
  // One move of the selected instructs with their relations and status lines, in one
  // transaction; the number of instructs it removed from the source tables.
  Task<std::int64_t> MoveFamily(const Ctx& ctx, const std::string& project, const Move& move,
                                const Selection& selection);
  Status Step(std::string_view step) const;
  asio::awaitable<Status> EnsureTables(const Ctx& ctx, const std::string& project, bool live,
                                       bool archived);
  asio::awaitable<void> LogChange(const std::string& project, std::string action,
                                  std::string task_type, nlohmann::json data, std::string detail,
                                  const UserInfo& caller);

  store::Client& store_;
  platform::Client& platform_;
  asio::any_io_executor executor_;
  Ctx background_;
  TaskGroup batches_;
};

}  // namespace zolvex::archive
