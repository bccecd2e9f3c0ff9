/*
 * Turns one reported event into flow runs. Trigger refuses a notice with an empty id, loads the
 * project's event flows and then the device record, and ends with an error if either load fails.
 * Past that point a flow goes through CheckFlow, MatchEventFlow and StartFlow in turn, and a
 * failure at one of them is logged before the loop moves on. The returned Status therefore covers
 * only the steps before the loop: success does not mean that a flow was started.
 */
#include "flows/event_trigger.h"

#include "log/log.h"

namespace zolvex::flows {
namespace {

using nlohmann::json;

// settings[key]["id"], or null.
const json* IdOf(const json& settings, const char* key) {
  if (!settings.is_object()) return nullptr;
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_object()) return nullptr;
  auto id = it->find("id");
  // The pointer leads into `settings` itself, so it is good only while that value lives unchanged.
  return id == it->end() ? nullptr : &*id;
}

}  // namespace

Status MatchEventFlow(const json& settings, const std::string& table, const std::string& event) {
  const json* table_id = IdOf(settings, "table");
  // The type test has to come before get<std::string>(), which throws on a number or an object. A
  // table id of the wrong type counts as an ordinary mismatch.
  if (table_id == nullptr || !table_id->is_string() || table_id->get<std::string>() != table) {
    return Fail(Error("事件无触发流程"));
  }
  const json* event_id = IdOf(settings, "event");
  // Reached only when the table matched, so a malformed event id is reported just for flows of
  // this table. An id of 7 ends here; a missing id falls through to "no match".
  if (event_id != nullptr && !event_id->is_string()) {
    return Fail(Error("节点配置中事件id格式错误"));
  }
  if (event_id == nullptr || event_id->get<std::string>() != event) {
    return Fail(Error("事件无触发流程"));
  }
  return {};
}

json EventFlowData(const EventNotice& notice) {
  json data = {{"time", FormatDateTime(notice.time)},
               {"#$table", {{"id", notice.table}, {"_tableName", "table"}}},
               {"#$tableData", {{"id", notice.device}, {"_tableName", notice.table}}}};
  // The event id becomes the key: event "alarm" with data 42 is read by the flow as data["alarm"]
  // == 42.
  data[notice.event] = notice.data;
  return data;
}

EventFlowTrigger::EventFlowTrigger(FlowLibrary& library, TableDataCache& records)
    : library_(library), records_(records) {}

asio::awaitable<Status> EventFlowTrigger::Trigger(Ctx ctx, std::string project,
                                                  EventNotice notice) {
  if (notice.table.empty()) co_return Fail(Error("表id为空"));
  if (notice.device.empty()) co_return Fail(Error("设备id为空"));
  if (notice.event.empty()) co_return Fail(Error("事件id为空"));

  std::string type(kEventFlowType);
  auto flows = co_await library_.GetByType(ctx, project, std::move(type));
  if (!flows) {
    co_return Fail(
        WrapText(flows.error(), fmt::format("获取驱动事件流程失败, {}", flows.error().Text())));
  }
  // The record itself is not used: reading it proves that the device exists.
  auto record = co_await records_.Get(ctx, project, notice.table, notice.device);
  if (!record) {
    co_return Fail(
        WrapText(record.error(), fmt::format("获取当前表[{}]资产[{}]失败,{}", notice.table,
                                             notice.device, record.error().Text())));
  }

  // `flows` shares ownership of the list, so the references stay valid across the awaits below
  // even if the cache entry expires meanwhile.
  for (const FlowSchema& flow : **flows) {
    // Runs before the settings are compared, so an expired flow is marked invalid even when it
    // listens for another event.
    if (Status may = co_await library_.CheckFlow(ctx, project, flow); !may) {
      log::Debug(ctx, "{}", may.error().Text());
      continue;
    }
    if (Status matched = MatchEventFlow(flow.settings, notice.table, notice.event); !matched) {
      // Told apart by text: this literal must stay identical to the one MatchEventFlow returns, or
      // ordinary mismatches would be logged as errors.
      if (matched.error().Text() == "事件无触发流程") {
        log::Debug(ctx, "流程 {} {}", flow.id, matched.error().Text());
      } else {
        log::Error(ctx, "流程 {} {}", flow.id, matched.error().Text());
      }
      continue;
    }
    RunCaller caller;
    // Built anew for each started flow, because StartFlow takes the data by move.
    nlohmann::json data = EventFlowData(notice);
    Status started = co_await library_.StartFlow(ctx, project, flow, kEventElement,
                                                 std::move(caller), std::move(data));
    if (!started) {
      log::Error(ctx, "流程 {} 推进到下一阶段失败,{}", flow.id, started.error().Text());
    } else {
      log::Debug(ctx, "流程 {} 推进到下一阶段成功", flow.id);
    }
  }
  co_return Status{};
}

}  // namespace zolvex::flows
