#pragma once

// A log file that is rotated by size. When a line would take the file past `max_size`, the file is
// renamed to "<stem>-<local time><ext>" (for example "driver-2024-05-01T12-00-00.123.log", with
// "-1", "-2"... added to later rotations within the same millisecond, or while the clock stands
// behind the last rotation) and a fresh file is opened. A background thread of
// the sink then gzip-compresses the rotated file to "<name>.gz" and prunes the rotated files: those
// last written more than `max_age` ago, then all but the `max_files` newest.
//
// Lines are written and flushed under the sink's lock (spdlog's base_sink); compression never runs
// on a writing thread. The destructor finishes the compressions already queued.
//
// A failure of the background work (compression, pruning) is reported as an exception from the
// next write, which spdlog's logger hands to its error handler; the line itself is still written.

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.h"

namespace zolvex::log {

struct RotationOptions {
  std::filesystem::path path;
  std::uint64_t max_size = 100ull << 20;  // bytes; 0 means the default
  int max_files = 0;                      // rotated files kept; 0: no limit
  std::chrono::hours max_age{0};          // rotated files older than this are removed; 0: kept
  // The time that names rotated files and against which their age is measured; null: the system
  // clock. Called from writing threads and the archiver thread: must be thread-safe.
  std::function<std::chrono::system_clock::time_point()> clock;
};

class RotatingGzipSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens (creating directories and the file when missing) the log file for appending.
  static Result<std::shared_ptr<RotatingGzipSink>> Create(RotationOptions options);

  ~RotatingGzipSink() override;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  explicit RotatingGzipSink(RotationOptions options);

  void OpenIfClosed();
  void Rotate();
  std::chrono::system_clock::time_point Now() const;
  std::filesystem::path RotatedName();
  void RunArchiver();
  void Archive(const std::filesystem::path& rotated);
  void Prune();
  void ReportLater(std::string text);

  const RotationOptions options_;
  spdlog::details::file_helper file_;
  bool open_ = false;
  std::uint64_t size_ = 0;
  // The time stamp and "-n" suffix of the last rotated name; every new name sorts after it.
  std::string last_stamp_;
  long last_sequence_ = 0;

  // Shared with the archiver thread.
  std::mutex archive_mutex_;
  std::condition_variable archive_wake_;
  std::deque<std::filesystem::path> archive_queue_;
  std::string archive_error_;
  bool stopping_ = false;
  std::thread archiver_;
};

}  // namespace zolvex::log
