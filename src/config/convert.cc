/*
 * Turns loosely typed JSON values into integers, booleans, text and durations, and turns durations
 * back into text. The To functions switch on the JSON type: typed values are checked and converted
 * directly, while strings are trimmed (except by ToText) and parsed. ToDuration passes non-empty
 * text to ParseDuration, which FormatDuration mirrors with the same units. Nothing is shared
 * between calls except constants, and bad input comes back as an error that names the expected
 * form.
 */
#include "config/convert.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

namespace zolvex::config {
namespace {

using nlohmann::json;

constexpr std::string_view kInteger = "an integer";
constexpr std::string_view kIntegerRange = "an integer (out of range)";
constexpr std::string_view kBool = "a boolean (true, false, 1, 0, t or f)";
constexpr std::string_view kText = "text";
constexpr std::string_view kDuration = "a duration such as 10s, 5m, 1h30m or 500ms";

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  auto first = text.find_first_not_of(kSpace);
  // Text made up of spaces alone ends here; substr would throw on a start of npos.
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Changes ASCII letters only, so the result does not depend on the locale and UTF-8 bytes stay
    // as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Decimal digits with an optional sign, nothing else.
Result<std::int64_t> ParseInteger(std::string_view text) {
  // std::from_chars reads a leading minus but no plus, so the plus is taken off first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return Fail(Error(std::string(kInteger)));
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return Fail(Error(std::string(kIntegerRange)));
  // from_chars stops at the first character it cannot use and still reports success. For "12abc"
  // it gives 12 with end at the "a", and only the comparison with the end of the text refuses it.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Fail(Error(std::string(kInteger)));
  }
  return value;
}

struct Unit {
  std::string_view name;
  std::int64_t nanoseconds;
};

// Two-letter units first so that "ms" is not read as "m" followed by "s".
constexpr Unit kUnits[] = {
    {"ns", 1},          {"us", 1'000},        {"\u00b5s", 1'000},  // micro sign
    {"\u03bcs", 1'000},                                            // Greek mu
    {"ms", 1'000'000},  {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000},
};

// Cuts the unit off the front of the text and returns it. Without a match the text is left
// unchanged. The first match wins, so the order of kUnits matters.
std::optional<Unit> TakeUnit(std::string_view& text) {
  for (const Unit& unit : kUnits) {
    if (text.starts_with(unit.name)) {
      text.remove_prefix(unit.name.size());
      return unit;
    }
  }
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::int64_t> ToInteger(const json& value) {
  switch (value.type()) {
    case json::value_t::number_integer:
      return value.get<std::int64_t>();
    case json::value_t::number_unsigned: {
      auto u = value.get<std::uint64_t>();
      // The JSON parser stores non-negative integers as unsigned, so ordinary values such as 8080
      // come this way too. Those above the signed maximum would turn negative in the cast.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Fail(Error(std::string(kIntegerRange)));
      }
      return static_cast<std::int64_t>(u);
    }
    case json::value_t::number_float: {
      double d = value.get<double>();
      // Infinity equals its own truncation, so it needs the separate isfinite test.
      if (!std::isfinite(d) || std::trunc(d) != d) return Fail(Error(std::string(kInteger)));
      // 2^63 is exactly representable; anything at or beyond it does not fit.
      if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
        return Fail(Error(std::string(kIntegerRange)));
      }
      // Converting a double outside the target range is undefined behaviour, so this cast relies
      // on both checks above. The lower bound, -2^63 itself, fits and is let through.
      return static_cast<std::int64_t>(d);
    }
    case json::value_t::string: {
      auto text = Trim(value.get_ref<const std::string&>());
      if (text.empty()) return 0;
      return ParseInteger(text);
    }
    default:
      return Fail(Error(std::string(kInteger)));
  }
}

Result<bool> ToBool(const json& value) {
  switch (value.type()) {
    case json::value_t::boolean:
      return value.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: {
      // One comparison as double serves the three number types, so 1.0 counts as true. Large
      // integers may lose digits here but cannot round to 0 or 1.
      double d = value.get<double>();
      if (d == 0) return false;
      if (d == 1) return true;
      return Fail(Error(std::string(kBool)));
    }
    case json::value_t::string: {
      auto text = Lower(Trim(value.get_ref<const std::string&>()));
      if (text.empty() || text == "false" || text == "f" || text == "0") return false;
      if (text == "true" || text == "t" || text == "1") return true;
      return Fail(Error(std::string(kBool)));
    }
    default:
      return Fail(Error(std::string(kBool)));
  }
}

Result<std::string> ToText(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return value.get<std::string>();
    case json::value_t::boolean:
      return std::string(value.get<bool>() ? "true" : "false");
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      // The number is written as JSON writes it: the integer 8080 gives "8080", the double 8080.0
      // gives "8080.0".
      return value.dump();
    default:
      return Fail(Error(std::string(kText)));
  }
}

Result<std::chrono::nanoseconds> ToDuration(const json& value) {
  if (value.is_string()) {
    auto text = Trim(value.get_ref<const std::string&>());
    if (text.empty()) return std::chrono::nanoseconds(0);
    return ParseDuration(text);
  }
  if (value.is_number() && value.get<double>() == 0) return std::chrono::nanoseconds(0);
  return Fail(Error(std::string(kDuration)));
}

// Reads one optional sign, then adds up pairs of number and unit until the text is used up.
// "1h30m" gives 3,600 s plus 1,800 s, or 5,400,000,000,000 ns. In "1h30" the second pass finds
// digits but no unit and fails.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto fail = [] { return Fail(Error(std::string(kDuration))); };
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return fail();

  // Sums in 128 bits so that an overflow of the 64-bit result can be seen.
  constexpr __int128 kMax = std::numeric_limits<std::int64_t>::max();
  __int128 total = 0;
  while (!text.empty()) {
    __int128 whole = 0;
    std::int64_t fraction = 0;
    std::int64_t scale = 1;
    bool digits = false;
    while (!text.empty() && IsDigit(text.front())) {
      whole = whole * 10 + (text.front() - '0');
      // Checking after each digit keeps whole within 63 bits however long the text is, so the
      // product with the largest unit below still fits in 128 bits.
      if (whole > kMax) return fail();
      digits = true;
      text.remove_prefix(1);
    }
    if (!text.empty() && text.front() == '.') {
      text.remove_prefix(1);
      while (!text.empty() && IsDigit(text.front())) {
        // Digits beyond nanosecond precision of an hour are dropped.
        if (scale < 1'000'000'000'000'000) {
          fraction = fraction * 10 + (text.front() - '0');
          scale *= 10;
        }
        digits = true;
        text.remove_prefix(1);
      }
    }
    // Digits on one side of the point are enough: ".5s" and "5.s" pass, while "s" and ".s" fail.
    if (!digits) return fail();
    auto unit = TakeUnit(text);
    if (!unit) return fail();
    // The fraction is multiplied before it is divided, to keep its precision. For "1.5h" whole is
    // 1, fraction 5 and scale 10: 3,600 s plus 5 * 3,600 / 10 = 1,800 s, which is 90 minutes.
    total +=
        whole * unit->nanoseconds + static_cast<__int128>(fraction) * unit->nanoseconds / scale;
    // Tested after each pair, so the sum cannot grow without bound. The sign is applied only at
    // the end, so the limit holds for the magnitude.
    if (total > kMax) return fail();
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(negative ? -total : total));
}

std::string FormatDuration(std::chrono::nanoseconds duration) {
  std::int64_t left = duration.count();
  if (left == 0) return "0s";
  std::string out;
  // The most negative value has no positive counterpart; it is formatted unit by unit as well.
  bool negative = left < 0;
  if (negative) out += '-';
  constexpr Unit kParts[] = {{"h", 3'600'000'000'000}, {"m", 60'000'000'000}, {"s", 1'000'000'000},
                             {"ms", 1'000'000},        {"us", 1'000},         {"ns", 1}};
  for (const Unit& part : kParts) {
    // Division truncates toward zero, so for a negative duration count and left stay negative or
    // zero, and only the small count is negated for printing. 60,500 ms gives no hours, 1 minute,
    // no whole seconds and 500 ms: "1m500ms".
    std::int64_t count = left / part.nanoseconds;
    if (count == 0) continue;
    left -= count * part.nanoseconds;
    out += std::to_string(negative ? -count : count);
    out += part.name;
  }
  return out;
}

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> items;
  while (true) {
    auto comma = text.find(',');
    auto item = Trim(text.substr(0, comma));
    if (!item.empty()) items.emplace_back(item);
    // Must come before the cut: npos + 1 wraps to 0, nothing would be removed and the loop would
    // not end. Without a comma, substr above has already taken the whole rest as the last item.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return items;
}

}  // namespace zolvex::config
