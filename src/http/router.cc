/*
 * Keeps routes in a tree of path segments and serves requests by searching it and running the
 * middleware chain around the handler found. Router::Handle grows the tree and, in parallel, a
 * flat list for Routes(); RouteGroup prepends its prefix and forwards to it. Serve calls Find,
 * stores the parameters and pattern in the request, and starts RunChain, where each Next hands on
 * to the following middleware or the handler. Nothing here locks, so registration must not overlap
 * with serving.
 */
#include "http/router.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "common/json.h"

namespace zolvex::http {

const Error& ErrRouteNotFound() {
  static const Error kError = NewResponse(404, 100030003, EmptyData(), "未找到请求路由");
  return kError;
}

// A middleware receives a Next one step further on; if it does not call it, the later middlewares
// and the handler do not run. With two middlewares, indexes 0 and 1 run them and index 2 runs the
// handler. Next holds plain pointers, so chain, handler, request and response must live until the
// chain has finished.
asio::awaitable<void> Next::operator()() const {
  if (index_ < chain_->size()) {
    co_await (*chain_)[index_](*request_, *response_,
                               Next(chain_, index_ + 1, handler_, request_, response_));
  } else {
    co_await (*handler_)(*request_, *response_);
  }
}

asio::awaitable<void> RunChain(const std::vector<Middleware>& chain, const Handler& handler,
                               Request& request, Response& response) {
  co_await Next(&chain, 0, &handler, &request, &response)();
}

// A status of 0 is sent as 400, and an empty message is replaced by the error text.
void WritePlainError(const Request&, Response& response, const Error& error) {
  nlohmann::ordered_json body = {
      {"code", error.Code()},
      {"message", error.Message().empty() ? error.Text() : error.Message()},
      {"field", error.Field()},
      {"detail", error.Text()}};
  // Texts only: the service's encoder cannot fail on them.
  response.Write(error.StatusCode() == 0 ? 400 : error.StatusCode(),
                 "application/json; charset=utf-8", EncodeJson(body).value_or("{}"));
}

namespace {

// Ends the process, so callers need no error path after it. The precision arguments are needed
// because a string_view need not end in a null character.
[[noreturn]] void RouteFault(std::string_view method, std::string_view path, std::string_view why) {
  std::fprintf(stderr, "route %.*s %.*s: %.*s\n", static_cast<int>(method.size()), method.data(),
               static_cast<int>(path.size()), path.data(), static_cast<int>(why.size()),
               why.data());
  std::abort();
}

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Trailing slashes of the prefix go first: "/driver/" and "/list" give "/driver/list", "" and
// "driver" give "/driver", and two empty parts give "/". A trailing slash of `path` is kept and
// matters for matching.
std::string JoinPath(std::string_view prefix, std::string_view path) {
  std::string out(prefix);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (!path.empty() && path.front() != '/') out.push_back('/');
  out.append(path);
  if (out.empty()) out = "/";
  return out;
}

}  // namespace

// One position in the path tree. Routes /a/:id and /a/:name share the same `param` child, which is
// why the names are stored per route and the search collects bare values.
struct Router::Node {
  struct Route {
    Handler handler;
    std::vector<std::string> param_names;  // in path order, the catch-all last
    std::string pattern;
  };

  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::unique_ptr<Node> catch_all;
  std::map<std::string, Route, std::less<>> routes;  // by method

  // Depth-first search in priority order (static, parameter, catch-all). `accept` decides whether
  // a node with routes ends the search; `values` collects the parameter values on the way.
  template <class Accept>
  const Node* Search(const std::vector<std::string_view>& segments, std::size_t index,
                     const Accept& accept, std::vector<std::string>& values) const {
    // A node without a fitting route is a dead end, not an answer: with POST /a/b and GET /a/:x, a
    // GET of /a/b leaves the static "b" and matches the parameter instead.
    if (index == segments.size()) return accept(*this) ? this : nullptr;
    std::string_view segment = segments[index];
    if (auto it = statics.find(segment); it != statics.end()) {
      if (const Node* found = it->second->Search(segments, index + 1, accept, values)) {
        return found;
      }
    }
    // An empty segment does not fill a parameter, so "/a/" does not match "/a/:id". The value is
    // taken back if the branch fails, or it would shift the values of a later match.
    if (param && !segment.empty()) {
      values.emplace_back(segment);
      if (const Node* found = param->Search(segments, index + 1, accept, values)) return found;
      values.pop_back();
    }
    if (catch_all && accept(*catch_all)) {
      std::string rest;
      for (std::size_t i = index; i < segments.size(); ++i) {
        rest.push_back('/');
        rest.append(segments[i]);
      }
      values.push_back(std::move(rest));
      return catch_all.get();
    }
    return nullptr;
  }
};

Router::Router() : root_(std::make_unique<Node>()), error_writer_(WritePlainError) {
  // The writer is looked up when the handler runs, so a later SetErrorWriter takes effect. Both
  // lambdas hold `this`, so the router must stay at its address.
  not_found_ = [this](Request& request, Response& response) -> asio::awaitable<void> {
    error_writer_(request, response, ErrRouteNotFound());
    co_return;
  };
  not_allowed_ = [this](Request& request, Response& response) -> asio::awaitable<void> {
    error_writer_(request, response, ErrMethodNotAllow());
    co_return;
  };
}

Router::~Router() = default;

void Router::Use(Middleware middleware) { middlewares_.push_back(std::move(middleware)); }

void Router::SetErrorWriter(ErrorWriter writer) { error_writer_ = std::move(writer); }

void Router::WriteError(const Request& request, Response& response, const Error& error) const {
  error_writer_(request, response, error);
}

RouteGroup Router::Group(std::string_view prefix) { return RouteGroup(this, JoinPath("", prefix)); }

void Router::Handle(std::string_view method, std::string_view path, Handler handler, RouteDoc doc) {
  if (method.empty() || path.empty() || path.front() != '/') {
    RouteFault(method, path, "the path must begin with '/'");
  }
  std::vector<std::string_view> segments = Split(path);
  Node* node = root_.get();
  std::vector<std::string> names;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    std::string_view segment = segments[i];
    if (!segment.empty() && segment.front() == ':') {
      if (segment.size() == 1) RouteFault(method, path, "a parameter needs a name");
      names.emplace_back(segment.substr(1));
      if (!node->param) node->param = std::make_unique<Node>();
      node = node->param.get();
    } else if (!segment.empty() && segment.front() == '*') {
      if (segment.size() == 1) RouteFault(method, path, "a catch-all needs a name");
      if (i + 1 != segments.size()) RouteFault(method, path, "a catch-all must come last");
      names.emplace_back(segment.substr(1));
      if (!node->catch_all) node->catch_all = std::make_unique<Node>();
      node = node->catch_all.get();
    } else {
      // A trailing slash ends here as an empty static segment, making "/a" and "/a/" separate
      // routes.
      auto& child = node->statics[std::string(segment)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  // GET /a/:x and GET /a/:y reach the same node, so the second counts as registered twice.
  auto [it, inserted] = node->routes.try_emplace(
      std::string(method), Node::Route{std::move(handler), std::move(names), std::string(path)});
  if (!inserted) RouteFault(method, path, "registered twice");
  // Keeps registration order, which the maps in the tree lose.
  routes_.push_back(RouteInfo{std::string(method), std::string(path), std::move(doc)});
}

std::vector<RouteInfo> Router::Routes() const { return routes_; }

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  Match match;
  std::vector<std::string_view> segments = Split(path);
  std::vector<std::string> values;
  auto has_method = [method](const Node& node) { return node.routes.contains(method); };
  if (const Node* node = root_->Search(segments, 0, has_method, values)) {
    const Node::Route& route = node->routes.find(method)->second;
    match.kind = MatchKind::kFound;
    // Points into the tree, so the match must not outlive the router.
    match.handler = &route.handler;
    match.pattern = route.pattern;
    for (std::size_t i = 0; i < values.size() && i < route.param_names.size(); ++i) {
      match.params.emplace_back(route.param_names[i], std::move(values[i]));
    }
    return match;
  }
  // No node takes this method, so a second search ignoring it tells a wrong method from an unknown
  // path.
  values.clear();
  auto has_any = [](const Node& node) { return !node.routes.empty(); };
  if (const Node* node = root_->Search(segments, 0, has_any, values)) {
    match.kind = MatchKind::kMethodNotAllowed;
    for (const auto& [name, route] : node->routes) match.allowed.push_back(name);
  }
  return match;
}

asio::awaitable<void> Router::Serve(Request& request, Response& response) const {
  Match match = Find(request.Method(), request.Path());
  const Handler* handler = &not_found_;
  if (match.kind == MatchKind::kFound) {
    request.SetParams(std::move(match.params));
    request.SetRoute(std::move(match.pattern));
    handler = match.handler;
  } else if (match.kind == MatchKind::kMethodNotAllowed) {
    std::string allow;
    for (const auto& name : match.allowed) allow += (allow.empty() ? "" : ", ") + name;
    response.SetHeader("Allow", std::move(allow));
    handler = &not_allowed_;
  }
  // Runs for unmatched requests too, so middlewares see them; parameters, route and "Allow" are
  // set beforehand.
  co_await RunChain(middlewares_, *handler, request, response);
}

Handler Router::AsHandler() const {
  // The handler refers to this router, which must outlive it.
  return [this](Request& request, Response& response) { return Serve(request, response); };
}

RouteGroup RouteGroup::Group(std::string_view prefix) const {
  return RouteGroup(router_, JoinPath(prefix_, prefix));
}

// Registers under the joined path: in group "/driver", "/list" becomes "/driver/list". Returning
// the group lets calls be chained.
const RouteGroup& RouteGroup::Handle(std::string_view method, std::string_view path,
                                     Handler handler, RouteDoc doc) const {
  router_->Handle(method, JoinPath(prefix_, path), std::move(handler), std::move(doc));
  return *this;
}

const RouteGroup& RouteGroup::GET(std::string_view path, Handler handler, RouteDoc doc) const {
  return Handle("GET", path, std::move(handler), std::move(doc));
}
const RouteGroup& RouteGroup::POST(std::string_view path, Handler handler, RouteDoc doc) const {
  return Handle("POST", path, std::move(handler), std::move(doc));
}
const RouteGroup& RouteGroup::PUT(std::string_view path, Handler handler, RouteDoc doc) const {
  return Handle("PUT", path, std::move(handler), std::move(doc));
}
const RouteGroup& RouteGroup::PATCH(std::string_view path, Handler handler, RouteDoc doc) const {
  return Handle("PATCH", path, std::move(handler), std::move(doc));
}
const RouteGroup& RouteGroup::DELETE(std::string_view path, Handler handler, RouteDoc doc) const {
  return Handle("DELETE", path, std::move(handler), std::move(doc));
}

}  // namespace zolvex::http
