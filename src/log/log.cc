#include "log/log.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "common/spawn.h"
#include "log/format.h"
#include "log/rotating_gzip_sink.h"

namespace zolvex::log {
namespace {

// One configured logger: where lines go, how they look and the fields every line carries.
struct Target {
  std::shared_ptr<spdlog::logger> logger;
  Format format = Format::kText;
  std::vector<Ctx::Field> fields;
};

constexpr int kStartLevel = static_cast<int>(Level::kInfo);

std::atomic<int> current_level{kStartLevel};
// Null until Install(); Write() takes its own reference so that Install()/Shutdown() can swap the
// target while lines are being written.
std::atomic<std::shared_ptr<const Target>> installed_target;

std::shared_ptr<spdlog::logger> MakeLogger(spdlog::sink_ptr sink) {
  auto logger = std::make_shared<spdlog::logger>("zolvex", std::move(sink));
  // Lines arrive fully formatted; spdlog only adds the line end.
  logger->set_formatter(
      std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "\n"));
  // Filtering happens in Enabled(), before anything is formatted.
  logger->set_level(spdlog::level::trace);
  // Every line reaches the file at once, as it does on the console, so that a crash loses nothing
  // and log shippers never see half a line.
  logger->flush_on(spdlog::level::trace);
  return logger;
}

// The logger of lines written before Install() and after Shutdown(). Never destroyed, so that lines
// written while the process exits still have somewhere to go.
const Target& StartupTarget() {
  static const Target* const kStartup =
      new Target{MakeLogger(std::make_shared<spdlog::sinks::stderr_sink_mt>()),
                 Format::kText,
                 {{"tag", "__main__"}}};
  return *kStartup;
}

spdlog::level::level_enum ToSpdlog(Level level) {
  switch (level) {
    case Level::kError:
      return spdlog::level::err;
    case Level::kWarn:
      return spdlog::level::warn;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kDebug:
      return spdlog::level::debug;
  }
  return spdlog::level::info;
}

Result<spdlog::sink_ptr> MakeSink(const Options& options) {
  if (options.output == "file" && !options.output_file.empty()) {
    RotationOptions rotation;
    rotation.path = options.output_file;
    if (options.rotation_size_mb > 0) {
      rotation.max_size = static_cast<std::uint64_t>(options.rotation_size_mb) << 20;
    }
    rotation.max_files = std::max(options.rotation_count, 0);
    rotation.max_age = std::chrono::hours(24) * std::max(options.max_age_days, 0);
    auto sink = RotatingGzipSink::Create(std::move(rotation));
    if (!sink) return Fail(std::move(sink.error()));
    return spdlog::sink_ptr(std::move(*sink));
  }
  if (options.output == "stderr") return std::make_shared<spdlog::sinks::stderr_sink_mt>();
  return std::make_shared<spdlog::sinks::stdout_sink_mt>();
}

// Background coroutines started with Spawn report their failures through the process logger.
void ReportSpawn(const Ctx& ctx, std::string_view what, std::string_view text) {
  if (Enabled(Level::kError)) Write(Level::kError, ctx, fmt::format("{}: {}", what, text));
}
[[maybe_unused]] const bool kSpawnReporter = (SetSpawnReporter(ReportSpawn), true);

}  // namespace

Level LevelFromNumber(int number) {
  switch (number) {
    case 0:
    case 1:
    case 2:
      return Level::kError;
    case 3:
      return Level::kWarn;
    case 5:
      return Level::kDebug;
    default:
      return Level::kInfo;
  }
}

Status Install(const Options& options) {
  auto sink = MakeSink(options);
  if (!sink) return Fail(std::move(sink.error()));
  std::shared_ptr<spdlog::logger> logger;
  try {
    logger = MakeLogger(std::move(*sink));
  } catch (const spdlog::spdlog_ex& e) {
    return Fail(Errorf("创建日志记录器错误: {}", e.what()));
  }
  auto target = std::make_shared<const Target>(Target{
      std::move(logger),
      FormatFromName(options.format),
      {{"service", options.service_name},
       {"logType", "__syslog__"},
       {"projectId", options.syslog_project_id}},
  });
  std::shared_ptr<const Target> previous = installed_target.exchange(std::move(target));
  current_level.store(static_cast<int>(LevelFromNumber(options.level)), std::memory_order_relaxed);
  if (previous) previous->logger->flush();
  return {};
}

void Shutdown() {
  std::shared_ptr<const Target> previous = installed_target.exchange(nullptr);
  current_level.store(kStartLevel, std::memory_order_relaxed);
  if (previous) previous->logger->flush();
}

bool Enabled(Level level) {
  return static_cast<int>(level) <= current_level.load(std::memory_order_relaxed);
}

void Write(Level level, const Ctx& ctx, std::string_view message) {
  if (!Enabled(level)) return;
  std::shared_ptr<const Target> installed = installed_target.load();
  const Target& target = installed ? *installed : StartupTarget();
  fmt::memory_buffer line;
  AppendLine(target.format,
             Line{level, std::chrono::system_clock::now(), message, target.fields, ctx.Fields()},
             line);
  target.logger->log(ToSpdlog(level), spdlog::string_view_t(line.data(), line.size()));
}

}  // namespace zolvex::log
