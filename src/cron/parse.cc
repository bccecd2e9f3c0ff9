/*
 * Turns cron expressions into schedules. A standard text is either a descriptor, which becomes an
 * interval or a fixed six-field expression, or six fields that are each parsed into a bit mask.
 * The extended form strips its additions, "L" as the day of month and a seventh year field, lets
 * the standard path parse the rest, and then puts the additions into a copy of the resulting
 * fields. Helpers report errors about their own part, and the public functions add the full
 * expression as the caller wrote it.
 */
#include "cron/parse.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <string>
#include <vector>

#include "cron/duration_text.h"
#include "cron/every.h"

namespace zolvex::cron {

namespace {

constexpr std::array<std::string_view, 12> kMonthNames = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<std::string_view, 7> kWeekdayNames = {"SUN", "MON", "TUE", "WED",
                                                           "THU", "FRI", "SAT"};

struct FieldKind {
  std::string_view name;
  int min;
  int max;  // the highest value written out
  int top;  // the highest value of "*" and "a/n" (the day of week stops at 6: 7 is Sunday again)
  const std::string_view* names = nullptr;  // names[i] is the value min + i
  std::size_t name_count = 0;
};

constexpr FieldKind kSecond{"second", 0, 59, 59};
constexpr FieldKind kMinute{"minute", 0, 59, 59};
constexpr FieldKind kHour{"hour", 0, 23, 23};
constexpr FieldKind kDay{"day-of-month", 1, 31, 31};
constexpr FieldKind kMonth{"month", 1, 12, 12, kMonthNames.data(), kMonthNames.size()};
// 7 may be written out, yet "*" stops at 6, so Sunday is not produced twice.
constexpr FieldKind kWeekday{"day-of-week", 0, 7, 6, kWeekdayNames.data(), kWeekdayNames.size()};

// Bit v of `bits` is set when the value v matches, so bit 0 stays clear in fields that start at 1.
struct Field {
  std::uint64_t bits = 0;
  bool wildcard = false;
};

// Keeps empty pieces: "1,,2" gives three parts and an empty text gives one, which lets AddItem and
// ReadValue report what is missing. The parts are views into `text` and must not outlive it.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  while (true) {
    std::size_t end = text.find(separator, begin);
    parts.push_back(text.substr(begin, end == std::string_view::npos ? end : end - begin));
    if (end == std::string_view::npos) return parts;
    begin = end + 1;
  }
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Unlike Split, a run of blanks counts as one separator and blanks at the ends yield no part.
std::vector<std::string_view> SplitBlanks(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    std::size_t begin = pos;
    while (pos < text.size() && !IsBlank(text[pos])) ++pos;
    if (pos > begin) parts.push_back(text.substr(begin, pos - begin));
  }
  return parts;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Only `a` is converted to upper case, so `b` must already be in upper case, as the name tables
// are.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

// Digits only; nullopt for anything else, or a number beyond int.
std::optional<int> ReadNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Checked first because from_chars would accept a leading minus sign.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Errors of one field: "<kind> field "<text>": <why>"; the caller adds the expression.
Error FieldError(const FieldKind& kind, std::string_view field, std::string_view why) {
  return Errorf("{} field \"{}\": {}", kind.name, field, why);
}

// Tries a number before a name, so a numeric text gets a range error instead of "not a valid
// value". "MON" is at index 1 of the weekday names and gives 0 + 1 = 1; "JAN" is at index 0 of the
// months and gives 1 + 0 = 1. Fields without a name table accept numbers only.
Result<int> ReadValue(const FieldKind& kind, std::string_view field, std::string_view text) {
  if (text.empty()) return Fail(FieldError(kind, field, "a value is missing"));
  if (auto number = ReadNumber(text)) {
    if (*number < kind.min) {
      return Fail(
          FieldError(kind, field, fmt::format("{} is below the minimum {}", *number, kind.min)));
    }
    if (*number > kind.max) {
      return Fail(
          FieldError(kind, field, fmt::format("{} is above the maximum {}", *number, kind.max)));
    }
    return *number;
  }
  for (std::size_t i = 0; i < kind.name_count; ++i) {
    if (EqualsIgnoringCase(text, kind.names[i])) return kind.min + static_cast<int>(i);
  }
  return Fail(FieldError(kind, field, fmt::format("\"{}\" is not a valid value", text)));
}

// One item of a field's list: "*", "?", "a", "a-b", each with an optional "/step".
Status AddItem(const FieldKind& kind, std::string_view field, std::string_view item, Field& out) {
  if (item.empty()) return Fail(FieldError(kind, field, "the list has an empty item"));
  auto range_and_step = Split(item, '/');
  if (range_and_step.size() > 2) return Fail(FieldError(kind, field, "too many slashes"));
  std::string_view range = range_and_step[0];
  int step = 1;
  if (range_and_step.size() == 2) {
    auto number = ReadNumber(range_and_step[1]);
    if (!number || *number == 0) {
      return Fail(FieldError(
          kind, field, fmt::format("the step \"{}\" is not a positive number", range_and_step[1])));
    }
    step = *number;
  }
  // These bounds stand for "*" and "?", which mean the same in every field; explicit bounds
  // replace them below.
  int first = kind.min;
  int last = kind.top;
  bool wildcard = range == "*" || range == "?";
  if (!wildcard) {
    auto bounds = Split(range, '-');
    if (bounds.size() > 2) return Fail(FieldError(kind, field, "too many hyphens"));
    auto low = ReadValue(kind, field, bounds[0]);
    if (!low) return Fail(std::move(low.error()));
    first = *low;
    if (bounds.size() == 2) {
      auto high = ReadValue(kind, field, bounds[1]);
      if (!high) return Fail(std::move(high.error()));
      last = *high;
      if (first > last) {
        return Fail(
            FieldError(kind, field, fmt::format("the range {} ends before it begins", range)));
      }
    } else if (range_and_step.size() == 1) {
      // A plain "a" is a range of one value.
      last = first;
    } else {
      // "a/n" runs to the top of the field: "5/15" as minutes gives 5, 20, 35 and 50. The max
      // keeps "7/2" as a day of week from being empty, since 7 lies above the top of 6; it yields
      // 7 alone.
      last = std::max(first, kind.top);
    }
  }
  // The highest value is 59, so each one has its bit in the 64-bit mask. "10-30/5" sets bits 10,
  // 15, 20, 25 and 30. Setting a bit twice changes nothing, so list items may overlap.
  for (int value = first; value <= last; value += step) out.bits |= std::uint64_t{1} << value;
  if (wildcard && step == 1) out.wildcard = true;
  return {};
}

Result<Field> ParseField(const FieldKind& kind, std::string_view text) {
  Field field;
  for (std::string_view item : Split(text, ',')) {
    auto added = AddItem(kind, text, item, field);
    if (!added) return Fail(std::move(added.error()));
  }
  return field;
}

Error ExpressionError(std::string_view expression, const Error& why) {
  return Errorf("cron expression \"{}\": {}", expression, why.Text());
}

// Expects fields without a descriptor or year. The first bad field ends the parse.
Result<CronFields> FieldsOf(const std::vector<std::string_view>& parts) {
  if (parts.size() != 6) {
    return Fail(
        Errorf("expected 6 fields (second minute hour day-of-month month day-of-week), found {}",
               parts.size()));
  }
  // The order must match both the order of the written fields and the indexes used to fill `out`.
  const FieldKind* kinds[] = {&kSecond, &kMinute, &kHour, &kDay, &kMonth, &kWeekday};
  Field fields[6];
  for (int i = 0; i < 6; ++i) {
    auto field = ParseField(*kinds[i], parts[i]);
    if (!field) return Fail(std::move(field.error()));
    fields[i] = *field;
  }
  CronFields out;
  out.seconds = fields[0].bits;
  out.minutes = fields[1].bits;
  // The narrowing casts lose nothing: the highest bits are 23 for hours, 31 for days and 12 for
  // months.
  out.hours = static_cast<std::uint32_t>(fields[2].bits);
  out.days = static_cast<std::uint32_t>(fields[3].bits);
  out.days_wildcard = fields[3].wildcard;
  out.months = static_cast<std::uint16_t>(fields[4].bits);
  // Sunday may be written 0 or 7.
  std::uint64_t weekdays = fields[5].bits;
  // Folds bit 7 into bit 0 before the mask drops it: "5-7" sets bits 5, 6 and 7, and ends as 0, 5
  // and 6.
  if (weekdays & (std::uint64_t{1} << 7)) weekdays |= 1;
  out.weekdays = static_cast<std::uint8_t>(weekdays & 0x7F);
  out.weekdays_wildcard = fields[5].wildcard;
  return out;
}

// Returns an empty view for an unknown descriptor. Names match in lower case only.
std::string_view DescriptorExpression(std::string_view descriptor) {
  if (descriptor == "@yearly" || descriptor == "@annually") return "0 0 0 1 1 *";
  if (descriptor == "@monthly") return "0 0 0 1 * *";
  if (descriptor == "@weekly") return "0 0 0 * * 0";
  if (descriptor == "@daily" || descriptor == "@midnight") return "0 0 0 * * *";
  if (descriptor == "@hourly") return "0 0 * * * *";
  return {};
}

Result<SchedulePtr> ParseDescriptor(std::string_view text) {
  constexpr std::string_view kEvery = "@every";
  // The blank after the word is required, so "@everyday" is not read as an interval and ends as an
  // unknown descriptor.
  if (text.starts_with(kEvery) && (text.size() == kEvery.size() || IsBlank(text[kEvery.size()]))) {
    std::string_view duration = Trim(text.substr(kEvery.size()));
    if (duration.empty())
      return Fail(Error("\"@every\" needs a duration, such as \"@every 1h30m\""));
    auto interval = ParseDurationText(duration);
    if (!interval) return Fail(std::move(interval.error()));
    // EverySchedule drops fractions of a second, so "@every 1500ms" fires at one-second intervals.
    return std::make_shared<const EverySchedule>(*interval);
  }
  std::string_view expression = DescriptorExpression(text);
  if (expression.empty()) return Fail(Errorf("unknown descriptor \"{}\"", text));
  auto fields = FieldsOf(SplitBlanks(expression));
  if (!fields) return Fail(std::move(fields.error()));
  return std::make_shared<const CronSpec>(std::move(*fields));
}

Result<SchedulePtr> ParseStandardOf(std::string_view text) {
  // Trimmed first, so that leading blanks do not hide the "@" of a descriptor.
  text = Trim(text);
  if (text.empty()) return Fail(Error("the expression is empty"));
  if (text.front() == '@') return ParseDescriptor(text);
  auto fields = FieldsOf(SplitBlanks(text));
  if (!fields) return Fail(std::move(fields.error()));
  return std::make_shared<const CronSpec>(std::move(*fields));
}

// Skips pieces that are not numbers instead of failing, and drops one leading plus sign: "+2025,x"
// gives just 2025. Callers judge the result by how many years remain.
std::vector<int> ReadYears(const std::vector<std::string_view>& parts) {
  std::vector<int> years;
  for (std::string_view part : parts) {
    if (part.starts_with('+')) part.remove_prefix(1);
    if (auto year = ReadNumber(part)) years.push_back(*year);
  }
  return years;
}

// Has no error result: a text that gives no usable range or list returns the same default rule as
// "*".
YearRule ParseYears(std::string_view text) {
  YearRule rule;
  if (text == "*" || text == "?") return rule;
  if (text.find('-') != std::string_view::npos) {
    auto years = ReadYears(Split(text, '-'));
    if (years.size() == 2) {
      rule.kind = YearRule::Kind::kRange;
      rule.first = years[0];
      rule.last = years[1];
    }
    return rule;
  }
  auto years = ReadYears(Split(text, ','));
  if (!years.empty()) {
    rule.kind = YearRule::Kind::kList;
    rule.years = std::move(years);
  }
  return rule;
}

Result<SchedulePtr> ParseExtendedOf(std::string_view expression) {
  // Fields are separated by runs of blanks, as in the standard form, so that a doubled space
  // neither hides an "L" nor makes a seventh field.
  auto parts = SplitBlanks(expression);
  // Matches only a lone upper-case "L" in the day-of-month place. The standard parser would reject
  // it, so "*" takes its place and the flag remembers it.
  bool last_day_only = parts.size() >= 4 && parts[3] == "L";
  if (last_day_only) parts[3] = "*";
  YearRule years;
  bool year_field = parts.size() == 7;
  if (year_field) {
    years = ParseYears(parts[6]);
    parts.pop_back();
  }
  // Nothing extended was found, so the text is parsed exactly as in the standard form, descriptors
  // included.
  if (!last_day_only && !year_field) return ParseStandardOf(expression);
  // Joins what is left for the standard parser: "0 30 2 L * ? 2025-2026" becomes "0 30 2 * * ?".
  std::string rest;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) rest += ' ';
    rest += parts[i];
  }
  auto schedule = ParseStandardOf(rest);
  if (!schedule) return schedule;
  // An EverySchedule is not a CronSpec and has no fields to extend.
  const auto* spec = dynamic_cast<const CronSpec*>(schedule->get());
  if (spec == nullptr) {
    return Fail(Error("a year field or \"L\" cannot be combined with a descriptor"));
  }
  // The parsed schedule is const, so its fields are copied, extended and used to build a new one.
  CronFields fields = spec->Fields();
  fields.last_day_only = last_day_only;
  fields.years = std::move(years);
  return std::make_shared<const CronSpec>(std::move(fields));
}

}  // namespace

Result<SchedulePtr> ParseStandard(std::string_view expression) {
  auto schedule = ParseStandardOf(expression);
  // Added only here, at the outermost level, so the expression appears once and in its original
  // form, even when the extended path rewrote it.
  if (!schedule) return Fail(ExpressionError(expression, schedule.error()));
  return schedule;
}

Result<SchedulePtr> ParseExtended(std::string_view expression) {
  auto schedule = ParseExtendedOf(expression);
  if (!schedule) return Fail(ExpressionError(expression, schedule.error()));
  return schedule;
}

// Takes six plain fields only: "@daily" counts as a single field and fails.
Result<CronFields> ParseFields(std::string_view expression) {
  auto fields = FieldsOf(SplitBlanks(expression));
  if (!fields) return Fail(ExpressionError(expression, fields.error()));
  return fields;
}

}  // namespace zolvex::cron
