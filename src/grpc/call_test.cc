// The chain's parts taken one by one: skip rules, status errors, addresses and limits, the error
// translation, and the middlewares run directly on an io_context.

#include "grpc/call.h"

#include <gmock/gmock.h>
#include <grpcpp/support/status_code_enum.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "common/catalog.h"
#include "common/unavailable.h"
#include "grpc/middlewares.h"
#include "grpc/options.h"
#include "grpc/status_error.h"

namespace zolvex::grpcsrv {
namespace {

// co_spawn merely queues the coroutine; it runs inside io.run(), which returns once no work is
// left. The future is ready by then, so get() does not block, and it rethrows an exception that
// escaped the coroutine. Each call has its own io_context, so tests share no pending work.
Status RunSync(boost::asio::awaitable<Status> work) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.run();
  return done.get();
}

// The eleven operations the service lets through without a token.
const std::vector<std::string> kNoTokenPrefixes = {
    "/driver.DriverService/HealthCheck",     "/driver.DriverService/Event",
    "/driver.DriverService/CommandLog",      "/driver.DriverService/FindTableData",
    "/driver.DriverService/UpdateTableData", "/driver.DriverService/SchemaStream",
    "/driver.DriverService/StartStream",     "/driver.DriverService/RunStream",
    "/driver.DriverService/WriteTagStream",  "/driver.DriverService/BatchRunStream",
    "/driver.DriverService/DebugStream"};

// The false cases differ from a listed prefix in the operation, in letter case or in the service
// name. The empty method is shorter than each prefix and so begins with none of them.
TEST(AllowOperationSkipperTest, SkipsMethodsThatBeginWithAPrefix) {
  Skipper skip = AllowOperationSkipper(kNoTokenPrefixes);
  struct Case {
    const char* method;
    bool skipped;
  };
  const Case cases[] = {
      {"/driver.DriverService/HealthCheck", true},
      {"/driver.DriverService/Event", true},
      {"/driver.DriverService/FindTableData", true},
      // A prefix, not an exact name: a longer name that begins with one is skipped too.
      {"/driver.DriverService/EventBatch", true},
      // The platform's calls need a token.
      {"/driver.DriverService/HttpProxy", false},
      {"/driver.DriverService/BatchCommand", false},
      {"/driver.DriverService/ChangeCommand", false},
      // Case matters, and the service name is part of the prefix.
      {"/driver.DriverService/healthcheck", false},
      {"/other.DriverService/HealthCheck", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(skip(c.method), c.skipped) << c.method;
}

// Counts the calls it handles.
class CountingMiddleware final : public UnaryMiddleware {
 public:
  boost::asio::awaitable<Status> Handle(Ctx ctx, UnaryCall& call, const UnaryNext& next) override {
    // Counted before `next` runs, so the call counts even if the rest of the chain fails.
    ++calls;
    co_return co_await next(std::move(ctx), call);
  }
  int calls = 0;
};

TEST(SkippableTest, SkippedCallsGoStraightToNext) {
  auto inner = std::make_shared<CountingMiddleware>();
  // Two skippers, to show that one match is enough: "/a/X" is caught by the first, "/b/Y" by the
  // second, and "/c/Z" by neither.
  auto guarded = Skippable(inner, {AllowOperationSkipper({"/a/"}), AllowOperationSkipper({"/b/"})});
  int handled = 0;
  // Capturing a local by reference works because RunSync finishes the coroutine before it returns.
  UnaryNext next = [&handled](Ctx, UnaryCall&) -> boost::asio::awaitable<Status> {
    ++handled;
    co_return Status();
  };
  for (const char* method : {"/a/X", "/b/Y", "/c/Z"}) {
    UnaryCall call{.method = method, .metadata = Metadata{}};
    ASSERT_TRUE(RunSync(guarded->Handle(Ctx(), call, next)));
  }
  // Skipping bypasses the guarded middleware but not the handler, so all three calls arrive here.
  EXPECT_EQ(handled, 3);
  EXPECT_EQ(inner->calls, 1);  // only "/c/Z"
}

// The same text is used with and without a code, which shows that the code is read from the
// error's data and not from its message. An application code such as 130010052 is not taken for a
// gRPC status, and wrapping a status error hides its code.
TEST(StatusErrorTest, CarriesItsCodeAndNothingElseDoes) {
  Error error = StatusError(grpc::StatusCode::NOT_FOUND, "项目id为空");
  EXPECT_EQ(error.Text(), "项目id为空");
  EXPECT_TRUE(error.IsPlain());
  EXPECT_EQ(StatusCodeOf(error), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(StatusCodeOf(Error("项目id为空")), std::nullopt);
  EXPECT_EQ(StatusCodeOf(FailWithCode(130010052, "工作表id为空")), std::nullopt);
  EXPECT_EQ(StatusCodeOf(WrapWithCode(error, 130010019)), std::nullopt);
}

// An IPv6 host contains colons itself, so it is put in brackets to keep the port separable. An
// empty host listens on all IPv4 interfaces, and port 0 lets the system choose a free port.
TEST(ListenAddressTest, JoinsHostAndPort) {
  EXPECT_EQ(ListenAddress("127.0.0.1", 8080), "127.0.0.1:8080");
  EXPECT_EQ(ListenAddress("localhost", 0), "localhost:0");
  EXPECT_EQ(ListenAddress("::1", 9000), "[::1]:9000");
  EXPECT_EQ(ListenAddress("", 9000), "0.0.0.0:9000");
}

// The argument counts MiB: 8 gives 8388608 bytes. 4096 would give 4294967296, more than the
// largest 32-bit int, 2147483647, so the result is capped there.
TEST(MessageLimitBytesTest, ZeroMeansOneHundredMiB) {
  EXPECT_EQ(MessageLimitBytes(0), 100 * 1024 * 1024);
  EXPECT_EQ(MessageLimitBytes(8), 8 * 1024 * 1024);
  // gRPC takes an int: a limit past it is the largest int, not an overflow.
  EXPECT_EQ(MessageLimitBytes(4096), INT_MAX);
}

TEST(NewSpanIdTest, SixteenLowerHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = NewSpanId();
    // MatchesRegex must match the whole string, so an id that is too long fails as well as one
    // that is too short.
    EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{16}"));
    seen.insert(id);
  }
  // The set drops duplicates, so a size of 50 means that no id was repeated.
  EXPECT_EQ(seen.size(), 50u);
}

// The two bundles are uneven on purpose: "en" has no text for 400, which the fallback case needs,
// and neither has one for 130030011. There is no "fr" bundle at all.
std::unique_ptr<Catalog> Bundles() {
  std::map<std::string, Catalog::Bundle> bundles;
  bundles["zh"] = {{"130010052", "工作表{{.Name}}不存在"}, {"400", "请求错误"}};
  bundles["en"] = {{"130010052", "table {{.Name}} not found"}};
  auto catalog = Catalog::FromBundles(std::move(bundles));
  // EXPECT is used because ASSERT returns from the function without a value, which does not
  // compile in one that returns a pointer.
  EXPECT_TRUE(catalog);
  return std::move(*catalog);
}

// `info` is the text for the user, localised where a bundle has one, and `detail` keeps the
// error's own text. For 130010052 with Name "T1", "zh" gives "工作表T1不存在" as info while detail stays
// "工作表不存在".
TEST(TranslateErrorTest, Table) {
  auto catalog = Bundles();
  auto table_data = std::make_shared<const nlohmann::json>(nlohmann::json{{"Name", "T1"}});
  // Declared ahead of the table because one case passes its address to WrapResponse.
  Error cause("连接被拒绝");
  struct Case {
    const char* name;
    Error error;
    const char* language;
    TranslatedError want;
  };
  const std::vector<Case> cases = {
      {"bundle text filled with the error's data",
       NewResponse(400, 130010052, table_data, "工作表不存在"),
       "zh",
       {130010052, "工作表T1不存在", "工作表不存在"}},
      {"another language's bundle",
       NewResponse(400, 130010052, table_data, "工作表不存在"),
       "en",
       {130010052, "table T1 not found", "工作表不存在"}},
      {"language tags are compared in canonical form",
       NewResponse(400, 130010052, table_data, "工作表不存在"),
       "EN",
       {130010052, "table T1 not found", "工作表不存在"}},
      {"no bundle for the language: code 400 and the message",
       NewResponse(400, 130010052, table_data, "工作表不存在"),
       "fr",
       {400, "工作表不存在", "工作表不存在"}},
      {"a code the bundle lacks keeps the message",
       FailWithCode(130030011, "实例不存在"),
       "zh",
       {130030011, "实例不存在", "实例不存在"}},
      // "en" lacks the code; the default language's text is used, as for HTTP.
      {"the default language fills a gap",
       FailWithCode(400, "参数错误"),
       "en",
       {400, "请求错误", "参数错误"}},
      {"wrapped with an empty message: the cause's text",
       WrapWithCode(cause, 130010019),
       "zh",
       {130010019, "连接被拒绝", "连接被拒绝"}},
      {"a plain error is a bad request", Error("boom"), "fr", {400, "boom", "boom"}},
      {"a plain error translated as code 400", Error("boom"), "zh", {400, "请求错误", "boom"}},
      {"detail is the full text, message the default",
       WrapResponse(&cause, 400, 130030011, EmptyData(), "实例错误"),
       "fr",
       {400, "实例错误", "连接被拒绝"}},
      {"a failed dependency in the chain is answered as itself",
       WrapWithCode(Unavailable(kCodeRedisUnavailable, "store错误,Redis不可用", cause), 130010019),
       "zh",
       {100010003, "store错误,Redis不可用", "store错误,Redis不可用"}},
      {"a malformed language has no bundle",
       FailWithCode(130030011, "实例不存在"),
       "???",
       {400, "实例不存在", "实例不存在"}},
  };
  for (const Case& c : cases) {
    // Adds the case's name to each failure below, as the three expectations do not print it
    // themselves.
    SCOPED_TRACE(c.name);
    TranslatedError got = TranslateError(c.error, c.language, *catalog);
    EXPECT_EQ(got.code, c.want.code);
    EXPECT_EQ(got.info, c.want.info);
    EXPECT_EQ(got.detail, c.want.detail);
  }
}

TEST(ProjectContextTest, ACallWithoutMetadataFails) {
  bool handled = false;
  UnaryNext next = [&handled](Ctx, UnaryCall&) -> boost::asio::awaitable<Status> {
    handled = true;
    co_return Status();
  };
  // `metadata` is left out and so stays nullopt, which is not the same as an empty Metadata{}.
  UnaryCall call{.method = "/driver.DriverService/BatchCommand"};
  Status status = RunSync(ProjectContext()->Handle(Ctx(), call, next));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "无法获取元数据");
  // The error must be returned before `next` is called, so the handler never sees such a call.
  EXPECT_FALSE(handled);
}

TEST(ProjectContextTest, AProjectIdThatCannotNameASchemaIsRefused) {
  // The empty text stands for a header that is present without a value. It is refused like the ids
  // with a semicolon, a dot or a quote, although a call that lacks the header altogether passes.
  for (const char* project : {"", "p;drop", "a.b", "p\"1"}) {
    // Declared inside the loop, so a handler reached for one id cannot affect the check for the
    // next.
    bool handled = false;
    UnaryNext next = [&handled](Ctx, UnaryCall&) -> boost::asio::awaitable<Status> {
      handled = true;
      co_return Status();
    };
    UnaryCall call{.method = "/m", .metadata = Metadata{{"x-request-project", project}}};
    Status status = RunSync(ProjectContext()->Handle(Ctx(), call, next));
    ASSERT_FALSE(status) << project;
    EXPECT_EQ(StatusCodeOf(status.error()), grpc::StatusCode::INVALID_ARGUMENT) << project;
    EXPECT_FALSE(handled) << project;
  }
}

TEST(ProjectContextTest, TheFirstProjectValueBecomesTheLogField) {
  struct Case {
    Metadata metadata;
    std::string want;
  };
  const Case cases[] = {
      {Metadata{{"x-request-project", "p1"}, {"x-request-project", "p2"}}, "p1"},
      {Metadata{}, ""},  // empty metadata is metadata: the call passes without a project
  };
  for (const Case& c : cases) {
    // The starting text tells a handler that never ran apart from one that saw an empty project
    // id.
    std::string seen = "unset";
    UnaryNext next = [&seen](Ctx ctx, UnaryCall&) -> boost::asio::awaitable<Status> {
      // Copied into a string that outlives the coroutine, as `ctx` is gone by the time the value
      // is compared.
      seen = std::string(ctx.Value("projectId"));
      co_return Status();
    };
    UnaryCall call{.method = "/m", .metadata = c.metadata};
    ASSERT_TRUE(RunSync(ProjectContext()->Handle(Ctx(), call, next)));
    EXPECT_EQ(seen, c.want);
  }
}

// A traceparent has four parts joined by dashes: version, 32 hex digits of trace id, 16 of parent
// span id, and flags. The malformed case has "zz" for the span id, and an all-zero trace id is
// invalid by the W3C format. Both start a new trace instead of failing the call.
TEST(ServerTracingTest, ContinuesAValidTraceparentElseStartsATrace) {
  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736";
  struct Case {
    const char* name;
    std::optional<std::string> traceparent;
    bool continued;
  };
  const Case cases[] = {
      {"valid", "00-" + trace + "-00f067aa0ba902b7-01", true},
      {"malformed", "00-" + trace + "-zz-01", false},
      {"all-zero trace id", "00-00000000000000000000000000000000-00f067aa0ba902b7-01", false},
      {"absent", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Metadata metadata;
    // An absent header leaves the metadata empty but present.
    if (c.traceparent) metadata.emplace("traceparent", *c.traceparent);
    std::string trace_id, span_id;
    UnaryNext next = [&](Ctx ctx, UnaryCall&) -> boost::asio::awaitable<Status> {
      trace_id = std::string(ctx.Value("traceId"));
      span_id = std::string(ctx.Value("spanId"));
      co_return Status();
    };
    UnaryCall call{.method = "/m", .metadata = metadata};
    ASSERT_TRUE(RunSync(ServerTracing()->Handle(Ctx(), call, next)));
    EXPECT_THAT(trace_id, ::testing::MatchesRegex("[0-9a-f]{32}"));
    // One comparison covers both outcomes: a continued trace must equal the caller's id, and a new
    // one must differ from it.
    EXPECT_EQ(trace_id == trace, c.continued);
    // Our span is a new one, never the caller's.
    EXPECT_THAT(span_id, ::testing::MatchesRegex("[0-9a-f]{16}"));
    EXPECT_NE(span_id, "00f067aa0ba902b7");
  }
}

}  // namespace
}  // namespace zolvex::grpcsrv
