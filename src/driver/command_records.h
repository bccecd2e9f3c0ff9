#pragma once

// What a command, a tag write or a batch attempt leaves behind: the instruct with its relation to
// the serial number, the status line that ends it, and the platform's operation-log entry.
//
// The instruct and its relation are written in the caller's Ctx before the driver is asked. The
// ending (status line, the flows' outcome notice, operation-log entry) runs in the background
// under the records' own Ctx, which the service's shutdown does not cancel: a request that was
// cancelled, timed out or cut by shutdown still records how it ended. The caller waits for the
// ending at most until its own Ctx ends or `RecordOptions::write_limit` has passed; the ending
// goes on without it.
//
// A status line or log entry that cannot be stored joins the backlog, retried with back-off until
// the store (or the platform) takes it; the backlog holds at most `RecordOptions::backlog`
// records, those beyond it go to the spool file at once. At Stop what is still unstored is written
// to the spool file, and Start stores what the last run spooled: a command that was answered
// always ends with its status line. With Service.CloseDriverInstruct no instruct, relation or
// status line is written. The operation-log entry goes to the platform unless
// Service.CloseLogWithService is on and a service triggered the command.
//
// The rows go through the store's group writer: the records of concurrent commands share
// transactions and commits (store/group_writer.h), the instruct and its relation always in one.
//
// Thread-safe. The writer and the platform client outlive it; Stop is called from a thread that is
// not an io thread, while the io threads still run.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/ctx.h"
#include "common/error.h"
#include "common/retry_policy.h"
#include "common/time_text.h"
#include "driver/record_spool.h"

namespace zolvex::store {
class GroupWriter;
}  // namespace zolvex::store
namespace zolvex::platform {
class Client;
}

namespace zolvex {
class TaskGroup;
}  // namespace zolvex

namespace zolvex::driver {

inline constexpr int kCodeInstructStore = 130010032;  // the instruct could not be stored
inline constexpr int kCodeRelationStore = 130010033;  // the relation could not be stored
inline constexpr int kCodeLogWrite = 130010044;       // the platform log entry was refused
// The store is full: the instruct (or its relation) was refused for want of space (status 503).

// The type of the status lines this service writes.
inline constexpr const char* kServiceLineType = "驱动管理";

struct RecordOptions {
  bool close_driver_instruct = false;   // Service.CloseDriverInstruct
  bool close_log_with_service = false;  // Service.CloseLogWithService
  // The longest wait of one write of an ending to the platform (log entry, the flows' notice), and
  // the longest a caller waits for its ending (Service.RecordTimeout).
  std::chrono::milliseconds write_limit{10000};
  // Unstored records kept in memory; more go to the spool at once (Service.RecordBacklog).
  std::size_t backlog = 10000;
  // The spool file (Service.RecordSpool); empty: none (what is unstored at Stop is logged).
  std::filesystem::path spool;
  // The back-off of the backlog's retries.
  RetryPolicy retry{.initial_delay = std::chrono::milliseconds(200),
                    .max_delay = std::chrono::seconds(10)};
};

// What the records have had to do about failing writes, for the metrics.
struct RecordStats {
  std::uint64_t deferred = 0;     // writes that failed at first and joined the backlog
  std::uint64_t stored_late = 0;  // backlog records stored by a retry
  std::uint64_t spooled = 0;      // records written to the spool file
  std::uint64_t replayed = 0;     // records read back from the spool at start
  std::uint64_t lost = 0;         // records neither stored nor spooled (logged with their content)
  std::size_t backlog = 0;        // records waiting in memory now
};

// The status line of one attempt: "失败" until Succeed.
struct StatusLine {
  std::string serial;
  std::string status = "失败";
  std::string desc;
  void Succeed(std::string text) {
    status = "成功";
    desc = std::move(text);
  }
};

// How an attempt ends: what its ending writes.
struct Ending {
  std::string project;
  std::string trigger_type;
  std::optional<StatusLine> line;       // none: the instruct was not stored
  std::optional<std::string> failure;   // the attempt's error text (the status line's desc)
  std::optional<nlohmann::json> entry;  // the operation-log entry; none: no entry
  bool always_log = false;              // the entry is written even with CloseLogWithService
  std::string log_failure;              // the start of the line a refused entry is logged with
  // After the status line: the flows' outcome notice, under the Ctx it is given.
  std::function<boost::asio::awaitable<void>(Ctx)> then;
};

// The instruct of one attempt, as the listing shows it.
struct InstructRecord {
  std::string user;        // user id
  std::string table;       // table id
  nlohmann::json devices;  // [{"id": device id}, ...]
  nlohmann::json command;  // the request's command (null: none)
  nlohmann::json tag;      // the request's tag write (null: none)
  TimePoint time;
};

class CommandRecords {
 public:
  // `service` is the service's root Ctx: its log fields are the records', and its cancellation
  // says that the service is stopping (Stopping).
  CommandRecords(store::GroupWriter& writer, platform::Client& platform, RecordOptions options,
                 Ctx service);
  // Stops (Stop) if that has not been done.
  ~CommandRecords();
  CommandRecords(const CommandRecords&) = delete;
  CommandRecords& operator=(const CommandRecords&) = delete;

  // Reads what the last run spooled into the backlog and starts retrying the backlog on
  // `executor`. Without Start, the backlog is only spooled at Stop.
  void Start(boost::asio::any_io_executor executor);
  // Lets the endings still running finish (at most write_limit), then cancels the records' own
  // Ctx, waits for the endings and the retries still running, and writes what is still unstored
  // to the spool. Endings that come later go to the spool at once.
  void Stop();

  // Whether attempts write instructs, relations and status lines.
  bool Recording() const { return !options_.close_driver_instruct; }

  // Stores the instruct under a new id (failure wrapped with 130010032) and its relation to
  // `serial` (130010033); a store that is down or full fails with its own 503 error in the chain
  // (100030007, 100030008), which the answer shows. Does nothing when not Recording.
  boost::asio::awaitable<Status> Open(Ctx ctx, std::string project, InstructRecord instruct,
                                      std::string serial);

  // Runs the ending in the background: the status line (the time is now; a failed attempt's text
  // is its desc) and then `then`, beside the log entry. A status line the store refuses is logged
  // ("保存指令日志错误, <error>"), a refused entry as "<log_failure><error>"; both join the
  // backlog. Returns once the ending is done, or when `ctx` ends or write_limit has passed.
  boost::asio::awaitable<void> End(const Ctx& ctx, Ending ending);

  // The service's Ctx: cancelled once the service is stopping.
  const Ctx& Service() const { return service_; }
  RecordStats Stats() const;

 private:
  boost::asio::awaitable<void> RunEnding(Ending ending, std::function<void()> done);
  boost::asio::awaitable<Status> StoreLine(const Ctx& ctx, const UnstoredRecord& record);
  boost::asio::awaitable<Status> SendEntry(const Ctx& ctx, const UnstoredRecord& record);
  boost::asio::awaitable<Status> Store(const UnstoredRecord& record);
  // Puts a record that failed into the backlog (or, beyond its bound or after Stop, the spool).
  void Defer(UnstoredRecord record);
  void Spool(std::vector<UnstoredRecord> records);
  // Retries the backlog until the records' Ctx ends.
  boost::asio::awaitable<void> Retrying();
  // One pass over the backlog; returns how many records are left.
  boost::asio::awaitable<std::size_t> RetryRound();
  void EndingEnded();
  // Appends what `ending` would store to the spool (the records have stopped).
  void SpoolEnding(Ending ending);

  store::GroupWriter& writer_;
  platform::Client& platform_;
  RecordOptions options_;
  Ctx service_;
  Ctx own_;  // the records' own Ctx: cancelled by Stop only
  CancelHandle cancel_own_;

  mutable std::mutex mu_;
  std::condition_variable ended_;
  std::unique_ptr<TaskGroup> tasks_;  // the endings and the retry loop (below own_)
  std::size_t endings_ = 0;           // endings running
  bool stopped_ = false;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, UnstoredRecord> backlog_;  // by arrival
  RecordStats stats_;
  std::filesystem::path replaying_;  // the last run's spool while its records are being stored
  std::mutex spool_mu_;              // one append to the spool file at a time
};

// The outcome texts of an operation-log entry's "message".
std::string FailureMessage(const Error& failure);
std::string SuccessMessage(const nlohmann::json& params_as_received);

}  // namespace zolvex::driver
