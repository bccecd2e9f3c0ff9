/*
 * Checks how project, token, caller and JSON body are read from a request, and which project ids
 * are accepted. Requests are built directly from method, target, headers and body, so no server is
 * involved. Most tests walk a table of cases and label each failure with the case; the caller test
 * runs the coroutine on a local io_context with a fake parser.
 */
#include "api/request.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace zolvex::api {
namespace {

TEST(RequestTest, ReadsTheProjectFromHeaderThenQueryElseDefault) {
  struct Case {
    std::string target;
    http::HeaderList headers;
    std::string project;
  };
  // The third case shows two things at once: the header wins over the query, and its name is found
  // whatever its letter case.
  const std::vector<Case> cases = {
      {"/", {}, "default"},
      {"/?x-request-project=q1", {}, "q1"},
      {"/?x-request-project=q1", {{"X-Request-Project", "h1"}}, "h1"},
      // An empty header counts as absent.
      {"/?x-request-project=q1", {{"x-request-project", ""}}, "q1"},
      {"/?x-request-project=", {}, "default"},
  };
  for (const auto& c : cases) {
    http::Request request("GET", c.target, c.headers, "");
    EXPECT_EQ(GetProjectID(request), c.project) << c.target;
    EXPECT_EQ(GetProjectName(request), c.project) << c.target;
  }
}

TEST(RequestTest, ProjectIdsAreShortNamesSafeForDatabases) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The ids of 64 and 65 letters stand on either side of the length limit. The last id is only
  // three bytes long, so it is refused for its bytes outside ASCII and not for its length.
  const std::vector<Case> cases = {
      {"default", true},
      {"Proj_2-b", true},
      {std::string(64, 'a'), true},
      {"", false},
      {std::string(65, 'a'), false},
      // Quotes, separators and dots would change what a database or schema name means.
      {"a\"b", false},
      {"a;drop", false},
      {"db.schema", false},
      {"a b", false},
      {"a/b", false},
      {"\xe9t\xe9", false},
  };
  for (const auto& c : cases) {
    Status status = ValidateProjectId(c.id);
    EXPECT_EQ(status.has_value(), c.valid) << c.id;
    if (!status) {
      EXPECT_EQ(status.error().StatusCode(), 400);
      EXPECT_EQ(status.error().Code(), 100020002);
    }
  }
}

TEST(RequestTest, ReadsTheTokenFromTheBearerHeaderElseTheQuery) {
  struct Case {
    const char* name;
    std::string target;
    http::HeaderList headers;
    std::string token;
  };
  // The first two cases carry a query token as well, so a wrong fall-through would show up as "q".
  // The case with %20 shows that the query is percent-decoded before the prefix is removed.
  const std::vector<Case> cases = {
      {"bearer header", "/?token=q", {{"Authorization", "Bearer abc"}}, "abc"},
      // A header without the prefix yields no token, and the query is not consulted.
      {"bare header", "/?token=q", {{"Authorization", "abc"}}, ""},
      {"lower-case scheme", "/", {{"Authorization", "bearer abc"}}, ""},
      {"query with prefix", "/?token=Bearer%20abc", {}, "abc"},
      {"query without prefix", "/?token=abc", {}, "abc"},
      {"empty header falls through", "/?token=abc", {{"Authorization", ""}}, "abc"},
      {"nothing", "/", {}, ""},
  };
  for (const auto& c : cases) {
    http::Request request("GET", c.target, c.headers, "");
    EXPECT_EQ(GetToken(request), c.token) << c.name;
  }
}

TEST(RequestTest, CallerIdentityNeedsAToken) {
  // Counts the parser's runs, which lets the test show that a request without a token does not
  // reach it.
  int calls = 0;
  TokenParser parse = [&calls](const Ctx&,
                               const std::string& token) -> asio::awaitable<Result<TokenIdentity>> {
    ++calls;
    if (token == "good") co_return TokenIdentity{"project", "p1", "u1"};
    co_return Fail(NewResponse(401, 100010001, EmptyData(), "signature is invalid"));
  };
  // Runs GetCaller to its end on a fresh io_context. The coroutine refers to the local request,
  // which works because io.run() returns only after the coroutine has finished.
  auto run = [&parse](http::HeaderList headers) {
    http::Request request("GET", "/", std::move(headers), "");
    asio::io_context io;
    // Empty until the completion handler fills it, so no placeholder result has to be made up
    // beforehand.
    std::optional<Result<TokenIdentity>> out;
    asio::co_spawn(io, GetCaller(request, parse),
                   [&out](std::exception_ptr, auto result) { out.emplace(std::move(result)); });
    io.run();
    return std::move(*out);
  };

  auto missing = run({});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().StatusCode(), 401);
  EXPECT_EQ(missing.error().Code(), 100010002);
  EXPECT_EQ(missing.error().Message(), "无效令牌或者签名方法");
  EXPECT_EQ(calls, 0);

  auto bad = run({{"Authorization", "Bearer bad"}});
  ASSERT_FALSE(bad.has_value());
  // The parser's own code 100010001, and not the 100010002 of a missing token, shows that its
  // error comes back unchanged.
  EXPECT_EQ(bad.error().Code(), 100010001);

  auto good = run({{"Authorization", "Bearer good"}});
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->user_id, "u1");
}

// A typed target with one untyped member. ParseJSON needs both conversions below: it decodes into
// the item, encodes it, and decodes the rewritten text again.
struct Item {
  std::string name;
  int count = 0;
  nlohmann::json extra;
};
// A missing key takes the default and an unknown key is ignored, but a key of the wrong type
// throws. The "wrong type" case relies on that: a name of 5 becomes a decoding failure.
void from_json(const nlohmann::json& json, Item& item) {
  item.name = json.value("name", "");
  item.count = json.value("count", 0);
  item.extra = json.value("extra", nlohmann::json());
}
// Writes all three fields even when the body left some out, so the second decoding finds the
// defaults spelled out.
void to_json(nlohmann::json& json, const Item& item) {
  json = {{"name", item.name}, {"count", item.count}, {"extra", item.extra}};
}

TEST(ParseJSONTest, DecodesAndCarriesApostrophesAsPlaceholders) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    int code;  // 0: success
    std::string message_prefix;
    std::string item_name;
  };
  // In "core project" the name p9's first becomes __project_id__'s and then __project_id__u+0027s.
  // "core schema" and "core data" end after the first decoding and keep their text. "core read" is
  // a GET, so its project name is not replaced.
  const std::vector<Case> cases = {
      {"apostrophe", "POST", "/driver/x", R"({"name":"it's","unknown":1})", 0, "", "itu+0027s"},
      {"empty body", "POST", "/driver/x", "", 100020001, "解析请求参数发生错误 - ", ""},
      {"malformed", "POST", "/driver/x", "{\"name\":", 100020001, "解析请求参数发生错误 - ", ""},
      {"wrong type", "POST", "/driver/x", R"({"name":5})", 100020001, "解析请求参数发生错误 - ",
       ""},
      // Paths under /core/data keep the apostrophe.
      {"core data", "POST", "/core/data/x", R"({"name":"it's"})", 0, "", "it's"},
      // Writes under /core replace the project name by the placeholder first.
      {"core project", "POST", "/core/x?x-request-project=p9", R"({"name":"p9's"})", 0, "",
       "__project_id__u+0027s"},
      {"core schema", "POST", "/core/t/schema?x-request-project=p9", R"({"name":"p9's"})", 0, "",
       "p9's"},
      {"core read", "GET", "/core/x?x-request-project=p9", R"({"name":"p9"})", 0, "", "p9"},
  };
  for (const auto& c : cases) {
    // Adds the case name to each failure reported in this round of the loop.
    SCOPED_TRACE(c.name);
    http::Request request(c.method, c.target, {}, c.body);
    Item item;
    Status status = ParseJSON(request, item);
    if (c.code == 0) {
      ASSERT_TRUE(status.has_value()) << status.error().Text();
      EXPECT_EQ(item.name, c.item_name);
    } else {
      // Has to be an ASSERT, since the checks after it read the error, which exists only on
      // failure.
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().StatusCode(), 400);
      EXPECT_EQ(status.error().Code(), c.code);
      // Only the prefix is compared, because the rest of the message is the JSON library's or
      // parser's own text.
      EXPECT_TRUE(status.error().Message().starts_with(c.message_prefix))
          << status.error().Message();
    }
  }
}

// The integers 1 and 3 have to arrive as doubles at the top level and inside nested arrays and
// objects. Both decoding passes convert them, so the result does not depend on how the encoder
// writes a whole number.
TEST(ParseJSONTest, UntypedValuesHoldFloatingPointNumbers) {
  http::Request request("POST", "/driver/x", {}, R"({"a":1,"b":[2,{"c":3}],"d":"x'y"})");
  nlohmann::json value;
  ASSERT_TRUE(ParseJSON(request, value).has_value());
  EXPECT_TRUE(value["a"].is_number_float());
  EXPECT_TRUE(value["b"][1]["c"].is_number_float());
  EXPECT_EQ(value["d"], "xu+0027y");

  // A typed target is not converted to doubles as a whole; its from_json picks the types, so count
  // comes back as the int 7.
  Item item;
  http::Request typed("POST", "/driver/x", {}, R"({"count":7,"extra":{"n":1}})");
  ASSERT_TRUE(ParseJSON(typed, item).has_value());
  EXPECT_EQ(item.count, 7);
}

}  // namespace
}  // namespace zolvex::api
