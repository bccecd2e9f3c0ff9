#pragma once

// Driver instance records: the stored form (one row of "driver_instance") and the API form.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "store/value.h"

namespace zolvex::records {

inline constexpr int kCodeInstanceConvert = 130030018;

struct DriverInstance {
  std::string id;
  std::string name;
  std::string group_id;
  std::string driver_type;
  std::optional<bool> debug;
  std::optional<bool> is_driver_template;
  std::string run_mode;
  std::optional<std::string> user_id;
  std::optional<bool> disable;
  std::optional<std::string> device;         // JSON object text
  std::optional<std::string> template_text;  // JSON object text ("template")
  std::optional<std::string> distributed;
  std::string auto_reload;                      // JSON object text; empty when absent
  std::optional<store::Timestamp> create_time;  // absent: the insertion time

  static constexpr std::string_view TableName() { return "driver_instance"; }
  store::Row ToRow() const;
  static DriverInstance FromRow(const store::Row& row);
};

struct DriverInstanceSchema {
  std::string id;
  std::string name;
  std::string group_id;
  std::string driver_type;
  std::optional<bool> debug;
  std::string run_mode;
  std::string state;                   // not stored: container state
  std::string version;                 // not stored: container version
  std::optional<nlohmann::json> user;  // the platform's user record, at least "id"
  bool disable = false;
  bool is_driver_template = false;
  std::optional<nlohmann::json> device;
  std::optional<nlohmann::json> template_config;  // "template"
  std::string create_time;
  std::string url;                            // not stored
  std::optional<nlohmann::json> auto_reload;  // {"enable", "cronExpression"}
  std::string distributed;
  nlohmann::json tables;  // not stored; null when there are none

  // JSON keys in the order of the API form; everything but "tables" omitted when empty.
  nlohmann::ordered_json ToJson() const;
  static Result<DriverInstanceSchema> FromJson(const nlohmann::json& json);

  // API form -> stored form. Encoding and time failures: code 130030018 with the field's name.
  Result<DriverInstance> ToEntity() const;
  // Stored form -> API form, filling this schema. Decoding failures: code 130030018 with field.
  Status FromEntity(const DriverInstance& entity);
};

}  // namespace zolvex::records
