#pragma once

// A command request (one named command of the platform's data model on one device) and its
// resolution: the command's definition found on the platform, with the parameters the device is
// to get.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "common/ctx.h"
#include "common/error.h"

namespace zolvex::platform {
class Client;
}

namespace zolvex::driver {

inline constexpr int kCodeCommandNotFound = 130010041;  // "未找到指令"
inline constexpr int kCodeTableCommands = 130010054;    // the table's commands could not be read
inline constexpr int kCodeDeviceCommands = 130010055;   // the device's commands could not be read

// The JSON keys in quotes.
struct Command {
  std::string table;           // "table": the table whose commands are searched, and the device's
  std::string table_data;      // "tableData": the addressed device
  std::string name;            // "name"
  std::string table_id;        // "tableId": the table the definition is bound to (optional)
  std::string table_data_id;   // "tableDataId": the device the definition is bound to (optional)
  std::string type;            // "type": carried into the records
  std::int64_t retry = 0;      // "retry": repeated attempts after a failed one
  nlohmann::json params;       // "params": values by parameter name (null when absent)
  std::string params_script;   // "paramsScript": carried into the records
  nlohmann::json signatures;   // "signatures": carried into the platform log
  nlohmann::json authorizers;  // "authorizers": carried into the platform log

  // Reads the request body; keys of another JSON type are an error, absent ones default.
  static Result<Command> FromJson(const nlohmann::json& body);
  nlohmann::json ToJson() const;
};

// Reads the text under `key` of a request body into `out`: absent or null leaves it, another
// JSON type is an error ("\"<key>\" is not a text"). Shared by the request forms of this module.
Status ReadTextKey(const nlohmann::json& body, const char* key, std::string& out);

// nlohmann's conversion protocol, for request bodies: from_json throws std::invalid_argument with
// the text of what FromJson refuses.
void to_json(nlohmann::json& out, const Command& value);
void from_json(const nlohmann::json& in, Command& value);

// What a command resolves to: where it goes and what the device gets.
struct ResolvedCommand {
  std::string table;          // target table id
  std::string device;         // target device id
  nlohmann::json definition;  // the platform's definition with "params" set
};

// Finds the command's definition on the platform:
//   - "tableId" and "tableDataId" given: among the table's commands (FindTableCommandById), the
//     one whose "tableId", "tableDataId" and "name" equal the request's; it names the target;
//   - "tableDataId" only: among the device's commands (FindTableDataCommandById of "table" and
//     "tableData"), the one whose "tableDataId" and "name" equal the request's; target: "table"
//     and the definition's "tableDataId";
//   - otherwise (a "tableId" alone counts as neither): among the device's commands, the one whose
//     "name" equals the request's; target: "table" and "tableData".
// The first match wins. A platform failure is wrapped with 130010054 (first case) or 130010055;
// no match, or a match without keys, fails with 130010041 "未找到指令".
//
// Then the parameters: under a numeric form (the definition's "form" is a non-empty list whose
// first element has "type" "number") each request parameter is converted (ConvertValue); a null
// parameter fails the resolution (130010020), any other failure keeps that value as it is.
// Without such a form the request's "params", when present, replace the definition's.
boost::asio::awaitable<Result<ResolvedCommand>> ResolveCommand(platform::Client& platform, Ctx ctx,
                                                               std::string project,
                                                               const Command& command);

}  // namespace zolvex::driver
