/*
 * Converts between time points and text in the process's local zone. For output, a time point is
 * split into calendar fields and nanoseconds, which are then formatted. For input, a Layout is
 * built as a list of tokens, either fixed or derived from the text's length and letters. Match
 * walks those tokens over the text and yields range-checked Fields, which FromLocal turns into a
 * time point through mktime.
 */
#include "common/time_text.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <limits>
#include <vector>

namespace zolvex {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// ---- Output ----------------------------------------------------------------------------------

struct LocalTime {
  std::tm tm{};
  std::int64_t nanos = 0;
};

LocalTime ToLocal(TimePoint time) {
  // Floor rather than truncation keeps the remainder non-negative before the epoch: half a second
  // before it gives whole = -1 and nanos = 500000000.
  auto whole = std::chrono::floor<seconds>(time);
  LocalTime local;
  local.nanos = std::chrono::duration_cast<nanoseconds>(time - whole).count();
  std::time_t t = static_cast<std::time_t>(whole.time_since_epoch().count());
  localtime_r(&t, &local.tm);
  return local;
}

std::string DateAndTime(const std::tm& tm, char separator) {
  return fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, separator, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string Offset(const std::tm& tm) {
  long offset = tm.tm_gmtoff;
  if (offset == 0) return "Z";
  char sign = offset < 0 ? '-' : '+';
  // With the sign taken out first, division and remainder work on a positive number: -12600
  // becomes "-03:30" (12600 / 3600 = 3, 1800 / 60 = 30).
  if (offset < 0) offset = -offset;
  return fmt::format("{}{:02d}:{:02d}", sign, offset / 3600, offset % 3600 / 60);
}

// ---- Input -----------------------------------------------------------------------------------

struct Fields {
  // The defaults stand in for parts a short layout leaves out, so "2024" means 1 January at
  // midnight and passes the range checks.
  int year = 0;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int64_t nanos = 0;
};

enum class Kind { kYear, kMonth, kDay, kHour, kMinute, kSecond, kFraction, kLiteral };

struct Token {
  Kind kind;
  // A view, not a copy: an offset literal points into the text being parsed, so the layout must
  // not outlive that text.
  std::string_view literal;  // kLiteral only
  std::size_t digits = 0;    // kFraction only
};

// An ordered token list, filled by chained calls. Match and Describe read the same list, so an
// error shows the very layout the text was tested against.
class Layout {
 public:
  Layout& Date(std::size_t parts) {
    Add(Kind::kYear);
    if (parts >= 2) Lit("-").Add(Kind::kMonth);
    if (parts >= 3) Lit("-").Add(Kind::kDay);
    return *this;
  }
  Layout& DateTime(std::string_view separator) {
    Date(3).Lit(separator).Add(Kind::kHour).Lit(":").Add(Kind::kMinute).Lit(":");
    return Add(Kind::kSecond);
  }
  Layout& Fraction(std::size_t digits) {
    tokens_.push_back({Kind::kFraction, {}, digits});
    return *this;
  }
  Layout& Lit(std::string_view text) {
    tokens_.push_back({Kind::kLiteral, text, 0});
    return *this;
  }

  Result<Fields> Match(std::string_view text) const;

 private:
  Layout& Add(Kind kind) {
    tokens_.push_back({kind, {}, 0});
    return *this;
  }
  std::string Describe() const;
  Error Mismatch(std::string_view text, std::string_view why) const;

  std::vector<Token> tokens_;
};

std::string Layout::Describe() const {
  std::string out;
  for (const auto& token : tokens_) {
    switch (token.kind) {
      case Kind::kYear:
        out += "YYYY";
        break;
      case Kind::kMonth:
        out += "MM";
        break;
      case Kind::kDay:
        out += "DD";
        break;
      case Kind::kHour:
        out += "HH";
        break;
      case Kind::kMinute:
        out += "MM";
        break;
      case Kind::kSecond:
        out += "SS";
        break;
      case Kind::kFraction:
        out += "." + std::string(token.digits, 'f');
        break;
      case Kind::kLiteral:
        out += token.literal;
        break;
    }
  }
  return out;
}

Error Layout::Mismatch(std::string_view text, std::string_view why) const {
  return Errorf("time \"{}\" does not match \"{}\"{}{}", text, Describe(), why.empty() ? "" : ": ",
                why);
}

// Reads exactly `width` digits at `pos`; on failure neither `pos` nor `out` changes. Signs and
// blanks are refused, so a value is never negative, and the widths used here (2 and 4) cannot
// overflow an int.
bool ReadNumber(std::string_view text, std::size_t& pos, std::size_t width, int& out) {
  if (pos + width > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += width;
  out = value;
  return true;
}

bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// `month` must already be 1 to 12, as it indexes the table. February has 29 days in 2000 and 2024
// but 28 in 1900.
int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

Result<Fields> Layout::Match(std::string_view text) const {
  Fields fields;
  std::size_t pos = 0;
  for (const auto& token : tokens_) {
    bool ok = true;
    switch (token.kind) {
      case Kind::kYear:
        ok = ReadNumber(text, pos, 4, fields.year);
        break;
      case Kind::kMonth:
        ok = ReadNumber(text, pos, 2, fields.month);
        break;
      case Kind::kDay:
        ok = ReadNumber(text, pos, 2, fields.day);
        break;
      case Kind::kHour:
        ok = ReadNumber(text, pos, 2, fields.hour);
        break;
      case Kind::kMinute:
        ok = ReadNumber(text, pos, 2, fields.minute);
        break;
      case Kind::kSecond:
        ok = ReadNumber(text, pos, 2, fields.second);
        break;
      case Kind::kLiteral:
        // The tokens matched so far leave `pos` within the text or at its end, so substr cannot
        // throw; a text that ends early yields a shorter piece and fails the comparison.
        ok = text.substr(pos, token.literal.size()) == token.literal;
        pos += token.literal.size();
        break;
      case Kind::kFraction: {
        ok = pos < text.size() && text[pos] == '.' && pos + 1 + token.digits <= text.size();
        if (!ok) break;
        ++pos;
        std::int64_t nanos = 0;
        // Digits past the ninth are below a nanosecond: checked, not kept.
        for (std::size_t i = 0; i < token.digits && ok; ++i, ++pos) {
          char c = text[pos];
          ok = c >= '0' && c <= '9';
          if (ok && i < 9) nanos = nanos * 10 + (c - '0');
        }
        // Scales a short fraction to nanoseconds: ".12" gives 12, and seven multiplications by ten
        // make it 120000000.
        for (std::size_t i = token.digits; i < 9; ++i) nanos *= 10;
        fields.nanos = nanos;
        break;
      }
    }
    if (!ok) return Fail(Mismatch(text, ""));
  }
  if (pos != text.size()) return Fail(Mismatch(text, "extra text"));
  // Month is checked before day because DaysIn relies on it. Hour, minute and second need no lower
  // bound, since ReadNumber yields no negative values.
  if (fields.month < 1 || fields.month > 12) return Fail(Mismatch(text, "month out of range"));
  if (fields.day < 1 || fields.day > DaysIn(fields.month, fields.year)) {
    return Fail(Mismatch(text, "day out of range"));
  }
  if (fields.hour > 23) return Fail(Mismatch(text, "hour out of range"));
  if (fields.minute > 59) return Fail(Mismatch(text, "minute out of range"));
  if (fields.second > 59) return Fail(Mismatch(text, "second out of range"));
  return fields;
}

Result<TimePoint> FromLocal(const Fields& fields, std::string_view text) {
  std::tm tm{};
  tm.tm_year = fields.year - 1900;
  tm.tm_mon = fields.month - 1;
  tm.tm_mday = fields.day;
  tm.tm_hour = fields.hour;
  tm.tm_min = fields.minute;
  tm.tm_sec = fields.second;
  tm.tm_isdst = -1;  // Let the zone's rules decide whether summer time applies.
  // -1 is also the valid result for one second before the epoch, so errno, cleared here, tells
  // that from a failure.
  errno = 0;
  std::time_t t = std::mktime(&tm);
  if (t == -1 && errno != 0) return Fail(Errorf("time \"{}\" is out of range", text));
  // The time point counts nanoseconds in 64 bits: about the years 1678 to 2261.
  constexpr auto kLimit =
      std::chrono::duration_cast<seconds>(TimePoint::duration::max()).count() - 1;
  // The limit lies one second inside the largest whole second, so adding up to 999999999
  // nanoseconds below cannot overflow.
  if (t > kLimit || t < -kLimit) return Fail(Errorf("time \"{}\" is out of range", text));
  return TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(seconds(t) + nanoseconds(fields.nanos)));
}

// Chooses a layout without validating the text: an unexpected length gets the plain date and time
// layout, which Match then refuses.
Layout TimeTextLayout(std::string_view text) {
  Layout layout;
  std::size_t size = text.size();
  if (size == 4) return layout.Date(1);
  if (size == 7) return layout.Date(2);
  if (size == 10) return layout.Date(3);
  layout.DateTime(text.find('T') != std::string_view::npos ? "T" : " ");
  if (text.find('Z') == std::string_view::npos) {
    // The last six characters are the offset, taken literally: matched, never applied.
    if (size == 25) layout.Lit(text.substr(size - 6));
    // 26 is 19 characters of date and time, the point and 6 of offset, so 29 characters mean 3
    // fraction digits. With "Z" in place of the offset the same sum is 21.
    if (size >= 27) layout.Fraction(size - 26).Lit(text.substr(size - 6));
  } else {
    if (size == 20) layout.Lit("Z");
    if (size >= 22) layout.Fraction(size - 21).Lit("Z");
  }
  return layout;
}

}  // namespace

std::string FormatRfc3339(TimePoint time) {
  auto local = ToLocal(time);
  return DateAndTime(local.tm, 'T') + Offset(local.tm);
}

std::string FormatRfc3339Nano(TimePoint time) {
  auto local = ToLocal(time);
  std::string out = DateAndTime(local.tm, 'T');
  if (local.nanos != 0) {
    std::string fraction = fmt::format("{:09d}", local.nanos);
    // For 120000000 the last non-zero digit is at index 1, so erasing from 2 leaves "12". The
    // check for zero above ensures that such a digit exists.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.';
    out += fraction;
  }
  return out + Offset(local.tm);
}

std::string FormatDateTime(TimePoint time) { return DateAndTime(ToLocal(time).tm, ' '); }

Result<TimePoint> ParseDateTime(std::string_view text) {
  // The layout ends at the seconds, so a fraction or an offset is refused as extra text.
  auto fields = Layout().DateTime(" ").Match(text);
  if (!fields) return Fail(std::move(fields.error()));
  return FromLocal(*fields, text);
}

Result<TimePoint> ParseTimeText(std::string_view text) {
  auto fields = TimeTextLayout(text).Match(text);
  if (!fields) return Fail(std::move(fields.error()));
  return FromLocal(*fields, text);
}

}  // namespace zolvex
