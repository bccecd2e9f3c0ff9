/*
 * Answers liveness, readiness and metrics requests on a listener of its own. Create wires the
 * routes into a router, gives its handler to an HTTP server and returns an object that serves once
 * started. A readiness request runs the supplied checks one after another, adds the two state
 * flags the host sets, and shares its response writer with liveness. The flags are atomic because
 * the host may set them while a request reads them.
 */
#include "host/admin.h"

#include "http/router.h"
#include "http/server.h"
#include "metrics/metrics.h"

namespace zolvex::host {

namespace {

struct Outcome {
  std::string name;
  std::string failure;  // empty: passed
};

// With a passing store and a failed registry, a plain readyz request gets 503 with the lines
// "[-]registry failed: not registered in etcd" and "readyz check failed"; passed checks are listed
// only when verbose.
void WriteChecks(http::Request& request, http::Response& response, std::string_view route,
                 const std::vector<Outcome>& outcomes) {
  bool passed = true;
  for (const Outcome& o : outcomes) passed = passed && o.failure.empty();
  bool verbose = request.FindQuery("verbose").has_value();
  std::string body;
  if (passed && !verbose) {
    body = "ok\n";
  } else {
    for (const Outcome& o : outcomes) {
      if (o.failure.empty()) {
        if (verbose) body += "[+]" + o.name + " ok\n";
      } else {
        body += "[-]" + o.name + " failed: " + o.failure + "\n";
      }
    }
    body += std::string(route) + (passed ? " check passed\n" : " check failed\n");
  }
  response.SetHeader("Cache-Control", "no-store");
  response.Write(passed ? 200 : 503, "text/plain; charset=utf-8", std::move(body));
}

}  // namespace

Result<std::unique_ptr<Admin>> Admin::Create(Runtime& runtime, AdminOptions options,
                                             std::vector<ReadinessCheck> checks) {
  std::unique_ptr<Admin> admin(new Admin());
  admin->options_ = std::move(options);
  admin->checks_ = std::move(checks);
  admin->router_ = std::make_unique<http::Router>();
  http::Router& router = *admin->router_;
  // The readiness route keeps this raw pointer; it stays valid when the unique_ptr is moved to the
  // caller, since the Admin itself does not move.
  Admin* self = admin.get();
  router.Handle(
      "GET", "/livez",
      [](http::Request& request, http::Response& response) -> boost::asio::awaitable<void> {
        WriteChecks(request, response, "livez", {{.name = "serving"}});
        co_return;
      });
  router.Handle("GET", "/readyz", [self](http::Request& request, http::Response& response) {
    return self->Ready(request, response);
  });
  router.Handle("GET", "/metrics",
                [](http::Request&, http::Response& response) -> boost::asio::awaitable<void> {
                  response.Write(200, "text/plain; version=0.0.4; charset=utf-8",
                                 metrics::Exposition());
                  co_return;
                });

  http::ServerOptions server_options;
  server_options.host = admin->options_.host;
  server_options.port = admin->options_.port;
  server_options.root = admin->options_.root;
  server_options.max_connections = 64;
  server_options.body_limit = 1024;
  auto server = http::Server::Create(runtime, server_options, router.AsHandler());
  if (!server) return Fail(Errorf("启动server服务失败: admin listener: {}", server.error()));
  // server_ is declared after router_, so it is destroyed first, while the router behind its
  // handler still exists.
  admin->server_ = std::move(*server);
  return admin;
}

// Defined here because unique_ptr needs the complete Router and Server types to delete them, and
// the header only forward-declares both.
Admin::~Admin() = default;

void Admin::Start() { server_->Start(); }
void Admin::Stop(std::chrono::milliseconds grace) { server_->Stop(grace); }
std::string Admin::Address() const { return server_->Address(); }
int Admin::Port() const { return server_->Port(); }

boost::asio::awaitable<void> Admin::Ready(http::Request& request, http::Response& response) {
  std::vector<Outcome> outcomes;
  for (const ReadinessCheck& c : checks_) {
    // Each check gets a fresh limit under the request's context, so a slow one does not use up the
    // next one's time; at the default 2000 ms, three checks that run to their limit take about 6
    // s.
    Ctx ctx = request.Context().WithTimeout(options_.check_limit);
    // Named before the co_await (GCC 12 and owning temporaries there, docs/ARCHITECTURE.md).
    auto checked = c.check(std::move(ctx));
    Status status = co_await std::move(checked);
    outcomes.push_back({.name = c.name, .failure = status ? "" : status.error().Text()});
  }
  outcomes.push_back({.name = "registry", .failure = registered_ ? "" : "not registered in etcd"});
  outcomes.push_back({.name = "shutdown", .failure = stopping_ ? "the service is stopping" : ""});
  WriteChecks(request, response, "readyz", outcomes);
}

}  // namespace zolvex::host
