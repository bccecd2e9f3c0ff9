/*
 * Turns one named command into an attempt on its device and repeats attempts that fail.
 * CommandAttempt takes what the records, the flows and the log entry need from the command as
 * received, then hands RunAttempt two steps: one resolves the definition, runs ApplyScript over it
 * and encodes it, the other sends the encoded payload over the driver link. CommandRunner::Run
 * puts RetryAttempts around this and reports one metric for the whole series. The steps refer to
 * the attempt's own parameters, so the attempt has to stay suspended until RunAttempt has ended.
 */
#include "driver/command_run.h"

#include "common/json.h"
#include "driver/tag_write.h"
#include "link/driver_link.h"
#include "log/log.h"
#include "metrics/metrics.h"

namespace zolvex::driver {

using nlohmann::json;

namespace {

// Built from the command before the script runs, so the log shows the parameters the caller sent:
// a level of 21 stays 21 here even when the script makes the driver receive 42.
LogEntry CommandLogEntry(const Command& command) {
  return LogEntry{.table = command.table,
                  .devices = json{{"id", command.table_data}},
                  .data = json{{"name", command.name}, {"params", command.params}},
                  .message = "发送指令",
                  .with_signatures = true,
                  .signatures = command.signatures,
                  .authorizers = command.authorizers};
}

}  // namespace

boost::asio::awaitable<Result<json>> CommandAttempt(CommandDeps& deps, Ctx ctx, Caller caller,
                                                    Command command) {
  // Both checks come before RunAttempt, so a command without a table or device leaves no instruct,
  // status line or notice behind.
  if (command.table.empty()) co_return Fail(FailWithCode(kCodeEmptyTable, "工作表id为空"));
  if (command.table_data.empty()) co_return Fail(FailWithCode(kCodeEmptyDevice, "设备id为空"));

  AttemptPlan plan{
      .caller = caller,
      .instruct = InstructRecord{.user = caller.user,
                                 .table = command.table,
                                 .devices = json::array({json{{"id", command.table_data}}}),
                                 .command = command.ToJson(),
                                 .tag = nullptr},
      .entry = CommandLogEntry(command),
      .notice =
          FlowNotice{
              .table = command.table, .device = command.table_data, .request = command.ToJson()},
      .success_desc = "指令执行成功",
      .log_failure = "保存指令执行日志错误"};
  // The lambdas hold references to this coroutine's parameters. They stay valid because the frame
  // lives until RunAttempt has been awaited below; handing the steps to work that outlasts this
  // call would leave them dangling.
  AttemptSteps steps{
      .prepare = [&deps, &caller,
                  &command](const Ctx& at) -> boost::asio::awaitable<Result<Delivery>> {
        auto resolved = co_await ResolveCommand(deps.platform, at, caller.project, command);
        if (!resolved) co_return Fail(std::move(resolved.error()));
        log::Debug(at, "处理后查询到的指令信息为: {}", resolved->definition.dump());
        Status scripted = co_await ApplyScript(deps, at, caller.project, resolved->definition,
                                               ScriptWording::kRun);
        if (!scripted) co_return Fail(std::move(scripted.error()));
        // Encoding comes after the script, since the payload is a snapshot: parameters changed
        // later would not reach the driver.
        auto payload = EncodeJson(resolved->definition);
        if (!payload) co_return Fail(WrapWithCode(payload.error(), kCodeEncodePayload));
        co_return Delivery{.table = std::move(resolved->table),
                           .device = std::move(resolved->device),
                           .payload = std::move(*payload)};
      },
      .send = [&deps, &caller](Ctx at, std::string service, std::string serial,
                               Delivery delivery) -> boost::asio::awaitable<Result<json>> {
        auto request = DeviceRequest<link::RunRequest>(caller, std::move(service),
                                                       std::move(serial), std::move(delivery));
        co_return co_await deps.link.GrpcRun(std::move(at), std::move(request));
      }};
  auto attempted = RunAttempt(deps, std::move(ctx), std::move(plan), std::move(steps));
  AttemptOutcome outcome = co_await std::move(attempted);
  co_return std::move(outcome.answer);
}

// Rewrites the parameters in place, one script call after another. A missing, non-string or empty
// script, or parameters that are no object, count as success and leave the definition as it was.
// If a call fails, the parameters before it already hold their new values, so a caller must not
// use the definition after an error.
boost::asio::awaitable<Status> ApplyScript(CommandDeps& deps, const Ctx& ctx,
                                           const std::string& project, json& definition,
                                           ScriptWording wording) {
  auto script = definition.find("paramsScript");
  // The order of the tests matters: get_ref throws on a value that is not a string, so the type is
  // checked first.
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
  // `value` refers into the definition across the suspension. Replacing it keeps the iteration
  // valid; adding or removing parameters inside this loop would not.
  for (auto& [name, value] : params->items()) {
    auto pending = deps.script(ctx, project, text, value);
    auto result = co_await std::move(pending);
    if (!result) co_return Fail(WrapWithCode(result.error(), kCodeScriptFailed));
    value = std::move(*result);
  }
  log::Debug(ctx, "执行脚本后参数信息为: {}", params->dump());
  log::Debug(ctx, "执行脚本后指令信息为: {}", definition.dump());
  co_return Status{};
}

CommandRunner::CommandRunner(CommandDeps deps) : deps_(std::move(deps)) {}

boost::asio::awaitable<Result<json>> CommandRunner::Run(Ctx ctx, Caller caller, Command command) {
  std::int64_t tried = 0;
  // The lambda passes `command` as an lvalue, so an attempt gets its own copy and cannot alter
  // what the next one sends. `tried` counts the calls: with a retry of 2 and a device that keeps
  // refusing, it ends at 3.
  auto attempts = RetryAttempts(ctx, command.retry, [&](std::size_t) {
    ++tried;
    return CommandAttempt(deps_, ctx, caller, command);
  });
  Result<json> result = co_await std::move(attempts);
  metrics::WorkEnded(metrics::Work::kCommand, result.has_value(), tried);
  co_return result;
}

boost::asio::awaitable<Result<json>> CommandRunner::RunOnce(Ctx ctx, Caller caller,
                                                            Command command) {
  co_return co_await CommandAttempt(deps_, std::move(ctx), std::move(caller), std::move(command));
}

boost::asio::awaitable<Result<json>> CommandRunner::WriteTagOnce(Ctx ctx, Caller caller,
                                                                 WriteTag request) {
  // The namespace is needed: inside the class the plain name finds this member, which hides the
  // free function.
  auto written = driver::WriteTagOnce(deps_, std::move(ctx), std::move(caller), std::move(request));
  Result<json> result = co_await std::move(written);
  metrics::WorkEnded(metrics::Work::kTagWrite, result.has_value(), 1);
  co_return result;
}

}  // namespace zolvex::driver
