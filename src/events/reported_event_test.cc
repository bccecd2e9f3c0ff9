// Reading a driver's event payload, the time rule of events and the listing's time filter.

#include "events/reported_event.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace zolvex::events {
namespace {

using nlohmann::json;

class ReportedEventTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // In POSIX notation the sign is reversed: CST-8 means eight hours ahead of UTC, the zone in
    // which the expected local texts below are written.
    setenv("TZ", "CST-8", 1);
    tzset();
  }
};

TEST_F(ReportedEventTest, PayloadsAreReadStrictlyByType) {
  struct Case {
    const char* name;
    std::string payload;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"full", R"({"table":"t1","id":"d1","eventId":"alarm","time":1714523400000,"data":{"a":1}})",
       true},
      {"nulls count as absent", R"({"table":null,"time":null,"data":null})", true},
      {"unknown keys ignored", R"({"extra":[1,2]})", true},
      {"not JSON", "alarm!", false},
      {"not an object", "[1]", false},
      {"time as text", R"({"time":"1714523400000"})", false},
      {"time with a fraction", R"({"time":1.5})", false},
      {"table a number", R"({"table":5})", false},
  };
  for (const auto& c : cases) {
    auto event = ReportedEvent::FromJson(c.payload);
    EXPECT_EQ(event.has_value(), c.ok) << c.name;
  }
  // The full payload is read once more, now for its values; the table above only tells success
  // from failure.
  auto event = ReportedEvent::FromJson(cases[0].payload);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->table, "t1");
  EXPECT_EQ(event->id, "d1");
  EXPECT_EQ(event->event_id, "alarm");
  EXPECT_EQ(event->time, 1714523400000);
  EXPECT_EQ(event->data, (json{{"a", 1}}));
}

// Formatting has second precision, so the 123 milliseconds of the first case vanish from the
// expected text; 1714523400 s is 00:30 UTC on 1 May 2024, hence 08:30 local.
TEST_F(ReportedEventTest, EventTimeIsMillisecondsOrTheArrival) {
  const TimePoint arrival = *ParseDateTime("2024-06-01 12:00:00");
  struct Case {
    const char* name;
    std::optional<std::int64_t> reported;
    std::string local;
  };
  // 1000000000 ms is 1000000 s, or 11 days 13:46:40 after the epoch, which reads 21:46:40 on 12
  // January at UTC+8; taken as seconds it would fall in 2001.
  const std::vector<Case> cases = {
      {"milliseconds", 1714523400123, "2024-05-01 08:30:00"},
      // Small values are milliseconds too: the stored event and its flow data agree.
      {"small value", 1000000000, "1970-01-12 21:46:40"},
      {"zero is no time", 0, "2024-06-01 12:00:00"},
      {"negative is no time", -5, "2024-06-01 12:00:00"},
      {"absent", std::nullopt, "2024-06-01 12:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDateTime(EventTime(c.reported, arrival)), c.local) << c.name;
  }
}

}  // namespace
}  // namespace zolvex::events
