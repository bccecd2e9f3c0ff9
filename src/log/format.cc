/*
 * Renders one Line by appending it to the caller's buffer. AppendLine picks the JSON or the text
 * writer; each writes level, time and message itself (text puts the time first), then passes a
 * small callback to AppendFields, which settles the order, overriding and renaming of fields once
 * for both formats. Text values go through AppendTextValue, JSON strings through AppendJsonString.
 * No state is kept between calls.
 */
#include "log/format.h"

#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <iterator>

#include "common/json.h"

namespace zolvex::log {
namespace {

// Keys the line itself writes; a Ctx field of the same name is written as "fields.<key>" so that it
// can neither replace the message nor produce a duplicate key.
bool IsReservedKey(std::string_view key) { return key == "level" || key == "time" || key == "msg"; }

bool CtxHasKey(std::span<const Ctx::Field> fields, std::string_view key) {
  for (const auto& [k, v] : fields) {
    if (k == key) return true;
  }
  return false;
}

void Append(fmt::memory_buffer& out, std::string_view text) { out.append(text); }

void AppendUnicodeEscape(unsigned code, fmt::memory_buffer& out) {
  fmt::format_to(std::back_inserter(out), "\\u{:04x}", code);
}

void AppendJsonField(std::string_view key, std::string_view value, fmt::memory_buffer& out) {
  out.push_back(',');
  zolvex::AppendJsonString(out, key);
  out.push_back(':');
  zolvex::AppendJsonString(out, value);
}

void AppendTextField(std::string_view key, std::string_view value, fmt::memory_buffer& out) {
  out.push_back(' ');
  Append(out, key);
  out.push_back('=');
  AppendTextValue(value, out);
}

template <class FieldWriter>
void AppendFields(const Line& line, FieldWriter write) {
  for (const auto& [key, value] : line.process_fields) {
    // The Ctx value then appears at the Ctx field's own place, not where the process field would
    // have stood.
    if (!CtxHasKey(line.ctx_fields, key)) write(key, value);
  }
  for (const auto& [key, value] : line.ctx_fields) {
    if (IsReservedKey(key)) {
      // The joined key is a temporary that lives until the call returns, long enough for a writer
      // taking a string_view.
      write("fields." + key, value);
    } else {
      write(key, value);
    }
  }
}

void AppendJson(const Line& line, fmt::memory_buffer& out) {
  Append(out, R"({"level":)");
  zolvex::AppendJsonString(out, LevelName(line.level));
  // The quotes around the time sit in these literals: AppendTime produces only digits, letters and
  // punctuation that JSON need not escape.
  Append(out, R"(,"time":")");
  AppendTime(line.time, out);
  Append(out, R"(","msg":)");
  zolvex::AppendJsonString(out, line.message);
  AppendFields(line, [&](std::string_view key, std::string_view value) {
    AppendJsonField(key, value, out);
  });
  out.push_back('}');
}

void AppendText(const Line& line, fmt::memory_buffer& out) {
  Append(out, "time=");
  AppendTime(line.time, out);
  Append(out, " level=");
  Append(out, LevelName(line.level));
  Append(out, " msg=");
  AppendTextValue(line.message, out);
  AppendFields(line, [&](std::string_view key, std::string_view value) {
    AppendTextField(key, value, out);
  });
}

}  // namespace

Format FormatFromName(std::string_view name) {
  return name == "json" ? Format::kJson : Format::kText;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kError:
      return "error";
    case Level::kWarn:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
  }
  // Reached only by a value that matches none of the enumerators.
  return "info";
}

void AppendLine(Format format, const Line& line, fmt::memory_buffer& out) {
  if (format == Format::kJson) {
    AppendJson(line, out);
  } else {
    AppendText(line, out);
  }
}

void AppendTime(std::chrono::system_clock::time_point time, fmt::memory_buffer& out) {
  using namespace std::chrono;
  // floor rounds down even before 1970, so the milliseconds stay within 0 to 999: one millisecond
  // before the epoch is second -1 plus 999.
  auto seconds = floor<std::chrono::seconds>(time);
  auto millis = duration_cast<milliseconds>(time - seconds).count();
  time_t t = system_clock::to_time_t(seconds);
  struct tm local {};
  localtime_r(&t, &local);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}",
                 local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                 local.tm_sec, millis);
  // Seconds east of UTC at this instant, daylight saving included.
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  // The sign is taken first so that the division and remainder work on a positive number: -12600
  // gives '-', 3 and 30, written "-03:30".
  char sign = offset < 0 ? '-' : '+';
  offset = std::labs(offset);
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, offset / 3600,
                 (offset % 3600) / 60);
}

void AppendTextValue(std::string_view text, fmt::memory_buffer& out) {
  // Takes an unsigned char because UTF-8 bytes from 0x80 up would be negative in a signed char and
  // count as control characters.
  auto needs_escape = [](unsigned char c) {
    return c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f;
  };
  bool quote = text.empty();
  for (char c : text) quote = quote || needs_escape(static_cast<unsigned char>(c));
  if (!quote) {
    Append(out, text);
    return;
  }
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        Append(out, "\\\"");
        break;
      case '\\':
        Append(out, "\\\\");
        break;
      case '\n':
        Append(out, "\\n");
        break;
      case '\r':
        Append(out, "\\r");
        break;
      case '\t':
        Append(out, "\\t");
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          AppendUnicodeEscape(c, out);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace zolvex::log
