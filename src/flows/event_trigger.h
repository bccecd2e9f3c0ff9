#pragma once

// The event-flow trigger: starts every flow of type "驱动事件" of the project whose settings name
// the event's table and event, for an event a driver reported and the service stored.
//
// A flow fires for every record of its table: the settings' "tableData" does not narrow the
// match. Each flow is handled on its own: one that may not run, does not match or fails to start
// is logged and the next one is tried.
//
// Thread-safe; the library and the record cache outlive the trigger.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "common/ctx.h"
#include "common/error.h"
#include "common/time_text.h"
#include "flows/flow_library.h"
#include "flows/record_cache.h"

namespace zolvex::flows {

// An event as the trigger sees it.
struct EventNotice {
  std::string table;    // table id
  std::string device;   // record id
  std::string event;    // event id
  nlohmann::json data;  // the reported data
  TimePoint time;       // the event time, as stored with the event
};

// Whether a flow's settings match the event: "table"."id" equal to the table id and "event"."id"
// equal to the event id. Errors: "节点配置中事件id格式错误" (an event id that is no text),
// "事件无触发流程" (no match).
Status MatchEventFlow(const nlohmann::json& settings, const std::string& table,
                      const std::string& event);

// The trigger data of an event flow: "time" (YYYY-MM-DD HH:MM:SS, local), "#$table",
// "#$tableData" and the data under the event id.
nlohmann::json EventFlowData(const EventNotice& notice);

class EventFlowTrigger {
 public:
  EventFlowTrigger(FlowLibrary& library, TableDataCache& records);

  // Errors: "表id为空", "设备id为空", "事件id为空", "获取驱动事件流程失败, <cause>",
  // "获取当前表[<table>]资产[<device>]失败,<cause>". Per-flow failures are only logged.
  boost::asio::awaitable<Status> Trigger(Ctx ctx, std::string project, EventNotice notice);

 private:
  FlowLibrary& library_;
  TableDataCache& records_;
};

}  // namespace zolvex::flows
