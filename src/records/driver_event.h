#pragma once

// Driver event records: the stored form (event data kept as text with its type name) and the API
// form.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "store/value.h"

namespace zolvex::records {

inline constexpr int kCodeEventEmpty = 130020008;
inline constexpr int kCodeEventConvert = 130020010;
inline constexpr int kCodeEventTableData = 130020011;
inline constexpr int kCodeEventDataType = 130020012;

struct DriverEvent {
  std::string id;
  std::string event;
  std::string table;
  std::string table_data;
  std::optional<std::string> data;
  std::optional<std::string>
      data_type;  // "string", "array", "object", "float64", "float32", "int", "bool"
  std::optional<store::Timestamp> time;  // required by the table

  static constexpr std::string_view TableName() { return "driver_event"; }
  store::Row ToRow() const;
  static DriverEvent FromRow(const store::Row& row);
};

// The stored text and type name of an event value; nullopt for null and values that have none.
struct EventData {
  std::string text;
  std::string type;
};
std::optional<EventData> EncodeEventData(const nlohmann::json& value);
// The value back from its text and type name. Failures: 130020010 (unreadable text) and 130020012
// (unknown type), both with field "tableData".
Result<nlohmann::json> DecodeEventData(const std::string& text, const std::string& type);

struct DriverEventSchema {
  std::string id;
  std::string event;
  std::optional<nlohmann::json> table;       // table record, at least "id"
  std::optional<nlohmann::json> table_data;  // {"id": record id}
  std::optional<nlohmann::json> data;        // any JSON value but null
  std::string time;

  nlohmann::ordered_json ToJson() const;  // every key omitted when empty
  static Result<DriverEventSchema> FromJson(const nlohmann::json& json);

  // Failures: 130020010 (time) and 130020011 (a tableData without text id).
  Result<DriverEvent> ToEntity() const;
  // Failures: 130020008 "数据为空" for an absent record, and those of DecodeEventData.
  Status FromEntity(const DriverEvent* entity);
};

}  // namespace zolvex::records
