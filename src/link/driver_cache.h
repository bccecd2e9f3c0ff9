#pragma once

// DriverCache: which driver instances serve a device, per project and table. Filled and read by
// instance selection and reloads. Three levels, each with its own mutex; a level is created on
// first use and never removed.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"

namespace zolvex::link {

// "设备已经运行在该实例": the instance is already listed for the device.
const Error& ErrDeviceOnInstance();

class DriverCacheDevice {
 public:
  // The instance ids of `device_id` in the order added; empty when none.
  std::vector<std::string> Get(const std::string& device_id);
  // Appends `instance_id` to the device's list; ErrDeviceOnInstance() when it is already there
  // (the list is left as it was).
  Status Set(const std::string& device_id, const std::string& instance_id);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<std::string>> data_;
};

class DriverCacheTable {
 public:
  // The devices of `table_id`, created on first use; valid for the life of this object.
  DriverCacheDevice& Get(const std::string& table_id);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<DriverCacheDevice>> data_;
};

class DriverCache {
 public:
  // The tables of `project_id`, created on first use; valid for the life of this object.
  DriverCacheTable& Get(const std::string& project_id);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<DriverCacheTable>> data_;
};

}  // namespace zolvex::link
