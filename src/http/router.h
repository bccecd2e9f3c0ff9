#pragma once

// Router: the route table of the HTTP server and the global middleware chain around it.
//
// Paths are made of segments: static text, a parameter ":name" (one non-empty segment) or, as the
// last segment only, a catch-all "*name" (the rest of the path, with its leading '/'). Where a
// static segment and a parameter could both match, the static one wins; a parameter wins over a
// catch-all. Matching backtracks, so "/a/list/x" still reaches "/a/:id/x" when "/a/list" has no
// child "x".
//
// A path known only under other methods is answered with ErrMethodNotAllow() (405) and an unknown
// path with ErrRouteNotFound() (404), both through the error writer and both inside the global
// middleware chain, like any route.
//
// Routes and middlewares are registered before serving starts; afterwards the router is read-only
// and Serve may run on any number of threads at once.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "http/handler.h"

namespace zolvex::http {

// The error of a request whose path matches no route: status 404, code 100030003.
const Error& ErrRouteNotFound();

// What an API document needs to know of a route.
struct RouteDoc {
  std::string summary;     // a short description
  std::string parameters;  // path/query parameters and headers the handler reads
  std::string body;        // the request body the handler decodes; empty without one
};

struct RouteInfo {
  std::string method;
  std::string path;  // the full pattern, e.g. "/driver/driverInstance/:id"
  RouteDoc doc;
};

class Router;

// A set of routes below a common path prefix.
class RouteGroup {
 public:
  RouteGroup Group(std::string_view prefix) const;
  const std::string& Prefix() const { return prefix_; }

  const RouteGroup& Handle(std::string_view method, std::string_view path, Handler handler,
                           RouteDoc doc = {}) const;
  const RouteGroup& GET(std::string_view path, Handler handler, RouteDoc doc = {}) const;
  const RouteGroup& POST(std::string_view path, Handler handler, RouteDoc doc = {}) const;
  const RouteGroup& PUT(std::string_view path, Handler handler, RouteDoc doc = {}) const;
  const RouteGroup& PATCH(std::string_view path, Handler handler, RouteDoc doc = {}) const;
  const RouteGroup& DELETE(std::string_view path, Handler handler, RouteDoc doc = {}) const;

 private:
  friend class Router;
  RouteGroup(Router* router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
  Router* router_;
  std::string prefix_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Appends a middleware to the global chain (the first added runs outermost).
  void Use(Middleware middleware);
  // The writer of the 404 and 405 answers (WritePlainError until set).
  void SetErrorWriter(ErrorWriter writer);

  RouteGroup Group(std::string_view prefix);

  // Registers a route. A malformed pattern or a second handler for the same method and pattern is
  // a fault of the calling code and ends the process.
  void Handle(std::string_view method, std::string_view path, Handler handler, RouteDoc doc = {});

  // The routes in registration order.
  std::vector<RouteInfo> Routes() const;

  enum class MatchKind { kFound, kMethodNotAllowed, kNotFound };
  struct Match {
    MatchKind kind = MatchKind::kNotFound;
    const Handler* handler = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
    std::string pattern;
    std::vector<std::string> allowed;  // the methods of the path, for kMethodNotAllowed
  };
  Match Find(std::string_view method, std::string_view path) const;

  // Runs the global chain around the matched route (or the 404/405 answer).
  asio::awaitable<void> Serve(Request& request, Response& response) const;
  // A handler for the server that calls Serve; the router must outlive it.
  Handler AsHandler() const;

 private:
  struct Node;
  std::unique_ptr<Node> root_;
  std::vector<RouteInfo> routes_;
  std::vector<Middleware> middlewares_;
  ErrorWriter error_writer_;
  Handler not_found_;
  Handler not_allowed_;
};

}  // namespace zolvex::http
