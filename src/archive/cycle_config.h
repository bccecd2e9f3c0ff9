#pragma once

// Archive and clean plans: what a client sends and reads back (CycleConfig, its JSON form), the
// stored row of the plan table "driver_instruct_cron" (CycleEntity), the one-off requests
// (OnetimeConfig) and the operation-log entries the archive operations write.
//
// Pure values and functions: no I/O, thread-compatible.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/time_text.h"
#include "store/schema.h"
#include "store/value.h"

namespace zolvex::archive {

inline constexpr std::string_view kTaskClean = "clean";
inline constexpr std::string_view kTaskArchive = "archive";

struct IdName {
  std::string id, name, value;
};

// Who asked: "user" (the caller's user id) and "remoteAddr".
struct UserInfo {
  std::string user_name;
  std::string remote_addr;
};

// One record (device) the instructs must concern: "id", "name", "table".
struct TableRecordSchema {
  std::string id, name;
  nlohmann::json table;  // the platform's table record; null when absent
};

// Which instructs a plan or request selects; an absent or empty part selects everything. The
// lists are present when the client sent them, even empty (they are then stored as "[]").
struct Condition {
  std::optional<TableRecordSchema> table_record;      // "tableData"
  std::optional<std::vector<nlohmann::json>> tables;  // "tables": table records, "id" used
  std::optional<std::vector<IdName>> users;           // "users": "id" used
  std::optional<std::vector<IdName>> commands;        // "commands": "name" used

  std::vector<std::string> TableIds() const;
  std::vector<std::string> UserIds() const;
  std::vector<std::string> CommandNames() const;
  std::string RecordId() const;
};

// When in its period a plan fires. `time_month` and `time_week` are derived by Validate.
struct ExecTimeConfig {
  std::string month;    // "year" rules: JAN..DEC, May, January..December
  std::string weekday;  // "week" rules: SUN..SAT, Sunday..Saturday
  int day = 0;          // day of the month, 1-28 once validated
  std::string hms;      // time of day
  int time_month = 0;   // 1-12
  int time_week = 0;    // 0 Sunday - 6 Saturday
};

struct CycleConfig {
  // The part a client sets.
  std::string id;
  std::optional<bool> disabled;
  std::string plan_name;  // "name"
  Condition condition;
  std::int64_t cycle = 0;
  std::string cycle_tyle;  // free text, kept as it is
  std::string cycle_type;  // "year", "month", "week", "day"
  ExecTimeConfig time_config;
  std::int64_t duration = 0;  // "clean": days kept
  bool clean_archive = false;
  // Set by the service.
  bool valid = false;  // Validate succeeded on this value; any merge clears it
  UserInfo user;
  std::string task_type;  // "clean" or "archive"
  TimePoint last_edit{};  // zero: unset
  TimePoint create_time{};
};

// The stored form: one row of "driver_instruct_cron".
struct CycleEntity {
  std::string id;
  std::string name;
  std::optional<bool> disabled;
  std::optional<std::string> table_record, tables, users, commands;
  std::optional<std::string> cycle_tyle;
  std::optional<std::int64_t> cycle;
  std::optional<std::string> cycle_type;
  std::optional<std::string> time_config;
  std::optional<std::int64_t> duration;
  std::optional<bool> clean_archive;
  std::string task_type;
  std::optional<std::string> user;
  std::optional<store::Timestamp> create_time;
  std::optional<store::Timestamp> last_edit;

  static constexpr std::string_view TableName() { return "driver_instruct_cron"; }
  store::Row ToRow() const;
  static CycleEntity FromRow(const store::Row& row);
};

const store::TableDesc& CycleTable();

// ---- JSON forms ----

// The whole plan as the API shows it: the client's keys, then "user", "task_type", "last_edit",
// "create_time".
nlohmann::ordered_json ToJson(const CycleConfig& plan);
// The client's keys only (JSONString).
nlohmann::ordered_json InputJson(const CycleConfig& plan);
std::string JSONString(const CycleConfig& plan);
// Reads a plan body; unknown keys are ignored, a key of the wrong type is an error.
Result<CycleConfig> CycleFromJson(const nlohmann::json& json);

// ---- rules ----

// The longest keep-period ("duration", days) a plan or a one-off request may name: a hundred
// years, far from where now minus the period would overflow.
inline constexpr std::int64_t kMaxDurationDays = 36500;

// Checks and normalises the plan in place (cycle, name, duration 0-kMaxDurationDays, day, month
// or weekday by cycle type);
// errors are plain with the texts of the plan rules. A plan already valid is not checked again.
Status Validate(CycleConfig& plan);
// The six-field cron expression of a "year" plan; empty for any other cycle type.
std::string ToCronExp(const CycleConfig& plan);
// The inner form: fails for cycle types other than "year" and for a time of day that is not
// exactly HH:MM:SS.
Result<std::string> ToCronExp(const ExecTimeConfig& time, std::string_view cycle_type);
// Merges a partial change: name, cycle type, hms, month, weekday when non-empty; cycle and day
// when non-zero; the disabled flag when carried; the user's two parts when non-empty. Clears valid.
void UpdateNonNil(CycleConfig& plan, const CycleConfig& change);

// Accepted month and weekday texts: the number, or nullopt.
std::optional<int> MonthNumber(std::string_view text);
std::optional<int> WeekdayNumber(std::string_view text);

Result<CycleEntity> ToEntity(const CycleConfig& plan);
// nullptr: 130040012 "数据为空" (records::kCodeInstructEmpty); a stored part that cannot be read
// or written: 130040010 (records::kCodeInstructConvert) naming its column.
Result<CycleConfig> FromEntity(const CycleEntity* entity);

// ---- one-off requests ----

// A time range: "$gte"/"$gt" the start, "$lte"/"$lt" the end, "YYYY-MM-DD HH:MM:SS" local time;
// both bounds inclusive. A text that cannot be read counts as absent (and is logged).
struct OperationTime {
  std::string gte, gt, lte, lt;
};
std::optional<TimePoint> GetStartTime(const OperationTime& range);
std::optional<TimePoint> GetEndTime(const OperationTime& range);

struct OnetimeConfig {
  std::string action_type;  // "between" or "retained"
  std::int64_t duration = 0;
  Condition condition;
  OperationTime time;
  UserInfo user;
  bool clean_archive = false;
};
Result<OnetimeConfig> OnetimeFromJson(const nlohmann::json& json);

// ---- operation log ----

struct OperationLog {
  std::string type;
  std::string message;
  nlohmann::json data;  // null when none
  std::string diff;
  std::string remote_addr;
  IdName user;
};
nlohmann::ordered_json ToJson(const OperationLog& entry);

// The entry of a scheduled run: n instructs processed, a archived instructs removed.
OperationLog GenerateLog(const CycleConfig& plan, std::int64_t n, std::int64_t a);
// The entry of a one-off request.
OperationLog GenerateLog(const OnetimeConfig& request, std::string_view task_type, std::int64_t n,
                         std::int64_t a);

// Condition parts to/from JSON (shared with the one-off form).
nlohmann::ordered_json ToJson(const TableRecordSchema& record);
nlohmann::ordered_json ToJson(const IdName& item);
nlohmann::ordered_json ToJson(const UserInfo& user);

}  // namespace zolvex::archive
