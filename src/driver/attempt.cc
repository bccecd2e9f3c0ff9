#include "driver/attempt.h"

#include <chrono>

#include "common/both.h"
#include "common/ids.h"
#include "common/retry.h"
#include "driver/driver.h"
#include "log/log.h"

namespace zolvex::driver {

using nlohmann::json;

json LogEntry::ToJson(const Caller& caller) const {
  json out = json::object();
  out["type"] = type;
  out["table"] = json{{"id", table}};
  out[devices_key] = devices;
  out["user"] = json{{"id", caller.user}};
  out["remoteAddr"] = caller.peer;
  out["data"] = data;
  out["message"] = message;
  if (with_signatures) {
    out["signatures"] = signatures;
    out["authorizers"] = authorizers;
  }
  return out;
}

json IdObjects(const std::vector<std::string>& ids) {
  json out = json::array();
  for (const auto& id : ids) out.push_back(json{{"id", id}});
  return out;
}

namespace {

// Steps 1-5 of an attempt, and whether its records were opened.
struct Sent {
  Result<json> answer;
  bool recorded = false;
};

boost::asio::awaitable<Sent> Send(CommandDeps& deps, const Ctx& ctx, AttemptPlan& plan,
                                  AttemptSteps& steps, const std::string& serial) {
  plan.instruct.time = std::chrono::system_clock::now();
  if (steps.check) {
    Status checked = co_await steps.check(ctx, plan.instruct);
    if (!checked) co_return Sent{.answer = Fail(std::move(checked.error()))};
  }
  // The instruct and its relation are stored while the kind prepares what the driver gets:
  // neither needs the other, and a store that fails still fails the attempt before anything is
  // sent.
  InstructRecord instruct = plan.instruct;
  auto stored = deps.records.Open(ctx, plan.caller.project, std::move(instruct), serial);
  auto prepared = steps.prepare(ctx);
  auto both = Both(std::move(stored), std::move(prepared));
  auto [opened, delivery] = co_await std::move(both);
  if (!opened) co_return Sent{.answer = Fail(std::move(opened.error()))};
  Sent sent{.answer = Fail(Error("not sent")), .recorded = deps.records.Recording()};
  plan.entry.table = plan.instruct.table;
  if (!delivery) {
    sent.answer = Fail(std::move(delivery.error()));
    co_return sent;
  }

  if (plan.notice) {
    // The caller waits for this notice: it is bounded by the caller's Ctx.
    auto notified = deps.notify(ctx, plan.caller, plan.notice->table, plan.notice->device, "send",
                                plan.notice->request);
    co_await std::move(notified);
  }
  std::vector<std::string> instances =
      deps.driver.DeviceInstances(plan.caller.project, delivery->table, delivery->device);
  if (instances.empty()) {
    sent.answer = Fail(FailWithCode(kCodeNoDeviceService, "未找到运行设备采集的驱动服务"));
    co_return sent;
  }
  auto answer = steps.send(ctx, std::move(instances.front()), serial, std::move(*delivery));
  sent.answer = co_await std::move(answer);
  co_return sent;
}

// Step 6: the status line (none when the instruct was not stored) and then the flows' notice,
// beside the operation-log entry, written in the background by the records; the caller waits for
// them only while its Ctx lasts.
boost::asio::awaitable<void> Finish(CommandDeps& deps, const Ctx& ctx, AttemptPlan& plan,
                                    const std::string& serial, const Sent& sent) {
  Ending ending{.project = plan.caller.project,
                .trigger_type = plan.caller.trigger_type,
                .log_failure = plan.log_failure + ", "};
  if (sent.recorded) {
    ending.line = StatusLine{.serial = serial, .desc = plan.failure_desc};
    if (sent.answer) ending.line->Succeed(plan.success_desc);
  }
  if (!sent.answer) ending.failure = sent.answer.error().Text();
  plan.entry.message = sent.answer ? SuccessMessage(plan.entry.data.value("params", json()))
                                   : FailureMessage(sent.answer.error());
  ending.entry = plan.entry.ToJson(plan.caller);
  if (plan.notice) {
    ending.then = [notify = deps.notify, caller = plan.caller, notice = std::move(*plan.notice),
                   status = std::string(sent.answer ? "success" : "fail")](
                      Ctx at) -> boost::asio::awaitable<void> {
      // Named before the co_await (GCC 12 and owning temporaries there, docs/ARCHITECTURE.md).
      auto notified =
          notify(std::move(at), caller, notice.table, notice.device, status, notice.request);
      co_await std::move(notified);
    };
  }
  auto ended = deps.records.End(ctx, std::move(ending));
  co_await std::move(ended);
}

// A failure of an attempt whose caller was let go because the service is stopping (its round
// trip, or whatever it waited on, ended with the service's Ctx) is reported as such, not as the
// time-out or the cancelled call it looks like.
Result<json> Ended(CommandDeps& deps, const Ctx& ctx, Result<json> answer) {
  if (answer || !ctx.Cancelled() || !deps.records.Service().Cancelled()) return answer;
  return Fail(NewResponse(503, kCodeShutdown, EmptyData(), "服务停止,指令未完成"));
}

}  // namespace

boost::asio::awaitable<AttemptOutcome> RunAttempt(CommandDeps& deps, Ctx ctx, AttemptPlan plan,
                                                  AttemptSteps steps) {
  const std::string serial = NewUuid();
  Sent sent = co_await Send(deps, ctx, plan, steps, serial);
  sent.answer = Ended(deps, ctx, std::move(sent.answer));
  co_await Finish(deps, ctx, plan, serial, sent);
  co_return AttemptOutcome{
      .answer = std::move(sent.answer), .serial = serial, .recorded = sent.recorded};
}

boost::asio::awaitable<Result<json>> RetryAttempts(
    const Ctx& ctx, std::int64_t retry,
    std::function<boost::asio::awaitable<Result<json>>(std::size_t)> attempt) {
  // "retry" counts the repeats after a failed attempt; below zero it still means one attempt.
  // A caller that has gone away cannot be answered by a later attempt either.
  RetryPolicy policy{.attempts = static_cast<std::size_t>(retry < 0 ? 0 : retry) + 1};
  co_return co_await Retry(ctx, policy, std::move(attempt),
                           [](const Result<json>& result) { return result.has_value(); });
}

}  // namespace zolvex::driver
