/*
 * Carries recurring archive and clean plans, and one-off requests, between client JSON, the
 * in-memory config and a database row, and builds the cron text and log entries for their runs. A
 * plan comes in through CycleFromJson, is checked and normalised by Validate, and goes out through
 * ToEntity and ToRow; FromRow and FromEntity bring it back. One column list drives the row
 * conversions and the table descriptor, so they cannot drift apart. Neither JSON nor the row holds
 * the month and weekday numbers that Validate derives, so a plan read from either must pass
 * Validate before ToCronExp is called. UpdateNonNil merges a change into a plan and clears its
 * valid flag, which makes the next Validate do its work again.
 */
#include "archive/cycle_config.h"

#include <fmt/format.h>

#include <array>
#include <utility>
#include <variant>

#include "common/json.h"
#include "log/log.h"
#include "records/convert.h"
#include "records/driver_instruct.h"
#include "records/row_values.h"

namespace zolvex::archive {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Text form of an unset time. TimeText writes it for a default TimePoint and ReadTime maps it
// back, so an unset time survives a round trip.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::string TimeText(TimePoint t) {
  if (t == TimePoint{}) return std::string(kZeroTime);
  return FormatRfc3339Nano(t);
}

// Null, empty text and kZeroTime all mean "not set" and give a default TimePoint. Any other text
// has to parse, and the error names the key.
Result<TimePoint> ReadTime(const json& value, const char* key) {
  if (value.is_null()) return TimePoint{};
  if (!value.is_string()) return Fail(Errorf("\"{}\" must be a time text", key));
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty() || text == kZeroTime) return TimePoint{};
  auto parsed = ParseTimeText(text);
  if (!parsed) return Fail(Errorf("\"{}\": {}", key, parsed.error().Text()));
  return *parsed;
}

// Typed reads of an optional key: absent and null leave `out` alone; a value of another type is
// an error naming the key.
Status Read(const json& in, const char* key, std::string& out) {
  return records::ReadString(in, key, out);
}
Status Read(const json& in, const char* key, bool& out) { return records::ReadBool(in, key, out); }
Status Read(const json& in, const char* key, std::int64_t& out) {
  return records::ReadInt(in, key, out);
}
Status Read(const json& in, const char* key, int& out) { return records::ReadInt(in, key, out); }

// Missing or null keys leave that field at its default, so {} is accepted. An item that is not an
// object, null included, is an error.
Result<IdName> ReadIdName(const json& in) {
  IdName out;
  if (!in.is_object()) return Fail(Error("expected an object with \"id\", \"name\", \"value\""));
  if (auto s = Read(in, "id", out.id); !s) return Fail(s.error());
  if (auto s = Read(in, "name", out.name); !s) return Fail(s.error());
  if (auto s = Read(in, "value", out.value); !s) return Fail(s.error());
  return out;
}

// One bad item fails the whole list; the items read before it are dropped with the local vector.
// An empty array gives an empty list, not an error.
Result<std::vector<IdName>> ReadIdNames(const json& in, const char* key) {
  if (!in.is_array()) return Fail(Errorf("\"{}\" must be an array", key));
  std::vector<IdName> out;
  for (const auto& item : in) {
    auto one = ReadIdName(item);
    if (!one) return Fail(Errorf("\"{}\": {}", key, one.error().Text()));
    out.push_back(std::move(*one));
  }
  return out;
}

Result<TableRecordSchema> ReadRecord(const json& in) {
  if (!in.is_object()) return Fail(Error("\"tableData\" must be an object"));
  TableRecordSchema out;
  if (auto s = Read(in, "id", out.id); !s) return Fail(s.error());
  if (auto s = Read(in, "name", out.name); !s) return Fail(s.error());
  // The table value is kept as raw JSON of whatever type it has, so its content is not checked
  // here.
  if (auto it = in.find("table"); it != in.end()) out.table = *it;
  return out;
}

// Shared by plans and one-off requests. An absent or null key leaves the optional empty, while []
// gives an engaged but empty list. On failure the parts read earlier are already in `out`, so
// callers must discard it, as both do here.
Status ReadCondition(const json& in, Condition& out) {
  if (auto it = in.find("tableData"); it != in.end() && !it->is_null()) {
    auto record = ReadRecord(*it);
    if (!record) return Fail(record.error());
    out.table_record = std::move(*record);
  }
  if (auto it = in.find("tables"); it != in.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Error("\"tables\" must be an array"));
    // Only the outer array is checked. The elements stay raw JSON, and TableIds later skips those
    // it cannot use.
    out.tables = std::vector<json>(it->begin(), it->end());
  }
  if (auto it = in.find("users"); it != in.end() && !it->is_null()) {
    auto users = ReadIdNames(*it, "users");
    if (!users) return Fail(users.error());
    out.users = std::move(*users);
  }
  if (auto it = in.find("commands"); it != in.end() && !it->is_null()) {
    auto commands = ReadIdNames(*it, "commands");
    if (!commands) return Fail(commands.error());
    out.commands = std::move(*commands);
  }
  return {};
}

// Null counts as "no user" and leaves `out` as it was. The load of the user column depends on
// this, because Decode turns a NULL column into a JSON null.
Status ReadUser(const json& in, UserInfo& out) {
  if (in.is_null()) return {};
  if (!in.is_object()) return Fail(Error("\"user\" must be an object"));
  if (auto s = Read(in, "user", out.user_name); !s) return s;
  return Read(in, "remoteAddr", out.remote_addr);
}

// Null gives the defaults, which covers both a null key in a request and a NULL column. The
// derived time_month and time_week are not read; Validate sets them from the month and weekday
// names.
Result<ExecTimeConfig> ReadTimeConfig(const json& in) {
  ExecTimeConfig out;
  if (in.is_null()) return out;
  if (!in.is_object()) return Fail(Error("\"time_config\" must be an object"));
  if (auto s = Read(in, "month", out.month); !s) return Fail(s.error());
  if (auto s = Read(in, "weekday", out.weekday); !s) return Fail(s.error());
  if (auto s = Read(in, "day", out.day); !s) return Fail(s.error());
  if (auto s = Read(in, "hms", out.hms); !s) return Fail(s.error());
  return out;
}

// Leaves out the parts that are not in use, but writes hms even when it is empty. A validated
// weekly plan, for example, has no month and day 0, so only weekday and hms appear.
ordered_json ToJson(const ExecTimeConfig& t) {
  ordered_json out = ordered_json::object();
  if (!t.month.empty()) out["month"] = t.month;
  if (!t.weekday.empty()) out["weekday"] = t.weekday;
  if (t.day != 0) out["day"] = t.day;
  out["hms"] = t.hms;
  return out;
}

// Writes nothing for a list that is missing or empty, so the client form does not tell the two
// apart. The stored form does, because StoreIdNames writes an empty list as an array.
void PutCondition(ordered_json& out, const Condition& c) {
  if (c.table_record) out["tableData"] = ToJson(*c.table_record);
  if (c.tables && !c.tables->empty()) {
    out["tables"] = ordered_json::array();
    for (const auto& t : *c.tables) out["tables"].push_back(ordered_json(t));
  }
  // The key is set to an array before the loop so that push_back appends to an array.
  auto list = [&out](const char* key, const std::optional<std::vector<IdName>>& items) {
    if (!items || items->empty()) return;
    out[key] = ordered_json::array();
    for (const auto& item : *items) out[key].push_back(ToJson(item));
  };
  list("users", c.users);
  list("commands", c.commands);
}

// The JSON text of a stored part; an encoding failure names the column.
Result<std::string> Encode(const ordered_json& value, const char* field) {
  auto text = EncodeJson(value);
  if (!text) {
    return Fail(NewResponseWithFieldText(400, field, records::kCodeInstructConvert, EmptyData(),
                                         std::string(text.error().Text())));
  }
  return std::move(*text);
}

// A column without a value becomes a JSON null instead of an error. Each loader then decides what
// null means: the condition parts stay unset, and time_config gets its defaults.
Result<json> Decode(const std::optional<std::string>& text, const char* field) {
  if (!text) return json();
  auto value = ParseJson(*text);
  if (!value) {
    return Fail(NewResponseWithFieldText(400, field, records::kCodeInstructConvert, EmptyData(),
                                         std::string(value.error().Text())));
  }
  return std::move(*value);
}

// For text that is valid JSON but has the wrong shape. It wraps the reader's message in the same
// 400 response that Decode uses for unparsable text, so both kinds of failure name the column.
Error DecodeError(const char* field, const Error& e) {
  return NewResponseWithFieldText(400, field, records::kCodeInstructConvert, EmptyData(),
                                  std::string(e.Text()));
}

std::optional<std::int64_t> OptInt(const store::Row& row, std::string_view column) {
  const store::Value* v = store::FindValue(row, column);
  if (!v) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(v)) return *i;
  if (const auto* d = std::get_if<double>(v)) return static_cast<std::int64_t>(*d);
  if (const auto* b = std::get_if<bool>(v)) return *b ? 1 : 0;
  return std::nullopt;
}

// The first text wins whenever it is not empty, even if it then fails to parse; the second is not
// tried as a fallback. Unparsable text is logged and returns nullopt, the same result as no bound
// at all.
std::optional<TimePoint> ReadBound(const std::string& first, const std::string& second) {
  const std::string& text = first.empty() ? second : first;
  if (text.empty()) return std::nullopt;
  auto parsed = ParseDateTime(text);
  if (!parsed) {
    log::Error(Ctx(), "[{}] 转换为时间格式错误: {}", text, parsed.error().Text());
    return std::nullopt;
  }
  return *parsed;
}

}  // namespace

// ---- condition ----

std::vector<std::string> Condition::TableIds() const {
  // Picks the ids out of the raw table entries, keeping their order and any duplicates. Entries
  // that are not objects, or whose id is missing, empty or not a string, are skipped: {"id": 5}
  // adds nothing.
  std::vector<std::string> out;
  if (!tables) return out;
  for (const auto& t : *tables) {
    if (!t.is_object()) continue;
    auto it = t.find("id");
    if (it != t.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      out.push_back(it->get<std::string>());
    }
  }
  return out;
}

// Users without an id are skipped, so the result can be empty even when the list is not.
std::vector<std::string> Condition::UserIds() const {
  std::vector<std::string> out;
  if (users) {
    for (const auto& u : *users) {
      if (!u.id.empty()) out.push_back(u.id);
    }
  }
  return out;
}

// Commands are identified by name here, unlike users and tables, which go by id. A command that
// has only an id is left out.
std::vector<std::string> Condition::CommandNames() const {
  std::vector<std::string> out;
  if (commands) {
    for (const auto& c : *commands) {
      if (!c.name.empty()) out.push_back(c.name);
    }
  }
  return out;
}

// An empty string stands both for no record and for a record without an id.
std::string Condition::RecordId() const { return table_record ? table_record->id : std::string(); }

// ---- stored form ----

// Every column of the plan table with the entity member it holds: the one list that the table
// descriptor, ToRow and FromRow are built from.
namespace {

using Member =
    std::variant<std::string CycleEntity::*, std::optional<std::string> CycleEntity::*,
                 std::optional<bool> CycleEntity::*, std::optional<std::int64_t> CycleEntity::*,
                 std::optional<store::Timestamp> CycleEntity::*>;

// A column: its descriptor, the entity member it is held in, and how the plan's part becomes the
// stored value (`store`) and back (`load`); the JSON-encoded parts name their column in errors.
struct CycleColumn {
  // Its name is also the key under which ToRow writes the cell and FromRow looks it up.
  store::Column column;
  // The pointer's type selects the variant alternative, and with it the conversion. A member of a
  // new type needs a new alternative here and a matching handler in FromRow, or the visit there
  // does not compile.
  Member member;
  // Takes the whole plan and entity, since a column need not match a single plan field of the same
  // name: "name" holds plan_name, and "users" comes from inside the condition. Leaving the entity
  // member untouched means the column has no value.
  Status (*store)(const CycleConfig& plan, CycleEntity& entity);
  Status (*load)(const CycleEntity& entity, CycleConfig& plan);
};

// The users and commands of a condition, stored as JSON lists of {"id", "name", "value"}.
Status StoreIdNames(const std::optional<std::vector<IdName>>& items, const char* field,
                    std::optional<std::string>& out) {
  // No list leaves the column without a value, while an empty list is stored as an empty JSON
  // array. LoadIdNames restores the same difference.
  if (!items) return {};
  ordered_json list = ordered_json::array();
  for (const auto& item : *items) list.push_back(ToJson(item));
  auto text = Encode(list, field);
  if (!text) return Fail(text.error());
  out = std::move(*text);
  return {};
}

Status LoadIdNames(const std::optional<std::string>& text, const char* field,
                   std::optional<std::vector<IdName>>& out) {
  auto value = Decode(text, field);
  if (!value) return Fail(value.error());
  // No stored value keeps the optional disengaged, so "no restriction given" is not turned into an
  // empty list.
  if (value->is_null()) return {};
  auto items = ReadIdNames(*value, field);
  if (!items) return Fail(DecodeError(field, items.error()));
  out = std::move(*items);
  return {};
}

// An unset time is stored as no value instead of as the default time point. A set time loses its
// fraction: 10:20:30.9 is stored as 10:20:30, so a plan read back can differ from the one saved by
// less than a second.
std::optional<store::Timestamp> StoredTime(TimePoint t) {
  if (t == TimePoint{}) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(t);
}

// The order of the entries is the column order of the table descriptor and the cell order of
// ToRow. Each load writes only its own plan fields, so no entry relies on another having run
// first.
const std::vector<CycleColumn>& CycleColumns() {
  using store::Column;
  using store::ColumnType;
  // Shorthand for columns that may be NULL. The columns written out in full below are the required
  // texts and the two times.
  auto optional = [](const char* name, ColumnType type, const char* comment) {
    return Column{
        .name = name, .type = type, .nullable = true, .optional = true, .comment = comment};
  };
  // Built once on first use, which C++ makes thread-safe for a local static, and then shared by
  // reference. The lambdas capture nothing, which is what lets them convert to the plain function
  // pointers of CycleColumn.
  static const std::vector<CycleColumn> columns = {
      {Column{.name = "id", .primary_key = true, .comment = "用户唯一标识"}, &CycleEntity::id,
       [](const CycleConfig& p, CycleEntity& e) -> Status {
         e.id = p.id;
         return {};
       },
       [](const CycleEntity& e, CycleConfig& p) -> Status {
         p.id = e.id;
         return {};
       }},
      {Column{.name = "name", .comment = "计划名称"}, &CycleEntity::name,
       [](const CycleConfig& p, CycleEntity& e) -> Status {
         e.name = p.plan_name;
         return {};
       },
       [](const CycleEntity& e, CycleConfig& p) -> Status {
         p.plan_name = e.name;
         return {};
       }},
      {optional("disabled", ColumnType::kBool, "是否禁用"), &CycleEntity::disabled,
       [](const CycleConfig& p, CycleEntity& e) -> Status {
         // Copied as an optional, so "not given" stays distinct from an explicit false on the way
         // in and out.
         e.disabled = p.disabled;
         return {};
       },
       [](const CycleEntity& e, CycleConfig& p) -> Status {
         p.disabled = e.disabled;
         return {};
       }},
      {optional("table_record", ColumnType::kText, "指令设备"), &CycleEntity::table_record,
       [](const CycleConfig& p, CycleEntity& e) -> Status {
         // A plan without a record leaves the column empty, and the load below then leaves the
         // optional unset.
         if (!p.condition.table_record) return {};
         auto text = Encode(ToJson(*p.condition.table_record), "table_record");
         if (!text) return Fail(text.error());
         e.table_record = std::move(*text);
         return {};
       },
       [](const CycleEntity& e, CycleConfig& p) -> Status {
         auto record = Decode(e.table_record, "table_record");
         if (!record) return Fail(record.error());
         if (record->is_null()) return {};
         auto r = ReadRecord(*record);
         if (!r) return Fail(DecodeError("table_record", r.error()));
         p.condition.table_record = std::move(*r);
         return {};
       }},
      {optional("tables", ColumnType::kText, "指令模型"), &CycleEntity::tables,
       [](const CycleConfig& p, CycleEntity& e) -> Status {
         if (!p.condition.tables) return {};
         ordered_json list = ordered_json::array();
         // The entries are plain json, which keeps object keys sorted. The converted copy
         // therefore has its keys in alphabetical order, not in the order the client sent.
         for (const auto& t : *p.condition.tables) list.push_back(ordered_json(t));
         auto text = Encode(list, "tables");
         if (!text) return Fail(text.error());
         e.tables = std::move(*text);
         return {};
       },
       [](const CycleEntity& e, CycleConfig& p) -> Status {
         auto tables = Decode(e.tables, "tables");
         if (!tables) return Fail(tables.error());
         if (tables->is_null()) return {};
         // Text that parses but is no array is refused here, because the iterator copy on the next
         // line would otherwise treat a single value as a list.
         if (!tables->is_array()) return Fail(DecodeError("tables", Error("not an array")));
         p.condition.tables = std::vector<json>(tables->begin(), tables->end());
         return {};
       }},
      {optional("users", ColumnType::kText, "指令用户"), &CycleEntity::users,
       [](const CycleConfig& p, CycleEntity& e) {
         return StoreIdNames(p.condition.users, "users", e.users);
       },
       [](const CycleEntity& e, CycleConfig& p) {
         return LoadIdNames(e.users, "users", p.condition.users);
       }},
      {optional("commands", ColumnType::kText, "指令名称"), &CycleEntity::commands,
       [](const CycleConfig& p, CycleEntity& e) {
         return StoreIdNames(p.condition.commands, "commands", e.commands);
       },
       [](const CycleEntity& e, CycleConfig& p) {
         return LoadIdNames(e.commands, "commands", p.condition.commands);
       }},
      {optional("cycle_tyle", ColumnType::kText, "制令范围"), &CycleEntity::cycle_tyle,
       [](const CycleConfig& p, CycleEntity& e) -> Status {
         // This column and cycle_type are separate and differ by one letter, in the row as in the
         // JSON keys, so neither spelling can be changed alone. Empty text is stored as no value
         // and reads back as empty.
         if (!p.cycle_tyle.empty()) e.cycle_tyle = p.cycle_tyle;
         return {};
       },
       [](const CycleEntity& e, CycleConfig& p) -> Status {
         p.cycle_tyle = e.cycle_tyle.value_or("");
         return {};
       }},
      {optional("cycle", ColumnType::kInt, "周期"), &CycleEntity::cycle,
       [](const CycleConfig& p, CycleEntity& e) -> Status {
         // Written even when it is 0, unlike duration below, which is stored only when positive.
         e.cycle = p.cycle;
         return {};
       },
       [](const CycleEntity& e, CycleConfig& p) -> Status {
         p.cycle = e.cycle.value_or(0);
         return {};
       }},
      {optional("cycle_type", ColumnType::kText, "周期类型"), &CycleEntity::cycle_type,
       [](const CycleConfig& p, CycleEntity& e) -> Status {
         e.cycle_type = p.cycle_type;
         return {};
       },
       [](const CycleEntity& e, CycleConfig& p) -> Status {
         p.cycle_type = e.cycle_type.value_or("");
         return {};
       }},
      {optional("time_config", ColumnType::kText, "时间配置"), &CycleEntity::time_config,
       [](const CycleConfig& p, CycleEntity& e) -> Status {
         // Always written, because the JSON form holds at least hms. A NULL column can still be
         // read: ReadTimeConfig turns it into the defaults.
         auto text = Encode(ToJson(p.time_config), "time_config");
         if (!text) return Fail(text.error());
         e.time_config = std::move(*text);
         return {};
       },
       [](const CycleEntity& e, CycleConfig& p) -> Status {
         auto time = Decode(e.time_config, "time_config");
         if (!time) return Fail(time.error());
         auto t = ReadTimeConfig(*time);
         if (!t) return Fail(DecodeError("time_config", t.error()));
         p.time_config = std::move(*t);
         return {};
       }},
      {optional("duration", ColumnType::kInt, "保留天数"), &CycleEntity::duration,
       [](const CycleConfig& p, CycleEntity& e) -> Status {
         // Zero and negative values leave the column without a value, which loads back as 0.
         if (p.duration > 0) e.duration = p.duration;
         return {};
       },
       [](const CycleEntity& e, CycleConfig& p) -> Status {
         p.duration = e.duration.value_or(0);
         return {};
       }},
      {optional("clean_archive", ColumnType::kBool, "清除时是否同时清除同类型归档信息"),
       &CycleEntity::clean_archive,
       [](const CycleConfig& p, CycleEntity& e) -> Status {
         // Only true is stored. False becomes no value and the load returns false for it, so the
         // plan sees no difference.
         if (p.clean_archive) e.clean_archive = true;
         return {};
       },
       [](const CycleEntity& e, CycleConfig& p) -> Status {
         p.clean_archive = e.clean_archive.value_or(false);
         return {};
       }},
      {Column{.name = "task_type", .comment = "配置类型"}, &CycleEntity::task_type,
       [](const CycleConfig& p, CycleEntity& e) -> Status {
         e.task_type = p.task_type;
         return {};
       },
       [](const CycleEntity& e, CycleConfig& p) -> Status {
         p.task_type = e.task_type;
         return {};
       }},
      {optional("user", ColumnType::kText, "用户信息"), &CycleEntity::user,
       [](const CycleConfig& p, CycleEntity& e) -> Status {
         auto text = Encode(ToJson(p.user), "user");
         if (!text) return Fail(text.error());
         e.user = std::move(*text);
         return {};
       },
       [](const CycleEntity& e, CycleConfig& p) -> Status {
         auto user = Decode(e.user, "user");
         if (!user) return Fail(user.error());
         // ReadUser fills the plan's user directly and accepts null, so no separate null check is
         // needed as in the condition columns.
         if (auto s = ReadUser(*user, p.user); !s) return Fail(DecodeError("user", s.error()));
         return {};
       }},
      {Column{.name = "createTime",
              .type = ColumnType::kTime,
              .optional = true,
              .auto_create_time = true,
              .comment = "创建时间"},
       &CycleEntity::create_time,
       [](const CycleConfig& p, CycleEntity& e) -> Status {
         // An unset creation time is passed on as no value, in a column marked auto_create_time.
         e.create_time = StoredTime(p.create_time);
         return {};
       },
       [](const CycleEntity& e, CycleConfig& p) -> Status {
         // With no stored time the plan keeps its default TimePoint, which TimeText prints as
         // kZeroTime.
         if (e.create_time) p.create_time = *e.create_time;
         return {};
       }},
      {Column{
           .name = "lastEdit", .type = ColumnType::kTime, .optional = true, .comment = "修改时间"},
       &CycleEntity::last_edit,
       [](const CycleConfig& p, CycleEntity& e) -> Status {
         e.last_edit = StoredTime(p.last_edit);
         return {};
       },
       [](const CycleEntity& e, CycleConfig& p) -> Status {
         if (e.last_edit) p.last_edit = *e.last_edit;
         return {};
       }},
  };
  return columns;
}

// Joins several lambdas into one visitor for std::visit. The using declaration puts all their call
// operators into one overload set; without it a call would be ambiguous between the bases.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

// Adds one cell for each listed column, including those without a value. For the plain text
// members the exact lambda beats the generic one in overload resolution, and the optional members
// fall to the generic one.
store::Row CycleEntity::ToRow() const {
  store::Row row;
  for (const CycleColumn& c : CycleColumns()) {
    std::visit(Overloaded{[&](std::string CycleEntity::*m) {
                            row.push_back({c.column.name, store::Value(this->*m)});
                          },
                          [&](auto m) {
                            row.push_back({c.column.name, records::Of(this->*m)});
                          }},
               c.member);
  }
  return row;
}

// Looks the cells up by column name, so extra columns in the row are ignored. There is a handler
// for each alternative of Member and no generic fallback, so a new member type fails at compile
// time instead of being skipped.
CycleEntity CycleEntity::FromRow(const store::Row& row) {
  CycleEntity e;
  for (const CycleColumn& c : CycleColumns()) {
    const std::string& name = c.column.name;
    std::visit(
        Overloaded{
            [&](std::string CycleEntity::*m) { e.*m = records::Text(row, name); },
            [&](std::optional<std::string> CycleEntity::*m) { e.*m = records::OptText(row, name); },
            [&](std::optional<bool> CycleEntity::*m) { e.*m = records::OptBool(row, name); },
            [&](std::optional<std::int64_t> CycleEntity::*m) { e.*m = OptInt(row, name); },
            [&](std::optional<store::Timestamp> CycleEntity::*m) {
              e.*m = records::OptTime(row, name);
            }},
        c.member);
  }
  return e;
}

// The columns are copied out of the shared list, and the finished descriptor is built once and
// returned by reference for the life of the process.
const store::TableDesc& CycleTable() {
  static const store::TableDesc table = [] {
    std::vector<store::Column> columns;
    for (const CycleColumn& c : CycleColumns()) columns.push_back(c.column);
    return store::TableDesc{"driver_instruct_cron",
                            std::move(columns),
                            {store::Index{.columns = {"id"}, .unique = true}}};
  }();
  return table;
}

// ---- JSON ----

ordered_json ToJson(const TableRecordSchema& record) {
  ordered_json out = ordered_json::object();
  out["id"] = record.id;
  out["name"] = record.name;
  out["table"] = ordered_json(record.table);
  return out;
}

ordered_json ToJson(const IdName& item) {
  // A brace list whose elements are all pairs starting with a string becomes a JSON object, not an
  // array. The same rule shapes the user and log entry forms below.
  return ordered_json{{"id", item.id}, {"name", item.name}, {"value", item.value}};
}

ordered_json ToJson(const UserInfo& user) {
  return ordered_json{{"user", user.user_name}, {"remoteAddr", user.remote_addr}};
}

// The part of a plan that a client supplies. Zero, empty and false values are left out, as
// CycleFromJson gives the defaults for missing keys; id, name, disabled and time_config are always
// present.
ordered_json InputJson(const CycleConfig& p) {
  ordered_json out = ordered_json::object();
  out["id"] = p.id;
  // An unset flag is written as null instead of being left out, and CycleFromJson reads null back
  // as unset.
  out["disabled"] = p.disabled ? ordered_json(*p.disabled) : ordered_json();
  out["name"] = p.plan_name;
  PutCondition(out, p.condition);
  if (p.cycle != 0) out["cycle"] = p.cycle;
  if (!p.cycle_tyle.empty()) out["cycle_tyle"] = p.cycle_tyle;
  if (!p.cycle_type.empty()) out["cycle_type"] = p.cycle_type;
  out["time_config"] = ToJson(p.time_config);
  if (p.duration != 0) out["duration"] = p.duration;
  if (p.clean_archive) out["clean_archive"] = true;
  return out;
}

// Adds the fields kept by the server to the client part. The time keys are last_edit and
// create_time here, while the columns are lastEdit and createTime.
ordered_json ToJson(const CycleConfig& p) {
  ordered_json out = InputJson(p);
  out["user"] = ToJson(p.user);
  out["task_type"] = p.task_type;
  out["last_edit"] = TimeText(p.last_edit);
  out["create_time"] = TimeText(p.create_time);
  return out;
}

// Covers only the client part, without user, task type and times. If encoding fails the result is
// an empty string, so callers that need the reason must call EncodeJson themselves.
std::string JSONString(const CycleConfig& plan) {
  auto text = EncodeJson(InputJson(plan));
  return text ? std::move(*text) : std::string();
}

// Checks types only. Ranges, a missing name and the cycle type are left to Validate, and unknown
// keys are ignored. The first failing key ends the read, and no partial plan is returned.
Result<CycleConfig> CycleFromJson(const json& in) {
  if (!in.is_object()) return Fail(Error("the plan must be a JSON object"));
  CycleConfig p;
  if (auto s = Read(in, "id", p.id); !s) return Fail(s.error());
  // Read by hand because the field is an optional bool, and the Read overloads take a plain one:
  // absent or null must stay unset, not turn into false.
  if (auto it = in.find("disabled"); it != in.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail(Error("\"disabled\" must be a boolean"));
    p.disabled = it->get<bool>();
  }
  if (auto s = Read(in, "name", p.plan_name); !s) return Fail(s.error());
  if (auto s = ReadCondition(in, p.condition); !s) return Fail(s.error());
  if (auto s = Read(in, "cycle", p.cycle); !s) return Fail(s.error());
  if (auto s = Read(in, "cycle_tyle", p.cycle_tyle); !s) return Fail(s.error());
  if (auto s = Read(in, "cycle_type", p.cycle_type); !s) return Fail(s.error());
  if (auto it = in.find("time_config"); it != in.end()) {
    auto t = ReadTimeConfig(*it);
    if (!t) return Fail(t.error());
    p.time_config = std::move(*t);
  }
  if (auto s = Read(in, "duration", p.duration); !s) return Fail(s.error());
  if (auto s = Read(in, "clean_archive", p.clean_archive); !s) return Fail(s.error());
  if (auto it = in.find("user"); it != in.end()) {
    if (auto s = ReadUser(*it, p.user); !s) return Fail(s.error());
  }
  if (auto s = Read(in, "task_type", p.task_type); !s) return Fail(s.error());
  if (auto it = in.find("last_edit"); it != in.end()) {
    auto t = ReadTime(*it, "last_edit");
    if (!t) return Fail(t.error());
    p.last_edit = *t;
  }
  if (auto it = in.find("create_time"); it != in.end()) {
    auto t = ReadTime(*it, "create_time");
    if (!t) return Fail(t.error());
    p.create_time = *t;
  }
  return p;
}

// ---- rules ----

std::optional<int> MonthNumber(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kShort = {
      "JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  static constexpr std::array<std::string_view, 12> kLong = {
      "January", "February", "March",     "April",   "May",      "June",
      "July",    "August",   "September", "October", "November", "December"};
  for (int i = 0; i < 12; ++i) {
    if (text == kShort[i] || text == kLong[i]) return i + 1;
  }
  return std::nullopt;
}

// Counts from Sunday as 0 to Saturday as 6, with the same exact matching as the months: "WED"
// gives 3.
std::optional<int> WeekdayNumber(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kShort = {"SUN", "MON", "TUE", "WED",
                                                             "THU", "FRI", "SAT"};
  static constexpr std::array<std::string_view, 7> kLong = {
      "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  for (int i = 0; i < 7; ++i) {
    if (text == kShort[i] || text == kLong[i]) return i;
  }
  return std::nullopt;
}

// Changes the plan as well as checking it: the day is clamped, names become numbers, and parts the
// cycle type does not use are cleared. After a failure valid is still false, though the day may
// already have been changed.
Status Validate(CycleConfig& p) {
  // A plan already marked valid is not looked at again. Code that edits one directly has to reset
  // the flag, as UpdateNonNil does, or the edit goes unchecked.
  if (p.valid) return {};
  if (p.cycle <= 0) return Fail(Error("cycle must be greater than 0"));
  if (p.duration < 0 || p.duration > kMaxDurationDays) {
    return Fail(Errorf("保留天数须在 0 到 {} 之间: {}", kMaxDurationDays, p.duration));
  }
  if (p.plan_name.empty()) return Fail(Error("计划名称为空"));
  ExecTimeConfig& t = p.time_config;
  // Keeps the day within 1 to 28, the days found in every month, so that a run is not missed in
  // February: 0 becomes 1 and 31 becomes 28. Weekly and daily plans then reset it to 0 below.
  if (t.day <= 0) t.day = 1;
  if (t.day > 28) t.day = 28;
  if (p.cycle_type == "year") {
    auto month = MonthNumber(t.month);
    if (!month) return Fail(Errorf("不支持的月份: {}", t.month));
    // ToCronExp takes the month from this number, not from the name, so "MAR" must have become 3
    // here first.
    t.time_month = *month;
    t.weekday.clear();
  } else if (p.cycle_type == "week") {
    auto weekday = WeekdayNumber(t.weekday);
    if (!weekday) return Fail(Errorf("不支持的星期: {}", t.weekday));
    t.time_week = *weekday;
    t.month.clear();
    // Has to come after the clamp above, which would turn this 0 back into 1. A day of 0 is then
    // left out of the stored JSON.
    t.day = 0;
  } else if (p.cycle_type == "day") {
    t.day = 0;
    t.month.clear();
    t.weekday.clear();
  } else if (p.cycle_type == "month") {
    t.month.clear();
    t.weekday.clear();
  }
  p.valid = true;
  return {};
}

// Supports only yearly plans; other cycle types get an error. The day and time_month are used as
// they are, so the config must have been through Validate.
Result<std::string> ToCronExp(const ExecTimeConfig& t, std::string_view cycle_type) {
  if (cycle_type != "year") return Fail(Errorf("不支持的周期类型: {}", cycle_type));
  const std::string& h = t.hms;
  // Reads two characters without a bounds check. The condition below tests the size first and
  // stops at the first failure, and that order keeps short text from being read past its end.
  auto digits = [&h](std::size_t at) {
    return std::isdigit(static_cast<unsigned char>(h[at])) &&
           std::isdigit(static_cast<unsigned char>(h[at + 1]));
  };
  // The expression takes its fields from fixed places of the text: anything but HH:MM:SS would
  // give a wrong or unreadable rule.
  if (h.size() != 8 || h[2] != ':' || h[5] != ':' || !digits(0) || !digits(3) || !digits(6)) {
    return Fail(Errorf("时间格式错误, 年周期需为HH:MM:SS: {}", h));
  }
  // The order is second, minute, hour, day, month, weekday, the reverse of the time text. An hms
  // of 10:20:30 on day 5 of month 3 gives "30 20 10 5 3 *".
  return fmt::format("{} {} {} {} {} *", h.substr(6, 2), h.substr(3, 2), h.substr(0, 2), t.day,
                     t.time_month);
}

// Drops the reason for a failure: an unsupported cycle type or a malformed time both give an empty
// string. Use the other overload when the error text matters.
std::string ToCronExp(const CycleConfig& plan) {
  auto exp = ToCronExp(plan.time_config, plan.cycle_type);
  return exp ? std::move(*exp) : std::string();
}

// Empty text and zero in `c` mean "not given" and keep the old value, so a merge cannot clear a
// field.
void UpdateNonNil(CycleConfig& p, const CycleConfig& c) {
  if (!c.plan_name.empty()) p.plan_name = c.plan_name;
  if (!c.cycle_type.empty()) p.cycle_type = c.cycle_type;
  if (!c.time_config.hms.empty()) p.time_config.hms = c.time_config.hms;
  if (!c.time_config.month.empty()) p.time_config.month = c.time_config.month;
  if (!c.time_config.weekday.empty()) p.time_config.weekday = c.time_config.weekday;
  if (c.cycle != 0) p.cycle = c.cycle;
  if (c.time_config.day != 0) p.time_config.day = c.time_config.day;
  // Being an optional, an explicit false here does overwrite true; only an unset flag is passed
  // over.
  if (c.disabled) p.disabled = c.disabled;
  if (!c.user.user_name.empty()) p.user.user_name = c.user.user_name;
  if (!c.user.remote_addr.empty()) p.user.remote_addr = c.user.remote_addr;
  // Without this, Validate would return early and keep stale derived values. Changing the month
  // from "MAR" to "MAY", for instance, would leave time_month at 3.
  p.valid = false;
}

// Stops at the first column that cannot be encoded and returns its error, so a half-filled entity
// does not reach the caller.
Result<CycleEntity> ToEntity(const CycleConfig& p) {
  CycleEntity e;
  for (const CycleColumn& c : CycleColumns()) {
    if (Status stored = c.store(p, e); !stored) return Fail(stored.error());
  }
  return e;
}

// A null pointer is reported as an error with its own code, so callers may pass on a lookup result
// that found nothing. The loaders do not touch the valid flag.
Result<CycleConfig> FromEntity(const CycleEntity* e) {
  if (e == nullptr) return Fail(FailWithCode(records::kCodeInstructEmpty, "数据为空"));
  CycleConfig p;
  for (const CycleColumn& c : CycleColumns()) {
    if (Status loaded = c.load(*e, p); !loaded) return Fail(loaded.error());
  }
  return p;
}

// ---- one-off requests ----

std::optional<TimePoint> GetStartTime(const OperationTime& r) { return ReadBound(r.gte, r.gt); }
// "$lte" is preferred to "$lt", as "$gte" is to "$gt" for the start. The returned time does not
// say which of the two it came from, so that difference is lost to the caller.
std::optional<TimePoint> GetEndTime(const OperationTime& r) { return ReadBound(r.lte, r.lt); }

// The retention range is checked during the read, whereas a plan leaves it to Validate. The
// request does not carry its task type, which GenerateLog therefore takes as an argument.
Result<OnetimeConfig> OnetimeFromJson(const json& in) {
  if (!in.is_object()) return Fail(Error("the request must be a JSON object"));
  OnetimeConfig o;
  if (auto s = Read(in, "actionType", o.action_type); !s) return Fail(s.error());
  if (auto s = Read(in, "duration", o.duration); !s) return Fail(s.error());
  if (o.duration < 0 || o.duration > kMaxDurationDays) {
    return Fail(Errorf("保留天数须在 0 到 {} 之间: {}", kMaxDurationDays, o.duration));
  }
  if (auto s = ReadCondition(in, o.condition); !s) return Fail(s.error());
  if (auto it = in.find("time"); it != in.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(Error("\"time\" must be an object"));
    // The bounds are stored as plain text and parsed only by GetStartTime and GetEndTime, so an
    // unreadable time does not fail the request here.
    if (auto s = Read(*it, "$gte", o.time.gte); !s) return Fail(s.error());
    if (auto s = Read(*it, "$gt", o.time.gt); !s) return Fail(s.error());
    if (auto s = Read(*it, "$lte", o.time.lte); !s) return Fail(s.error());
    if (auto s = Read(*it, "$lt", o.time.lt); !s) return Fail(s.error());
  }
  if (auto it = in.find("user"); it != in.end()) {
    if (auto s = ReadUser(*it, o.user); !s) return Fail(s.error());
  }
  if (auto s = Read(in, "clean_archive", o.clean_archive); !s) return Fail(s.error());
  return o;
}

// ---- operation log ----

ordered_json ToJson(const OperationLog& entry) {
  return ordered_json{
      {"type", entry.type}, {"message", entry.message},        {"data", ordered_json(entry.data)},
      {"diff", entry.diff}, {"remoteAddr", entry.remote_addr}, {"user", ToJson(entry.user)}};
}

// A task type other than kTaskClean is logged as an archive run. The count `a` appears only for a
// clean run whose plan also clears archives; otherwise it is ignored.
OperationLog GenerateLog(const CycleConfig& plan, std::int64_t n, std::int64_t a) {
  OperationLog entry;
  if (plan.task_type == kTaskClean) {
    entry.type = "定时清除指令状态";
    entry.diff = fmt::format("定时清除指令状态计划{}执行,清除指令状态{}条", plan.plan_name, n);
    if (plan.clean_archive) entry.diff += fmt::format(",清除归档指令状态{}条", a);
  } else {
    entry.type = "定时归档指令状态";
    entry.diff = fmt::format("定时归档指令状态计划{}执行,归档指令状态{}条", plan.plan_name, n);
  }
  entry.message = entry.type + ": " + plan.plan_name;
  entry.remote_addr = plan.user.remote_addr;
  // The user name fills both id and name, since the plan's user info supplies only a name and an
  // address.
  entry.user = IdName{plan.user.user_name, plan.user.user_name, ""};
  return entry;
}

// Follows the plan version, but there is no plan name to add, so the message is just the type. The
// task type comes from the caller and selects the wording in the same way.
OperationLog GenerateLog(const OnetimeConfig& request, std::string_view task_type, std::int64_t n,
                         std::int64_t a) {
  OperationLog entry;
  if (task_type == kTaskClean) {
    entry.type = "一次性清除指令状态";
    entry.diff = fmt::format("执行一次性清除指令状态,清除{}条", n);
    if (request.clean_archive) entry.diff += fmt::format(",清除同范围归档指令记录{}条", a);
  } else {
    entry.type = "一次性归档指令状态";
    entry.diff = fmt::format("执行一次性归档指令状态,归档{}条", n);
  }
  entry.message = entry.type;
  entry.remote_addr = request.user.remote_addr;
  entry.user = IdName{request.user.user_name, request.user.user_name, ""};
  return entry;
}

}  // namespace zolvex::archive
