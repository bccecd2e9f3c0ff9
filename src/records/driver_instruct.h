#pragma once

// Instruct records (one issued command or tag write), their status lines (instruct logs) and the
// relations from instruct ids to serial numbers: stored forms and API forms.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "store/value.h"

namespace zolvex::records {

inline constexpr int kCodeInstructConvert = 130040010;
inline constexpr int kCodeInstructTableData = 130040011;
inline constexpr int kCodeInstructEmpty = 130040012;

struct DriverInstruct {
  std::string id;
  std::string user;
  std::string table;                      // empty when absent
  std::optional<std::string> table_data;  // JSON array of record ids
  std::optional<std::string> command;     // JSON of a Command
  std::optional<std::string> tag;         // JSON of a WriteTag
  std::optional<store::Timestamp> time;   // required by the table

  static constexpr std::string_view TableName() { return "driver_instruct"; }
  store::Row ToRow() const;
  static DriverInstruct FromRow(const store::Row& row);
};

struct DriverInstructLog {
  std::string id;
  std::string type;
  std::string serial_no;
  std::string status;
  std::string desc;
  std::optional<store::Timestamp> time;  // required by the table

  static constexpr std::string_view TableName() { return "driver_instruct_log"; }
  store::Row ToRow() const;
  static DriverInstructLog FromRow(const store::Row& row);
};

struct DriverInstructRelation {
  std::string id;
  std::string instruct_id;
  std::string serial_no;

  static constexpr std::string_view TableName() { return "driver_instruct_relations"; }
  store::Row ToRow() const;
  static DriverInstructRelation FromRow(const store::Row& row);
};

struct DriverInstructLogSchema {
  std::string id, type, serial_no, status, desc, time;

  nlohmann::ordered_json ToJson() const;  // every key omitted when empty
  static Result<DriverInstructLogSchema> FromJson(const nlohmann::json& json);

  // Never fails: a time that cannot be read leaves the stored time absent.
  DriverInstructLog ToEntity() const;
  // An absent record leaves the schema unchanged.
  void FromEntity(const DriverInstructLog* entity);
};

struct DriverInstructSchema {
  std::string id;
  std::optional<nlohmann::json> user;        // user record, at least "id"
  nlohmann::json table;                      // table record or null; the key is always written
  std::optional<nlohmann::json> table_data;  // array of objects with at least "id"
  std::optional<nlohmann::json> command;
  std::optional<nlohmann::json> tag;
  std::vector<DriverInstructLogSchema> logs;
  std::string time;

  nlohmann::ordered_json ToJson() const;
  static Result<DriverInstructSchema> FromJson(const nlohmann::json& json);

  // Failures: 130040010 (time, command, tag) and 130040011 (a tableData element without text id).
  Result<DriverInstruct> ToEntity() const;
  // Failures: 130040012 "数据为空" for an absent record, 130040010 for undecodable JSON.
  Status FromEntity(const DriverInstruct* entity);
};

// nlohmann's conversion protocol, for request bodies: from_json throws std::invalid_argument with
// the text of what FromJson refuses.
void to_json(nlohmann::json& out, const DriverInstructSchema& schema);
void from_json(const nlohmann::json& in, DriverInstructSchema& schema);
void to_json(nlohmann::json& out, const DriverInstructLogSchema& schema);
void from_json(const nlohmann::json& in, DriverInstructLogSchema& schema);

}  // namespace zolvex::records
