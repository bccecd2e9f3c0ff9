// The spool file: what goes in comes back, and a damaged line costs only itself.

#include "driver/record_spool.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/test_env.h"

namespace zolvex::driver {
namespace {

using nlohmann::json;

// Puts five damaged lines between a good row and a good log entry, so the reader has to carry on
// after the damage to find the second record.
TEST(RecordSpoolTest, ReadsBackWhatWasAppendedAndSkipsDamagedLines) {
  testing::TempDir dir;
  // Nothing here creates "nested", so the first append has to.
  const auto file = dir.Path() / "nested" / "spool.jsonl";
  UnstoredRecord line{.kind = UnstoredRecord::Kind::kStatusLine, .project = "p1"};
  line.line = {.id = "65f000000000000000000001",
               .type = "驱动管理",
               .serial_no = "sn-1",
               .status = "成功",
               .desc = "指令执行成功",
               .time = store::Timestamp(std::chrono::seconds(1700000000))};
  UnstoredRecord entry{.kind = UnstoredRecord::Kind::kLogEntry,
                       .project = "p2",
                       .entry = json{{"type", "发送指令"}, {"message", "m"}}};
  ASSERT_TRUE(AppendToSpool(file, {line}));
  {
    std::ofstream out(file, std::ios::app);
    // Each line fails a different check: JSON parsing, the missing "id", the unknown kind, the
    // top-level array, and an "entry" that is no object.
    for (const char* damaged : {"not json", R"({"kind": "line", "project": "p1"})",
                                R"({"kind": "other", "project": "p1"})", R"([1, 2])",
                                R"({"kind": "log", "project": "p1", "entry": 5})"}) {
      out << damaged << "\n";
    }
  }
  ASSERT_TRUE(AppendToSpool(file, {entry}));

  auto read = ReadSpool(file);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->skipped, 5u);
  ASSERT_EQ(read->records.size(), 2u);
  // Comparing the JSON forms covers each spooled field at once, the time included.
  EXPECT_EQ(ToSpoolLine(read->records[0]), ToSpoolLine(line));
  EXPECT_EQ(ToSpoolLine(read->records[1]), ToSpoolLine(entry));

  // A file that was never written reads as an empty success.
  auto missing = ReadSpool(dir.Path() / "none.jsonl");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->records.empty());
}

}  // namespace
}  // namespace zolvex::driver
