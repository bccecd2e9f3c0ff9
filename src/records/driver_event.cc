/*
 * Converts driver events between API JSON, the stored entity and its table row. Event data of any
 * JSON type is kept as a text and a type name: ToEntity encodes the pair and FromEntity decodes
 * it, so both must agree on the type names. The decoder accepts more types than the encoder
 * writes. Table and record references are stored as bare ids and returned as objects holding only
 * an id.
 */
#include "records/driver_event.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/json.h"
#include "records/convert.h"
#include "records/row_values.h"

namespace zolvex::records {

using nlohmann::json;
using nlohmann::ordered_json;

// The cells follow the column order of DriverEventTable(), and the names must match those FromRow
// looks up.
store::Row DriverEvent::ToRow() const {
  return {{"id", id},         {"event", event},
          {"table", table},   {"tableData", table_data},
          {"data", Of(data)}, {"dataType", Of(data_type)},
          {"time", Of(time)}};
}

DriverEvent DriverEvent::FromRow(const store::Row& row) {
  DriverEvent e;
  e.id = Text(row, "id");
  e.event = Text(row, "event");
  e.table = Text(row, "table");
  e.table_data = Text(row, "tableData");
  e.data = OptText(row, "data");
  e.data_type = OptText(row, "dataType");
  e.time = OptTime(row, "time");
  return e;
}

// Gives nullopt for null, for a number that is not finite and for a value that cannot be encoded;
// ToEntity then stores neither text nor type.
std::optional<EventData> EncodeEventData(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return EventData{value.get<std::string>(), "string"};
    case json::value_t::array:
    case json::value_t::object: {
      auto text = EncodeJson(value);
      if (!text) return std::nullopt;
      return EventData{std::move(*text), value.is_array() ? "array" : "object"};
    }
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: {
      // Event data arrives as generic JSON, whose numbers are all double precision.
      double d = value.get<double>();
      if (!std::isfinite(d)) return std::nullopt;
      // Fixed at six decimals: 5 becomes 5.000000 and 0.1234567 becomes 0.123457, so further
      // digits are lost.
      return EventData{fmt::format("{:.6f}", d), "float64"};
    }
    case json::value_t::boolean:
      return EventData{value.get<bool>() ? "true" : "false", "bool"};
    default:
      return std::nullopt;
  }
}

namespace {

Error Unreadable(const std::string& text) {
  return WrapField(Errorf("parsing \"{}\": invalid syntax", text), "tableData", kCodeEventConvert);
}

Result<double> ParseFloat(const std::string& text) {
  // strtod skips leading white space, so it is refused here before the call.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) {
    return Fail(Unreadable(text));
  }
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // look like a failure.
  errno = 0;
  double d = std::strtod(text.c_str(), &end);
  // The end must be the end of the whole string, which refuses trailing characters as in 1.5x.
  if (end != text.c_str() + text.size() || errno == ERANGE) return Fail(Unreadable(text));
  return d;
}

}  // namespace

// The type name selects the parser. Text that does not fit gives kCodeEventConvert, an unknown
// type name kCodeEventDataType, both on the field "tableData".
Result<json> DecodeEventData(const std::string& text, const std::string& type) {
  if (type == "int") {
    long long n = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars does not accept a leading plus, so +5 needs it skipped to read as 5.
    if (first != last && *first == '+') ++first;
    auto [ptr, ec] = std::from_chars(first, last, n);
    if (text.empty() || ec != std::errc() || ptr != last) return Fail(Unreadable(text));
    return json(n);
  }
  if (type == "bool") {
    if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
        text == "True") {
      return json(true);
    }
    if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
        text == "False") {
      return json(false);
    }
    return Fail(Unreadable(text));
  }
  if (type == "array" || type == "object") {
    // Numbers inside arrays and objects become doubles, in line with the float64 used for single
    // numbers.
    auto value = ParseJson(text, JsonNumbers::kDoubles);
    if (!value) return Fail(WrapField(value.error(), "tableData", kCodeEventConvert));
    return std::move(*value);
  }
  if (type == "string") return json(text);
  if (type == "float32") {
    auto d = ParseFloat(text);
    if (!d) return Fail(d.error());
    // Narrowing to float first gives the value single precision would hold: 1.5 stays exact, while
    // 0.1 becomes about 0.10000000149.
    return json(static_cast<double>(static_cast<float>(*d)));
  }
  if (type == "float64") {
    auto d = ParseFloat(text);
    if (!d) return Fail(d.error());
    return json(*d);
  }
  return Fail(FailField(kCodeEventDataType, "tableData", "未知的事件数据类型:" + type));
}

ordered_json DriverEventSchema::ToJson() const {
  ordered_json out = ordered_json::object();
  auto value = [&](const char* key, const std::optional<json>& v) {
    // Dumping and parsing again turns the sorted json into an ordered_json value.
    if (v && !v->is_null()) out[key] = ordered_json::parse(v->dump());
  };
  if (!id.empty()) out["id"] = id;
  if (!event.empty()) out["event"] = event;
  value("table", table);
  value("tableData", table_data);
  value("data", data);
  if (!time.empty()) out["time"] = time;
  return out;
}

Result<DriverEventSchema> DriverEventSchema::FromJson(const json& in) {
  DriverEventSchema s;
  if (!in.is_object())
    return Fail(Errorf("json: cannot unmarshal {} into an event", in.type_name()));
  // All reads run while the list is built, in this order; the loop then returns the first failure,
  // so a bad "id" is reported before a bad "time".
  for (auto status :
       {ReadString(in, "id", s.id), ReadString(in, "event", s.event),
        ReadOptObject(in, "table", s.table), ReadOptObject(in, "tableData", s.table_data),
        ReadString(in, "time", s.time)}) {
    if (!status) return Fail(status.error());
  }
  ReadOptValue(in, "data", s.data);
  return s;
}

// Time is checked before tableData, so with both wrong the time error is returned.
Result<DriverEvent> DriverEventSchema::ToEntity() const {
  DriverEvent e;
  if (!id.empty()) e.id = id;
  e.event = event;
  if (!time.empty()) {
    auto t = ReadTime(time);
    if (!t) return Fail(WrapField(t.error(), "time", kCodeEventConvert));
    e.time = *t;
  }
  if (table_data) {
    // A record reference that is present must have a string id, whereas a table without a usable
    // id just leaves the entity's table unset.
    auto it = table_data->find("id");
    if (it == table_data->end() || !it->is_string()) {
      return Fail(FailField(kCodeEventTableData, "tableData", "参数中id不存在或非字符串格式"));
    }
    e.table_data = it->get<std::string>();
  }
  if (table) {
    auto it = table->find("id");
    if (it != table->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      e.table = it->get<std::string>();
    }
  }
  if (data) {
    if (auto encoded = EncodeEventData(*data)) {
      e.data = std::move(encoded->text);
      e.data_type = std::move(encoded->type);
    }
  }
  return e;
}

// Absent or empty parts of the entity leave the schema's own values alone, so start from a fresh
// schema. If the data cannot be decoded, the fields before it are already filled.
Status DriverEventSchema::FromEntity(const DriverEvent* e) {
  if (!e) return Fail(FailWithCode(kCodeEventEmpty, "数据为空"));
  id = e->id;
  event = e->event;
  if (e->time) time = Rfc3339(*e->time);
  if (!e->table.empty()) table = json{{"id", e->table}};
  if (!e->table_data.empty()) table_data = json{{"id", e->table_data}};
  // Text without its type name cannot be decoded, so both must be present.
  if (e->data && e->data_type) {
    auto value = DecodeEventData(*e->data, *e->data_type);
    if (!value) return Fail(value.error());
    data = std::move(*value);
  }
  return {};
}

}  // namespace zolvex::records
