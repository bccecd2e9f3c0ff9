/*
 * Counts and times the work of the process and renders the result as Prometheus text. The
 * recording functions check one process-wide switch and then update series in a single registry
 * built on first use. Series whose labels are known beforehand are reached through arrays of
 * pointers; those with open label values go through Family::Add, which hands back the existing
 * series when the labels were seen before. Gauges added with WatchGauge live in a separate locked
 * list and are read only when Exposition runs, which appends them to the registry's families and
 * the process families.
 */
#include "metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "metrics/process.h"

namespace zolvex::metrics {
namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// Relaxed order is enough because the flag guards no other data; a thread may go on recording for
// a moment after a change.
std::atomic<bool> enabled{true};

// Upper bounds in seconds, which must stay in ascending order. The library adds a last bucket
// without a bound, so a duration of 75 seconds is counted there alone. Add uses the bounds only
// when it creates a series.
const Histogram::BucketBoundaries& DurationBuckets() {
  static const Histogram::BucketBoundaries buckets = {
      0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
  return buckets;
}

// Indexed by the round-trip kind, so the order must follow the numbers callers pass. If
// kRoundTripKinds grows without a name added here, the code still compiles and the new kind gets
// an empty label.
constexpr std::array<std::string_view, kRoundTripKinds> kKindNames = {
    "schema", "start", "run", "writeTag", "batchRun", "debug", "httpProxy"};
// Indexed by the value of RoundTripResult in RoundTrip::End; both must keep the same order.
constexpr std::array<std::string_view, 5> kResultNames = {"ok", "driver_error", "timeout", "busy",
                                                          "not_connected"};
// Indexed by the value of Work, in WorkEnded and BatchAttempt.
constexpr std::array<std::string_view, 3> kWorkNames = {"command", "tag_write", "batch"};

}  // namespace

// The position in the table is the numeric gRPC status, from 0 to 16. A code outside it, such as
// -1 or 17, becomes "UNKNOWN" and so shares a label with status 2. The range is checked before the
// cast, which would turn a negative code into a huge index. The returned view points at a literal
// and stays valid.
std::string_view GrpcCodeName(int code) {
  static constexpr std::array<std::string_view, 17> kNames = {"OK",
                                                              "CANCELLED",
                                                              "UNKNOWN",
                                                              "INVALID_ARGUMENT",
                                                              "DEADLINE_EXCEEDED",
                                                              "NOT_FOUND",
                                                              "ALREADY_EXISTS",
                                                              "PERMISSION_DENIED",
                                                              "RESOURCE_EXHAUSTED",
                                                              "FAILED_PRECONDITION",
                                                              "ABORTED",
                                                              "OUT_OF_RANGE",
                                                              "UNIMPLEMENTED",
                                                              "INTERNAL",
                                                              "UNAVAILABLE",
                                                              "DATA_LOSS",
                                                              "UNAUTHENTICATED"};
  if (code < 0 || code >= static_cast<int>(kNames.size())) return "UNKNOWN";
  return kNames[static_cast<std::size_t>(code)];
}

namespace {

// Maps free text to three causes, so that an unforeseen origin cannot create a new series. The
// three must match those the Registry constructor makes up front.
std::string ReloadCause(std::string_view origin) {
  if (origin == "grpc") return "start_stream";
  if (origin.empty()) return "route";
  return "auto_reload";
}

// The registry and the series of fixed label sets, made once on first use and never destroyed:
// threads still running at exit may touch them.
struct Registry {
  // Must stay the first member: members are initialized in declaration order, and the families
  // below register themselves in it.
  prometheus::Registry registry;

  // Register returns a reference to a family the registry owns, so the references in this struct
  // are valid as long as the registry is.
  Family<Counter>& http_requests = prometheus::BuildCounter()
                                       .Name("zolvex_http_requests_total")
                                       .Help("HTTP requests by route pattern, method and status")
                                       .Register(registry);
  Family<Histogram>& http_duration = prometheus::BuildHistogram()
                                         .Name("zolvex_http_request_duration_seconds")
                                         .Help("HTTP request duration by route pattern")
                                         .Register(registry);
  Family<Counter>& grpc_calls = prometheus::BuildCounter()
                                    .Name("zolvex_grpc_server_calls_total")
                                    .Help("Unary gRPC calls by method and status code")
                                    .Register(registry);
  Family<Histogram>& grpc_duration = prometheus::BuildHistogram()
                                         .Name("zolvex_grpc_server_call_duration_seconds")
                                         .Help("Unary gRPC call duration by method")
                                         .Register(registry);

  Family<Counter>& round_trips = prometheus::BuildCounter()
                                     .Name("zolvex_driver_round_trips_total")
                                     .Help("Round trips to driver processes by kind and result")
                                     .Register(registry);
  Family<Histogram>& round_trip_duration =
      prometheus::BuildHistogram()
          .Name("zolvex_driver_round_trip_duration_seconds")
          .Help("Round-trip duration by kind, from the request to its end")
          .Register(registry);
  Family<Gauge>& round_trips_in_flight = prometheus::BuildGauge()
                                             .Name("zolvex_driver_round_trips_in_flight")
                                             .Help("Round trips waiting for a driver, by kind")
                                             .Register(registry);
  Family<Counter>& late_results =
      prometheus::BuildCounter()
          .Name("zolvex_driver_late_results_total")
          .Help("Results that arrived after their caller stopped waiting, by kind")
          .Register(registry);
  Family<Gauge>& streams_open = prometheus::BuildGauge()
                                    .Name("zolvex_driver_streams_open")
                                    .Help("Driver streams open")
                                    .Register(registry);
  Family<Gauge>& queue_bytes = prometheus::BuildGauge()
                                   .Name("zolvex_driver_send_queue_bytes")
                                   .Help("Bytes waiting in the send queues of all driver streams")
                                   .Register(registry);

  Family<Counter>& work = prometheus::BuildCounter()
                              .Name("zolvex_commands_total")
                              .Help("Commands, tag writes and batch runs by kind and result")
                              .Register(registry);
  Family<Counter>& attempts = prometheus::BuildCounter()
                                  .Name("zolvex_command_attempts_total")
                                  .Help("Attempts of commands, tag writes and batch device runs")
                                  .Register(registry);
  Family<Gauge>& batch_devices = prometheus::BuildGauge()
                                     .Name("zolvex_batch_devices_in_flight")
                                     .Help("Device runs of batches in the background")
                                     .Register(registry);

  Family<Histogram>& store_duration =
      prometheus::BuildHistogram()
          .Name("zolvex_store_operation_duration_seconds")
          .Help("Store operation duration by operation and database")
          .Register(registry);
  Family<Counter>& store_errors = prometheus::BuildCounter()
                                      .Name("zolvex_store_errors_total")
                                      .Help("Failed store operations by application code")
                                      .Register(registry);
  Family<Histogram>& group_commit = prometheus::BuildHistogram()
                                        .Name("zolvex_store_group_commit_rows")
                                        .Help("Rows written by one group commit")
                                        .Register(registry);

  Family<Counter>& platform_calls = prometheus::BuildCounter()
                                        .Name("zolvex_platform_calls_total")
                                        .Help("Platform calls by service, method and result")
                                        .Register(registry);
  Family<Histogram>& platform_duration = prometheus::BuildHistogram()
                                             .Name("zolvex_platform_call_duration_seconds")
                                             .Help("Platform call duration by service and method")
                                             .Register(registry);

  Family<Counter>& reloads = prometheus::BuildCounter()
                                 .Name("zolvex_reloads_total")
                                 .Help("Group reloads by cause and result")
                                 .Register(registry);
  Family<Histogram>& reload_duration = prometheus::BuildHistogram()
                                           .Name("zolvex_reload_duration_seconds")
                                           .Help("Group reload duration by cause")
                                           .Register(registry);
  Family<Gauge>& triggers_in_flight = prometheus::BuildGauge()
                                          .Name("zolvex_event_flow_triggers_in_flight")
                                          .Help("Event-flow triggers running")
                                          .Register(registry);
  Family<Counter>& triggers_refused =
      prometheus::BuildCounter()
          .Name("zolvex_event_flow_triggers_refused_total")
          .Help("Events whose flows were not triggered because the limit was reached")
          .Register(registry);
  Family<Counter>& events_stored = prometheus::BuildCounter()
                                       .Name("zolvex_events_stored_total")
                                       .Help("Driver events stored")
                                       .Register(registry);
  Family<Counter>& archive_runs = prometheus::BuildCounter()
                                      .Name("zolvex_archive_runs_total")
                                      .Help("Archive and clean runs by kind and result")
                                      .Register(registry);
  Family<Counter>& archive_rows = prometheus::BuildCounter()
                                      .Name("zolvex_archive_rows_total")
                                      .Help("Instructs moved (archive) or deleted (clean)")
                                      .Register(registry);
  Family<Histogram>& archive_duration = prometheus::BuildHistogram()
                                            .Name("zolvex_archive_run_duration_seconds")
                                            .Help("Archive and clean run duration by kind")
                                            .Register(registry);
  Family<Counter>& script_runs = prometheus::BuildCounter()
                                     .Name("zolvex_script_runs_total")
                                     .Help("Parameter-script runs by result")
                                     .Register(registry);
  Family<Histogram>& script_duration = prometheus::BuildHistogram()
                                           .Name("zolvex_script_run_duration_seconds")
                                           .Help("Parameter-script run duration")
                                           .Register(registry);
  Family<Counter>& script_limit_hits = prometheus::BuildCounter()
                                           .Name("zolvex_script_time_limit_hits_total")
                                           .Help("Parameter-script runs ended by the time limit")
                                           .Register(registry);
  Family<Gauge>& build_info = prometheus::BuildGauge()
                                  .Name("zolvex_build_info")
                                  .Help("The build: version and commit")
                                  .Register(registry);

  // The series of fixed label sets, made up front: the hot paths index arrays.
  std::array<std::array<Counter*, kResultNames.size()>, kRoundTripKinds> trip_results{};
  // These pointers do not own anything: the families keep the series, and nothing here removes
  // one. They are null until the constructor's loops have filled them.
  std::array<Histogram*, kRoundTripKinds> trip_duration{};
  std::array<Gauge*, kRoundTripKinds> trip_in_flight{};
  std::array<Counter*, kRoundTripKinds> trip_late{};
  // In the second index, 0 is "ok" and 1 is "error"; WorkEnded relies on it.
  std::array<std::array<Counter*, 2>, kWorkNames.size()> work_results{};
  std::array<Counter*, kWorkNames.size()> work_attempts{};
  // The series without labels are added by member initializers, which works only because their
  // families are declared above. They are exported as 0 before anything has happened.
  Gauge* streams = &streams_open.Add({});
  Gauge* queued = &queue_bytes.Add({});
  Gauge* batch_in_flight = &batch_devices.Add({});
  Gauge* triggers = &triggers_in_flight.Add({});
  Counter* refused = &triggers_refused.Add({});
  Counter* stored = &events_stored.Add({});
  Counter* limit_hits = &script_limit_hits.Add({});
  Histogram* script_seconds = &script_duration.Add({}, DurationBuckets());

  // Making the series here exports them as 0 from the first scrape, so a first error shows as a
  // step from 0 to 1 rather than as a series appearing out of nowhere.
  Registry() {
    for (std::size_t k = 0; k < kRoundTripKinds; ++k) {
      std::string kind(kKindNames[k]);
      for (std::size_t r = 0; r < kResultNames.size(); ++r) {
        trip_results[k][r] =
            &round_trips.Add({{"kind", kind}, {"result", std::string(kResultNames[r])}});
      }
      trip_duration[k] = &round_trip_duration.Add({{"kind", kind}}, DurationBuckets());
      trip_in_flight[k] = &round_trips_in_flight.Add({{"kind", kind}});
      trip_late[k] = &late_results.Add({{"kind", kind}});
    }
    for (std::size_t w = 0; w < kWorkNames.size(); ++w) {
      std::string kind(kWorkNames[w]);
      work_results[w][0] = &work.Add({{"kind", kind}, {"result", "ok"}});
      work_results[w][1] = &work.Add({{"kind", kind}, {"result", "error"}});
      work_attempts[w] = &attempts.Add({{"kind", kind}});
    }
    // The returned references are dropped on purpose: ScriptRun finds the same series again by its
    // labels. The label text must be the same in both places, or this series stays at 0 while a
    // second one counts.
    for (const char* result : {"ok", "error", "timeout"}) script_runs.Add({{"result", result}});
    // Three causes with two results give six series, matching what ReloadCause and Outcome can
    // return.
    for (const char* cause : {"start_stream", "route", "auto_reload"}) {
      for (const char* result : {"ok", "error"})
        reloads.Add({{"cause", cause}, {"result", result}});
    }
    for (const char* kind : {"archive", "clean"}) {
      for (const char* result : {"ok", "error"}) {
        archive_runs.Add({{"kind", kind}, {"result", result}});
      }
      // Present even if no run ever touches a row, since ArchiveRunEnded skips the row counter for
      // 0 rows.
      archive_rows.Add({{"kind", kind}});
    }
  }
};

// Initialization of a local static is thread-safe: threads that arrive during the first call wait
// until the constructor is done. The constructor itself must therefore not call R().
Registry& R() {
  static Registry* registry = new Registry();
  return *registry;
}

std::string_view Outcome(bool ok) { return ok ? "ok" : "error"; }

}  // namespace

// --- Switch, exposition
// ----------------------------------------------------------------------------

void SetEnabled(bool on) { enabled.store(on, std::memory_order_relaxed); }
bool Enabled() { return enabled.load(std::memory_order_relaxed); }

// The information is in the labels and the value is a constant 1. It is set whatever the switch
// says. A second call with other labels would add a series and leave the first one at 1.
void SetBuildInfo(std::string_view version, std::string_view commit) {
  R().build_info.Add({{"version", std::string(version)}, {"commit", std::string(commit)}}).Set(1);
}

// Held by both the Watch handle and the list. An entry is identified by its address, not by its
// name, so several watches may share a name.
struct Watch::Entry {
  std::string name;
  // Called with the list's mutex held, so it must not create or destroy a Watch, which would lock
  // the same mutex again. What it captures must live as long as the handle.
  std::function<double()> read;
};

namespace {

struct Watches {
  std::mutex mu;
  std::vector<std::shared_ptr<Watch::Entry>> entries;
};

// Never destroyed, so a Watch that ends during static destruction still finds the mutex and the
// list.
Watches& W() {
  static Watches* watches = new Watches();
  return *watches;
}

// Adds up the entries that share a name: two watches named alike that read 2 and 3 give one gauge
// of 5.
std::vector<prometheus::MetricFamily> WatchedFamilies() {
  std::vector<prometheus::MetricFamily> out;
  std::lock_guard lock(W().mu);
  for (const auto& entry : W().entries) {
    // Looked up afresh for each entry, because push_back may move the elements and leave an
    // earlier pointer dangling.
    prometheus::MetricFamily* family = nullptr;
    for (auto& f : out) {
      if (f.name == entry->name) family = &f;
    }
    if (family == nullptr) {
      out.push_back({.name = entry->name,
                     .help = "Driver processes connected",
                     .type = prometheus::MetricType::Gauge,
                     .metric = {}});
      family = &out.back();
    }
    // A family gets one sample, made by its first entry; later entries add to it.
    if (family->metric.empty()) family->metric.emplace_back();
    family->metric.front().gauge.value += entry->read();
  }
  return out;
}

}  // namespace

Watch WatchGauge(std::string_view name, std::function<double()> read) {
  Watch watch;
  watch.entry_ = std::make_shared<Watch::Entry>(Watch::Entry{std::string(name), std::move(read)});
  std::lock_guard lock(W().mu);
  W().entries.push_back(watch.entry_);
  return watch;
}

Watch::Watch(Watch&&) noexcept = default;
// The old entry moves into a temporary whose destructor unregisters it at the end of the block.
// Plain member assignment would leave that entry in the list with no handle left to remove it. The
// check for self-assignment matters too: without it the temporary would unregister the watch's own
// entry.
Watch& Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    Watch gone(std::move(*this));
    entry_ = std::move(other.entry_);
  }
  return *this;
}

// A moved-from watch holds no entry and does nothing. Otherwise the lock waits for a running
// collection, so once the destructor returns the callback is neither running nor called again, and
// what it captured may be freed.
Watch::~Watch() {
  if (!entry_) return;
  std::lock_guard lock(W().mu);
  std::erase(W().entries, entry_);
}

// Works even with recording switched off. The three groups are appended without merging, so a
// watched name must differ from the names in the registry and the process families. They are read
// one after the other, not as one snapshot.
std::string Exposition() {
  std::vector<prometheus::MetricFamily> families = R().registry.Collect();
  for (auto& family : ProcessFamilies()) families.push_back(std::move(family));
  for (auto& family : WatchedFamilies()) families.push_back(std::move(family));
  return prometheus::TextSerializer().Serialize(families);
}

// --- Servers -------------------------------------------------------------------------------------

void HttpRequest(std::string_view route, std::string_view method, int status, double seconds) {
  if (!Enabled()) return;
  // Requests that match no route share one label; using their paths would let callers create any
  // number of series.
  std::string pattern = route.empty() ? std::string("unmatched") : std::string(route);
  R().http_requests
      .Add(
          {{"route", pattern}, {"method", std::string(method)}, {"status", std::to_string(status)}})
      .Increment();
  // Carries only the route: a histogram series has 15 bounds and the unbounded bucket, and each
  // further label would multiply that.
  R().http_duration.Add({{"route", pattern}}, DurationBuckets()).Observe(seconds);
}

void GrpcCall(std::string_view method, int code, double seconds) {
  if (!Enabled()) return;
  std::string name(method);
  // The status is recorded by name, so code 5 counts under "NOT_FOUND". The duration below covers
  // failed calls as well.
  R().grpc_calls.Add({{"method", name}, {"code", std::string(GrpcCodeName(code))}}).Increment();
  R().grpc_duration.Add({{"method", name}}, DurationBuckets()).Observe(seconds);
}

// --- Driver link ---------------------------------------------------------------------------------

RoundTrip::RoundTrip(std::size_t kind) : kind_(kind < kRoundTripKinds ? kind : 0) {
  // The initializer has already replaced a kind that is too large with 0, so kind_ can index the
  // arrays here and in End without another check.
  if (Enabled()) R().trip_in_flight[kind_]->Increment();
}

// A trip dropped on an early return or an exception still leaves the in-flight gauge and is
// counted under kNotConnected.
RoundTrip::~RoundTrip() {
  if (!ended_) End(RoundTripResult::kNotConnected);
}

// Only the first call counts: after a timeout, a later result changes nothing. The flag is set
// before the switch is checked, so a trip that ended while recording was off is not counted by the
// destructor either. Check and set are two steps, so two threads must not end one trip at the same
// time.
void RoundTrip::End(RoundTripResult result) {
  if (ended_) return;
  ended_ = true;
  if (!Enabled()) return;
  Registry& r = R();
  r.trip_in_flight[kind_]->Decrement();
  r.trip_results[kind_][static_cast<std::size_t>(result)]->Increment();
  r.trip_duration[kind_]->Observe(watch_.Seconds());
}

// A kind out of range is dropped here, whereas RoundTrip counts it as kind 0.
void LateResult(std::size_t kind) {
  if (Enabled() && kind < kRoundTripKinds) R().trip_late[kind]->Increment();
}

// Takes a change, not a new total; the ups and downs of the callers must add up to the number of
// open streams.
void StreamsOpen(int delta) {
  if (Enabled()) R().streams->Increment(delta);
}

// Takes back what is still queued, since one gauge serves all queues. After 100 bytes added and 40
// sent, a closing stream lowers it by the remaining 60.
QueueBytes::~QueueBytes() {
  if (value_ != 0 && Enabled()) R().queued->Decrement(static_cast<double>(value_));
}

// The own count is kept even with recording off; only the shared gauge depends on the switch.
QueueBytes& QueueBytes::operator+=(std::size_t n) {
  value_ += n;
  if (Enabled()) R().queued->Increment(static_cast<double>(n));
  return *this;
}

// More must not be subtracted than was added, or the destructor would correct the gauge by a wrong
// amount.
QueueBytes& QueueBytes::operator-=(std::size_t n) {
  value_ -= n;
  if (Enabled()) R().queued->Decrement(static_cast<double>(n));
  return *this;
}

// --- Commands ------------------------------------------------------------------------------------

void WorkEnded(Work work, bool ok, std::int64_t attempts) {
  if (!Enabled()) return;
  auto w = static_cast<std::size_t>(work);
  R().work_results[w][ok ? 0 : 1]->Increment();
  // Work that succeeds on its third attempt adds 1 to the "ok" results and 3 to the attempts. For
  // batches BatchAttempt already counts the attempts singly, so passing them here too would count
  // them twice.
  if (attempts > 0) R().work_attempts[w]->Increment(static_cast<double>(attempts));
}

void BatchAttempt() {
  if (Enabled()) R().work_attempts[static_cast<std::size_t>(Work::kBatch)]->Increment();
}

void BatchDevicesInFlight(int delta) {
  if (Enabled()) R().batch_in_flight->Increment(delta);
}

// --- Store, platform -----------------------------------------------------------------------------

void StoreOperation(std::string_view operation, std::string_view db, int code, double seconds) {
  if (!Enabled()) return;
  R().store_duration
      .Add({{"operation", std::string(operation)}, {"db", std::string(db)}}, DurationBuckets())
      .Observe(seconds);
  // Code 0 means success. Errors are split by code alone, not by operation or database, while the
  // duration above includes failed operations.
  if (code != 0) R().store_errors.Add({{"code", std::to_string(code)}}).Increment();
}

void GroupCommit(std::size_t rows) {
  if (!Enabled()) return;
  // Numbers of rows, not seconds: a commit of 5 rows is counted from the bucket of 8 upwards, one
  // of 600 only in the unbounded bucket.
  static const Histogram::BucketBoundaries buckets = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};
  R().group_commit.Add({}, buckets).Observe(static_cast<double>(rows));
}

void PlatformCall(std::string_view service, std::string_view method, bool ok, double seconds) {
  if (!Enabled()) return;
  std::string s(service), m(method);
  R().platform_calls.Add({{"service", s}, {"method", m}, {"result", std::string(Outcome(ok))}})
      .Increment();
  // Has no result label, so fast failures and slow successes end up in the same distribution.
  R().platform_duration.Add({{"service", s}, {"method", m}}, DurationBuckets()).Observe(seconds);
}

// --- Background work -----------------------------------------------------------------------------

void Reload(std::string_view origin, bool ok, double seconds) {
  if (!Enabled()) return;
  // An origin of "grpc" with a failed reload counts under "start_stream" and "error".
  std::string cause = ReloadCause(origin);
  R().reloads.Add({{"cause", cause}, {"result", std::string(Outcome(ok))}}).Increment();
  R().reload_duration.Add({{"cause", cause}}, DurationBuckets()).Observe(seconds);
}

void EventTriggersInFlight(int delta) {
  if (Enabled()) R().triggers->Increment(delta);
}

void EventTriggerRefused() {
  if (Enabled()) R().refused->Increment();
}

void EventStored() {
  if (Enabled()) R().stored->Increment();
}

namespace {
// The common end of both ways a run can finish: Done reports success, the destructor failure.
void ArchiveRunEnded(bool clean, bool ok, std::int64_t rows, double seconds) {
  if (!Enabled()) return;
  std::string k = clean ? "clean" : "archive";
  R().archive_runs.Add({{"kind", k}, {"result", std::string(Outcome(ok))}}).Increment();
  if (rows > 0) R().archive_rows.Add({{"kind", k}}).Increment(static_cast<double>(rows));
  R().archive_duration.Add({{"kind", k}}, DurationBuckets()).Observe(seconds);
}
}  // namespace

// Marks the run as successful; a second call is ignored, so its rows are not added.
void ArchiveRun::Done(std::int64_t rows) {
  if (done_) return;
  done_ = true;
  ArchiveRunEnded(clean_, true, rows, watch_.Seconds());
}

// A run left without Done, for example through an exception, counts as an error with 0 rows, even
// if some were already processed. Its duration is still recorded.
ArchiveRun::~ArchiveRun() {
  if (!done_) ArchiveRunEnded(clean_, false, 0, watch_.Seconds());
}

void ScriptRun(std::string_view result, double seconds) {
  if (!Enabled()) return;
  // The result is used as the label as it is; text other than "ok", "error" or "timeout" would
  // start a new series.
  R().script_runs.Add({{"result", std::string(result)}}).Increment();
  // A timeout is counted twice by design of the series: once as a result and once in the counter
  // of limit hits.
  if (result == "timeout") R().limit_hits->Increment();
  R().script_seconds->Observe(seconds);
}

}  // namespace zolvex::metrics
