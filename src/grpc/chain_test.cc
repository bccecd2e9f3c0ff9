// The server end to end on a loopback port: the unary chain's order and branches as a caller sees
// them, the call's Ctx, the UNIMPLEMENTED answers and the message limit.

#include "grpc/chain.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ctx_error.h"
#include "common/runtime.h"
#include "grpc/server.h"
#include "link/driver_service.h"
#include "log/log.h"
#include "tests/test_env.h"

namespace zolvex::grpcsrv {
namespace {

using namespace std::chrono_literals;

// Every wait of a test is bounded by this; a healthy run never comes near it.
constexpr auto kBound = 60s;

// What the middlewares and handlers saw, in order.
class Journal {
 public:
  void Add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy made under the lock, so a test can compare it while a handler may still be
  // adding entries.
  std::vector<std::string> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  // Entries are added by coroutines on the runtime's executor and read by the test's own thread.
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

// Writes "<name>: traceId=<set|->, projectId=<value>" on the way in and "<name> got <ok|error>"
// on the way out. With `fail`, refuses the call with that error; with `project`, replaces the
// call's metadata by {"x-request-project": project} (as the token middleware does).
class RecordingMiddleware final : public UnaryMiddleware {
 public:
  RecordingMiddleware(std::string name, Journal& journal)
      : name_(std::move(name)), journal_(journal) {}

  // The switches are tested in the order throws, fail, project. A call that throws or is refused
  // never reaches next, so it leaves the entry for the way in and no "got" entry.
  std::optional<Error> fail;
  std::optional<std::string> project;
  bool throws = false;

  boost::asio::awaitable<Status> Handle(Ctx ctx, UnaryCall& call, const UnaryNext& next) override {
    // Written before any switch is looked at, so even a refused or failing call shows that it got
    // this far and what its Ctx held at that point.
    journal_.Add(name_ + ": traceId=" + (ctx.Value("traceId").empty() ? "-" : "set") +
                 ", projectId=" + std::string(ctx.Value("projectId")));
    if (throws) throw std::runtime_error(name_ + " broke");
    if (fail) co_return Fail(*fail);
    // Changes the call itself, which later middlewares and the handler receive by reference, so
    // the caller's original metadata is gone for all of them.
    if (project) call.metadata = Metadata{{"x-request-project", *project}};
    Status status = co_await next(std::move(ctx), call);
    // Reports the status as it comes back from the inner steps, so an error that was translated
    // further in is recorded as "ok".
    journal_.Add(name_ + " got " + (status ? "ok" : "error"));
    co_return status;
  }

 private:
  std::string name_;
  Journal& journal_;
};

// What a BatchCommand handler does, chosen by the request's data.
struct Outcome {
  // Unless set, the handler succeeds with an empty response, which suits cases where the outcome
  // is decided elsewhere.
  Result<api::Response> answer = api::Response();
  bool throws = false;
  // Waits until the call's Ctx ends and answers with the reason.
  bool waits = false;
};

// A complete server with its own runtime, chain, service and a client stub connected to it. Tests
// fill in outcomes, make calls through stub() and then look at the journal or LastSeen().
class LoopbackServer {
 public:
  struct Setup {
    GrpcServerOptions options;
    UnaryChainParts parts;
    // Handlers to serve; BatchCommand and Event are given the scripted ones below when unset.
    link::DriverHandlers handlers;
    // False leaves the handlers as the setup gave them, which is how the tests reach methods that
    // have no handler.
    bool scripted = true;
  };

  // Builds from the inside out: the chain needs the runtime, the service needs the chain, the
  // server needs the service, and the channel needs the port the server really got. A failed
  // Create becomes an exception carrying the error's text, so a test stops there instead of going
  // on with a null server.
  LoopbackServer(Setup setup, Journal& journal) : journal_(journal), runtime_(2) {
    runtime_.Start();
    setup.options.host = "127.0.0.1";
    auto chain = UnaryChain::Create(runtime_, setup.options, std::move(setup.parts));
    if (!chain) throw std::runtime_error(chain.error().Text());
    chain_ = std::move(*chain);
    // Both slots are assigned whenever scripted is true, replacing what the setup put there; the
    // other handlers stay as given.
    if (setup.scripted) {
      setup.handlers.batch_command = [this](Ctx ctx, const UnaryCall& call,
                                            const api::CreateRequest& request) {
        return BatchCommand(std::move(ctx), call, request);
      };
      setup.handlers.event = [this](Ctx ctx, const UnaryCall&, const driver::Request& request) {
        return Event(std::move(ctx), request);
      };
    }
    service_ = std::make_unique<link::DriverGrpcService>(*chain_, std::move(setup.handlers));
    auto server = Server::Create(setup.options, {service_.get()});
    if (!server) throw std::runtime_error(server.error().Text());
    server_ = std::move(*server);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->Port()),
                                   grpc::InsecureChannelCredentials());
    stub_ = driver::DriverService::NewStub(channel_);
  }

  // The server stops first, while the runtime can still run the coroutines that calls in flight
  // need in order to finish. After a test that used StopServer this is a second Stop on the same
  // server.
  ~LoopbackServer() {
    server_->Stop();
    runtime_.Stop();
  }

  driver::DriverService::Stub& stub() { return *stub_; }
  void StopServer() { server_->Stop(); }
  // Read by the handler without a lock, so an entry must be in place before the call that uses it
  // is sent.
  std::map<std::string, Outcome> outcomes;  // by request data; set before calls
  // A promise can be fulfilled once, so a server can serve a single waiting call; the same holds
  // for ended.
  std::promise<void> started;               // a waiting handler has started
  std::promise<std::string> ended;          // why its wait ended

  // The Ctx the last scripted handler saw.
  struct Seen {
    std::string trace_id, span_id, project_id;
    std::optional<Ctx::Clock::duration> remaining;
    std::string first_project;  // "x-request-project" in the call's metadata
  };
  Seen LastSeen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Replaces the whole record, so nothing from an earlier call remains. Event passes null for the
  // call, and first_project then stays empty.
  void Record(const Ctx& ctx, const UnaryCall* call) {
    std::lock_guard lock(mu_);
    seen_ = Seen{.trace_id = std::string(ctx.Value("traceId")),
                 .span_id = std::string(ctx.Value("spanId")),
                 .project_id = std::string(ctx.Value("projectId")),
                 .remaining = ctx.Remaining()};
    if (call != nullptr && call->metadata) {
      seen_.first_project =
          std::string(FirstValue(*call->metadata, "x-request-project").value_or(""));
    }
  }

  boost::asio::awaitable<Result<api::Response>> BatchCommand(Ctx ctx, const UnaryCall& call,
                                                             const api::CreateRequest& request) {
    // Recorded before the outcome is looked up, so LastSeen() and the journal also cover calls
    // that go on to throw or wait.
    Record(ctx, &call);
    journal_.Add("handler");
    // Request data without an entry makes at() throw, and the exception leaves the handler just as
    // a scripted one does.
    const Outcome& outcome = outcomes.at(request.data());
    if (outcome.throws) throw std::runtime_error("handler broke");
    if (outcome.waits) {
      // Signalled before the first poll, so a test that waits for it knows the call has reached
      // the handler and that a cancellation will hit a running call.
      started.set_value();
      // Polls rather than awaiting a slot so that the test depends on nothing but the Ctx.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      // 6000 rounds of 10 ms make 60 s, the same as kBound, so a Ctx that never ends yields "still
      // live" and not a handler that hangs.
      for (int i = 0; i < 6000 && !ctx.Done(); ++i) {
        timer.expires_after(10ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      std::optional<Error> why = CtxError(ctx);
      ended.set_value(why ? why->Text() : "still live");
      // The Ctx's reason travels through the promise; this error only ends the coroutine.
      co_return Fail(Error("waited"));
    }
    co_return outcome.answer;
  }

  // Data "fail" gives a coded error and any other data a success, so Event needs no entry in
  // outcomes.
  boost::asio::awaitable<Result<driver::Response>> Event(Ctx ctx, const driver::Request& request) {
    Record(ctx, nullptr);
    if (request.data() == "fail") co_return Fail(FailWithCode(130020001, "事件错误"));
    driver::Response answer;
    answer.set_status(true);
    co_return answer;
  }

  Journal& journal_;
  // The order of these members matters. They are destroyed in reverse, so the stub and the channel
  // go first, then the server, the service and the chain, and the runtime last; the chain holds a
  // reference to the runtime and the service is built on the chain.
  Runtime runtime_;
  std::unique_ptr<UnaryChain> chain_;
  std::unique_ptr<link::DriverGrpcService> service_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<driver::DriverService::Stub> stub_;
  // Guards seen_, which handlers write on the runtime's executor and tests read from their own
  // thread.
  std::mutex mu_;
  Seen seen_;
};

struct Call {
  grpc::Status status;
  api::Response answer;
};

// Makes one blocking call. It sets a deadline of kBound, so the Ctx of a call made here has one;
// tests about deadlines build their own ClientContext instead. The multimap lets a key be sent
// more than once.
Call BatchCommand(LoopbackServer& server, const std::string& data,
                  const std::multimap<std::string, std::string>& metadata = {}) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kBound);
  for (const auto& [key, value] : metadata) context.AddMetadata(key, value);
  api::CreateRequest request;
  request.set_data(data);
  Call call;
  call.status = server.stub().BatchCommand(&context, request, &call.answer);
  return call;
}

// A successful answer: Check expects status true and code 200 for the cases built with it.
api::Response Answer(std::string result) {
  api::Response answer;
  answer.set_status(true);
  answer.set_code(200);
  answer.set_result(std::move(result));
  return answer;
}

// A locale directory with a Chinese bundle.
class WithBundles {
 protected:
  // The bundle holds one code with a placeholder for Name. Other codes used in the tests have no
  // text here, which is what brings out the fallback to the error's own message.
  WithBundles() { dir_.Write("zh.yaml", "\"130010052\": \"工作表{{.Name}}不存在\"\n"); }
  std::string LocaleDir() const { return dir_.Path().string(); }
  testing::TempDir dir_;
};

// The journal belongs to the fixture and a server is a local of the test body, so the server is
// gone before the journal it writes to.
class ChainTest : public ::testing::Test, protected WithBundles {
 protected:
  Journal journal_;
};

// The token slot sees the call before anything else; the rate limiter sees the trace and the
// project; the translation sits inside the rate limiter, so both see the failed call succeed.
TEST_F(ChainTest, MiddlewaresRunOutermostFirst) {
  LoopbackServer::Setup setup;
  setup.options.locale_dir = LocaleDir();
  setup.parts.service_middlewares = {std::make_shared<RecordingMiddleware>("token", journal_)};
  setup.parts.rate_limiter = std::make_shared<RecordingMiddleware>("limit", journal_);
  LoopbackServer server(std::move(setup), journal_);
  // The code is the one in the bundle, so the failure comes back as an answer and not as a gRPC
  // error.
  server.outcomes["err"] = Outcome{.answer = Fail(FailWithCode(130010052, "工作表不存在"))};

  Call call = BatchCommand(server, "err", {{"x-request-project", "p1"}});

  ASSERT_TRUE(call.status.ok()) << call.status.error_message();
  EXPECT_EQ(call.answer.code(), 130010052);
  // The "got" entries come in reverse order because each is written after next returns. The limit
  // entry has a trace id and a project since ServerTracing and ProjectContext run between the two
  // recorders.
  EXPECT_THAT(
      journal_.Entries(),
      ::testing::ElementsAre("token: traceId=-, projectId=", "limit: traceId=set, projectId=p1",
                             "handler", "limit got ok", "token got ok"));
}

TEST_F(ChainTest, MetadataReplacedByTheTokenSlotIsWhatTheRestSees) {
  auto token = std::make_shared<RecordingMiddleware>("token", journal_);
  token->project = "B";
  LoopbackServer::Setup setup;
  setup.parts.service_middlewares = {token};
  LoopbackServer server(std::move(setup), journal_);
  server.outcomes["ok"] = Outcome{.answer = Answer("{}")};

  Call call = BatchCommand(server, "ok", {{"x-request-project", "A"}});

  ASSERT_TRUE(call.status.ok()) << call.status.error_message();
  // The project id comes from the Ctx and first_project from the call's metadata. Both must be B:
  // the first shows that ProjectContext read the replaced metadata, the second that the handler
  // was given it.
  EXPECT_EQ(server.LastSeen().project_id, "B");
  EXPECT_EQ(server.LastSeen().first_project, "B");
}

// The token middleware runs outside the translation: its refusal reaches the caller as a gRPC
// error even when errors are translated; calls its skip rule matches pass untouched.
TEST_F(ChainTest, TokenRefusalIsAGrpcErrorAndSkippedMethodsPass) {
  auto token = std::make_shared<RecordingMiddleware>("token", journal_);
  token->fail = Error("元数据中无Token认证信息");
  LoopbackServer::Setup setup;
  setup.options.locale_dir = LocaleDir();
  // The skip rule lists full method names, a slash, the service and the method. BatchCommand is
  // not among them, so it meets the refusal, while Event goes past it.
  setup.parts.service_middlewares = {
      Skippable(token, {AllowOperationSkipper(
                           {"/driver.DriverService/HealthCheck", "/driver.DriverService/Event"})})};
  LoopbackServer server(std::move(setup), journal_);
  server.outcomes["ok"] = Outcome{.answer = Answer("{}")};

  Call refused = BatchCommand(server, "ok");
  // The error carries no gRPC code, so ToGrpcStatus falls back to UNKNOWN and keeps the text.
  EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(refused.status.error_message(), "元数据中无Token认证信息");

  // Event is called on the stub directly, as the helper above sends only BatchCommand.
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kBound);
  driver::Request request;
  driver::Response answer;
  grpc::Status passed = server.stub().Event(&context, request, &answer);
  EXPECT_TRUE(passed.ok()) << passed.error_message();
  EXPECT_TRUE(answer.status());
  // Only the refused call reached the token middleware.
  EXPECT_THAT(journal_.Entries(), ::testing::ElementsAre("token: traceId=-, projectId="));
}

TEST_F(ChainTest, AnExceptionIsLoggedAndAnsweredAsInternal) {
  log::Options log_options;
  log_options.format = "json";
  log_options.output = "file";
  log_options.output_file = (dir_.Path() / "service.log").string();
  // Logging goes to a file in JSON so that the entries can be read back and compared field by
  // field below.
  ASSERT_TRUE(log::Install(log_options));

  struct Case {
    const char* name;
    bool handler_throws;
    bool limiter_throws;
    const char* logged;
  };
  const Case cases[] = {
      // Even with translation on: the failure is not an error value.
      {"handler", true, false, "[panic]: handler broke"},
      // The recovery is outside the rate limiter too.
      {"rate limiter", false, true, "[panic]: limit broke"},
  };
  // Each round has its own server and makes one call, so the panics reach the log in the order of
  // the cases and can be matched by index.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto limiter = std::make_shared<RecordingMiddleware>("limit", journal_);
    limiter->throws = c.limiter_throws;
    LoopbackServer::Setup setup;
    setup.options.locale_dir = LocaleDir();
    setup.parts.rate_limiter = limiter;
    LoopbackServer server(std::move(setup), journal_);
    // In the rate limiter case the request never gets to the handler, so this outcome is an
    // ordinary success that goes unused.
    server.outcomes["x"] = Outcome{.throws = c.handler_throws};

    Call call = BatchCommand(server, "x");
    EXPECT_EQ(call.status.error_code(), grpc::StatusCode::INTERNAL);
    // The caller gets a general text; what was thrown is looked for in the log alone.
    EXPECT_EQ(call.status.error_message(), "服务器发生错误");
  }
  // Done before the file is opened for reading, so that nothing is logged while it is being
  // parsed.
  log::Shutdown();

  std::ifstream in(log_options.output_file);
  std::vector<nlohmann::json> panics;
  for (std::string line; std::getline(in, line);) {
    // With exceptions turned off, a line that is not JSON gives a discarded value, which is not an
    // object and is passed over.
    auto entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.is_object() && entry.value("msg", "").starts_with("[panic]: ")) {
      panics.push_back(entry);
    }
  }
  // Must stop the test on a mismatch, because the loop below indexes both entries.
  ASSERT_EQ(panics.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(panics[i]["msg"], cases[i].logged);
    EXPECT_EQ(panics[i]["level"], "error");
    // A missing stack field reads as an empty string, so it fails the check instead of throwing.
    EXPECT_FALSE(panics[i].value("stack", "").empty());
  }
}

// One scripted outcome and what the caller must receive for it. Rows for gRPC errors end at
// answered = false and leave the remaining fields at their defaults.
struct TranslationCase {
  const char* name;
  Outcome outcome;
  std::multimap<std::string, std::string> metadata;
  // The caller's view.
  grpc::StatusCode status_code;
  std::string status_message;
  bool answered;  // with the fields below
  bool ok;
  int code;
  std::string info;
  std::string detail;
  std::string result;
};

// The name of the case is also the request's data and the key of its outcome. Adding the outcome
// between calls works because BatchCommand blocks until the previous answer has arrived.
void Check(LoopbackServer& server, const TranslationCase& c) {
  SCOPED_TRACE(c.name);
  server.outcomes[c.name] = c.outcome;
  Call call = BatchCommand(server, c.name, c.metadata);
  EXPECT_EQ(call.status.error_code(), c.status_code);
  EXPECT_EQ(call.status.error_message(), c.status_message);
  // After a gRPC error there is no answer to compare, so the check ends with the status.
  if (!c.answered) return;
  EXPECT_EQ(call.answer.status(), c.ok);
  EXPECT_EQ(call.answer.code(), c.code);
  EXPECT_EQ(call.answer.info(), c.info);
  EXPECT_EQ(call.answer.detail(), c.detail);
  EXPECT_EQ(call.answer.result(), c.result);
}

TEST_F(ChainTest, WithBundlesErrorsBecomeAnswers) {
  LoopbackServer::Setup setup;
  setup.options.locale_dir = LocaleDir();
  LoopbackServer server(std::move(setup), journal_);
  // Fills the placeholder: with Name set to T1 the bundle's text becomes 工作表T1不存在, while detail
  // keeps the message the error was made with.
  auto data = std::make_shared<const nlohmann::json>(nlohmann::json{{"Name", "T1"}});
  Error cause("dial tcp: connection refused");
  // Two fallbacks look alike but give different codes. With a zh bundle that lacks the code, the
  // answer keeps 130030011 and the error's message; with no bundle for the language at all, as for
  // en, the code drops to 400. Errors without a code of their own also end as 400, even one that
  // carries NOT_FOUND.
  const TranslationCase cases[] = {
      {"translated with the template data (default language zh)",
       {.answer = Fail(NewResponse(400, 130010052, data, "工作表不存在"))},
       {},
       grpc::StatusCode::OK,
       "",
       true,
       false,
       130010052,
       "工作表T1不存在",
       "工作表不存在",
       ""},
      {"explicit zh",
       {.answer = Fail(NewResponse(400, 130010052, data, "工作表不存在"))},
       {{"lang", "zh"}},
       grpc::StatusCode::OK,
       "",
       true,
       false,
       130010052,
       "工作表T1不存在",
       "工作表不存在",
       ""},
      {"no bundle for the language",
       {.answer = Fail(NewResponse(400, 130010052, data, "工作表不存在"))},
       {{"lang", "en"}},
       grpc::StatusCode::OK,
       "",
       true,
       false,
       400,
       "工作表不存在",
       "工作表不存在",
       ""},
      {"a code without text keeps the message; detail is the cause",
       {.answer = Fail(WrapResponse(&cause, 400, 130030011, EmptyData(), "实例错误"))},
       {},
       grpc::StatusCode::OK,
       "",
       true,
       false,
       130030011,
       "实例错误",
       "dial tcp: connection refused",
       ""},
      {"a status error is a bad request like any plain error",
       {.answer = Fail(StatusError(grpc::StatusCode::NOT_FOUND, "项目id为空"))},
       {},
       grpc::StatusCode::OK,
       "",
       true,
       false,
       400,
       "项目id为空",
       "项目id为空",
       ""},
      {"success: u+0027 in the result becomes an apostrophe",
       {.answer = Answer(R"({"name":"it u+0027s","b":"u+0027u+0027"})")},
       {},
       grpc::StatusCode::OK,
       "",
       true,
       true,
       200,
       "",
       "",
       R"({"name":"it 's","b":"''"})"},
  };
  for (const TranslationCase& c : cases) Check(server, c);

  // The drivers' calls answer with driver.Response, which carries the same fields.
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kBound);
  driver::Request request;
  // Makes the scripted Event fail with 130020001. The bundle has no text for that code, so info
  // and detail both show the original message.
  request.set_data("fail");
  driver::Response answer;
  // The call itself succeeds although the handler failed; the failure is in the fields of the
  // answer.
  ASSERT_TRUE(server.stub().Event(&context, request, &answer).ok());
  EXPECT_FALSE(answer.status());
  EXPECT_EQ(answer.code(), 130020001);
  EXPECT_EQ(answer.info(), "事件错误");
  EXPECT_EQ(answer.detail(), "事件错误");
}

TEST_F(ChainTest, WithoutTheLocaleDirectoryErrorsAreGrpcErrors) {
  // Two ways to end up without a catalog: an empty option, for which Create does not look at the
  // file system, and a path that does not exist.
  for (std::string locale_dir : {std::string(), (dir_.Path() / "missing").string()}) {
    SCOPED_TRACE("locale dir '" + locale_dir + "'");
    LoopbackServer::Setup setup;
    setup.options.locale_dir = locale_dir;
    LoopbackServer server(std::move(setup), journal_);
    Error cause("dial tcp: connection refused");
    // The same kinds of outcome as with bundles, now without ErrorTranslation in the chain. Errors
    // arrive as gRPC statuses, and u+0027 in a result stays as it is, since that replacement also
    // belongs to the translation.
    const TranslationCase cases[] = {
        {"a coded error: UNKNOWN with its text",
         {.answer = Fail(FailWithCode(130010052, "工作表不存在"))},
         {},
         grpc::StatusCode::UNKNOWN,
         "工作表不存在",
         false},
        {"the text of a wrapped error is the cause's",
         {.answer = Fail(WrapWithCode(cause, 130010019))},
         {},
         grpc::StatusCode::UNKNOWN,
         "dial tcp: connection refused",
         false},
        {"a status error keeps its code",
         {.answer = Fail(StatusError(grpc::StatusCode::NOT_FOUND, "项目id为空"))},
         {},
         grpc::StatusCode::NOT_FOUND,
         "项目id为空",
         false},
        {"success is passed unchanged",
         {.answer = Answer("it u+0027s")},
         {},
         grpc::StatusCode::OK,
         "",
         true,
         true,
         200,
         "",
         "",
         "it u+0027s"},
    };
    for (const TranslationCase& c : cases) Check(server, c);
  }
}

TEST_F(ChainTest, TheCallsCtxEndsAtTheEarlierOfTheTimeLimitAndTheCallersDeadline) {
  struct Case {
    const char* name;
    int timeout_s;
    std::optional<std::chrono::seconds> client_deadline;
    std::optional<std::chrono::seconds> at_most;  // nullopt: no deadline at all
  };
  // CallCtx applies both limits and the nearer one wins: 7 s against 600 s leaves at most 7 s, and
  // 1000 s against 30 s leaves at most 30 s. A timeout_s of 0 adds no limit, so the last row has
  // no deadline from either side.
  const Case cases[] = {
      {"the time limit is shorter", 7, 600s, 7s},
      {"the caller's deadline is shorter", 1000, 30s, 30s},
      {"the time limit alone", 7, std::nullopt, 7s},
      {"neither", 0, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer::Setup setup;
    setup.options.timeout_s = c.timeout_s;
    LoopbackServer server(std::move(setup), journal_);
    server.outcomes["ok"] = Outcome{.answer = Answer("{}")};
    grpc::ClientContext context;
    // Without this call the server sees an unlimited deadline, which is what the rows with nullopt
    // need.
    if (c.client_deadline)
      context.set_deadline(std::chrono::system_clock::now() + *c.client_deadline);
    api::CreateRequest request;
    request.set_data("ok");
    api::Response answer;
    ASSERT_TRUE(server.stub().BatchCommand(&context, request, &answer).ok());
    auto remaining = server.LastSeen().remaining;
    // Compares whether there is a deadline at all, and stops the test on a mismatch, since
    // remaining is dereferenced next.
    ASSERT_EQ(remaining.has_value(), c.at_most.has_value());
    if (c.at_most) {
      // Only an upper bound: some time has passed between the start of the call and the handler's
      // record, so a limit of 7 s shows up as slightly less.
      EXPECT_LE(*remaining, *c.at_most);
    }
  }
}

// Follows a cancellation all the way: TryCancel on the client reaches the reactor's OnCancel,
// which cancels the call's Ctx; the polling handler notices within about 10 ms and reports why.
TEST_F(ChainTest, ACancelledCallCancelsItsCtx) {
  LoopbackServer server(LoopbackServer::Setup{}, journal_);
  server.outcomes["wait"] = Outcome{.waits = true};
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kBound);
  api::CreateRequest request;
  request.set_data("wait");
  api::Response answer;
  std::promise<grpc::Status> done;
  // The asynchronous form leaves this thread free to cancel while the handler waits. The context,
  // the request and the answer must live until the callback has run.
  server.stub().async()->BatchCommand(&context, &request, &answer,
                                      [&done](grpc::Status status) { done.set_value(status); });
  // Cancelling earlier could end the call before it reached the handler, and then ended would
  // never be set.
  ASSERT_EQ(server.started.get_future().wait_for(kBound), std::future_status::ready);
  context.TryCancel();
  auto ended = server.ended.get_future();
  ASSERT_EQ(ended.wait_for(kBound), std::future_status::ready);
  // The text tells a cancellation apart from a Ctx that ran into its deadline, which would also
  // have ended the wait.
  EXPECT_EQ(ended.get(), "context canceled");
  auto status = done.get_future();
  ASSERT_EQ(status.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(status.get().error_code(), grpc::StatusCode::CANCELLED);
}

// ---- The service without handlers
// ----------------------------------------------------------------

template <class Reply, class Request, class Method>
grpc::Status CallUnary(driver::DriverService::Stub& stub, Method method) {
  // Sends an empty request and keeps only the status. Reply and Request come first in the template
  // list so that callers can name them and let the method pointer's type be deduced.
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kBound);
  Request request;
  Reply reply;
  return (stub.*method)(&context, request, &reply);
}

// Opens a stream, closes the sending side without writing anything and returns the final status.
// No read is needed because the tested streams are expected to end without sending a message.
template <class Method>
grpc::Status OpenStream(driver::DriverService::Stub& stub, Method method) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kBound);
  auto stream = (stub.*method)(&context);
  stream->WritesDone();
  return stream->Finish();
}

TEST(DriverServiceTest, MethodsWithoutHandlersAnswerUnimplemented) {
  Journal journal;
  LoopbackServer::Setup setup;
  // Keeps BatchCommand and Event without handlers too, so they can be tested along with the
  // others.
  setup.scripted = false;
  LoopbackServer server(std::move(setup), journal);
  using Stub = driver::DriverService::Stub;
  auto& stub = server.stub();
  // The calls are made while this array is being initialised, one after another; the loop below
  // only compares the statuses they left.
  const std::pair<const char*, grpc::Status> calls[] = {
      {"HealthCheck", CallUnary<driver::HealthCheckResponse, driver::HealthCheckRequest>(
                          stub, &Stub::HealthCheck)},
      {"Event", CallUnary<driver::Response, driver::Request>(stub, &Stub::Event)},
      {"CommandLog", CallUnary<driver::Response, driver::Request>(stub, &Stub::CommandLog)},
      {"UpdateTableData",
       CallUnary<driver::Response, driver::Request>(stub, &Stub::UpdateTableData)},
      {"FindTableData",
       CallUnary<driver::Response, driver::TableDataRequest>(stub, &Stub::FindTableData)},
      {"BatchCommand", CallUnary<api::Response, api::CreateRequest>(stub, &Stub::BatchCommand)},
      {"ChangeCommand", CallUnary<api::Response, api::UpdateRequest>(stub, &Stub::ChangeCommand)},
      {"HttpProxy",
       CallUnary<api::Response, driver::ClientHttpProxyRequest>(stub, &Stub::HttpProxy)},
      {"SchemaStream", OpenStream(stub, &Stub::SchemaStream)},
      {"StartStream", OpenStream(stub, &Stub::StartStream)},
      {"RunStream", OpenStream(stub, &Stub::RunStream)},
      {"WriteTagStream", OpenStream(stub, &Stub::WriteTagStream)},
      {"BatchRunStream", OpenStream(stub, &Stub::BatchRunStream)},
      {"DebugStream", OpenStream(stub, &Stub::DebugStream)},
      {"HttpProxyStream", OpenStream(stub, &Stub::HttpProxyStream)},
  };
  for (const auto& [name, status] : calls) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << name;
    // The message starts with the method's name, so an entry wired to another method's answer
    // would show up here although the status code is the same.
    EXPECT_EQ(status.error_message(), std::string(name) + " is not available yet");
  }
}

// ---- Server settings --------------------------------------------------------------------------

TEST(ServerTest, MessagesOverTheLimitAreRefused) {
  struct Case {
    int limit_mib;
    std::size_t size;
    grpc::StatusCode want;
  };
  // The first two rows lie on either side of 1 MiB: 2 MiB is refused and 512 KiB passes. The third
  // sends the 2 MiB that failed before and passes, because 0 selects the default.
  const Case cases[] = {
      {1, 2 * 1024 * 1024, grpc::StatusCode::RESOURCE_EXHAUSTED},
      {1, 512 * 1024, grpc::StatusCode::OK},
      {0, 2 * 1024 * 1024, grpc::StatusCode::OK},  // 0 is 100 MiB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit_mib);
    Journal journal;
    LoopbackServer::Setup setup;
    setup.options.limit_mib = c.limit_mib;
    LoopbackServer server(std::move(setup), journal);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kBound);
    driver::Request request;
    // The encoded message is a few bytes larger than its data, so the sizes are kept well away
    // from the limit itself.
    request.set_data(std::string(c.size, 'x'));
    driver::Response answer;
    EXPECT_EQ(server.stub().Event(&context, request, &answer).error_code(), c.want);
  }
}

// A run stream that stays open until the call ends, then finishes (as stream endpoints must).
class IdleStream final : public grpc::ServerBidiReactor<driver::RunResult, driver::RunRequest> {
 public:
  // The first read is started right away; without a pending read the reactor would not learn that
  // the stream has ended.
  IdleStream() { StartRead(&in_); }
  void OnReadDone(bool ok) override {
    if (ok) {
      // What was read is dropped and the next read started, so the stream stays open for as long
      // as the client keeps it so.
      StartRead(&in_);
    } else {
      // A failed read means that no more messages will come. Finish is called here once, as no
      // further read is started; without it OnDone would not follow and a server waiting for the
      // stream could not finish stopping.
      Finish(grpc::Status(grpc::StatusCode::CANCELLED, "stream ended"));
    }
  }
  // The last callback gRPC makes on the reactor, so the object, created with new, may delete
  // itself here.
  void OnDone() override { delete this; }

 private:
  // The buffer gRPC reads into; it has to stay in place until OnReadDone, which is why it is a
  // member.
  driver::RunResult in_;
};

TEST(ServerTest, StopEndsOpenStreamsAfterTheGracePeriod) {
  Journal journal;
  std::promise<void> opened;
  LoopbackServer::Setup setup;
  // Short, so that the test does not wait long for Stop to give up on a stream that would not end
  // by itself.
  setup.options.shutdown_grace = 100ms;
  setup.handlers.run_stream = [&opened](grpc::CallbackServerContext*) {
    auto* stream = new IdleStream();
    // Set once the reactor exists. The promise is declared before the server and so outlives the
    // handler that refers to it.
    opened.set_value();
    return stream;
  };
  LoopbackServer server(std::move(setup), journal);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kBound);
  auto stream = server.stub().RunStream(&context);
  // Makes sure the stream is open on the server; otherwise Stop could return without having had
  // anything to end.
  ASSERT_EQ(opened.get_future().wait_for(kBound), std::future_status::ready);

  server.StopServer();  // returns only once the stream is done

  // The client never closed its side, so the stream was ended by the server and must not report
  // success.
  EXPECT_FALSE(stream->Finish().ok());
}

TEST(ServerTest, CreateFailsWhenTheAddressCannotBeUsed) {
  GrpcServerOptions options;
  options.host = "127.0.0.1";
  // Above 65535, the highest TCP port, so binding fails on any machine, whatever ports are in use
  // there.
  options.port = 70000;
  auto server = Server::Create(options, {});
  ASSERT_FALSE(server);
  // The error has to name the address, so that whoever reads it can tell which setting was wrong.
  EXPECT_THAT(server.error().Text(), ::testing::HasSubstr("127.0.0.1:70000"));
}

TEST(UnaryChainTest, CreateFailsOnABundleWhoseNameIsNotALanguageTag) {
  testing::TempDir dir;
  // The content is a well-formed entry, so the file's name is the one thing that can make loading
  // fail.
  dir.Write("not a tag!.yaml", "\"400\": \"x\"\n");
  // Never started: Create only stores a reference to the runtime, and here it fails before getting
  // that far.
  Runtime runtime(1);
  GrpcServerOptions options;
  options.locale_dir = dir.Path().string();
  EXPECT_FALSE(UnaryChain::Create(runtime, options, {}));
}

}  // namespace
}  // namespace zolvex::grpcsrv
