/*
 * Runs the tracing, recovery, CORS, gzip and localisation middlewares inside a real Router,
 * without a network connection. A test registers its middleware with Use, adds small handlers,
 * sends requests through Serve and inspects the Response. Handlers capture test locals by
 * reference, so those locals have to stay alive while requests are served.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "http/cors.h"
#include "http/gzip.h"
#include "http/locale.h"
#include "http/recovery.h"
#include "http/router.h"
#include "http/testing/client.h"
#include "http/trace.h"

namespace zolvex::http {
namespace {

// The request lives in this frame until ServeOnce has returned; a test sees only the response, and
// learns what a handler saw through variables the handler captured.
Response Serve(const Router& router, std::string method, std::string target,
               HeaderList headers = {}) {
  Request request(std::move(method), target, std::move(headers), "");
  return testing::ServeOnce(router, request);
}

std::string Gunzip(const std::string& data) {
  z_stream stream{};
  // Adding 16 to the window size of 15 bits makes zlib expect a gzip header and trailer, so a bare
  // zlib or deflate stream fails.
  inflateInit2(&stream, 15 + 16);
  std::string out(1 << 20, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // One call with Z_FINISH has to decode everything, so the text must fit the 1 MiB buffer.
  // Otherwise the status is not Z_STREAM_END and the marker text is returned, which no expected
  // body equals.
  int status = inflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return status == Z_STREAM_END ? out : "<inflate failed>";
}

TEST(TraceIdTest, TagsRequestsUnderThePrefixOnly) {
  Router router;
  router.Use(TraceId("/driver"));
  // Holds the id the last handler run found in its context, to be compared with the id in the
  // response header.
  std::string seen;
  Handler echo = [&seen](Request& request, Response& response) -> asio::awaitable<void> {
    seen = std::string(request.Context().Value("traceId"));
    response.Write(200, "text/plain", "");
    co_return;
  };
  router.Handle("GET", "/driver/x", echo);
  router.Handle("GET", "/other", echo);

  // The 32 hex digits are the second field of a traceparent header, after the version "00"; the
  // parent id and the flags follow.
  const std::string id = "4bf92f3577b34da6a3ce929d0e0e4736";
  Response given =
      Serve(router, "GET", "/driver/x", {{"traceparent", "00-" + id + "-00f067aa0ba902b7-01"}});
  EXPECT_EQ(given.Header("X-Trace-Id"), id);
  EXPECT_EQ(seen, id);

  // An unreadable traceparent must not be passed on: a fresh id of 32 characters is expected, the
  // same in the context and in the header.
  Response made = Serve(router, "GET", "/driver/x", {{"traceparent", "garbage"}});
  EXPECT_EQ(made.Header("X-Trace-Id").size(), 32u);
  EXPECT_EQ(seen, made.Header("X-Trace-Id"));

  // Unknown routes under the prefix are tagged too: the chain runs for them.
  EXPECT_EQ(Serve(router, "GET", "/driver/unknown").Header("X-Trace-Id").size(), 32u);

  Response outside = Serve(router, "GET", "/other");
  EXPECT_EQ(outside.Header("X-Trace-Id"), "");
  // The handler has overwritten the id of the earlier request with an empty string, so this also
  // shows that it ran.
  EXPECT_EQ(seen, "");
}

TEST(RecoveryTest, AnswersAnEscapedExceptionWith500AndKeepsOuterHeaders) {
  Router router;
  // Registered before Recovery and so outside it: its header is set before the exception and must
  // survive the 500 answer.
  router.Use([](Request&, Response& response, Next next) -> asio::awaitable<void> {
    response.SetHeader("X-Trace-Id", "t1");
    co_await next();
  });
  router.Use(Recovery(WritePlainError));
  // The complete 200 answer is written before the throw, so the test can tell whether Recovery
  // drops what the failed handler left behind.
  router.Handle("GET", "/boom", [](Request&, Response& response) -> asio::awaitable<void> {
    response.SetHeader("Count", "3");
    response.Write(200, "application/json", "[1,2,3]");
    throw std::runtime_error("index out of range");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // plain call instead of the awaited coroutine.
    co_return;
  });
  router.Handle("GET", "/fine", [](Request&, Response& response) -> asio::awaitable<void> {
    response.Write(200, "text/plain", "ok");
    co_return;
  });

  Response failed = Serve(router, "GET", "/boom");
  EXPECT_EQ(failed.Status(), 500);
  EXPECT_EQ(failed.Header("X-Trace-Id"), "t1");
  EXPECT_EQ(failed.Header("Count"), "");
  auto body = nlohmann::json::parse(failed.Body());
  EXPECT_EQ(body["code"], 500);
  EXPECT_EQ(body["message"], "服务器发生错误");

  Response fine = Serve(router, "GET", "/fine");
  EXPECT_EQ(fine.Status(), 200);
  EXPECT_EQ(fine.Body(), "ok");
}

TEST(CorsTest, AnswersPreflightsAndMarksAllowedOrigins) {
  // The routers are returned as unique_ptr and the table keeps raw pointers to them, so `listed`
  // and `any` must outlive `cases`.
  auto make = [](std::vector<std::string> origins, bool credentials) {
    auto router = std::make_unique<Router>();
    router->Use(Cors({.allow_origins = std::move(origins),
                      .allow_methods = {"GET", "POST"},
                      .allow_headers = {"Authorization", "x-request-project"},
                      .allow_credentials = credentials,
                      .max_age_seconds = 600}));
    // Only GET has a handler, so the 204 for OPTIONS has to come from the middleware. The
    // handler's body text likewise shows whether a request got through: the refused origin expects
    // 403 and no body.
    router->Handle("GET", "/r", [](Request&, Response& response) -> asio::awaitable<void> {
      response.Write(200, "text/plain", "handler");
      co_return;
    });
    return router;
  };
  auto listed = make({"https://a.example"}, true);
  auto any = make({"*"}, true);
  struct Case {
    const char* name;
    const Router* router;
    std::string method;
    HeaderList headers;
    int status;
    std::string body;
    std::string allow_origin;
    std::string max_age;
  };
  const std::vector<Case> cases = {
      {"no origin", listed.get(), "GET", {}, 200, "handler", "", ""},
      {"listed origin",
       listed.get(),
       "GET",
       {{"Origin", "https://a.example"}},
       200,
       "handler",
       "https://a.example",
       ""},
      {"other origin", listed.get(), "GET", {{"Origin", "https://evil.example"}}, 403, "", "", ""},
      {"preflight",
       listed.get(),
       "OPTIONS",
       {{"Origin", "https://a.example"}, {"Access-Control-Request-Method", "POST"}},
       204,
       "",
       "https://a.example",
       "600"},
      // A wildcard answers "*", never the caller's origin, even with credentials configured.
      {"wildcard", any.get(), "GET", {{"Origin", "https://b.example"}}, 200, "handler", "*", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response response = Serve(*c.router, c.method, "/r", c.headers);
    EXPECT_EQ(response.Status(), c.status);
    EXPECT_EQ(response.Body(), c.body);
    EXPECT_EQ(response.Header("Access-Control-Allow-Origin"), c.allow_origin);
    EXPECT_EQ(response.Header("Access-Control-Max-Age"), c.max_age);
  }
  Response preflight =
      Serve(*listed, "OPTIONS", "/r",
            {{"Origin", "https://a.example"}, {"Access-Control-Request-Method", "POST"}});
  // The lists are expected joined by a comma without a blank, in the configured order.
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Methods"), "GET,POST");
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Headers"), "Authorization,x-request-project");
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Credentials"), "true");
}

TEST(GzipTest, CompressesUnlessExcludedOrRefused) {
  Router router;
  router.Use(Gzip({.excluded_extensions = {".png"}, .excluded_paths = {"/driver/raw"}}));
  // 2000 equal bytes shrink well, so the check for a smaller body holds by a wide margin.
  const std::string text(2000, 'a');
  Handler answer = [&text](Request&, Response& response) -> asio::awaitable<void> {
    response.Write(200, "text/plain", text);
    co_return;
  };
  router.Handle("GET", "/driver/data", answer);
  router.Handle("GET", "/driver/img/logo.png", answer);
  router.Handle("GET", "/driver/raw/x", answer);
  struct Case {
    std::string path;
    std::string accept;
    bool compressed;
  };
  // "gzip;q=0" is an explicit refusal, "*" accepts gzip without naming it, and an empty value
  // accepts no coding. The last two rows accept gzip but are excluded by extension and by path
  // prefix.
  const std::vector<Case> cases = {
      {"/driver/data", "gzip, deflate", true},
      {"/driver/data", "deflate, gzip;q=0", false},
      {"/driver/data", "*", true},
      {"/driver/data", "br", false},
      {"/driver/data", "", false},
      {"/driver/img/logo.png", "gzip", false},
      {"/driver/raw/x", "gzip", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " / " + c.accept);
    Response response = Serve(router, "GET", c.path, {{"Accept-Encoding", c.accept}});
    if (c.compressed) {
      EXPECT_EQ(response.Header("Content-Encoding"), "gzip");
      EXPECT_LT(response.Body().size(), text.size());
      // Comparing inside EXPECT_TRUE keeps 2000 characters of text out of a failure message.
      EXPECT_TRUE(Gunzip(response.Body()) == text);
    } else {
      EXPECT_EQ(response.Header("Content-Encoding"), "");
      EXPECT_EQ(response.Body(), text);
    }
  }
}

TEST(LocalizationTest, GivesTheRequestItsLanguage) {
  auto catalog =
      Catalog::FromBundles({{"zh", {{"400", "请求发生错误"}}}, {"en", {{"400", "Bad"}}}});
  ASSERT_TRUE(catalog.has_value());
  // The request stores only a raw pointer to the catalogue, so this owner has to live until the
  // last request is served.
  std::shared_ptr<const Catalog> shared = std::move(*catalog);
  Router router;
  router.Use(Localization(shared));
  router.Handle("GET", "/m", [](Request& request, Response& response) -> asio::awaitable<void> {
    response.Write(200, "text/plain", request.Localize("400", nullptr));
    co_return;
  });
  // The same message id gives a different text per language: "en" by query, "en" again as the
  // match for "en-GB", and "zh" as the default when the request names none.
  EXPECT_EQ(Serve(router, "GET", "/m?lang=en").Body(), "Bad");
  EXPECT_EQ(Serve(router, "GET", "/m", {{"Accept-Language", "en-GB"}}).Body(), "Bad");
  EXPECT_EQ(Serve(router, "GET", "/m").Body(), "请求发生错误");
}

}  // namespace
}  // namespace zolvex::http
