#include "driver/command_run.h"

#include <chrono>

#include "common/both.h"
#include "common/ids.h"
#include "common/json.h"
#include "driver/command_records.h"
#include "driver/driver.h"
#include "link/driver_link.h"
#include "log/log.h"
#include "metrics/metrics.h"

namespace zolvex::driver {

using nlohmann::json;

json CommandLogEntry(const Caller& caller, const Command& command) {
  json entry = json::object();
  entry["type"] = "发送指令";
  entry["table"] = json{{"id", command.table}};
  entry["tableData"] = json{{"id", command.table_data}};
  entry["user"] = json{{"id", caller.user}};
  entry["remoteAddr"] = caller.peer;
  entry["data"] = json{{"name", command.name}, {"params", command.params}};
  entry["signatures"] = command.signatures;
  entry["authorizers"] = command.authorizers;
  entry["message"] = "发送指令";
  return entry;
}

namespace {

boost::asio::awaitable<Status> OpenRecords(CommandRecords& records, Ctx ctx, const Caller& caller,
                                           const Command& command, std::string serial,
                                           TimePoint start) {
  if (!records.Recording()) co_return Status{};
  InstructRecord instruct{.user = caller.user,
                          .table = command.table,
                          .devices = json::array({json{{"id", command.table_data}}}),
                          .command = command.ToJson(),
                          .tag = nullptr,
                          .time = start};
  co_return co_await records.Open(std::move(ctx), caller.project, std::move(instruct),
                                  std::move(serial));
}

// The status line, then the flows (FinishAttempt without the log entry).
boost::asio::awaitable<Status> CloseAndNotify(CommandDeps& deps, const Ctx& ctx,
                                              const Caller& caller, std::optional<StatusLine> line,
                                              const Result<json>& result,
                                              std::optional<FlowNotice> notice) {
  if (line) {
    co_await deps.records.Close(ctx, caller.project, std::move(*line),
                                result ? nullptr : &result.error());
  }
  if (!notice) co_return Status{};
  // Named before the co_await (GCC 12 and owning temporaries there, docs/ARCHITECTURE.md).
  auto notified = deps.notify(deps.records.Background(), caller, std::move(notice->table),
                              std::move(notice->device), result ? "success" : "fail",
                              std::move(notice->request));
  co_await std::move(notified);
  co_return Status{};
}

}  // namespace

boost::asio::awaitable<void> FinishAttempt(CommandDeps& deps, Ctx ctx, Caller caller,
                                           std::optional<StatusLine> line,
                                           const Result<json>& result,
                                           std::optional<FlowNotice> notice, json entry,
                                           std::string log_failure) {
  // The status line and the flows go to the store and the flow engine, the log entry to the
  // platform: written at once, not one after the other.
  auto closed = CloseAndNotify(deps, ctx, caller, std::move(line), result, std::move(notice));
  auto logged = deps.records.WriteLog(ctx, caller.trigger_type, caller.project, std::move(entry));
  auto both = Both(std::move(closed), std::move(logged));
  auto [notified, written] = co_await std::move(both);
  if (!written) log::Error(ctx, "{}, {}", log_failure, written.error().Text());
}

CommandRunner::CommandRunner(CommandDeps deps) : deps_(std::move(deps)) {}

boost::asio::awaitable<Result<json>> CommandRunner::Run(Ctx ctx, Caller caller, Command command) {
  // "retry" counts the repeats after a failed attempt; below zero it still means one attempt.
  std::int64_t left = command.retry < 0 ? 0 : command.retry;
  Result<json> result = Fail(Error("no attempt"));
  while (true) {
    result = co_await RunOnce(ctx, caller, command);
    if (result || left == 0) break;
    // A caller that has gone away cannot be answered by a later attempt either.
    if (ctx.Done()) break;
    --left;
  }
  metrics::WorkEnded(metrics::Work::kCommand, result.has_value(),
                     (command.retry < 0 ? 0 : command.retry) - left + 1);
  co_return result;
}

boost::asio::awaitable<Result<json>> CommandRunner::RunOnce(Ctx ctx, Caller caller,
                                                            Command command) {
  if (command.table.empty()) co_return Fail(FailWithCode(kCodeEmptyTable, "工作表id为空"));
  if (command.table_data.empty()) co_return Fail(FailWithCode(kCodeEmptyDevice, "设备id为空"));

  json entry = CommandLogEntry(caller, command);
  const std::string serial = NewUuid();
  bool opened = false;
  std::string success_desc;
  Result<json> result = co_await Attempt(ctx, caller, command, serial, opened, success_desc);

  std::optional<StatusLine> line;
  if (opened) {
    line = StatusLine{.serial = serial};
    if (result) line->Succeed(std::move(success_desc));
  }
  entry["message"] = result ? SuccessMessage(command.params) : FailureMessage(result.error());
  FlowNotice notice{
      .table = command.table, .device = command.table_data, .request = command.ToJson()};
  // Named before the co_await (GCC 12 and owning temporaries there, docs/ARCHITECTURE.md).
  auto finished = FinishAttempt(deps_, ctx, caller, std::move(line), result, std::move(notice),
                                std::move(entry), "保存指令执行日志错误");
  co_await std::move(finished);
  co_return result;
}

boost::asio::awaitable<Result<json>> CommandRunner::Attempt(Ctx ctx, const Caller& caller,
                                                            const Command& command,
                                                            const std::string& serial, bool& opened,
                                                            std::string& success_desc) {
  const TimePoint start = std::chrono::system_clock::now();
  // The instruct and its relation are stored while the platform resolves the command: neither
  // needs the other, and a store that fails still fails the attempt before anything is sent.
  auto stored = OpenRecords(deps_.records, ctx, caller, command, serial, start);
  auto looked_up = ResolveCommand(deps_.platform, ctx, caller.project, command);
  auto both = Both(std::move(stored), std::move(looked_up));
  auto [recorded, resolved] = co_await std::move(both);
  if (!recorded) co_return Fail(std::move(recorded.error()));
  opened = deps_.records.Recording();
  if (!resolved) co_return Fail(std::move(resolved.error()));
  log::Debug(ctx, "处理后查询到的指令信息为: {}", resolved->definition.dump());

  Status scripted = co_await ApplyScript(ctx, resolved->definition, ScriptWording::kRun);
  if (!scripted) co_return Fail(std::move(scripted.error()));

  auto payload = EncodeJson(resolved->definition);
  if (!payload) co_return Fail(WrapWithCode(payload.error(), kCodeEncodePayload));

  auto notified = deps_.notify(deps_.records.Background(), caller, command.table,
                               command.table_data, "send", command.ToJson());
  co_await std::move(notified);

  std::vector<std::string> instances =
      deps_.driver.DeviceInstances(caller.project, resolved->table, resolved->device);
  if (instances.empty()) {
    co_return Fail(FailWithCode(kCodeNoDeviceService, "未找到运行设备采集的驱动服务"));
  }
  link::RunRequest request{.project = caller.project,
                           .service = std::move(instances.front()),
                           .table = resolved->table,
                           .device = resolved->device,
                           .serial = serial,
                           .payload = std::move(*payload)};
  auto answer = co_await deps_.link.GrpcRun(std::move(ctx), std::move(request));
  if (!answer) co_return Fail(std::move(answer.error()));
  success_desc = "指令执行成功";
  co_return std::move(*answer);
}

boost::asio::awaitable<Status> CommandRunner::ApplyScript(const Ctx& ctx, json& definition,
                                                          ScriptWording wording) {
  auto script = definition.find("paramsScript");
  if (script == definition.end() || !script->is_string() ||
      script->get_ref<const std::string&>().empty()) {
    log::Debug(ctx, "脚本不存在或者类型不是字符串!");
    co_return Status{};
  }
  const std::string text = script->get<std::string>();
  log::Debug(ctx, "执行的脚本信息为: {}", text);
  auto params = definition.find("params");
  if (params == definition.end() || !params->is_object()) {
    json shown = params == definition.end() ? json() : *params;
    if (wording == ScriptWording::kRun) {
      log::Debug(ctx, "执行脚本的params参数: {},信息类型不对,非map对象", shown.dump());
    } else {
      log::Debug(ctx, "执行脚本的params参数: {},信息类型不对,非map", shown.dump());
    }
    co_return Status{};
  }
  for (auto& [name, value] : params->items()) {
    auto pending = deps_.script(ctx, text, value);
    auto result = co_await std::move(pending);
    if (!result) co_return Fail(WrapWithCode(result.error(), kCodeScriptFailed));
    value = std::move(*result);
  }
  log::Debug(ctx, "执行脚本后参数信息为: {}", params->dump());
  log::Debug(ctx, "执行脚本后指令信息为: {}", definition.dump());
  co_return Status{};
}

}  // namespace zolvex::driver
