#pragma once

// The process logger. Every line carries the fields of the Ctx it is written under (module,
// projectId, trace_id, ...) plus the process-wide ones ("service", "logType"). Until Install()
// runs, lines go to standard error as text with the tag "__main__".
//
// Thread-safe. Cheap when the level is disabled (the message is not formatted).

#include <fmt/core.h>

#include <string>
#include <string_view>
#include <utility>

#include "common/ctx.h"
#include "common/error.h"

namespace zolvex::log {

enum class Level { kError = 0, kWarn = 1, kInfo = 2, kDebug = 3 };

// Settings of App.Log (the service name is App.ServerName).
struct Options {
  int level = 4;       // 0-2 error, 3 warning, 4 info (and anything outside 0-5), 5 debug
  std::string format;  // "json": one object per line; anything else key=value text
  std::string output;  // "file" (with output_file), "stderr", anything else stdout
  std::string output_file;
  int max_age_days = 0;           // rotated files older than this are removed (0: kept)
  int rotation_size_mb = 0;       // rotate at this size (0: 100)
  int rotation_count = 0;         // rotated files kept (0: unlimited, bounded by max age)
  std::string service_name;       // the "service" field
  std::string syslog_project_id;  // the "projectId" field of lines that set none
};

// Maps the configured number to a level.
Level LevelFromNumber(int number);

// Installs the configured logger process-wide (replacing the start-up one, or the one installed
// before). On error the current logger stays in place.
Status Install(const Options& options);
// Flushes and drops the configured logger; later lines go to standard error again. Rotated log
// files still being compressed are finished before the file sink goes away.
void Shutdown();

bool Enabled(Level level);
void Write(Level level, const Ctx& ctx, std::string_view message);

template <class... Args>
void Error(const Ctx& ctx, fmt::format_string<Args...> format, Args&&... args) {
  if (Enabled(Level::kError)) {
    Write(Level::kError, ctx, fmt::format(format, std::forward<Args>(args)...));
  }
}
template <class... Args>
void Warn(const Ctx& ctx, fmt::format_string<Args...> format, Args&&... args) {
  if (Enabled(Level::kWarn)) {
    Write(Level::kWarn, ctx, fmt::format(format, std::forward<Args>(args)...));
  }
}
template <class... Args>
void Info(const Ctx& ctx, fmt::format_string<Args...> format, Args&&... args) {
  if (Enabled(Level::kInfo)) {
    Write(Level::kInfo, ctx, fmt::format(format, std::forward<Args>(args)...));
  }
}
template <class... Args>
void Debug(const Ctx& ctx, fmt::format_string<Args...> format, Args&&... args) {
  if (Enabled(Level::kDebug)) {
    Write(Level::kDebug, ctx, fmt::format(format, std::forward<Args>(args)...));
  }
}

}  // namespace zolvex::log
