#include "log/rotating_gzip_sink.h"

#include <fmt/format.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace zolvex::log {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kDefaultMaxSize = 100ull << 20;
// "2024-05-01T12-00-00.123": sortable, and free of ':' for file systems that refuse it.
constexpr std::string_view kStampShape = "dddd-dd-ddTdd-dd-dd.ddd";
// Bounds the search for a free rotated name among files left by an earlier run.
constexpr int kMaxNameTries = 10000;

std::string Stamp(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto seconds = floor<std::chrono::seconds>(now);
  auto millis = duration_cast<milliseconds>(now - seconds).count();
  time_t t = system_clock::to_time_t(seconds);
  struct tm local {};
  localtime_r(&t, &local);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     millis);
}

bool HasShape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

// Where a rotated file stands among its siblings: its time stamp, then its "-n" suffix.
struct RotatedKey {
  std::string stamp;
  long sequence = 0;
  auto operator<=>(const RotatedKey&) const = default;
};

// The key of `file_name` when it is a rotated file (compressed or not) of the log file `path`.
std::optional<RotatedKey> ParseRotatedName(const fs::path& path, std::string_view file_name) {
  std::string prefix = path.stem().string() + "-";
  std::string ext = path.extension().string();
  if (!file_name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = file_name.substr(prefix.size());
  if (rest.ends_with(".gz")) rest.remove_suffix(3);
  if (!rest.ends_with(ext)) return std::nullopt;
  rest.remove_suffix(ext.size());
  if (rest.size() < kStampShape.size()) return std::nullopt;
  RotatedKey key{std::string(rest.substr(0, kStampShape.size())), 0};
  if (!HasShape(key.stamp, kStampShape)) return std::nullopt;
  std::string_view suffix = rest.substr(kStampShape.size());
  if (suffix.empty()) return key;
  // At most 18 digits, so that the number fits.
  if (suffix.size() < 2 || suffix.size() > 19 || suffix[0] != '-') return std::nullopt;
  for (char c : suffix.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    key.sequence = key.sequence * 10 + (c - '0');
  }
  return key;
}

// Writes `from` gzip-compressed to `to`. Returns an empty text on success, else what failed.
std::string Compress(const fs::path& from, const fs::path& to) {
  std::FILE* in = std::fopen(from.c_str(), "rb");
  if (in == nullptr)
    return fmt::format("打开日志文件{}错误: {}", from.string(), std::strerror(errno));
  gzFile out = gzopen(to.c_str(), "wb");
  if (out == nullptr) {
    std::fclose(in);
    return fmt::format("创建压缩文件{}错误", to.string());
  }
  std::vector<char> buffer(1 << 16);
  bool ok = true;
  for (;;) {
    std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in);
    if (n > 0 && gzwrite(out, buffer.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
    if (n < buffer.size()) {
      ok = std::ferror(in) == 0;
      break;
    }
  }
  std::fclose(in);
  if (gzclose(out) != Z_OK) ok = false;
  if (!ok) return fmt::format("压缩日志文件{}错误", from.string());
  return {};
}

}  // namespace

Result<std::shared_ptr<RotatingGzipSink>> RotatingGzipSink::Create(RotationOptions options) {
  if (options.max_size == 0) options.max_size = kDefaultMaxSize;
  std::shared_ptr<RotatingGzipSink> sink(new RotatingGzipSink(std::move(options)));
  try {
    sink->OpenIfClosed();
  } catch (const spdlog::spdlog_ex& e) {
    return Fail(Errorf("打开日志文件错误: {}", e.what()));
  }
  sink->archiver_ = std::thread([raw = sink.get()] { raw->RunArchiver(); });
  return sink;
}

RotatingGzipSink::RotatingGzipSink(RotationOptions options) : options_(std::move(options)) {}

RotatingGzipSink::~RotatingGzipSink() {
  {
    std::lock_guard lock(archive_mutex_);
    stopping_ = true;
  }
  archive_wake_.notify_one();
  if (archiver_.joinable()) archiver_.join();
}

void RotatingGzipSink::OpenIfClosed() {
  if (open_) return;
  file_.open(options_.path.string(), /*truncate=*/false);
  open_ = true;
  size_ = file_.size();
}

void RotatingGzipSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  // A file that failed to reopen after a rotation is retried with every line.
  OpenIfClosed();
  // A line longer than the limit still goes into a file of its own rather than rotating forever.
  if (size_ > 0 && size_ + formatted.size() > options_.max_size) Rotate();
  file_.write(formatted);
  size_ += formatted.size();

  std::string error;
  {
    std::lock_guard lock(archive_mutex_);
    error.swap(archive_error_);
  }
  if (!error.empty()) throw spdlog::spdlog_ex(error);
}

void RotatingGzipSink::flush_() {
  if (open_) file_.flush();
}

void RotatingGzipSink::Rotate() {
  file_.close();
  open_ = false;
  fs::path rotated = RotatedName();
  std::error_code ec;
  fs::rename(options_.path, rotated, ec);
  if (ec) {
    // Keep appending to the current file; the next attempt comes after another max_size bytes.
    ReportLater(fmt::format("轮转日志文件{}错误: {}", options_.path.string(), ec.message()));
    OpenIfClosed();
    size_ = 0;
    return;
  }
  {
    std::lock_guard lock(archive_mutex_);
    archive_queue_.push_back(std::move(rotated));
  }
  archive_wake_.notify_one();
  file_.open(options_.path.string(), /*truncate=*/true);
  open_ = true;
  size_ = 0;
}

std::chrono::system_clock::time_point RotatingGzipSink::Now() const {
  return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

fs::path RotatingGzipSink::RotatedName() {
  // Pruning keeps the files whose names sort last, so a new name must sort after every earlier
  // one, even when the clock stands still or steps back, and even after pruning has freed the
  // names of older files.
  RotatedKey key{Stamp(Now()), 0};
  RotatedKey last{last_stamp_, last_sequence_};
  if (!last_stamp_.empty() && key <= last) key = {last.stamp, last.sequence + 1};
  fs::path dir = options_.path.parent_path();
  std::string ext = options_.path.extension().string();
  fs::path candidate;
  // Files of an earlier run of the process may hold the name already.
  for (int tries = 0; tries < kMaxNameTries; ++tries, ++key.sequence) {
    std::string name = options_.path.stem().string() + "-" + key.stamp;
    if (key.sequence > 0) name += fmt::format("-{}", key.sequence);
    name += ext;
    candidate = dir / name;
    std::error_code ec;
    if (!fs::exists(candidate, ec) && !fs::exists(dir / (name + ".gz"), ec)) break;
  }
  last_stamp_ = key.stamp;
  last_sequence_ = key.sequence;
  return candidate;
}

void RotatingGzipSink::ReportLater(std::string text) {
  std::lock_guard lock(archive_mutex_);
  archive_error_ = std::move(text);
}

void RotatingGzipSink::RunArchiver() {
  for (;;) {
    fs::path next;
    {
      std::unique_lock lock(archive_mutex_);
      archive_wake_.wait(lock, [this] { return stopping_ || !archive_queue_.empty(); });
      if (archive_queue_.empty()) return;
      next = std::move(archive_queue_.front());
      archive_queue_.pop_front();
    }
    try {
      Archive(next);
      Prune();
    } catch (const std::exception& e) {
      ReportLater(fmt::format("归档日志文件{}错误: {}", next.string(), e.what()));
    }
  }
}

void RotatingGzipSink::Archive(const fs::path& rotated) {
  std::error_code ec;
  // Pruning may already have removed a file still waiting here.
  if (!fs::exists(rotated, ec)) return;
  fs::path gz = rotated;
  gz += ".gz";
  if (std::string failure = Compress(rotated, gz); !failure.empty()) {
    fs::remove(gz, ec);
    ReportLater(std::move(failure));
    return;
  }
  // The compressed file keeps the time of the last line so that pruning by age is unaffected.
  auto written = fs::last_write_time(rotated, ec);
  if (!ec) fs::last_write_time(gz, written, ec);
  fs::remove(rotated, ec);
  if (ec) ReportLater(fmt::format("删除日志文件{}错误: {}", rotated.string(), ec.message()));
}

void RotatingGzipSink::Prune() {
  if (options_.max_files <= 0 && options_.max_age.count() <= 0) return;
  struct Rotated {
    RotatedKey key;
    fs::path path;
  };
  std::vector<Rotated> kept;
  fs::path dir = options_.path.parent_path();
  if (dir.empty()) dir = ".";
  auto oldest = fs::file_time_type::clock::from_sys(Now() - options_.max_age);
  std::error_code ec;
  std::string failure;
  auto remove = [&](const fs::path& path) {
    std::error_code remove_ec;
    fs::remove(path, remove_ec);
    if (remove_ec)
      failure = fmt::format("删除日志文件{}错误: {}", path.string(), remove_ec.message());
  };
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::optional<RotatedKey> key = ParseRotatedName(options_.path, it->path().filename().string());
    std::error_code entry_ec;
    if (!key || !it->is_regular_file(entry_ec)) continue;
    auto written = it->last_write_time(entry_ec);
    if (entry_ec) continue;  // gone since the listing
    if (options_.max_age.count() > 0 && written < oldest) {
      remove(it->path());
      continue;
    }
    kept.push_back({std::move(*key), it->path()});
  }
  if (ec) failure = fmt::format("读取日志目录{}错误: {}", dir.string(), ec.message());
  if (options_.max_files > 0 && kept.size() > static_cast<std::size_t>(options_.max_files)) {
    std::sort(kept.begin(), kept.end(), [](const Rotated& a, const Rotated& b) {
      return a.key > b.key;  // newest first
    });
    for (std::size_t i = options_.max_files; i < kept.size(); ++i) remove(kept[i].path);
  }
  if (!failure.empty()) ReportLater(std::move(failure));
}

}  // namespace zolvex::log
