/*
 * Exercises the router in two ways: by asking it directly which route a method and path select,
 * and by serving whole requests through the middleware chain and reading the response. Each test
 * builds its own router and registers its routes before the first lookup, and two tests share one
 * table of routes. The stub handlers answer with a fixed text, so a body tells which code produced
 * it. The death tests cover registration mistakes, which end the process instead of returning an
 * error.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/testing/client.h"

namespace zolvex::http {
namespace {

// The name is captured by value because the handler outlives this call. The coroutine reads it
// from the closure, so the stored handler must stay alive until the awaited call has finished.
Handler Named(std::string name) {
  return [name](Request&, Response& response) -> asio::awaitable<void> {
    response.Write(200, "text/plain", name);
    co_return;
  };
}

Response Serve(const Router& router, std::string method, std::string target) {
  Request request(std::move(method), target, {}, "");
  return testing::ServeOnce(router, request);
}

// Routes shaped like the service's own: a static segment next to a parameter, two parameter
// names at the same place and a catch-all.
void AddRoutes(Router& router) {
  // The group prefix is put before each pattern, so "/driver/:id/schema" below is registered as
  // "/driver/driver/:id/schema".
  RouteGroup driver = router.Group("/driver");
  driver.POST("/driver/:id/change/config", Named("reload"));
  driver.GET("/driver/list", Named("list"));
  driver.GET("/driver/:id/schema", Named("schema"));
  driver.GET("/driver", Named("catalogue"));
  driver.GET("/driverInstance/:id", Named("instance"));
  driver.DELETE("/driverInstance/:id", Named("delete"));
  driver.GET("/cleancycle/:name", Named("cycle"));
  // The static segment here has only POST. A GET of "/driver/cleancycle/cleanonce" therefore falls
  // back to ":name" with the value "cleanonce", while a DELETE finds no handler on either branch
  // and yields kMethodNotAllowed.
  driver.POST("/cleancycle/cleanonce", Named("cleanonce"));
  driver.GET("/a/:id/x", Named("param-x"));
  driver.GET("/a/list", Named("static-list"));
  driver.GET("/files/*any", Named("files"));
}

TEST(RouterTest, FindsTheRouteWithStaticSegmentsFirst) {
  Router router;
  AddRoutes(router);
  struct Case {
    std::string method;
    std::string path;
    Router::MatchKind kind;
    std::string pattern;
    std::vector<std::pair<std::string, std::string>> params;
  };
  using K = Router::MatchKind;
  // Cases other than kFound expect an empty pattern and no parameters, so a failed search must not
  // leave behind values collected on a branch it gave up.
  const std::vector<Case> cases = {
      // A static segment beats the parameter at the same place.
      {"GET", "/driver/driver/list", K::kFound, "/driver/driver/list", {}},
      {"GET", "/driver/driver/abc/schema", K::kFound, "/driver/driver/:id/schema", {{"id", "abc"}}},
      {"POST",
       "/driver/driver/g1/change/config",
       K::kFound,
       "/driver/driver/:id/change/config",
       {{"id", "g1"}}},
      {"GET", "/driver/driver", K::kFound, "/driver/driver", {}},
      // Parameter names belong to the route, not to the tree position.
      {"GET",
       "/driver/cleancycle/daily",
       K::kFound,
       "/driver/cleancycle/:name",
       {{"name", "daily"}}},
      {"GET",
       "/driver/driverInstance/5f0c",
       K::kFound,
       "/driver/driverInstance/:id",
       {{"id", "5f0c"}}},
      // The static "list" has no child "x": the search backtracks into the parameter.
      {"GET", "/driver/a/list/x", K::kFound, "/driver/a/:id/x", {{"id", "list"}}},
      // Path parameters are percent-decoded.
      {"GET",
       "/driver/driverInstance/a%20b",
       K::kFound,
       "/driver/driverInstance/:id",
       {{"id", "a b"}}},
      // The catch-all takes the rest with its leading slash, an empty rest included.
      {"GET", "/driver/files/a/b.txt", K::kFound, "/driver/files/*any", {{"any", "/a/b.txt"}}},
      {"GET", "/driver/files/", K::kFound, "/driver/files/*any", {{"any", "/"}}},
      {"GET", "/driver/files", K::kNotFound, "", {}},
      // Known path, other method.
      {"PUT", "/driver/driverInstance/1", K::kMethodNotAllowed, "", {}},
      {"GET",
       "/driver/cleancycle/cleanonce",
       K::kFound,
       "/driver/cleancycle/:name",
       {{"name", "cleanonce"}}},
      {"DELETE", "/driver/cleancycle/cleanonce", K::kMethodNotAllowed, "", {}},
      // Unknown paths; an empty parameter does not match.
      {"GET", "/driver/nothing", K::kNotFound, "", {}},
      {"GET", "/driver/driverInstance/", K::kNotFound, "", {}},
      {"GET", "/other", K::kNotFound, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The path is decoded before the lookup, so for "a%20b" Find is handed "a b" and has to accept
    // the space inside a segment.
    Router::Match match = router.Find(c.method, PercentDecode(c.path, false));
    EXPECT_EQ(match.kind, c.kind);
    EXPECT_EQ(match.pattern, c.pattern);
    EXPECT_EQ(match.params, c.params);
  }
}

TEST(RouterTest, ListsRoutesInRegistrationOrderWithTheirDescriptions) {
  Router router;
  // The second prefix has no leading slash; the expected paths below show that joining supplies
  // it.
  RouteGroup group = router.Group("/driver").Group("driverInstance");
  group.GET("", Named("q"), {.summary = "list", .parameters = "query: QueryOption"});
  // "" and "/" make two different patterns: the trailing slash is kept, not normalised away.
  group.POST("/", Named("c"), {.summary = "create", .body = "DriverInstanceSchema"});
  std::vector<RouteInfo> routes = router.Routes();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].method, "GET");
  EXPECT_EQ(routes[0].path, "/driver/driverInstance");
  EXPECT_EQ(routes[0].doc.parameters, "query: QueryOption");
  EXPECT_EQ(routes[1].path, "/driver/driverInstance/");
  EXPECT_EQ(routes[1].doc.body, "DriverInstanceSchema");
}

TEST(RouterTest, UnmatchedRequestsAreAnsweredThroughTheMiddlewareChain) {
  Router router;
  AddRoutes(router);
  // Added after the routes, yet it still wraps every request. The header is set before next(), so
  // finding it on a 404 or 405 shows that those answers keep what the chain has already written.
  router.Use([](Request&, Response& response, Next next) -> asio::awaitable<void> {
    response.SetHeader("X-Outer", "1");
    co_await next();
  });
  struct Case {
    std::string method;
    std::string path;
    int status;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"GET", "/driver/unknown", 404, 100030003, "未找到请求路由"},
      {"POST", "/driver/driver/list", 405, 405, "方法不被允许"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Response response = Serve(router, c.method, c.path);
    EXPECT_EQ(response.Status(), c.status);
    EXPECT_EQ(response.Header("X-Outer"), "1");
    auto body = nlohmann::json::parse(response.Body());
    EXPECT_EQ(body["code"], c.code);
    EXPECT_EQ(body["message"], c.message);
  }
  // Only GET is registered for this path, so Allow holds that single method.
  EXPECT_EQ(Serve(router, "POST", "/driver/driver/list").Header("Allow"), "GET");
}

TEST(RouterTest, MiddlewaresRunInOrderAroundTheHandler) {
  Router router;
  std::vector<std::string> seen;
  // The middlewares keep a reference to `seen`, so they may run only while this test's scope is
  // alive.
  auto mark = [&seen](std::string name) -> Middleware {
    return [&seen, name](Request&, Response&, Next next) -> asio::awaitable<void> {
      seen.push_back(name + "-in");
      co_await next();
      seen.push_back(name + "-out");
    };
  };
  router.Use(mark("a"));
  router.Use(mark("b"));
  router.Use([](Request&, Response& response, Next) -> asio::awaitable<void> {
    // Answers by itself: the handler must not run.
    response.Write(401, "text/plain", "stop");
    co_return;
  });
  router.Group("/x").GET("/y", Named("handler"));
  Response response = Serve(router, "GET", "/x/y");
  EXPECT_EQ(response.Body(), "stop");
  // The third middleware never calls next(), which keeps "handler" out of the body, but the outer
  // two still resume after their own next(), innermost first.
  EXPECT_EQ(seen, (std::vector<std::string>{"a-in", "b-in", "b-out", "a-out"}));
}

TEST(RouterDeathTest, RegisteringARouteTwiceEndsTheProcess) {
  Router router;
  router.Group("/x").GET("/:id", Named("a"));
  // Parameter names do not tell patterns apart: "/x/:id" and "/x/:other" collide under GET. The
  // statement runs in a child process, so this router still holds just the first route afterwards.
  EXPECT_DEATH(router.Group("/x").GET("/:other", Named("b")), "registered twice");
  EXPECT_DEATH(router.Handle("GET", "/x/*rest/more", Named("c")), "must come last");
}

}  // namespace
}  // namespace zolvex::http
