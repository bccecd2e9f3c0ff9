/*
 * Drives the calls of Link from request to result with fake streams in place of driver processes.
 * Attach registers a fake under one fixed identity; the call then finds that entry, sends to the
 * fake, and the fake either puts an answer into the entry's table of waiting requests, fails, or
 * stays silent. The tests check the value or error that comes out, the message that went in, and
 * that nothing is left waiting. Await blocks the test until the coroutine has ended, so the fake's
 * records can be read afterwards without locking.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/runtime.h"
#include "link/link.h"

namespace zolvex::link {
namespace {

using namespace std::chrono_literals;

// What the fake stream does with a request.
enum class Reply {
  kAnswer,     // delivers `envelope` as the result, at once
  kRefuse,     // Send fails at once ("closed")
  kFailLater,  // Send succeeds, the write fails afterwards
  kNever,      // nothing comes back
  kBusy,       // Send fails at once: the queue is full
};

// Plays both the stream and the driver behind it. `reply`, `envelope` and `entry` must be set
// before the first Send; Attach does that.
template <StreamKind K>
class FakeStream final : public StreamSender<RequestOf<K>> {
 public:
  Result<typename StreamSender<RequestOf<K>>::Ticket> Send(
      RequestOf<K> message, typename StreamSender<RequestOf<K>>::Failed failed) override {
    // Recorded before the reply is chosen, so a refused message is counted too. The ticket is the
    // resulting count, 1 for the first message.
    sent.push_back(message);
    switch (reply) {
      case Reply::kRefuse:
        return Fail(Error("closed"));
      case Reply::kBusy:
        return Fail(New400Response(kCodeBusy, "驱动繁忙,请求队列已满"));
      case Reply::kFailLater:
        // Reports the failure before Send returns its ticket. The caller sees a successful send
        // first and then finds the failure in its slot, which is the path of a write that breaks
        // after queueing.
        failed(Error("write failed"));
        return sent.size();
      case Reply::kNever:
        return sent.size();
      case Reply::kAnswer: {
        ResultOf<K> result;
        result.set_request(message.request());
        // Picks the field by what the result type offers: types with `message` get the envelope
        // there, debug and HTTP proxy results get it in `data`.
        if constexpr (requires { result.set_message(envelope); }) {
          result.set_message(envelope);
        } else {
          result.set_data(envelope);
        }
        // The answer is delivered while Send is still running, so this works only because the
        // exchange registers its slot before sending.
        entry->template Pending<K>().Result(std::move(result));
        return sent.size();
      }
    }
    return sent.size();
  }
  void Withdraw(typename StreamSender<RequestOf<K>>::Ticket ticket) override {
    // Only noted; the message stays in `sent`, so a test can check both lists.
    withdrawn.push_back(ticket);
  }

  Reply reply = Reply::kAnswer;
  std::string envelope;
  // Not owning: the entry holds this stream, and an owning pointer back would keep the two alive
  // forever. It is valid as long as the Link keeps the entry.
  Service* entry = nullptr;
  std::vector<RequestOf<K>> sent;
  std::vector<typename StreamSender<RequestOf<K>>::Ticket> withdrawn;
};

template <class T>
T Await(asio::awaitable<T> work) {
  Runtime runtime(1);
  runtime.Start();
  // Blocks the calling thread until the coroutine ends, so whatever the coroutine refers to in the
  // test outlives it.
  return asio::co_spawn(runtime.Executor(), std::move(work), asio::use_future).get();
}

const MetaData kMeta{
    .project_id = "P", .driver_id = "modbus", .driver_name = "M", .service_id = "A"};

template <StreamKind K>
std::shared_ptr<FakeStream<K>> Attach(Link& link, Reply reply, std::string envelope = {}) {
  auto stream = std::make_shared<FakeStream<K>>();
  stream->reply = reply;
  stream->envelope = std::move(envelope);
  // The peer and the identity are the same in each call, so streams of different kinds gather in
  // one entry. Another peer would take the entry over and lose the streams attached earlier. The
  // entry is known only after registration, so it is set last.
  stream->entry = LinkParts::Registry(link).AddStream<K>(kMeta, "conn", stream).entry.get();
  return stream;
}

// Long enough for the replies that come at once; rows with Reply::kNever wait the full 50 ms.
Ctx ShortCtx() { return Ctx().WithTimeout(50ms); }

TEST(RoundTripTest, RunAnswersAndFailuresBecomeValuesOrCodedErrors) {
  struct Case {
    const char* name;
    Reply reply;
    std::string envelope;
    int code;  // 0: success
    std::string message;
    nlohmann::json result;
  };
  // A refused send and a write that fails after queueing must look the same to the caller
  // (130010027), while a full queue keeps its own code.
  const std::vector<Case> cases = {
      {"success", Reply::kAnswer, R"({"code":200,"result":{"a":1}})", 0, "", {{"a", 1.0}}},
      {"success without result", Reply::kAnswer, R"({"code":200})", 0, "", nullptr},
      {"driver failure", Reply::kAnswer, R"({"code":500,"error":"boom"})", 130010030, "boom"},
      {"code 0 is a failure", Reply::kAnswer, R"({"code":0,"error":"zero"})", 130010030, "zero"},
      {"envelope not JSON", Reply::kAnswer, "not json", 130010029, ""},
      {"send refused", Reply::kRefuse, "", 130010027, ""},
      {"write failed after queueing", Reply::kFailLater, "", 130010027, ""},
      {"no answer before the deadline", Reply::kNever, "", 130010028, "发送grpc请求响应超时"},
      {"queue of the stream full", Reply::kBusy, "", 130010070, "驱动繁忙,请求队列已满"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Link per row keeps the streams and waiting requests of one row out of the next.
    Link link;
    auto stream = Attach<StreamKind::kRun>(link, c.reply, c.envelope);
    // The fields are positional: project, service, table, device, serial number, payload. The
    // checks on `sent` below follow them into the message.
    auto got = Await(link.GrpcRun(ShortCtx(), {"P", "A", "t1", "d1", "sn-1", R"({"cmd":1})"}));
    ASSERT_EQ(stream->sent.size(), 1u);
    const driver::RunRequest& sent = stream->sent.front();
    EXPECT_EQ(sent.request().size(), 36u) << "a UUID text";
    EXPECT_EQ(sent.tableid(), "t1");
    EXPECT_EQ(sent.id(), "d1");
    EXPECT_EQ(sent.serialno(), "sn-1");
    EXPECT_EQ(sent.command(), R"({"cmd":1})");
    // Checked before the split into success and failure, so it covers the cleanup on each way out.
    EXPECT_EQ(stream->entry->PendingCount(), 0u) << "the waiting request is removed";
    if (c.code == 0) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.result);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().StatusCode(), 400);
    EXPECT_EQ(got.error().Code(), c.code);
    // An empty message marks rows whose text is not fixed; for a failed send the next check still
    // asks for some text.
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().Text(), c.message);
    }
    if (c.code == 130010027) {
      EXPECT_FALSE(got.error().Text().empty());
    }
    // A request whose caller stopped waiting is taken back from the stream's queue.
    EXPECT_EQ(stream->withdrawn.size(), c.reply == Reply::kNever ? 1u : 0u);
  }
}

TEST(RoundTripTest, MissingProcessOrStreamIsReportedBeforeSending) {
  Link link;
  auto missing = Await(link.GrpcRun(ShortCtx(), {"P", "A", "t", "d", "s", "{}"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Code(), 130010012);

  Attach<StreamKind::kSchema>(link, Reply::kAnswer);  // the process has only its schema stream
  // The lookup now succeeds, so the error moves from 130010012, no such process, to 130010026, a
  // process without a run stream.
  auto no_stream = Await(link.GrpcRun(ShortCtx(), {"P", "A", "t", "d", "s", "{}"}));
  ASSERT_FALSE(no_stream);
  EXPECT_EQ(no_stream.error().Code(), 130010026);
  EXPECT_EQ(no_stream.error().Message(), "服务为空");
}

TEST(RoundTripTest, EachOperationUsesItsOwnStreamAndFields) {
  Link link;
  const std::string ok = R"({"code":200,"result":"done"})";
  // These five streams join one entry, so an operation that picked the wrong kind would leave its
  // own stream's `sent` empty and at(0) would throw.
  auto start = Attach<StreamKind::kStart>(link, Reply::kAnswer, ok);
  auto tag = Attach<StreamKind::kWriteTag>(link, Reply::kAnswer, ok);
  auto batch = Attach<StreamKind::kBatchRun>(link, Reply::kAnswer, ok);
  auto debug = Attach<StreamKind::kDebug>(link, Reply::kAnswer, ok);
  auto proxy = Attach<StreamKind::kHttpProxy>(link, Reply::kAnswer, ok);

  EXPECT_TRUE(Await(link.GrpcStart(ShortCtx(), {"P", "A", "cfg"})));
  EXPECT_EQ(start->sent.at(0).config(), "cfg");

  auto written = Await(link.GrpcWriteTag(ShortCtx(), {"P", "A", "t", "d", "s", "tag"}));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, "done");
  EXPECT_EQ(tag->sent.at(0).command(), "tag");

  ASSERT_TRUE(Await(link.GrpcBatchRun(ShortCtx(), {"P", "A", "t", {"d1", "d2"}, "s", "cmd"})));
  EXPECT_EQ(batch->sent.at(0).id_size(), 2);
  EXPECT_EQ(batch->sent.at(0).id(1), "d2");
  EXPECT_EQ(batch->sent.at(0).serialno(), "s");

  ASSERT_TRUE(Await(link.GrpcDebug(ShortCtx(), {"P", "A", "dbg"})));
  EXPECT_EQ(debug->sent.at(0).data(), "dbg");

  ASSERT_TRUE(Await(link.GrpcHttpProxy(ShortCtx(), {"P", "A", "GET", "{\"h\":1}", "body"})));
  EXPECT_EQ(proxy->sent.at(0).type(), "GET");
  EXPECT_EQ(proxy->sent.at(0).headers(), "{\"h\":1}");
  EXPECT_EQ(proxy->sent.at(0).data(), "body");

  // The run stream is not open: tag write and run are separate kinds.
  auto run = Await(link.GrpcRun(ShortCtx(), {"P", "A", "t", "d", "s", "{}"}));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Code(), 130010026);
}

TEST(RoundTripTest, SchemaErrorsArePlainTexts) {
  struct Case {
    const char* name;
    Reply reply;
    std::string envelope;
    std::string want;  // the schema, or the error text (prefix for `prefix`)
    bool ok = false;
    bool prefix = false;
  };
  // The numeric row has code 200 and still fails because a schema must be a string. The driver's
  // own error text comes through unchanged, without a prefix.
  const std::vector<Case> cases = {
      {"schema text", Reply::kAnswer, R"({"code":200,"result":"{\"type\":\"object\"}"})",
       R"({"type":"object"})", true},
      {"numeric result", Reply::kAnswer, R"({"code":200,"result":5})", "返回数据格式非字符串"},
      {"driver failure", Reply::kAnswer, R"({"code":404,"error":"no schema"})", "no schema"},
      {"envelope not JSON", Reply::kAnswer, "{", "序列化返回值错误, ", false, true},
      {"send refused", Reply::kRefuse, "", "请求错误, closed"},
      {"no answer", Reply::kNever, "", "请求超时"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    // The returned pointer is dropped; the registry keeps the stream alive for the call.
    Attach<StreamKind::kSchema>(link, c.reply, c.envelope);
    auto got = Await(link.GrpcSchema(ShortCtx(), {"P", "modbus"}));
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().IsPlain());
    if (c.prefix) {
      EXPECT_TRUE(got.error().Text().starts_with(c.want)) << got.error().Text();
    } else {
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }

  Link link;
  // The process is found by its driver type but has no schema stream, so the plain text is
  // returned, not the coded error of a failed lookup.
  Attach<StreamKind::kRun>(link, Reply::kAnswer);
  auto empty = Await(link.GrpcSchema(ShortCtx(), {"P", "modbus"}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "服务为空");
  auto unknown = Await(link.GrpcSchema(ShortCtx(), {"P", "opcua"}));
  ASSERT_FALSE(unknown);
  // A failed lookup is the case in this test that keeps its code, because GrpcSchema passes the
  // registry's error on unchanged.
  EXPECT_EQ(unknown.error().Code(), 130010012);
}

TEST(RoundTripTest, WaitsEndWithTheCallerOrTheUpperBound) {
  // Cancelled caller.
  {
    Link link;
    auto stream = Attach<StreamKind::kDebug>(link, Reply::kNever);
    auto [ctx, cancel] = Ctx().WithCancel();
    // Cancelled before the call starts. The request still goes to the stream; the wait then ends
    // and reports the same code as a timeout.
    cancel.Cancel();
    auto got = Await(link.GrpcDebug(ctx, {"P", "A", "x"}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Code(), 130010028);
  }
  // No deadline at all: the configured bound ends the wait.
  {
    // The bound is in whole seconds and zero would select the default, so 1 s is the shortest that
    // can be set.
    Link link(LinkOptions{.max_wait = 1s});
    auto stream = Attach<StreamKind::kHttpProxy>(link, Reply::kNever);
    auto began = std::chrono::steady_clock::now();
    auto got = Await(link.GrpcHttpProxy(Ctx(), {"P", "A", "GET", "{}", ""}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Code(), 130010028);
    // Checks that the wait did not end early; the 100 ms of slack allow for timer and clock
    // rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 900ms);
    EXPECT_EQ(stream->entry->PendingCount(), 0u);
  }
}

}  // namespace
}  // namespace zolvex::link
