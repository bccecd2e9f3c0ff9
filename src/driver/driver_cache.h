#pragma once

// DriverCache: the device map. Which driver instances serve a device, per project and table, in
// the order they were added; the command paths address the first. Filled by reloads and by
// single-device lookups, read by every command.
//
// Thread-safe. Three levels (project, table, device), each with its own mutex, held only while
// one level is read or one entry created; checking a device's list and appending to it happen
// under the device level's lock, so two additions of one instance cannot both succeed. Reading
// never creates a level; levels are created by Set and never removed.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"

namespace zolvex::driver {

// "设备已经运行在该实例": the instance is already listed for the device.
const Error& ErrDeviceOnInstance();

class DriverCache {
 public:
  // The instance ids of the device in the order added; empty when none.
  std::vector<std::string> Get(const std::string& project_id, const std::string& table_id,
                               const std::string& device_id);
  // Appends `instance_id` to the device's list; ErrDeviceOnInstance() when it is already there
  // (the list is left as it was).
  Status Set(const std::string& project_id, const std::string& table_id,
             const std::string& device_id, const std::string& instance_id);
  // Makes `instance_ids` the device's whole list (empty: no instance serves it). A reload of a
  // group uses it, so that commands follow the group's latest assignment.
  void Replace(const std::string& project_id, const std::string& table_id,
               const std::string& device_id, std::vector<std::string> instance_ids);

  // Projects that have a level (for checking that reads leave nothing behind).
  std::size_t ProjectCount();

 private:
  class Devices {
   public:
    std::vector<std::string> Get(const std::string& device_id);
    Status Set(const std::string& device_id, const std::string& instance_id);
    void Replace(const std::string& device_id, std::vector<std::string> instance_ids);

   private:
    std::mutex mu_;
    std::unordered_map<std::string, std::vector<std::string>> data_;
  };

  // A level of the map: key -> next level, with its own lock. Find never creates.
  template <class Next>
  class Level {
   public:
    Next* Find(const std::string& key) {
      std::lock_guard lock(mu_);
      auto it = data_.find(key);
      return it == data_.end() ? nullptr : it->second.get();
    }
    Next& FindOrCreate(const std::string& key) {
      std::lock_guard lock(mu_);
      std::unique_ptr<Next>& next = data_[key];
      if (!next) next = std::make_unique<Next>();
      return *next;
    }
    std::size_t Size() {
      std::lock_guard lock(mu_);
      return data_.size();
    }

   private:
    std::mutex mu_;
    std::unordered_map<std::string, std::unique_ptr<Next>> data_;
  };

  using Tables = Level<Devices>;
  Level<Tables> projects_;
};

}  // namespace zolvex::driver
