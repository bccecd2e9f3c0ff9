/*
 * Converts instructs, their status lines and the instruct-to-serial-number relations between store
 * rows and entities, and the first two also between entities and API JSON. Requests pass through
 * FromJson, ToEntity and ToRow, and stored data returns through FromRow, FromEntity and ToJson. An
 * instruct's user, table and table data are reduced to ids when stored and come back as objects
 * holding only "id". The nlohmann hooks at the end wrap the same FromJson and ToJson, turning a
 * refused document into an exception.
 */
#include "records/driver_instruct.h"

#include <stdexcept>

#include "common/json.h"
#include "records/convert.h"
#include "records/row_values.h"

namespace zolvex::records {

using nlohmann::json;
using nlohmann::ordered_json;

// ---- stored forms ----

store::Row DriverInstruct::ToRow() const {
  // These names must agree with FromRow below. The optional fields go through Of, while user and
  // table are plain strings that are empty when absent.
  return {{"id", id},
          {"user", user},
          {"table", table},
          {"tableData", Of(table_data)},
          {"command", Of(command)},
          {"tag", Of(tag)},
          {"time", Of(time)}};
}

DriverInstruct DriverInstruct::FromRow(const store::Row& row) {
  DriverInstruct e;
  e.id = Text(row, "id");
  e.user = Text(row, "user");
  e.table = Text(row, "table");
  e.table_data = OptText(row, "tableData");
  e.command = OptText(row, "command");
  e.tag = OptText(row, "tag");
  e.time = OptTime(row, "time");
  return e;
}

store::Row DriverInstructLog::ToRow() const {
  return {{"id", id},         {"type", type}, {"serialNo", serial_no},
          {"status", status}, {"desc", desc}, {"time", Of(time)}};
}

DriverInstructLog DriverInstructLog::FromRow(const store::Row& row) {
  DriverInstructLog e;
  e.id = Text(row, "id");
  e.type = Text(row, "type");
  e.serial_no = Text(row, "serialNo");
  e.status = Text(row, "status");
  e.desc = Text(row, "desc");
  e.time = OptTime(row, "time");
  return e;
}

store::Row DriverInstructRelation::ToRow() const {
  // The column is spelled "instructid", all in lower case, unlike "serialNo" beside it.
  return {{"id", id}, {"instructid", instruct_id}, {"serialNo", serial_no}};
}

DriverInstructRelation DriverInstructRelation::FromRow(const store::Row& row) {
  // Filled by position, so the order must follow the struct's members; all three are strings, and
  // a swap would still compile.
  return DriverInstructRelation{Text(row, "id"), Text(row, "instructid"), Text(row, "serialNo")};
}

// ---- instruct log API form ----

ordered_json DriverInstructLogSchema::ToJson() const {
  ordered_json out = ordered_json::object();
  // Pairs each key with a pointer to its member, which avoids copying the strings; the order of
  // the list is the order of the output keys.
  for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"id", &id},
                                   {"type", &type},
                                   {"serialNo", &serial_no},
                                   {"status", &status},
                                   {"desc", &desc},
                                   {"time", &time}}) {
    if (!value->empty()) out[key] = *value;
  }
  return out;
}

Result<DriverInstructLogSchema> DriverInstructLogSchema::FromJson(const json& in) {
  DriverInstructLogSchema s;
  if (!in.is_object()) return Fail(Errorf("json: cannot unmarshal {} into a log", in.type_name()));
  // All six reads run before the first status is tested, and the earliest failure in the list is
  // the one returned.
  for (auto status : {ReadString(in, "id", s.id), ReadString(in, "type", s.type),
                      ReadString(in, "serialNo", s.serial_no), ReadString(in, "status", s.status),
                      ReadString(in, "desc", s.desc), ReadString(in, "time", s.time)}) {
    if (!status) return Fail(status.error());
  }
  return s;
}

DriverInstructLog DriverInstructLogSchema::ToEntity() const {
  // Positional again: five strings in member order, then the time, left absent until the text
  // below is read.
  DriverInstructLog e{id, type, serial_no, status, desc, std::nullopt};
  if (!time.empty()) {
    if (auto t = ReadTime(time)) e.time = *t;
  }
  return e;
}

void DriverInstructLogSchema::FromEntity(const DriverInstructLog* e) {
  if (!e) return;
  id = e->id;
  type = e->type;
  serial_no = e->serial_no;
  status = e->status;
  desc = e->desc;
  // An absent stored time leaves whatever text the schema already held.
  if (e->time) time = Rfc3339(*e->time);
}

// ---- instruct API form ----

ordered_json DriverInstructSchema::ToJson() const {
  ordered_json out = ordered_json::object();
  // Treats an absent value and a JSON null alike and omits the key. The trip through text converts
  // plain json to ordered_json, with nested keys in sorted order.
  auto value = [&](const char* key, const std::optional<json>& v) {
    if (v && !v->is_null()) out[key] = ordered_json::parse(v->dump());
  };
  if (!id.empty()) out["id"] = id;
  value("user", user);
  out["table"] = ordered_json::parse(table.dump());
  value("tableData", table_data);
  value("command", command);
  value("tag", tag);
  if (!logs.empty()) {
    out["logs"] = ordered_json::array();
    for (const auto& log : logs) out["logs"].push_back(log.ToJson());
  }
  if (!time.empty()) out["time"] = time;
  return out;
}

Result<DriverInstructSchema> DriverInstructSchema::FromJson(const json& in) {
  DriverInstructSchema s;
  if (!in.is_object())
    return Fail(Errorf("json: cannot unmarshal {} into an instruct", in.type_name()));
  for (auto status : {ReadString(in, "id", s.id), ReadOptObject(in, "user", s.user),
                      ReadOptObject(in, "command", s.command), ReadOptObject(in, "tag", s.tag),
                      ReadString(in, "time", s.time)}) {
    if (!status) return Fail(status.error());
  }
  // Any JSON type is accepted here; ToEntity later takes an id from it only if it is an object
  // with a text "id".
  if (auto it = in.find("table"); it != in.end()) s.table = *it;
  if (auto it = in.find("tableData"); it != in.end() && !it->is_null()) {
    // Only the array shape is checked at this point. The elements are examined in ToEntity, so [1,
    // 2] is accepted here and refused there.
    if (!it->is_array()) return Fail(Error("json: cannot unmarshal into field \"tableData\""));
    s.table_data = *it;
  }
  // A "logs" value that is not an array is passed over, but inside an array one unreadable element
  // fails the whole instruct.
  if (auto it = in.find("logs"); it != in.end() && it->is_array()) {
    for (const auto& element : *it) {
      auto log = DriverInstructLogSchema::FromJson(element);
      if (!log) return Fail(log.error());
      s.logs.push_back(std::move(*log));
    }
  }
  return s;
}

namespace {

// Gives nullopt for anything but an object with a text "id", so {"id":7} has none, while {"id":""}
// yields an empty string. Each caller decides what a missing id means: ToEntity ignores it for
// user and table but refuses it for a table data element.
std::optional<std::string> IdOf(const std::optional<json>& record) {
  if (!record || !record->is_object()) return std::nullopt;
  auto it = record->find("id");
  if (it == record->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A JSON null counts as absent here, so it is never stored as text.
Result<std::optional<std::string>> Encode(const std::optional<json>& value, const char* field) {
  if (!value || value->is_null()) return std::optional<std::string>();
  auto text = EncodeJson(*value);
  if (!text) return Fail(WrapField(text.error(), field, kCodeInstructConvert));
  return std::optional<std::string>(std::move(*text));
}

// The text "null" decodes to a present optional holding JSON null, not to an empty optional.
Result<std::optional<json>> Decode(const std::optional<std::string>& text, const char* field) {
  if (!text) return std::optional<json>();
  auto value = ParseJson(*text);
  if (!value) return Fail(WrapField(value.error(), field, kCodeInstructConvert));
  return std::optional<json>(std::move(*value));
}

}  // namespace

// The logs are not part of the entity, so they do not travel with it; status lines have a stored
// form of their own.
Result<DriverInstruct> DriverInstructSchema::ToEntity() const {
  DriverInstruct e;
  if (!id.empty()) e.id = id;
  if (!time.empty()) {
    auto t = ReadTime(time);
    if (!t) return Fail(WrapField(t.error(), "time", kCodeInstructConvert));
    e.time = *t;
  }
  if (auto uid = IdOf(user)) e.user = *uid;
  if (!table.is_null()) {
    if (auto tid = IdOf(std::optional<json>(table))) e.table = *tid;
  }
  auto command_text = Encode(command, "command");
  if (!command_text) return Fail(command_text.error());
  e.command = std::move(*command_text);
  auto tag_text = Encode(tag, "tag");
  if (!tag_text) return Fail(tag_text.error());
  e.tag = std::move(*tag_text);
  // Keeps just the ids: [{"id":"a","name":"x"},{"id":"b"}] is stored as an array of "a" and "b".
  // An empty array is stored as an empty array, distinct from absent, and one element without a
  // text id rejects the whole record.
  if (table_data) {
    json ids = json::array();
    for (const auto& element : *table_data) {
      auto rid = IdOf(std::optional<json>(element));
      if (!rid)
        return Fail(FailField(kCodeInstructTableData, "tableData", "字段不存在或非字符串格式"));
      ids.push_back(*rid);
    }
    auto text = EncodeJson(ids);
    if (!text) return Fail(WrapField(text.error(), "tableData", kCodeInstructConvert));
    e.table_data = std::move(*text);
  }
  return e;
}

// Works in place and leaves logs alone. Absent optional fields keep the schema's earlier values,
// and an error midway leaves the earlier assignments in effect, so a failed schema is only partly
// filled.
Status DriverInstructSchema::FromEntity(const DriverInstruct* e) {
  if (!e) return Fail(FailWithCode(kCodeInstructEmpty, "数据为空"));
  id = e->id;
  if (e->time) time = Rfc3339(*e->time);
  if (!e->user.empty()) user = json{{"id", e->user}};
  if (!e->table.empty()) table = json{{"id", e->table}};
  auto command_value = Decode(e->command, "command");
  if (!command_value) return Fail(command_value.error());
  if (*command_value) command = std::move(*command_value);
  auto tag_value = Decode(e->tag, "tag");
  if (!tag_value) return Fail(tag_value.error());
  if (*tag_value) tag = std::move(*tag_value);
  if (e->table_data) {
    auto ids = Decode(e->table_data, "tableData");
    if (!ids) return Fail(ids.error());
    // The first dereference opens the result, the second the optional, which must hold a value
    // because table_data was tested above. The reference points into ids, which has to stay alive
    // through the loop.
    const json& list = **ids;
    if (!list.is_array() && !list.is_null()) {
      return Fail(WrapField(Error("json: cannot unmarshal into []string"), "tableData",
                            kCodeInstructConvert));
    }
    json objects = json::array();
    // Stored JSON null is read as an empty list, so table_data becomes [] rather than staying
    // absent.
    for (const auto& rid : list.is_null() ? json::array() : list) {
      if (!rid.is_string()) {
        return Fail(WrapField(Error("json: cannot unmarshal into []string"), "tableData",
                              kCodeInstructConvert));
      }
      // Reverses the reduction in ToEntity: "a" becomes {"id":"a"}.
      objects.push_back(json{{"id", rid}});
    }
    table_data = std::move(objects);
  }
  return {};
}

// ---- nlohmann conversions ----

namespace {

// The from_json protocol returns nothing, so a refusal can only be reported by throwing. The
// target is assigned after the check, which leaves it untouched when decoding fails.
template <class Schema>
void DecodeSchema(const json& in, Schema& schema) {
  auto decoded = Schema::FromJson(in);
  if (!decoded) throw std::invalid_argument(decoded.error().Text());
  schema = std::move(*decoded);
}

}  // namespace

// Found by argument-dependent lookup, so it must stay in the namespace of the schema. Reparsing
// into plain json gives up the key order that ToJson produced.
void to_json(json& out, const DriverInstructSchema& schema) {
  out = json::parse(schema.ToJson().dump());
}
void from_json(const json& in, DriverInstructSchema& schema) { DecodeSchema(in, schema); }
void to_json(json& out, const DriverInstructLogSchema& schema) {
  out = json::parse(schema.ToJson().dump());
}
void from_json(const json& in, DriverInstructLogSchema& schema) { DecodeSchema(in, schema); }

}  // namespace zolvex::records
