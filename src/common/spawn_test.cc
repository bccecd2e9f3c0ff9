/*
 * Spawns one coroutine for each way of ending (exception, void, Status, Result) and compares what
 * reaches the reporter with the expected text. Record stands in as the process-wide reporter and
 * appends to a shared list. Each case clears that list, runs a fresh io_context until it is out of
 * work, and then reads the list.
 */
#include "common/spawn.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace zolvex {
namespace {

namespace asio = boost::asio;

std::mutex reports_mu;
std::vector<std::string> reports;

// Joins the Ctx's "module" field, `what` and the failure text with bars, so one comparison shows
// that all three arrived: "reload|t|boom".
void Record(const Ctx& ctx, std::string_view what, std::string_view text) {
  std::lock_guard lock(reports_mu);
  reports.push_back(std::string(ctx.Value("module")) + "|" + std::string(what) + "|" +
                    std::string(text));
}

asio::awaitable<void> Throws() {
  throw std::runtime_error("boom");
  // Not reached, but a co_return in the body is what makes this a coroutine. Without it the
  // exception would leave the call itself, before Spawn had anything to run.
  co_return;
}
asio::awaitable<void> Returns() { co_return; }
asio::awaitable<Status> FailsWithStatus() { co_return Fail(Error("store down")); }
asio::awaitable<Status> Succeeds() { co_return Status(); }
asio::awaitable<Result<int>> FailsWithResult() { co_return Fail(Error("no driver")); }
// A value is not a failure, whatever the number: the expected report is empty.
asio::awaitable<Result<int>> Answers() { co_return 7; }

TEST(SpawnTest, ReportsHowABackgroundCoroutineFailed) {
  SetSpawnReporter(Record);
  struct Case {
    const char* name;
    // Takes the context as an argument because each case gets its own, made in the loop below.
    std::function<void(asio::io_context&, const Ctx&)> spawn;
    std::string report;  // empty: nothing reported
  };
  const std::vector<Case> cases = {
      {"escaped exception",
       [](asio::io_context& io, const Ctx& ctx) { Spawn(io.get_executor(), ctx, Throws(), "t"); },
       "reload|t|boom"},
      {"void success",
       [](asio::io_context& io, const Ctx& ctx) { Spawn(io.get_executor(), ctx, Returns(), "t"); },
       ""},
      {"status error",
       [](asio::io_context& io, const Ctx& ctx) {
         Spawn(io.get_executor(), ctx, FailsWithStatus(), "t");
       },
       "reload|t|store down"},
      {"status success",
       [](asio::io_context& io, const Ctx& ctx) { Spawn(io.get_executor(), ctx, Succeeds(), "t"); },
       ""},
      {"result error",
       [](asio::io_context& io, const Ctx& ctx) {
         Spawn(io.get_executor(), ctx, FailsWithResult(), "t");
       },
       "reload|t|no driver"},
      {"result value",
       [](asio::io_context& io, const Ctx& ctx) { Spawn(io.get_executor(), ctx, Answers(), "t"); },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(reports_mu);
      reports.clear();
    }
    asio::io_context io;
    c.spawn(io, Ctx().With("module", "reload"));
    // Returns once the coroutine and its completion handler have run, so a report, if there is
    // one, is already in the list.
    io.run();
    std::lock_guard lock(reports_mu);
    if (c.report.empty()) {
      EXPECT_TRUE(reports.empty());
    } else {
      EXPECT_EQ(reports, std::vector<std::string>{c.report});
    }
  }
  // The reporter is global to the process, so it is put back to standard error for whatever runs
  // next.
  SetSpawnReporter(nullptr);
}

}  // namespace
}  // namespace zolvex
