/*
 * Replaces relative time phrases in a filter with local time texts or with ranges of the form
 * {"$gte": start, "$lt": end}. ExpandRelativeTimes walks the filter and sends the texts under time
 * keys to ResolveRelativeTime, which tries the fixed words, then the "now" forms, then the counted
 * Chinese forms. A parser answers with a value, with nullopt when the text is not its form, or
 * with an error when the count is bad; in the last two cases the filter keeps its text. The same
 * `now` is passed all the way down, so the phrases of one filter agree with each other.
 */
#include "store/relative_time.h"

#include <array>
#include <charconv>
#include <string>
#include <vector>

#include "store/local_time.h"

namespace zolvex::store {
namespace {

using nlohmann::json;

enum class Unit { kSecond, kMinute, kHour, kDay, kWeek, kMonth, kQuarter, kYear };

// Compared whole and case-sensitively; a phrase under another key stays plain text.
constexpr std::array<std::string_view, 14> kTimeKeys = {
    "time",        "startTime",   "endTime",     "printTime",         "handleTime",
    "modifyTime",  "updateTime",  "createTime",  "exportTime",        "processTime",
    "timeoutTime", "confirmTime", "connectTime", "createTime_default"};

// Case matters: "m" is minutes and "M" is months, while "D" or "y" is no unit.
std::optional<Unit> UnitFromLetter(std::string_view s) {
  if (s == "s") return Unit::kSecond;
  if (s == "m") return Unit::kMinute;
  if (s == "h") return Unit::kHour;
  if (s == "d") return Unit::kDay;
  if (s == "w") return Unit::kWeek;
  if (s == "M") return Unit::kMonth;
  if (s == "Q") return Unit::kQuarter;
  if (s == "Y") return Unit::kYear;
  return std::nullopt;
}

// Chinese unit words; "季度" before the one-character words it does not overlap with anyway.
constexpr std::array<std::pair<std::string_view, Unit>, 8> kUnitWords = {{
    {"季度", Unit::kQuarter},
    {"秒", Unit::kSecond},
    {"分", Unit::kMinute},
    {"时", Unit::kHour},
    {"天", Unit::kDay},
    {"周", Unit::kWeek},
    {"月", Unit::kMonth},
    {"年", Unit::kYear},
}};

// `month0` must be 0 to 11, as in tm_mon, and `year` is the full year: 1900 has 28 days in
// February, 2000 has 29.
int DaysInMonth(int year, int month0) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month0 == 1 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month0];
}

// Clears the fields below the unit and lets FromLocalTm settle the rest. For a week this may go
// below day 1: Wednesday 1 May 2024 gives day 1 - 2 = -1, which becomes Monday 29 April.
Timestamp UnitStart(Timestamp now, Unit unit) {
  std::tm tm = ToLocalTm(now);
  switch (unit) {
    case Unit::kSecond:
      return now;
    case Unit::kMinute:
      tm.tm_sec = 0;
      break;
    case Unit::kHour:
      tm.tm_sec = tm.tm_min = 0;
      break;
    case Unit::kDay:
      tm.tm_sec = tm.tm_min = tm.tm_hour = 0;
      break;
    case Unit::kWeek:
      tm.tm_sec = tm.tm_min = tm.tm_hour = 0;
      // Monday is the first day; Sunday (0) the seventh.
      tm.tm_mday -= (tm.tm_wday == 0 ? 6 : tm.tm_wday - 1);
      break;
    case Unit::kMonth:
      tm.tm_sec = tm.tm_min = tm.tm_hour = 0;
      tm.tm_mday = 1;
      break;
    case Unit::kQuarter:
      tm.tm_sec = tm.tm_min = tm.tm_hour = 0;
      tm.tm_mday = 1;
      // Integer division finds the quarter's first month: August (7) gives 7 / 3 * 3 = 6, July.
      tm.tm_mon = tm.tm_mon / 3 * 3;
      break;
    case Unit::kYear:
      tm.tm_sec = tm.tm_min = tm.tm_hour = 0;
      tm.tm_mday = 1;
      tm.tm_mon = 0;
      break;
  }
  return FromLocalTm(tm);
}

// Steps `t` by n units of local calendar time. Month steps keep the day of month where the target
// month has it and clamp to its last day otherwise (Jan 31 + 1 month = Feb 28/29).
Timestamp AddUnits(Timestamp t, Unit unit, long long n) {
  // Units up to the week are added to their field and left out of range for FromLocalTm to
  // normalise. A day step therefore keeps the wall-clock time even when a clock change makes the
  // day 23 or 25 hours long. Parsed counts are bounded by ReadNumber, so the casts to int fit.
  std::tm tm = ToLocalTm(t);
  long long months = 0;
  switch (unit) {
    case Unit::kSecond:
      tm.tm_sec += static_cast<int>(n);
      return FromLocalTm(tm);
    case Unit::kMinute:
      tm.tm_min += static_cast<int>(n);
      return FromLocalTm(tm);
    case Unit::kHour:
      tm.tm_hour += static_cast<int>(n);
      return FromLocalTm(tm);
    case Unit::kDay:
      tm.tm_mday += static_cast<int>(n);
      return FromLocalTm(tm);
    case Unit::kWeek:
      tm.tm_mday += static_cast<int>(n * 7);
      return FromLocalTm(tm);
    case Unit::kMonth:
      months = n;
      break;
    case Unit::kQuarter:
      months = n * 3;
      break;
    case Unit::kYear:
      months = n * 12;
      break;
  }
  // Months counted from January 1900: January 2024 plus one is 124 * 12 + 0 + 1 = 1489, which
  // splits into year 124 and month 1.
  long long total = static_cast<long long>(tm.tm_year) * 12 + tm.tm_mon + months;
  // Rounds down for negative totals as well, so the month stays within 0 to 11: -1 gives year -1
  // and month 11, December 1899.
  long long year = total >= 0 ? total / 12 : (total - 11) / 12;
  tm.tm_year = static_cast<int>(year);
  tm.tm_mon = static_cast<int>(total - year * 12);
  // Must happen before FromLocalTm, which would turn 31 February 2024 into 2 March.
  tm.tm_mday = std::min(tm.tm_mday, DaysInMonth(tm.tm_year + 1900, tm.tm_mon));
  return FromLocalTm(tm);
}

// The end is exclusive, so adjoining ranges share a bound without sharing a moment.
json Range(Timestamp start, Timestamp end) {
  return json{{"$gte", FormatLocal(start)}, {"$lt", FormatLocal(end)}};
}

// Reads N; the cause text follows the usual "parsing ...: invalid syntax" form.
Result<long long> ReadNumber(std::string_view text) {
  if (text.empty()) return Fail(Errorf("parsing \"{}\": invalid syntax", text));
  long long n = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars takes no leading plus. A lone "+" is left in place and fails as invalid syntax.
  if (*first == '+' && text.size() > 1) ++first;
  auto [ptr, ec] = std::from_chars(first, last, n);
  if (ec == std::errc::result_out_of_range) {
    return Fail(Errorf("parsing \"{}\": value out of range", text));
  }
  // Stopping before the end means trailing characters, as in "3x".
  if (ec != std::errc() || ptr != last) {
    return Fail(Errorf("parsing \"{}\": invalid syntax", text));
  }
  // Bounded so that calendar arithmetic stays within the range mktime handles.
  if (n > 100000 || n < -100000) return Fail(Errorf("parsing \"{}\": value out of range", text));
  return n;
}

// Empty words are kept: "now  d" with two blanks gives "now", "" and "d", which is why callers
// test a word for emptiness before reading its first character. The words are views, so `text`
// must outlive them.
std::vector<std::string_view> SplitBlanks(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = text.find(' ', start);
    words.push_back(text.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return words;
}

// substr clamps the length, so a text shorter than the prefix simply compares unequal.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// "nowinstant u", "nowinstant +N u", "nowinstant -N u".
Result<std::optional<json>> Instant(const std::vector<std::string_view>& words, Timestamp now) {
  if (words.size() == 2) {
    auto unit = UnitFromLetter(words[1]);
    if (!unit) return std::nullopt;
    return json(FormatLocal(UnitStart(now, *unit)));
  }
  if (words.size() != 3 || words[1].empty() || (words[1][0] != '+' && words[1][0] != '-')) {
    return std::nullopt;
  }
  // The unit is checked before the count, so an unknown unit yields nullopt even when the count is
  // malformed.
  auto unit = UnitFromLetter(words[2]);
  if (!unit) return std::nullopt;
  auto n = ReadNumber(words[1].substr(1));
  if (!n) return Fail(n.error());
  long long steps = words[1][0] == '-' ? -*n : *n;
  // Cuts to the unit first, then steps: at 2024-03-15 10:20:30, "nowinstant -1 d" gives
  // "2024-03-14 00:00:00".
  return json(FormatLocal(AddUnits(UnitStart(now, *unit), *unit, steps)));
}

// "now u", "now +N u", "now -N u" (a first word other than "now" starts at the unit's start).
Result<std::optional<json>> NowRange(const std::vector<std::string_view>& words, Timestamp now) {
  if (words.size() == 2) {
    auto unit = UnitFromLetter(words[1]);
    if (!unit) return std::nullopt;
    // The whole current unit: "now M" in March 2024 runs from 1 March to 1 April.
    Timestamp start = UnitStart(now, *unit);
    return json(Range(start, AddUnits(start, *unit, 1)));
  }
  if (words.size() != 3 || words[1].empty() || (words[1][0] != '+' && words[1][0] != '-')) {
    return std::nullopt;
  }
  auto unit = UnitFromLetter(words[2]);
  if (!unit) return std::nullopt;
  auto n = ReadNumber(words[1].substr(1));
  if (!n) return Fail(n.error());
  // At 2024-03-15 10:20:30, "now -1 d" runs from 10:20:30 the day before to 10:20:30 today; a
  // start cut to the unit would make both ends midnight.
  Timestamp base = words[0] == "now" ? now : UnitStart(now, *unit);
  if (words[1][0] == '+') return json(Range(base, AddUnits(base, *unit, *n)));
  return json(Range(AddUnits(base, *unit, -*n), base));
}

// "前N天", "前N天当前", "后N天", "后N天当前".
Result<std::optional<json>> ChineseRange(std::string_view text, Timestamp now) {
  bool before;
  if (StartsWith(text, "前")) {
    before = true;
  } else if (StartsWith(text, "后")) {
    before = false;
  } else {
    return std::nullopt;
  }
  // Both leading characters take three bytes in UTF-8, so one length serves for either.
  std::string_view rest = text.substr(std::string_view("前").size());
  bool from_now = false;
  // Removed before the unit is looked for, because the unit must then end the text.
  if (EndsWith(rest, "当前")) {
    from_now = true;
    rest.remove_suffix(std::string_view("当前").size());
  }
  for (const auto& [word, unit] : kUnitWords) {
    if (!EndsWith(rest, word)) continue;
    // From here on the text is taken as a counted range, so a count not in digits, as in "前三天", is
    // an error and not nullopt.
    auto n = ReadNumber(rest.substr(0, rest.size() - word.size()));
    if (!n) return Fail(n.error());
    // On 2024-03-15 at 10:20:30, "前3天" covers 12 March 00:00 to 15 March 00:00, leaving today out,
    // and "后3天" starts at today's midnight. With "当前" the bounds fall at 10:20:30.
    Timestamp base = from_now ? now : UnitStart(now, unit);
    if (before) return json(Range(AddUnits(base, unit, -*n), base));
    return json(Range(base, AddUnits(base, unit, *n)));
  }
  return std::nullopt;
}

std::optional<json> FixedWord(std::string_view text, Timestamp now) {
  if (text == "今天" || text == "昨天" || text == "明天") {
    int shift = text == "今天" ? 0 : (text == "昨天" ? -1 : 1);
    Timestamp start = AddUnits(UnitStart(now, Unit::kDay), Unit::kDay, shift);
    // The end is a calendar step, not 24 hours, so it lands on midnight across a clock change.
    return Range(start, AddUnits(start, Unit::kDay, 1));
  }
  if (text == "本周" || text == "上周") {
    Timestamp start = AddUnits(UnitStart(now, Unit::kWeek), Unit::kWeek, text == "本周" ? 0 : -1);
    return Range(start, AddUnits(start, Unit::kWeek, 1));
  }
  if (text == "今年" || text == "去年" || text == "明年") {
    // Twelve months from the first day of the current month, shifted by whole years.
    int shift = text == "今年" ? 0 : (text == "去年" ? -1 : 1);
    Timestamp start = AddUnits(UnitStart(now, Unit::kMonth), Unit::kYear, shift);
    // In March 2024, "今年" runs from 2024-03-01 to 2025-03-01 and "去年" from 2023-03-01 to
    // 2024-03-01.
    return Range(start, AddUnits(start, Unit::kMonth, 12));
  }
  return std::nullopt;
}

void ReplaceText(json& value, Timestamp now, const std::function<void(const Error&)>& on_error) {
  if (!value.is_string()) return;
  auto resolved = ResolveRelativeTime(value.get_ref<const std::string&>(), now);
  if (!resolved) {
    if (on_error) on_error(resolved.error());
    return;
  }
  // The result owns its text, so overwriting the string it was parsed from is fine. Nullopt leaves
  // the value as it was.
  if (*resolved) value = std::move(**resolved);
}

// A time key's value: a text, or an operator object whose texts are replaced one by one.
void ExpandTimeValue(json& value, Timestamp now,
                     const std::function<void(const Error&)>& on_error) {
  if (value.is_string()) {
    ReplaceText(value, now, on_error);
  } else if (value.is_object()) {
    // {"$gte": "nowinstant d"} gets its operand replaced in place; operands that are not strings,
    // such as arrays, are left alone.
    for (auto& [op, operand] : value.items()) ReplaceText(operand, now, on_error);
  }
}

void ExpandTimeKeys(json& object, Timestamp now,
                    const std::function<void(const Error&)>& on_error) {
  // Only values are replaced, and no key is added or removed, so the iteration stays valid.
  for (auto& [key, value] : object.items()) {
    if (IsTimeKey(key)) ExpandTimeValue(value, now, on_error);
  }
}

}  // namespace

bool IsTimeKey(std::string_view key) {
  for (auto k : kTimeKeys) {
    if (k == key) return true;
  }
  return false;
}

Result<std::optional<json>> ResolveRelativeTime(std::string_view text, Timestamp now) {
  if (auto fixed = FixedWord(text, now)) return fixed;
  // A text with a parenthesis skips the "now" forms.
  if (text.find('(') == std::string_view::npos) {
    auto words = SplitBlanks(text);
    // Must precede the prefix test below, since "nowinstant" also starts with "now".
    if (words.size() >= 2 && words[0] == "nowinstant") return Instant(words, now);
    if (words.size() >= 2 && StartsWith(words[0], "now")) return NowRange(words, now);
  }
  return ChineseRange(text, now);
}

void ExpandRelativeTimes(json& filter, Timestamp now,
                         const std::function<void(const Error&)>& on_error) {
  if (!filter.is_object()) return;
  // Keys are expanded at the top level, in the objects of an "$or" array, and in the objects of an
  // "$and" array inside those. Elements of another type are skipped.
  ExpandTimeKeys(filter, now, on_error);
  auto alternatives = filter.find("$or");
  if (alternatives == filter.end() || !alternatives->is_array()) return;
  for (auto& element : *alternatives) {
    if (!element.is_object()) continue;
    ExpandTimeKeys(element, now, on_error);
    auto all = element.find("$and");
    if (all == element.end() || !all->is_array()) continue;
    for (auto& inner : *all) {
      if (inner.is_object()) ExpandTimeKeys(inner, now, on_error);
    }
  }
}

}  // namespace zolvex::store
