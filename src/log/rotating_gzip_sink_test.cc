/*
 * Drives the sink through real files in a temporary directory. Apart from the test of a failing
 * open, a test writes lines with WriteLines, which destroys the sink before it returns, so rotated
 * files are already compressed and pruned when they are read back. Rotated content is then
 * compared with the live file through Gunzip and ReadFile. Sizes matter throughout: lines are
 * written without a prefix, so the byte at which a rotation happens can be worked out from the
 * line width plus the line end.
 */
#include "log/rotating_gzip_sink.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_env.h"

namespace zolvex::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// gzread returns 0 at the end and a negative value on error, and both end the loop. A stream cut
// off in the middle then shows up in gzclose, which returns Z_BUF_ERROR instead of Z_OK.
std::string Gunzip(const fs::path& path) {
  gzFile in = gzopen(path.c_str(), "rb");
  if (in == nullptr) {
    ADD_FAILURE() << "cannot open " << path;
    return {};
  }
  std::string out;
  char buffer[4096];
  for (int n; (n = gzread(in, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  EXPECT_EQ(gzclose(in), Z_OK) << path;
  return out;
}

// Sorted because directory_iterator gives no fixed order. Subdirectories are listed but not
// entered.
std::vector<fs::path> Entries(const fs::path& dir) {
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(dir)) entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::vector<fs::path> Compressed(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& path : Entries(dir)) {
    if (path.extension() == ".gz") out.push_back(path);
  }
  return out;
}

// Writes `lines` through a sink made with `options`, then destroys it, which finishes the
// compressions it has queued.
void WriteLines(const RotationOptions& options, const std::vector<std::string>& lines) {
  // A failed ASSERT only leaves this helper; the calling test goes on and fails at its own checks.
  auto sink = RotatingGzipSink::Create(options);
  ASSERT_TRUE(sink.has_value()) << sink.error().Text();
  (*sink)->set_pattern("%v");
  for (const auto& line : lines) {
    (*sink)->log(spdlog::details::log_msg("test", spdlog::level::info, line));
  }
}

// The number makes lines distinct, which the set comparisons need. A width below 8 would cut into
// "line-000" instead of padding it.
std::vector<std::string> NumberedLines(int count, int width) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) {
    std::string line = fmt::format("line-{:03}", i);
    line.resize(width, 'x');
    lines.push_back(line);
  }
  return lines;
}

// With a limit of 100, five lines of 20 bytes fill the file exactly and stay; the sixth would pass
// the limit and rotates first. With a limit of 5, the first line still goes into the empty file
// without a rotation.
TEST(RotatingGzipSinkTest, RotatesBySizeAndEveryRotatedFileGunzipsToWholeLines) {
  struct Case {
    const char* name;
    std::uint64_t max_size;
    int lines;
    int lines_per_file;
  } cases[] = {
      {"five lines of 20 bytes per file", 100, 41, 5},
      {"a line longer than the limit gets a file of its own", 5, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    fs::path path = dir.Path() / "logs" / "app.log";  // the directory is created
    auto lines = NumberedLines(c.lines, 19);          // 20 bytes with the line end
    WriteLines({.path = path, .max_size = c.max_size}, lines);

    auto rotated = Compressed(path.parent_path());
    // Division rounded up: 41 lines at 5 a file give (41 + 4) / 5 = 9 files, of which 8 are
    // rotated and one is live.
    int files = (c.lines + c.lines_per_file - 1) / c.lines_per_file;
    ASSERT_EQ(rotated.size(), static_cast<std::size_t>(files - 1));
    // Nothing is left uncompressed besides the live file.
    EXPECT_EQ(Entries(path.parent_path()).size(), rotated.size() + 1);

    // A multiset shows lost lines as well as lines written twice; a set would hide the second
    // kind.
    std::multiset<std::string> seen;
    for (const auto& gz : rotated) {
      auto content = SplitLines(Gunzip(gz));
      EXPECT_EQ(content.size(), static_cast<std::size_t>(c.lines_per_file)) << gz;
      seen.insert(content.begin(), content.end());
    }
    auto live = SplitLines(ReadFile(path));
    ASSERT_FALSE(live.empty());
    EXPECT_EQ(live.back(), lines.back());
    seen.insert(live.begin(), live.end());
    EXPECT_EQ(seen, std::multiset<std::string>(lines.begin(), lines.end()));
  }
}

TEST(RotatingGzipSinkTest, KeepsOnlyTheNewestRotatedFiles) {
  struct Case {
    const char* name;
    std::chrono::milliseconds step;  // how far the clock moves per reading
  } cases[] = {
      // Every rotation gets the same time stamp and so a "-n" suffix, up to "-10".
      {"rotations within one millisecond", std::chrono::milliseconds(0)},
      {"rotations a second apart", std::chrono::seconds(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    fs::path path = dir.Path() / "app.log";
    // The sink reads its clock from the writing and the archiving thread.
    using std::chrono::system_clock;
    auto ticks = std::make_shared<std::atomic<system_clock::rep>>(
        system_clock::now().time_since_epoch().count());
    // The step is converted to the clock's own ticks before it is added. The shared pointer lets
    // copies of the callable advance one counter, which a captured atomic could not do, as it
    // cannot be copied.
    auto clock = [ticks, step = system_clock::duration(c.step).count()] {
      return system_clock::time_point(system_clock::duration(*ticks += step));
    };
    auto lines = NumberedLines(60, 19);
    // Five lines a file: twelve files, eleven rotations.
    WriteLines({.path = path, .max_size = 100, .max_files = 2, .clock = clock}, lines);

    auto rotated = Compressed(dir.Path());
    ASSERT_EQ(rotated.size(), 2u);
    std::set<std::string> kept;
    for (const auto& gz : rotated) {
      for (auto& line : SplitLines(Gunzip(gz))) kept.insert(line);
    }
    // The two files rotated last hold lines 45-54; lines 55-59 are in the live file.
    EXPECT_EQ(kept, std::set<std::string>(lines.begin() + 45, lines.begin() + 55));
    EXPECT_EQ(SplitLines(ReadFile(path)),
              std::vector<std::string>(lines.begin() + 55, lines.end()));
  }
}

TEST(RotatingGzipSinkTest, RemovesRotatedFilesOlderThanMaxAgeAndNothingElse) {
  testing::TempDir dir;
  // Ages are set on the file system's clock, because its time points are not interchangeable with
  // those of system_clock.
  auto now = fs::file_time_type::clock::now();
  struct File {
    const char* name;
    hours age;
    bool kept;
  } files[] = {
      {"app-2020-01-01T00-00-00.000.log.gz", hours(240), false},
      {"app-2020-01-01T00-00-00.000-1.log", hours(240), false},  // left uncompressed
      {"app-2020-01-09T00-00-00.000.log.gz", hours(24), true},
      {"app-notes.log", hours(240), true},  // not a rotated name
      {"other-2020-01-01T00-00-00.000.log.gz", hours(240), true},
      {"app-2020-01-01T00-00-00.000.txt.gz", hours(240), true},
  };
  for (const auto& f : files) {
    // The write time decides, not the date in the name: the third file is named for 2020 but was
    // written 24 hours ago, under the limit of 168 hours, and stays.
    fs::last_write_time(dir.Write(f.name, "old\n"), now - f.age);
  }
  fs::path path = dir.Path() / "app.log";
  // Two lines of 20 bytes pass the limit of 30, which gives the one rotation that sets off
  // pruning.
  WriteLines({.path = path, .max_size = 30, .max_age = hours(24 * 7)}, NumberedLines(2, 19));

  for (const auto& f : files) {
    EXPECT_EQ(fs::exists(dir.Path() / f.name), f.kept) << f.name;
  }
  // The file rotated just now is young and stays.
  EXPECT_EQ(Compressed(dir.Path()).size(), 4u);
}

// A sink that started counting at 0 for an existing file would append here and never rotate.
TEST(RotatingGzipSinkTest, CountsWhatTheFileAlreadyHolds) {
  testing::TempDir dir;
  std::string old(95, 'o');  // with the line end and the new line: 105 bytes
  fs::path path = dir.Write("app.log", old + "\n");
  WriteLines({.path = path, .max_size = 100}, {"new line"});

  auto rotated = Compressed(dir.Path());
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_EQ(Gunzip(rotated[0]), old + "\n");
  EXPECT_EQ(ReadFile(path), "new line\n");
}

TEST(RotatingGzipSinkTest, FailsWhenTheFileCannotBeOpened) {
  testing::TempDir dir;
  // A regular file stands where the directory should be, so the path below it can be neither
  // created nor opened.
  fs::path blocker = dir.Write("not-a-dir", "");
  auto sink = RotatingGzipSink::Create({.path = blocker / "app.log"});
  ASSERT_FALSE(sink.has_value());
  EXPECT_NE(sink.error().Text().find("打开日志文件错误"), std::string::npos) << sink.error().Text();
}

}  // namespace
}  // namespace zolvex::log
