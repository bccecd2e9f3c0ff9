/*
 * Decides which flows a command sent to a device starts, and starts them. NotifyCommand packs its
 * arguments into a notification for Trigger, which validates it, lists the project's command flows
 * and tests them one after another: first the settings alone, then, for a condition, a record
 * query on the platform. The department ids of the flow data are read once, at the first match,
 * and shared by later ones. A flow that is refused, does not match or fails to start is logged and
 * the loop goes on; a failed listing or department read ends the run.
 */
#include "flows/command_trigger.h"

#include <optional>

#include "common/json.h"
#include "log/log.h"
#include "platform/client.h"

namespace zolvex::flows {
namespace {

using nlohmann::json;

// Doubles as a marker: Trigger compares an error's text with it to log an ordinary mismatch at
// debug level and other failures at info, so mismatches must carry exactly this text.
constexpr std::string_view kNoMatch = "指令无触发流程";

// Reads a required text. A missing key and a value of another type give the same wrong_type error;
// a null "empty" argument means that empty text is accepted, as for cmdStatus.
Result<std::string> TextField(const json& in, const char* key, const char* wrong_type,
                              const char* empty) {
  auto it = in.find(key);
  if (it == in.end() || !it->is_string()) return Fail(Error(wrong_type));
  std::string text = it->get<std::string>();
  if (empty != nullptr && text.empty()) return Fail(Error(empty));
  return text;
}

// Tests the type first, then three ways to mark a department column, any of which is enough. A
// column of type "string" is refused even if its relateTo is "Department".
bool IsDepartmentColumn(const json& column) {
  if (!column.is_object()) return false;
  auto type = column.find("type");
  if (type == column.end() || !type->is_string() || (*type != "array" && *type != "object")) {
    return false;
  }
  if (auto relate_to = column.find("relateTo");
      relate_to != column.end() && *relate_to == "Department") {
    return true;
  }
  auto relate = column.find("relate");
  if (relate == column.end() || !relate->is_object()) return false;
  if (auto id = relate->find("id"); id != relate->end() && *id == "dept") return true;
  auto fields = relate->find("fields");
  if (fields == relate->end() || !fields->is_array() || fields->empty()) return false;
  // Only the last element counts: with fields keyed a, dept the column qualifies, with dept, a it
  // does not. The empty list was refused above because back() needs an element.
  const json& last = fields->back();
  return last.is_object() && last.contains("key") && last["key"] == "dept";
}

// The trigger's "query" with operators stored as "@#$..." written back as "$...".
json RestoreOperators(const json& query) {
  // Works on the serialized text, so the marker is replaced at any depth, in keys and values
  // alike: {"age":{"@#$gt":5}} becomes {"age":{"$gt":5}}.
  std::string text = query.dump();
  for (std::size_t at = text.find("@#$"); at != std::string::npos; at = text.find("@#$", at)) {
    text.replace(at, 3, "$");
    ++at;
  }
  auto restored = ParseJson(text);
  // Text that does not parse after the replacement falls back to the query as it was stored.
  return restored ? std::move(*restored) : query;
}

}  // namespace

Result<CommandNotice> ReadCommandNotice(const json& in) {
  // Static because notification is bound to it by reference. Input that is no object is read as an
  // empty one and so fails with the tableDataId error, the first check.
  static const json kEmpty = json::object();
  const json& notification = in.is_object() ? in : kEmpty;
  CommandNotice notice;
  auto device = TextField(notification, "tableDataId", "数据消息中tableDataId字段不存在或类型错误",
                          "数据消息中tableDataId为空");
  if (!device) return Fail(std::move(device.error()));
  notice.device = std::move(*device);
  auto table = TextField(notification, "tableId", "数据消息中tableId字段不存在或类型错误",
                         "数据消息中tableId为空");
  if (!table) return Fail(std::move(table.error()));
  notice.table = std::move(*table);
  auto command = notification.find("command");
  if (command == notification.end() || !command->is_object()) {
    return Fail(Error("数据消息中command字段不存在或类型错误"));
  }
  auto name = TextField(*command, "name", "数据消息中command对象中name字段不存在或类型错误",
                        "数据消息中指令名称为空");
  if (!name) return Fail(std::move(name.error()));
  notice.command = *command;
  notice.command_name = std::move(*name);
  auto status =
      TextField(notification, "cmdStatus", "数据消息中cmdStatus字段不存在或类型错误", nullptr);
  if (!status) return Fail(std::move(status.error()));
  notice.status = std::move(*status);
  return notice;
}

// Walks the schema's columns in key order, as nlohmann::json keeps its objects sorted, and lets
// the first department column decide: later ones are not looked at, even when the record holds no
// list for the first. Input that is not an object gives no ids.
std::vector<std::string> DepartmentIds(const json& table_schema, const json& record) {
  std::vector<std::string> ids;
  if (!table_schema.is_object() || !record.is_object()) return ids;
  auto properties = table_schema.find("properties");
  if (properties == table_schema.end() || !properties->is_object()) return ids;
  for (const auto& [column, definition] : properties->items()) {
    if (!IsDepartmentColumn(definition)) continue;
    auto value = record.find(column);
    if (value == record.end() || !value->is_array()) return ids;
    for (const auto& element : *value) {
      // Ids that are not texts are serialized, so the number 5 becomes "5".
      ids.push_back(element.is_string() ? element.get<std::string>() : element.dump());
    }
    return ids;
  }
  return ids;
}

// Runs the checks that need no platform call, with status and command compared even for a
// condition, so that Trigger queries records only for flows that can still match. A selectType
// that is missing or is none of the four names leaves the selection at kAll.
Result<Selection> MatchCommandSettings(const json& settings, const CommandNotice& notice) {
  if (!settings.is_object()) return Fail(Error(std::string(kNoMatch)));
  auto table = settings.find("table");
  if (table == settings.end() || !table->is_object() || !table->contains("id") ||
      (*table)["id"] != notice.table) {
    return Fail(Error(std::string(kNoMatch)));
  }

  Selection selection;
  const std::string select_type =
      settings.contains("selectType") && settings["selectType"].is_string()
          ? settings["selectType"].get<std::string>()
          : std::string();
  if (select_type == "记录选择" || select_type == "设备选择") {
    auto records = settings.find("selectRecord");
    if (records == settings.end() || !records->is_array())
      return Fail(Error(std::string(kNoMatch)));
    // An empty list has its own error, which Trigger therefore logs at info level and not as a
    // plain mismatch.
    if (records->empty()) return Fail(Error("记录选择长度为0"));
    bool found = false;
    for (const auto& record : *records) {
      found =
          found || (record.is_object() && record.contains("id") && record["id"] == notice.device);
    }
    if (!found) return Fail(Error(std::string(kNoMatch)));
  } else if (select_type == "范围定义" || select_type == "触发条件") {
    auto query = settings.find("query");
    if (query == settings.end() || !query->is_object()) return Fail(Error(std::string(kNoMatch)));
    selection = {.kind = Selection::Kind::kQuery, .query = RestoreOperators(*query)};
  }

  auto status = settings.find("cmdStatus");
  if (status == settings.end() || !status->is_string() || *status != notice.status) {
    return Fail(Error(std::string(kNoMatch)));
  }
  auto commands = settings.find("command");
  if (commands == settings.end() || !commands->is_array())
    return Fail(Error(std::string(kNoMatch)));
  bool named = false;
  for (const auto& command : *commands) {
    named = named || (command.is_object() && command.contains("name") &&
                      command["name"] == notice.command_name);
  }
  if (!named) return Fail(Error(std::string(kNoMatch)));
  return selection;
}

json CommandFlowData(const CommandNotice& notice, const std::vector<std::string>& departments,
                     TimePoint now) {
  // Starts as an object so that a device without departments yields {} and not null. Keyed by id,
  // a repeated id ends up as one entry; for id a it is "a":{"id":"a","_tableName":"dept"}.
  json department = json::object();
  for (const auto& id : departments) department[id] = {{"id", id}, {"_tableName", "dept"}};
  return {{"time", FormatDateTime(now)},
          {"#$table", {{"id", notice.table}, {"_tableName", "table"}}},
          {"#$department", std::move(department)},
          {"#$tableData", {{"id", notice.device}, {"_tableName", notice.table}}},
          {"cmdName", notice.command_name}};
}

CommandFlowTrigger::CommandFlowTrigger(FlowLibrary& library, TableDataCache& records)
    : library_(library), records_(records) {}

// Asks the platform for the matching records, then looks for the notified device among the answers
// by id. A failed query is an error, distinct from false, so that Trigger can log the two
// differently.
asio::awaitable<Result<bool>> CommandFlowTrigger::QuerySelects(const Ctx& ctx,
                                                               const std::string& project,
                                                               const FlowSchema& flow,
                                                               const CommandNotice& notice,
                                                               const json& query) {
  // The condition narrowed to the device: the platform answers at most that one record.
  json filter = query;
  // A condition with its own id is left as it is, so the answer may hold other devices; the id
  // comparison below settles it.
  if (!filter.contains("id")) filter["id"] = notice.device;
  json records = json::array();
  platform::ResultSink sink = [&records](std::string_view text) -> Status {
    auto value = ParseJson(text);
    if (!value) return Fail(std::move(value.error()));
    records = std::move(*value);
    return {};
  };
  json option = {{"filter", std::move(filter)}, {"project", {{"id", 1}}}};
  auto count = co_await library_.Platform().QueryTableData(ctx, project, notice.table,
                                                           std::move(option), sink);
  if (!count) {
    co_return Fail(
        WrapText(count.error(), fmt::format("流程 {} 表 {} 条件 {} 查询记录错误,{}", flow.id,
                                            notice.table, query.dump(), count.error().Text())));
  }
  log::Debug(ctx, "流程 {} 表 {} 条件 {} 查询的记录信息 {}", flow.id, notice.table, query.dump(),
             records.dump());
  if (!records.is_array()) co_return false;
  for (const auto& record : records) {
    if (record.is_object() && record.contains("id") && record["id"] == notice.device)
      co_return true;
  }
  co_return false;
}

// Reads the record before the schema, so a failure of the record is the one reported and the
// schema is then not requested.
asio::awaitable<Result<std::vector<std::string>>> CommandFlowTrigger::Departments(
    const Ctx& ctx, const std::string& project, const CommandNotice& notice) {
  auto record = co_await records_.Get(ctx, project, notice.table, notice.device);
  if (!record) {
    co_return Fail(
        WrapText(record.error(), fmt::format("获取当前表 {} 的设备 {} 失败,{}", notice.table,
                                             notice.device, record.error().Text())));
  }
  json schema;
  platform::ResultSink sink = [&schema](std::string_view text) -> Status {
    auto value = ParseJson(text);
    if (!value) return Fail(std::move(value.error()));
    schema = std::move(*value);
    return {};
  };
  auto fetched = co_await library_.Platform().GetTableSchema(ctx, project, notice.table, sink);
  if (!fetched) {
    co_return Fail(WrapText(fetched.error(), fmt::format("表 {} 中解析表字段失败,{}", notice.table,
                                                         fetched.error().Text())));
  }
  co_return DepartmentIds(schema, *record);
}

asio::awaitable<Status> CommandFlowTrigger::Trigger(Ctx ctx, std::string project,
                                                    CommandCaller caller, json notification) {
  auto notice = ReadCommandNotice(notification);
  if (!notice) co_return Fail(std::move(notice.error()));

  std::string type(kCommandFlowType);
  auto flows = co_await library_.GetByType(ctx, project, std::move(type));
  if (!flows) {
    co_return Fail(
        WrapText(flows.error(), fmt::format("获取执行指令流程失败, {}", flows.error().Text())));
  }
  if (*flows == nullptr || (*flows)->empty()) co_return Status{};

  // The device record and the table schema give the department ids of a flow's data: they are
  // read for the first flow that matches, and not at all when none does (most notifications).
  std::optional<std::vector<std::string>> departments;
  for (const FlowSchema& flow : **flows) {
    if (Status may = co_await library_.CheckFlow(ctx, project, flow); !may) {
      log::Debug(ctx, "{}", may.error().Text());
      continue;
    }
    auto selection = MatchCommandSettings(flow.settings, *notice);
    if (selection && selection->kind == Selection::Kind::kQuery) {
      auto selects = co_await QuerySelects(ctx, project, flow, *notice, selection->query);
      if (!selects) {
        // Both negative outcomes of the query are folded into selection, so the block below is the
        // one place that logs and skips them; a query failure keeps its own text and is logged at
        // info.
        selection = Fail(std::move(selects.error()));
      } else if (!*selects) {
        selection = Fail(Error(std::string(kNoMatch)));
      }
    }
    if (!selection) {
      // A flow that does not match is the usual case of most commands: not worth a line at info
      // level per command. A flow that fails to match for another reason is.
      if (selection.error().Text() == kNoMatch) {
        log::Debug(ctx, "流程 {} 错误: {}", flow.id, selection.error().Text());
      } else {
        log::Info(ctx, "流程 {} 错误: {}", flow.id, selection.error().Text());
      }
      continue;
    }
    if (!departments) {
      auto read = co_await Departments(ctx, project, *notice);
      // No flow has been started at this point, since the ids are read before the first start, so
      // the run ends without having started some flows and not others.
      if (!read) co_return Fail(std::move(read.error()));
      departments = std::move(*read);
    }
    // Built anew for each matching flow, since it is moved into StartFlow; the caller's fields are
    // copied, not moved, because later flows need them too.
    RunCaller run_caller{.trigger_type = caller.trigger_type, .user = caller.user};
    json data = CommandFlowData(*notice, *departments, library_.Now());
    Status started = co_await library_.StartFlow(ctx, project, flow, kCommandElement,
                                                 std::move(run_caller), std::move(data));
    if (!started) {
      log::Error(ctx, "流程 {} 推进到下一阶段失败,{}", flow.id, started.error().Text());
    } else {
      log::Debug(ctx, "流程 {} 推进到下一阶段成功", flow.id);
    }
  }
  co_return Status{};
}

asio::awaitable<void> CommandFlowTrigger::NotifyCommand(Ctx ctx, std::string project,
                                                        CommandCaller caller, std::string table,
                                                        std::string device, std::string status,
                                                        json command) {
  Ctx logged = ctx.With("module", "流程触发指令事件").With("projectId", project);
  log::Debug(logged, "表 {} 记录 {} 查询指令,流程触发", table, device);
  // The command as a plain object: a value of another kind has no "name" and fails validation.
  json notification = {{"tableId", table},
                       {"tableDataId", device},
                       {"command", std::move(command)},
                       {"cmdStatus", std::move(status)}};
  // The table and device were copied into the notification, not moved, because the error line
  // below still names them.
  Status done =
      co_await Trigger(logged, std::move(project), std::move(caller), std::move(notification));
  if (!done)
    log::Error(logged, "表 {} 记录 {} 流程触发失败,{}", table, device, done.error().Text());
}

}  // namespace zolvex::flows
