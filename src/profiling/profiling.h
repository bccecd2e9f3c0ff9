#pragma once

// Profiling routes: what the process can tell about itself, served below a prefix
// (<router prefix> + kProfilingPath, "/driver/debug/pprof"):
//
//   GET /             an index page listing the routes below
//   GET /cmdline      the command line, arguments separated by NUL bytes
//   GET /stats        process statistics from /proc/self: memory, CPU time, threads, open files
//                     (JSON)
//   GET /threads      every thread: id, name, state and CPU time (JSON)
//   GET /profile      a CPU profile of the whole process over "seconds" (default 30, 1 to 300),
//                     in the gperftools format (read it with `google-pprof --text <binary> <file>`
//                     or `pprof`); one at a time in the process, a second request while one runs
//                     is refused with 409
//   GET /heap         the heap allocations made over "seconds" (same bounds) that are still in use
//                     at its end, in the gperftools heap profile format; when the process was
//                     started with HEAPPROFILE set, the heap profile of the whole run at once.
//                     Needs the tcmalloc allocator: a build without it (the AddressSanitizer build,
//                     whose allocator replaces it) answers 501
//
// These routes show internals of the process and answer anyone who can reach them: mount them only
// in run mode "debug" or when a setting asks for them.

#include <string>
#include <string_view>

#include "http/handler.h"

namespace zolvex::profiling {

inline constexpr std::string_view kProfilingPath = "/debug/pprof";

// A handler that serves the profiling routes below `prefix` (e.g. "/driver/debug/pprof") itself,
// before and so without any middleware of `next`, and hands every other request to `next`
// (normally Router::AsHandler()). A request for `prefix` without the trailing '/' is redirected to
// the index. A path below the prefix that is no profiling route goes to `next` as well, so it gets
// the service's usual 404 answer.
http::Handler WithProfiling(std::string prefix, http::Handler next);

// The longest profile "seconds" accepts.
inline constexpr int kMaxProfileSeconds = 300;

// True when this program runs on tcmalloc (linked into the executables of optimised builds), so
// that /heap answers with a profile (else 501).
bool HeapProfilesAvailable();

}  // namespace zolvex::profiling
