#pragma once

// The standard process_* metrics of the running process, read from /proc when collected.

#include <prometheus/metric_family.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zolvex::metrics {

std::vector<prometheus::MetricFamily> ProcessFamilies();

// The fields of /proc/<pid>/stat the metrics need, from its text (fields after the command name,
// which may hold spaces and parentheses). nullopt when the text is not of that form.
struct ProcStat {
  std::uint64_t utime_ticks = 0;
  std::uint64_t stime_ticks = 0;
  std::uint64_t start_ticks = 0;  // after boot
  std::uint64_t vsize_bytes = 0;
  std::int64_t rss_pages = 0;
};
std::optional<ProcStat> ParseProcStat(std::string_view text);

}  // namespace zolvex::metrics
