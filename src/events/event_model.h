#pragma once

// The record model of driver events: the table "driver_event" of the generic store.
//
// Threading and Ctx as the store's (store/store.h): operations are coroutines, the model is
// shared by every caller and keeps no state of its own.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "common/ctx.h"
#include "common/error.h"
#include "records/driver_event.h"
#include "store/store.h"

namespace zolvex::events {

namespace asio = boost::asio;

struct EventPage {
  std::int64_t count = 0;  // all matching records with "withCount"/"withoutBody", else 0
  std::vector<records::DriverEvent> items;
};

// When the filter's "time" is an operator object, each of its texts must be a local
// "YYYY-MM-DD HH:MM:SS" date-time and is written back in that form; otherwise the plain error
// "时间范围字段格式错误:<cause>". Other values are left to the store.
Status ReadEventTimeFilter(nlohmann::json& filter);

class DriverEventModel {
 public:
  explicit DriverEventModel(store::Client& store);

  // Stores `record` (nullptr: 130020008 "数据为空"); an empty id becomes a new ObjectId, written
  // back into `record`, which must outlive the call.
  asio::awaitable<Status> Create(Ctx ctx, std::string project, records::DriverEvent* record);
  // Writes the record's set fields to the row `id`; an unknown id changes nothing.
  asio::awaitable<Result<std::int64_t>> Update(Ctx ctx, std::string project, std::string id,
                                               records::DriverEvent record);
  // Writes every column to the row `id`, or inserts the record under `id` when there is none.
  asio::awaitable<Result<std::int64_t>> Replace(Ctx ctx, std::string project, std::string id,
                                                records::DriverEvent record);
  asio::awaitable<Status> Delete(Ctx ctx, std::string project, std::string id);
  // An unknown id yields an empty record (empty id).
  asio::awaitable<Result<records::DriverEvent>> Get(Ctx ctx, std::string project, std::string id);
  // The listing, after ReadEventTimeFilter; an option without "project" reads every column.
  asio::awaitable<Result<EventPage>> Query(Ctx ctx, std::string project, store::QueryOption option);

 private:
  store::Client& store_;
};

}  // namespace zolvex::events
