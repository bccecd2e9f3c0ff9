#pragma once

// The command-flow trigger: when a command is sent to a device ("send") and when it succeeds or
// fails, starts every flow of type "指令事件" of the project whose trigger settings match the
// table, the device, the command and the status. The command run calls NotifyCommand; nothing it
// finds fails the command: every problem is logged.
//
// Thread-safe; the library and the record cache outlive the trigger.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/ctx.h"
#include "common/error.h"
#include "flows/flow_library.h"
#include "flows/record_cache.h"

namespace zolvex::flows {

// A validated notification: {"tableId", "tableDataId", "command": {"name", ...}, "cmdStatus"}.
struct CommandNotice {
  std::string table;
  std::string device;
  nlohmann::json command;  // the command as a JSON object
  std::string command_name;
  std::string status;  // "send", "success", "fail"
};

// Validates a notification object. Errors (plain), in this order:
// "数据消息中tableDataId字段不存在或类型错误", "数据消息中tableDataId为空",
// "数据消息中tableId字段不存在或类型错误", "数据消息中tableId为空",
// "数据消息中command字段不存在或类型错误", "数据消息中command对象中name字段不存在或类型错误",
// "数据消息中指令名称为空", "数据消息中cmdStatus字段不存在或类型错误".
Result<CommandNotice> ReadCommandNotice(const nlohmann::json& notification);

// The department ids of a device: the record's list under the table schema's department column
// (a column of type "array" or "object" whose "relateTo" is "Department", whose "relate"."id" is
// "dept" or whose last "relate"."fields" element has the "key" "dept"), as texts.
std::vector<std::string> DepartmentIds(const nlohmann::json& table_schema,
                                       const nlohmann::json& record);

// How a flow's settings choose the devices it fires for.
struct Selection {
  enum class Kind { kAll, kRecords, kQuery, kNone };
  Kind kind = Kind::kAll;
  nlohmann::json query;  // kQuery: the record filter ("@#$" written back as "$")
};

// The static part of the match: the table, the selection by records, the status and the command.
// Returns the selection that is left to check against the table's records (kAll when none is
// left, kQuery for a condition). Errors: "记录选择长度为0", "指令无触发流程" (no match).
Result<Selection> MatchCommandSettings(const nlohmann::json& settings, const CommandNotice& notice);

// The trigger data of a matching command flow, without "__triggerType__" and "__user__".
nlohmann::json CommandFlowData(const CommandNotice& notice,
                               const std::vector<std::string>& departments, TimePoint now);

// Who sent the command.
struct CommandCaller {
  std::string trigger_type;  // "user", "service" or the caller's header
  std::string user;
};

class CommandFlowTrigger {
 public:
  CommandFlowTrigger(FlowLibrary& library, TableDataCache& records);

  // The command-flow trigger for one notification (validated first). Errors: the validation's,
  // "获取执行指令流程失败, <cause>", "获取当前表 <table> 的设备 <device> 失败,<cause>",
  // "表 <table> 中解析表字段失败,<cause>" (the last two only when a flow matches: the device
  // record and the table schema are read for the first flow that does). Per-flow failures are
  // only logged.
  boost::asio::awaitable<Status> Trigger(Ctx ctx, std::string project, CommandCaller caller,
                                         nlohmann::json notification);

  // The entry point of the command run: builds the notification of `command` (any JSON value:
  // it is copied as an object) with `status`, runs Trigger under `ctx` with module
  // "流程触发指令事件" and the project, and logs what fails. Never fails itself.
  boost::asio::awaitable<void> NotifyCommand(Ctx ctx, std::string project, CommandCaller caller,
                                             std::string table, std::string device,
                                             std::string status, nlohmann::json command);

 private:
  // The department ids of the notified device: its record (through the cache) and its table's
  // schema.
  boost::asio::awaitable<Result<std::vector<std::string>>> Departments(const Ctx& ctx,
                                                                       const std::string& project,
                                                                       const CommandNotice& notice);
  // GetCommandData's record query for a "范围定义"/"触发条件" selection: whether `device` is
  // among the table's records matching the condition.
  boost::asio::awaitable<Result<bool>> QuerySelects(const Ctx& ctx, const std::string& project,
                                                    const FlowSchema& flow,
                                                    const CommandNotice& notice,
                                                    const nlohmann::json& query);

  FlowLibrary& library_;
  TableDataCache& records_;
};

}  // namespace zolvex::flows
