/*
 * Accepts one command for many devices of a table, checks the request, and runs it in one of three
 * modes, filing outcomes under a batch id that can be read or cancelled later. BatchRun is the
 * entry: it selects and checks the devices, registers a Batch, then either awaits one combined
 * request or spawns background tasks that end in RunDevice. Requests and tasks share the Batch,
 * whose progress, last write and cancel flag are guarded by its own mutex. The batch map, the
 * sweep time and the in-flight count are guarded by mu_. Where both locks are held, mu_ is taken
 * first.
 */
#include "driver/batch_run.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <stdexcept>

#include "common/ids.h"
#include "common/json.h"
#include "driver/command_records.h"
#include "driver/driver.h"
#include "link/driver_link.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "platform/client.h"
#include "store/query_option.h"

namespace zolvex::driver {

using nlohmann::json;

namespace {

// The text ids of platform records, in their order (records without one are left out).
std::vector<std::string> RecordIds(const std::vector<json>& records) {
  std::vector<std::string> ids;
  ids.reserve(records.size());
  for (const json& record : records) {
    if (!record.is_object()) continue;
    auto id = record.find("id");
    // An id of another kind is dropped, not converted: a record with the number 7 as its id yields
    // nothing, so CheckDevices would count a device named "7" as unknown.
    if (id != record.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

}  // namespace

// Checks only the shape of the body. An empty table id or an unknown "type" passes here and is
// refused by BatchRun, which also logs the refusal.
Result<BatchRunConfig> BatchRunConfig::FromJson(const json& body) {
  if (!body.is_object()) return Fail(Error("the batch command is not a JSON object"));
  BatchRunConfig c;
  // Pairs each key with the address of the field it fills, so the three text members share one
  // read and one error path.
  for (auto [key, field] : {std::pair{"tableId", &c.table_id}, std::pair{"query", &c.query},
                            std::pair{"type", &c.type}}) {
    if (Status read = ReadTextKey(body, key, *field); !read) return Fail(read.error());
  }
  // Missing and null both leave the list empty, which makes SelectDevices fall back to the query.
  if (auto ids = body.find("tableDataIds"); ids != body.end() && !ids->is_null()) {
    if (!ids->is_array()) return Fail(Error("\"tableDataIds\" is not a list"));
    for (const auto& id : *ids) {
      // One bad element refuses the whole command; a shortened list would silently leave devices
      // out of the batch.
      if (!id.is_string()) return Fail(Error("\"tableDataIds\" holds a value that is not a text"));
      c.table_data_ids.push_back(id.get<std::string>());
    }
  }
  if (auto command = body.find("command"); command != body.end() && !command->is_null()) {
    auto read = Command::FromJson(*command);
    if (!read) return Fail(Errorf("\"command\": {}", read.error().Text()));
    c.command = std::move(*read);
  }
  // These two are kept as raw JSON of any kind. A missing key becomes null, and ToJson leaves null
  // out again, so an absent member stays absent on a round trip.
  c.signatures = body.value("signatures", json());
  c.authorizers = body.value("authorizers", json());
  return c;
}

json BatchRunConfig::ToJson() const {
  json out = json::object();
  out["tableId"] = table_id;
  out["tableDataIds"] = table_data_ids;
  out["query"] = query;
  out["type"] = type;
  out["command"] = command.ToJson();
  if (!signatures.is_null()) out["signatures"] = signatures;
  if (!authorizers.is_null()) out["authorizers"] = authorizers;
  return out;
}

void to_json(json& out, const BatchRunConfig& value) { out = value.ToJson(); }

void from_json(const json& in, BatchRunConfig& value) {
  auto read = BatchRunConfig::FromJson(in);
  // The json library's conversion hook has no return value for a failure, so the Result is turned
  // into an exception here.
  if (!read) throw std::invalid_argument(read.error().Text());
  value = std::move(*read);
}

// Members are initialised in the order the class declares them: options_ must come before total_,
// which takes its size from it, and before last_sweep_, since Now() reads options_.now. tasks_ is
// declared last and is therefore destroyed first, while the mutex and the map that its tasks use
// still exist.
BatchRunner::BatchRunner(CommandDeps deps, boost::asio::any_io_executor executor,
                         BatchOptions options)
    : deps_(std::move(deps)),
      executor_(std::move(executor)),
      options_(std::move(options)),
      total_(options_.total),
      last_sweep_(Now()),
      tasks_("batch runs", executor_, deps_.records.Service()) {}

std::chrono::steady_clock::time_point BatchRunner::Now() const {
  // All expiry arithmetic goes through this one clock, so an injected clock moves the sweep and
  // the progress expiry together.
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

std::size_t BatchRunner::InFlight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

std::shared_ptr<BatchRunner::Batch> BatchRunner::NewBatch(const std::string& id,
                                                          const std::string& project) {
  auto batch = std::make_shared<Batch>();
  batch->project = project;
  // Set before the batch is put in the map: a default time point would look long expired to the
  // next sweep. No batch lock is needed yet, because nothing else can reach the object.
  batch->last_write = Now();
  // Must run before mu_ is locked below: Sweep locks mu_ itself, and a std::mutex cannot be locked
  // twice by one thread.
  Sweep();
  std::lock_guard lock(mu_);
  batches_[id] = batch;
  return batch;
}

// A later outcome for the same key replaces the earlier one, so a retried device shows its latest
// attempt. Each write also restarts the `keep` period, so a long batch stays readable while its
// devices still report.
void BatchRunner::Store(Batch& batch, const std::string& key, std::string outcome) {
  std::lock_guard lock(batch.mu);
  batch.progress[key] = std::move(outcome);
  batch.last_write = Now();
}

void BatchRunner::Sweep() {
  const auto now = Now();
  // The pause between sweeps is one minute, or `keep` when that is shorter: the default 3600 s
  // gives 60 s, while a `keep` of 10 s gives 10 s. This spares most calls a walk over the whole
  // map.
  const auto period =
      std::min<std::chrono::steady_clock::duration>(options_.keep, std::chrono::minutes(1));
  std::lock_guard lock(mu_);
  if (now - last_sweep_ < period) return;
  last_sweep_ = now;
  for (auto it = batches_.begin(); it != batches_.end();) {
    std::lock_guard batch_lock(it->second->mu);
    if (now - it->second->last_write >= options_.keep) {
      it = batches_.erase(it);
    } else {
      ++it;
    }
  }
}

boost::asio::awaitable<void> BatchRunner::WaitIdle() { co_await tasks_.Wait(); }

void BatchRunner::Close() { tasks_.CloseAndWait(); }

std::shared_ptr<BatchRunner::Batch> BatchRunner::Find(const std::string& project,
                                                      const std::string& id) {
  Sweep();
  std::lock_guard lock(mu_);
  auto it = batches_.find(id);
  // A batch of another project gives the same null as an unknown id, so a caller cannot learn that
  // the id exists.
  if (it == batches_.end() || it->second->project != project) return nullptr;
  return it->second;
}

// Only sets a flag. RunDevice reads it once, before a device's first attempt, so a device past
// that point goes on with its retries. An "all" batch never reads it. The write time is renewed,
// which keeps the progress readable for another `keep`.
Status BatchRunner::Cancel(const Ctx& ctx, const std::string& project, const std::string& id) {
  std::shared_ptr<Batch> batch = Find(project, id);
  if (!batch) return Fail(ErrNotFound());
  std::lock_guard lock(batch->mu);
  batch->cancelled = true;
  batch->last_write = Now();
  log::Info(ctx, "批量执行 {} 已取消", id);
  return {};
}

json BatchRunner::GetBatchRunLog(const Ctx& ctx, const std::string& project,
                                 const std::string& id) {
  std::shared_ptr<Batch> batch = Find(project, id);
  json progress = json::object();
  if (batch) {
    std::lock_guard lock(batch->mu);
    // Checked again although Find has just swept, because a sweep may be skipped: with the
    // defaults, a batch last written 3630 s ago can still be in the map, yet reads as empty here.
    if (Now() - batch->last_write < options_.keep) {
      for (const auto& [key, outcome] : batch->progress) progress[key] = outcome;
    }
  }
  // An empty object also stands for a batch whose first device has not reported yet, so it does
  // not prove that the id is unknown.
  if (progress.empty()) {
    log::Debug(ctx, "批量执行日志数据为空！");
  } else {
    log::Debug(ctx, "批量执行日志数据: {}", progress.dump());
  }
  return progress;
}

boost::asio::awaitable<Result<std::vector<std::string>>> BatchRunner::SelectDevices(
    const Ctx& ctx, const Caller& caller, const BatchRunConfig& config) {
  // Named ids win over the query, which is then not even parsed; a malformed "query" beside them
  // goes unnoticed.
  if (!config.table_data_ids.empty()) co_return config.table_data_ids;
  // With neither ids nor a query, the empty object is sent as the query for the table.
  json query = json::object();
  if (!config.query.empty()) {
    auto parsed = ParseJson(config.query);
    if (!parsed) co_return Fail(WrapWithCode(parsed.error(), kCodeBatchQuery));
    // Parsed only to validate the text. What goes to the platform is the JSON as the caller wrote
    // it, not a form rebuilt from the option.
    auto option = store::QueryOption::FromJson(*parsed);
    if (!option) co_return Fail(WrapWithCode(option.error(), kCodeBatchQuery));
    query = std::move(*parsed);
  }
  std::vector<json> records;
  platform::ResultSink sink = platform::Into(records);
  Status listed = co_await deps_.platform.QueryTableDataByTableId(ctx, caller.project,
                                                                  config.table_id, query, sink);
  if (!listed) co_return Fail(std::move(listed.error()));
  co_return RecordIds(records);
}

boost::asio::awaitable<Status> BatchRunner::CheckDevices(const Ctx& ctx, const Caller& caller,
                                                         const BatchRunConfig& config,
                                                         const std::vector<std::string>& devices) {
  // The limit itself is allowed: with the default of 1000, 1000 devices pass and 1001 are refused.
  // It covers named and selected lists alike and comes before the platform query below, so an
  // oversized id list is never sent.
  if (devices.size() > options_.max_devices) {
    co_return Fail(FailWithCode(
        kCodeBatchTooMany,
        fmt::format("批量执行的设备数 {} 超过上限 {}", devices.size(), options_.max_devices)));
  }
  if (config.table_data_ids.empty()) co_return Status{};  // selected from the table itself
  // Named ids: each must be a record of the table.
  json query = {{"filter", {{"id", {{"$in", devices}}}}},
                {"limit", static_cast<std::int64_t>(devices.size())}};
  std::vector<json> records;
  platform::ResultSink sink = platform::Into(records);
  Status listed = co_await deps_.platform.QueryTableDataByTableId(ctx, caller.project,
                                                                  config.table_id, query, sink);
  if (!listed) co_return Fail(std::move(listed.error()));
  const std::vector<std::string> ids = RecordIds(records);
  // The answer may come in any order, so ids are looked up in a set. An id named twice passes when
  // its record exists, since each mention is looked up separately.
  const std::set<std::string> known(ids.begin(), ids.end());
  std::vector<std::string> unknown;
  for (const auto& device : devices) {
    if (!known.contains(device)) unknown.push_back(device);
  }
  if (unknown.empty()) co_return Status{};
  // Keeps the message short: with 7 unknown ids it names the first 5, adds ",..." and gives the
  // count 7; with 3 it names all 3 without the dots.
  const std::size_t shown = std::min<std::size_t>(unknown.size(), 5);
  std::string named = fmt::format("{}", fmt::join(unknown.begin(), unknown.begin() + shown, ","));
  co_return Fail(
      FailWithCode(kCodeBatchUnknownDevices,
                   fmt::format("工作表 {} 中没有设备 {}{} (共 {} 个)", config.table_id, named,
                               shown < unknown.size() ? ",..." : "", unknown.size())));
}

boost::asio::awaitable<Result<std::string>> BatchRunner::BatchRun(Ctx ctx, Caller caller,
                                                                  BatchRunConfig config) {
  // The signatures and authorizers of the batch replace those inside "command", even when the
  // batch has none and they are null.
  Command command = config.command;
  command.signatures = config.signatures;
  command.authorizers = config.authorizers;

  // Starts as a failure, so only the branch that creates an id can turn the batch into an accepted
  // one.
  Result<std::string> answer = Fail(Error("not accepted"));
  Result<std::vector<std::string>> devices = std::vector<std::string>();
  if (config.table_id.empty()) {
    answer = Fail(FailWithCode(kCodeBatchNoTable, "指令配置中工作表id为空"));
  } else {
    devices = co_await SelectDevices(ctx, caller, config);
    const bool known_mode = config.type == "all" || config.type == "sync" || config.type == "async";
    Status checked;
    // CheckDevices may query the platform, so it runs only for a usable list and a known mode.
    // Otherwise `checked` keeps its default and is not consulted, because the chain below reports
    // an earlier reason first: failed selection, then empty list, then unknown mode.
    if (devices && !devices->empty() && known_mode) {
      checked = co_await CheckDevices(ctx, caller, config, *devices);
    }
    if (!devices) {
      answer = Fail(std::move(devices.error()));
    } else if (devices->empty()) {
      answer = Fail(FailWithCode(kCodeBatchNoDevices, "绑定的设备或者筛选出的设备为空"));
    } else if (!known_mode) {
      answer = Fail(FailWithCode(kCodeBatchMode, "指令配置中类型未找到"));
    } else if (!checked) {
      answer = Fail(std::move(checked.error()));
    } else {
      answer = NewUuid();
    }
  }

  // A refused batch is logged and counted here, and the error is returned whatever becomes of the
  // log entry. The entry lists only the ids named in the request, not those a query selected.
  if (!answer) {
    LogEntry entry{.type = "批量发送指令",
                   .table = config.table_id,
                   .devices = json{{"ids", config.table_data_ids}},
                   .data = json{{"name", command.name}, {"params", command.params}},
                   .message = answer.error().Text(),
                   .with_signatures = true,
                   .signatures = command.signatures,
                   .authorizers = command.authorizers};
    auto logged = deps_.records.End(ctx, Ending{.project = caller.project,
                                                .trigger_type = caller.trigger_type,
                                                .entry = entry.ToJson(caller),
                                                .always_log = true,
                                                .log_failure = "保存日志数据错误,"});
    co_await std::move(logged);
    metrics::WorkEnded(metrics::Work::kBatch, false, 0);
    co_return answer;
  }

  const std::string& id = *answer;
  // Registered before anything runs, so that each outcome has a place to go and the id is known by
  // the time the caller gets it.
  std::shared_ptr<Batch> batch = NewBatch(id, caller.project);
  const Ctx& background = deps_.records.Service();
  if (config.type == "all") {
    // The batch runs before the answer: not cancelled when the caller goes away, but bounded by
    // the caller's time limit, since nobody waits for it after that.
    Ctx all_ctx = background.With("module", "批量执行指令").With("projectId", caller.project);
    if (auto deadline = ctx.Deadline()) all_ctx = all_ctx.WithDeadline(*deadline);
    auto attempts = RetryAttempts(
        all_ctx, command.retry, [&](std::size_t) -> boost::asio::awaitable<Result<json>> {
          // Each attempt starts from a fresh copy, because the command is moved into BatchRunOnce;
          // a retry would otherwise send a moved-from one.
          Command attempt = command;
          attempt.table = config.table_id;
          attempt.table_data = devices->front();
          metrics::BatchAttempt();
          auto result =
              co_await BatchRunOnce(all_ctx, caller, config.table_id, *devices, std::move(attempt));
          // There is a single entry for the whole list, not one per device, and each attempt
          // overwrites it.
          Store(*batch, "batchRun", result ? kBatchSucceeded : result.error().Text());
          co_return result;
        });
    (void)co_await std::move(attempts);
  } else if (config.type == "sync") {
    Ctx task_ctx =
        tasks_.Context().With("module", "批量执行指令").With("projectId", caller.project);
    // RunSync takes its arguments by value, since BatchRun returns before the task ends and
    // references into its frame would dangle.
    Spawn(tasks_, std::move(task_ctx),
          RunSync(caller, command, config.table_id, std::move(*devices), batch), "批量执行指令");
  } else {
    Ctx task_ctx =
        tasks_.Context().With("module", "批量执行指令").With("projectId", caller.project);
    // One read-only list is shared by the workers instead of being copied for each; the shared
    // pointer keeps it alive until the last worker is done.
    auto shared = std::make_shared<const std::vector<std::string>>(std::move(*devices));
    Spawn(tasks_, std::move(task_ctx), RunAsync(caller, command, config.table_id, shared, batch),
          "批量执行指令");
  }
  // Success here means that the batch was accepted. Background devices may still be running, and
  // failures show only in the progress.
  metrics::WorkEnded(metrics::Work::kBatch, true, 0);
  co_return answer;
}

boost::asio::awaitable<void> BatchRunner::RunDevice(Caller caller, Command command,
                                                    std::string table, std::string device,
                                                    std::shared_ptr<Batch> batch) {
  const Ctx& background = tasks_.Context();
  // Taken before the cancel flag is read: a device can wait here for long, and a batch cancelled
  // in the meantime must still be noticed. A waiting device is not yet in in_flight_.
  auto permit = co_await total_.Acquire(background);
  if (!permit) co_return;  // the service is stopping
  {
    // The lock ends with this block, since a mutex must not stay locked across the co_await below,
    // where the coroutine may resume on another thread.
    std::lock_guard lock(mu_);
    ++in_flight_;
  }
  bool cancelled = false;
  {
    std::lock_guard lock(batch->mu);
    cancelled = batch->cancelled;
  }
  if (cancelled) {
    // The skipped device still gets an outcome, so the progress accounts for it. The count raised
    // above is taken back before leaving.
    Store(*batch, device, kBatchCancelled);
    std::lock_guard lock(mu_);
    --in_flight_;
    co_return;
  }
  metrics::BatchDevicesInFlight(1);
  command.table = std::move(table);
  command.table_data = device;
  // Each attempt waits for its driver at most driver_wait; the attempts end with the service.
  auto attempts = RetryAttempts(
      background, command.retry, [&](std::size_t) -> boost::asio::awaitable<Result<json>> {
        // The time limit is derived anew for each attempt, so a slow first one does not use up the
        // next one's time: with "retry" 2 and the default 600 s, each of three attempts may take
        // up to 600 s.
        Ctx attempt_ctx = background.With("module", "批量执行指令")
                              .With("projectId", caller.project)
                              .WithTimeout(options_.driver_wait);
        metrics::BatchAttempt();
        auto result = co_await CommandAttempt(deps_, std::move(attempt_ctx), caller, command);
        // Written after each attempt, so a reader can see an error that a later retry replaces
        // with success.
        Store(*batch, device, result ? kBatchSucceeded : result.error().Text());
        co_return result;
      });
  (void)co_await std::move(attempts);
  metrics::BatchDevicesInFlight(-1);
  std::lock_guard lock(mu_);
  --in_flight_;
}

boost::asio::awaitable<void> BatchRunner::RunSync(Caller caller, Command command, std::string table,
                                                  std::vector<std::string> devices,
                                                  std::shared_ptr<Batch> batch) {
  // Each device is awaited before the next begins. RunDevice returns no result, so a failed device
  // does not stop the ones after it.
  for (auto& device : devices) {
    co_await RunDevice(caller, command, table, std::move(device), batch);
  }
}

boost::asio::awaitable<void> BatchRunner::RunAsync(
    Caller caller, Command command, std::string table,
    std::shared_ptr<const std::vector<std::string>> devices, std::shared_ptr<Batch> batch) {
  // At most per_batch workers take the devices one after the other.
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  // At least one worker, at most one per device: per_batch 32 with 40 devices gives 32 workers,
  // with 3 devices 3, and per_batch 0 still gives 1.
  const std::size_t workers =
      std::min(std::max<std::size_t>(options_.per_batch, 1), devices->size());
  for (std::size_t w = 0; w < workers; ++w) {
    Ctx worker_ctx =
        tasks_.Context().With("module", "批量执行指令").With("projectId", caller.project);
    Spawn(tasks_, std::move(worker_ctx), AsyncWorker(caller, command, table, devices, batch, next),
          "批量执行指令");
  }
  // Returns once the workers are spawned, not when they end; the list, the counter and the batch
  // live on through their shared pointers.
  co_return;
}

boost::asio::awaitable<void> BatchRunner::AsyncWorker(
    Caller caller, Command command, std::string table,
    std::shared_ptr<const std::vector<std::string>> devices, std::shared_ptr<Batch> batch,
    std::shared_ptr<std::atomic<std::size_t>> next) {
  // The atomic increment hands each index to one worker only. With 3 devices and 2 workers, they
  // take 0 and 1, whoever finishes first takes 2, and the draws of 3 and 4 end both loops.
  for (std::size_t i = (*next)++; i < devices->size(); i = (*next)++) {
    co_await RunDevice(caller, command, table, (*devices)[i], batch);
  }
}

boost::asio::awaitable<Result<json>> BatchRunner::BatchRunOnce(Ctx ctx, Caller caller,
                                                               std::string table,
                                                               std::vector<std::string> devices,
                                                               Command command) {
  // A batch "all" tells the flows nothing.
  AttemptPlan plan{
      .caller = caller,
      .instruct = InstructRecord{.user = caller.user,
                                 .table = table,
                                 .devices = IdObjects(devices),
                                 .command = command.ToJson(),
                                 .tag = nullptr},
      .entry = LogEntry{.table = table,
                        .devices_key = "tableDatas",
                        .devices = IdObjects(devices),
                        .data = json{{"name", command.name}, {"params", command.params}},
                        .message = "发送指令"},
      .failure_desc = "指令执行失败",
      .success_desc = "指令执行成功",
      .log_failure = "保存指令执行日志错误"};
  // The steps hold references to this coroutine's parameters, so they must not outlive the
  // co_await of the attempt below.
  AttemptSteps steps{
      .check = [&devices](const Ctx&, InstructRecord&) -> boost::asio::awaitable<Status> {
        // prepare takes devices.front(), which is undefined on an empty vector, so the list must
        // have an entry by then.
        if (devices.empty()) {
          co_return Fail(FailWithCode(kCodeBatchNoDevices, "绑定的设备或者筛选出的设备为空"));
        }
        co_return Status{};
      },
      .prepare = [this, &caller, &table, &devices,
                  &command](const Ctx& at) -> boost::asio::awaitable<Result<Delivery>> {
        // Serves only as a check: a failure ends the attempt with its own code, and the schema
        // itself is not used further.
        auto schema = co_await deps_.platform.GetTableSchema(at, caller.project, table);
        if (!schema) co_return Fail(WrapWithCode(schema.error(), kCodeTableSchema));
        auto resolved = co_await ResolveCommand(deps_.platform, at, caller.project, command);
        if (!resolved) co_return Fail(std::move(resolved.error()));
        Status scripted = co_await ApplyScript(deps_, at, caller.project, resolved->definition,
                                               ScriptWording::kBatch);
        if (!scripted) co_return Fail(std::move(scripted.error()));
        log::Debug(at, "处理后查询到的指令信息为: {}", resolved->definition.dump());
        // Encoded after the script step, so the payload carries the definition as that step left
        // it.
        auto payload = EncodeJson(resolved->definition);
        if (!payload) co_return Fail(WrapWithCode(payload.error(), kCodeEncodePayload));
        co_return Delivery{
            .table = table, .device = devices.front(), .payload = std::move(*payload)};
      },
      .send = [this, &caller, &devices](Ctx at, std::string service, std::string serial,
                                        Delivery delivery) -> boost::asio::awaitable<Result<json>> {
        // The request carries the whole device list; the first device, set in the Delivery, is not
        // passed on here.
        link::BatchRunRequest request{.project = caller.project,
                                      .service = std::move(service),
                                      .table = std::move(delivery.table),
                                      .devices = devices,
                                      .serial = std::move(serial),
                                      .payload = std::move(delivery.payload)};
        co_return co_await deps_.link.GrpcBatchRun(std::move(at), std::move(request));
      }};
  auto attempted = RunAttempt(deps_, std::move(ctx), std::move(plan), std::move(steps));
  AttemptOutcome outcome = co_await std::move(attempted);
  co_return std::move(outcome.answer);
}

}  // namespace zolvex::driver
