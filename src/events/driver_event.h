#pragma once

// The driver-event business object: event records in their API form, the handler of the events
// that drivers report (store, then start the matching event flows in the background), and the
// reads enriched with the platform's table and device records.
//
// Background triggers: each stored event starts one trigger coroutine, a task of the object's
// TaskGroup, under a Ctx derived from the root Ctx given at construction (so shutdown and Close
// cancel it), carrying the module
// "流程触发驱动事件" and the project. At most `max_in_flight` triggers run at once; an event
// beyond that is stored, its flows are not started, and the warning
// "驱动事件流程触发任务已达上限 <n>, 事件 <event> 不触发流程" is logged and counted (Stats).
//
// Threading: shared by every request and driver call. Operations are coroutines that resume on
// the caller's executor. Errors are coded (status 400) unless said otherwise.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/task_group.h"
#include "events/event_model.h"
#include "events/reported_event.h"
#include "records/driver_event.h"

namespace zolvex::platform {
class Client;
}
namespace zolvex::flows {
class EventFlowTrigger;
}

namespace zolvex::events {

inline constexpr int kCodeEventTable = 130020009;    // Handler: the event's table lookup
inline constexpr int kCodeGetTable = 130020013;      // Get, Query: a table lookup
inline constexpr int kCodeGetTableData = 130020014;  // Get, Query: a record lookup

struct EventListing {
  std::int64_t count = 0;  // as the store counts it (withCount / withoutBody), else 0
  std::vector<records::DriverEventSchema> items;
};

struct EventOptions {
  // Service.EventFlowLimit: event-flow triggers running at once; 0 or less: 1024.
  int max_in_flight = 1024;
  // The arrival time of an event without one; system_clock::now when empty.
  std::function<TimePoint()> now;
};

// What the background triggers did so far.
struct TriggerStats {
  std::int64_t in_flight = 0;
  std::int64_t peak = 0;  // most in flight at once
  std::int64_t started = 0;
  std::int64_t refused = 0;  // events over the bound, whose flows were not started
};

class DriverEvent {
 public:
  // Every reference outlives the object. `executor` runs the triggers; `root` is the service's
  // root Ctx.
  DriverEvent(DriverEventModel& model, platform::Client& platform, flows::EventFlowTrigger& trigger,
              boost::asio::any_io_executor executor, Ctx root, EventOptions options = {});
  ~DriverEvent();

  // Stores the event and returns its id (the schema's, or a new one).
  asio::awaitable<Result<std::string>> Create(Ctx ctx, std::string project,
                                              records::DriverEventSchema schema);
  asio::awaitable<Status> Update(Ctx ctx, std::string project, std::string id,
                                 records::DriverEventSchema schema);
  asio::awaitable<Status> Replace(Ctx ctx, std::string project, std::string id,
                                  records::DriverEventSchema schema);
  asio::awaitable<Status> Delete(Ctx ctx, std::string project, std::string id);

  // The event with its full table record (130020013) and device record (130020014) when it names
  // both. An unknown id answers an event without fields.
  asio::awaitable<Result<records::DriverEventSchema>> Get(Ctx ctx, std::string project,
                                                          std::string id);

  // The page of events; each whose device the platform knows gets it as "tableData" (id and
  // name), "table" keeps the bare id. A table or record lookup that fails fails the listing
  // (130020013, 130020014). "time" operator texts must be "YYYY-MM-DD HH:MM:SS" (plain error).
  asio::awaitable<Result<EventListing>> Query(Ctx ctx, std::string project,
                                              store::QueryOption option);

  // An event reported by a driver of `project`: fetches its table (130020009, nothing stored),
  // stores it under a new id with its time (EventTime), then starts its event flows in the
  // background and returns without waiting for them.
  asio::awaitable<Status> Handler(Ctx ctx, std::string project, ReportedEvent event);

  TriggerStats Stats() const;

  // The count of running triggers (defined in the .cc file).
  struct Gauge;

  // Until no trigger runs any more (without cancelling them).
  asio::awaitable<void> WaitIdle();
  // The clean-up: starts no more triggers, cancels the running ones and blocks until every one has
  // ended. Not on an io thread.
  void Close();

 private:
  DriverEventModel& model_;
  platform::Client& platform_;
  flows::EventFlowTrigger& trigger_;
  boost::asio::any_io_executor executor_;
  Ctx root_;
  EventOptions options_;
  std::shared_ptr<Gauge> gauge_;
  TaskGroup triggers_;
};

}  // namespace zolvex::events
