// The two token middlewares against the token service on the test Redis server.

#include "app/token_middleware.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "api/response.h"
#include "auth/auther.h"
#include "common/runtime.h"
#include "grpc/status_error.h"
#include "http/router.h"
#include "http/testing/client.h"
#include "redis/client.h"
#include "tests/test_env.h"

namespace zolvex::app {
namespace {

// Tokens made here are signed by the same auther the middlewares verify with, so a refusal comes
// from the token's kind, project or form and not from a foreign key.
class TokenMiddlewareTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends SetUp, and GoogleTest then skips the test body, so the tests may use
  // store_ and auther_ without checking them.
  void SetUp() override {
    auto addr = zolvex::testing::RequireEnv("ZOLVEX_TEST_REDIS");
    auto store = redis::Client::Create(redis::Options{.addrs = {addr}, .pool_size = 2});
    ASSERT_TRUE(store) << store.error().Text();
    store_ = std::move(*store);
    auto auther = auth::NewAuth(*store_, auth::Options{.signing_key = "it-secret",
                                                       .expired = std::chrono::seconds(600),
                                                       .redis_prefix = "token-mw-it:"});
    ASSERT_TRUE(auther) << auther.error().Text();
    auther_ = std::move(*auther);
    runtime_.Start();
  }

  // An empty or odd kind is passed to the auther as it is; that is how the tests get tokens the
  // middleware must refuse. The user is "u1" unless named, which tells a caller's token from one
  // issued to "root".
  std::string Token(std::string_view kind, std::string_view project, std::string_view user = "u1") {
    return auther_->GenerateToken(Ctx(), kind, project, user).value().GetAccessToken();
  }

  auth::TokenUser Parse(std::string_view token) {
    return auther_->ParseUserID(Ctx(), token).value();
  }

  // Declared before auther_, which is made from it: members are destroyed in reverse order, so the
  // auther goes first.
  std::unique_ptr<redis::Client> store_;
  std::unique_ptr<auth::Auther> auther_;
  Runtime runtime_{1};
  // Separate from the runtime's single thread, so that the blocking revocation check does not hold
  // up the coroutine waiting for it.
  BlockingPool pool_{1};
};

// ---- HTTP ----

struct HttpCase {
  // Shown by SCOPED_TRACE when a check of the case fails.
  std::string name;
  bool require_token;
  std::string target;
  http::HeaderList headers;
  int status;                 // 200: the handler ran
  int code = 0;               // the envelope's code when refused
  // Stays empty for a case that sends no Authorization header: the handler must then see none
  // either.
  std::string authorization;  // what the handler saw; "<project token>" checked separately
};

TEST_F(TokenMiddlewareTest, HttpRequests) {
  // Carries no project, since the request names it. It is used after the table because its
  // replacement is a newly issued token, which cannot be compared with a fixed text.
  const std::string tenant = Token("spm", "");
  const std::string project_a = Token("project", "A");
  const std::string no_kind = Token("", "A");
  const std::string odd_kind = Token("other", "A");
  const std::vector<HttpCase> cases = {
      {"no token passes when tokens are optional", false, "/driver/x", {}, 200},
      {"no token is refused when tokens are required", true, "/driver/x", {}, 401, 401},
      {"the document stays open", true, "/driver/swagger/index.html", {}, 200},
      {"a header without Bearer is no token",
       false,
       "/driver/x",
       {{"Authorization", project_a}},
       200,
       0,
       project_a},
      {"a token that does not verify",
       false,
       "/driver/x",
       {{"Authorization", "Bearer not.a.token"}},
       401,
       100010001},
      {"a project token of the request's project",
       true,
       "/driver/x",
       {{"Authorization", "Bearer " + project_a}, {"x-request-project", "A"}},
       200,
       0,
       "Bearer " + project_a},
      {"a project token of another project",
       true,
       "/driver/x?x-request-project=B",
       {{"Authorization", "Bearer " + project_a}},
       401,
       401},
      {"a project token without a project is for \"default\"",
       true,
       "/driver/x",
       {{"Authorization", "Bearer " + project_a}},
       401,
       401},
      // Tokens of no known kind are not confined to a project: refused, whatever the project.
      {"a token without a kind",
       true,
       "/driver/x",
       {{"Authorization", "Bearer " + no_kind}, {"x-request-project", "B"}},
       401,
       401},
      {"a token of an unknown kind",
       true,
       "/driver/x",
       {{"Authorization", "Bearer " + odd_kind}, {"x-request-project", "A"}},
       401,
       401},
      {"a project id that cannot name a schema",
       false,
       "/driver/x?x-request-project=a%22%3Bdrop",
       {{"Authorization", "Bearer " + project_a}},
       400,
       100020002},
  };
  // In the last case the project id decodes to a";drop while the token is a good one for A. The
  // 400 with its own code shows that the project id is judged before the token.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The token options are fixed when the middleware is made, so each case needs a router of its
    // own.
    http::Router router;
    // Gives refusals a JSON body with a "code" field, which the check below parses.
    router.SetErrorWriter(api::ErrorEnvelope());
    // "/driver/swagger/index.html" begins with the open prefix and so passes without a token even
    // where one is required; "/driver/x" does not.
    router.Use(HttpTokenMiddleware(pool_, *auther_,
                                   {.root_user = "root",
                                    .require_token = c.require_token,
                                    .open_prefixes = {"/driver/swagger/"}}));
    std::string seen;
    http::Handler record = [&seen](http::Request& request,
                                   http::Response& response) -> asio::awaitable<void> {
      seen = std::string(request.Header("Authorization"));
      response.Write(200, "text/plain", "ok");
      co_return;
    };
    router.Handle("GET", "/driver/x", record);
    router.Handle("GET", "/driver/swagger/*any", record);
    http::Request request("GET", c.target, c.headers, "");
    http::Response response = http::testing::ServeOnce(router, request);
    EXPECT_EQ(response.Status(), c.status) << response.Body();
    if (c.status == 200) {
      // Also proves that a request let through is not altered: a project token arrives with the
      // very header text that was sent.
      EXPECT_EQ(seen, c.authorization);
    } else {
      // A body without a code counts as 0. Every refused case expects a code other than 0, so a
      // missing one fails the check.
      EXPECT_EQ(nlohmann::json::parse(response.Body()).value("code", 0), c.code) << response.Body();
    }
  }
  // A tenant token in the query: the handler sees a project token for the request's project,
  // issued to the root user.
  http::Router router;
  // require_token keeps its default, true, so the request gets through only if the token in the
  // query is found.
  router.Use(HttpTokenMiddleware(pool_, *auther_, {.root_user = "root"}));
  std::string seen;
  router.Handle("GET", "/driver/x",
                [&seen](http::Request& request, http::Response& response) -> asio::awaitable<void> {
                  seen = std::string(request.Header("Authorization"));
                  response.Write(200, "text/plain", "ok");
                  co_return;
                });
  // "%20" decodes to a space, so the query value has the same "Bearer <token>" form as the header.
  http::Request request("GET", "/driver/x?token=Bearer%20" + tenant + "&x-request-project=P7", {},
                        "");
  ASSERT_EQ(http::testing::ServeOnce(router, request).Status(), 200);
  // Must stop the test on failure: substr(7) below cuts off the seven characters of "Bearer " and
  // would throw on a shorter text.
  ASSERT_TRUE(seen.starts_with("Bearer ")) << seen;
  auth::TokenUser issued = Parse(seen.substr(7));
  EXPECT_EQ(issued.custom.token_type, "project");
  EXPECT_EQ(issued.project_id, "P7");
  // The tenant token was made for "u1"; "root" shows that the issued token names the configured
  // user and not the caller.
  EXPECT_EQ(issued.user_id, "root");
}

// ---- gRPC ----

struct GrpcOutcome {
  Status status;
  bool handler_ran = false;
  // Empty both when the handler did not run and when it ran without metadata; handler_ran tells
  // the two apart.
  std::optional<grpcsrv::Metadata> seen;
};

TEST_F(TokenMiddlewareTest, GrpcCalls) {
  // Wrapped as the header asks: HealthCheck is among the skipped operations and passes without
  // metadata, while HttpProxy is not and needs a token.
  auto middleware = grpcsrv::Skippable(GrpcTokenMiddleware(pool_, *auther_, "root"),
                                       {grpcsrv::AllowOperationSkipper(DriverOperationPrefixes())});
  auto call = [&](std::string method, std::optional<grpcsrv::Metadata> metadata) {
    GrpcOutcome outcome;
    grpcsrv::UnaryCall unary{.method = std::move(method), .metadata = std::move(metadata)};
    grpcsrv::UnaryNext next = [&outcome](Ctx, grpcsrv::UnaryCall& c) -> asio::awaitable<Status> {
      outcome.handler_ran = true;
      // Copies the metadata as the handler finds it, after the middleware has had its chance to
      // replace it.
      outcome.seen = c.metadata;
      co_return Status();
    };
    // get() blocks until the coroutine has ended. The handler writes to `outcome` by reference, so
    // returning earlier would leave it writing to a dead local.
    outcome.status = asio::co_spawn(runtime_.Executor(), middleware->Handle(Ctx(), unary, next),
                                    asio::use_future)
                         .get();
    return outcome;
  };
  const std::string tenant = Token("spm", "");
  const std::string project_a = Token("project", "A");
  const std::string odd = Token("other", "A");
  const std::string batch = "/driver.DriverService/BatchCommand";
  struct Case {
    std::string name;
    std::string method;
    std::optional<grpcsrv::Metadata> metadata;
    std::string error;  // empty: the handler runs
  };
  const std::vector<Case> cases = {
      {"no metadata", batch, std::nullopt, "无法获取元数据"},
      {"no token", batch, grpcsrv::Metadata{{"x-request-project", "A"}}, "元数据中无Token认证信息"},
      {"a token that does not verify", batch, grpcsrv::Metadata{{"authorization", "x.y.z"}},
       "*"},  // the token service's own text
      {"project token without project", batch, grpcsrv::Metadata{{"authorization", project_a}},
       "元数据中无项目id信息"},
      {"project token of another project", batch,
       grpcsrv::Metadata{{"authorization", project_a}, {"x-request-project", "B"}},
       "元数据中项目id与认证中项目id不一致"},
      {"project token of the project", batch,
       grpcsrv::Metadata{{"authorization", project_a}, {"x-request-project", "A"}}, ""},
      {"unknown kind", batch, grpcsrv::Metadata{{"authorization", odd}, {"x-request-project", "A"}},
       "未知token类型"},
      {"driver calls skip the check", "/driver.DriverService/HealthCheck", std::nullopt, ""},
      {"the unary proxy needs a token", "/driver.DriverService/HttpProxy", grpcsrv::Metadata{},
       "元数据中无Token认证信息"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GrpcOutcome outcome = call(c.method, c.metadata);
    if (c.error.empty()) {
      // The text after << is evaluated only when the check fails, so error() is not called on a
      // good status.
      EXPECT_TRUE(outcome.status) << outcome.status.error().Text();
      EXPECT_TRUE(outcome.handler_ran);
      // A call let through keeps its metadata unchanged; for the skipped HealthCheck both sides
      // are empty.
      EXPECT_EQ(outcome.seen, c.metadata);
    } else {
      ASSERT_FALSE(outcome.status);
      EXPECT_FALSE(outcome.handler_ran);
      if (c.error != "*") {
        EXPECT_EQ(outcome.status.error().Text(), c.error);
      }
      // The case without metadata fails with another status (DATA_LOSS), so only its text is
      // compared. Empty metadata, as in the HttpProxy case, does count as metadata.
      if (c.metadata) {
        EXPECT_EQ(grpcsrv::StatusCodeOf(outcome.status.error()), 16);  // UNAUTHENTICATED
      }
    }
  }
  // A tenant token: the handler sees exactly the project and a bare project token.
  GrpcOutcome outcome =
      call(batch, grpcsrv::Metadata{
                      {"authorization", tenant}, {"x-request-project", "B"}, {"other", "dropped"}});
  ASSERT_TRUE(outcome.status) << outcome.status.error().Text();
  ASSERT_TRUE(outcome.seen);
  // Three entries went in and two come out: "other" must not reach the handler.
  ASSERT_EQ(outcome.seen->size(), 2u);
  EXPECT_EQ(grpcsrv::FirstValue(*outcome.seen, "x-request-project"), "B");
  // Unlike the HTTP header, the value has no "Bearer " before it, so it is parsed whole.
  auth::TokenUser issued = Parse(std::string(*grpcsrv::FirstValue(*outcome.seen, "authorization")));
  EXPECT_EQ(issued.custom.token_type, "project");
  EXPECT_EQ(issued.project_id, "B");
  EXPECT_EQ(issued.user_id, "root");
}

// ---- Issued project tokens outlive their request ----

// JWTAuth.Expired 0 (the default) and a clock that moves a whole second at every look: a second
// boundary falls between issuing the project token and the handler's own check of it, every time.
// The handler must still accept the token, over both transports.
TEST_F(TokenMiddlewareTest, ProjectTokensIssuedWithoutALifetimeOutliveASecondBoundary) {
  // Shared, so that copies of the clock function advance one counter, and atomic because the
  // auther is used from the test's thread and from the runtime's.
  auto ticks = std::make_shared<std::atomic<int>>(0);
  auto stepping = [ticks] {
    // The first look gives second 1,800,000,000, the next 1,800,000,001, and so on. A token issued
    // with no lifetime at one look would be past its end at the next.
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000 + (*ticks)++));
  };
  auto made = auth::NewAuth(*store_,
                            auth::Options{.signing_key = "it-secret",
                                          .expired = std::chrono::seconds(0),
                                          .redis_prefix = "token-mw-it:"},
                            stepping);
  ASSERT_TRUE(made) << made.error().Text();
  // The first * opens the Result, the second the pointer in it. `made` stays the owner, so the
  // reference holds to the end of the test.
  auth::Auther& auther = **made;
  // A tenant token of the platform, valid for a while on the stepping clock.
  auto tenant = auther.GenerateToken(Ctx(), "spm", "", "u1", std::chrono::seconds(3600));
  ASSERT_TRUE(tenant) << tenant.error().Text();

  // HTTP: the handler parses the token it was given, as the command handlers do.
  http::Router router;
  router.SetErrorWriter(api::ErrorEnvelope());
  router.Use(HttpTokenMiddleware(pool_, auther, {.root_user = "root"}));
  // Starts as a failure, so a handler that did not run shows up as "handler not run" and not as an
  // accepted token.
  Result<auth::TokenUser> seen_http = Fail(Error("handler not run"));
  router.Handle("GET", "/driver/x",
                [&](http::Request& request, http::Response& response) -> asio::awaitable<void> {
                  std::string header(request.Header("Authorization"));
                  // substr throws when it starts beyond the end. With min, a missing header gives
                  // Verify an empty text, and the test reports an error instead of an exception.
                  seen_http = auther.Verify(header.substr(std::min<std::size_t>(7, header.size())));
                  response.Write(200, "text/plain", "ok");
                  co_return;
                });
  http::Request request(
      "GET", "/driver/x",
      {{"Authorization", "Bearer " + tenant->GetAccessToken()}, {"x-request-project", "P"}}, "");
  EXPECT_EQ(http::testing::ServeOnce(router, request).Status(), 200);
  ASSERT_TRUE(seen_http) << seen_http.error().Text();
  EXPECT_EQ(seen_http->project_id, "P");

  // gRPC, under a call time limit of 5 s.
  auto middleware = GrpcTokenMiddleware(pool_, auther, "root");
  grpcsrv::UnaryCall unary{
      .method = "/driver.DriverService/BatchCommand",
      .metadata = grpcsrv::Metadata{{"authorization", tenant->GetAccessToken()},
                                    {"x-request-project", "P"}}};
  Result<auth::TokenUser> seen_grpc = Fail(Error("handler not run"));
  grpcsrv::UnaryNext next = [&](Ctx, grpcsrv::UnaryCall& c) -> asio::awaitable<Status> {
    seen_grpc = auther.Verify(std::string(*grpcsrv::FirstValue(*c.metadata, "authorization")));
    co_return Status();
  };
  // The limit belongs to the Ctx and not to the stepping clock. It makes the issued token valid
  // for about 5 s, enough for several looks of one second each.
  Status handled =
      asio::co_spawn(runtime_.Executor(),
                     middleware->Handle(Ctx().WithTimeout(std::chrono::seconds(5)), unary, next),
                     asio::use_future)
          .get();
  ASSERT_TRUE(handled) << handled.error().Text();
  ASSERT_TRUE(seen_grpc) << seen_grpc.error().Text();
  EXPECT_EQ(seen_grpc->project_id, "P");
}

TEST(IssuedLifetime, IsTheRequestsTimeLeftRoundedUpOrTheUntimedBound) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    const char* name;
    // Empty: the Ctx gets no deadline.
    std::optional<milliseconds> limit;
    seconds expected;
  };
  const Case cases[] = {
      {"no time limit: the untimed bound", std::nullopt, seconds(600)},
      {"a limit in whole seconds", milliseconds(10'000), seconds(10)},
      {"part of a second counts as a second", milliseconds(1'200), seconds(2)},
      {"a limit already passed still gets a second", milliseconds(-5), seconds(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A negative limit puts the deadline in the past. The result must still be 1 s, as a token of
    // zero or negative lifetime would be of no use to the handler.
    Ctx ctx = c.limit ? Ctx().WithTimeout(*c.limit) : Ctx();
    seconds got = IssuedLifetime(ctx, seconds(600));
    // Time passes between the Ctx and the look: at most one second less for a positive limit.
    if (c.limit && *c.limit > milliseconds(0) && c.expected > seconds(1)) {
      // With 1.2 s, a look after more than 0.2 s finds 1 s or less left and rounds up to 1 instead
      // of 2; both are accepted.
      EXPECT_GE(got, c.expected - seconds(1));
      EXPECT_LE(got, c.expected);
    } else {
      // Exact, because these results do not depend on how long the test takes: no deadline gives
      // 600 s, a passed one 1 s.
      EXPECT_EQ(got, c.expected);
    }
  }
}

}  // namespace
}  // namespace zolvex::app
