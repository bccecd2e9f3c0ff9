#pragma once

// A driver process's identity, read from the metadata of its calls. A driver sends four entries,
// "projectid", "driverid", "drivername" and "serviceid", each value the hexadecimal text of the
// UTF-8 bytes; only the first value of a key counts.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "grpc/metadata.h"

namespace zolvex::link {

struct MetaData {
  std::string project_id;
  std::string driver_id;    // driver type
  std::string driver_name;  // display name
  std::string service_id;   // the driver instance this process serves

  bool operator==(const MetaData&) const = default;
};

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
Result<MetaData> GetMetaData(const std::optional<grpcsrv::Metadata>& metadata);

// The bytes written as hexadecimal digits in `text` (either case); an error saying why not.
Result<std::string> DecodeHex(std::string_view text);

}  // namespace zolvex::link
