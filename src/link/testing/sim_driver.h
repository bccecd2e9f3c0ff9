#pragma once

// SimDriver: a simulated driver process on the gRPC callback API. It opens any subset of the seven
// streams with the hex identity metadata, answers every request it receives by a rule (echo the
// payload as "result" with code 200, fail with a code and text, answer after a delay, never
// answer; one rule for every kind or one per kind, optionally failing the first N requests of a
// kind before the rule applies), can answer held requests later by hand, and sends heartbeats.
// Used by the driver-sim tool, the link's tests and its benchmarks.
//
// Thread-safe. Destroying it closes its streams and waits (bounded) until they are done.

#include <grpcpp/grpcpp.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/runtime.h"
#include "driver/driver.grpc.pb.h"
#include "link/metadata.h"
#include "link/stream_kind.h"

namespace zolvex::link::testing {

enum class AnswerRule { kEcho, kFail, kDelay, kNever };

struct AnswerOptions {
  AnswerRule rule = AnswerRule::kEcho;
  int fail_code = 500;
  std::string fail_text = "simulated failure";
  std::chrono::milliseconds delay{0};  // kDelay: echo after this long
  // The first `fail_times` requests of the kind fail (fail_code, fail_text) whatever the rule;
  // the later ones are answered by the rule. A retrying caller sees N failures, then success.
  int fail_times = 0;
};

struct SimOptions {
  MetaData identity;
  std::vector<StreamKind> streams = AllKinds();
  // How requests of a kind without an entry in `answer_by_kind` are answered.
  AnswerOptions answer;
  std::map<StreamKind, AnswerOptions> answer_by_kind;
  // Receives one line per request received and per heartbeat answer; null: silent.
  std::function<void(const std::string&)> print;
  // Print request payloads whole instead of their first 200 bytes.
  bool full_payload = false;
  // When set, every request goes here instead of the answer rule (and is not kept for Requests);
  // the hook answers through Answer(). Called on a gRPC thread; must not block.
  std::function<void(StreamKind, const std::string& request_id, const std::string& payload)>
      on_request;
  // Reports a status line (CommandLog) for every run, tag write and batch run it answers: the
  // request's serial number, status "success" ("fail" under the fail rule), the time of the answer.
  bool command_log = false;
  // Never reads what the service sends (a driver that has stopped reading).
  bool no_read = false;

  static std::vector<StreamKind> AllKinds();
  // The answer options of `kind`: its own entry, else `answer`.
  const AnswerOptions& AnswerFor(StreamKind kind) const;
};

// Reads driver-sim's answer rules into `options`, whose `answer` holds the fail code, fail text
// and delay that every kind shares. Each item of `rules` is "RULE" (every kind) or "KIND=RULE",
// each item of `fail_times` "N" (every kind) or "KIND=N"; an item may hold several of them
// separated by commas. A kind's own item wins over an item for every kind, whatever the order;
// among items of the same scope the last wins. Fails on an unknown kind or rule or a count that is
// not a non-negative integer.
Status ParseAnswerRules(const std::vector<std::string>& rules,
                        const std::vector<std::string>& fail_times, SimOptions& options);
std::optional<AnswerRule> RuleFromName(std::string_view name);

// A request the simulator received.
struct Received {
  StreamKind kind;
  std::string request_id;
  std::string payload;  // config, command, data: the request's main byte field
  // Of a run, tag write or batch run: the target table, device ids and serial number.
  std::string table_id;
  std::vector<std::string> device_ids;
  std::string serial;
  // Of a forwarded HTTP request: the headers it carried (a JSON object of name to values).
  std::string headers;
  bool failed = false;  // answered (or to be answered) with a failure
};

// The hex text of `text`'s bytes, as identity metadata travels.
std::string HexText(std::string_view text);
// "schema", "start", "run", "writeTag", "batchRun", "debug", "httpProxy".
std::string_view KindName(StreamKind kind);
std::optional<StreamKind> KindFromName(std::string_view name);

// TLS of a simulated driver's connection: PEM texts. Empty `cert`/`key`: no client certificate.
struct ChannelTls {
  std::string ca;    // CA certificates that sign the service's certificate
  std::string cert;  // the driver's certificate chain
  std::string key;   // the driver's private key
};

// A channel to `target` with a connection of its own (not shared with other channels), over TLS
// when `tls` is given.
std::shared_ptr<grpc::Channel> OwnChannel(const std::string& target,
                                          const std::optional<ChannelTls>& tls = std::nullopt);

class SimDriver {
 public:
  // Opens the streams on `channel`. `timers` runs the delayed answers and must outlive this.
  SimDriver(SimOptions options, std::shared_ptr<grpc::Channel> channel, Runtime& timers);
  ~SimDriver();
  SimDriver(const SimDriver&) = delete;
  SimDriver& operator=(const SimDriver&) = delete;

  const MetaData& Identity() const { return options_.identity; }
  const SimOptions& Options() const { return options_; }

  // Half-closes the stream of `kind` and waits (at most `limit`) until the service ended it.
  bool CloseStream(StreamKind kind, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Half-closes every stream and waits (at most `limit`) for their ends.
  bool Close(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The status the stream of `kind` ended with; nullopt while it is open.
  std::optional<grpc::Status> StreamStatus(StreamKind kind);
  // Waits (at most `limit`) until the stream of `kind` has ended.
  bool WaitStream(StreamKind kind, std::chrono::milliseconds limit);
  // Cancels every stream at once (as a vanished process would leave them).
  void Cancel();
  // True once every stream is done.
  bool AllDone();
  // The streams that are still open.
  std::size_t OpenStreams();

  // Requests received so far, in arrival order.
  std::vector<Received> Requests();
  // Waits (at most `limit`) until `count` requests have been received.
  bool WaitRequests(std::size_t count, std::chrono::milliseconds limit);
  // Sends the result `envelope` for `request_id` on the stream of `kind`.
  Status Answer(StreamKind kind, const std::string& request_id, std::string envelope);

  // One blocking heartbeat; `with_project` sends the project id, else an empty one.
  Result<driver::HealthCheckResponse> Heartbeat(
      bool with_project = true, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // One heartbeat without waiting; the answer is printed.
  void HeartbeatAsync(bool with_project = true);
  // Why this process has lost its place at the service and should connect again, or nullopt:
  // a stream ended with ABORTED (another connection took the identity over: "connected again")
  // or UNAVAILABLE (the connection is gone), or a heartbeat sent at least a second after the
  // streams were opened was answered SERVICE_UNKNOWN (the service dropped the entry).
  std::optional<std::string> Lost();

  // One Event call carrying `payload` (the event's JSON) under the driver's project, without
  // waiting; the outcome is printed.
  void EventAsync(std::string payload);

  class StreamBase;

 private:
  friend class StreamBase;
  void OnRequest(Received request);
  // Reports a status line for the command with serial number `serial` (CommandLog).
  void SendCommandLog(const std::string& serial, const std::string& status);
  void Print(const std::string& line);
  void StreamDone();

  SimOptions options_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<driver::DriverService::Stub> stub_;
  Runtime& timers_;
  std::vector<std::shared_ptr<StreamBase>> streams_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> received_;
  std::size_t done_ = 0;
  // Requests received per kind (for AnswerOptions::fail_times).
  std::array<std::atomic<int>, kStreamKinds> seen_{};
  // When the streams were opened, and whether a heartbeat sent well after that was answered
  // SERVICE_UNKNOWN (shared with heartbeat completions, which may outlive this).
  std::chrono::steady_clock::time_point opened_ = std::chrono::steady_clock::now();
  std::shared_ptr<std::atomic<bool>> unknown_ = std::make_shared<std::atomic<bool>>(false);
  // Notes a heartbeat answer sent at `sent`.
  void NoteHeartbeat(const driver::HealthCheckResponse& response,
                     std::chrono::steady_clock::time_point sent);
};

// The command line of the driver-sim tool; returns the process's exit status.
int RunDriverSim(int argc, char** argv);

}  // namespace zolvex::link::testing
