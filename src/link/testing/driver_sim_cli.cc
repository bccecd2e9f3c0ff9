// The command line of the driver-sim tool.

#include <fmt/format.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "common/ids.h"
#include "link/testing/sim_driver.h"

namespace zolvex::link::testing {
namespace {

// Turns the command line into a fleet of SimDriver objects and keeps it running until a stop
// signal or the time limit. RunDriverSim gathers the flags in one SimOptions, gives every process
// a copy with its own identity, and opens a channel for each. Heartbeats and events then run as
// coroutines on the runtime, while Reconnect swaps lost drivers on a separate thread; all of them
// reach the drivers under the fleet's mutex. Stop signals are blocked before any thread starts,
// and shutdown ends the users of the fleet before the drivers are destroyed.
constexpr std::string_view kDescription =
    R"(driver-sim: simulated driver processes for the driver management service.

Each simulated process opens its own connection to the service, sends its identity (project,
driver id, driver name, service id) as hex-encoded call metadata on every stream it opens,
answers every request it receives by the chosen rule and sends heartbeats (HealthCheck) at an
interval. Every request received and every heartbeat answer is printed on standard output,
one line each, starting with the process's service id.

Answer rules:
  echo   code 200, "result" = the request's payload (JSON when it parses, else the text;
         the schema stream answers the text "schema of <driver id>")
  fail   the code of --fail-code with the text of --fail-text
  delay  as echo, after --delay milliseconds
  never  no answer (the service's caller ends at its own time limit)

--rule RULE sets the rule of every stream; --rule KIND=RULE the rule of one stream kind
(schema, start, run, writeTag, batchRun, debug, httpProxy), which wins over --rule RULE.
Repeat the option or separate items with commas:
  --rule never --rule run=echo,writeTag=fail     runs echoed, tag writes failed, rest unanswered
--fail-times N fails the first N requests of every kind (--fail-times KIND=N: of that kind)
and answers the later ones by the kind's rule: with echo, a caller that retries sees N failures
and then a success. The count is per process and per kind, from the process's start:
  --fail-times run=2                             two failed runs, then echoes

Runs, tag writes and batch runs print their target and serial number before the payload:
  <service id> run request=<id> table=<table> devices=<id,...> serial=<no> answer=<echo|fail|none>
  payload=<command>   (on one line)

With --count N > 1 the processes get the service ids <service-id>-1 ... <service-id>-N.

A process connects again, on a new connection with all its streams, when it has lost its place at
the service: a stream ended with ABORTED (another connection announced the same identity: "the
driver connected again on another connection"), a stream ended with UNAVAILABLE (the connection
is gone, the service restarted), or a heartbeat was answered SERVICE_UNKNOWN (the service dropped
the process's entry). It waits --reconnect-min seconds before the first attempt and doubles the
wait after each further one, up to --reconnect-max; after 30 s without a loss the wait starts
over. Each attempt prints "driver-sim: <service id> reconnecting in <s> s: <reason>". Two
processes that share a service id take it from each other in turn: give each its own.
--no-reconnect keeps a process as it is after a loss.

Stops on SIGINT or SIGTERM, or after --duration seconds: closes its streams and exits 0.)";

// The comma appended to the text flushes the last item, so nothing is left over after the loop.
// Spaces are dropped wherever they stand and empty items vanish: "run, ,debug" gives "run" and
// "debug".
std::vector<std::string> SplitComma(const std::string& text) {
  std::vector<std::string> out;
  std::string item;
  for (char c : text + ",") {
    if (c == ',') {
      if (!item.empty()) out.push_back(item);
      item.clear();
    } else if (c != ' ') {
      item.push_back(c);
    }
  }
  return out;
}

// The simulated processes; the reconnecting thread replaces them while heartbeats and events go
// out on the runtime.
struct Fleet {
  // Guards the slots as well as the drivers they point to: a driver is swapped out under this
  // lock, so one reached while holding it cannot be destroyed meanwhile.
  std::mutex mu;
  std::vector<std::unique_ptr<SimDriver>> drivers;
};

// Sends the first round at once and then one per interval. HeartbeatAsync only starts the call, so
// a slow answer does not delay the other processes or the next round.
asio::awaitable<void> Heartbeats(Fleet& fleet, std::chrono::milliseconds interval,
                                 bool with_project) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  while (true) {
    {
      // Held for the round of sends alone. Keeping it across the co_await below would shut the
      // reconnecting thread out for a whole interval, and a mutex must be released by the thread
      // that took it.
      std::lock_guard lock(fleet.mu);
      for (auto& d : fleet.drivers) d->HeartbeatAsync(with_project);
    }
    timer.expires_after(interval);
    boost::system::error_code ec;
    // The error lands in `ec` instead of being thrown, so a cancelled timer ends the loop quietly.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

// Every process reports `payload` as an event every `interval` until the runtime stops.
asio::awaitable<void> Events(Fleet& fleet, std::chrono::milliseconds interval,
                             std::string payload) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  while (true) {
    {
      std::lock_guard lock(fleet.mu);
      // Each driver gets its own copy of the payload, since EventAsync takes it by value and the
      // loop needs it again next time.
      for (auto& d : fleet.drivers) d->EventAsync(payload);
    }
    timer.expires_after(interval);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

// Bounds of the wait before a reconnection. `max` must not be below `min`, or the second wait
// would come out shorter than the first; RunDriverSim sees to that.
struct Backoff {
  std::chrono::milliseconds min;
  std::chrono::milliseconds max;
};

// Replaces every process that has lost its place (SimDriver::Lost) with a fresh one on a new
// connection, after its back-off, until `stop` is set. Runs on a thread of its own: closing the
// replaced process waits for its streams.
void Reconnect(Fleet& fleet, const Backoff& backoff,
               const std::function<std::unique_ptr<SimDriver>(const SimOptions&)>& make,
               const std::atomic<bool>& stop, const std::function<void(const std::string&)>& say) {
  using Clock = std::chrono::steady_clock;
  // What is remembered about one slot of the fleet. It belongs to the index and not to the driver,
  // so the back-off survives the replacement of the driver.
  struct State {
    // Zero means that the next loss starts again at the shortest wait.
    std::chrono::milliseconds wait{0};
    std::optional<Clock::time_point> due;  // a loss seen: connect again then
    Clock::time_point last_loss{};
  };
  std::vector<State> states;
  constexpr auto kCalm = std::chrono::seconds(30);
  while (!stop) {
    // The polling step: a loss is noticed, and a due reconnection started, up to about this much
    // late.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::size_t count = 0;
    {
      std::lock_guard lock(fleet.mu);
      count = fleet.drivers.size();
    }
    // Keeps the states already there and adds fresh ones, so slot i always has states[i].
    states.resize(count);
    for (std::size_t i = 0; i < count && !stop; ++i) {
      State& state = states[i];
      const auto now = Clock::now();
      // A loss is only scheduled here and acted on in a later pass. Sleeping out the wait on the
      // spot would hold up every other slot.
      if (!state.due) {
        std::optional<std::string> lost;
        std::string id;
        {
          // The reason and the id are copied out under the lock so that the message can be
          // formatted and printed without it.
          std::lock_guard lock(fleet.mu);
          lost = fleet.drivers[i]->Lost();
          id = fleet.drivers[i]->Identity().service_id;
        }
        if (!lost) continue;
        if (now - state.last_loss > kCalm) state.wait = std::chrono::milliseconds(0);
        // With bounds of 1 s and 30 s, losses in quick succession wait 1, 2, 4, 8, 16 and then 30
        // s, the last one being 32 cut to the maximum.
        state.wait = state.wait.count() == 0 ? backoff.min : std::min(state.wait * 2, backoff.max);
        state.last_loss = now;
        state.due = now + state.wait;
        say(fmt::format("driver-sim: {} reconnecting in {:.1f} s: {}", id,
                        std::chrono::duration<double>(state.wait).count(), *lost));
        continue;
      }
      if (now < *state.due) continue;
      // Cleared before the swap, so that the next pass watches the fresh driver for a loss of its
      // own.
      state.due.reset();
      std::unique_ptr<SimDriver> old;
      SimOptions options;
      {
        std::lock_guard lock(fleet.mu);
        // The fresh driver takes over the complete options, identity included, so the service sees
        // the same service id come back.
        options = fleet.drivers[i]->Options();
      }
      // Built without the lock: opening the channel and streams must not hold up heartbeats of the
      // other processes. The old driver stays in the slot until its successor exists.
      std::unique_ptr<SimDriver> fresh = make(options);
      {
        std::lock_guard lock(fleet.mu);
        // Only the pointers change hands under the lock. The old driver is destroyed after the
        // lock is released, because its destructor may wait for seconds on streams that are slow
        // to end.
        old = std::exchange(fleet.drivers[i], std::move(fresh));
      }
      old.reset();  // closes the old streams (bounded)
      say(fmt::format("driver-sim: {} connected again", options.identity.service_id));
    }
  }
}

}  // namespace

// Returns 0 after an orderly stop and 2 for an unknown stream, a bad answer rule or an incomplete
// set of TLS files. Other argument errors, and --help, leave with the exit code CLI11 chooses.
int RunDriverSim(int argc, char** argv) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Threads inherit the mask of the thread that creates them, so this must come before the runtime
  // and the reconnecting thread start. Otherwise a SIGTERM could reach one of them and kill the
  // process instead of waking the wait at the end.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  CLI::App cli{std::string(kDescription), "driver-sim"};
  std::string target = "127.0.0.1:9595";
  int count = 1;
  std::string project = "default";
  std::string driver_id = "sim-driver";
  std::string driver_name = "模拟驱动";
  std::string service_id;
  std::string streams = "schema,start,run,writeTag,batchRun,debug,httpProxy";
  std::vector<std::string> rules = {"echo"};
  std::vector<std::string> fail_times;
  int fail_code = 500;
  std::string fail_text = "simulated failure";
  int delay_ms = 100;
  double heartbeat_s = 5;
  bool heartbeat_without_project = false;
  bool command_log = false;
  bool quiet = false;
  std::string event_payload;
  double event_s = 0;
  bool full_payload = false;
  bool no_read = false;
  bool no_reconnect = false;
  double reconnect_min_s = 1;
  double reconnect_max_s = 30;
  double duration_s = 0;
  cli.add_option("-t,--target", target, "service gRPC address host:port")->capture_default_str();
  std::string tls_ca;
  std::string tls_cert;
  std::string tls_key;
  cli.add_option("--tls-ca", tls_ca,
                 "PEM file of the CA that signs the service's certificate; connects over TLS")
      ->check(CLI::ExistingFile);
  cli.add_option("--tls-cert", tls_cert, "PEM file of the driver's client certificate")
      ->check(CLI::ExistingFile);
  cli.add_option("--tls-key", tls_key, "PEM file of the client certificate's private key")
      ->check(CLI::ExistingFile);
  cli.add_option("-n,--count", count, "number of simulated processes")
      ->check(CLI::Range(1, 100000))
      ->capture_default_str();
  cli.add_option("--project", project, "project id")->capture_default_str();
  cli.add_option("--driver-id", driver_id, "driver id (driver type)")->capture_default_str();
  cli.add_option("--driver-name", driver_name, "driver display name")->capture_default_str();
  cli.add_option("--service-id", service_id,
                 "service id (driver instance id); default: a fresh ObjectId per process");
  cli.add_option("--streams", streams,
                 "streams to open, comma-separated: schema,start,run,writeTag,batchRun,debug,"
                 "httpProxy")
      ->capture_default_str();
  cli.add_option("--rule", rules,
                 "answer rule: echo, fail, delay or never, for every stream; KIND=RULE for one "
                 "stream kind (run=fail); repeatable, comma-separated items")
      ->capture_default_str();
  cli.add_option("--fail-times", fail_times,
                 "fail the first N requests of every kind (N) or of one kind (KIND=N), then "
                 "answer by the rule; repeatable, comma-separated items");
  cli.add_option("--fail-code", fail_code, "code of the fail rule")->capture_default_str();
  cli.add_option("--fail-text", fail_text, "error text of the fail rule")->capture_default_str();
  cli.add_option("--delay", delay_ms, "milliseconds before a delay-rule answer")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  cli.add_option("--heartbeat", heartbeat_s, "seconds between heartbeats; 0: none")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  cli.add_flag("--command-log", command_log,
               "report a status line (CommandLog) for every run, tag write and batch run answered");
  cli.add_flag("--heartbeat-without-project", heartbeat_without_project,
               "send heartbeats with an empty project id");
  cli.add_option("--event", event_payload,
                 "JSON of an event to report (Event) every --event-interval seconds, e.g. "
                 "{\"table\":\"t1\",\"id\":\"d1\",\"eventId\":\"alarm\",\"data\":1}");
  cli.add_option("--event-interval", event_s, "seconds between events; 0: none")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  cli.add_flag("-q,--quiet", quiet, "print nothing but start and stop lines");
  cli.add_flag("--no-read", no_read,
               "never read what the service sends (a driver that has stopped reading)");
  cli.add_flag("--full-payload", full_payload,
               "print request payloads whole (a start configuration, say), not cut at 200 bytes");
  cli.add_flag("--no-reconnect", no_reconnect,
               "never connect again after a takeover, a lost connection or SERVICE_UNKNOWN");
  cli.add_option("--reconnect-min", reconnect_min_s, "seconds before the first reconnection")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  cli.add_option("--reconnect-max", reconnect_max_s, "longest wait between reconnections, seconds")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  cli.add_option("--duration", duration_s, "seconds to run; 0: until SIGINT/SIGTERM")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  // The macro returns from this function on a parse error or --help. No thread is running yet, so
  // there is nothing to wind down.
  CLI11_PARSE(cli, argc, argv);

  SimOptions base;
  base.command_log = command_log;
  base.full_payload = full_payload;
  base.no_read = no_read;
  // Drops whatever list SimOptions starts with, so that just the streams named on the command line
  // are opened.
  base.streams.clear();
  for (const std::string& name : SplitComma(streams)) {
    auto kind = KindFromName(name);
    if (!kind) {
      std::fprintf(stderr, "driver-sim: unknown stream %s\n", name.c_str());
      return 2;
    }
    base.streams.push_back(*kind);
  }
  // The code, text and delay must be in place before ParseAnswerRules runs, because it copies
  // base.answer into the entry of each kind that has a rule or count of its own.
  base.answer.fail_code = fail_code;
  base.answer.fail_text = fail_text;
  base.answer.delay = std::chrono::milliseconds(delay_ms);
  if (auto parsed = ParseAnswerRules(rules, fail_times, base); !parsed) {
    std::fprintf(stderr, "driver-sim: %s\n", parsed.error().Text().c_str());
    return 2;
  }
  // One lock for the lines printed from gRPC, runtime and reconnecting threads, so that they do
  // not mix. It is shared because the print function is copied into completions that can outlive
  // the driver that started them.
  auto out_mu = std::make_shared<std::mutex>();
  // With --quiet the print function stays empty, which SimDriver checks before each use.
  // Reconnection lines still appear, as they go out through a function of their own.
  if (!quiet) {
    base.print = [out_mu](const std::string& line) {
      std::lock_guard lock(*out_mu);
      std::fprintf(stdout, "%s\n", line.c_str());
      std::fflush(stdout);
    };
  }

  std::optional<ChannelTls> tls;
  if (!tls_ca.empty() || !tls_cert.empty() || !tls_key.empty()) {
    // A CA is required as soon as one TLS file is given. The second test compares emptiness, so
    // certificate and key pass together or not at all.
    if (tls_ca.empty() || tls_cert.empty() != tls_key.empty()) {
      std::fprintf(stderr, "driver-sim: TLS needs --tls-ca, and --tls-cert with --tls-key\n");
      return 2;
    }
    auto read = [](const std::string& path) {
      if (path.empty()) return std::string();
      std::ifstream in(path, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      return text.str();
    };
    tls = ChannelTls{.ca = read(tls_ca), .cert = read(tls_cert), .key = read(tls_key)};
  }

  // Declared ahead of the fleet, so it is destroyed after it: the drivers are given a reference to
  // it for their delay timers.
  Runtime runtime(1);
  runtime.Start();
  // Holds references to locals of this function. The reconnecting thread gets a copy of the lambda
  // but the same references, so it has to be joined before the function returns.
  auto make = [&runtime, &target, &tls](const SimOptions& options) {
    return std::make_unique<SimDriver>(options, OwnChannel(target, tls), runtime);
  };
  Fleet fleet;
  for (int i = 1; i <= count; ++i) {
    SimOptions options = base;
    // With --service-id gw, a count of 1 uses "gw" as it stands and a count of 3 gives "gw-1",
    // "gw-2" and "gw-3". Without the option every process draws a fresh id.
    options.identity = {.project_id = project,
                        .driver_id = driver_id,
                        .driver_name = driver_name,
                        .service_id = service_id.empty() ? NewObjectId()
                                      : count == 1       ? service_id
                                                         : fmt::format("{}-{}", service_id, i)};
    fleet.drivers.push_back(make(options));
  }
  std::fprintf(stdout, "driver-sim: %d process(es) connecting to %s\n", count, target.c_str());
  for (auto& d : fleet.drivers)
    std::fprintf(stdout, "driver-sim: service %s\n", d->Identity().service_id.c_str());
  // Output to a pipe is buffered in blocks; flushing lets a parent process read the service ids
  // while the tool keeps running.
  std::fflush(stdout);

  std::atomic<bool> stop_reconnecting = false;
  std::thread reconnecting;
  if (!no_reconnect) {
    auto seconds = [](double s) {
      return std::chrono::milliseconds(static_cast<long long>(s * 1000));
    };
    // Raises the maximum to the minimum where needed: --reconnect-min 60 with the default maximum
    // of 30 waits 60 s each time.
    Backoff backoff{seconds(reconnect_min_s),
                    std::max(seconds(reconnect_max_s), seconds(reconnect_min_s))};
    reconnecting = std::thread([&fleet, backoff, make, &stop_reconnecting, out_mu] {
      Reconnect(fleet, backoff, make, stop_reconnecting, [out_mu](const std::string& line) {
        std::lock_guard lock(*out_mu);
        std::fprintf(stdout, "%s\n", line.c_str());
        std::fflush(stdout);
      });
    });
  }

  if (heartbeat_s > 0) {
    auto interval = std::chrono::milliseconds(static_cast<long long>(heartbeat_s * 1000));
    // The coroutine keeps a reference to the fleet, so the runtime has to stop before the fleet is
    // cleared.
    asio::co_spawn(runtime.Executor(), Heartbeats(fleet, interval, !heartbeat_without_project),
                   asio::detached);
  }

  if (event_s > 0 && !event_payload.empty()) {
    auto interval = std::chrono::milliseconds(static_cast<long long>(event_s * 1000));
    asio::co_spawn(runtime.Executor(), Events(fleet, interval, event_payload), asio::detached);
  }

  if (duration_s > 0) {
    // Splits the seconds into whole and fractional parts: 1.5 becomes 1 s and 500000000 ns.
    timespec limit{
        .tv_sec = static_cast<time_t>(duration_s),
        .tv_nsec = static_cast<long>((duration_s - static_cast<time_t>(duration_s)) * 1e9)};
    // A signal and the end of the time limit lead to the same shutdown, so the result is not
    // looked at.
    sigtimedwait(&stop_signals, nullptr, &limit);
  } else {
    int signal = 0;
    sigwait(&stop_signals, &signal);
  }
  {
    std::lock_guard lock(*out_mu);
    std::fprintf(stdout, "driver-sim: stopping\n");
    std::fflush(stdout);
  }
  // The order matters. The reconnecting thread goes first, since it still puts drivers into the
  // fleet and builds them on the runtime. The runtime follows, so that no heartbeat or event round
  // walks the fleet while it is cleared, which happens without the lock.
  stop_reconnecting = true;
  if (reconnecting.joinable()) reconnecting.join();
  runtime.Stop();
  fleet.drivers.clear();
  return 0;
}

}  // namespace zolvex::link::testing
