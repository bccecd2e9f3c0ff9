#pragma once

// Server: an HTTP/1.1 server on the runtime's io_context. One coroutine accepts, one coroutine per
// connection reads requests (keep-alive), hands each to the handler and writes its answer.
//
// Limits: the request header may not exceed `header_limit` bytes (431) and the body `body_limit`
// bytes (413, answered as soon as the header's Content-Length announces more, before any of the
// body is read); the connection is closed after either answer. A request must arrive whole (header
// and body) within `read_timeout` of its first byte, and a kept-alive connection may wait at most
// as long for that byte; each write must complete within `write_timeout`; a peer that sends too
// slowly is disconnected. At most `max_connections` connections are open at once: one more is
// answered 503 and closed at once.
//
// Every request gets a Ctx derived from `root` whose deadline is now + `request_timeout` (none
// when zero): cancelling the root (the service does so first when it stops) ends the waits of the
// requests in flight, which then answer.
//
// Thread-safety: Create, Port and Address from any thread; Stop from any thread but the
// io_context's own (it waits).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/ctx.h"
#include "common/error.h"
#include "http/handler.h"

namespace zolvex {
class Runtime;
}

namespace zolvex::http {

struct ServerOptions {
  std::string host;  // empty: every interface
  int port = 0;      // 0: a free port chosen by the system (read it with Port())
  std::chrono::seconds request_timeout{0};
  std::chrono::seconds read_timeout{30};
  std::chrono::seconds write_timeout{30};
  std::size_t header_limit = 64 * 1024;
  std::uint64_t body_limit = 4 * 1024 * 1024;
  std::size_t max_connections = 1024;
  Ctx root;  // every request's Ctx is derived from it
};

// "host:port", with the host in square brackets when it contains ':'.
std::string JoinHostPort(std::string_view host, int port);

class Server {
 public:
  // Binds and listens at once (a taken port fails here); accepting starts with Start().
  static Result<std::unique_ptr<Server>> Create(Runtime& runtime, ServerOptions options,
                                                Handler handler);
  // Stops with a short grace period when still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Start();

  // The port bound by Create.
  int Port() const;
  // The bound address as "host:port".
  std::string Address() const;

  // Graceful stop: refuses new connections at once, closes connections that wait for a request,
  // lets requests in progress finish (their answer then closes the connection) and waits until
  // every connection is gone or `grace` has passed. Connections left then are closed, and Stop
  // waits up to `grace` once more for the handlers still running on them to return: a handler may
  // hold the router or the business objects, which the caller destroys once Stop has returned. A
  // handler still running after that is logged. Cancel the root Ctx first so that waiting handlers
  // answer at once. Idempotent.
  void Stop(std::chrono::milliseconds grace);

  struct Shared;

 private:
  explicit Server(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace zolvex::http
