/*
 * Drives the recording functions and checks what they leave in the scraped text, looked up by
 * sample name and labels. The registry is process-wide and nothing here resets it, so a value
 * recorded by one test is still there in the next. Totals that may already have moved are
 * therefore compared with a reading taken first. The parser of the /proc stat line is tested
 * apart, on literal text.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include "metrics/process.h"
#include "metrics/testing/exposition.h"

namespace zolvex::metrics {
namespace {

// A scrape that does not parse fails the test but still returns an empty exposition, so the
// caller's lookups give 0 or false instead of dereferencing an error.
testing::Exposition Scrape() {
  auto parsed = testing::Parse(Exposition());
  EXPECT_TRUE(parsed) << parsed.error().Text();
  return parsed ? *parsed : testing::Exposition{};
}

TEST(ProcStatTest, ReadsTheFieldsAfterTheCommandName) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t utime = 0, stime = 0, start = 0;
    std::int64_t rss = 0;
  } cases[] = {
      {"42 (driver) S 1 42 42 0 -1 4194560 100 0 0 0 7 3 0 0 20 0 9 0 555 1000 77 "
       "18446744073709551615",
       true, 7, 3, 555, 77},
      // A command name with spaces and a closing parenthesis of its own.
      {"42 (a) b (c)) S 1 42 42 0 -1 0 0 0 0 0 1 2 0 0 20 0 9 0 9 10 11 0", true, 1, 2, 9, 11},
      {"42 (driver) S 1 2 3", false},
      {"no parentheses", false},
  };
  for (const Case& c : cases) {
    auto stat = ParseProcStat(c.text);
    ASSERT_EQ(stat.has_value(), c.ok) << c.text;
    // A rejected text has no fields to compare; the ASSERT above has already matched the outcome
    // with `ok`.
    if (!stat) continue;
    EXPECT_EQ(stat->utime_ticks, c.utime);
    EXPECT_EQ(stat->stime_ticks, c.stime);
    EXPECT_EQ(stat->start_ticks, c.start);
    EXPECT_EQ(stat->rss_pages, c.rss);
  }
}

TEST(MetricsTest, TheExpositionIsValidTextWithTheProcessMetricsAndLabelsEscaped) {
  SetBuildInfo("1.2.3", "abc");
  // The quote and backslash have to be escaped in the text; Parse undoes that, so the lookup below
  // uses the raw route.
  HttpRequest("/driver/a\"b\\c", "GET", 200, 0.01);
  HttpRequest("", "POST", 404, 0.001);
  GrpcCall("/driver.DriverService/Event", 0, 0.02);
  GrpcCall("/driver.DriverService/Event", 99, 0.02);
  testing::Exposition e = Scrape();
  EXPECT_EQ(e.Sum("zolvex_http_requests_total", {{"route", "/driver/a\"b\\c"}}), 1);
  EXPECT_EQ(e.Sum("zolvex_http_requests_total", {{"route", "unmatched"}, {"status", "404"}}), 1);
  EXPECT_EQ(e.Sum("zolvex_grpc_server_calls_total", {{"code", "OK"}}), 1);
  EXPECT_EQ(e.Sum("zolvex_grpc_server_calls_total", {{"code", "UNKNOWN"}}), 1);
  EXPECT_EQ(e.Sum("zolvex_build_info", {{"version", "1.2.3"}, {"commit", "abc"}}), 1);
  for (const char* name :
       {"process_resident_memory_bytes", "process_open_fds", "process_cpu_seconds_total",
        "process_start_time_seconds", "zolvex_http_request_duration_seconds"}) {
    EXPECT_TRUE(e.Has(name)) << name;
  }
  // Ticks since boot alone would need some 47 years of uptime to pass this, so it shows that the
  // boot time was added.
  EXPECT_GT(e.Sum("process_start_time_seconds"), 1.5e9);
  EXPECT_EQ(e.types["process_cpu_seconds_total"], "counter");
}

TEST(MetricsTest, ARoundTripIsInFlightUntilItEndsAndCountsItsResultOnce) {
  const testing::Labels run = {{"kind", "run"}};
  double before = Scrape().Sum("zolvex_driver_round_trips_total", run);
  {
    // Kind 2 is "run", counting from schema as 0.
    RoundTrip trip(2);
    EXPECT_EQ(Scrape().Sum("zolvex_driver_round_trips_in_flight", run), 1);
    trip.End(RoundTripResult::kTimeout);
    trip.End(RoundTripResult::kOk);  // the first end counts
  }
  { RoundTrip dropped(2); }  // ended by its destructor
  testing::Exposition e = Scrape();
  EXPECT_EQ(e.Sum("zolvex_driver_round_trips_in_flight", run), 0);
  // One timeout plus one dropped trip; had the second End counted, this would be 3.
  EXPECT_EQ(e.Sum("zolvex_driver_round_trips_total", run), before + 2);
  // This and the next check have no earlier reading to subtract, so no other test may end a "run"
  // trip with these results.
  EXPECT_EQ(e.Sum("zolvex_driver_round_trips_total", {{"kind", "run"}, {"result", "timeout"}}), 1);
  EXPECT_EQ(
      e.Sum("zolvex_driver_round_trips_total", {{"kind", "run"}, {"result", "not_connected"}}), 1);
  EXPECT_EQ(e.Sum("zolvex_driver_round_trip_duration_seconds_count", run), 2);
}

TEST(MetricsTest, QueueBytesFollowTheirOwnerAndWatchesEndWithTheirHandle) {
  {
    QueueBytes bytes;
    bytes += 100;
    bytes -= 30;
    EXPECT_EQ(static_cast<std::size_t>(bytes), 70u);
    EXPECT_EQ(Scrape().Sum("zolvex_driver_send_queue_bytes"), 70);
  }
  // The destructor gives back the 70 bytes still held.
  EXPECT_EQ(Scrape().Sum("zolvex_driver_send_queue_bytes"), 0);

  {
    Watch a = WatchGauge(kDriverProcesses, [] { return 2.0; });
    Watch b = WatchGauge(kDriverProcesses, [] { return 3.0; });
    // Two watches may share a name; their values add up, 2 + 3.
    EXPECT_EQ(Scrape().Sum(std::string(kDriverProcesses)), 5);
  }
  // With both handles gone the sample disappears rather than reading 0.
  EXPECT_FALSE(Scrape().Has(kDriverProcesses));
}

TEST(MetricsTest, SwitchedOffNothingMoves) {
  double before = Scrape().Sum("zolvex_commands_total");
  SetEnabled(false);
  WorkEnded(Work::kCommand, true, 1);
  { RoundTrip trip(0); }
  // The switch is process-wide, so it must be back on for the checks below and for tests that run
  // later.
  SetEnabled(true);
  testing::Exposition e = Scrape();
  EXPECT_EQ(e.Sum("zolvex_commands_total"), before);
  EXPECT_EQ(e.Sum("zolvex_driver_round_trips_in_flight"), 0);
  WorkEnded(Work::kTagWrite, false, 1);
  EXPECT_EQ(Scrape().Sum("zolvex_commands_total", {{"kind", "tag_write"}, {"result", "error"}}), 1);
}

}  // namespace
}  // namespace zolvex::metrics
