/*
 * Stores the events drivers report, starts their flows in the background, and reads events back
 * enriched with platform records. Handler looks up the table, stores through Create, takes a slot
 * from the gauge and spawns RunTrigger in triggers_; the slot travels with the coroutine and is
 * returned when that ends. Writes convert the schema to an entity before the model is called, and
 * reads convert back. Failed platform lookups get an error code, while model errors pass through
 * unchanged.
 */
#include "events/driver_event.h"

#include <map>
#include <mutex>
#include <set>

#include "common/json.h"
#include "flows/event_trigger.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "platform/client.h"

namespace zolvex::events {

using nlohmann::json;
using records::DriverEventSchema;

// Shared by DriverEvent and each Slot, so a trigger that ends late still has a live counter to
// report to. started and refused only grow, while in_flight rises and falls and peak keeps its
// highest value.
struct DriverEvent::Gauge {
  std::mutex mu;
  std::int64_t in_flight = 0;  // guarded by mu
  std::int64_t peak = 0;       // guarded by mu
  std::int64_t started = 0;    // guarded by mu
  std::int64_t refused = 0;    // guarded by mu

  // Takes a slot when fewer than `bound` are taken.
  bool Enter(std::int64_t bound) {
    // The check and the increment share one lock; otherwise two events could both take the last
    // slot. With a bound of 2, a third concurrent event finds in_flight at 2 and is refused.
    std::lock_guard lock(mu);
    if (in_flight >= bound) {
      ++refused;
      metrics::EventTriggerRefused();
      return false;
    }
    ++in_flight;
    metrics::EventTriggersInFlight(1);
    ++started;
    peak = std::max(peak, in_flight);
    return true;
  }
  void Leave() {
    metrics::EventTriggersInFlight(-1);
    std::lock_guard lock(mu);
    --in_flight;
  }
};

namespace {

// Gives the slot back when the trigger coroutine ends, however it ends.
class Slot {
 public:
  // Adopts a slot already taken: construct it only after Enter returned true, or Leave would count
  // down a slot nobody took.
  explicit Slot(std::shared_ptr<DriverEvent::Gauge> gauge) : gauge_(std::move(gauge)) {}
  // Moving empties the source's pointer, so however often the slot is moved on its way into the
  // coroutine, Leave runs once.
  Slot(Slot&& other) noexcept = default;
  ~Slot() {
    if (gauge_) gauge_->Leave();
  }

 private:
  std::shared_ptr<DriverEvent::Gauge> gauge_;
};

// Holds slot by value, so it lives in the coroutine frame and is released on return, on an
// exception, or when the frame is destroyed without having run. A failed status is logged here
// because Handler has already returned success to the driver.
asio::awaitable<void> RunTrigger(Slot slot, flows::EventFlowTrigger& trigger, Ctx ctx,
                                 std::string project, flows::EventNotice notice) {
  Status done = co_await trigger.Trigger(ctx, std::move(project), std::move(notice));
  if (!done) log::Error(ctx, "触发错误,{}", done.error().Text());
}

// Yields an empty string when the table is unset, not an object, or has no string id; Query skips
// such events.
std::string TableIdOf(const DriverEventSchema& schema) {
  if (!schema.table || !schema.table->is_object()) return {};
  auto id = schema.table->find("id");
  return id != schema.table->end() && id->is_string() ? id->get<std::string>() : std::string();
}

std::string RecordIdOf(const DriverEventSchema& schema) {
  if (!schema.table_data || !schema.table_data->is_object()) return {};
  auto id = schema.table_data->find("id");
  return id != schema.table_data->end() && id->is_string() ? id->get<std::string>() : std::string();
}

}  // namespace

// triggers_ is built from the members executor_ and root_, since the parameters are already moved
// from. This relies on both being declared before it in the class.
DriverEvent::DriverEvent(DriverEventModel& model, platform::Client& platform,
                         flows::EventFlowTrigger& trigger, asio::any_io_executor executor, Ctx root,
                         EventOptions options)
    : model_(model),
      platform_(platform),
      trigger_(trigger),
      executor_(std::move(executor)),
      root_(std::move(root)),
      options_(std::move(options)),
      gauge_(std::make_shared<Gauge>()),
      triggers_("event flows", executor_, root_) {
  // A bound of 0 would otherwise make Enter refuse every event.
  if (options_.max_in_flight <= 0) options_.max_in_flight = 1024;
  // Calling an empty std::function throws, so Handler can call now without a check.
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
}

DriverEvent::~DriverEvent() = default;

// The entity goes to the model by pointer and stays owned here, so its id can be read once the
// store has succeeded.
asio::awaitable<Result<std::string>> DriverEvent::Create(Ctx ctx, std::string project,
                                                         DriverEventSchema schema) {
  auto entity = schema.ToEntity();
  if (!entity) co_return Fail(std::move(entity.error()));
  Status created = co_await model_.Create(std::move(ctx), std::move(project), &*entity);
  if (!created) co_return Fail(std::move(created.error()));
  co_return entity->id;
}

// A schema that does not convert returns before the model is called, so nothing stored changes.
asio::awaitable<Status> DriverEvent::Update(Ctx ctx, std::string project, std::string id,
                                            DriverEventSchema schema) {
  auto entity = schema.ToEntity();
  if (!entity) co_return Fail(std::move(entity.error()));
  auto updated =
      co_await model_.Update(std::move(ctx), std::move(project), std::move(id), std::move(*entity));
  if (!updated) co_return Fail(std::move(updated.error()));
  co_return Status{};
}

asio::awaitable<Status> DriverEvent::Replace(Ctx ctx, std::string project, std::string id,
                                             DriverEventSchema schema) {
  auto entity = schema.ToEntity();
  if (!entity) co_return Fail(std::move(entity.error()));
  auto replaced = co_await model_.Replace(std::move(ctx), std::move(project), std::move(id),
                                          std::move(*entity));
  if (!replaced) co_return Fail(std::move(replaced.error()));
  co_return Status{};
}

asio::awaitable<Status> DriverEvent::Delete(Ctx ctx, std::string project, std::string id) {
  co_return co_await model_.Delete(std::move(ctx), std::move(project), std::move(id));
}

asio::awaitable<Result<DriverEventSchema>> DriverEvent::Get(Ctx ctx, std::string project,
                                                            std::string id) {
  auto entity = co_await model_.Get(ctx, project, std::move(id));
  if (!entity) co_return Fail(std::move(entity.error()));
  DriverEventSchema schema;
  // An empty id is how an unknown event shows up here; it is answered with success and a blank
  // schema.
  if (entity->id.empty()) co_return schema;
  if (Status converted = schema.FromEntity(&*entity); !converted) {
    co_return Fail(std::move(converted.error()));
  }
  // Without both ids there is no device record to fetch, so the event is returned as converted.
  if (entity->table.empty() || entity->table_data.empty()) co_return schema;

  json table;
  platform::ResultSink table_sink = platform::KeepJson(table);
  auto fetched = co_await platform_.GetTableSchema(ctx, project, entity->table, table_sink);
  if (!fetched) co_return Fail(WrapWithCode(fetched.error(), kCodeGetTable));
  json record;
  platform::ResultSink record_sink = platform::KeepJson(record);
  auto read =
      co_await platform_.GetTableData(ctx, project, entity->table, entity->table_data, record_sink);
  if (!read) co_return Fail(WrapWithCode(read.error(), kCodeGetTableData));
  // Set only after both lookups succeeded, replacing the bare references with the full records.
  schema.table = std::move(table);
  schema.table_data = std::move(record);
  co_return schema;
}

// Groups the page by table to avoid a lookup per event: ten events spread over two tables cost two
// schema fetches and two record queries.
asio::awaitable<Result<EventListing>> DriverEvent::Query(Ctx ctx, std::string project,
                                                         store::QueryOption option) {
  auto page = co_await model_.Query(ctx, project, std::move(option));
  if (!page) co_return Fail(std::move(page.error()));
  EventListing listing;
  listing.count = page->count;
  listing.items.resize(page->items.size());
  for (std::size_t i = 0; i < page->items.size(); ++i) {
    if (Status converted = listing.items[i].FromEntity(&page->items[i]); !converted) {
      co_return Fail(std::move(converted.error()));
    }
  }

  // Record ids by table, each once, in order of first appearance.
  std::map<std::string, std::vector<std::string>> ids;
  for (const auto& item : listing.items) {
    std::string table = TableIdOf(item), record = RecordIdOf(item);
    if (table.empty() || record.empty()) continue;
    auto& list = ids[table];
    // Several events of one device add its id once, so the query below carries no duplicates.
    if (std::find(list.begin(), list.end(), record) == list.end()) list.push_back(record);
  }
  log::Debug(ctx, "数据数组: {}", json(ids).dump());

  for (const auto& [table, records] : ids) {
    // The schema itself is not used; the call only makes a failed table lookup fail the listing.
    auto fetched = co_await platform_.GetTableSchema(ctx, project, table);
    if (!fetched) co_return Fail(WrapWithCode(fetched.error(), kCodeGetTable));
    json found = json::array();
    platform::ResultSink sink = platform::KeepJson(found);
    // The nested braces become JSON objects, for example
    // {"filter":{"id":["d1","d2"]},"project":{"id":1,"name":1}}.
    json query = {{"filter", {{"id", records}}}, {"project", {{"id", 1}, {"name", 1}}}};
    Status read =
        co_await platform_.QueryTableDataByTableId(ctx, project, table, std::move(query), sink);
    if (!read) co_return Fail(WrapWithCode(read.error(), kCodeGetTableData));
    if (!found.is_array()) continue;
    std::map<std::string, json> by_id;
    for (const auto& record : found) {
      // contains must come first: operator[] on a const json requires the key to exist.
      if (record.is_object() && record.contains("id") && record["id"].is_string()) {
        by_id[record["id"].get<std::string>()] = record;
      }
    }
    for (auto& item : listing.items) {
      if (TableIdOf(item) != table) continue;
      // A device missing from the answer leaves the event with the table_data it had. Only
      // table_data is replaced, so TableIdOf still works for the tables that follow.
      if (auto it = by_id.find(RecordIdOf(item)); it != by_id.end()) item.table_data = it->second;
    }
  }
  co_return listing;
}

// The order matters: the table lookup comes before the store, so its failure leaves nothing
// behind, and the store comes before the trigger, so flows start only for saved events.
asio::awaitable<Status> DriverEvent::Handler(Ctx ctx, std::string project, ReportedEvent event) {
  // Read before any await, so slow lookups do not shift the arrival time. The same value goes into
  // the stored record and the notice.
  const TimePoint at = EventTime(event.time, options_.now());

  json table;
  platform::ResultSink sink = platform::KeepJson(table);
  auto fetched = co_await platform_.GetTableSchema(ctx, project, event.table, sink);
  if (!fetched) {
    log::Error(ctx, "查询表 {} 事件信息错误, {}", event.table, fetched.error().Text());
    co_return Fail(WrapWithCode(fetched.error(), kCodeEventTable));
  }

  DriverEventSchema schema;
  schema.event = event.event_id;
  schema.table = std::move(table);
  schema.table_data = json{{"id", event.id}};
  // Copied, not moved, because the notice below still needs the data. Null leaves the field unset.
  if (!event.data.is_null()) schema.data = event.data;
  schema.time = FormatRfc3339(at);
  auto created = co_await Create(ctx, project, std::move(schema));
  if (!created) {
    log::Error(ctx, "保存事件信息错误, {}", created.error().Text());
    co_return Fail(std::move(created.error()));
  }
  metrics::EventStored();

  // Derived from the task group's context and not from ctx, so the trigger's lifetime is tied to
  // the group and not to the driver's call.
  Ctx background =
      triggers_.Context().With("module", "流程触发驱动事件").With("projectId", project);
  if (!gauge_->Enter(options_.max_in_flight)) {
    log::Warn(background, "驱动事件流程触发任务已达上限 {}, 事件 {} 不触发流程",
              options_.max_in_flight, *created);
    // Still a success: the event is stored, and only its flows are skipped.
    co_return Status{};
  }
  // The last use of event, so its fields can be moved; the warning above and the schema had to
  // read them first.
  flows::EventNotice notice{.table = std::move(event.table),
                            .device = std::move(event.id),
                            .event = std::move(event.event_id),
                            .data = std::move(event.data),
                            .time = at};
  Spawn(triggers_, background,
        RunTrigger(Slot(gauge_), trigger_, background, std::move(project), std::move(notice)),
        "驱动事件流程触发");
  co_return Status{};
}

TriggerStats DriverEvent::Stats() const {
  // One lock around all four reads gives a consistent snapshot, in which in_flight never exceeds
  // peak.
  std::lock_guard lock(gauge_->mu);
  return {.in_flight = gauge_->in_flight,
          .peak = gauge_->peak,
          .started = gauge_->started,
          .refused = gauge_->refused};
}

asio::awaitable<void> DriverEvent::WaitIdle() { co_await triggers_.Wait(); }

// Only Handler starts work in triggers_; the plain create, update, delete and read operations do
// not go through the group.
void DriverEvent::Close() { triggers_.CloseAndWait(); }

}  // namespace zolvex::events
