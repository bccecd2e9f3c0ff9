/*
 * Works out how many CPUs the process may use: the smaller of its scheduling affinity and its
 * cgroup CPU quota, and at least 1. The quota is read from the cgroup v2 file first and from the
 * v1 files if that yields nothing. Parsing is kept apart from file reading, so the two quota
 * functions work on plain text.
 */
#include "common/cpus.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace zolvex {

namespace {

// The whole text must be one number once spaces and newlines are trimmed; "max", empty text or
// trailing characters give nullopt.
std::optional<long long> ParseInteger(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.remove_suffix(1);
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Rounds up, so a partial CPU counts as one: quota 150000 with period 100000 gives 2. A quota of
// -1 or 0 means no limit here.
std::optional<std::size_t> QuotaCpus(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return static_cast<std::size_t>((quota + period - 1) / period);
}

// An unreadable file gives empty text, which the parsers treat as no quota.
std::string ReadFile(const char* path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t AffinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  // hardware_concurrency() may return 0 when the count is unknown, hence the minimum of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

std::optional<std::size_t> CgroupQuota() {
  // The process's own cgroup is mounted at the root of /sys/fs/cgroup in a container; on a host
  // the quota of a unit (CPUQuota=) shows there too for services started in it.
  if (auto v2 = CpuQuotaOfCgroupV2(ReadFile("/sys/fs/cgroup/cpu.max"))) return v2;
  return CpuQuotaOfCgroupV1(ReadFile("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"),
                            ReadFile("/sys/fs/cgroup/cpu/cpu.cfs_period_us"));
}

}  // namespace

std::optional<std::size_t> CpuQuotaOfCgroupV2(std::string_view cpu_max) {
  auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto quota = ParseInteger(cpu_max.substr(0, space));  // "max" fails to parse: no quota
  auto period = ParseInteger(cpu_max.substr(space + 1));
  if (!quota || !period) return std::nullopt;
  return QuotaCpus(*quota, *period);
}

std::optional<std::size_t> CpuQuotaOfCgroupV1(std::string_view quota, std::string_view period) {
  auto q = ParseInteger(quota);  // -1: no quota
  auto p = ParseInteger(period);
  if (!q || !p) return std::nullopt;
  return QuotaCpus(*q, *p);
}

std::size_t UsableCpus() {
  // Computed once, on the first call, with thread-safe initialisation; later changes of affinity
  // or quota are not seen.
  static const std::size_t cpus = [] {
    std::size_t n = AffinityCpus();
    if (auto quota = CgroupQuota()) n = std::min(n, *quota);
    return std::max<std::size_t>(n, 1);
  }();
  return cpus;
}

}  // namespace zolvex
