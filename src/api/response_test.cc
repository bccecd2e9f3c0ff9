// The conventions end to end: a test route group served on a loopback port with the host's
// middlewares and the service's error writer, called by a real client.

#include "api/response.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api/request.h"
#include "common/json.h"
#include "common/runtime.h"
#include "common/unavailable.h"
#include "http/locale.h"
#include "http/recovery.h"
#include "http/router.h"
#include "http/server.h"
#include "http/testing/client.h"
#include "http/trace.h"

namespace zolvex::api {
namespace {

using http::Request;
using http::Response;
using http::testing::ClientRequest;

struct Item {
  std::string name;
};
// A missing name gives an empty string; a body that is not an object, or a name that is not a
// string, makes value() throw.
void from_json(const nlohmann::json& json, Item& item) { item.name = json.value("name", ""); }
void to_json(nlohmann::json& json, const Item& item) { json = {{"name", item.name}}; }

// Adapts a synchronous function to the coroutine signature of a handler. The coroutine reads fn
// through the lambda object and not from its own frame, so the handler must outlive the calls it
// has started.
http::Handler Answer(std::function<void(const Request&, Response&)> fn) {
  return [fn = std::move(fn)](Request& request, Response& response) -> asio::awaitable<void> {
    fn(request, response);
    co_return;
  };
}

// GoogleTest builds a new fixture for each TEST_F, so every such test has its own runtime, router
// and server and no state carries over between them.
class ConventionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.Start();
    // The keys are decimal error codes. "400" exists only in English, so a plain error keeps its
    // own text in Chinese and becomes "Bad request" in English. {{.Name}} is filled from the data
    // carried by the error.
    auto catalog = Catalog::FromBundles(
        {{"zh", {{"130010001", "设备{{.Name}}离线"}}},
         {"en", {{"400", "Bad request"}, {"130010001", "Device {{.Name}} offline"}}}});
    ASSERT_TRUE(catalog.has_value());
    catalog_ = std::move(*catalog);

    // The wiring of the service: the error envelope for 404/405 and for escaped exceptions.
    router_.SetErrorWriter(ErrorEnvelope());
    router_.Use(http::TraceId("/driver"));
    router_.Use(http::Recovery(ErrorEnvelope()));
    router_.Use(http::Localization(catalog_));
    AddRoutes(router_.Group("/driver").Group("/test"));

    // The router must be complete by now, since the server is given its handler here. No port is
    // named; the tests ask server_->Port() for it.
    auto server = http::Server::Create(runtime_, {.host = "127.0.0.1"}, router_.AsHandler());
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    server_ = std::move(*server);
    server_->Start();
  }

  void TearDown() override {
    // GoogleTest runs TearDown even when an assertion ended SetUp early, so the server may not
    // exist.
    if (server_) server_->Stop(std::chrono::seconds(5));
  }

  static void AddRoutes(const http::RouteGroup& group) {
    group.POST("/item", Answer([](const Request& request, Response& response) {
                 Item item;
                 // The return matters: without it a failed parse would be followed by a success
                 // answer for an empty item.
                 if (Status parsed = ParseJSON(request, item); !parsed) {
                   ResError(request, response, parsed.error());
                   return;
                 }
                 // The business layer sees the placeholder; the answer shows the apostrophe again.
                 bool placeholder = item.name.find("u+0027") != std::string::npos;
                 // For {"name":"it's"} the parsed name holds "itu+0027s", so placeholder is true,
                 // and ResJSON turns the name back into "it's". The flag is the only way for the
                 // client to see the inner form.
                 ResJSON(request, response, 200,
                         nlohmann::json{{"placeholder", placeholder}, {"name", item.name}});
               }));
    // One handler serves both methods, so a difference between the two answers can come only from
    // the method: the project placeholder is replaced for GET alone.
    auto text = [](const Request& request, Response& response) {
      ResJSON(request, response, 200, nlohmann::json{{"text", "__project_id__ u+0027 <a&b>"}});
    };
    group.GET("/text", Answer(text));
    group.POST("/text", Answer(text));
    group.GET("/list", Answer([](const Request& request, Response& response) {
                // 42 differs from the two elements in the body, which shows that the header is
                // passed on as given and not derived from the array.
                SetCount(response, 42);
                ResJSON(request, response, 200, nlohmann::json::array({1, 2}));
              }));
    group.GET("/results", Answer([](const Request& request, Response& response) {
                // The ordered_json keeps status, inserted, id in this order, where nlohmann::json
                // would put id first. Each nested value is converted by its own to_json.
                ResJSON(request, response, 200,
                        nlohmann::ordered_json{{"status", StatusResult{}},
                                               {"inserted", InsertedIDResult{"abc"}},
                                               {"id", IDResult{"d1"}}});
              }));
    // NaN has no JSON form, so encoding fails and the fallback in WriteJSON is what answers.
    group.GET("/nan", Answer([](const Request& request, Response& response) {
                ResJSON(request, response, 200,
                        nlohmann::json{{"v", std::numeric_limits<double>::quiet_NaN()}});
              }));
    group.GET("/panic", [](Request&, Response&) -> asio::awaitable<void> {
      throw std::runtime_error("boom");
      // Never reached, but it makes the lambda a coroutine. Without it the lambda would be an
      // ordinary function that throws when called and not while being awaited.
      co_return;
    });
    group.GET("/error/:kind", Answer([](const Request& request, Response& response) {
                std::string_view kind = request.Param("kind");
                if (kind == "none") {
                  // nullptr selects the pointer overload, which answers with ErrInternalServer().
                  ResError(request, response, nullptr);
                  return;
                }
                ResError(request, response, ErrorFor(kind));
              }));
  }

  // Gives one error for each path through ResError that the table below checks. An unlisted kind
  // yields a plain error, so a mistyped target shows up as a 400 with the text "unknown kind".
  static Error ErrorFor(std::string_view kind) {
    if (kind == "plain") return Error("x");
    if (kind == "field") {
      return NewResponseWithField(400, "id", 130030011, EmptyData(), "驱动实例编号为空");
    }
    if (kind == "wrapped") return WrapWithCode(Error("driver offline"), 130010019);
    if (kind == "templated") {
      // The key must match the name in the catalog's template: "设备{{.Name}}离线" becomes "设备泵1离线".
      // The detail keeps the untemplated message.
      auto data = std::make_shared<const nlohmann::json>(nlohmann::json{{"Name", "泵1"}});
      return NewResponse(400, 130010001, data, "设备离线");
    }
    if (kind == "internal") return WrapResponse(nullptr, 500, 500, EmptyData(), "内部错误");
    if (kind == "dependency") {
      // The database failed under an operation that wraps it with a code of its own.
      Error down = Unavailable(kCodeDatabaseUnavailable, "数据库不可用",
                               Error("connection to server at 10.0.0.5 failed"));
      return WrapWithCode(down, 130010032);
    }
    return Error("unknown kind");
  }

  nlohmann::json Body(const http::testing::ClientResponse& response) {
    // With exceptions turned off, a malformed body gives a discarded value and parse itself does
    // not throw.
    return nlohmann::json::parse(response.body, nullptr, false);
  }

  // Declared first and so destroyed last: members go in reverse order, which lets the server,
  // created with this runtime, go before it.
  Runtime runtime_{2};
  std::shared_ptr<const Catalog> catalog_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
};

// Bodies are compared as exact text, so a change in key order, escaping or number form fails the
// test as well as a wrong value.
TEST_F(ConventionsTest, WritesTheErrorEnvelope) {
  ASSERT_TRUE(server_);
  struct Case {
    const char* name;
    std::string target;
    http::HeaderList headers;
    int status;
    std::string body;  // the exact JSON text
  };
  // The language comes from the lang query parameter or the Accept-Language header; with neither,
  // the Chinese entries apply. The detail stays untranslated in each case.
  const std::vector<Case> cases = {
      {"plain error",
       "/driver/test/error/plain",
       {},
       400,
       R"({"code":400,"message":"x","field":"","detail":"x"})"},
      {"plain error localised",
       "/driver/test/error/plain?lang=en",
       {},
       400,
       R"({"code":400,"message":"Bad request","field":"","detail":"x"})"},
      // An error naming a field: the flat object, keys sorted, the field repeating the message.
      {"field",
       "/driver/test/error/field",
       {},
       400,
       R"({"code":130030011,"detail":"驱动实例编号为空","id":"驱动实例编号为空","message":"驱动实例编号为空"})"},
      // Wrapped with a code and no message: the cause's text is shown.
      {"wrapped",
       "/driver/test/error/wrapped",
       {},
       400,
       R"({"code":130010019,"message":"driver offline","field":"","detail":"driver offline"})"},
      // A failed dependency anywhere in the chain: 503, its code, its message, never its text.
      {"dependency",
       "/driver/test/error/dependency",
       {},
       503,
       R"({"code":100030007,"message":"数据库不可用","field":"","detail":"数据库不可用"})"},
      {"templated zh",
       "/driver/test/error/templated",
       {},
       400,
       R"({"code":130010001,"message":"设备泵1离线","field":"","detail":"设备离线"})"},
      {"templated en",
       "/driver/test/error/templated",
       {{"Accept-Language", "en-US"}},
       400,
       R"({"code":130010001,"message":"Device 泵1 offline","field":"","detail":"设备离线"})"},
      {"internal",
       "/driver/test/error/internal",
       {},
       500,
       R"({"code":500,"message":"内部错误","field":"","detail":"内部错误"})"},
      {"no error",
       "/driver/test/error/none",
       {},
       500,
       R"({"code":500,"message":"服务器发生错误","field":"","detail":"服务器发生错误"})"},
      {"unknown route",
       "/driver/nowhere",
       {},
       404,
       R"({"code":100030003,"message":"未找到请求路由","field":"","detail":"未找到请求路由"})"},
      {"escaped exception",
       "/driver/test/panic",
       {},
       500,
       R"({"code":500,"message":"服务器发生错误","field":"","detail":"服务器发生错误"})"},
      {"unencodable value",
       "/driver/test/nan",
       {},
       500,
       R"({"code":500,"message":"服务器发生错误","field":"","detail":"JSON编码失败: json: unsupported value: nan"})"},
  };
  for (const auto& c : cases) {
    // Adds the case's name to a failure message, since all cases share the same assertion lines.
    SCOPED_TRACE(c.name);
    auto response =
        http::testing::Fetch(server_->Port(), {.target = c.target, .headers = c.headers});
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    EXPECT_EQ(response->Header("Content-Type"), "application/json; charset=utf-8");
    // Expected on every answer in the table, including the unknown route and the escaped
    // exception, which no handler wrote.
    EXPECT_EQ(response->Header("X-Trace-Id").size(), 32u);
  }
  // Tested apart from the table because a Case has no method. The path exists for GET only, so
  // DELETE gives 405 and not 404, and here the code in the body equals the status.
  auto not_allowed =
      http::testing::Fetch(server_->Port(), {.method = "DELETE", .target = "/driver/test/list"});
  ASSERT_TRUE(not_allowed.has_value());
  EXPECT_EQ(not_allowed->status, 405);
  EXPECT_EQ(Body(*not_allowed)["code"], 405);
  EXPECT_EQ(Body(*not_allowed)["message"], "方法不被允许");
}

TEST_F(ConventionsTest, WritesTheSuccessEnvelope) {
  ASSERT_TRUE(server_);
  struct Case {
    const char* name;
    ClientRequest request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      // GET answers show the project for the placeholder; every answer turns u+0027 back and
      // escapes the HTML-sensitive characters.
      {"get",
       {.target = "/driver/test/text?x-request-project=p7"},
       200,
       R"({"text":"p7 ' \u003ca\u0026b\u003e"})"},
      {"post",
       {.method = "POST", .target = "/driver/test/text?x-request-project=p7"},
       200,
       R"({"text":"__project_id__ ' \u003ca\u0026b\u003e"})"},
      {"apostrophe round trip",
       {.method = "POST", .target = "/driver/test/item", .body = R"({"name":"it's"})"},
       200,
       R"({"name":"it's","placeholder":true})"},
      {"shared results",
       {.target = "/driver/test/results"},
       200,
       R"({"status":{"status":"OK"},"inserted":{"InsertedID":"abc"},"id":{"id":"d1"}})"},
      {"bad body", {.method = "POST", .target = "/driver/test/item", .body = "{"}, 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = http::testing::Fetch(server_->Port(), c.request);
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->status, c.status);
    // An empty body in the table means that only the status is compared; the bad-body case is
    // looked at more closely below.
    if (!c.body.empty()) {
      EXPECT_EQ(response->body, c.body);
    }
  }
  auto bad = http::testing::Fetch(server_->Port(),
                                  {.method = "POST", .target = "/driver/test/item", .body = "{"});
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(Body(*bad)["code"], 100020001);
  // Only the fixed prefix is compared, so the test does not depend on the wording that follows it.
  EXPECT_TRUE(Body(*bad)["message"].get<std::string>().starts_with("解析请求参数发生错误 - "));

  auto list = http::testing::Fetch(server_->Port(), {.target = "/driver/test/list"});
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->Header("Count"), "42");
  EXPECT_EQ(list->body, "[1,2]");
}

// An answer shows a value exactly as its stored record holds it: both go through one encoder.
TEST(ResJSONTest, AnswersWriteValuesAsStoredRecordsDo) {
  // No server is needed here: request and response are built directly and the body is read back
  // from the response object.
  struct Case {
    const char* name;
    nlohmann::json value;
    std::string text;  // the stored form, and so the answer's body
  };
  // The pairs sit on the edges of the number format. 5.0 loses its fraction, 1e20 is written out
  // in full while 1e21 takes an exponent, and 1e-7 has no padded exponent. 18446744073709551615 is
  // the largest 64-bit unsigned value and would lose digits as a double.
  const std::vector<Case> cases = {
      {"whole double", 5.0, "5"},
      {"negative whole double", -12.0, "-12"},
      {"fraction", 0.1, "0.1"},
      {"shortest round trip", 1.0 / 3, "0.3333333333333333"},
      {"large double", 1e21, "1e+21"},
      {"just below the exponent form", 1e20, "100000000000000000000"},
      {"small double", 1e-7, "1e-7"},
      {"integer", 42, "42"},
      {"unsigned beyond int64", 18446744073709551615ull, "18446744073709551615"},
      {"nested", nlohmann::json{{"a", {1.5, 2.0}}, {"b", "<&>"}},
       R"({"a":[1.5,2],"b":"\u003c\u0026\u003e"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stored form and the answer are each compared with the same literal, so a change made to
    // both at once is noticed too.
    auto stored = EncodeJson(c.value);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, c.text);
    // POST keeps the project substitution out of the comparison.
    http::Request request("POST", "/driver/test/echo", {}, "");
    http::Response response;
    ResJSON(request, response, 200, c.value);
    EXPECT_EQ(response.Body(), c.text);
  }
}

}  // namespace
}  // namespace zolvex::api
