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
    auto notified = deps.notify(deps.records.Background(), plan.caller, plan.notice->table,
                                plan.notice->device, "send", plan.notice->request);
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

// The status line, then the flows.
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

// Step 6: the status line (none when the instruct was not stored) and the flows' notification,
// beside the operation-log entry: they go to the store and the flow engine, the entry to the
// platform, so they are written at once, not one after the other.
boost::asio::awaitable<void> Finish(CommandDeps& deps, const Ctx& ctx, AttemptPlan& plan,
                                    const std::string& serial, const Sent& sent) {
  std::optional<StatusLine> line;
  if (sent.recorded) {
    line = StatusLine{.serial = serial, .desc = plan.failure_desc};
    if (sent.answer) line->Succeed(plan.success_desc);
  }
  plan.entry.message = sent.answer ? SuccessMessage(plan.entry.data.value("params", json()))
                                   : FailureMessage(sent.answer.error());
  auto closed =
      CloseAndNotify(deps, ctx, plan.caller, std::move(line), sent.answer, std::move(plan.notice));
  auto logged = deps.records.WriteLog(ctx, plan.caller.trigger_type, plan.caller.project,
                                      plan.entry.ToJson(plan.caller));
  auto both = Both(std::move(closed), std::move(logged));
  auto [notified, written] = co_await std::move(both);
  if (!written) log::Error(ctx, "{}, {}", plan.log_failure, written.error().Text());
}

}  // namespace

boost::asio::awaitable<AttemptOutcome> RunAttempt(CommandDeps& deps, Ctx ctx, AttemptPlan plan,
                                                  AttemptSteps steps) {
  const std::string serial = NewUuid();
  Sent sent = co_await Send(deps, ctx, plan, steps, serial);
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
