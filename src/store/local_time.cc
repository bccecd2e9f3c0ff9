#include "store/local_time.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace zolvex::store {

std::tm ToLocalTm(Timestamp t) {
  std::time_t secs = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

namespace {

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12, any day count).
std::int64_t DaysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::time_t MkTime(std::tm tm) {
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// mktime reads the zone settings again on every call (with TZ unset, a stat of /etc/localtime),
// which made it most of the cost of reading a page of rows with a time column. Within a local hour
// in which the zone's offset does not change, local time maps to UTC by a constant, so each thread
// remembers the offsets of the hours it has converted. The memory is dropped when TZ changes and
// once a minute (the zone file may change under an unset TZ), checked every 64 conversions.
class HourOffsets {
 public:
  // The offset (local minus UTC seconds) valid for the whole local hour starting at the fields of
  // `hour_start` (minutes and seconds zero); nullopt for an hour in which the offset changes.
  std::optional<std::int64_t> Get(std::int64_t hour, const std::tm& hour_start) {
    Validate();
    Slot& slot = slots_[static_cast<std::size_t>(hour & (kSlots - 1))];
    if (!slot.used || slot.hour != hour) {
      std::tm last = hour_start;
      last.tm_min = 59;
      last.tm_sec = 59;
      std::time_t first_utc = MkTime(hour_start);
      std::time_t last_utc = MkTime(last);
      slot.used = true;
      slot.hour = hour;
      slot.steady = last_utc - first_utc == 3599;
      slot.offset = hour * 3600 - static_cast<std::int64_t>(first_utc);
    }
    if (!slot.steady) return std::nullopt;
    return slot.offset;
  }

 private:
  static constexpr std::size_t kSlots = 64;
  struct Slot {
    bool used = false;
    bool steady = false;
    std::int64_t hour = 0;
    std::int64_t offset = 0;
  };

  void Validate() {
    const char* tz = std::getenv("TZ");
    bool same_tz = (tz == nullptr) ? !tz_set_ : (tz_set_ && tz_ == tz);
    // Reading the clock costs as much as a conversion: the age is checked every 64th call only.
    if (same_tz && (++calls_ & 63) != 0) return;
    auto now = std::chrono::steady_clock::now();
    if (same_tz && now - filled_ < std::chrono::minutes(1)) return;
    slots_ = {};
    tz_set_ = tz != nullptr;
    tz_ = tz ? tz : "";
    filled_ = now;
  }

  std::array<Slot, kSlots> slots_{};
  bool tz_set_ = false;
  std::string tz_;
  std::chrono::steady_clock::time_point filled_{};
  std::uint32_t calls_ = 0;
};

}  // namespace

Timestamp FromLocalTm(std::tm tm) {
  if (tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 || tm.tm_sec > 59) {
    return Timestamp(std::chrono::seconds(MkTime(tm)));
  }
  // Out-of-range months, days and hours carry over linearly, as mktime normalises them.
  std::int64_t month = tm.tm_mon;
  std::int64_t year = tm.tm_year + 1900LL + FloorDiv(month, 12);
  month -= 12 * FloorDiv(month, 12);
  std::int64_t days = DaysFromCivil(year, month + 1, 1) + tm.tm_mday - 1;
  std::int64_t hour = days * 24 + tm.tm_hour;
  std::tm hour_start = tm;
  hour_start.tm_min = 0;
  hour_start.tm_sec = 0;
  thread_local HourOffsets offsets;
  auto offset = offsets.Get(hour, hour_start);
  if (!offset) return Timestamp(std::chrono::seconds(MkTime(tm)));
  return Timestamp(std::chrono::seconds(hour * 3600 + tm.tm_min * 60 + tm.tm_sec - *offset));
}

std::string FormatLocal(Timestamp t) {
  std::tm tm = ToLocalTm(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

namespace {

bool ReadDigits(std::string_view text, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > text.size()) return false;
  int value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  out = value;
  return true;
}

}  // namespace

std::optional<Timestamp> ParseLocal(std::string_view text) {
  // 0123456789012345678
  // YYYY-MM-DD HH:MM:SS
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  int year, month, day, hour, minute, second;
  if (!ReadDigits(text, 0, 4, year) || !ReadDigits(text, 5, 2, month) ||
      !ReadDigits(text, 8, 2, day) || !ReadDigits(text, 11, 2, hour) ||
      !ReadDigits(text, 14, 2, minute) || !ReadDigits(text, 17, 2, second)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return FromLocalTm(tm);
}

}  // namespace zolvex::store
