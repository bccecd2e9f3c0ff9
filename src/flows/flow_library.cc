/*
 * Gives the triggers their flow lists and adds the platform calls that the pure functions of
 * flow.h leave out. GetByType answers from the cache or queries the platform and parses the
 * records; CheckFlow applies CheckFlowFields and reports an expiry back; StartFlow turns a flow
 * into engine arguments with GetParams and sends them. Flow times are judged by `now_`, while the
 * list cache has a clock of its own, so the two can be moved separately.
 */
#include "flows/flow_library.h"

#include "common/json.h"

namespace zolvex::flows {
namespace {

using nlohmann::json;

// Every column of a flow record, the projection of the flow listing.
json FlowColumns() {
  json project = json::object();
  // A column that FromJson reads has to be listed here: if "disable" came back absent, it would
  // read as false and the flow would pass that check.
  for (const char* key :
       {"id", "name", "flow", "settings", "type", "disable", "isDelete", "invalid", "notSaveLog",
        "createTime", "modifyTime", "startTime", "endTime", "extra", "publishFlow", "status",
        "hasNoPublish", "i18nProp"}) {
    project[key] = 1;
  }
  return project;
}

}  // namespace

FlowLibrary::FlowLibrary(platform::Client& platform, FlowLibraryOptions options)
    : platform_(platform),
      data_(platform),
      max_entries_(options.max_entries),
      now_(options.now ? std::move(options.now) : [] { return std::chrono::system_clock::now(); }),
      lists_({.default_ttl = options.ttl, .now = std::move(options.cache_now)}) {}

asio::awaitable<Result<FlowList>> FlowLibrary::GetByType(Ctx ctx, std::string project,
                                                         std::string type) {
  const std::string key = project + ":" + type;
  // Callers share one const list, and their pointer keeps it alive after the entry is gone.
  if (auto held = lists_.Get(key)) co_return *held;

  json answer = json::array();
  json query = {{"filter", {{"type", type}}}, {"project", FlowColumns()}};
  // The sink writes to the local `answer` by reference, which holds because Query is awaited in
  // this same coroutine.
  platform::ResultSink sink = [&answer](std::string_view text) -> Status {
    auto value = ParseJson(text);
    if (!value) return Fail(std::move(value.error()));
    answer = std::move(*value);
    return {};
  };
  std::string kind(platform::kFlowKind);
  auto count = co_await data_.Query(std::move(ctx), std::move(kind), project, std::move(query),
                                    std::move(sink));
  if (!count) {
    co_return Fail(Errorf("按类型查询流程错误,查询接口错误,{}", count.error().Text()));
  }
  auto flows = std::make_shared<std::vector<FlowSchema>>();
  // An answer that is no array gives an empty list, which is cached like any other. A failed query
  // returned above and is not cached, so the next call asks again.
  if (answer.is_array()) {
    for (const auto& item : answer) flows->push_back(FlowSchema::FromJson(item));
  }
  FlowList list = std::move(flows);
  // The length is tested again after the sweep: if that made no room, the list is returned without
  // being kept.
  if (lists_.Len() >= max_entries_) lists_.Sweep();
  if (lists_.Len() < max_entries_) lists_.Set(key, list);
  co_return list;
}

asio::awaitable<Status> FlowLibrary::CheckFlow(Ctx ctx, std::string project,
                                               const FlowSchema& flow) {
  FlowCheck check = CheckFlowFields(flow, now_());
  switch (check.kind) {
    case FlowCheck::Kind::kRuns:
      co_return Status{};
    case FlowCheck::Kind::kSkipped:
      // The dereference relies on Skip, which sets an error on every skipped result.
      co_return Fail(std::move(*check.error));
    case FlowCheck::Kind::kExpired:
      break;
  }
  json invalid = {{"invalid", true}};
  std::string kind(platform::kFlowKind);
  auto updated = co_await data_.Update(std::move(ctx), std::move(kind), std::move(project), flow.id,
                                       std::move(invalid));
  if (!updated) {
    co_return Fail(WrapText(
        updated.error(), fmt::format("失效流程 {} 更新失败,{}", flow.id, updated.error().Text())));
  }
  // An expired flow ends in an error even after a successful update, so that the caller does not
  // start it.
  co_return Fail(std::move(*check.error));
}

asio::awaitable<Status> FlowLibrary::StartFlow(Ctx ctx, std::string project, const FlowSchema& flow,
                                               std::string_view element_type, RunCaller caller,
                                               json data) {
  // GetParams reads `project` through a view, so it has to finish before the move into Run below.
  auto run = GetParams(flow, project, element_type, caller, std::move(data), StartTimeText(now_()));
  if (!run) co_return Fail(std::move(run.error()));
  auto job = co_await platform_.Run(std::move(ctx), std::move(project), std::move(run->config),
                                    std::move(run->element), std::move(run->variables));
  if (!job) co_return Fail(Errorf("流程触发失败:{}", job.error().Text()));
  co_return Status{};
}

}  // namespace zolvex::flows
