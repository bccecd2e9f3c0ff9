// The etcd client against real servers: the shared test server (ZOLVEX_TEST_ETCD) for everything
// that leaves it as it was, and servers of the tests' own for authentication, auto-sync and a
// server that stops.

#include "etcd/client.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "common/ctx_error.h"
#include "etcd/awaitable.h"
#include "etcd/rpc.grpc.pb.h"
#include "etcd/test_etcd_server.h"
#include "tests/test_env.h"

namespace zolvex::etcd {
namespace {

using namespace std::chrono_literals;
using testing::FreePort;
using testing::TestEtcdServer;

// How long a test waits for something the server does in the background (an expiry, an event).
constexpr auto kPatience = 15s;

bool Contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Only formats an address; tests that use it depend on the port staying unbound for as long as
// they run.
std::string DeadEndpoint() { return fmt::format("127.0.0.1:{}", FreePort()); }

// Polls `done` every 100 ms until it holds or kPatience has passed.
template <class Fn>
bool Eventually(Fn done) {
  // A steady clock, so that setting the system time cannot shorten or stretch the wait. The limit
  // is looked at only after `done` has returned false: `done` runs at least once, and a slow one
  // can overrun kPatience by its own duration.
  auto end = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Collects what stream callbacks deliver on gRPC threads, for the test thread to wait on.
class Inbox {
 public:
  // A batch goes in under one lock, so a waiter sees it whole. notify_all because both waits share
  // cv_ and each checks its own condition again.
  void AddEvents(std::vector<Event> events) {
    std::lock_guard lock(mu_);
    for (auto& e : events) events_.push_back(std::move(e));
    cv_.notify_all();
  }
  // Keeps the text rather than the Error, which belongs to the callback's caller. A second end
  // would overwrite the first.
  void SetEnd(const Error& error) {
    std::lock_guard lock(mu_);
    end_ = error.Text();
    cv_.notify_all();
  }
  // Waits (bounded) for at least `count` events; returns what has arrived.
  std::vector<Event> WaitEvents(size_t count) {
    std::unique_lock lock(mu_);
    // The result is ignored, so after a timeout the caller gets fewer than `count` events and has
    // to check the size. With `count` 0 the condition holds at once, which makes WaitEvents(0) a
    // look without waiting. The events stay in the inbox: the next call returns them again from
    // the first.
    cv_.wait_for(lock, kPatience, [&] { return events_.size() >= count; });
    return events_;
  }
  // Empty when no end was reported within kPatience, so callers assert that it has a value before
  // reading it.
  std::optional<std::string> WaitEnd() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPatience, [&] { return end_.has_value(); });
    return end_;
  }

 private:
  // Guards events_ and end_, written on gRPC threads and read on the test's.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::optional<std::string> end_;
};

// Gives each test a client of its own and a key prefix of its own on the shared server. Tests put
// their keys below prefix_, because that is the range TearDown deletes.
class EtcdClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint_ = zolvex::testing::RequireEnv("ZOLVEX_TEST_ETCD");
    ASSERT_FALSE(endpoint_.empty());
    // With a dial timeout Create waits for the connection, so an unreachable server fails here and
    // not in the first call of some test.
    auto client = Client::Create({.endpoints = {endpoint_}, .dial_timeout = 5s});
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    client_ = std::move(*client);
    std::random_device rd;
    // The process id and a random number keep runs that share the server apart. The closing slash
    // matters to the prefix delete: without it, clearing ".../7-12" would also clear ".../7-123".
    // Nothing between setting client_ and this line may leave SetUp, since TearDown deletes by
    // prefix_ whenever client_ is set, and an empty prefix means every key.
    prefix_ = fmt::format("/zolvex-test/etcd/{}-{}/", ::getpid(), rd());
  }

  void TearDown() override {
    // GoogleTest runs TearDown even after a failed assertion in SetUp, when client_ may still be
    // null. A failed clean-up is ignored and does not fail the test.
    if (client_) IgnoreError(client_->Delete(Ctx().WithTimeout(5s), prefix_, /*prefix=*/true));
  }

  // The five seconds start at each call of Bounded(), so every operation that calls it gets the
  // full time, unlike a Ctx kept in a variable and shared.
  Ctx Bounded() const { return Ctx().WithTimeout(5s); }

  std::string endpoint_;
  std::string prefix_;
  // For tests that await the client's forms. Outlives the client: the client's threads may still
  // hold copies of a strand of it while they let go of a finished call.
  boost::asio::io_context io_;
  // Must stay below io_: members are destroyed in reverse order, so the client goes first.
  std::unique_ptr<Client> client_;
};

TEST(EtcdCreateTest, FailsWithoutAReachableEndpoint) {
  struct Case {
    const char* name;
    Options options;
    std::vector<std::string> texts;  // each must appear in the error
  };
  // Kept in a variable because the "unreachable" case needs the same port twice, as the endpoint
  // and in the expected text. Create joins the endpoints into its error when WaitForConnected
  // gives up after the one second.
  std::string dead = DeadEndpoint();
  const Case cases[] = {
      {"no endpoints", {}, {"no available endpoints"}},
      {"only empty entries", {.endpoints = {"", "http://"}}, {"no available endpoints"}},
      {"unreachable",
       {.endpoints = {dead}, .dial_timeout = 1s},
       {"context deadline exceeded", dead}},
      {"tls endpoint", {.endpoints = {"https://127.0.0.1:2379"}}, {"https"}},
  };
  for (const auto& c : cases) {
    auto client = Client::Create(c.options);
    // Fatal, because error() below may be read only when there is no client.
    ASSERT_FALSE(client.has_value()) << c.name;
    for (const auto& text : c.texts) {
      EXPECT_TRUE(Contains(client.error().Text(), text)) << c.name << ": " << client.error().Text();
    }
  }
}

TEST_F(EtcdClientTest, KeyValueOperationsSeeEachOther) {
  // The explicit length keeps the last two bytes: built from the pointer alone, the string would
  // end after "v".
  const std::string binary("v\0\xff", 3);  // values are bytes, not C strings
  enum class Op { kPut, kGet, kPrefix, kDelete, kDeletePrefix };
  struct Step {
    Op op;
    std::string key;  // below the test's prefix
    std::string value;
    std::vector<std::string>
        want;  // kGet: [] or [value]; kPrefix: keys in order; kDelete*: [count]
  };
  // Each step works on what the earlier ones left, so their order is part of the test. Three keys
  // are put, deleting "a" leaves "a/b" and "ab", and the prefix delete then counts 2. Keys sort by
  // byte, so "a/b" precedes "ab": '/' is 0x2f and 'b' is 0x62.
  const Step steps[] = {
      {Op::kPut, "a", "1", {}},
      {Op::kPut, "a/b", binary, {}},
      {Op::kPut, "ab", "3", {}},
      {Op::kGet, "a", "", {"1"}},
      {Op::kGet, "a/b", "", {binary}},
      {Op::kGet, "missing", "", {}},
      {Op::kPrefix, "a/", "", {"a/b"}},            // the prefix is a byte prefix, not a folder
      {Op::kPrefix, "a", "", {"a", "a/b", "ab"}},  // in key order
      {Op::kPrefix, "zz", "", {}},
      {Op::kPut, "a", "2", {}},  // overwrite
      {Op::kGet, "a", "", {"2"}},
      {Op::kDelete, "a", "", {"1"}},  // the key alone, not what begins with it
      {Op::kDelete, "a", "", {"0"}},
      {Op::kPrefix, "a", "", {"a/b", "ab"}},
      {Op::kDeletePrefix, "a", "", {"2"}},
      {Op::kPrefix, "", "", {}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    std::string key = prefix_ + s.key;
    SCOPED_TRACE(::testing::Message() << "step " << i << " key " << s.key);
    switch (s.op) {
      case Op::kPut: {
        auto put = client_->Put(Bounded(), key, s.value);
        ASSERT_TRUE(put.has_value()) << put.error().Text();
        break;
      }
      case Op::kGet: {
        auto got = client_->Get(Bounded(), key);
        ASSERT_TRUE(got.has_value()) << got.error().Text();
        // Turns the optional into a list of none or one, so that a missing key compares equal to
        // an empty `want` and a mismatch prints both sides.
        std::vector<std::string> values;
        if (*got) values.push_back((*got)->value);
        EXPECT_EQ(values, s.want);
        if (*got) {
          EXPECT_EQ((*got)->key, key);
        }
        break;
      }
      case Op::kPrefix: {
        auto got = client_->GetPrefix(Bounded(), key);
        ASSERT_TRUE(got.has_value()) << got.error().Text();
        std::vector<std::string> keys;
        // The prefix differs from run to run; cutting it off lets the table name keys as it wrote
        // them.
        for (const auto& kv : *got) keys.push_back(kv.key.substr(prefix_.size()));
        EXPECT_EQ(keys, s.want);
        break;
      }
      case Op::kDelete:
      case Op::kDeletePrefix: {
        // Both delete steps share this branch; the flag alone decides between the single key and
        // everything that begins with it.
        auto deleted = client_->Delete(Bounded(), key, s.op == Op::kDeletePrefix);
        ASSERT_TRUE(deleted.has_value()) << deleted.error().Text();
        // The count is compared as text because `want` holds strings. at(0) throws if a delete
        // step is added without its count.
        EXPECT_EQ(std::to_string(*deleted), s.want.at(0));
        break;
      }
    }
  }
}

// The second put raises the version to 2 and moves mod_revision on, while create_revision stays
// with the first put. If the first put made revision 10, the second makes 11 or later.
TEST_F(EtcdClientTest, RevisionsAndVersionsAreReported) {
  ASSERT_TRUE(client_->Put(Bounded(), prefix_ + "k", "1"));
  ASSERT_TRUE(client_->Put(Bounded(), prefix_ + "k", "2"));
  auto range = client_->Range(Bounded(), prefix_ + "k", /*prefix=*/false);
  ASSERT_TRUE(range.has_value()) << range.error().Text();
  ASSERT_EQ(range->kvs.size(), 1u);
  const KeyValue& kv = range->kvs[0];
  EXPECT_EQ(kv.version, 2);
  EXPECT_LT(kv.create_revision, kv.mod_revision);
  // Not an equality: the header carries the revision of the whole store, which other users of the
  // shared server may have moved on since the put.
  EXPECT_GE(range->revision, kv.mod_revision);
  EXPECT_EQ(kv.lease, 0);
}

TEST(EtcdCtxTest, CallsEndWithTheirCtx) {
  // A client on an endpoint where nothing listens: calls wait for a connection until their Ctx
  // ends them, so only the Ctx can end them.
  auto client = Client::Create({.endpoints = {DeadEndpoint()}, .dial_timeout = 0s});
  // Create succeeds although nothing listens, because a dial timeout of zero skips
  // WaitForConnected.
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  CancelHandle cancel_waiting;  // cancels the Ctx of "cancelled while waiting"
  struct Case {
    const char* name;
    std::function<Ctx()> make;                    // the call's Ctx
    std::function<void(const Ctx&)> after_start;  // done to it once the call is under way
    const Error& want;
  };
  // The cases take two routes to the same error. A Ctx that is over at the start is caught by
  // Attempt and reported through CtxDoneError; one that ends later comes back as a gRPC status
  // through RpcError. Callers must not be able to tell them apart, by Is() or by text.
  const Case cases[] = {
      {"deadline already passed", [] { return Ctx().WithTimeout(-1s); }, nullptr,
       ErrDeadlineExceeded()},
      {"already cancelled",
       [] {
         auto [ctx, cancel] = Ctx().WithCancel();
         cancel.Cancel();
         return ctx;
       },
       nullptr, ErrCanceled()},
      {"deadline passes while waiting", [] { return Ctx().WithTimeout(200ms); }, nullptr,
       ErrDeadlineExceeded()},
      {"cancelled while waiting",
       [&] {
         auto [ctx, cancel] = Ctx().WithCancel();
         // Kept outside the lambda so that after_start can cancel the same Ctx once the call
         // waits.
         cancel_waiting = cancel;
         return ctx;
       },
       [&](const Ctx&) {
         std::this_thread::sleep_for(100ms);
         // StartRange has returned by now, so Attempt is past its check of the Ctx. The
         // cancellation has to reach the call through the OnCancel registration, which calls
         // TryCancel.
         cancel_waiting.Cancel();
       },
       ErrCanceled()},
  };
  for (const auto& c : cases) {
    Ctx ctx = c.make();
    // Shared with the callback: if the wait below times out and the test returns, the client's
    // destructor still ends the call, and its callback then needs a live promise.
    auto promise = std::make_shared<std::promise<Result<RangeResult>>>();
    auto future = promise->get_future();
    (*client)->StartRange(ctx, "/k", false,
                          [promise](Result<RangeResult> r) { promise->set_value(std::move(r)); });
    if (c.after_start) c.after_start(ctx);
    // A bounded wait names the case that hangs, where get() alone would block the whole test run.
    ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready) << c.name;
    auto result = future.get();
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_TRUE(result.error().Is(c.want)) << c.name << ": " << result.error().Text();
    EXPECT_TRUE(Contains(result.error().Text(), "etcd range: " + c.want.Text()))
        << c.name << ": " << result.error().Text();
  }
}

TEST(EtcdCtxTest, DestroyingTheClientEndsCallsUnderWay) {
  auto client = Client::Create({.endpoints = {DeadEndpoint()}, .dial_timeout = 0s});
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  std::atomic<bool> called{false};
  std::string text;
  // No deadline: without the destructor's cancellation this call would wait forever.
  (*client)->StartPut(Ctx(), "/k", "v", 0, [&](Status s) {
    text = s ? "ok" : s.error().Text();
    called = true;
  });
  // Resets the pointer inside the Result, which destroys the client. The destructor cancels the
  // call and waits until it has left calls_, which happens after the callback has run. That is why
  // `called` and `text` can be captured by reference and read below without a wait.
  client->reset();
  EXPECT_TRUE(called.load());
  EXPECT_TRUE(Contains(text, "context canceled")) << text;
}

TEST_F(EtcdClientTest, KeepAliveHoldsALeaseThatRevokeThenEnds) {
  auto lease = client_->Grant(Bounded(), 2s);
  ASSERT_TRUE(lease.has_value()) << lease.error().Text();
  std::string key = prefix_ + "kept";
  ASSERT_TRUE(client_->Put(Bounded(), key, "v", lease->id));

  // Declared before `keep`, so that it outlives the handle whose callback refers to it.
  Inbox inbox;
  auto keep = client_->StartKeepAlive(*lease, [&](const Error& e) { inbox.SetEnd(e); });
  // Three TTLs: without keep-alives the key would be gone by now.
  std::this_thread::sleep_for(6s);
  auto got = client_->Get(Bounded(), key);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_TRUE(got->has_value()) << "the key expired although its lease was kept alive";
  EXPECT_EQ((*got)->lease, lease->id);

  ASSERT_TRUE(client_->Revoke(Bounded(), lease->id));
  got = client_->Get(Bounded(), key);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_FALSE(got->has_value()) << "revoking the lease leaves its key";

  // The next keep-alive finds the lease gone.
  auto end = inbox.WaitEnd();
  ASSERT_TRUE(end.has_value()) << "no loss reported after the lease was revoked";
  EXPECT_TRUE(Contains(*end, "expired or not found")) << *end;
}

TEST_F(EtcdClientTest, LeaseWithoutKeepAliveExpires) {
  auto lease = client_->Grant(Bounded(), 2s);
  ASSERT_TRUE(lease.has_value()) << lease.error().Text();
  std::string key = prefix_ + "expiring";
  ASSERT_TRUE(client_->Put(Bounded(), key, "v", lease->id));
  // The server drops expired leases in its own time, some while after the TTL, so the test polls
  // and does not sleep for two seconds.
  EXPECT_TRUE(Eventually([&] {
    auto got = client_->Get(Bounded(), key);
    // The outer value says that the call succeeded, the inner one that the key exists. Both are
    // checked so that a failed read does not pass for an expired key.
    return got.has_value() && !got->has_value();
  })) << "the key outlived its lease";
}

TEST_F(EtcdClientTest, KeepAliveOfAnUnknownLeaseReportsItsLoss) {
  Inbox inbox;
  // No Grant comes before this, so the id must be one the shared server does not hold.
  auto keep = client_->StartKeepAlive({.id = 0x7e57c0ffee, .ttl = 2s},
                                      [&](const Error& e) { inbox.SetEnd(e); });
  auto end = inbox.WaitEnd();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(Contains(*end, "expired or not found")) << *end;
}

TEST_F(EtcdClientTest, DestroyedKeepAliveStopsRenewing) {
  auto lease = client_->Grant(Bounded(), 2s);
  ASSERT_TRUE(lease.has_value()) << lease.error().Text();
  std::string key = prefix_ + "dropped";
  ASSERT_TRUE(client_->Put(Bounded(), key, "v", lease->id));
  bool reported = false;
  auto keep = client_->StartKeepAlive(*lease, [&](const Error&) { reported = true; });
  // Destroyed at once, when the stream may still be opening.
  keep.reset();
  EXPECT_TRUE(Eventually([&] {
    auto got = client_->Get(Bounded(), key);
    return got.has_value() && !got->has_value();
  })) << "the lease is still renewed after its keep-alive was destroyed";
  EXPECT_FALSE(reported) << "a stopped keep-alive reported a loss";
}

TEST_F(EtcdClientTest, WatchDeliversPutsAndDeletesInOrder) {
  // Read for its revision, the point both watches start from. If it is 40, they start at 41 and
  // see the first put even when the server sets them up after the puts.
  auto start = client_->Range(Bounded(), prefix_, /*prefix=*/true);
  ASSERT_TRUE(start.has_value()) << start.error().Text();
  Inbox prefix_inbox;
  Inbox key_inbox;
  auto on_events = [](Inbox& inbox) {
    // Capturing the reference parameter binds to the Inbox itself, so the returned lambda stays
    // valid after on_events has returned.
    return [&inbox](std::vector<Event> events) { inbox.AddEvents(std::move(events)); };
  };
  auto on_end = [](Inbox& inbox) { return [&inbox](const Error& e) { inbox.SetEnd(e); }; };
  auto prefix_watch = client_->StartWatch(
      prefix_, {.prefix = true, .start_revision = start->revision + 1, .prev_kv = true},
      on_events(prefix_inbox), on_end(prefix_inbox));
  auto key_watch = client_->StartWatch(prefix_ + "a", {.start_revision = start->revision + 1},
                                       on_events(key_inbox), on_end(key_inbox));

  ASSERT_TRUE(client_->Put(Bounded(), prefix_ + "a", "1"));
  ASSERT_TRUE(client_->Put(Bounded(), prefix_ + "ab", "x"));  // under the prefix, not the key
  ASSERT_TRUE(client_->Put(Bounded(), prefix_ + "a", "2"));
  ASSERT_TRUE(client_->Delete(Bounded(), prefix_ + "a"));

  struct Want {
    Event::Type type;
    std::string key;
    std::string value;
    std::optional<std::string> prev;  // prefix watch only (asked for previous values)
  };
  // The first put of a key has no previous value, the overwrite of "a" carries "1", and the delete
  // carries "2" with an empty value of its own.
  const Want want[] = {
      {Event::Type::kPut, "a", "1", std::nullopt},
      {Event::Type::kPut, "ab", "x", std::nullopt},
      {Event::Type::kPut, "a", "2", "1"},
      {Event::Type::kDelete, "a", "", "2"},
  };
  auto events = prefix_inbox.WaitEvents(std::size(want));
  // Catches missing events as well as surplus ones, and has to be fatal: the loop indexes `want`
  // by the number of events received.
  ASSERT_EQ(events.size(), std::size(want));
  std::int64_t last_revision = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "event " << i);
    EXPECT_EQ(events[i].type, want[i].type);
    EXPECT_EQ(events[i].kv.key, prefix_ + want[i].key);
    EXPECT_EQ(events[i].kv.value, want[i].value);
    // Each change was a request of its own and so has its own revision; a delete event carries the
    // revision of the delete.
    EXPECT_GT(events[i].kv.mod_revision, last_revision);
    last_revision = events[i].kv.mod_revision;
    ASSERT_EQ(events[i].prev_kv.has_value(), want[i].prev.has_value());
    if (want[i].prev) {
      EXPECT_EQ(events[i].prev_kv->value, *want[i].prev);
    }
  }

  // The key watch has seen the delete, and so everything before it; "ab" is not among them.
  auto key_events = key_inbox.WaitEvents(3);
  ASSERT_EQ(key_events.size(), 3u);
  for (const auto& e : key_events) EXPECT_EQ(e.kv.key, prefix_ + "a");
  EXPECT_FALSE(key_events[0].prev_kv.has_value()) << "previous values were not asked for";
  EXPECT_EQ(key_events[2].type, Event::Type::kDelete);

  prefix_watch.reset();
  key_watch.reset();
}

TEST_F(EtcdClientTest, WatchFromAPastRevisionReplaysHistory) {
  ASSERT_TRUE(client_->Put(Bounded(), prefix_ + "h", "1"));
  auto first = client_->Get(Bounded(), prefix_ + "h");
  // Has to be read before the second put, which replaces mod_revision with its own.
  ASSERT_TRUE(first.has_value() && first->has_value());
  ASSERT_TRUE(client_->Put(Bounded(), prefix_ + "h", "2"));

  Inbox inbox;
  // The start revision is inclusive. Both puts were made before the watch, so both events can come
  // only from the server's history.
  auto watch = client_->StartWatch(
      prefix_ + "h", {.start_revision = (*first)->mod_revision},
      [&](std::vector<Event> events) { inbox.AddEvents(std::move(events)); },
      [&](const Error& e) { inbox.SetEnd(e); });
  auto events = inbox.WaitEvents(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kv.value, "1");
  EXPECT_EQ(events[1].kv.value, "2");
}

TEST_F(EtcdClientTest, FailsOverPastADeadEndpoint) {
  // The dead address comes first, so a client that used just the first endpoint would fail. Create
  // succeeds as soon as one endpoint connects.
  auto client = Client::Create({.endpoints = {DeadEndpoint(), endpoint_}, .dial_timeout = 5s});
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  // Several calls, so that a balancer that still sent some to the dead address would be caught.
  for (int i = 0; i < 10; ++i) {
    std::string key = prefix_ + "f" + std::to_string(i);
    auto put = (*client)->Put(Bounded(), key, "v");
    ASSERT_TRUE(put.has_value()) << put.error().Text();
    auto got = (*client)->Get(Bounded(), key);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_TRUE(got->has_value());
  }
}

TEST_F(EtcdClientTest, AwaitableFormsResumeOnTheCallersExecutor) {
  boost::asio::io_context& io = io_;
  std::vector<std::string> wrong_thread;  // operations that resumed elsewhere
  std::vector<std::string> failures;
  bool finished = false;
  auto check = [&](const char* op, bool ok, const std::string& text) {
    // Called right after each co_await, so it sees the thread on which that operation resumed.
    if (!io.get_executor().running_in_this_thread()) wrong_thread.push_back(op);
    if (!ok) failures.push_back(std::string(op) + ": " + text);
  };
  // A named variable on purpose: the coroutine reaches its captures through the lambda object, and
  // a temporary one would be gone before io.run_for first resumes it.
  auto body = [&]() -> boost::asio::awaitable<void> {
    Ctx ctx = Ctx().WithTimeout(5s);
    auto put = co_await AsyncPut(*client_, ctx, prefix_ + "c/1", "one");
    check("put", put.has_value(), put ? "" : put.error().Text());
    auto get = co_await AsyncGet(*client_, ctx, prefix_ + "c/1");
    check("get", get.has_value() && *get && (**get).value == "one", "wrong value");
    auto list = co_await AsyncGetPrefix(*client_, ctx, prefix_ + "c/");
    check("prefix", list.has_value() && list->size() == 1, "wrong listing");
    auto lease = co_await AsyncGrant(*client_, ctx, 5s);
    check("grant", lease.has_value() && lease->id != 0, lease ? "" : lease.error().Text());
    if (lease) {
      auto revoke = co_await AsyncRevoke(*client_, ctx, lease->id);
      check("revoke", revoke.has_value(), revoke ? "" : revoke.error().Text());
    }
    auto deleted = co_await AsyncDelete(*client_, ctx, prefix_ + "c/", true);
    check("delete", deleted.has_value() && *deleted == 1, "wrong count");
    // For a Ctx that is already over, UnaryCall runs its callback inside the starting call and not
    // later on a gRPC thread.
    auto late = co_await AsyncGet(*client_, Ctx().WithTimeout(-1s), prefix_ + "c/1");
    check("expired", !late.has_value() && late.error().Is(ErrDeadlineExceeded()), "no error");
    finished = true;
  };
  // On a strand, as HTTP sessions run: its type-erased executor is reference-counted, so a copy
  // destroyed twice inside the forms shows up under AddressSanitizer.
  boost::asio::co_spawn(boost::asio::make_strand(io), body(), boost::asio::detached);
  // Returns early once the coroutine has ended and no work is left. `finished` tells that from
  // running out of time.
  io.run_for(kPatience);
  EXPECT_TRUE(finished);
  EXPECT_TRUE(wrong_thread.empty()) << wrong_thread.front();
  EXPECT_TRUE(failures.empty()) << failures.front();
}

// ---- Servers of the tests' own -----------------------------------------------------------------

TEST(EtcdAuthTest, AuthenticatesAndRenewsAnExpiredToken) {
  // Tokens live one second, so the test can see one expire.
  auto server = TestEtcdServer::Start({"--auth-token-ttl", "1"});
  ASSERT_TRUE(server);
  std::string out;
  ASSERT_TRUE(server->Ctl({"user", "add", "root:secret"}, &out)) << out;
  ASSERT_TRUE(server->Ctl({"auth", "enable"}, &out)) << out;
  Options options{.endpoints = {server->Endpoint()}, .dial_timeout = 5s, .username = "root"};
  // Covers the calls up to the first put of the authenticated client. The wait for the expiry may
  // take 5 x 2.5 s, longer than this Ctx lasts, so the last Get makes its own.
  Ctx ctx = Ctx().WithTimeout(5s);

  options.password = "wrong";
  auto refused = Client::Create(options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Contains(refused.error().Text(), "authentication failed")) << refused.error().Text();
  EXPECT_FALSE(Contains(refused.error().Text(), "wrong")) << "the password shows in the error";

  // Without a user name Create just connects and fetches no token, so it succeeds, and the refusal
  // appears at the first call.
  auto anonymous = Client::Create({.endpoints = {server->Endpoint()}, .dial_timeout = 5s});
  ASSERT_TRUE(anonymous.has_value()) << anonymous.error().Text();
  auto denied = (*anonymous)->Put(ctx, "/k", "v");
  ASSERT_FALSE(denied.has_value()) << "a call without a token passed";
  EXPECT_TRUE(Contains(denied.error().Text(), "etcd put: etcdserver:")) << denied.error().Text();

  options.password = "secret";
  auto client = Client::Create(options);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  ASSERT_TRUE((*client)->Put(ctx, "/k", "v"));

  // A token fetched after the client's last call; once the server has forgotten it, it has
  // forgotten the client's older token too.
  auto channel = grpc::CreateChannel(server->Endpoint(), grpc::InsecureChannelCredentials());
  // Plain stubs, because the client would answer the rejected token with a new one and hide the
  // expiry this loop looks for.
  auto auth = etcdserverpb::Auth::NewStub(channel);
  auto kv = etcdserverpb::KV::NewStub(channel);
  etcdserverpb::AuthenticateRequest auth_req;
  auth_req.set_name("root");
  auth_req.set_password("secret");
  etcdserverpb::AuthenticateResponse auth_resp;
  grpc::ClientContext auth_ctx;
  ASSERT_TRUE(auth->Authenticate(&auth_ctx, auth_req, &auth_resp).ok());
  // Every use renews a token, so look only every few TTLs.
  bool expired = false;
  for (int i = 0; i < 5 && !expired; ++i) {
    std::this_thread::sleep_for(2500ms);
    // gRPC allows a ClientContext for one call only, hence a new one each round.
    grpc::ClientContext range_ctx;
    range_ctx.AddMetadata("token", auth_resp.token());
    etcdserverpb::RangeRequest req;
    req.set_key("/k");
    etcdserverpb::RangeResponse resp;
    expired = Contains(kv->Range(&range_ctx, req, &resp).error_message(), "invalid auth token");
  }
  ASSERT_TRUE(expired) << "the token never expired";

  // The client still holds its old token. The first attempt is rejected, OnAttemptDone fetches a
  // new token and Attempt runs once more, so the caller sees just the value.
  auto got = (*client)->Get(Ctx().WithTimeout(5s), "/k");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->value, "v");
}

TEST(EtcdAutoSyncTest, ReplacesTheEndpointsWithTheMembers) {
  auto server = TestEtcdServer::Start();
  ASSERT_TRUE(server);
  // The dead address makes the list differ from the members at the start. With the server alone,
  // ApplyMembers would find nothing to change and the test would pass without a swap.
  auto client = Client::Create({.endpoints = {DeadEndpoint(), server->Endpoint()},
                                .dial_timeout = 5s,
                                .auto_sync_interval = 100ms});
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  const std::vector<std::string> members = {server->Endpoint()};
  // Endpoints() reads the current Conn, so a match means the new channel is in place and the put
  // below goes through it. The comparison needs the server to advertise its address just as
  // Endpoint() spells it.
  EXPECT_TRUE(Eventually([&] { return (*client)->Endpoints() == members; }))
      << "endpoints still " << fmt::format("{}", fmt::join((*client)->Endpoints(), ","));
  auto put = (*client)->Put(Ctx().WithTimeout(5s), "/synced", "v");
  EXPECT_TRUE(put.has_value()) << put.error().Text();
}

TEST(EtcdStreamEndTest, StreamsReportTheirEndWhenTheServerStops) {
  auto server = TestEtcdServer::Start();
  ASSERT_TRUE(server);
  auto client = Client::Create({.endpoints = {server->Endpoint()}, .dial_timeout = 5s});
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  // The TTL is longer than kPatience, so a loss seen in time comes from the broken stream and not
  // from the lease running out.
  auto lease = (*client)->Grant(Ctx().WithTimeout(5s), 30s);
  ASSERT_TRUE(lease.has_value()) << lease.error().Text();

  Inbox keep_inbox;
  Inbox watch_inbox;
  // Both handles are declared after the client and so go before it. The client's destructor waits
  // for the stream reactors, and a reactor is not deleted while its handle exists.
  auto keep = (*client)->StartKeepAlive(*lease, [&](const Error& e) { keep_inbox.SetEnd(e); });
  auto watch = (*client)->StartWatch(
      "/", {.prefix = true}, [&](std::vector<Event> e) { watch_inbox.AddEvents(std::move(e)); },
      [&](const Error& e) { watch_inbox.SetEnd(e); });
  // The watch is set up once a change made after it shows up.
  ASSERT_TRUE(Eventually([&] {
    // A failed put is ignored because Eventually tries again; what counts is that an event
    // arrives.
    IgnoreError((*client)->Put(Ctx().WithTimeout(1s), "/ping", "x"));
    return !watch_inbox.WaitEvents(0).empty();
  }));

  server->Stop();
  auto keep_end = keep_inbox.WaitEnd();
  auto watch_end = watch_inbox.WaitEnd();
  ASSERT_TRUE(keep_end.has_value()) << "the keep-alive did not report the lost server";
  ASSERT_TRUE(watch_end.has_value()) << "the watch did not report the lost server";
  // The prefixes show that each stream reported under its own operation; the watch also names the
  // key it was started on, "/".
  EXPECT_TRUE(Contains(*keep_end, "etcd lease")) << *keep_end;
  EXPECT_TRUE(Contains(*watch_end, "etcd watch /")) << *watch_end;
}

}  // namespace
}  // namespace zolvex::etcd
