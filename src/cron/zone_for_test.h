#pragma once

// Test helpers: run a test in a time zone of its choosing, and write instants as text.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/time_text.h"
#include "cron/local_zone.h"

namespace zolvex::cron::testing {

// Sets TZ for its lifetime and restores the previous value afterwards.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    Use(zone);
  }
  ~ScopedZone() {
    if (previous_) {
      Use(previous_->c_str());
    } else {
      unsetenv("TZ");
      tzset();
    }
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

  static void Use(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::optional<std::string> previous_;
};

// "2026-03-29T01:59:59+01:00" or "...Z" as an instant: the offset is applied.
inline TimePoint At(std::string_view text) {
  int y, mo, d, h, mi, s, n = 0;
  std::string copy(text);
  if (std::sscanf(copy.c_str(), "%d-%d-%dT%d:%d:%d%n", &y, &mo, &d, &h, &mi, &s, &n) != 6) {
    throw std::invalid_argument("bad instant " + copy);
  }
  long offset = 0;
  std::string_view zone = text.substr(static_cast<std::size_t>(n));
  if (zone != "Z") {
    int oh, om;
    if (zone.size() != 6 || std::sscanf(copy.c_str() + n + 1, "%d:%d", &oh, &om) != 2) {
      throw std::invalid_argument("bad offset " + copy);
    }
    offset = (oh * 3600L + om * 60L) * (zone[0] == '-' ? -1 : 1);
  }
  std::int64_t local = CivilSeconds({y, mo, d, h, mi, s});
  return TimePoint(std::chrono::seconds(local - offset));
}

}  // namespace zolvex::cron::testing
