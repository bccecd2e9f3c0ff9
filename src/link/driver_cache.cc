/*
 * Finds a device's instance list by walking from project to table to device; the first two steps
 * create a missing level and return a reference to it. Each level locks its own map for the lookup
 * alone.
 */
#include "link/driver_cache.h"

#include <algorithm>

namespace zolvex::link {

const Error& ErrDeviceOnInstance() {
  static const Error error("设备已经运行在该实例");
  return error;
}

std::vector<std::string> DriverCacheDevice::Get(const std::string& device_id) {
  std::lock_guard lock(mu_);
  auto it = data_.find(device_id);
  if (it == data_.end()) return {};
  return it->second;
}

Status DriverCacheDevice::Set(const std::string& device_id, const std::string& instance_id) {
  std::lock_guard lock(mu_);
  // A new device gets an empty list here, which cannot hold a duplicate, so the push below always
  // fills it.
  std::vector<std::string>& instances = data_[device_id];
  if (std::find(instances.begin(), instances.end(), instance_id) != instances.end()) {
    return Fail(ErrDeviceOnInstance());
  }
  instances.push_back(instance_id);
  return {};
}

DriverCacheDevice& DriverCacheTable::Get(const std::string& table_id) {
  std::lock_guard lock(mu_);
  std::unique_ptr<DriverCacheDevice>& level = data_[table_id];
  if (!level) level = std::make_unique<DriverCacheDevice>();
  // The reference outlives the lock because the map owns the level through a pointer: a rehash
  // moves the pointer, not the level.
  return *level;
}

DriverCacheTable& DriverCache::Get(const std::string& project_id) {
  std::lock_guard lock(mu_);
  std::unique_ptr<DriverCacheTable>& level = data_[project_id];
  if (!level) level = std::make_unique<DriverCacheTable>();
  return *level;
}

}  // namespace zolvex::link
