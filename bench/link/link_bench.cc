// Driver-link benchmarks. Every figure is measured in this run; the round trips are compared with
// a bare gRPC bidirectional echo (same messages, same concurrency, no registry) measured in the
// same run.
//
//   connections  N simulated driver processes (a child process running the simulator, each its
//                own connection) with all seven streams and heartbeats every 5 s: time to admit
//                all of them and the service's resident memory per connected process.
//   roundtrip    GrpcRun through the registry against an echoing simulated driver on loopback at
//                each concurrency, against the bare echo at the same concurrency; then both
//                paced at a fixed rate (open loop) for the latency at a steady load.
//   churn        processes connecting and disconnecting while round trips run; afterwards the
//                registry entries, waiting requests and stream reactors left behind are counted.

#include <fmt/format.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "common/runtime.h"
#include "driver/driver.grpc.pb.h"
#include "grpc/chain.h"
#include "grpc/server.h"
#include "link/driver_service.h"
#include "link/envelope.h"
#include "link/link.h"
#include "link/provider.h"
#include "link/stream_endpoint.h"
#include "link/testing/sim_driver.h"
#include "tests/process.h"

namespace zolvex::link::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads this process's own resident set from /proc, so a child process is not counted. The label
// is six characters long; stol skips the blanks after it and stops at the unit, so "VmRSS:   2048
// kB" gives 2048. Returns 0 if the line is absent.
long RssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The allocator's own figures when the binary runs on tcmalloc, as the service does in release
// builds: bytes handed out and not given back (live heap), as opposed to the resident set, which
// also holds free memory the allocator keeps and every thread's stack.
extern "C" int MallocExtension_GetNumericProperty(const char* property, size_t* value)
    __attribute__((weak));
// Weak like the declaration above: when the binary is linked without an allocator that defines it,
// the symbol's address is null, so callers must test it before calling.
extern "C" void MallocExtension_ReleaseFreeMemory() __attribute__((weak));

// Returns -1 when the allocator offers no such figure. Connections prints that value as it stands,
// and the difference between two such readings is then 0.
long HeapKiB() {
  size_t bytes = 0;
  if (MallocExtension_GetNumericProperty == nullptr ||
      !MallocExtension_GetNumericProperty("generic.current_allocated_bytes", &bytes)) {
    return -1;
  }
  return static_cast<long>(bytes / 1024);
}

// Polls from the calling thread every 10 ms, so a result can be seen up to about that much late.
// The condition is tested before the deadline, so it is evaluated at least once even with a zero
// limit. It blocks, so it belongs on a benchmark's own thread and not in a coroutine on a runtime.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Gives the same group for whatever instance is asked for, without suspending, so admitting a
// simulated process costs no real lookup in these figures.
class BenchInstances final : public InstanceLookup {
 public:
  asio::awaitable<Result<InstanceInfo>> Find(Ctx, std::string, std::string) override {
    co_return InstanceInfo{.group_id = "bench"};
  }
};

// The link's service: registry, stream endpoints and heartbeat on a loopback port.
class LinkService {
 public:
  explicit LinkService(std::size_t threads) : runtime_(threads) {
    runtime_.Start();
    // Port 0 lets the system pick a free port, which is why Target() asks the running server for
    // the number instead of reading these options.
    grpcsrv::GrpcServerOptions options{.host = "127.0.0.1", .port = 0};
    options.shutdown_grace = 500ms;
    chain_ = std::move(*grpcsrv::UnaryChain::Create(runtime_, options, {}));
    DriverHandlers handlers;
    FillDriverHandlers(handlers, link_, runtime_, instances_, reloader_);
    service_ = std::make_unique<DriverGrpcService>(*chain_, std::move(handlers));
    server_ = std::move(*grpcsrv::Server::Create(options, {service_.get()}));
  }
  ~LinkService() {
    server_->Stop();
    link_.Close();  // the streams' admissions and reloads end before what they use goes
  }

  std::string Target() const { return fmt::format("127.0.0.1:{}", server_->Port()); }
  Link& link() { return link_; }
  Runtime& runtime() { return runtime_; }

 private:
  // Declaration order matters: members are destroyed in reverse, so the server goes before the
  // service it was given, the service before its chain, and the link and runtime last, after what
  // was built on them.
  Runtime runtime_;
  Link link_;
  BenchInstances instances_;
  UnconfiguredGroupReloader reloader_;
  std::unique_ptr<grpcsrv::UnaryChain> chain_;
  std::unique_ptr<DriverGrpcService> service_;
  std::unique_ptr<grpcsrv::Server> server_;
};

// ---- bare echo: RunResult in, RunRequest with the same id and bytes out -------------------------

class EchoReactor final : public grpc::ServerBidiReactor<driver::RunResult, driver::RunRequest> {
 public:
  // The first read is started here; each successful OnReadDone then starts the next, so one read
  // at a time fills in_.
  EchoReactor() { StartRead(&in_); }

  // A false ok means no more messages will come. If a write is still in flight the stream must not
  // be finished yet, so ended_ is left for OnWriteDone to act on; otherwise the stream finishes
  // here. Exactly one of the two paths calls Finish.
  void OnReadDone(bool ok) override {
    if (!ok) {
      std::unique_lock lock(mu_);
      ended_ = true;
      if (!writing_) {
        lock.unlock();
        Finish(grpc::Status::OK);
      }
      return;
    }
    driver::RunRequest out;
    out.set_request(in_.request());
    out.set_command(in_.message());
    const driver::RunRequest* next = nullptr;
    {
      std::lock_guard lock(mu_);
      // gRPC allows one outstanding write per stream, so replies queue here and a write is started
      // only if none is running. The message must stay at its address until OnWriteDone: it
      // remains at the front meanwhile, and push_back on a deque does not move existing elements.
      queue_.push_back(std::move(out));
      if (!writing_) {
        writing_ = true;
        next = &queue_.front();
      }
    }
    if (next) StartWrite(next);
    // Id and bytes were copied into the reply above, so in_ may be overwritten now. Reading goes
    // on without waiting for the write, which lets several messages of one stream be in progress
    // at once.
    StartRead(&in_);
  }

  void OnWriteDone(bool ok) override {
    const driver::RunRequest* next = nullptr;
    bool finish = false;
    {
      std::lock_guard lock(mu_);
      // The front element is the message just written, and only now may it be freed. With three
      // replies queued, each completion drops one and starts the next; writing_ falls to false
      // when the queue is empty or a write failed.
      queue_.pop_front();
      if (!queue_.empty() && ok) {
        next = &queue_.front();
      } else {
        writing_ = false;
        // If reading ended while this write was running, OnReadDone left the finishing to this
        // point, so replies already queued go out first as long as writes succeed.
        finish = ended_;
      }
    }
    if (next) StartWrite(next);
    if (finish) Finish(grpc::Status::OK);
  }

  // gRPC calls this last, once no other callback of the reactor will run, so the object made with
  // new in RunStream can delete itself here.
  void OnDone() override { delete this; }

 private:
  driver::RunResult in_;
  std::mutex mu_;
  std::deque<driver::RunRequest> queue_;
  bool writing_ = false;
  bool ended_ = false;
};

// Only RunStream is implemented, so drivers pointed at this service must open just the run stream,
// as the two echo measurements do through options.streams.
class EchoService final : public driver::DriverService::CallbackService {
 public:
  grpc::ServerBidiReactor<driver::RunResult, driver::RunRequest>* RunStream(
      grpc::CallbackServerContext*) override {
    return new EchoReactor();
  }
};

// ---- measurements
// ----------------------------------------------------------------------------------

struct Figures {
  std::size_t done = 0;
  std::size_t failed = 0;
  double seconds = 0;
  std::vector<double> latencies_us;

  // Counts answered requests only; failed ones do not raise the rate.
  double PerSecond() const { return seconds > 0 ? done / seconds : 0; }
  // Takes the sample at the rounded-down rank, without interpolation: with 1000 samples, p = 0.99
  // gives 0.99 * 999 = 989.01, so index 989 of the sorted values. It sorts the samples in place,
  // which is why it is not const, and returns 0 when there are none.
  double Percentile(double p) {
    if (latencies_us.empty()) return 0;
    std::sort(latencies_us.begin(), latencies_us.end());
    std::size_t i =
        std::min(latencies_us.size() - 1, static_cast<std::size_t>(p * (latencies_us.size() - 1)));
    return latencies_us[i];
  }
};

// Collects results from coroutines that may run on different runtime threads. RunCaller adds once,
// at its end, so the lock is not taken inside its measured loop; PacedCall adds once per request,
// after its latency has been taken.
struct Recorder {
  std::mutex mu;
  Figures figures;
  void Add(std::size_t ok, std::size_t failed, std::vector<double>& latencies) {
    std::lock_guard lock(mu);
    figures.done += ok;
    figures.failed += failed;
    figures.latencies_us.insert(figures.latencies_us.end(), latencies.begin(), latencies.end());
  }
};

// Must remain valid JSON: the registry runs send it as text, but the echo runs parse it to build
// their envelope.
const std::string kCommand = R"({"name":"read","params":{"address":40001,"count":2}})";

// One caller: GrpcRun in a loop until `until`, each with a 10 s limit.
asio::awaitable<void> RunCaller(Link& link, std::vector<std::string> services,
                                Clock::time_point until, Recorder& recorder, std::atomic<int>& left,
                                std::size_t seed) {
  std::vector<double> latencies;
  std::size_t ok = 0;
  std::size_t failed = 0;
  // Starting at the seed spreads the callers over the services: with five services, caller 7
  // begins at index 2 and moves on by one each turn. The deadline is checked only between
  // requests, so the last one may end after it.
  for (std::size_t i = seed; Clock::now() < until; ++i) {
    auto began = Clock::now();
    const std::string& service = services[i % services.size()];
    // Named first: an aggregate built inside the co_await is freed at the wrong address by GCC 12.
    link::RunRequest request{"P", service, "t", "d", "sn", kCommand};
    auto got = co_await link.GrpcRun(Ctx().WithTimeout(10s), std::move(request));
    if (got) {
      ++ok;
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
    } else {
      ++failed;
    }
  }
  recorder.Add(ok, failed, latencies);
  // This must come after Add. The waiting function takes the figures as soon as the count reaches
  // zero, and the recorder and the counter both live on its stack.
  left.fetch_sub(1);
}

Figures RegistryRoundTrips(LinkService& service, const std::vector<std::string>& services,
                           int concurrency, std::chrono::milliseconds length) {
  Recorder recorder;
  std::atomic<int> left{concurrency};
  auto began = Clock::now();
  auto until = began + length;
  for (int i = 0; i < concurrency; ++i) {
    // The coroutines get references to recorder and left in this frame, so the function has to
    // outlast them. The 60 s margin below is far above the 10 s limit of a request started just
    // before the deadline.
    asio::co_spawn(service.runtime().Executor(),
                   RunCaller(service.link(), services, until, recorder, left, i), asio::detached);
  }
  WaitUntil([&] { return left.load() == 0; }, length + 60s);
  // Time runs to the end of the last request, not to the nominal length, so the rate also accounts
  // for requests that finished late.
  recorder.figures.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  return std::move(recorder.figures);
}

// Open loop at a fixed rate: request k starts at began + k / rate whatever the earlier ones do,
// and its latency counts from that scheduled time, so a stall shows in every request it delays.
asio::awaitable<void> PacedCall(Link& link, Clock::time_point scheduled, Recorder& recorder,
                                std::atomic<int>& left) {
  link::RunRequest request{"P", "A", "t", "d", "sn", kCommand};
  auto got = co_await link.GrpcRun(Ctx().WithTimeout(10s), std::move(request));
  std::vector<double> latency;
  if (got) {
    latency.push_back(std::chrono::duration<double, std::micro>(Clock::now() - scheduled).count());
  }
  recorder.Add(got ? 1 : 0, got ? 0 : 1, latency);
  left.fetch_sub(1);
}

asio::awaitable<void> Pace(Link& link, Clock::time_point began, std::chrono::nanoseconds interval,
                           int total, Recorder& recorder, std::atomic<int>& left) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (int k = 0; k < total; ++k) {
    Clock::time_point scheduled = began + k * interval;
    // An absolute time keeps delays from adding up: at 1000 per second, request 250 is due 250 ms
    // after the start however late request 249 was. If the time has already passed the wait ends
    // at once, so a late schedule catches up in a burst.
    timer.expires_at(scheduled);
    co_await timer.async_wait(asio::use_awaitable);
    // Spawned rather than awaited, so a slow answer does not hold back the next request.
    asio::co_spawn(executor, PacedCall(link, scheduled, recorder, left), asio::detached);
  }
}

Figures PacedRegistryRoundTrips(LinkService& service, double rate,
                                std::chrono::milliseconds length) {
  Recorder recorder;
  int total = static_cast<int>(rate * length.count() / 1000.0);
  // Holds the full number from the start, including requests not yet spawned, so it cannot reach
  // zero while Pace still has some to issue. A rate of 1000 over 3000 ms gives 3000.
  std::atomic<int> left{total};
  // Divides by the rate, so the rate must be above zero; RoundTrip skips the paced runs otherwise.
  auto interval = std::chrono::nanoseconds(static_cast<long long>(1e9 / rate));
  auto began = Clock::now() + 10ms;
  asio::co_spawn(service.runtime().Executor(),
                 Pace(service.link(), began, interval, total, recorder, left), asio::detached);
  WaitUntil([&] { return left.load() == 0; }, length + 60s);
  recorder.figures.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  return std::move(recorder.figures);
}

// The bare echo at the same rate: a sending thread keeps the schedule, the driver's receive side
// takes the latency of each message from its scheduled time.
Figures PacedEchoRoundTrips(Runtime& timers, const std::string& target, double rate,
                            std::chrono::milliseconds length) {
  int total = static_cast<int>(rate * length.count() / 1000.0);
  auto interval = std::chrono::nanoseconds(static_cast<long long>(1e9 / rate));
  std::vector<Clock::time_point> scheduled(total);
  // One slot per message, indexed by its id and sized beforehand, so the callback writes its slot
  // without a lock. The value -1 marks a message that has no reply.
  std::vector<double> latencies(total, -1);
  std::atomic<int> left{total};
  std::string envelope = EncodeEnvelope(200, "", nlohmann::json::parse(kCommand));
  testing::SimOptions options;
  options.identity = {
      .project_id = "P", .driver_id = "echo", .driver_name = "echo", .service_id = "echo"};
  options.streams = {StreamKind::kRun};
  options.on_request = [&](StreamKind, const std::string& id, const std::string&) {
    std::size_t k = std::stoul(id);
    latencies[k] = std::chrono::duration<double, std::micro>(Clock::now() - scheduled[k]).count();
    left.fetch_sub(1);
  };
  // Declared after the vectors and the counter its callback refers to, so it is destroyed before
  // them.
  testing::SimDriver driver(options, testing::OwnChannel(target), timers);
  auto began = Clock::now() + 10ms;
  // The whole schedule is filled in before the first send, because the callback reads scheduled[k]
  // on another thread as soon as a reply arrives.
  for (int k = 0; k < total; ++k) scheduled[k] = began + k * interval;
  std::size_t failed = 0;
  for (int k = 0; k < total; ++k) {
    std::this_thread::sleep_until(scheduled[k]);
    if (!driver.Answer(StreamKind::kRun, std::to_string(k), envelope)) {
      ++failed;
      // No reply will come for a refused send, so it is counted down here; otherwise the wait
      // below would run to its limit.
      left.fetch_sub(1);
    }
  }
  WaitUntil([&] { return left.load() == 0; }, 60s);
  Figures figures;
  figures.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  figures.failed = failed;
  for (double latency : latencies) {
    // Slots without a reply are left out of both the count and the percentiles.
    if (latency < 0) continue;
    ++figures.done;
    figures.latencies_us.push_back(latency);
  }
  return figures;
}

// The bare echo at the same concurrency: each caller keeps one message in flight.
Figures EchoRoundTrips(Runtime& timers, const std::string& target, int concurrency,
                       std::chrono::milliseconds length) {
  struct Caller {
    Clock::time_point began;
    std::size_t seq = 0;
    std::vector<double> latencies;
  };
  std::vector<Caller> callers(concurrency);
  std::atomic<int> left{concurrency};
  std::atomic<std::size_t> failed{0};
  Clock::time_point until;
  testing::SimDriver* driver_ptr = nullptr;
  std::string envelope = EncodeEnvelope(200, "", nlohmann::json::parse(kCommand));

  testing::SimOptions options;
  options.identity = {
      .project_id = "P", .driver_id = "echo", .driver_name = "echo", .service_id = "echo"};
  options.streams = {StreamKind::kRun};
  options.on_request = [&](StreamKind, const std::string& id, const std::string&) {
    // Ids are "caller:sequence", so "12:3" belongs to callers[12]. Since a caller has one message
    // in flight, its state is touched by one reply at a time and needs no lock.
    std::size_t index = std::stoul(id.substr(0, id.find(':')));
    Caller& caller = callers[index];
    auto now = Clock::now();
    caller.latencies.push_back(
        std::chrono::duration<double, std::micro>(now - caller.began).count());
    // The reply that arrives after the deadline is still recorded, then the caller stops sending
    // and leaves the count.
    if (now >= until) {
      left.fetch_sub(1);
      return;
    }
    // Set before sending, since the reply can arrive before Answer returns.
    caller.began = now;
    if (!driver_ptr->Answer(StreamKind::kRun, fmt::format("{}:{}", index, ++caller.seq),
                            envelope)) {
      failed.fetch_add(1);
      left.fetch_sub(1);
    }
  };
  testing::SimDriver driver(options, testing::OwnChannel(target), timers);
  // The callback had to be in the options before the driver existed, so it reaches the driver
  // through this pointer. Both the pointer and until are set before the first message goes out,
  // and the echo sends nothing unprompted.
  driver_ptr = &driver;
  auto began = Clock::now();
  until = began + length;
  for (int i = 0; i < concurrency; ++i) {
    callers[i].began = Clock::now();
    (void)driver.Answer(StreamKind::kRun, fmt::format("{}:0", i), envelope);
  }
  WaitUntil([&] { return left.load() == 0; }, length + 60s);
  Figures figures;
  figures.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  figures.failed = failed.load();
  for (Caller& caller : callers) {
    figures.done += caller.latencies.size();
    figures.latencies_us.insert(figures.latencies_us.end(), caller.latencies.begin(),
                                caller.latencies.end());
  }
  return figures;
}

void RoundTrip(const std::vector<int>& concurrencies, double rate, std::chrono::milliseconds length,
               std::size_t threads) {
  LinkService service(threads);
  // The simulated drivers get a runtime of their own, so they do not take up the threads given to
  // the service's runtime.
  Runtime timers(1);
  timers.Start();
  testing::SimOptions sim;
  sim.identity = {
      .project_id = "P", .driver_id = "bench", .driver_name = "bench", .service_id = "A"};
  sim.streams = {StreamKind::kRun};
  testing::SimDriver driver(sim, testing::OwnChannel(service.Target()), timers);
  // Requests to a service that is not yet registered would count as failures, so the runs wait for
  // the entry. This driver opens one stream, so the registry is asked instead of waiting for seven
  // streams.
  WaitUntil([&] { return bool(LinkParts::Registry(service.link()).GetServiceById("P", "A")); },
            10s);

  EchoService echo;
  grpcsrv::GrpcServerOptions echo_options{.host = "127.0.0.1", .port = 0};
  auto echo_server = std::move(*grpcsrv::Server::Create(echo_options, {&echo}));
  std::string echo_target = fmt::format("127.0.0.1:{}", echo_server->Port());

  fmt::print("\nround trips ({} s each, {} service threads)\n", length.count() / 1000.0, threads);
  fmt::print("{:>9} | {:>12} {:>9} {:>9} | {:>12} {:>9} {:>9} | {:>6}\n", "in flight", "registry/s",
             "p50 us", "p99 us", "bare echo/s", "p50 us", "p99 us", "ratio");
  // The two runs of a row follow one another, so they do not compete for the processor. A ratio of
  // 0.50 means the registry path reached half the rate of the bare echo.
  for (int c : concurrencies) {
    Figures reg = RegistryRoundTrips(service, {"A"}, c, length);
    Figures bare = EchoRoundTrips(timers, echo_target, c, length);
    fmt::print(
        "{:>9} | {:>12.0f} {:>9.0f} {:>9.0f} | {:>12.0f} {:>9.0f} {:>9.0f} | {:>6.2f}"
        "   (failed: {} / {})\n",
        c, reg.PerSecond(), reg.Percentile(0.5), reg.Percentile(0.99), bare.PerSecond(),
        bare.Percentile(0.5), bare.Percentile(0.99),
        bare.PerSecond() > 0 ? reg.PerSecond() / bare.PerSecond() : 0, reg.failed, bare.failed);
  }
  if (rate > 0) {
    Figures reg = PacedRegistryRoundTrips(service, rate, length);
    Figures bare = PacedEchoRoundTrips(timers, echo_target, rate, length);
    fmt::print("\npaced at {:.0f} round trips/s (open loop, latency from the scheduled start)\n",
               rate);
    fmt::print("{:>9} | {:>9} {:>9} {:>9} {:>9} | {:>7}\n", "", "done", "p50 us", "p99 us",
               "p99.9 us", "failed");
    for (auto* row : {&reg, &bare}) {
      fmt::print("{:>9} | {:>9} {:>9.0f} {:>9.0f} {:>9.0f} | {:>7}\n",
                 row == &reg ? "registry" : "bare echo", row->done, row->Percentile(0.5),
                 row->Percentile(0.99), row->Percentile(0.999), row->failed);
    }
  }
  echo_server->Stop();
}

void Connections(const std::string& self, int processes, std::size_t threads) {
  LinkService service(threads);
  std::this_thread::sleep_for(500ms);
  // Baseline with the service running and no process connected; the later figures are differences
  // from it.
  long before = RssKiB();
  long heap_before = HeapKiB();
  auto began = Clock::now();
  // The simulator runs in a child so that its memory stays out of this process's figures. The
  // clock is already running, so the admission time includes starting the child.
  zolvex::testing::Process child(
      self, {"--sim", "--target", service.Target(), "--count", std::to_string(processes),
             "--project", "P", "--heartbeat", "5", "--quiet", "--rule", "echo"});
  // Both conditions are needed: an entry may exist before all streams of its process are open. For
  // 1000 processes this waits for 1000 entries and 7000 streams.
  bool admitted = WaitUntil(
      [&] {
        return LinkParts::Registry(service.link()).ServiceCount() ==
                   static_cast<std::size_t>(processes) &&
               LiveStreams() == 7L * processes;
      },
      std::chrono::minutes(10));
  double admit_s = std::chrono::duration<double>(Clock::now() - began).count();
  std::this_thread::sleep_for(6s);  // one heartbeat round
  long after = RssKiB();
  long heap_after = HeapKiB();
  // Called after both readings above, so they still include what the allocator keeps; only the
  // trimmed figure shows the resident set without it.
  if (MallocExtension_ReleaseFreeMemory != nullptr) MallocExtension_ReleaseFreeMemory();
  long trimmed = RssKiB();
  fmt::print("\nconnections: {} processes x 7 streams {}\n", processes,
             admitted ? "admitted" : "NOT all admitted");
  fmt::print("  admitted in {:.2f} s ({:.0f} processes/s); entries {}, stream reactors {}\n",
             admit_s, processes / admit_s, LinkParts::Registry(service.link()).ServiceCount(),
             LiveStreams());
  fmt::print("  service RSS {} KiB -> {} KiB: {:.1f} KiB per connected process\n", before, after,
             static_cast<double>(after - before) / processes);
  fmt::print("  live heap {} KiB -> {} KiB: {:.1f} KiB per connected process\n", heap_before,
             heap_after, static_cast<double>(heap_after - heap_before) / processes);
  fmt::print("  RSS after returning free memory to the system: {} KiB: {:.1f} KiB per process\n",
             trimmed, static_cast<double>(trimmed - before) / processes);
  child.Signal(SIGTERM);
  child.Wait(60s);
  // The child's exit does not mean the service has finished with its streams, so the leftovers are
  // counted only after they are gone or 60 s have passed.
  WaitUntil([&] { return LiveStreams() == 0; }, 60s);
  fmt::print("  after the processes left: entries {}, stream reactors {}\n",
             LinkParts::Registry(service.link()).ServiceCount(), LiveStreams());
}

void Churn(std::chrono::milliseconds length, std::size_t threads) {
  LinkService service(threads);
  Runtime timers(1);
  timers.Start();
  auto options_for = [](std::string id) {
    testing::SimOptions sim;
    sim.identity = {.project_id = "P",
                    .driver_id = "bench",
                    .driver_name = "bench",
                    .service_id = std::move(id)};
    return sim;
  };
  auto stable = std::make_unique<testing::SimDriver>(options_for("stable"),
                                                     testing::OwnChannel(service.Target()), timers);
  // The default options open seven streams, and the churn starts once the stable process has them
  // all. LiveStreams takes no service argument, so this exact comparison also relies on no streams
  // remaining from an earlier benchmark.
  WaitUntil([&] { return LiveStreams() == 7; }, 10s);

  std::atomic<bool> stop{false};
  std::atomic<std::size_t> cycles{0};
  std::vector<std::thread> churners;
  for (int t = 0; t < 4; ++t) {
    churners.emplace_back([&, t] {
      // Each thread reuses one id for all its cycles, so a new connection can meet the remains of
      // the previous one. At 20 ms or more per cycle, the bound of 100000 is reached after 2000 s
      // at the earliest.
      for (std::size_t i = 0; !stop.load() && i < 100000; ++i) {
        testing::SimDriver driver(options_for(fmt::format("churn-{}", t)),
                                  testing::OwnChannel(service.Target()), timers);
        std::this_thread::sleep_for(20ms);
        if (i % 2 == 1) driver.Cancel();  // half of them vanish instead of closing
        cycles.fetch_add(1);
      }
    });
  }
  // One turn in five goes to the stable process; the others aim at processes that come and go, so
  // failures are expected here.
  Figures figures = RegistryRoundTrips(
      service, {"stable", "churn-0", "churn-1", "churn-2", "churn-3"}, 64, length);
  // Churners must be joined before counting, since each may still hold a live driver; after that
  // only the stable process's seven streams should remain.
  stop = true;
  for (auto& t : churners) t.join();
  WaitUntil([&] { return LiveStreams() == 7; }, 30s);
  fmt::print(
      "\nchurn: {} connect/disconnect cycles in {:.1f} s with 64 callers: {} round trips "
      "answered, {} failed (process gone)\n",
      cycles.load(), figures.seconds, figures.done, figures.failed);
  fmt::print(
      "  left behind: entries {} (expected 1: the stable process), waiting requests {}, "
      "stream reactors {} (expected 7)\n",
      LinkParts::Registry(service.link()).ServiceCount(),
      LinkParts::Registry(service.link()).PendingCount(), LiveStreams());
  // Ends the stable process while the service still runs, so that its removal can be counted too.
  stable.reset();
  WaitUntil([&] { return LiveStreams() == 0; }, 30s);
  fmt::print("  after the stable process left: entries {}, stream reactors {}\n",
             LinkParts::Registry(service.link()).ServiceCount(), LiveStreams());
}

}  // namespace
}  // namespace zolvex::link::bench

int main(int argc, char** argv) {
  using namespace zolvex::link;
  // Handled before the normal options because Connections starts this same binary as its
  // simulator. Shifting the arguments by one makes "--sim" take the place of the program name.
  if (argc > 1 && std::string_view(argv[1]) == "--sim") {
    return testing::RunDriverSim(argc - 1, argv + 1);
  }
  // A write to a connection whose peer has gone would otherwise end the process, and the
  // benchmarks disconnect drivers on purpose.
  signal(SIGPIPE, SIG_IGN);
  CLI::App cli{"Driver-link benchmarks: connections, round trips against a bare gRPC echo, churn",
               "link_bench"};
  int processes = 1000;
  double seconds = 3;
  std::vector<int> concurrencies{1, 64, 1024};
  double rate = 1000;
  std::size_t threads = 2;
  bool no_connections = false, no_roundtrip = false, no_churn = false;
  cli.add_option("--processes", processes, "simulated processes for the connection figures")
      ->capture_default_str();
  cli.add_option("--seconds", seconds, "length of each round-trip run")->capture_default_str();
  // A list such as 1,64 gives two rows, each with a registry run and an echo run of the full
  // length.
  cli.add_option("--concurrency", concurrencies, "requests in flight, one run each")
      ->delimiter(',')
      ->capture_default_str();
  cli.add_option("--rate", rate, "round trips per second of the paced run (0: none)")
      ->capture_default_str();
  cli.add_option("--threads", threads, "threads of the service's runtime")->capture_default_str();
  cli.add_flag("--no-connections", no_connections);
  cli.add_flag("--no-roundtrip", no_roundtrip);
  cli.add_flag("--no-churn", no_churn);
  CLI11_PARSE(cli, argc, argv);

  auto length = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  if (!no_roundtrip) bench::RoundTrip(concurrencies, rate, length, threads);
  if (!no_churn) bench::Churn(length, threads);
  if (!no_connections) bench::Connections("/proc/self/exe", processes, threads);
  return 0;
}
