/*
 * Tests the profiling handler in front of a small router, through real requests run on an
 * io_context. The fixture's middleware marks the answers it wraps, which shows whether a request
 * was served by the profiling routes or handed on. ServeAll runs several requests on one thread
 * with staggered starts, so overlapping profiles can be tested, and Serve is its form for a single
 * request. The profile tests run the real profilers and take a second or more each.
 */
#include "profiling/profiling.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "http/router.h"

namespace zolvex::profiling {
namespace {

using namespace zolvex::http;

using nlohmann::json;
using namespace std::chrono_literals;

// Lies below "/driver", where the fixture's router has a route of its own, so the tests also cover
// the boundary between the two.
constexpr std::string_view kPrefix = "/driver/debug/pprof";

// The service's router in small: one route and a middleware that marks every answer it wraps.
class ProfilingTest : public ::testing::Test {
 protected:
  ProfilingTest() {
    // Sets the header before calling `next`, so even the router's own 404 answers carry it.
    router_.Use([](Request&, Response& response, Next next) -> asio::awaitable<void> {
      response.SetHeader("X-Chain", "yes");
      co_await next();
    });
    router_.Group("/driver").GET("/other",
                                 [](Request&, Response& response) -> asio::awaitable<void> {
                                   response.Write(200, "text/plain", "other");
                                   co_return;
                                 });
    handler_ = WithProfiling(std::string(kPrefix), router_.AsHandler());
  }

  // Runs the requests at once on one thread, each started `stagger` after the previous one.
  std::vector<Response> ServeAll(std::vector<Request> requests,
                                 std::chrono::milliseconds stagger = 0ms) {
    asio::io_context io;
    // Sized before the coroutines start and never resized, because each of them holds a reference
    // to its own element.
    std::vector<Response> responses(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      auto serve = [this, &requests, &responses, i, stagger]() -> asio::awaitable<void> {
        // Delays request i by i times `stagger`: with 200 ms the first starts at once and the
        // second after 200 ms. With the default of 0 the timers expire immediately.
        asio::steady_timer timer(co_await asio::this_coro::executor, stagger * static_cast<int>(i));
        co_await timer.async_wait(asio::use_awaitable);
        co_await handler_(requests[i], responses[i]);
      };
      asio::co_spawn(io, serve, [](std::exception_ptr error) {
        // Rethrown out of run_for, so an exception in a handler fails the test instead of being
        // lost.
        if (error) std::rethrow_exception(error);
      });
    }
    // Returns as soon as the requests are done; the limit keeps a handler that never finishes from
    // hanging the test run.
    io.run_for(60s);
    return responses;
  }

  Response Serve(std::string method, std::string target) {
    std::vector<Request> requests;
    requests.emplace_back(std::move(method), target, HeaderList{}, "");
    return std::move(ServeAll(std::move(requests))[0]);
  }

  // Declared before `handler_`, which is made from it, and so destroyed after it.
  Router router_;
  Handler handler_;
};

TEST_F(ProfilingTest, ServesItsRoutesBeforeTheMiddlewaresAndHandsOnTheRest) {
  // `through_chain` tells whether the answer must carry the middleware's mark.
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string content_type;
    bool through_chain;
  };
  const std::vector<Case> cases = {
      {"GET", "/driver/debug/pprof/", 200, "text/html; charset=utf-8", false},
      {"GET", "/driver/debug/pprof/stats", 200, "application/json; charset=utf-8", false},
      {"GET", "/driver/debug/pprof/threads", 200, "application/json; charset=utf-8", false},
      {"GET", "/driver/debug/pprof/cmdline", 200, "text/plain; charset=utf-8", false},
      // The prefix alone leads to the index, whose links are relative.
      {"GET", "/driver/debug/pprof", 301, "text/plain; charset=utf-8", false},
      // A known profiling path under another method.
      {"POST", "/driver/debug/pprof/stats", 405, "application/json; charset=utf-8", false},
      // Everything else is the router's, with its middlewares.
      {"GET", "/driver/debug/pprof/nothing", 404, "application/json; charset=utf-8", true},
      {"GET", "/driver/debug/pprofile", 404, "application/json; charset=utf-8", true},
      {"GET", "/driver/other", 200, "text/plain", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response response = Serve(c.method, c.target);
    EXPECT_EQ(response.Status(), c.status);
    EXPECT_EQ(response.Header("Content-Type"), c.content_type);
    // Comparing with an empty string checks that the header is absent on answers the profiling
    // routes gave themselves.
    EXPECT_EQ(response.Header("X-Chain"), c.through_chain ? "yes" : "");
  }
  EXPECT_EQ(Serve("GET", "/driver/debug/pprof").Header("Location"), "/driver/debug/pprof/");
  std::string index = Serve("GET", "/driver/debug/pprof/").Body();
  for (const char* link :
       {"cmdline", "stats", "threads", "profile?seconds=30", "heap?seconds=30"}) {
    EXPECT_NE(index.find("href=\"" + std::string(link) + "\""), std::string::npos) << link;
  }
  // The command line starts with the path of the test program, which contains this name.
  EXPECT_NE(Serve("GET", "/driver/debug/pprof/cmdline").Body().find("profiling_test"),
            std::string::npos);
}

TEST_F(ProfilingTest, StatsDescribeThisProcess) {
  json stats = json::parse(Serve("GET", "/driver/debug/pprof/stats").Body());
  EXPECT_EQ(stats["pid"], getpid());
  // More than 1 MiB. This also catches a missing conversion from kB to bytes in a small process,
  // and a null field makes get throw, which fails the test too.
  EXPECT_GT(stats["memory"]["residentBytes"].get<long long>(), 1 << 20);
  EXPECT_GE(stats["memory"]["virtualBytes"].get<long long>(),
            stats["memory"]["residentBytes"].get<long long>());
  EXPECT_GE(stats["threads"].get<int>(), 1);
  EXPECT_GE(stats["openFiles"].get<int>(), 0);
  EXPECT_GE(stats["uptimeSeconds"].get<double>(), 0);
  EXPECT_GE(stats["cpu"]["userSeconds"].get<double>(), 0);
  // A key missing from the status file would appear as null here, not as a number.
  EXPECT_TRUE(stats["contextSwitches"]["voluntary"].is_number());
}

TEST_F(ProfilingTest, ThreadsListsEveryThreadWithItsName) {
  std::atomic<bool> stop{false};
  std::atomic<pid_t> tid{0};
  std::thread named([&] {
    // The name is set before `tid` is published, so once the main thread sees the id the name is
    // already in place.
    pthread_setname_np(pthread_self(), "probe-thread");
    // The kernel's thread id, which is what the entries of /proc/self/task are called, unlike the
    // value of pthread_self.
    tid = gettid();
    while (!stop) std::this_thread::sleep_for(1ms);
  });
  // Bounds the wait, so a thread that never starts makes the checks below fail instead of blocking
  // the test.
  auto give_up = std::chrono::steady_clock::now() + 10s;
  while (tid == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  json threads = json::parse(Serve("GET", "/driver/debug/pprof/threads").Body());
  // Only after the list has been fetched, since a thread that has ended is no longer in it.
  stop = true;
  named.join();

  EXPECT_EQ(threads["count"], threads["threads"].size());
  bool main_seen = false;
  bool probe_seen = false;
  for (const json& thread : threads["threads"]) {
    // On Linux the main thread's id equals the process id.
    if (thread["id"] == getpid()) main_seen = true;
    if (thread["id"] == tid.load()) {
      probe_seen = true;
      EXPECT_EQ(thread["name"], "probe-thread");
      EXPECT_FALSE(thread["state"].get<std::string>().empty());
    }
  }
  EXPECT_TRUE(main_seen);
  EXPECT_TRUE(probe_seen);
}

// The samples of a gperftools CPU profile: a header of five words (0, 3, 0, period, 0), records of
// (count, depth, depth addresses) and a trailer record (0, 1, 0), then the memory map as text.
long long CpuSamples(const std::string& profile) {
  // The profile is made of machine words, so the division drops the odd bytes at the end, which
  // belong to the text after the records.
  std::vector<std::uintptr_t> words(profile.size() / sizeof(std::uintptr_t));
  // Copied because the string's bytes need not be aligned for reading as words.
  std::memcpy(words.data(), profile.data(), words.size() * sizeof(std::uintptr_t));
  // Eight words are the least a valid profile can have: five of header and three of trailer.
  if (words.size() < 8 || words[0] != 0 || words[1] != 3 || words[2] != 0) return -1;
  long long samples = 0;
  // Starts behind the header. With the record (2, 3, a, b, c) at index 5, `samples` becomes 2 and
  // `i` moves on by 2 + 3 to 10; the trailer (0, 1, 0) found there ends the count with 2. The
  // condition keeps both words read in each round within the vector.
  for (std::size_t i = 5; i + 1 < words.size();) {
    std::uintptr_t count = words[i];
    std::uintptr_t depth = words[i + 1];
    if (count == 0 && depth == 1) return samples;
    samples += static_cast<long long>(count);
    i += 2 + depth;
  }
  return -1;  // no trailer
}

TEST_F(ProfilingTest, CpuProfileSamplesTheProcessForTheAskedSeconds) {
  std::atomic<bool> stop{false};
  // The profiler samples by CPU time used, not by time passed, so an idle process could yield no
  // samples at all. The volatile variable keeps the compiler from removing the loop.
  std::thread busy([&] {
    volatile std::uint64_t x = 0;
    while (!stop) x = x + 1;
  });
  auto start = std::chrono::steady_clock::now();
  Response response = Serve("GET", "/driver/debug/pprof/profile?seconds=1");
  auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  busy.join();

  // An assertion that ends the test, since the checks below make no sense on an error answer; the
  // body is printed to show the reason.
  ASSERT_EQ(response.Status(), 200) << response.Body();
  EXPECT_EQ(response.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(response.Header("Content-Disposition"), "attachment; filename=\"profile\"");
  EXPECT_GT(CpuSamples(response.Body()), 0);
  // An answer in less than a second would mean that the profile did not cover the time asked for.
  EXPECT_GE(took, 1s);
}

TEST_F(ProfilingTest, RefusesASecondProfileWhileOneRuns) {
  std::vector<Request> requests;
  requests.emplace_back("GET", "/driver/debug/pprof/profile?seconds=1", HeaderList{}, "");
  requests.emplace_back("GET", "/driver/debug/pprof/profile?seconds=1", HeaderList{}, "");
  // The second request arrives after 200 ms, while the first profile runs for 1000 ms. Both share
  // one thread, so this also shows that waiting for a profile does not block other requests.
  std::vector<Response> responses = ServeAll(std::move(requests), 200ms);
  EXPECT_EQ(responses[0].Status(), 200);
  EXPECT_EQ(responses[1].Status(), 409);
  EXPECT_NE(responses[1].Body().find("being taken already"), std::string::npos);
  // Once the first has ended the profiler is free again.
  EXPECT_EQ(Serve("GET", "/driver/debug/pprof/profile?seconds=1").Status(), 200);
}

TEST_F(ProfilingTest, RefusesDurationsOutOfBounds) {
  // "0", "-1" and "301" parse but lie out of range, "abc" has no digits, "1.5" leaves ".5" unread,
  // and "99999999999" does not fit into an int.
  for (std::string seconds : {"0", "-1", "abc", "1.5", "301", "99999999999"}) {
    SCOPED_TRACE(seconds);
    Response response = Serve("GET", "/driver/debug/pprof/profile?seconds=" + seconds);
    EXPECT_EQ(response.Status(), 400);
    EXPECT_NE(response.Body().find("must be a whole number from 1 to 300"), std::string::npos);
  }
  // A profile that would outlast the request's own time limit.
  std::vector<Request> requests;
  requests.emplace_back("GET", "/driver/debug/pprof/profile?seconds=5", HeaderList{}, "");
  // Five seconds are within the general bounds but not within the two left here, so the refusal
  // comes from the check of the time limit.
  requests[0].SetContext(Ctx().WithTimeout(2s));
  Response response = std::move(ServeAll(std::move(requests))[0]);
  EXPECT_EQ(response.Status(), 400);
  EXPECT_NE(response.Body().find("would outlast the request's time limit"), std::string::npos);
}

TEST_F(ProfilingTest, HeapProfileNeedsTcmalloc) {
  Response response = Serve("GET", "/driver/debug/pprof/heap?seconds=1");
  // Both outcomes are valid, depending on the allocator the test program was linked with.
  if (HeapProfilesAvailable()) {
    ASSERT_EQ(response.Status(), 200) << response.Body();
    EXPECT_TRUE(response.Body().starts_with("heap profile:")) << response.Body().substr(0, 80);
  } else {
    EXPECT_EQ(response.Status(), 501);
    EXPECT_NE(response.Body().find("tcmalloc"), std::string::npos);
  }
}

}  // namespace
}  // namespace zolvex::profiling
