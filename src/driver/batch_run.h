#pragma once

// The batch run: one command on many devices of one table. The caller names the devices (or a
// query that selects them) and a mode, and gets a batch id at once; the progress is read later by
// that id:
//   - "all": the whole device list goes to the first device's driver process in one batch request
//     (retried as the command's "retry" says) before the answer; progress {"batchRun": outcome};
//   - "sync": one background task runs the single-device command on each device in turn;
//   - "async": the devices run in the background at the same time, at most
//     `BatchOptions::per_batch` of one batch and `BatchOptions::total` of all batches at once;
//     progress {device id: outcome}. Outcomes: "指令执行成功！" or the last error's text.
// A batch's progress is kept for an hour after its last write, then dropped for good (a late
// device run does not bring it back).
//
// Threading: shared by every request; thread-safe. Background device runs are tasks of the
// runner's TaskGroup, under its Ctx (derived from the records' background Ctx, the service's
// root), each bounded by `driver_wait`; Close cancels and awaits them.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/async_semaphore.h"
#include "common/ctx.h"
#include "common/error.h"
#include "common/task_group.h"
#include "driver/command.h"
#include "driver/command_run.h"

namespace zolvex::driver {

inline constexpr int kCodeBatchNoTable = 130010015;  // "指令配置中工作表id为空"
inline constexpr int kCodeBatchQuery = 130010016;    // "query" is not a query option
inline constexpr int kCodeBatchNoDevices = 130010017;  // "绑定的设备或者筛选出的设备为空"
inline constexpr int kCodeBatchMode = 130010018;       // "指令配置中类型未找到"
inline constexpr int kCodeBatchTooMany = 130010057;  // more devices than BatchOptions::max_devices
inline constexpr int kCodeBatchUnknownDevices = 130010058;  // ids that are not records of the table

inline constexpr const char* kBatchSucceeded = "指令执行成功！";
// The outcome of a device that a cancelled batch did not run.
inline constexpr const char* kBatchCancelled = "批量执行已取消";

// The JSON keys in quotes.
struct BatchRunConfig {
  std::string table_id;                     // "tableId"
  std::vector<std::string> table_data_ids;  // "tableDataIds"
  std::string query;                        // "query": JSON text of a query option
  std::string type;                         // "type": "all", "sync" or "async"
  Command command;                          // "command"
  nlohmann::json signatures;                // "signatures"
  nlohmann::json authorizers;               // "authorizers"

  static Result<BatchRunConfig> FromJson(const nlohmann::json& body);
  nlohmann::json ToJson() const;
};

void to_json(nlohmann::json& out, const BatchRunConfig& value);
// Throws std::invalid_argument with FromJson's text.
void from_json(const nlohmann::json& in, BatchRunConfig& value);

struct BatchOptions {
  // Device runs of one "async" batch at once (Service.BatchRunParallel).
  std::size_t per_batch = 32;
  // Device runs of all "sync" and "async" batches at once (Service.BatchRunLimit).
  std::size_t total = 256;
  // Devices one batch may name (Service.BatchRunDevices).
  std::size_t max_devices = 1000;
  // Longest wait of one background device run for its driver (Service.DriverWaitLimit).
  std::chrono::seconds driver_wait{600};
  // How long a batch's progress is kept after its last write.
  std::chrono::seconds keep{3600};
  // The clock of the progress expiry; steady_clock::now when empty (tests inject their own).
  std::function<std::chrono::steady_clock::time_point()> now;
};

class BatchRunner {
 public:
  // What `deps` refers to outlives this; `executor` runs the background tasks.
  BatchRunner(CommandDeps deps, boost::asio::any_io_executor executor, BatchOptions options);

  // Accepts a batch (`BatchRun`) and answers its id. Errors: 130010015, 130010016, the platform's
  // record query's, 130010017, 130010057 (more devices than max_devices), 130010058 (named ids
  // that are not records of the table), 130010018; each of them is also sent to the platform's
  // operation log, and nothing runs. A failing "all" batch still answers its id (the failure is in
  // its progress).
  boost::asio::awaitable<Result<std::string>> BatchRun(Ctx ctx, Caller caller,
                                                       BatchRunConfig config);

  // One "all" attempt (`batchRun`) on `devices` of `table`.
  boost::asio::awaitable<Result<nlohmann::json>> BatchRunOnce(Ctx ctx, Caller caller,
                                                              std::string table,
                                                              std::vector<std::string> devices,
                                                              Command command);

  // The batch's progress as a JSON object (empty when unknown, expired or started by another
  // project).
  nlohmann::json GetBatchRunLog(const Ctx& ctx, const std::string& project, const std::string& id);

  // Cancels a batch of `project`: its devices not started yet do not run, and their outcome is
  // kBatchCancelled (device runs in progress finish). ErrNotFound when the project has no such
  // batch.
  Status Cancel(const Ctx& ctx, const std::string& project, const std::string& id);

  // Device runs in the background now, over all batches.
  std::size_t InFlight() const;
  // Until no background task of any batch is left (without cancelling them).
  boost::asio::awaitable<void> WaitIdle();
  // The clean-up: refuses new batches' tasks, cancels the running ones and blocks until every one
  // has ended. Not on an io thread.
  void Close();

 private:
  struct Batch {
    std::string project;  // the project that started it: the only one that sees it
    std::mutex mu;
    std::map<std::string, std::string> progress;
    std::chrono::steady_clock::time_point last_write;
    bool cancelled = false;
  };

  std::chrono::steady_clock::time_point Now() const;
  std::shared_ptr<Batch> NewBatch(const std::string& id, const std::string& project);
  // The batch `id` of `project`; null when there is none.
  std::shared_ptr<Batch> Find(const std::string& project, const std::string& id);
  // Refuses a list over max_devices, and named ids that are not records of the table.
  boost::asio::awaitable<Status> CheckDevices(const Ctx& ctx, const Caller& caller,
                                              const BatchRunConfig& config,
                                              const std::vector<std::string>& devices);
  void Store(Batch& batch, const std::string& key, std::string outcome);
  // Drops the batches whose last write is older than `keep` (at most once a minute).
  void Sweep();
  boost::asio::awaitable<Result<std::vector<std::string>>> SelectDevices(
      const Ctx& ctx, const Caller& caller, const BatchRunConfig& config);
  // Up to retry+1 attempts of the command on one device; the outcome goes to the progress.
  boost::asio::awaitable<void> RunDevice(Caller caller, Command command, std::string table,
                                         std::string device, std::shared_ptr<Batch> batch);
  boost::asio::awaitable<void> RunSync(Caller caller, Command command, std::string table,
                                       std::vector<std::string> devices,
                                       std::shared_ptr<Batch> batch);
  boost::asio::awaitable<void> RunAsync(Caller caller, Command command, std::string table,
                                        std::shared_ptr<const std::vector<std::string>> devices,
                                        std::shared_ptr<Batch> batch);
  boost::asio::awaitable<void> AsyncWorker(Caller caller, Command command, std::string table,
                                           std::shared_ptr<const std::vector<std::string>> devices,
                                           std::shared_ptr<Batch> batch,
                                           std::shared_ptr<std::atomic<std::size_t>> next);
  CommandDeps deps_;
  boost::asio::any_io_executor executor_;
  BatchOptions options_;
  AsyncSemaphore total_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Batch>> batches_;
  std::chrono::steady_clock::time_point last_sweep_;
  std::size_t in_flight_ = 0;
  TaskGroup tasks_;  // the "sync" and "async" batches' background tasks
};

}  // namespace zolvex::driver
