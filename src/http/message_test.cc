/*
 * Checks the parsing of request targets, the header operations of requests and responses, and the
 * joining of host and port. The target cases run through the Request constructor, so they cover
 * PercentDecode and ParseQuery together.
 */
#include "http/message.h"

#include <gtest/gtest.h>

#include "http/server.h"

namespace zolvex::http {
namespace {

TEST(MessageTest, SplitsTheTargetIntoDecodedPathAndQuery) {
  struct Case {
    std::string target;
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;
  };
  // "%2F" turns into a real '/' in the path, because decoding happens after the split at '?'.
  // "%zz" has no hex digits and is kept, and the final '%' has no digits after it.
  const std::vector<Case> cases = {
      {"/driver/a%2Fb?x=1", "/driver/a/b", {{"x", "1"}}},
      // '+' is a blank in the query only; a bad escape stays as it is.
      {"/a+b?q=a+b%21&q=2", "/a+b", {{"q", "a b!"}, {"q", "2"}}},
      {"/p?bad=%zz&empty=&flag", "/p", {{"bad", "%zz"}, {"empty", ""}, {"flag", ""}}},
      {"/p?query=%7B%22limit%22%3A1%7D", "/p", {{"query", "{\"limit\":1}"}}},
      {"/trailing%", "/trailing%", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Request request("GET", c.target, {}, "");
    EXPECT_EQ(request.Path(), c.path);
    EXPECT_EQ(request.QueryParams(), c.query);
  }
  Request request("GET", "/p?q=first&q=second", {}, "");
  EXPECT_EQ(request.Query("q"), "first");
  EXPECT_EQ(request.Query("missing"), "");
  EXPECT_FALSE(request.FindQuery("missing").has_value());
}

TEST(MessageTest, HeadersCompareNamesWithoutCase) {
  // The two names differ only in case, so Header returns the first and SetHeader folds both into
  // one entry.
  Request request("GET", "/", {{"Authorization", "Bearer a"}, {"authorization", "Bearer b"}}, "");
  EXPECT_EQ(request.Header("AUTHORIZATION"), "Bearer a");
  request.SetHeader("authorization", "Bearer c");
  EXPECT_EQ(request.Headers().size(), 1u);
  EXPECT_EQ(request.Header("Authorization"), "Bearer c");

  Response response;
  response.AddHeader("Vary", "Origin");
  response.SetHeader("vary", "Accept-Encoding");
  EXPECT_EQ(response.Headers().size(), 1u);
  response.RemoveHeader("VARY");
  EXPECT_TRUE(response.Headers().empty());
}

TEST(MessageTest, JoinsHostAndPortWithBracketsForIpv6) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", 8080), "127.0.0.1:8080");
  // A host containing ':' needs brackets, or its end could not be told from the port.
  EXPECT_EQ(JoinHostPort("::1", 80), "[::1]:80");
  EXPECT_EQ(JoinHostPort("", 9000), ":9000");
  EXPECT_EQ(JoinHostPort("example.internal", 1), "example.internal:1");
}

}  // namespace
}  // namespace zolvex::http
