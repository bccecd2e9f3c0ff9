#pragma once

// The pure parts of instance selection: how tables are shared among a group's instances and what
// counts as a change of a group's configuration.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "common/error.h"

namespace zolvex::driver {

// The balanced split of `tables` tables among `instances` instances, in list order: instance k
// gets the tables [first, second). Fewer instances than tables: chunks of tables / instances, the
// last instance taking the remainder; otherwise one table each while they last, then none. No
// instances: an empty list.
std::vector<std::pair<std::size_t, std::size_t>> BalancedShares(std::size_t instances,
                                                                std::size_t tables);

// Removes, in place, every device whose "disable" or "off" is true from each table's "devices";
// tables are kept even when no device is left.
void DropDisabledDevices(nlohmann::json& tables);

// A device schema ({"driver", "groupId", "settings", "tags", "commands", "events"}) read from a
// JSON value: null or absent parts become empty; a part of the wrong type is an error.
Result<nlohmann::json> ReadDeviceSchema(const nlohmann::json& value);

// Whether a group's device configuration changed: "settings" (keys and values), "tags" (by "id")
// and "commands" (by "name"); "driver", "groupId" and "events" are not compared.
bool DiffDevice(const nlohmann::json& old_schema, const nlohmann::json& new_schema);
// Whether a group's tables changed: the tables by "id", each table's "device", its devices by
// "id" with their "name" and "device". Devices' "disable" and "off" are not compared.
bool DiffTables(const nlohmann::json& old_tables, const nlohmann::json& new_tables);

}  // namespace zolvex::driver
