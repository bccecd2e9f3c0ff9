// The single-node client against the test Redis server.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include "common/ctx_error.h"
#include "common/runtime.h"
#include "redis/async.h"
#include "redis/client.h"
#include "tests/test_env.h"

namespace zolvex::redis {

// Readable replies in failure messages.
void PrintTo(const Reply& reply, std::ostream* out) {
  // GoogleTest finds PrintTo through the namespace of its argument, so it stands beside Reply and
  // outside the unnamed namespace below.
  switch (reply.type) {
    case Reply::Type::kNil:
      *out << "nil";
      return;
    case Reply::Type::kInteger:
      *out << reply.integer;
      return;
    case Reply::Type::kString:
      *out << '"' << reply.str << '"';
      return;
    case Reply::Type::kStatus:
      *out << "+" << reply.str;
      return;
    case Reply::Type::kError:
      *out << "-" << reply.str;
      return;
    case Reply::Type::kArray:
      *out << "[";
      for (const auto& item : reply.elements) {
        // Recurses for nested arrays and puts a space after each element: an array of 1 and an
        // array of nil prints as [1 [nil ] ].
        PrintTo(item, out);
        *out << " ";
      }
      *out << "]";
      return;
  }
}

namespace {

using std::chrono::milliseconds;

// Keys of one test: unique per test and process, so that tests can share the server.
std::string Prefix() {
  // The current test info is null when no test is running. The fixture calls this while it is
  // being constructed for a test, when the info is set.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return fmt::format("redis-it:{}:{}:{}:", info->test_suite_name(), info->name(), getpid());
}

// Gives each test a client of its own on the server named by the environment, so a test may close
// or break its client without affecting the others.
class SingleClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    addr_ = zolvex::testing::RequireEnv("ZOLVEX_TEST_REDIS");
    ASSERT_FALSE(addr_.empty());
    client_ = Connect({});
    ASSERT_TRUE(client_);
  }

  // Overrides the address and fills in a pool size, then connects. A failure is recorded here and
  // returned as null, so callers assert the pointer before using it.
  std::unique_ptr<Client> Connect(Options options) {
    options.addrs = {addr_};
    // Zero would select the default of ten connections per usable CPU; a test that needs a single
    // connection passes 1.
    if (options.pool_size == 0) options.pool_size = 2;
    auto client = Client::Create(options);
    EXPECT_TRUE(client) << client.error().Text();
    return client ? std::move(*client) : nullptr;
  }

  std::string addr_;
  std::unique_ptr<Client> client_;
  const std::string prefix_ = Prefix();
  const Ctx ctx_;
};

TEST_F(SingleClientTest, SetGetExistsDel) {
  const std::string key = prefix_ + "k";
  EXPECT_EQ(client_->Get(ctx_, key).value(), std::nullopt);
  EXPECT_EQ(client_->Exists(ctx_, {key}).value(), 0);
  // The explicit length keeps the bytes after the zero; built from the bare literal, the string
  // would end after "v".
  ASSERT_TRUE(client_->Set(ctx_, key, std::string("v\0w", 3)));  // binary-safe
  EXPECT_EQ(client_->Get(ctx_, key).value(), std::string("v\0w", 3));
  // One of the two keys exists, so the count is 1; DEL below counts in the same way.
  EXPECT_EQ(client_->Exists(ctx_, {key, key + "-missing"}).value(), 1);
  EXPECT_EQ(client_->Del(ctx_, {key, key + "-missing"}).value(), 1);
  EXPECT_EQ(client_->Exists(ctx_, {key}).value(), 0);
}

TEST_F(SingleClientTest, SetWithExpiryGivesTheKeyATimeToLive) {
  const std::string key = prefix_ + "k";
  ASSERT_TRUE(client_->Set(ctx_, key, "v", milliseconds(60'000)));
  auto ttl = client_->Command(ctx_, {"PTTL", key});
  ASSERT_TRUE(ttl);
  // Some milliseconds may already have passed, so the test checks a range. The negative PTTL
  // answers, for a key without expiry or no key at all, fail here.
  EXPECT_GT(ttl->integer, 0);
  EXPECT_LE(ttl->integer, 60'000);

  // A plain SET also discards the time to live left by the earlier one.
  ASSERT_TRUE(client_->Set(ctx_, key, "v"));  // zero: no expiry
  // PTTL answers -1 for a key that exists without an expiry, and -2 for a missing key.
  EXPECT_EQ(client_->Command(ctx_, {"PTTL", key})->integer, -1);
  IgnoreError(client_->Del(ctx_, {key}));
}

TEST_F(SingleClientTest, RepliesKeepTheirTypes) {
  // Covers the reply types in one script. Lua false arrives as nil, and the error element stays a
  // reply because only a top-level error turns into a failed result.
  auto reply = client_->Eval(
      ctx_,
      Script("return {1, 'two', redis.status_reply('THREE'), redis.error_reply('MYERR four'), "
             "{false}}"),
      {}, {});
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(*reply,
            Reply::Array({Reply::Integer(1), Reply::String("two"), Reply::StatusText("THREE"),
                          Reply::ErrorText("MYERR four"), Reply::Array({Reply::Nil()})}));
  EXPECT_EQ(client_->Command(ctx_, {"SET", prefix_ + "k", "v"}).value(), Reply::StatusText("OK"));
  IgnoreError(client_->Del(ctx_, {prefix_ + "k"}));
}

TEST_F(SingleClientTest, AnErrorReplyIsAnError) {
  auto reply = client_->Command(ctx_, {"NO-SUCH-COMMAND", "x"});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().Text().starts_with("ERR unknown command")) << reply.error().Text();
  // The connection stays usable.
  EXPECT_TRUE(client_->Ping(ctx_));
}

TEST_F(SingleClientTest, EvalLoadsAnUnknownScriptAndThenRunsItBySha) {
  // A random comment makes the script new to the server, also when the test is repeated.
  Script script(fmt::format("-- {} {}\nreturn redis.call('INCRBY', KEYS[1], ARGV[1])", prefix_,
                            std::random_device()()));
  const std::string key = prefix_ + "counter";
  // SCRIPT EXISTS answers with an array holding one flag per hash, hence the first element.
  EXPECT_EQ(client_->Command(ctx_, {"SCRIPT", "EXISTS", script.Sha1()})->elements[0].integer, 0);
  // This call meets NOSCRIPT and falls back to EVAL. The counter must be 5: a script run by both
  // attempts would leave 10.
  EXPECT_EQ(client_->Eval(ctx_, script, {key}, {"5"})->integer, 5);
  EXPECT_EQ(client_->Command(ctx_, {"SCRIPT", "EXISTS", script.Sha1()})->elements[0].integer, 1);
  // The hash is known by now, so EVALSHA succeeds directly and the counter goes from 5 to 7.
  EXPECT_EQ(client_->Eval(ctx_, script, {key}, {"2"})->integer, 7);
  IgnoreError(client_->Del(ctx_, {key}));
}

TEST_F(SingleClientTest, SelectsTheConfiguredDatabase) {
  auto db3 = Connect({.db = 3});
  ASSERT_TRUE(db3);
  const std::string key = prefix_ + "k";
  ASSERT_TRUE(db3->Set(ctx_, key, "in-3"));
  EXPECT_EQ(db3->Get(ctx_, key).value(), "in-3");
  // The fixture's client stays on database 0, so it must not see a key written to database 3.
  EXPECT_EQ(client_->Get(ctx_, key).value(), std::nullopt);
  IgnoreError(db3->Del(ctx_, {key}));
}

TEST_F(SingleClientTest, SendsThePassword) {
  // The test server has no password, so AUTH is refused: proof that it was sent.
  auto client = Client::Create(Options{.addrs = {addr_}, .password = "secret"});
  // Create is called directly because Connect would record the expected failure as a test failure.
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().Text().starts_with("Redis客户端Ping错误: ")) << client.error().Text();
  EXPECT_NE(client.error().Text().find("AUTH"), std::string::npos) << client.error().Text();
}

TEST_F(SingleClientTest, ConcurrentCallersShareASmallPool) {
  // With one connection for four threads, callers have to wait for each other's commands to
  // finish.
  auto client = Connect({.pool_size = 1});
  ASSERT_TRUE(client);
  const std::string key = prefix_ + "counter";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) EXPECT_TRUE(client->Command(ctx_, {"INCR", key}));
    });
  }
  // The threads use the client and the key by reference, so they must end before those locals do,
  // and before the total is read.
  for (auto& thread : threads) thread.join();
  // 4 threads with 25 increments each make 100, and GET returns it as text.
  EXPECT_EQ(client->Get(ctx_, key).value(), "100");
  IgnoreError(client->Del(ctx_, {key}));
}

TEST_F(SingleClientTest, ACommandEndsAtTheDeadlineAndThePoolRecovers) {
  // With a single slot, a connection that was not released after the time-out would make the PING
  // below fail.
  auto client = Connect({.pool_size = 1});
  ASSERT_TRUE(client);
  // BLPOP on an empty list with no time-out of its own waits until the ctx's deadline.
  auto reply =
      client->Command(ctx_.WithTimeout(milliseconds(200)), {"BLPOP", prefix_ + "empty", "0"});
  EXPECT_FALSE(reply);
  // The broken connection was dropped; the only pool slot is free again.
  EXPECT_TRUE(client->Ping(ctx_));
}

TEST_F(SingleClientTest, ADoneCtxFailsAtOnce) {
  auto [cancelled, cancel] = ctx_.WithCancel();
  cancel.Cancel();
  auto reply = client_->Command(cancelled, {"PING"});
  ASSERT_FALSE(reply);
  // Tests for the cancellation error itself, which tells this case apart from a connection
  // failure.
  EXPECT_TRUE(reply.error().Is(ErrCanceled()));
}

// Closing is final: a command and a second Close both fail with the same text.
TEST_F(SingleClientTest, ClosedClientRefusesCommands) {
  ASSERT_TRUE(client_->Close());
  auto reply = client_->Command(ctx_, {"PING"});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().Text(), "redis: client is closed");
  auto again = client_->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "redis: client is closed");
}

// UsePipelines is not called here, so AsyncCommand hands the blocking call to the pool while the
// coroutine waits on the runtime.
TEST_F(SingleClientTest, AsyncCommandRunsOnTheBlockingPool) {
  Runtime runtime(1);
  runtime.Start();
  BlockingPool pool(1);
  auto done = asio::co_spawn(
      runtime.Executor(),
      [&]() -> asio::awaitable<Result<Reply>> {
        std::vector<std::string> args = {"ECHO", "hello"};
        co_return co_await AsyncCommand(pool, *client_, ctx_, std::move(args));
      },
      asio::use_future);
  auto reply = done.get();
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->str, "hello");
}

// Runs `body` on `runtime` and waits for it, at most ten seconds.
template <class T>
std::optional<T> RunOn(Runtime& runtime, std::function<asio::awaitable<T>()> body) {
  // co_spawn takes over the function object and keeps it until the coroutine ends, which matters
  // because a lambda coroutine reads its captures from that object.
  auto done = asio::co_spawn(runtime.Executor(), std::move(body), asio::use_future);
  // A coroutine that hangs becomes nullopt, so the test can report it instead of blocking forever.
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
  return done.get();
}

TEST_F(SingleClientTest, PipelinedCommandsNeedNoPoolThreadAndMatchTheirReplies) {
  Runtime runtime(2);
  runtime.Start();
  // The pool's only thread is kept busy for the whole test: a command that needed it would hang.
  BlockingPool pool(1);
  // Declared after the pool and so destroyed before it: if an assertion returns early, the broken
  // promise still ends the wait of the pool's thread.
  std::promise<void> release;
  // The task blocks in wait until the promise is fulfilled at the end of the test.
  asio::post(pool.Pool(), [held = release.get_future().share()] { held.wait(); });
  auto client = Connect({.db = 3});
  ASSERT_TRUE(client);
  // Has to come before the first AsyncCommand, which would otherwise choose the occupied pool.
  client->UsePipelines(runtime.Context(), 2);

  // Many commands in flight on two connections (with the SELECT of db 3 ahead of them): each gets
  // its own reply, an error reply stays with its command.
  constexpr int kCommands = 200;
  auto outcome = RunOn<int>(runtime, [&]() -> asio::awaitable<int> {
    std::vector<std::future<bool>> replies;
    for (int i = 0; i < kCommands; ++i) {
      // Each command gets a coroutine of its own, so the loop starts them all without waiting for
      // a reply. The index is captured by value because it changes while they run.
      replies.push_back(asio::co_spawn(
          runtime.Executor(),
          [&, i]() -> asio::awaitable<bool> {
            std::vector<std::string> args = {"ECHO", std::to_string(i)};
            // Picks commands 7, 57, 107 and 157, so four errors are spread among the 196 echoes.
            if (i % 50 == 7) args = {"NOSUCHCOMMAND"};
            auto reply = co_await AsyncCommand(pool, *client, ctx_, std::move(args));
            if (i % 50 == 7)
              co_return !reply && reply.error().Text().find("unknown") != std::string::npos;
            co_return reply && reply->str == std::to_string(i);
          },
          asio::use_future));
    }
    int good = 0;
    for (auto& reply : replies) {
      // The replies were all asked for; waiting here would block this io thread, so poll.
      while (reply.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        // Awaiting the timer gives the thread back to the runtime between checks, so the commands
        // being waited for can make progress.
        asio::steady_timer pause(runtime.Executor(), milliseconds(1));
        co_await pause.async_wait(asio::use_awaitable);
      }
      good += reply.get() ? 1 : 0;
    }
    std::vector<std::string> set = {"SET", prefix_ + "k", "in-3"};
    // The result is not examined here; the Get after the run shows whether the value was stored.
    co_await AsyncCommand(pool, *client, ctx_, std::move(set));
    co_return good;
  });
  // An empty outcome means the ten seconds of RunOn ran out.
  ASSERT_TRUE(outcome.has_value()) << "a pipelined command waited for the blocking pool";
  // Both the matching echoes and the expected errors count as good, so the total is the full 200.
  EXPECT_EQ(*outcome, kCommands);
  // The pipelined connections selected the configured database too.
  EXPECT_EQ(client->Get(ctx_, prefix_ + "k").value(), "in-3");
  (void)client->Del(ctx_, {prefix_ + "k"});
  // Lets the task holding the pool's thread finish.
  release.set_value();
}

TEST_F(SingleClientTest, AStalledPipelineTimesOutAndTheNextCommandDialsAgain) {
  Runtime runtime(1);
  runtime.Start();
  BlockingPool pool(1);
  // The ctx has no deadline, so this time-out is what ends the stalled command, well within the
  // ten seconds that RunOn allows.
  auto client = Connect({.io_timeout = milliseconds(300)});
  ASSERT_TRUE(client);
  // With a single pipelined connection, the second command cannot succeed merely by using another
  // one that was never stalled.
  client->UsePipelines(runtime.Context(), 1);
  auto outcome = RunOn<std::pair<Result<Reply>, Result<Reply>>>(
      runtime, [&]() -> asio::awaitable<std::pair<Result<Reply>, Result<Reply>>> {
        // BLPOP without a time-out of its own holds the connection like a stalled server.
        std::vector<std::string> block = {"BLPOP", prefix_ + "empty", "0"};
        // Awaited to its end before the next command is sent, so the ECHO starts only after the
        // time-out has been reported.
        auto stalled = co_await AsyncCommand(pool, *client, ctx_, std::move(block));
        std::vector<std::string> echo = {"ECHO", "after"};
        auto next = co_await AsyncCommand(pool, *client, ctx_, std::move(echo));
        co_return std::make_pair(std::move(stalled), std::move(next));
      });
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->first);
  // The text is checked so that a refused command or a failed dial does not pass for the time-out.
  EXPECT_NE(outcome->first.error().Text().find("i/o timeout"), std::string::npos)
      << outcome->first.error().Text();
  // The second result shows that the stall cost only its own command and that the client can still
  // be used.
  ASSERT_TRUE(outcome->second) << outcome->second.error().Text();
  EXPECT_EQ(outcome->second->str, "after");
}

}  // namespace
}  // namespace zolvex::redis
