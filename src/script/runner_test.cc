/*
 * Drives real interpreters through the runner, from script text and JSON arguments to a JSON
 * result or a coded error. Many tests are tables of scripts or expressions sent through a shared
 * fixture whose helpers block on the calling thread; the tests at the end go through the
 * coroutines and lanes instead. The fixture's cache reads a clock moved by hand, so expiry is
 * tested without waiting, while time limits and sleeps run in real time. Repeating a text reaches
 * the same cached interpreter and its `_state`; a new text starts a fresh one, which is how the
 * tests choose between shared and clean state.
 */
#include "script/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/ctx_error.h"
#include "common/runtime.h"

namespace zolvex::script {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A clock the test moves by hand.
class FakeClock {
 public:
  void Advance(Clock::duration by) { ticks_ += by.count(); }
  // The returned function keeps a pointer to this clock, so the clock must outlive the runner it
  // is given to.
  std::function<Clock::time_point()> Fn() {
    return [this] { return Clock::time_point(Clock::duration(ticks_.load())); };
  }

 private:
  // Atomic because the runner may read the time from several threads at once, as in the test with
  // concurrent runs.
  std::atomic<Clock::rep> ticks_{Clock::duration(1h).count()};
};

class RunnerTest : public ::testing::Test {
 protected:
  // Only the cache takes its time from `now`, so advancing the clock expires prepared scripts but
  // never trips the time limit.
  void SetUp() override {
    // Far above what any script here takes, on a loaded machine under the sanitizers too.
    auto runner = Runner::Create({.threads = 2, .time_limit = 30s, .now = clock_.Fn()});
    // A fatal failure here makes gtest skip the test body, so tests can use `runner_` without
    // checking it.
    ASSERT_TRUE(runner) << runner.error().Text();
    runner_ = std::move(*runner);
  }

  Result<json> Run(const std::string& script, std::vector<json> args = {}) {
    return runner_->RunBlocking(Ctx(), script, args);
  }

  // The value of a JavaScript expression, through a handler that returns it.
  Result<json> Eval(const std::string& expression) {
    // The expression is evaluated when the handler is called, not when the text is prepared, so an
    // exception in it surfaces as kCodeHandlerFailed. Each distinct expression is also a distinct
    // text and so gets an interpreter of its own.
    return Run("function handler() { return " + expression + "; }");
  }

  // Declared before `runner_` so that it is destroyed after it: the runner's cache holds a
  // function pointing here.
  FakeClock clock_;
  std::unique_ptr<Runner> runner_;
};

TEST_F(RunnerTest, HandlerResultsComeBackAsJson) {
  struct Case {
    const char* script;
    std::vector<json> args;
    json want;
  };
  // The numeric cases sit at range edges: 2 ** 40 does not fit 32 bits, and 12345678901234567890
  // is beyond both a double's exact integers and a signed 64-bit integer, so it has to arrive as
  // unsigned.
  const std::vector<Case> cases = {
      {"function handler(x) { return x * 10; }", {3}, 30},
      // Every JSON kind goes in and comes back unchanged.
      {"function handler(x) { return x; }",
       {json{{"a", {1, "b", nullptr, true}}}},
       json{{"a", {1, "b", nullptr, true}}}},
      {"function handler(x) { return x; }", {"文本"}, "文本"},
      {"function handler(x) { return x; }", {1.5}, 1.5},
      {"function handler(a, b) { return [a, b]; }",
       {false, nullptr},
       json::array({false, nullptr})},
      // More arguments than fit on the stack.
      {"function handler() { return Array.prototype.slice.call(arguments).join(''); }",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       "12345678910"},
      // Values without a JSON form are null; whole numbers are integers.
      {"function handler() { return undefined; }", {}, nullptr},
      {"function handler() { return function () {}; }", {}, nullptr},
      {"function handler() { return 0 / 0; }", {}, nullptr},
      {"function handler() { return 2 ** 40; }", {}, std::int64_t{1} << 40},
      {"function handler() { return new Date(0); }", {}, "1970-01-01T00:00:00.000Z"},
      {"function handler() { return 12345678901234567890n; }", {}, 12345678901234567890ULL},
  };
  for (const auto& c : cases) {
    // Names the script in the failure message, since all cases share the same assertions.
    SCOPED_TRACE(c.script);
    auto got = Run(c.script, c.args);
    // Ends the whole test at the first failed run, because reading `*got` below needs a value.
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(RunnerTest, FailuresCarryTheirCodes) {
  struct Case {
    const char* script;
    int code;
    const char* text;  // part of the error's text
  };
  // The code tells when the failure happened. A text that runs but leaves no callable `handler`
  // gives kCodeHandlerNotFound, even when the name holds a number; one that fails while being
  // loaded gives kCodeScriptFailed; anything thrown by the call gives kCodeHandlerFailed. The last
  // case throws from toJSON, after the handler has returned, and still counts as a handler
  // failure.
  const std::vector<Case> cases = {
      {"var x = 1;", kCodeHandlerNotFound, "脚本函数handler未找到"},
      {"var handler = 5;", kCodeHandlerNotFound, "脚本函数handler未找到"},
      {"function handler( { return 1; }", kCodeScriptFailed, "SyntaxError"},
      {"throw new Error('at load');", kCodeScriptFailed, "at load"},
      {"function handler() { throw new Error('boom'); }", kCodeHandlerFailed, "Error: boom"},
      {"function handler() { return notDefined + 1; }", kCodeHandlerFailed, "ReferenceError"},
      {"function handler() { return require('fs'); }", kCodeHandlerFailed, "Cannot find module"},
      {"function handler() { return { toJSON() { throw new Error('no json'); } }; }",
       kCodeHandlerFailed, "no json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto got = Run(c.script, {1});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Code(), c.code);
    EXPECT_EQ(got.error().StatusCode(), 400);
    // Only a part is compared, since the error wraps the engine's own text.
    EXPECT_NE(got.error().Text().find(c.text), std::string::npos) << got.error().Text();
  }
}

TEST_F(RunnerTest, EveryLibraryIsReachableByItsNames) {
  struct Case {
    const char* expression;
    json want;
  };
  // Every expression runs in a fresh interpreter, so each name has to load its library by itself
  // and cannot lean on an earlier case. The `require` cases compare with ===, which demands the
  // very object behind the global and not a second copy.
  const std::vector<Case> cases = {
      {"_.sum([1, 2, 3])", 6},
      {"lodash.chunk([1, 2, 3], 2).length", 2},
      {"CryptoJS.MD5('abc').toString()", "900150983cd24fb0d6963f7d28e17f72"},
      {"cryptoJs.enc.Base64.stringify(cryptoJs.enc.Utf8.parse('hi'))", "aGk="},
      {"moment.utc('2024-05-01T08:30:00Z').add(1, 'day').format('YYYY-MM-DD')", "2024-05-02"},
      {"xml2js('<a>1</a>', {compact: true}).a._text", "1"},
      {"js2xml({a: {_text: 'x'}}, {compact: true})", "<a>x</a>"},
      {"JSON.parse(xml2json('<a/>', {compact: true})).a", json::object()},
      {"json2xml('{\"b\":{}}', {compact: true})", "<b/>"},
      {"formulajs.SUM(1, 2, 3)", 6},
      {"formulajsformulajs.MAX(1, 5, 3)", 5},
      {"Buffer.from('hi').toString('hex')", "6869"},
      {"Buffer.isBuffer(Buffer.alloc(1))", true},
      {"iconv.decode(Buffer.from([0xc4, 0xe3, 0xba, 0xc3]), 'gbk')", "你好"},
      {"iconvLite.encode('A', 'utf16le').length", 2},
      {"Array.from(bcd.encode(1234, 3))", json::array({0x00, 0x12, 0x34})},
      {"require('lodash') === _ && require('@formulajs/formulajs') === formulajs", true},
      {"require('buffer').Buffer === Buffer", true},
      {"typeof _state", "object"},
      {"logger.Info('from a script', {a: 1}) === undefined && console.log('x') === undefined",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    auto got = Eval(c.expression);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(RunnerTest, ScriptsMayReplaceLibraryGlobals) {
  // A script that assigns a library's name before using it gets its own value, not the library.
  auto got = Run("var moment = 'mine'; function handler() { return [moment, typeof _.map]; }");
  ASSERT_TRUE(got) << got.error().Text();
  // The second element shows that replacing one library's name leaves the others loading on first
  // use.
  EXPECT_EQ(*got, json::array({"mine", "function"}));
}

TEST_F(RunnerTest, BcdEncodesAndDecodes) {
  struct Case {
    const char* expression;
    // This doubles as the success flag, so a case that expects a string as its result cannot be
    // put in this table.
    json want;  // a string is an expected error text
  };
  // Each byte holds two decimal digits, filled from the right: 123 becomes 01 23, and 123456 in
  // two bytes keeps 34 56. As an unsigned 32-bit integer -1 is 4294967295, whose ten digits give
  // 42 94 96 72 95. Zero has no digits to write and yields no bytes. Decoding refuses a nibble
  // above 9 in either half, hence both 0xB0 and 0x1F.
  const std::vector<Case> cases = {
      {"Array.from(bcd.encode(0))", json::array()},
      {"Array.from(bcd.encode(1234))", json::array({0x12, 0x34})},
      {"Array.from(bcd.encode(123))", json::array({0x01, 0x23})},
      // Pairs that do not fit are dropped from the most significant end.
      {"Array.from(bcd.encode(123456, 2))", json::array({0x34, 0x56})},
      // Taken as an unsigned 32-bit integer.
      {"Array.from(bcd.encode(-1))", json::array({0x42, 0x94, 0x96, 0x72, 0x95})},
      // Into a given buffer, leading bytes cleared.
      {"Array.from(bcd.encode(7, Buffer.from([9, 9, 9])))", json::array({0, 0, 7})},
      {"bcd.decode(Buffer.from([0x12, 0x34]))", 1234},
      {"bcd.decode(bcd.encode(4294967295))", 4294967295LL},
      {"bcd.decode(Buffer.from([0xB0]))", "wrong buffer"},
      {"bcd.decode(Buffer.from([0x0A]))", "wrong buffer"},  // 10 is not a decimal digit
      {"bcd.decode(Buffer.from([0x1F]))", "wrong buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    auto got = Eval(c.expression);
    if (c.want.is_string()) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Text().find(c.want.get<std::string>()), std::string::npos)
          << got.error().Text();
      // A failed run has no value, so the comparison below must be skipped.
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(RunnerTest, CrcChecksumsOverBuffers) {
  struct Case {
    const char* expression;
    json want;
  };
  // The first three cases checksum the same nine bytes by different routes, so a sum that ignored
  // the start of the view or the explicit offset would take in the leading x characters and
  // differ. The polynomial 0xD800000000000000 has only zero low bits and so fits a number exactly;
  // its sum is a BigInt all the same.
  const std::vector<Case> cases = {
      {"crc.checksumModbus(Buffer.from('123456789'))", 0x4B37},
      // A slice starts where its byteOffset says.
      {"crc.checksumModbus(Buffer.from('xx123456789').subarray(2))", 0x4B37},
      {"crc.checksumModbus({buffer: Buffer.from('x123456789').buffer.slice(0), offset: 1, "
       "length: 9})",
       0x4B37},
      {"crc.checksum32(Buffer.from('123456789'), 0xEDB88320)", 0xCBF43926LL},
      // 64-bit polynomials that a number cannot hold are given as BigInt; so are the sums.
      {"crc.checksum64(Buffer.from('123456789'), 0xC96C5795D7870F42n)", 0x995DC9BBDF1939FAULL},
      {"typeof crc.checksum64(Buffer.from('123456789'), 0xD800000000000000)", "bigint"},
      {"crc.checksum16(Buffer.from([]), 0x8005)", 0xFFFF},
      {"typeof crc.checksum16(Buffer.from('123456789'), 0x8005)", "number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    auto got = Eval(c.expression);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(RunnerTest, CrcRejectsWhatIsNotABuffer) {
  struct Case {
    const char* expression;
    // Empty for cases checked by their text alone.
    std::optional<Error> cause;  // the coded error under the failure, when there is one
    const char* text;
  };
  // The first three arguments each get one step further: not an object, an object without
  // `buffer`, a `buffer` that is a plain array. Then come ranges outside the data, such as offset
  // 2 plus length 4 reaching 6 in a buffer of 4 bytes, and polynomials that are absent, null or a
  // string.
  const std::vector<Case> cases = {
      {"crc.checksumModbus(5)", FailWithCode(kCodeNotObject, "参数格式非Object"),
       "data 参数不是有效的 Buffer 对象, 参数格式非Object"},
      {"crc.checksumModbus({})", FailWithCode(kCodeNoBuffer, "未找到buffer"), "未找到buffer"},
      {"crc.checksum32({buffer: [1, 2]}, 1)",
       FailWithCode(kCodeNotArrayBuffer, "参数格式非arrayBuffer"), "参数格式非arrayBuffer"},
      {"crc.checksumModbus({buffer: new ArrayBuffer(4), offset: 2, length: 4})", std::nullopt,
       "offset 2 或 length 4 超出 buffer 大小"},
      {"crc.checksumModbus({buffer: new ArrayBuffer(4), offset: -1})", std::nullopt,
       "超出 buffer 大小"},
      {"crc.checksum32(Buffer.from('1'))", std::nullopt, "无效的二项式"},
      {"crc.checksum16(Buffer.from('1'), null)", std::nullopt, "无效的二项式"},
      {"crc.checksum64(Buffer.from('1'), '0x42')", std::nullopt, "无效的二项式"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    auto got = Eval(c.expression);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Code(), kCodeHandlerFailed);
    EXPECT_NE(got.error().Text().find(c.text), std::string::npos) << got.error().Text();
    // The outer code is that of the failed handler, so the built-in's own code has to be looked
    // for among the wrapped causes.
    if (c.cause) {
      EXPECT_TRUE(got.error().Is(*c.cause)) << got.error().Text();
    }
  }
  // The range error is coded too.
  auto got = Eval("crc.checksumModbus({buffer: new ArrayBuffer(1), length: 2})");
  // The omitted offset counts as 0, and 0 plus 2 passes the end of the single byte.
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(
      NewResponse(400, kCodeOutOfRange, EmptyData(), "offset 0 或 length 2 超出 buffer 大小")))
      << got.error().Text();
}

TEST_F(RunnerTest, AScriptIsPreparedOnceUntilItRestsFiveMinutes) {
  // The counter lives in `_state`, so the returned number tells whether the interpreter was reused
  // (it goes on counting) or made anew (it is 1 again).
  const std::string script =
      "function handler() { _state.runs = (_state.runs || 0) + 1; return _state.runs; }";
  EXPECT_EQ(Run(script).value(), 1);
  clock_.Advance(4min);  // each run restarts the expiry
  EXPECT_EQ(Run(script).value(), 2);
  clock_.Advance(4min);
  // This run comes eight minutes after the first, past the five-minute lifetime, so it finds the
  // interpreter only because the second run restarted the expiry.
  EXPECT_EQ(Run(script).value(), 3);
  EXPECT_EQ(runner_->CachedScripts(), 1u);

  clock_.Advance(5min + 1s);
  // No sweeper is started in this fixture, so the count itself has to leave out expired entries.
  EXPECT_EQ(runner_->CachedScripts(), 0u);
  EXPECT_EQ(Run(script).value(), 1);  // a fresh interpreter: _state starts empty
}

TEST_F(RunnerTest, ANewTextUnderTheSameIdRunsInTheSameInterpreter) {
  auto first =
      runner_->GetJsVmBlocking(Ctx(), "id", "_state.n = 41; function handler() { return 'v1'; }");
  ASSERT_TRUE(first) << first.error().Text();
  auto second =
      runner_->GetJsVmBlocking(Ctx(), "id", "function handler() { return _state.n + 1; }");
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(first->get(), second->get());
  // 42 needs both halves: the 41 left in `_state` by the first text and the handler of the second.
  EXPECT_EQ((*second)->Call(Ctx(), {}).value(), 42);

  // A text that fails leaves the interpreter with its last good handler.
  auto broken = runner_->GetJsVmBlocking(Ctx(), "id", "function handler( {");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Code(), kCodeScriptFailed);
  // A syntax error stops the text before any of it runs, so neither the handler nor `_state` has
  // changed.
  EXPECT_EQ((*second)->Call(Ctx(), {}).value(), 42);
}

TEST_F(RunnerTest, RunsOverTheTimeLimitAreInterrupted) {
  // A single lane puts all these scripts on one engine, so each case also shows that the engine
  // still works after the interruption before it.
  auto limited = Runner::Create({.threads = 1, .time_limit = 300ms});
  ASSERT_TRUE(limited) << limited.error().Text();
  runner_ = std::move(*limited);
  struct Case {
    const char* script;
    int code;
  };
  // In the case that sleeps and then spins, each part takes 200ms and stays under the limit; only
  // their sum of 400ms passes 300ms. The last case loops while the text is being loaded, so it
  // fails with the preparation's code.
  const std::vector<Case> cases = {
      {"function handler() { while (true) {} }", kCodeHandlerFailed},
      // The interruption cannot be caught.
      {"function handler() { try { while (true) {} } catch (e) { return 1; } }",
       kCodeHandlerFailed},
      {"function handler() { apilib.SleepMill(60000); return 1; }", kCodeHandlerFailed},
      {"function handler() { try { apilib.SleepMill(60000); } catch (e) {} return 1; }",
       kCodeHandlerFailed},
      // Sleeps and work add up.
      {"function handler() { apilib.SleepMill(200); var t = Date.now(); "
       "while (Date.now() - t < 200) {} return 1; }",
       kCodeHandlerFailed},
      {"while (true) {} function handler() {}", kCodeScriptFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto started = Clock::now();
    auto got = Run(c.script);
    auto took = Clock::now() - started;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Code(), c.code);
    EXPECT_NE(got.error().Text().find("脚本执行超时, 超过 300ms"), std::string::npos)
        << got.error().Text();
    // Well below the 60 seconds the sleeping scripts ask for, so a sleep that ran to its end would
    // fail here.
    EXPECT_LT(took, 20s);  // bounded; the margin is for a loaded machine under the sanitizers
  }

  // An interrupted script still serves the next run.
  const std::string script = "function handler(spin) { while (spin) {} return 'done'; }";
  // The argument selects spinning, so the text stays the same and the next call goes to the
  // interpreter that was just interrupted.
  EXPECT_FALSE(Run(script, {true}));
  EXPECT_EQ(Run(script, {false}).value(), "done");
  // A short sleep is a plain pause.
  EXPECT_EQ(Run("function handler() { apilib.SleepMill(20); return 1; }").value(), 1);
}

TEST_F(RunnerTest, TheCtxBoundsTheRun) {
  Ctx done = Ctx().WithTimeout(-1s);
  auto refused = runner_->RunBlocking(done, "function handler() { return 1; }", {});
  ASSERT_FALSE(refused);
  // The Ctx is checked before anything is prepared, so its error comes back without a script code
  // around it.
  EXPECT_TRUE(refused.error().Is(ErrDeadlineExceeded()));

  const std::string script = "function handler(sleep) { if (sleep) apilib.SleepMill(250); }";
  // Without this run the 50ms below would also have to cover the preparation, and running out
  // there would give kCodeScriptFailed instead.
  ASSERT_TRUE(Run(script, {false}));  // prepared without a deadline
  std::vector<json> sleep = {true};
  auto cut = runner_->RunBlocking(Ctx().WithTimeout(50ms), script, sleep);
  ASSERT_FALSE(cut);
  // The fixture's limit is 30 seconds, so only the Ctx can have cut the 250ms sleep. The failure
  // keeps the handler's code and carries the deadline as its cause.
  EXPECT_EQ(cut.error().Code(), kCodeHandlerFailed);
  EXPECT_TRUE(cut.error().Is(ErrDeadlineExceeded())) << cut.error().Text();
}

TEST_F(RunnerTest, ConcurrentRunsOfOneScriptAreSerialised) {
  // Read-modify-write across a pause: any two runs overlapping would lose an update.
  const std::vector<std::string> scripts = {
      "function handler() { var n = _state.n || 0; apilib.SleepMill(1); _state.n = n + 1; "
      "return _state.n; }",
      "function handler() { var n = _state.m || 0; _.range(100); _state.m = n + 1; "
      "return _state.m; }",
  };
  // Prepared first: two first runs at the same moment may each prepare an interpreter of their own.
  for (const auto& script : scripts) ASSERT_TRUE(Run(script));
  constexpr int kThreads = 4;
  constexpr int kRuns = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRuns; ++i) {
        // Threads alternate between the scripts from different starting points, so runs of the
        // same script and of different ones overlap. The calls block on these threads, so it is
        // the script's lock and not a lane's queue that keeps them apart.
        if (!Run(scripts[(t + i) % scripts.size()])) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  // Each final run counts itself. With 2 preparing runs, 4 * 25 = 100 from the threads and these
  // 2, the sum is 104; two overlapping runs that both read 5 would both store 6 and leave it
  // short.
  EXPECT_EQ(Run(scripts[0]).value().get<int>() + Run(scripts[1]).value().get<int>(),
            2 + kThreads * kRuns + 2);
}

TEST_F(RunnerTest, RunsOnItsLanesAndResumesTheCaller) {
  Runtime runtime(1);
  runtime.Start();
  auto task = [this, &runtime]() -> asio::awaitable<std::pair<Result<json>, bool>> {
    std::string script = "function handler(x) { return x + 1; }";
    std::vector<json> args = {41};
    auto result = co_await runner_->Run(Ctx(), std::move(script), std::move(args));
    // Evaluated after the co_await, so it tells which thread the coroutine resumed on: the
    // runtime's, not the lane's that ran the script.
    bool on_io = runtime.Context().get_executor().running_in_this_thread();
    co_return std::make_pair(std::move(result), on_io);
  };
  // Blocks the test's thread until the coroutine has finished, which keeps the locals it refers to
  // alive.
  auto [result, on_io] =
      asio::co_spawn(runtime.Executor(), std::move(task), asio::use_future).get();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(*result, 42);
  EXPECT_TRUE(on_io);
  runtime.Stop();
}

TEST(RunnerShutdownTest, InterruptsSleepingScripts) {
  // A limit of zero means none, so nothing but the shutdown can end the 60-second sleep.
  auto runner = Runner::Create({.threads = 1, .time_limit = 0ms});
  ASSERT_TRUE(runner) << runner.error().Text();
  Runtime runtime(1);
  runtime.Start();
  auto task = [&runner]() -> asio::awaitable<Result<json>> {
    std::string script = "function handler() { apilib.SleepMill(60000); }";
    co_return co_await (*runner)->Run(Ctx(), std::move(script), std::vector<json>());
  };
  auto future = asio::co_spawn(runtime.Executor(), std::move(task), asio::use_future);
  std::this_thread::sleep_for(200ms);  // let the script start its sleep
  auto started = Clock::now();
  // Destroys the runner while the coroutine is still waiting for its result.
  runner->reset();
  // A shutdown that waited for the sleep to finish would take about a minute.
  EXPECT_LT(Clock::now() - started, 20s);
  // The waiting caller must still get an answer, here an error saying that the runner was closed.
  auto result = future.get();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().Text().find("已关闭"), std::string::npos) << result.error().Text();
  runtime.Stop();
}

}  // namespace
}  // namespace zolvex::script
