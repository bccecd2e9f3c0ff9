/*
 * Divides tables among instances, drops disabled devices, fills device schemas out to a fixed
 * shape and tells whether two table lists differ. The comparison works from the top down:
 * DiffTables pairs tables and then their devices by id, and hands their "device" parts to
 * DiffDevice, which compares settings by key and lists by id or name. It stops at the first
 * difference. Lookups by a fixed key mostly go through Part, which yields null for a missing key
 * or a value that is no object.
 */
#include "driver/split.h"

#include <map>
#include <string>

namespace zolvex::driver {
namespace {

using nlohmann::json;

const json& Part(const json& value, const char* key) {
  // Static because a reference to it is returned and must outlive the call.
  static const json kNull;
  if (!value.is_object()) return kNull;
  auto it = value.find(key);
  return it == value.end() ? kNull : *it;
}

bool Flag(const json& value, const char* key) {
  const json& flag = Part(value, key);
  // Only a JSON true counts; the text "true" or the number 1 reads as false.
  return flag.is_boolean() && flag.get<bool>();
}

// A list indexed by one text key; elements without a text key are left out, the later of equal
// keys wins.
std::map<std::string, const json*> IndexBy(const json& list, const char* key) {
  // The map points into `list`, so the list must outlive it and stay unmodified meanwhile.
  std::map<std::string, const json*> out;
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    const json& id = Part(item, key);
    if (id.is_string()) out[id.get<std::string>()] = &item;
  }
  return out;
}

// Null and scalars count as 0, so an absent list compares equal in size to an empty one; size()
// itself would give 1 for a scalar.
std::size_t SizeOf(const json& value) {
  return value.is_array() || value.is_object() ? value.size() : 0;
}

bool DiffList(const json& old_list, const json& new_list, const char* key) {
  if (SizeOf(old_list) != SizeOf(new_list)) return true;
  auto old_index = IndexBy(old_list, key);
  auto new_index = IndexBy(new_list, key);
  // Elements pair up by key and not by position, so reordering alone is no difference. With equal
  // sizes, ids a, b against a, c are told apart when b is not found.
  for (const auto& [id, old_item] : old_index) {
    auto found = new_index.find(id);
    if (found == new_index.end() || *found->second != *old_item) return true;
  }
  return false;
}

bool DiffSettings(const json& old_settings, const json& new_settings) {
  if (SizeOf(old_settings) != SizeOf(new_settings)) return true;
  if (!old_settings.is_object()) return false;
  for (const auto& [key, value] : old_settings.items()) {
    // Equal sizes do not prove equal types: {"a": 1} and [1] both have size 1.
    if (!new_settings.is_object()) return true;
    auto found = new_settings.find(key);
    if (found == new_settings.end() || *found != value) return true;
  }
  return false;
}

}  // namespace

// Returns one half-open range [first, last) of table indexes per instance, in instance order.
// Without instances there are no ranges.
std::vector<std::pair<std::size_t, std::size_t>> BalancedShares(std::size_t instances,
                                                                std::size_t tables) {
  std::vector<std::pair<std::size_t, std::size_t>> shares;
  if (instances == 0) return shares;
  shares.reserve(instances);
  if (instances < tables) {
    // The division rounds down and the last instance takes the rest: 10 tables on 3 instances give
    // a chunk of 3 and the ranges [0, 3), [3, 6) and [6, 10).
    const std::size_t chunk = tables / instances;
    for (std::size_t k = 0; k < instances; ++k) {
      shares.emplace_back(k * chunk, k + 1 == instances ? tables : (k + 1) * chunk);
    }
    return shares;
  }
  for (std::size_t k = 0; k < instances; ++k) {
    // One table each, then empty ranges: 2 tables on 4 instances give [0, 1), [1, 2), [2, 2) and
    // [2, 2).
    shares.emplace_back(k < tables ? std::pair{k, k + 1} : std::pair{tables, tables});
  }
  return shares;
}

void DropDisabledDevices(json& tables) {
  if (!tables.is_array()) return;
  for (auto& table : tables) {
    if (!table.is_object()) continue;
    auto devices = table.find("devices");
    if (devices == table.end() || !devices->is_array()) continue;
    // Starts as an array so that a table losing all its devices keeps [] and not null. The kept
    // devices stay in order.
    json kept = json::array();
    for (auto& device : *devices) {
      if (!Flag(device, "disable") && !Flag(device, "off")) kept.push_back(std::move(device));
    }
    *devices = std::move(kept);
  }
}

// Copies the known keys over typed defaults, so a successful result has all six with the expected
// types. A null or absent part keeps its default, a wrong type fails, and other keys are left out.
Result<json> ReadDeviceSchema(const json& value) {
  json out = {{"driver", ""},
              {"groupId", ""},
              {"settings", json::object()},
              {"tags", json::array()},
              {"commands", json::array()},
              {"events", json::array()}};
  if (value.is_null()) return out;
  if (!value.is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into a device schema", value.type_name()));
  }
  for (const char* key : {"driver", "groupId"}) {
    const json& part = Part(value, key);
    if (part.is_null()) continue;
    if (!part.is_string()) return Fail(Errorf("json: \"{}\" of a device schema is no string", key));
    out[key] = part;
  }
  if (const json& settings = Part(value, "settings"); !settings.is_null()) {
    if (!settings.is_object())
      return Fail(Error("json: \"settings\" of a device schema is no object"));
    out["settings"] = settings;
  }
  for (const char* key : {"tags", "commands", "events"}) {
    const json& part = Part(value, key);
    if (part.is_null()) continue;
    if (!part.is_array()) return Fail(Errorf("json: \"{}\" of a device schema is no list", key));
    out[key] = part;
  }
  return out;
}

// A change to "driver", "groupId" or "events" alone does not count as a difference here.
bool DiffDevice(const json& old_schema, const json& new_schema) {
  return DiffSettings(Part(old_schema, "settings"), Part(new_schema, "settings")) ||
         DiffList(Part(old_schema, "tags"), Part(new_schema, "tags"), "id") ||
         DiffList(Part(old_schema, "commands"), Part(new_schema, "commands"), "name");
}

bool DiffTables(const json& old_tables, const json& new_tables) {
  // With equal counts it is enough to walk the old ids: a replaced table shows up as an old id
  // that is not found.
  if (SizeOf(old_tables) != SizeOf(new_tables)) return true;
  auto new_index = IndexBy(new_tables, "id");
  for (const auto& [id, old_table] : IndexBy(old_tables, "id")) {
    auto found = new_index.find(id);
    if (found == new_index.end()) return true;
    const json& new_table = *found->second;
    if (DiffDevice(Part(*old_table, "device"), Part(new_table, "device"))) return true;
    const json& old_devices = Part(*old_table, "devices");
    const json& new_devices = Part(new_table, "devices");
    if (SizeOf(old_devices) != SizeOf(new_devices)) return true;
    auto new_devices_index = IndexBy(new_devices, "id");
    for (const auto& [device_id, old_device] : IndexBy(old_devices, "id")) {
      auto device = new_devices_index.find(device_id);
      if (device == new_devices_index.end()) return true;
      // Besides the "device" part only the name is compared, so a change to another key of the
      // entry, such as "disable", has no effect here.
      if (Part(*old_device, "name") != Part(*device->second, "name")) return true;
      if (DiffDevice(Part(*old_device, "device"), Part(*device->second, "device"))) return true;
    }
  }
  return false;
}

}  // namespace zolvex::driver
