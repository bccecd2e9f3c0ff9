#pragma once

// The errors recorded for connected driver processes (a failed configuration push during a
// reload), handed out once through the health check. Per project, per service id, a list.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace zolvex::link {

// The kind of a recorded error; the values are those of driver.Error.ErrorCode on the wire.
enum class DriverErrorCode {
  kSchema = 0,
  kStart = 1,
  kRun = 2,
  kWrite = 3,
  kBatchRun = 4,
  kDebug = 5,
  kHealth = 6,
};

struct DriverErrorItem {
  DriverErrorCode code = DriverErrorCode::kSchema;
  std::string message;
  bool operator==(const DriverErrorItem&) const = default;
};

// The error lists of one project. Set and Get are atomic with respect to each other, so an error
// is handed out exactly once.
class DriverError {
 public:
  // Appends `error` to the list of `service_id`.
  void Set(const std::string& service_id, DriverErrorItem error);
  // The list of `service_id`, which is emptied.
  std::vector<DriverErrorItem> Get(const std::string& service_id);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<DriverErrorItem>> errors_;
};

class ProjectDriverError {
 public:
  // The lists of `project_id`, created on first use; valid for the life of this object.
  DriverError& Get(const std::string& project_id);
  // The errors of `service_id` from every project, each project's list emptied.
  std::vector<DriverErrorItem> GetService(const std::string& service_id);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<DriverError>> errors_;
};

}  // namespace zolvex::link
