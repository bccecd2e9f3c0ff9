/*
 * Builds the process_* families afresh on each call from /proc, sysconf and getrlimit. The stat
 * line goes through ParseProcStat, and its ticks and pages are then turned into seconds and bytes.
 * If that line cannot be parsed or the limit cannot be read, the families that depend on it are
 * left out and no error is raised. The boot time is the one value kept between calls.
 */
#include "metrics/process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zolvex::metrics {

namespace {

// Reads to the end of the stream, since /proc files report a size of 0. A file that cannot be
// opened gives an empty string, which ParseProcStat rejects.
std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The boot time in seconds since the epoch ("btime" of /proc/stat); 0 when unknown.
double BootTime() {
  // Read once, on first use; initialisation of a local static is thread-safe, so concurrent
  // scrapes can share it.
  static const double boot = [] {
    std::istringstream in(ReadFile("/proc/stat"));
    std::string key;
    double value = 0;
    while (in >> key) {
      if (key == "btime" && in >> value) return value;
      // Skips the rest of the line, so the next word read is again the first of its line.
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0.0;
  }();
  return boot;
}

// Uses the error_code overloads so that a failure ends the count instead of throwing; an
// unreadable directory gives 0.
double OpenFds() {
  std::error_code ec;
  double n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

prometheus::MetricFamily Gauge(std::string name, std::string help, double value,
                               prometheus::MetricType type = prometheus::MetricType::Gauge) {
  prometheus::MetricFamily family{.name = std::move(name), .help = std::move(help), .type = type};
  prometheus::ClientMetric metric;
  // The serializer reads the member that matches the family's type, so the value has to go into
  // that one.
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  family.metric.push_back(std::move(metric));
  return family;
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view text) {
  // The last ')' ends the command name, which may hold others: in "42 (a) b (c)) S" it is at index
  // 12 and the fields start at 14.
  std::size_t close = text.rfind(')');
  // substr throws when its start is past the end, hence the size check.
  if (close == std::string_view::npos || close + 2 > text.size()) return std::nullopt;
  // After the command: field 3 (state) onwards, separated by single spaces.
  std::string_view rest = text.substr(close + 2);
  std::vector<std::string_view> fields;
  while (!rest.empty()) {
    std::size_t space = rest.find(' ');
    // Without a further space, substr takes all that is left.
    fields.push_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  // Fields are numbered from 1 in proc(5); fields[0] is field 3.
  auto field = [&fields](std::size_t number, auto& out) {
    // Field 14 is fields[11]. Numbers below 3 would wrap around.
    std::size_t at = number - 3;
    if (at >= fields.size()) return false;
    std::string_view f = fields[at];
    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), out);
    // The whole field must be a number: "12x" fails, and so does a minus sign for the unsigned
    // fields.
    return ec == std::errc() && end == f.data() + f.size();
  };
  ProcStat stat;
  if (!field(14, stat.utime_ticks) || !field(15, stat.stime_ticks) ||
      !field(22, stat.start_ticks) || !field(23, stat.vsize_bytes) || !field(24, stat.rss_pages)) {
    return std::nullopt;
  }
  return stat;
}

std::vector<prometheus::MetricFamily> ProcessFamilies() {
  std::vector<prometheus::MetricFamily> out;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // sysconf returns -1 on failure, and `ticks` is a divisor below.
  if (auto stat = ParseProcStat(ReadFile("/proc/self/stat")); stat && ticks > 0) {
    // At 100 ticks a second, 7 user and 3 system ticks make 0.1 seconds.
    out.push_back(Gauge("process_cpu_seconds_total", "Total user and system CPU time in seconds",
                        static_cast<double>(stat->utime_ticks + stat->stime_ticks) / ticks,
                        prometheus::MetricType::Counter));
    out.push_back(Gauge("process_start_time_seconds",
                        "Start time of the process since the epoch in seconds",
                        BootTime() + static_cast<double>(stat->start_ticks) / ticks));
    out.push_back(Gauge("process_virtual_memory_bytes", "Virtual memory size in bytes",
                        static_cast<double>(stat->vsize_bytes)));
    // The kernel counts resident memory in pages: 77 pages of 4096 bytes are 315392 bytes.
    out.push_back(Gauge("process_resident_memory_bytes", "Resident memory size in bytes",
                        static_cast<double>(stat->rss_pages) * page));
  }
  out.push_back(Gauge("process_open_fds", "Number of open file descriptors", OpenFds()));
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // The soft limit, which is the one the kernel enforces.
    out.push_back(Gauge("process_max_fds", "Maximum number of open file descriptors",
                        static_cast<double>(limit.rlim_cur)));
  }
  return out;
}

}  // namespace zolvex::metrics
