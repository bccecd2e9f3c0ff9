#include "driver/batch_run.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include "common/ids.h"
#include "common/json.h"
#include "common/spawn.h"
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

// Device ids as the log entries and records show them: [{"id": id}, ...].
json IdObjects(const std::vector<std::string>& ids) {
  json out = json::array();
  for (const auto& id : ids) out.push_back(json{{"id", id}});
  return out;
}

}  // namespace

Result<BatchRunConfig> BatchRunConfig::FromJson(const json& body) {
  if (!body.is_object()) return Fail(Error("the batch command is not a JSON object"));
  BatchRunConfig c;
  for (auto [key, field] : {std::pair{"tableId", &c.table_id}, std::pair{"query", &c.query},
                            std::pair{"type", &c.type}}) {
    if (Status read = ReadTextKey(body, key, *field); !read) return Fail(read.error());
  }
  if (auto ids = body.find("tableDataIds"); ids != body.end() && !ids->is_null()) {
    if (!ids->is_array()) return Fail(Error("\"tableDataIds\" is not a list"));
    for (const auto& id : *ids) {
      if (!id.is_string()) return Fail(Error("\"tableDataIds\" holds a value that is not a text"));
      c.table_data_ids.push_back(id.get<std::string>());
    }
  }
  if (auto command = body.find("command"); command != body.end() && !command->is_null()) {
    auto read = Command::FromJson(*command);
    if (!read) return Fail(Errorf("\"command\": {}", read.error().Text()));
    c.command = std::move(*read);
  }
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
  if (!read) throw std::invalid_argument(read.error().Text());
  value = std::move(*read);
}

BatchRunner::BatchRunner(CommandRunner& runner, boost::asio::any_io_executor executor,
                         BatchOptions options)
    : runner_(runner),
      executor_(std::move(executor)),
      options_(std::move(options)),
      total_(options_.total),
      last_sweep_(Now()) {}

std::chrono::steady_clock::time_point BatchRunner::Now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

void BatchRunner::TaskStarted() {
  std::lock_guard lock(mu_);
  ++tasks_;
}

void BatchRunner::TaskEnded() {
  std::lock_guard lock(mu_);
  --tasks_;
}

std::size_t BatchRunner::InFlight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

std::shared_ptr<BatchRunner::Batch> BatchRunner::NewBatch(const std::string& id) {
  auto batch = std::make_shared<Batch>();
  batch->last_write = Now();
  Sweep();
  std::lock_guard lock(mu_);
  batches_[id] = batch;
  return batch;
}

void BatchRunner::Store(Batch& batch, const std::string& key, std::string outcome) {
  std::lock_guard lock(batch.mu);
  batch.progress[key] = std::move(outcome);
  batch.last_write = Now();
}

void BatchRunner::Sweep() {
  const auto now = Now();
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

bool BatchRunner::Drain(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (tasks_ == 0) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

json BatchRunner::GetBatchRunLog(const Ctx& ctx, const std::string& id) {
  Sweep();
  std::shared_ptr<Batch> batch;
  {
    std::lock_guard lock(mu_);
    auto it = batches_.find(id);
    if (it != batches_.end()) batch = it->second;
  }
  json progress = json::object();
  if (batch) {
    std::lock_guard lock(batch->mu);
    if (Now() - batch->last_write < options_.keep) {
      for (const auto& [key, outcome] : batch->progress) progress[key] = outcome;
    }
  }
  if (progress.empty()) {
    log::Debug(ctx, "批量执行日志数据为空！");
  } else {
    log::Debug(ctx, "批量执行日志数据: {}", progress.dump());
  }
  return progress;
}

boost::asio::awaitable<Result<std::vector<std::string>>> BatchRunner::SelectDevices(
    const Ctx& ctx, const Caller& caller, const BatchRunConfig& config) {
  if (!config.table_data_ids.empty()) co_return config.table_data_ids;
  json query = json::object();
  if (!config.query.empty()) {
    auto parsed = ParseJson(config.query);
    if (!parsed) co_return Fail(WrapWithCode(parsed.error(), kCodeBatchQuery));
    auto option = store::QueryOption::FromJson(*parsed);
    if (!option) co_return Fail(WrapWithCode(option.error(), kCodeBatchQuery));
    query = std::move(*parsed);
  }
  std::vector<json> records;
  platform::ResultSink sink = platform::Into(records);
  Status listed = co_await runner_.Deps().platform.QueryTableDataByTableId(
      ctx, caller.project, config.table_id, query, sink);
  if (!listed) co_return Fail(std::move(listed.error()));
  std::vector<std::string> ids;
  ids.reserve(records.size());
  for (const json& record : records) {
    if (!record.is_object()) continue;
    auto id = record.find("id");
    if (id != record.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  co_return ids;
}

boost::asio::awaitable<Result<std::string>> BatchRunner::BatchRun(Ctx ctx, Caller caller,
                                                                  BatchRunConfig config) {
  Command command = config.command;
  command.signatures = config.signatures;
  command.authorizers = config.authorizers;

  Result<std::string> answer = Fail(Error("not accepted"));
  Result<std::vector<std::string>> devices = std::vector<std::string>();
  if (config.table_id.empty()) {
    answer = Fail(FailWithCode(kCodeBatchNoTable, "指令配置中工作表id为空"));
  } else {
    devices = co_await SelectDevices(ctx, caller, config);
    if (!devices) {
      answer = Fail(std::move(devices.error()));
    } else if (devices->empty()) {
      answer = Fail(FailWithCode(kCodeBatchNoDevices, "绑定的设备或者筛选出的设备为空"));
    } else if (config.type != "all" && config.type != "sync" && config.type != "async") {
      answer = Fail(FailWithCode(kCodeBatchMode, "指令配置中类型未找到"));
    } else {
      answer = NewUuid();
    }
  }

  if (!answer) {
    json entry = json::object();
    entry["type"] = "批量发送指令";
    entry["table"] = json{{"id", config.table_id}};
    entry["tableData"] = json{{"ids", config.table_data_ids}};
    entry["user"] = json{{"id", caller.user}};
    entry["remoteAddr"] = caller.peer;
    entry["data"] = json{{"name", command.name}, {"params", command.params}};
    entry["message"] = answer.error().Text();
    entry["signatures"] = command.signatures;
    entry["authorizers"] = command.authorizers;
    Status sent = co_await runner_.Deps().records.SendLog(ctx, caller.project, std::move(entry));
    if (!sent) log::Error(ctx, "保存日志数据错误,{}", sent.error().Text());
    metrics::WorkEnded(metrics::Work::kBatch, false, 0);
    co_return answer;
  }

  const std::string& id = *answer;
  std::shared_ptr<Batch> batch = NewBatch(id);
  const Ctx& background = runner_.Deps().records.Background();
  if (config.type == "all") {
    // The batch runs before the answer, but without the request's time limit.
    Ctx all_ctx = background.With("module", "批量执行指令").With("projectId", caller.project);
    std::int64_t left = command.retry < 0 ? 0 : command.retry;
    while (true) {
      Command attempt = command;
      attempt.table = config.table_id;
      attempt.table_data = devices->front();
      metrics::BatchAttempt();
      auto result =
          co_await BatchRunOnce(all_ctx, caller, config.table_id, *devices, std::move(attempt));
      Store(*batch, "batchRun", result ? kBatchSucceeded : result.error().Text());
      if (result || left == 0 || background.Done()) break;
      --left;
    }
  } else if (config.type == "sync") {
    Ctx task_ctx = background.With("module", "批量执行指令").With("projectId", caller.project);
    TaskStarted();
    Spawn(executor_, std::move(task_ctx),
          RunSync(caller, command, config.table_id, std::move(*devices), batch), "批量执行指令");
  } else {
    Ctx task_ctx = background.With("module", "批量执行指令").With("projectId", caller.project);
    auto shared = std::make_shared<const std::vector<std::string>>(std::move(*devices));
    TaskStarted();
    Spawn(executor_, std::move(task_ctx), RunAsync(caller, command, config.table_id, shared, batch),
          "批量执行指令");
  }
  metrics::WorkEnded(metrics::Work::kBatch, true, 0);
  co_return answer;
}

boost::asio::awaitable<void> BatchRunner::RunDevice(Caller caller, Command command,
                                                    std::string table, std::string device,
                                                    std::shared_ptr<Batch> batch) {
  const Ctx& background = runner_.Deps().records.Background();
  auto permit = co_await total_.Acquire(background);
  if (!permit) co_return;  // the service is stopping
  {
    std::lock_guard lock(mu_);
    ++in_flight_;
  }
  metrics::BatchDevicesInFlight(1);
  command.table = std::move(table);
  command.table_data = device;
  std::int64_t left = command.retry < 0 ? 0 : command.retry;
  while (true) {
    Ctx attempt_ctx = background.With("module", "批量执行指令")
                          .With("projectId", caller.project)
                          .WithTimeout(options_.driver_wait);
    metrics::BatchAttempt();
    auto result = co_await runner_.RunOnce(std::move(attempt_ctx), caller, command);
    Store(*batch, device, result ? kBatchSucceeded : result.error().Text());
    if (result || left == 0 || background.Done()) break;
    --left;
  }
  metrics::BatchDevicesInFlight(-1);
  std::lock_guard lock(mu_);
  --in_flight_;
}

boost::asio::awaitable<void> BatchRunner::RunSync(Caller caller, Command command, std::string table,
                                                  std::vector<std::string> devices,
                                                  std::shared_ptr<Batch> batch) {
  for (auto& device : devices) {
    co_await RunDevice(caller, command, table, std::move(device), batch);
  }
  TaskEnded();
}

boost::asio::awaitable<void> BatchRunner::RunAsync(
    Caller caller, Command command, std::string table,
    std::shared_ptr<const std::vector<std::string>> devices, std::shared_ptr<Batch> batch) {
  // At most per_batch workers take the devices one after the other.
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  const std::size_t workers =
      std::min(std::max<std::size_t>(options_.per_batch, 1), devices->size());
  const Ctx& background = runner_.Deps().records.Background();
  for (std::size_t w = 0; w < workers; ++w) {
    Ctx worker_ctx = background.With("module", "批量执行指令").With("projectId", caller.project);
    TaskStarted();
    Spawn(executor_, std::move(worker_ctx),
          AsyncWorker(caller, command, table, devices, batch, next), "批量执行指令");
  }
  TaskEnded();  // this coordinator's own count
  co_return;
}

boost::asio::awaitable<void> BatchRunner::AsyncWorker(
    Caller caller, Command command, std::string table,
    std::shared_ptr<const std::vector<std::string>> devices, std::shared_ptr<Batch> batch,
    std::shared_ptr<std::atomic<std::size_t>> next) {
  for (std::size_t i = (*next)++; i < devices->size(); i = (*next)++) {
    co_await RunDevice(caller, command, table, (*devices)[i], batch);
  }
  TaskEnded();
}

boost::asio::awaitable<Result<json>> BatchRunner::BatchRunOnce(Ctx ctx, Caller caller,
                                                               std::string table,
                                                               std::vector<std::string> devices,
                                                               Command command) {
  json entry = json::object();
  entry["type"] = "发送指令";
  entry["table"] = json{{"id", table}};
  entry["tableDatas"] = IdObjects(devices);
  entry["user"] = json{{"id", caller.user}};
  entry["remoteAddr"] = caller.peer;
  entry["data"] = json{{"name", command.name}, {"params", command.params}};
  entry["message"] = "发送指令";

  const std::string serial = NewUuid();
  bool opened = false;
  Result<json> result = co_await AttemptAll(ctx, caller, table, devices, command, serial, opened);
  std::optional<StatusLine> line;
  if (opened) {
    line = StatusLine{.serial = serial, .status = "失败", .desc = "指令执行失败"};
    if (result) line->Succeed("指令执行成功");
  }
  entry["message"] = result ? SuccessMessage(command.params) : FailureMessage(result.error());
  // A batch "all" tells the flows nothing. Named before the co_await (GCC 12 and owning
  // temporaries there, docs/ARCHITECTURE.md).
  auto finished = FinishAttempt(runner_.Deps(), ctx, caller, std::move(line), result, std::nullopt,
                                std::move(entry), "保存指令执行日志错误");
  co_await std::move(finished);
  co_return result;
}

boost::asio::awaitable<Result<json>> BatchRunner::AttemptAll(
    Ctx ctx, const Caller& caller, const std::string& table,
    const std::vector<std::string>& devices, const Command& command, const std::string& serial,
    bool& opened) {
  CommandDeps& deps = runner_.Deps();
  if (devices.empty()) {
    co_return Fail(FailWithCode(kCodeBatchNoDevices, "绑定的设备或者筛选出的设备为空"));
  }
  if (deps.records.Recording()) {
    InstructRecord instruct{.user = caller.user,
                            .table = table,
                            .devices = IdObjects(devices),
                            .command = command.ToJson(),
                            .tag = nullptr,
                            .time = std::chrono::system_clock::now()};
    Status stored = co_await deps.records.Open(ctx, caller.project, std::move(instruct), serial);
    if (!stored) co_return Fail(std::move(stored.error()));
    opened = true;
  }
  auto schema = co_await deps.platform.GetTableSchema(ctx, caller.project, table);
  if (!schema) co_return Fail(WrapWithCode(schema.error(), kCodeTableSchema));

  auto resolved = co_await ResolveCommand(deps.platform, ctx, caller.project, command);
  if (!resolved) co_return Fail(std::move(resolved.error()));
  Status scripted = co_await runner_.ApplyScript(ctx, resolved->definition, ScriptWording::kBatch);
  if (!scripted) co_return Fail(std::move(scripted.error()));
  log::Debug(ctx, "处理后查询到的指令信息为: {}", resolved->definition.dump());

  auto payload = EncodeJson(resolved->definition);
  if (!payload) co_return Fail(WrapWithCode(payload.error(), kCodeEncodePayload));
  std::vector<std::string> instances =
      deps.driver.DeviceInstances(caller.project, table, devices.front());
  if (instances.empty()) {
    co_return Fail(FailWithCode(kCodeNoDeviceService, "未找到运行设备采集的驱动服务"));
  }
  link::BatchRunRequest request{.project = caller.project,
                                .service = std::move(instances.front()),
                                .table = table,
                                .devices = devices,
                                .serial = serial,
                                .payload = std::move(*payload)};
  co_return co_await deps.link.GrpcBatchRun(std::move(ctx), std::move(request));
}

}  // namespace zolvex::driver
