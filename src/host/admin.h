#pragma once

// The admin listener: the routes an operator's monitoring needs, without a token and apart from
// the API (App.Server.Admin.Host and App.Server.Admin.Port, 127.0.0.1:8586 unless configured), so
// that they can be exposed to the monitoring network alone.
//
//   GET /livez    200 "ok" while the process serves.
//   GET /readyz   200 "ok" when every readiness check passes, else 503 naming each failed check
//                 and why; the service's own checks (the store, Redis) and the host's ("registry":
//                 registered in etcd; "shutdown": not stopping).
//   GET /metrics  the metrics in the text exposition format (metrics/metrics.h).
// With "?verbose" the first two list every check as "[+]<name> ok" or "[-]<name> failed: <why>",
// followed by "<route> check passed" or "... failed".

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/ctx.h"
#include "common/error.h"
#include "http/handler.h"

namespace zolvex {
class Runtime;
}  // namespace zolvex

namespace zolvex::http {
class Router;
class Server;
}  // namespace zolvex::http

namespace zolvex::host {

// A dependency's check: runs on the runtime, must not block, answers within `ctx` (each check gets
// a short time limit of its own).
struct ReadinessCheck {
  std::string name;
  std::function<boost::asio::awaitable<Status>(Ctx)> check;
};

struct AdminOptions {
  std::string host = "127.0.0.1";
  int port = 8586;  // 0: a free port
  Ctx root;
  std::chrono::milliseconds check_limit{2000};
};

class Admin {
 public:
  // Binds at once (a taken port fails here with "启动server服务失败: ..."); serves after Start.
  static Result<std::unique_ptr<Admin>> Create(Runtime& runtime, AdminOptions options,
                                               std::vector<ReadinessCheck> checks);
  ~Admin();

  void Start();
  // Stops the listener (bounded by `grace`). Call with the runtime still running.
  void Stop(std::chrono::milliseconds grace);
  std::string Address() const;
  int Port() const;

  // The host's own state, read by /readyz.
  void SetRegistered(bool registered) { registered_ = registered; }
  void SetStopping() { stopping_ = true; }

 private:
  Admin() = default;
  boost::asio::awaitable<void> Ready(http::Request& request, http::Response& response);

  AdminOptions options_;
  std::vector<ReadinessCheck> checks_;
  std::atomic<bool> registered_{false};
  std::atomic<bool> stopping_{false};
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace zolvex::host
