/*
 * Sets up the shared record layer for the driver event table; the operations themselves come from
 * RecordModel.
 */
#include "events/event_model.h"

#include "records/descriptors.h"

namespace zolvex::events {

DriverEventModel::DriverEventModel(store::Client& store)
    : RecordModel(
          store, records::DriverEventTable(),
          {.empty_record = records::kCodeEventEmpty, .time_filter = 0, .always_id = false}) {}

}  // namespace zolvex::events
