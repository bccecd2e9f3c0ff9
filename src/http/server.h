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
// Every request gets a fresh Ctx whose deadline is now + `request_timeout` (none when zero).
//
// Thread-safety: Create, Port and Address from any thread; Stop from any thread but the
// io_context's own (it waits).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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
  // every connection is gone or `grace` has passed; connections left then are closed. Handlers
  // still running after that keep their own resources alive and end on their own. Idempotent.
  void Stop(std::chrono::milliseconds grace);

  struct Shared;

 private:
  explicit Server(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace zolvex::http
