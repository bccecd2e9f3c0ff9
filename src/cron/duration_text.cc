/*
 * Turns a duration text into nanoseconds in one pass: each round reads a number, matches the unit
 * behind it and adds the product to a running total. "1h30m" adds 3,600 and 1,800 seconds. The
 * first problem ends the parse with an error that quotes the whole text.
 */
#include "cron/duration_text.h"

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

namespace zolvex::cron {

namespace {

// Longer spellings first, so that "ms" is not read as "m" followed by "s".
constexpr std::array<std::pair<std::string_view, std::int64_t>, 8> kUnits = {{
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // micro sign
    {"\xCE\xBCs", 1'000},  // Greek small letter mu
    {"ms", 1'000'000},
    {"h", 3'600'000'000'000},
    {"m", 60'000'000'000},
    {"s", 1'000'000'000},
}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Error Invalid(std::string_view text, std::string_view why) {
  return Errorf("invalid duration \"{}\": {}", text, why);
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDurationText(std::string_view text) {
  if (text.empty()) return Fail(Invalid(text, "it is empty"));
  if (text[0] == '-') return Fail(Invalid(text, "it is negative"));
  // Long double holds every integer below 2^64 exactly, more than the nanoseconds of int64.
  long double total = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t begin = pos;
    long double value = 0;
    // Tracks digits on either side of the point, so ".5s" and "5.s" both pass while a lone "."
    // does not.
    bool digits = false;
    while (pos < text.size() && IsDigit(text[pos])) {
      value = value * 10 + (text[pos++] - '0');
      digits = true;
    }
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      long double scale = 0.1L;
      while (pos < text.size() && IsDigit(text[pos])) {
        value += (text[pos++] - '0') * scale;
        scale /= 10;
        digits = true;
      }
    }
    if (!digits) {
      return Fail(Invalid(text, fmt::format("expected a number at \"{}\"", text.substr(begin))));
    }
    std::string_view rest = text.substr(pos);
    const std::pair<std::string_view, std::int64_t>* unit = nullptr;
    for (const auto& candidate : kUnits) {
      if (rest.starts_with(candidate.first)) {
        unit = &candidate;
        break;
      }
    }
    if (unit == nullptr) {
      // The reported unit runs up to the next digit or point: "5x3s" names "x". When nothing lies
      // in between, as in "5" or "1.5.2s", the unit is missing.
      std::size_t end = pos;
      while (end < text.size() && !IsDigit(text[end]) && text[end] != '.') ++end;
      if (end == pos) {
        return Fail(Invalid(
            text, fmt::format("missing unit after \"{}\"", text.substr(begin, pos - begin))));
      }
      return Fail(Invalid(text, fmt::format("unknown unit \"{}\"", text.substr(pos, end - pos))));
    }
    pos += unit->first.size();
    total += value * unit->second;
    // Checked after each addend, because converting a value beyond int64 to an integer below would
    // be undefined.
    if (total > static_cast<long double>(std::numeric_limits<std::int64_t>::max())) {
      return Fail(Invalid(text, "it is too long"));
    }
  }
  // The cast drops any fraction of a nanosecond, so "0.5ns" becomes 0 and is rejected just like
  // "0s".
  auto nanos = static_cast<std::int64_t>(total);
  if (nanos <= 0) return Fail(Invalid(text, "it must be positive"));
  return std::chrono::nanoseconds(nanos);
}

}  // namespace zolvex::cron
