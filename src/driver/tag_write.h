#pragma once

// The tag write: one data point (tag) of one device set through the driver process that serves
// the device. The tag's definition comes from the table's device configuration, or else from the
// device record's own; it goes to the driver with the value as its "params" over the write-tag
// stream. Recorded like a command attempt (instruct with the request as "tag", relation, status
// line, operation-log entry) and reported to the command flows; never retried.
//
// Threading: as the command run's (driver/command_run.h).

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "common/ctx.h"
#include "common/error.h"
#include "driver/command_run.h"

namespace zolvex::driver {

inline constexpr int kCodeNoDeviceRecord = 130010040;  // "未查询到 %s 设备 %s 记录"
inline constexpr int kCodeEncodeTag = 130010042;       // the tag write could not be encoded
inline constexpr int kCodeTagNotFound = 130010043;     // "未找到数据点"

// The JSON keys in quotes.
struct WriteTag {
  std::string table;       // "table"
  std::string table_data;  // "tableData": the device
  std::string id;          // "id": the tag
  nlohmann::json params;   // "params": the value, any JSON, sent as it is

  // Texts of another JSON type are an error; absent keys stay empty.
  static Result<WriteTag> FromJson(const nlohmann::json& body);
  nlohmann::json ToJson() const;
};

void to_json(nlohmann::json& out, const WriteTag& value);
// Throws std::invalid_argument with FromJson's text.
void from_json(const nlohmann::json& in, WriteTag& value);

// The tag definition (`tag`): the first object of the table schema's "device"."tags" whose "id"
// is the request's, else the first of the device record's "_settings"."device"."tags"; its
// "params" set to the request's. 130010043 "未找到数据点" when neither has it.
Result<nlohmann::json> FindTag(const nlohmann::json& table_schema, const nlohmann::json& record,
                               const WriteTag& request);

// One write (`writeTag`). Errors: 130010034, 130010032, 130010033, "查询表[<table>]数据[<device>]
// 错误, <cause>", 130010040, 130010043, 130010042, 130010037 and the round trip's unchanged.
boost::asio::awaitable<Result<nlohmann::json>> WriteTagOnce(CommandDeps& deps, Ctx ctx,
                                                            Caller caller, WriteTag request);

}  // namespace zolvex::driver
