#pragma once

// A driver process's identity, read from the metadata of its calls. A driver sends four entries,
// "projectid", "driverid", "drivername" and "serviceid", each value the hexadecimal text of the
// UTF-8 bytes; only the first value of a key counts.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "grpc/metadata.h"
#include "link/identity.h"

namespace zolvex::link {

// The longest project, driver and service id a driver may announce, and the longest name.
inline constexpr std::size_t kMaxIdBytes = 128;
inline constexpr std::size_t kMaxNameBytes = 1024;

// `id` as log lines show ids that come from outside: at most a short prefix of it (cut on a
// character boundary) followed by "..." when it is longer.
std::string ShortId(std::string_view id);

// The identity in `metadata` (nullopt: the call has none). The errors end the call with a gRPC
// status (grpcsrv::StatusCodeOf), checked in this order:
//   no metadata              DATA_LOSS   "无法获取元数据"
//   no "projectid"           NOT_FOUND   "项目id为空"
//   no "driverid"            NOT_FOUND   "驱动id为空"
//   no "serviceid"           NOT_FOUND   "服务id为空"
//   no "drivername"          NOT_FOUND   "驱动名称为空"
//   a value that is not hexadecimal, checked for project, service, driver id, driver name:
//                            UNAVAILABLE "项目id,<why>", "服务id,<why>", "驱动id,<why>",
//                            "驱动name,<why>"
//   a project id that ValidateProjectId refuses:
//                            INVALID_ARGUMENT "项目id,<why>"
//   an id longer than kMaxIdBytes, a name longer than kMaxNameBytes (decoded), in the same order:
//                            INVALID_ARGUMENT "<label>,longer than <n> bytes"
Result<MetaData> GetMetaData(const std::optional<grpcsrv::Metadata>& metadata);

// The bytes written as hexadecimal digits in `text` (either case); an error saying why not.
Result<std::string> DecodeHex(std::string_view text);

}  // namespace zolvex::link
