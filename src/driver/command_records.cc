/*
 * Stores what is recorded about an instruct: its opening rows, a status line and a platform log
 * entry. Open writes at once and reports failure to its caller, while End hands the work to a
 * background task and waits for it only for a limited time. A record that cannot be stored goes to
 * a backlog in memory, which one retrying task works off; when the backlog is full or the object
 * has stopped, it goes to a spool file, and failing that to the log. Start reads the last run's
 * spool into the backlog, and Stop spools what is left. The mutex mu_ guards the backlog, the
 * counters and the stopped flag.
 */
#include "driver/command_records.h"

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <tuple>

#include "common/both.h"
#include "common/ids.h"
#include "common/json.h"
#include "common/oneshot.h"
#include "common/retry.h"
#include "common/spawn.h"
#include "common/task_group.h"
#include "log/log.h"
#include "platform/client.h"
#include "records/descriptors.h"
#include "records/driver_instruct.h"
#include "store/db_errors.h"
#include "store/group_writer.h"

namespace zolvex::driver {

namespace {

// Rounds down, so a time 10.9 seconds past the minute is stored as 10.
store::Timestamp Seconds(TimePoint time) { return std::chrono::floor<std::chrono::seconds>(time); }

// The instruct's stored form: ids and JSON texts, as the instruct listing reads them back.
Result<records::DriverInstruct> ToEntity(const InstructRecord& instruct) {
  records::DriverInstruct entity;
  entity.id = NewObjectId();
  entity.user = instruct.user;
  entity.table = instruct.table;
  nlohmann::json ids = nlohmann::json::array();
  // A device without an "id" adds an empty text, so the list keeps one entry per device in the
  // same order: two devices, the second without an id, give ["d1",""].
  for (const auto& device : instruct.devices) ids.push_back(device.value("id", std::string()));
  auto table_data = EncodeJson(ids);
  if (!table_data) return Fail(std::move(table_data.error()));
  entity.table_data = std::move(*table_data);
  // A null command or tag leaves its column at the entity's default and does not store the text
  // "null".
  if (!instruct.command.is_null()) {
    auto command = EncodeJson(instruct.command);
    if (!command) return Fail(std::move(command.error()));
    entity.command = std::move(*command);
  }
  if (!instruct.tag.is_null()) {
    auto tag = EncodeJson(instruct.tag);
    if (!tag) return Fail(std::move(tag.error()));
    entity.tag = std::move(*tag);
  }
  entity.time = Seconds(instruct.time);
  return entity;
}

}  // namespace

namespace {

// A status line's row.
records::DriverInstructLog LineRow(StatusLine line, const std::optional<std::string>& failure) {
  records::DriverInstructLog entity;
  // The id is made once, when the row is built, and stays with the record through backlog and
  // spool. StoreLine depends on this: a second try carries the same id and shows up as a duplicate
  // key.
  entity.id = NewObjectId();
  entity.type = kServiceLineType;
  entity.serial_no = std::move(line.serial);
  entity.status = std::move(line.status);
  // A failure text takes the place of the line's own description.
  entity.desc = failure ? *failure : std::move(line.desc);
  // The time is that of building the row, so a line stored late still shows when the ending
  // happened.
  entity.time = Seconds(std::chrono::system_clock::now());
  return entity;
}

// The records' own Ctx: the service's log fields, but not its cancellation.
std::pair<Ctx, CancelHandle> OwnCtx(const Ctx& service) {
  // Starts from an empty Ctx, so that a service shutting down does not cut off records being
  // written. Only the returned handle, which Stop uses, cancels it.
  auto [own, cancel] = Ctx().WithCancel();
  for (const auto& [key, value] : service.Fields()) own = own.With(key, value);
  return {own.With("module", "指令记录"), cancel};
}

}  // namespace

CommandRecords::CommandRecords(store::GroupWriter& writer, platform::Client& platform,
                               RecordOptions options, Ctx service)
    : writer_(writer),
      platform_(platform),
      options_(std::move(options)),
      service_(std::move(service)) {
  // own_ has to be set before the task group is made, since the group is given it.
  std::tie(own_, cancel_own_) = OwnCtx(service_);
  tasks_ = std::make_unique<TaskGroup>("command records", own_);
}

// May block for as long as Stop does; after an earlier Stop it returns at once.
CommandRecords::~CommandRecords() { Stop(); }

boost::asio::awaitable<Status> CommandRecords::Open(Ctx ctx, std::string project,
                                                    InstructRecord instruct, std::string serial) {
  if (!Recording()) co_return Status{};
  auto entity = ToEntity(instruct);
  if (!entity) co_return Fail(WrapWithCode(entity.error(), kCodeInstructStore));
  records::DriverInstructRelation relation{
      .id = NewObjectId(), .instruct_id = entity->id, .serial_no = std::move(serial)};
  std::vector<store::TableRow> rows;
  // The order of the rows matters: the failure code below is chosen by index, 0 being the instruct
  // and 1 its relation to the serial number.
  rows.push_back({&records::DriverInstructTable(), entity->ToRow()});
  rows.push_back({&records::DriverInstructRelationTable(), relation.ToRow()});
  // Starting at 0, a failure for which no row is set is reported as one of the instruct.
  std::size_t failed_row = 0;
  Status stored = co_await writer_.Insert(ctx, std::move(project), std::move(rows), &failed_row);
  if (!stored) {
    co_return Fail(
        WrapWithCode(stored.error(), failed_row == 0 ? kCodeInstructStore : kCodeRelationStore));
  }
  co_return Status{};
}

boost::asio::awaitable<void> CommandRecords::End(const Ctx& ctx, Ending ending) {
  if (!ending.line && !ending.entry && !ending.then) co_return;
  bool stopped = false;
  {
    std::lock_guard lock(mu_);
    stopped = stopped_;
    // Counted under the same lock that reads stopped_. Either Stop sees this ending in its count,
    // or the ending sees the stop and goes to the spool; there is no gap between the two.
    if (!stopped) ++endings_;
  }
  if (stopped) {
    // Stopped: nothing runs in the background any more; what the ending would store is spooled.
    SpoolEnding(std::move(ending));
    co_return;
  }
  // The task gets its own copy of this signal, because it may still be running when the wait below
  // has timed out and this frame is gone.
  OneShot<bool> done;
  auto executor = co_await boost::asio::this_coro::executor;
  // Kept for the spool should the group have closed meanwhile (Spawn then never runs the task).
  Ending kept = ending;
  if (!Spawn(*tasks_, executor, own_, RunEnding(std::move(ending), [done] { done.Set(true); }),
             "保存指令记录")) {
    SpoolEnding(std::move(kept));
    // Balances the count taken above, since RunEnding, which otherwise does it, has not run.
    EndingEnded();
    co_return;
  }
  // The caller waits for its ending as long as it waits at all, and never longer than the limit.
  (void)co_await done.Wait(ctx.WithTimeout(options_.write_limit));
}

// Turns an ending into records for the spool without trying to store them. The callback in
// ending.then cannot be written to a file and is not called on this path.
void CommandRecords::SpoolEnding(Ending ending) {
  std::vector<UnstoredRecord> late;
  if (ending.line && Recording()) {
    late.push_back({.kind = UnstoredRecord::Kind::kStatusLine,
                    .project = ending.project,
                    .line = LineRow(std::move(*ending.line), ending.failure)});
  }
  if (ending.entry) {
    late.push_back({.kind = UnstoredRecord::Kind::kLogEntry,
                    .project = ending.project,
                    .entry = std::move(*ending.entry)});
  }
  Spool(std::move(late));
}

// Runs two branches side by side: the status line followed by the flows' callback, and the
// platform log entry. Both lambdas refer to ending in this frame, so the frame must wait for both
// before it finishes.
boost::asio::awaitable<void> CommandRecords::RunEnding(Ending ending, std::function<void()> done) {
  auto line_then_flows = [this, &ending]() -> boost::asio::awaitable<bool> {
    if (ending.line && Recording()) {
      UnstoredRecord record{.kind = UnstoredRecord::Kind::kStatusLine,
                            .project = ending.project,
                            .line = LineRow(std::move(*ending.line), ending.failure)};
      Status stored = co_await StoreLine(own_, record);
      if (!stored) {
        log::Error(own_, "保存指令日志错误, {}", stored.error().Text());
        // The record is still whole here, because StoreLine only reads it. The callback below runs
        // whether the line was stored or deferred.
        Defer(std::move(record));
      }
    }
    if (ending.then) {
      auto notified = ending.then(own_.WithTimeout(options_.write_limit));
      co_await std::move(notified);
    }
    co_return true;
  };
  auto entry = [this, &ending]() -> boost::asio::awaitable<bool> {
    if (!ending.entry) co_return true;
    // An entry is dropped only when all three conditions hold; always_log overrides the option for
    // calls of other services.
    if (!ending.always_log && options_.close_log_with_service && ending.trigger_type == "service") {
      log::Debug(own_, "关闭服务调用的日志报错,不保存指令日志");
      co_return true;
    }
    UnstoredRecord record{.kind = UnstoredRecord::Kind::kLogEntry,
                          .project = ending.project,
                          .entry = std::move(*ending.entry)};
    Status sent = co_await SendEntry(own_, record);
    if (!sent) {
      log::Error(own_, "{}{}", ending.log_failure, sent.error().Text());
      Defer(std::move(record));
    }
    co_return true;
  };
  auto first = line_then_flows();
  auto second = entry();
  auto both = Both(std::move(first), std::move(second));
  (void)co_await std::move(both);
  // Wakes the caller waiting in End. The count goes down last, because Stop may move on as soon as
  // it reaches zero.
  done();
  EndingEnded();
}

boost::asio::awaitable<Status> CommandRecords::StoreLine(const Ctx& ctx,
                                                         const UnstoredRecord& record) {
  std::vector<store::TableRow> rows;
  rows.push_back({&records::DriverInstructLogTable(), record.line.ToRow()});
  Status stored = co_await writer_.Insert(ctx, record.project, std::move(rows));
  // Stored before (a retry whose first try reached the store after all, or a spool replayed
  // twice): the line is there.
  if (!stored && store::IsDuplicateKey(stored.error())) co_return Status{};
  co_return stored;
}

boost::asio::awaitable<Status> CommandRecords::SendEntry(const Ctx& ctx,
                                                         const UnstoredRecord& record) {
  // The limit starts anew with each try, so a retried entry gets the full time again.
  co_return co_await platform_.CreateLog(ctx.WithTimeout(options_.write_limit), record.project,
                                         record.entry);
}

boost::asio::awaitable<Status> CommandRecords::Store(const UnstoredRecord& record) {
  if (record.kind == UnstoredRecord::Kind::kStatusLine) co_return co_await StoreLine(own_, record);
  co_return co_await SendEntry(own_, record);
}

void CommandRecords::Defer(UnstoredRecord record) {
  {
    std::lock_guard lock(mu_);
    // With a limit of 2 and two records waiting, the third goes to the spool. After a stop nothing
    // may enter the backlog, because Stop empties it only once.
    if (!stopped_ && backlog_.size() < options_.backlog) {
      backlog_.emplace(next_++, std::move(record));
      ++stats_.deferred;
      return;
    }
  }
  std::vector<UnstoredRecord> beyond;
  beyond.push_back(std::move(record));
  // Called with mu_ released, since Spool takes that mutex itself.
  Spool(std::move(beyond));
}

void CommandRecords::Spool(std::vector<UnstoredRecord> records) {
  if (records.empty()) return;
  // spool_mu_ keeps appends to the file apart and is taken before mu_, never while mu_ is held.
  // mu_ is locked only after the write, so slow file access does not hold up the backlog.
  std::lock_guard spooling(spool_mu_);
  Status spooled = options_.spool.empty() ? Fail(Error("no spool file is configured"))
                                          : AppendToSpool(options_.spool, records);
  std::lock_guard lock(mu_);
  if (spooled) {
    // The batch counts as a whole: one result from AppendToSpool decides for all its records.
    stats_.spooled += records.size();
    return;
  }
  // The last resort: the log keeps what could not be kept elsewhere.
  stats_.lost += records.size();
  for (const auto& record : records) {
    log::Error(own_, "指令记录未能保存, {}: {}", spooled.error().Text(),
               ToSpoolLine(record).dump());
  }
}

void CommandRecords::Start(boost::asio::any_io_executor executor) {
  if (!options_.spool.empty()) {
    // The last run's spool is read from a name of its own, so that what this run spools does
    // not mix with it; it is removed once its records are stored (or spooled again at Stop).
    std::filesystem::path replay = options_.spool;
    // Appends to the whole file name, so "records.spool" becomes "records.spool.replay".
    replay += ".replay";
    std::error_code failed;
    // A replay file still present comes from a run that did not get to remove it. It is read first
    // and not overwritten; the current spool then waits for a later start.
    if (std::filesystem::exists(options_.spool, failed) && !std::filesystem::exists(replay)) {
      std::filesystem::rename(options_.spool, replay, failed);
      if (failed)
        log::Error(own_, "读取记录暂存文件 {} 错误, {}", options_.spool.string(), failed.message());
    }
    auto read = ReadSpool(replay);
    if (!read) {
      log::Error(own_, "{}", read.error().Text());
    } else if (!read->records.empty() || read->skipped > 0) {
      log::Info(own_, "从记录暂存文件读取 {} 条未保存的指令记录 ({} 行无法读取)",
                read->records.size(), read->skipped);
      std::lock_guard lock(mu_);
      // The backlog limit is not applied here. With a limit of 100 and 150 records read, new
      // failures go to the spool until the backlog has dropped below 100.
      for (auto& record : read->records) backlog_.emplace(next_++, std::move(record));
      stats_.replayed += read->records.size();
      // Remembered so that the file is removed only when its records are dealt with, by RetryRound
      // or by Stop.
      replaying_ = replay;
    } else {
      std::filesystem::remove(replay, failed);
    }
  }
  {
    std::lock_guard lock(mu_);
    // After a stop no retrying starts.
    if (stopped_) return;
  }
  Spawn(*tasks_, executor, own_, Retrying(), "重试保存指令记录");
}

// Runs until Stop cancels own_. An empty backlog is looked at every 200 milliseconds; otherwise
// rounds are repeated under the retry options until one leaves nothing, and if Retry gives up
// earlier, the loop begins again.
boost::asio::awaitable<void> CommandRecords::Retrying() {
  while (!own_.Cancelled()) {
    bool waiting = false;
    {
      std::lock_guard lock(mu_);
      waiting = !backlog_.empty();
    }
    if (!waiting) {
      co_await Pause(own_, std::chrono::milliseconds(200));
      continue;
    }
    auto round = [this](std::size_t) { return RetryRound(); };
    auto retried =
        Retry(own_, options_.retry, std::move(round), [](std::size_t left) { return left == 0; });
    (void)co_await std::move(retried);
  }
}

// Tries each waiting record once and returns how many remain. The keys are copied first so that
// mu_ is not held while a store is awaited.
boost::asio::awaitable<std::size_t> CommandRecords::RetryRound() {
  std::vector<std::uint64_t> keys;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, record] : backlog_) keys.push_back(key);
  }
  for (std::uint64_t key : keys) {
    if (own_.Cancelled()) break;
    UnstoredRecord record;
    {
      std::lock_guard lock(mu_);
      auto it = backlog_.find(key);
      if (it == backlog_.end()) continue;
      // A copy, so that the backlog still has the record if this try fails or is cancelled.
      record = it->second;
    }
    Status stored = co_await Store(record);
    if (!stored) continue;
    std::lock_guard lock(mu_);
    backlog_.erase(key);
    ++stats_.stored_late;
  }
  std::filesystem::path replayed;
  std::size_t left = 0;
  {
    std::lock_guard lock(mu_);
    // Counts records deferred during the round as well: of three waiting, two stored and one newly
    // deferred leave 2.
    left = backlog_.size();
    // The replay file may go only when the backlog is empty, as its records are not told apart
    // from newer ones. The swap also clears the member, so the file is removed once.
    if (left == 0) replayed.swap(replaying_);
  }
  if (!replayed.empty()) {
    std::error_code ignored;
    std::filesystem::remove(replayed, ignored);
  }
  co_return left;
}

// Must be called exactly once for each ending counted in End, or Stop waits out its whole limit.
void CommandRecords::EndingEnded() {
  std::lock_guard lock(mu_);
  --endings_;
  ended_.notify_all();
}

// Blocks the calling thread, so the background tasks need other threads of their executor to
// finish on.
void CommandRecords::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // Set before the waiting starts: from here on End and Defer send their records to the spool.
    stopped_ = true;
  }
  {
    // The endings still running get their time to finish (their callers have been answered by
    // now), so that a stop leaves as little as possible to the spool.
    std::unique_lock lock(mu_);
    // The wait releases mu_, which EndingEnded needs to lower the count.
    ended_.wait_for(lock, options_.write_limit, [this] { return endings_ == 0; });
  }
  // Cancelled, the endings and the retries end soon (a platform call ends with the Ctx, a store
  // write within the store's own waits); the group is awaited without a limit, so that no frame
  // outlives this object (one that does not end is named by the group's reports).
  cancel_own_.Cancel();
  tasks_->CloseAndWait();
  std::vector<UnstoredRecord> unstored;
  std::filesystem::path replayed;
  {
    std::lock_guard lock(mu_);
    // The group has ended by now, so no retry is still working on these records.
    for (auto& [key, record] : backlog_) unstored.push_back(std::move(record));
    backlog_.clear();
    replayed.swap(replaying_);
  }
  if (!unstored.empty()) {
    log::Warn(service_, "{} 条指令记录未能保存, 写入记录暂存文件", unstored.size());
  }
  Spool(std::move(unstored));
  // Comes after Spool, which has by then appended or logged what remained of the replayed records.
  if (!replayed.empty()) {
    std::error_code ignored;
    std::filesystem::remove(replayed, ignored);
  }
}

RecordStats CommandRecords::Stats() const {
  std::lock_guard lock(mu_);
  RecordStats stats = stats_;
  // The backlog size is read at the time of the call, while the other numbers are running totals.
  stats.backlog = backlog_.size();
  return stats;
}

std::string FailureMessage(const Error& failure) {
  return fmt::format("<span style=\"color: red\">{}</span>", failure.Text());
}

std::string SuccessMessage(const nlohmann::json& params_as_received) {
  // Null is shown as an empty object, so a command without parameters reads "{}".
  std::string shown = params_as_received.is_null() ? "{}" : params_as_received.dump();
  return fmt::format("<span style=\"color: green\">指令执行成功，下发指令前值为:{}</span>", shown);
}

}  // namespace zolvex::driver
