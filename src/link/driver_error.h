#pragma once

// The errors recorded for connected driver processes (a failed configuration push during a
// reload), handed out once through the heartbeat. Per project, per service id, a list. Reading
// never creates anything; a list goes when it is handed out, a project when its last list goes.
//
// Thread-safe: one lock over both levels, so that recording and handing out are atomic with
// respect to each other and an error is handed out exactly once.

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "link/driver_link.h"

namespace zolvex::link {

class ProjectDriverError {
 public:
  // Appends `error` to the list of `service_id` in `project_id`.
  void Set(const std::string& project_id, const std::string& service_id, DriverErrorItem error);
  // The list of `service_id` in `project_id`, which is emptied.
  std::vector<DriverErrorItem> Get(const std::string& project_id, const std::string& service_id);
  // The errors of `service_id` from every project, each project's list emptied.
  std::vector<DriverErrorItem> GetService(const std::string& service_id);
  // Projects that hold at least one list.
  std::size_t ProjectCount();

 private:
  using Lists = std::unordered_map<std::string, std::vector<DriverErrorItem>>;

  std::mutex mu_;
  std::unordered_map<std::string, Lists> errors_;
};

}  // namespace zolvex::link
