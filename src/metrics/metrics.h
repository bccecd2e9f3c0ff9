#pragma once

// The service's metrics: one process-wide registry, exposed in the Prometheus text format by
// Exposition() (served on the admin listener, host/admin.h). Every name carries the "zolvex_"
// prefix except the standard process_* ones; counters end in "_total", durations are seconds;
// labels take only values from small fixed sets (kinds, results, route patterns, methods, codes),
// never ids.
//
// This header is the whole contract: the instrumented modules call the functions below at the one
// place an operation starts or ends; the client library stays in the .cc files.
//
// Switched on or off once at start-up (SetEnabled, before any server starts); while off every call
// below returns at once. Thread-safe: any function from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zolvex::metrics {

void SetEnabled(bool on);
bool Enabled();

// The metrics in the text exposition format (version 0.0.4), the process_* ones and
// zolvex_build_info included.
std::string Exposition();

// zolvex_build_info{version,commit} 1.
void SetBuildInfo(std::string_view version, std::string_view commit);

// Seconds since it was made, on the steady clock.
class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// A gauge read when the metrics are collected: `read` runs on the scraping thread, so it must be
// cheap and thread-safe. Unregistered when the handle is destroyed (wait-free afterwards: a scrape
// running `read` finishes before the destructor returns).
class Watch {
 public:
  Watch() = default;
  Watch(Watch&&) noexcept;
  Watch& operator=(Watch&&) noexcept;
  ~Watch();

  struct Entry;

 private:
  friend Watch WatchGauge(std::string_view name, std::function<double()> read);
  std::shared_ptr<Entry> entry_;
};
// `name` is one of the watched gauges below (kDriverProcesses).
Watch WatchGauge(std::string_view name, std::function<double()> read);
inline constexpr std::string_view kDriverProcesses = "zolvex_driver_processes_connected";

// --- HTTP and gRPC servers -----------------------------------------------------------------------

// One HTTP request: `route` is the matched pattern ("" for none: counted as "unmatched").
void HttpRequest(std::string_view route, std::string_view method, int status, double seconds);
// The name of a gRPC status code ("OK", "UNAVAILABLE", ...; UNKNOWN for a number outside them).
std::string_view GrpcCodeName(int code);
// One unary gRPC call: `method` the full name, `code` the gRPC status code's number.
void GrpcCall(std::string_view method, int code, double seconds);

// --- Driver link ---------------------------------------------------------------------------------

// Round-trip kinds in the order of the link's stream kinds (link::StreamKind): schema, start, run,
// writeTag, batchRun, debug, httpProxy.
inline constexpr std::size_t kRoundTripKinds = 7;
enum class RoundTripResult { kOk, kDriverError, kTimeout, kBusy, kNotConnected };

// One round trip from its request to its end: in flight while it exists, counted with its result
// and timed when End is called (a trip destroyed without End counts as kNotConnected).
class RoundTrip {
 public:
  explicit RoundTrip(std::size_t kind);
  ~RoundTrip();
  RoundTrip(const RoundTrip&) = delete;
  RoundTrip& operator=(const RoundTrip&) = delete;
  void End(RoundTripResult result);

 private:
  std::size_t kind_;
  Stopwatch watch_;
  bool ended_ = false;
};

// A result that arrived when nobody waited for it any more.
void LateResult(std::size_t kind);
// Driver streams open (+1 when one opens, -1 when it ends).
void StreamsOpen(int delta);

// Bytes waiting in the send queues of all driver streams: a member that moves the process-wide
// gauge with itself. Used in place of a std::size_t byte count.
class QueueBytes {
 public:
  QueueBytes() = default;
  QueueBytes(const QueueBytes&) = delete;
  QueueBytes& operator=(const QueueBytes&) = delete;
  ~QueueBytes();
  QueueBytes& operator+=(std::size_t n);
  QueueBytes& operator-=(std::size_t n);
  operator std::size_t() const { return value_; }

 private:
  std::size_t value_ = 0;
};

// --- Commands, tag writes, batch runs ------------------------------------------------------------

enum class Work { kCommand, kTagWrite, kBatch };
// A command, tag write or batch request that has ended, after `attempts` attempts (a batch counts
// as ended once it was accepted or refused).
void WorkEnded(Work work, bool ok, std::int64_t attempts);
// One more attempt of a batch's device run.
void BatchAttempt();
// Device runs of batches in the background (+1 when one starts, -1 when it ends).
void BatchDevicesInFlight(int delta);

// --- Store ---------------------------------------------------------------------------------------

// One store operation ("insert", "get", "list", "write") on database `db` ("sqlite3", "mysql",
// "postgres"); `code` the application code of its error, 0 on success.
void StoreOperation(std::string_view operation, std::string_view db, int code, double seconds);
// The rows of one group commit.
void GroupCommit(std::size_t rows);

// --- Platform and operations service -------------------------------------------------------------

// One call to a platform service ("core", "tenant", "flow", "flowEngine", or "operations" for the
// operations service) and its method; `ok` false when it failed.
void PlatformCall(std::string_view service, std::string_view method, bool ok, double seconds);

// --- Background work -----------------------------------------------------------------------------

// One reload: `origin` as Driver::Reload takes it ("grpc": a start stream, "": the route, "cron":
// the auto reload).
void Reload(std::string_view origin, bool ok, double seconds);
// Event-flow triggers running (+1/-1), and one refused because the limit was reached.
void EventTriggersInFlight(int delta);
void EventTriggerRefused();
// One driver event stored.
void EventStored();
// One archive or clean run ("archive" or "clean") over instructs it found: timed from its making;
// ok with the rows it moved or deleted once Done is called, failed when destroyed without it.
class ArchiveRun {
 public:
  explicit ArchiveRun(std::string_view kind) : clean_(kind != "archive") {}
  ~ArchiveRun();
  ArchiveRun(const ArchiveRun&) = delete;
  ArchiveRun& operator=(const ArchiveRun&) = delete;
  void Done(std::int64_t rows);

 private:
  bool clean_;
  bool done_ = false;
  Stopwatch watch_;
};
// One parameter-script run: "ok", "error" or "timeout" (the time limit was hit).
void ScriptRun(std::string_view result, double seconds);

}  // namespace zolvex::metrics
