/*
 * Serves diagnostic routes below a prefix and passes other requests on to the wrapped handler.
 * WithProfiling builds one shared Profiling, and ServeProfiling decides per request between the
 * redirect, the profiling routes and `next`. The statistics routes parse text from /proc/self into
 * JSON, with null for figures that cannot be read. The two profile routes are coroutines that
 * claim a process-wide flag, start the gperftools profiler, wait without blocking the thread, and
 * send the result. Cleanup hangs on destructors, so the profiler is stopped, its directory removed
 * and the flag cleared in that order, even when the coroutine is destroyed halfway.
 */
#include "profiling/profiling.h"

#include <gperftools/profiler.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/oneshot.h"
#include "http/router.h"

#ifdef ZOLVEX_HEAP_PROFILER
#include <gperftools/heap-profiler.h>
#include <gperftools/malloc_extension_c.h>
// tcmalloc is linked into the executables (zolvex_use_tcmalloc), not into this library: its
// functions are weak references here, null in a program that runs on another allocator (a test).
#pragma weak IsHeapProfilerRunning
#pragma weak HeapProfilerStart
#pragma weak HeapProfilerStop
#pragma weak GetHeapProfile
#pragma weak MallocExtension_GetNumericProperty
#endif

// The handlers read small files of /proc and the profile files on the I/O thread: /proc lives in
// memory and the profiles are a few hundred kilobytes at most, read once per profile.

namespace zolvex::profiling {
namespace {

namespace asio = boost::asio;
using http::Handler;
using http::HeaderList;
using http::Request;
using http::Response;
using http::RouteGroup;
using http::Router;

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Used by both profile routes when the request gives no "seconds" or an empty one.
constexpr int kDefaultProfileSeconds = 30;

// The CPU profiler and the heap profiler are process-wide: one profile of each kind at a time.
std::atomic<bool> cpu_profile_busy{false};
// Separate from the CPU flag, so a CPU profile and a heap profile may overlap.
std::atomic<bool> heap_profile_busy{false};

// Holds one of the flags above for its lifetime, when it was free.
class Claim {
 public:
  // exchange sets the flag and returns its former value in one atomic step, so of two competing
  // claims exactly one sees false and holds it. The loser leaves the flag true, as it was.
  explicit Claim(std::atomic<bool>& flag) : flag_(flag), held_(!flag.exchange(true)) {}
  ~Claim() {
    // A claim that was refused must not clear the flag, or it would release the one held by the
    // profile still running.
    if (held_) flag_.store(false);
  }
  // A copy would clear the flag a second time, perhaps after another request had claimed it.
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  bool Held() const { return held_; }

 private:
  std::atomic<bool>& flag_;
  bool held_;
};

// A directory only this process's user can enter, for the profiler's output; removed with it.
class TempDir {
 public:
  // Returns null when the directory cannot be made; the callers answer 500 then.
  static std::unique_ptr<TempDir> Create() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string, and afterwards it holds the real path. The directory is created with mode 0700.
    std::string pattern = (base / "zolvex-profile-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return nullptr;
    // The constructor is private, which rules out std::make_unique here.
    return std::unique_ptr<TempDir>(new TempDir(pattern));
  }
  ~TempDir() {
    // The error_code overload reports a failed removal here instead of throwing, since an
    // exception leaving a destructor would end the process.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& Path() const { return path_; }

 private:
  explicit TempDir(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// Reads until end of file instead of asking for the size first, because files in /proc report a
// size of 0. An empty file gives an empty string; nullopt means it could not be opened or a read
// failed.
std::optional<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

void Answer(Request& request, Response& response, int status, std::string message) {
  WritePlainError(request, response,
                  NewResponseWithFieldText(status, {}, status, EmptyData(), std::move(message)));
}

// Encodes before anything is written, so a value that cannot be encoded still gets a clean 500
// with the error's text instead of a half-written 200.
void WriteJson(Response& response, const Json& value) {
  Result<std::string> text = EncodeJson(value);
  if (text) {
    response.Write(200, "application/json; charset=utf-8", std::move(*text));
  } else {
    response.Write(500, "text/plain; charset=utf-8", text.error().Text());
  }
}

// ---- /proc/self ---------------------------------------------------------------------------------

// The "Key:  value" lines of a /proc status file.
std::vector<std::pair<std::string, std::string>> StatusLines(const fs::path& path) {
  // Stays empty when the file cannot be read. ThreadList takes that as a thread that has ended,
  // and the lookups in ProcessStats turn into null.
  std::vector<std::pair<std::string, std::string>> out;
  std::optional<std::string> text = ReadFile(path);
  if (!text) return out;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Skips the blanks after the colon because LeadingNumber accepts none in front of the digits:
    // "Threads:\t12" becomes the pair "Threads", "12".
    std::size_t start = line.find_first_not_of(" \t", colon + 1);
    out.emplace_back(line.substr(0, colon),
                     start == std::string::npos ? std::string() : line.substr(start));
  }
  return out;
}

// The result points into `lines` and is valid only as long as they are. A missing key gives an
// empty view, which LeadingNumber rejects, so absence ends up as null in the JSON.
std::string_view Find(const std::vector<std::pair<std::string, std::string>>& lines,
                      std::string_view key) {
  for (const auto& [name, value] : lines) {
    if (name == key) return value;
  }
  return {};
}

// Text after the digits is ignored, so "1234 kB" gives 1234. No digits at the start, or a value
// too large for long long, gives nullopt.
std::optional<long long> LeadingNumber(std::string_view text) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// A "1234 kB" value of a status file in bytes; null when absent.
Json Bytes(const std::vector<std::pair<std::string, std::string>>& lines, std::string_view key) {
  std::optional<long long> kib = LeadingNumber(Find(lines, key));
  // The kernel's "kB" are units of 1024 bytes: "1234 kB" becomes 1263616.
  return kib ? Json(*kib * 1024) : Json(nullptr);
}

// Like Bytes, but for plain counts that need no scaling.
Json Number(const std::vector<std::pair<std::string, std::string>>& lines, std::string_view key) {
  std::optional<long long> value = LeadingNumber(Find(lines, key));
  return value ? Json(*value) : Json(nullptr);
}

// The fields of a /proc stat file after the name in parentheses (which may hold blanks):
// [0] is the state, [11] and [12] the user and system CPU time in clock ticks, [19] the start time.
std::vector<std::string> StatFields(const fs::path& path) {
  std::vector<std::string> out;
  std::optional<std::string> text = ReadFile(path);
  if (!text) return out;
  // Searches for the last ')' because the name may contain one itself: for "42 (a) b) S 1" the
  // fields are "S" and "1". Splitting at the first one would shift every index.
  std::size_t close = text->rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream in(text->substr(close + 1));
  for (std::string field; in >> field;) out.push_back(std::move(field));
  return out;
}

// Converts a field from clock ticks to seconds: 250 ticks at 100 per second give 2.5. A missing or
// unreadable field counts as 0, so callers that must tell the two apart check the size first.
double Ticks(const std::vector<std::string>& fields, std::size_t index) {
  if (index >= fields.size()) return 0;
  std::optional<long long> ticks = LeadingNumber(fields[index]);
  long hz = sysconf(_SC_CLK_TCK);
  return ticks && hz > 0 ? static_cast<double>(*ticks) / static_cast<double>(hz) : 0;
}

Json UptimeSeconds(const std::vector<std::string>& stat) {
  std::optional<std::string> uptime = ReadFile("/proc/uptime");
  // Without the start time Ticks would return 0 and the system's uptime would pass for that of the
  // process, hence null.
  if (!uptime || stat.size() <= 19) return nullptr;
  // The start time counts from boot, so the age of the process is the difference: 1000.50 s of
  // system uptime and a start at 99000 ticks of 1/100 s give 10.5 s.
  double system_up = 0;
  std::istringstream(*uptime) >> system_up;
  // Both are counted in hundredths of a second at best.
  return std::round(std::max(0.0, system_up - Ticks(stat, 19)) * 100) / 100;
}

// Open descriptors, less the one that reads the directory.
Json OpenFiles() {
  std::error_code ec;
  long long count = 0;
  // Uses the error_code forms throughout, so a failure ends the loop and gives null instead of
  // throwing out of the handler.
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    ++count;
  }
  if (ec) return nullptr;
  return std::max(0LL, count - 1);
}

// Null when the program does not run on tcmalloc, else an object with the properties the allocator
// knows.
Json AllocatorStats() {
#ifdef ZOLVEX_HEAP_PROFILER
  // Has to come before the call below: the tcmalloc functions are weak references, and calling a
  // null one would crash.
  if (!HeapProfilesAvailable()) return nullptr;
  Json out = Json::object();
  static constexpr std::pair<const char*, const char*> kProperties[] = {
      {"allocatedBytes", "generic.current_allocated_bytes"},
      {"heapBytes", "generic.heap_size"},
      {"freeBytes", "tcmalloc.pageheap_free_bytes"},
      {"unmappedBytes", "tcmalloc.pageheap_unmapped_bytes"},
  };
  for (const auto& [name, property] : kProperties) {
    std::size_t value = 0;
    // The call returns 0 for a property it does not know; that key is then left out instead of
    // being reported as 0.
    if (MallocExtension_GetNumericProperty(property, &value) != 0) out[name] = value;
  }
  return out;
#else
  return nullptr;
#endif
}

// The status and stat files are each read once and shared by the fields below, but at slightly
// different moments, so figures from the two need not match exactly.
Json ProcessStats() {
  auto status = StatusLines("/proc/self/status");
  std::vector<std::string> stat = StatFields("/proc/self/stat");
  rlimit files{};
  Json files_limit = nullptr;
  // An unlimited or unreadable limit stays null, as RLIM_INFINITY would otherwise show up as a
  // huge number.
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    files_limit = static_cast<unsigned long long>(files.rlim_cur);
  }
  Json out = Json::object();
  out["pid"] = static_cast<long long>(getpid());
  out["uptimeSeconds"] = UptimeSeconds(stat);
  out["cpu"] = {{"userSeconds", Ticks(stat, 11)}, {"systemSeconds", Ticks(stat, 12)}};
  out["memory"] = {{"virtualBytes", Bytes(status, "VmSize")},
                   {"virtualPeakBytes", Bytes(status, "VmPeak")},
                   {"residentBytes", Bytes(status, "VmRSS")},
                   {"residentPeakBytes", Bytes(status, "VmHWM")},
                   {"residentAnonymousBytes", Bytes(status, "RssAnon")},
                   {"residentFileBytes", Bytes(status, "RssFile")},
                   {"residentSharedBytes", Bytes(status, "RssShmem")},
                   {"dataBytes", Bytes(status, "VmData")},
                   {"stackBytes", Bytes(status, "VmStk")},
                   {"swapBytes", Bytes(status, "VmSwap")}};
  out["threads"] = Number(status, "Threads");
  out["openFiles"] = OpenFiles();
  out["openFilesLimit"] = std::move(files_limit);
  out["contextSwitches"] = {{"voluntary", Number(status, "voluntary_ctxt_switches")},
                            {"involuntary", Number(status, "nonvoluntary_ctxt_switches")}};
  out["allocator"] = AllocatorStats();
  return out;
}

Json ThreadList() {
  std::vector<std::pair<long long, fs::path>> tasks;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    // Yields the numeric id, so that the sort below puts 9 before 10, which a sort by name would
    // not.
    if (std::optional<long long> id = LeadingNumber(it->path().filename().string())) {
      tasks.emplace_back(*id, it->path());
    }
  }
  // The directory's order is not specified; sorting keeps the list stable between requests.
  std::sort(tasks.begin(), tasks.end());
  Json threads = Json::array();
  for (const auto& [id, dir] : tasks) {
    auto status = StatusLines(dir / "status");
    std::vector<std::string> stat = StatFields(dir / "stat");
    if (status.empty() || stat.empty()) continue;  // ended meanwhile
    threads.push_back({{"id", id},
                       {"name", Find(status, "Name")},
                       {"state", Find(status, "State")},
                       {"userSeconds", Ticks(stat, 11)},
                       {"systemSeconds", Ticks(stat, 12)}});
  }
  // The elements of a braced list are evaluated from left to right, so the size is read before
  // `threads` is moved from.
  return Json{{"count", threads.size()}, {"threads", std::move(threads)}};
}

// ---- Profiles -----------------------------------------------------------------------------------

Result<std::chrono::seconds> ProfileSeconds(const Request& request) {
  // Both profile routes take their duration from here. The error Result carries a finished 400
  // response for the caller to write.
  std::string_view text = request.Query("seconds");
  int seconds = kDefaultProfileSeconds;
  if (!text.empty()) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // from_chars stops at the first character that does not fit, so the end check is what refuses
    // "1.5", which parses as 1 and leaves ".5". A value too large for int comes back as an error
    // in `ec`.
    if (ec != std::errc() || end != text.data() + text.size() || seconds < 1 ||
        seconds > kMaxProfileSeconds) {
      return Fail(NewResponse(400, 400, EmptyData(),
                              "\"seconds\" must be a whole number from 1 to {}, not \"{}\"",
                              kMaxProfileSeconds, text));
    }
  }
  // Refused at once, since the wait would end early and the caller would get a 503 after waiting
  // for nothing: 30 s asked with 10 s left fails here. A request without a time limit skips the
  // check.
  if (auto left = request.Context().Remaining(); left && *left < std::chrono::seconds(seconds)) {
    return Fail(NewResponse(
        400, 400, EmptyData(),
        "a profile of {} s would outlast the request's time limit ({} s left); ask for fewer "
        "seconds",
        seconds, std::chrono::duration_cast<std::chrono::seconds>(*left).count()));
  }
  return std::chrono::seconds(seconds);
}

// Waits `duration`, or less when the request's Ctx ends first (the caller gone, the service
// stopping): false then.
asio::awaitable<bool> Sleep(const Ctx& ctx, std::chrono::seconds duration) {
  // Nobody sets this value, so the wait can end only through its Ctx.
  OneShot<bool> never;
  // Derived from the request's Ctx, so it ends at the timeout or with the request, whichever comes
  // first.
  Ctx window = ctx.WithTimeout(duration);
  (void)co_await never.Wait(std::move(window));
  // Asks the request's own Ctx, not `window`, which has also ended after a wait of full length.
  co_return !ctx.Done();
}

constexpr const char* kCutShort = "the profile was cut short: the request ended first";

// The name goes into the quoted header value as it is, so it must hold no quotes or line breaks.
void WriteProfile(Response& response, std::string data, std::string_view file_name) {
  response.SetHeader("Content-Disposition",
                     "attachment; filename=\"" + std::string(file_name) + "\"");
  response.Write(200, "application/octet-stream", std::move(data));
}

// Stops the CPU profiler when the profile ends, also when the coroutine is destroyed while it
// waits (the runtime stopping).
struct CpuProfilerRun {
  ~CpuProfilerRun() { ProfilerStop(); }
};

// The locals are ordered for their destructors: the claim comes first and is released last, after
// the profiler has stopped and the directory is gone. A new request therefore cannot start while
// the old profile is still being cleared away.
asio::awaitable<void> CpuProfile(Request& request, Response& response) {
  Result<std::chrono::seconds> seconds = ProfileSeconds(request);
  if (!seconds) {
    WritePlainError(request, response, seconds.error());
    co_return;
  }
  Claim claim(cpu_profile_busy);
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  // The claim covers profiles taken through this route; `enabled` covers a profiler started some
  // other way, whose run must not be stopped or replaced from here.
  if (!claim.Held() || state.enabled) {
    Answer(request, response, 409,
           "a CPU profile is being taken already; ask again when it has ended");
    co_return;
  }
  std::unique_ptr<TempDir> dir = TempDir::Create();
  if (!dir) {
    Answer(request, response, 500, "no temporary directory for the CPU profile could be made");
    co_return;
  }
  fs::path file = dir->Path() / "cpu.prof";
  // ProfilerStart returns 0 on failure. No CpuProfilerRun exists yet, so ProfilerStop is not
  // called for a profiler that never started.
  if (ProfilerStart(file.c_str()) == 0) {
    Answer(request, response, 500, "the CPU profiler did not start");
    co_return;
  }
  // Declared outside the inner block, whose end stops the profiler. ProfilerStop flushes the
  // samples to the file, so reading it before that point could give an incomplete profile.
  bool whole = false;
  {
    CpuProfilerRun run;
    whole = co_await Sleep(request.Context(), *seconds);
  }
  // A shortened profile is dropped, so that a 200 always stands for the full duration asked for.
  if (!whole) {
    Answer(request, response, 503, kCutShort);
    co_return;
  }
  std::optional<std::string> data = ReadFile(file);
  if (!data) {
    Answer(request, response, 500, "the CPU profile could not be read back");
    co_return;
  }
  WriteProfile(response, std::move(*data), "profile");
}

asio::awaitable<void> NoHeapProfiles(Request& request, Response& response) {
  Answer(request, response, 501,
         "heap profiles are unavailable in this program: they need the tcmalloc allocator, which "
         "the service's executables link in optimised builds (the release preset, `make run`); "
         "builds with AddressSanitizer (the dev preset) run on the sanitizer's allocator instead");
  co_return;
}

#ifdef ZOLVEX_HEAP_PROFILER

// GetHeapProfile returns a malloc'ed string that the caller owns. It is copied and freed here;
// free accepts null.
std::string TakeHeapProfile() {
  char* text = GetHeapProfile();
  std::string out = text == nullptr ? std::string() : std::string(text);
  free(text);
  return out;
}

struct HeapProfilerRun {
  ~HeapProfilerRun() { HeapProfilerStop(); }
};

asio::awaitable<void> HeapProfile(Request& request, Response& response) {
  // Must precede the other heap profiler calls, whose weak references may be null.
  if (!HeapProfilesAvailable()) {
    co_await NoHeapProfiles(request, response);
    co_return;
  }
  // Taken before asking whether the profiler runs. With the claim held, a running profiler cannot
  // be one that another request started here, so it belongs to the whole process.
  Claim claim(heap_profile_busy);
  if (!claim.Held()) {
    Answer(request, response, 409,
           "a heap profile is being taken already; ask again when it has ended");
    co_return;
  }
  if (IsHeapProfilerRunning()) {
    // Started for the whole run by HEAPPROFILE: its profile covers more than any window could.
    WriteProfile(response, TakeHeapProfile(), "heap");
    co_return;
  }
  // Parsed only now, so a profiler running for the whole process answers at once whatever
  // "seconds" says.
  Result<std::chrono::seconds> seconds = ProfileSeconds(request);
  if (!seconds) {
    WritePlainError(request, response, seconds.error());
    co_return;
  }
  // The profiler also writes a file each time another gigabyte has been allocated.
  std::unique_ptr<TempDir> dir = TempDir::Create();
  if (!dir) {
    Answer(request, response, 500, "no temporary directory for the heap profile could be made");
    co_return;
  }
  // Filled inside the block but used after it, when the profiler has stopped.
  std::string data;
  bool whole = false;
  {
    // The argument is a path prefix for the files the profiler writes, so it points into the
    // temporary directory and they are removed with it.
    HeapProfilerStart((dir->Path() / "heap").c_str());
    HeapProfilerRun run;
    whole = co_await Sleep(request.Context(), *seconds);
    // Must be taken while the profiler still runs: HeapProfilerStop, called at the end of this
    // block, discards the recorded allocations.
    data = TakeHeapProfile();
  }
  if (!whole) {
    Answer(request, response, 503, kCutShort);
    co_return;
  }
  WriteProfile(response, std::move(data), "heap");
}

#else

asio::awaitable<void> HeapProfile(Request& request, Response& response) {
  co_await NoHeapProfiles(request, response);
}

#endif

// ---- Text routes --------------------------------------------------------------------------------

constexpr std::string_view kIndex = R"(<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>Profiling</title></head>
<body>
<h1>Profiling</h1>
<table>
<tr><td><a href="cmdline">cmdline</a></td><td>the command line, arguments separated by NUL bytes</td></tr>
<tr><td><a href="stats">stats</a></td><td>process statistics: memory, CPU time, threads, open files (JSON)</td></tr>
<tr><td><a href="threads">threads</a></td><td>every thread with its name, state and CPU time (JSON)</td></tr>
<tr><td><a href="profile?seconds=30">profile</a></td><td>a CPU profile over <code>seconds</code> (1 to 300, default 30), one at a time; read it with <code>google-pprof --text &lt;binary&gt; &lt;file&gt;</code></td></tr>
<tr><td><a href="heap?seconds=30">heap</a></td><td>the allocations made over <code>seconds</code> and still in use at its end (needs the tcmalloc allocator)</td></tr>
</table>
</body>
</html>
)";

// Wraps a plain function as a coroutine handler. The coroutine reads `fn` through the closure, so
// the Handler must outlive the awaitable it returns.
Handler Sync(void (*fn)(Request&, Response&)) {
  return [fn](Request& request, Response& response) -> asio::awaitable<void> {
    fn(request, response);
    co_return;
  };
}

// The profiling routes with the handler of everything else.
struct Profiling {
  Profiling(std::string prefix_in, Handler next_in)
      : prefix(std::move(prefix_in)), next(std::move(next_in)) {
    RouteGroup group = routes.Group(prefix);
    group.GET("/", Sync([](Request&, Response& response) {
                response.Write(200, "text/html; charset=utf-8", std::string(kIndex));
              }));
    group.GET("/cmdline", Sync([](Request& request, Response& response) {
                std::optional<std::string> text = ReadFile("/proc/self/cmdline");
                if (!text)
                  return Answer(request, response, 500, "/proc/self/cmdline cannot be read");
                response.Write(200, "text/plain; charset=utf-8", std::move(*text));
              }));
    group.GET("/stats",
              Sync([](Request&, Response& response) { WriteJson(response, ProcessStats()); }));
    group.GET("/threads",
              Sync([](Request&, Response& response) { WriteJson(response, ThreadList()); }));
    // These two are coroutines with the handler's signature already, so they need no Sync.
    group.GET("/profile", CpuProfile);
    group.GET("/heap", HeapProfile);
  }

  // Demands a '/' right after the prefix, so "/driver/debug/pprofile" does not match
  // "/driver/debug/pprof". The size check comes first and keeps the index in range.
  bool Below(std::string_view path) const {
    return path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/';
  }

  // Holds no trailing '/', which Below and the redirect rely on; WithProfiling strips it.
  std::string prefix;
  Handler next;
  Router routes;
};

// Takes the shared_ptr by value, so the coroutine's frame keeps the routes and `next` alive while
// a profile waits, even if the handler itself is destroyed.
asio::awaitable<void> ServeProfiling(std::shared_ptr<const Profiling> profiling, Request& request,
                                     Response& response) {
  // The index uses relative links: from "/driver/debug/pprof" the link "stats" would resolve to
  // "/driver/debug/stats". With the trailing '/' it resolves below the prefix.
  if (request.Path() == profiling->prefix) {
    response.SetHeader("Location", profiling->prefix + "/");
    response.Write(301, "text/plain; charset=utf-8", "");
    co_return;
  }
  // A known path under another method gets the 405 of the profiling routes; an unknown one goes on.
  if (profiling->Below(request.Path()) &&
      profiling->routes.Find(request.Method(), request.Path()).kind !=
          Router::MatchKind::kNotFound) {
    co_await profiling->routes.Serve(request, response);
    co_return;
  }
  co_await profiling->next(request, response);
}

}  // namespace

bool HeapProfilesAvailable() {
#ifdef ZOLVEX_HEAP_PROFILER
  // Compares addresses and calls nothing: a weak reference that was not linked in has a null
  // address.
  return &IsHeapProfilerRunning != nullptr && &GetHeapProfile != nullptr;
#else
  return false;
#endif
}

Handler WithProfiling(std::string prefix, Handler next) {
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  // Built once and const, so requests running at the same time share it without changing it.
  auto profiling = std::make_shared<const Profiling>(std::move(prefix), std::move(next));
  return [profiling](Request& request, Response& response) {
    return ServeProfiling(profiling, request, response);
  };
}

}  // namespace zolvex::profiling
