#pragma once

// The tables of the service's records: columns (names as stored, case-sensitive), types,
// nullability, keys, indexes and comments. The store creates and extends tables from these.

#include "store/schema.h"

namespace zolvex::records {

const store::TableDesc& DriverInstanceTable();          // "driver_instance"
const store::TableDesc& DriverInstructTable();          // "driver_instruct"
const store::TableDesc& DriverInstructLogTable();       // "driver_instruct_log"
const store::TableDesc& DriverInstructRelationTable();  // "driver_instruct_relations"
const store::TableDesc& DriverEventTable();             // "driver_event"

}  // namespace zolvex::records
