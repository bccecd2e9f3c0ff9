#pragma once

// The record model of driver events: the table "driver_event" of the generic store, on the shared
// record layer (records/record_model.h).
//
// Threading and Ctx as the store's (store/store.h): operations are coroutines, the model is
// shared by every caller and keeps no state of its own.
//
// Create without a record fails with 130020008 "数据为空". The listing reads the texts of a "time"
// operator object as local "YYYY-MM-DD HH:MM:SS" date-times (otherwise the plain error
// "时间范围字段格式错误:<cause>"); an option without "project" reads every column.

#include "records/driver_event.h"
#include "records/record_model.h"

namespace zolvex::events {

namespace asio = boost::asio;

using EventPage = records::Page<records::DriverEvent>;

class DriverEventModel : public records::RecordModel<records::DriverEvent> {
 public:
  explicit DriverEventModel(store::Client& store);
};

}  // namespace zolvex::events
