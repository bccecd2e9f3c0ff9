#pragma once

// A driver process's identity as it announces it when it opens a stream.

#include <string>

namespace zolvex::link {

struct MetaData {
  std::string project_id;
  std::string driver_id;    // driver type
  std::string driver_name;  // display name
  std::string service_id;   // the driver instance this process serves

  bool operator==(const MetaData&) const = default;
};

}  // namespace zolvex::link
