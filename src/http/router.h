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

// Where a documented request parameter is read from.
enum class ParamIn { kQuery, kHeader, kPath };

// One request parameter of a route. Path parameters need no entry: every ":name" segment of the
// pattern is documented by itself (as a required text); an entry of the same name only adds its
// description and type.
struct ParamDoc {
  std::string name;
  ParamIn in = ParamIn::kQuery;
  std::string description;
  bool required = false;
  std::string type = "string";  // "string", "integer", "number" or "boolean"
};

// The body of a success answer. With a `model` name it is listed once among the document's models
// and referred to; without one its schema is written in place. `schema` is JSON Schema text (the
// OpenAPI 2.0 subset), e.g. R"({"type":"object","properties":{"id":{"type":"string"}}})"; empty
// means any JSON value.
struct BodyDoc {
  std::string description;
  std::string model;
  std::string schema;
};

// What an API document needs to know of a route. Every field may stay empty; designated
// initialisers keep a description short:
//   RouteDoc{.summary = "Create a driver instance",
//            .body = "DriverInstanceSchema",
//            .body_schema = kInstanceSchema,
//            .params = {{.name = "x-request-project", .in = ParamIn::kHeader}},
//            .result = {.model = "InsertedIDResult", .schema = kInsertedIdSchema}}
struct RouteDoc {
  std::string summary;            // a short description
  std::string parameters;         // notes on what the handler reads, shown with the description
  std::string body;               // the request body: its model's name, or words about it
  std::string body_schema;        // JSON Schema text of the request body (see BodyDoc)
  std::string description;        // longer notes, shown under the summary
  std::vector<std::string> tags;  // groups in the viewer; empty: the route's first path segment
  std::vector<ParamDoc> params;   // query parameters and headers the handler reads
  BodyDoc result;                 // the body of the success answer
  bool count_header = false;      // the answer carries the total of a listing in "Count"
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
  // Writes `error` with the installed error writer, for routes that answer the way the router's own
  // 404 does.
  void WriteError(const Request& request, Response& response, const Error& error) const;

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
