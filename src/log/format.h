#pragma once

// The two line formats of the logger, as pure functions: a JSON object per line, or key=value text.
// Both write, in this order, the level, the time, the message, the process-wide fields and then the
// fields of the Ctx the line is written under. A Ctx field replaces a process-wide field of the
// same key (so a request's "projectId" wins over the configured one).

#include <fmt/format.h>

#include <chrono>
#include <span>
#include <string_view>

#include "common/ctx.h"
#include "log/log.h"

namespace zolvex::log {

enum class Format { kText, kJson };

// "json" selects JSON; anything else text.
Format FormatFromName(std::string_view name);

// "error", "warning", "info", "debug".
std::string_view LevelName(Level level);

struct Line {
  Level level = Level::kInfo;
  std::chrono::system_clock::time_point time;
  std::string_view message;
  std::span<const Ctx::Field> process_fields;
  std::span<const Ctx::Field> ctx_fields;
};

// Appends the line without its line end.
void AppendLine(Format format, const Line& line, fmt::memory_buffer& out);

// RFC 3339 in the process's local zone with milliseconds: 2024-05-01T12:00:00.123+08:00 ("Z" for
// UTC).
void AppendTime(std::chrono::system_clock::time_point time, fmt::memory_buffer& out);

// A text value: as it is when it holds no space, quote, '=', backslash or control character and is
// not empty; otherwise quoted with those characters escaped.
void AppendTextValue(std::string_view text, fmt::memory_buffer& out);

}  // namespace zolvex::log
