/*
 * Keeps an ordered list of instance ids per device, reached by walking project, then table, then
 * device. Writers create missing levels on the way down, while a read stops at the first missing
 * one and answers an empty list. Each level's lock is released before the next is taken, so a call
 * never holds two.
 */
#include "driver/driver_cache.h"

#include <algorithm>

namespace zolvex::driver {

const Error& ErrDeviceOnInstance() {
  static const Error error("设备已经运行在该实例");
  return error;
}

std::vector<std::string> DriverCache::Devices::Get(const std::string& device_id) {
  std::lock_guard lock(mu_);
  auto it = data_.find(device_id);
  if (it == data_.end()) return {};
  return it->second;
}

Status DriverCache::Devices::Set(const std::string& device_id, const std::string& instance_id) {
  std::lock_guard lock(mu_);
  // An unknown device gets an empty list here, which the append below always fills.
  std::vector<std::string>& instances = data_[device_id];
  if (std::find(instances.begin(), instances.end(), instance_id) != instances.end()) {
    return Fail(ErrDeviceOnInstance());
  }
  instances.push_back(instance_id);
  return {};
}

void DriverCache::Devices::Replace(const std::string& device_id,
                                   std::vector<std::string> instance_ids) {
  std::lock_guard lock(mu_);
  // Duplicates in the given list are not filtered; an empty list keeps the key, yet reads like an
  // unknown device.
  data_[device_id] = std::move(instance_ids);
}

std::vector<std::string> DriverCache::Get(const std::string& project_id,
                                          const std::string& table_id,
                                          const std::string& device_id) {
  // The pointer stays valid after the level's lock is released: levels are heap-allocated and
  // never removed, so a rehash does not move them.
  Tables* tables = projects_.Find(project_id);
  if (!tables) return {};
  Devices* devices = tables->Find(table_id);
  if (!devices) return {};
  return devices->Get(device_id);
}

Status DriverCache::Set(const std::string& project_id, const std::string& table_id,
                        const std::string& device_id, const std::string& instance_id) {
  return projects_.FindOrCreate(project_id).FindOrCreate(table_id).Set(device_id, instance_id);
}

void DriverCache::Replace(const std::string& project_id, const std::string& table_id,
                          const std::string& device_id, std::vector<std::string> instance_ids) {
  projects_.FindOrCreate(project_id)
      .FindOrCreate(table_id)
      .Replace(device_id, std::move(instance_ids));
}

std::size_t DriverCache::ProjectCount() { return projects_.Size(); }

}  // namespace zolvex::driver
