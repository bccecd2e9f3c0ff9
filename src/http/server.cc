/*
 * Accepts TCP connections and runs one coroutine for each, which reads a request, calls the
 * handler, writes the answer and repeats while the connection is kept alive. The accept loop, the
 * sessions and the server object share one state block through shared_ptr, so it lives until the
 * last of them lets go. Socket work stays on a strand per connection and one for the acceptor;
 * bookkeeping is guarded by a mutex. Stopping sets a flag, posts the closing of sockets to their
 * strands and waits on a condition variable that ending coroutines signal. Create must succeed
 * before Start, and a stopped server cannot be started again.
 */
#include "http/server.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <utility>

#include "common/exception_text.h"
#include "common/json.h"
#include "common/runtime.h"
#include "common/spawn.h"
#include "log/log.h"

namespace zolvex::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string JoinHostPort(std::string_view host, int port) {
  // A colon marks an IPv6 literal: "::1" with 8080 gives "[::1]:8080", since without brackets the
  // port could not be told from the address.
  if (host.find(':') != std::string_view::npos) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

namespace {

struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  // True while a request is being handled or answered. Touched on the connection's strand only.
  bool busy = false;
};

// How a failed read ends the connection: silently, or after an answer with this status.
int RejectStatus(const error_code& ec) {
  // The two limits belong to the same error category as the general test below, so they must be
  // checked first or they would come out as 400. Timeouts and resets are of other categories and
  // end in 0, as do a peer's orderly close and a message cut short.
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    return 400;
  }
  return 0;
}

}  // namespace

struct Server::Shared {
  Shared(asio::io_context& context, ServerOptions opts, Handler h)
      : io(context),
        accept_strand(asio::make_strand(context)),
        acceptor(accept_strand),
        options(std::move(opts)),
        handler(std::move(h)) {}

  asio::io_context& io;
  asio::strand<asio::io_context::executor_type> accept_strand;
  tcp::acceptor acceptor;
  ServerOptions options;
  Handler handler;
  int port = 0;
  std::string address;

  // Written under `mu` but atomic, because the session and accept loops also read it without the
  // lock.
  std::atomic<bool> stopping{false};
  // Guards `accepting`, `started`, `next_id` and `connections`. `port` and `address` are set once
  // in Create, before a Server exists, and need no lock.
  std::mutex mu;
  std::condition_variable cv;
  bool accepting = false;
  bool started = false;
  std::uint64_t next_id = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> connections;

  // Posts to the connection's strand because the stream and `busy` may be touched only there.
  // Posting never runs the lambda inline, so this may be called with `mu` held. The captured
  // pointer keeps the connection alive until the lambda has run, even if its session ends first.
  void CloseIdle(const std::shared_ptr<Connection>& connection, bool force) {
    asio::post(connection->stream.get_executor(), [connection, force] {
      if (force || !connection->busy) connection->stream.close();
    });
  }
};

namespace {

using Shared = Server::Shared;

asio::awaitable<void> WriteReject(Connection& connection, int status, unsigned version,
                                  std::chrono::seconds timeout) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(status), version};
  nlohmann::ordered_json body = {{"code", status},
                                 {"message", std::string(bhttp::obsolete_reason(out.result()))},
                                 {"field", ""},
                                 {"detail", ""}};
  out.set(bhttp::field::content_type, "application/json; charset=utf-8");
  out.body() = EncodeJson(body).value_or("{}");  // texts only: cannot fail
  // What follows a rejected request in the stream cannot be relied on as the start of another one,
  // so the connection is not reused. A write error is ignored since the session ends either way.
  out.keep_alive(false);
  out.prepare_payload();
  error_code ec;
  connection.stream.expires_after(timeout);
  co_await bhttp::async_write(connection.stream, out,
                              asio::redirect_error(asio::use_awaitable, ec));
}

bool SkippedHeader(std::string_view name) {
  return EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Transfer-Encoding") ||
         EqualsIgnoreCase(name, "Connection");
}

// Reads one request (header, then body). Returns false when the connection is to be closed.
asio::awaitable<bool> ReadRequest(Shared& shared, Connection& connection,
                                  beast::flat_buffer& buffer,
                                  bhttp::request_parser<bhttp::string_body>& parser) {
  error_code ec;
  // Bytes left from the previous read mean the peer has already sent the start of its next
  // request; waiting for more here could stall on a request that has arrived in full.
  if (buffer.size() == 0) {
    // Idle on a kept-alive connection until the next request begins.
    connection.stream.expires_after(shared.options.read_timeout);
    std::size_t got = co_await connection.stream.async_read_some(
        buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    buffer.commit(got);
  }
  // One time limit for the whole request, so that a peer cannot stretch it by trickling bytes.
  const auto deadline = std::chrono::steady_clock::now() + shared.options.read_timeout;
  connection.stream.expires_at(deadline);
  co_await bhttp::async_read_header(connection.stream, buffer, parser,
                                    asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) {
    // From here a graceful stop leaves the connection alone. Before this point, even with half a
    // header received, it counts as idle and is closed.
    connection.busy = true;
    auto& header = parser.get();
    // The peer may hold back its body until it sees this interim answer, so it has to go out
    // before the body is read.
    if (beast::iequals(header[bhttp::field::expect], "100-continue")) {
      bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, header.version()};
      connection.stream.expires_after(shared.options.write_timeout);
      co_await bhttp::async_write(connection.stream, go_on,
                                  asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
    }
    // A request without a body is complete after its header. Otherwise the deadline is set again,
    // because the interim answer may have replaced it with the write limit; the original moment is
    // used, so the peer gains no extra time.
    if (!parser.is_done()) {
      connection.stream.expires_at(deadline);
      co_await bhttp::async_read(connection.stream, buffer, parser,
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  if (!ec) co_return true;
  if (int status = RejectStatus(ec); status != 0) {
    // Marks the connection busy so that a graceful stop does not cut off the rejection. It is not
    // reset, as the caller ends the session on false.
    connection.busy = true;
    co_await WriteReject(connection, status, 11, shared.options.write_timeout);
  }
  co_return false;
}

asio::awaitable<void> Handle(Shared& shared, Request& request, Response& response) {
  try {
    co_await shared.handler(request, response);
  } catch (...) {
    // The recovery middleware answers handler failures; this is the last line behind it.
    log::Error(request.Context(), "HTTP处理器异常: {}", ExceptionText(std::current_exception()));
    // Drops whatever status, headers and body the handler had set before it threw, so they do not
    // mix with the 500.
    response = Response();
    response.Write(500, "text/plain; charset=utf-8", "Internal Server Error");
  }
}

asio::awaitable<void> Session(std::shared_ptr<Shared> shared,
                              std::shared_ptr<Connection> connection, std::uint64_t id) {
  // Declared first so that it is destroyed after the other locals: once the id has left the map,
  // the request and response of this session are already gone. It also runs when an exception
  // leaves the coroutine, without which Stop would wait for a connection that no longer exists.
  struct Unregister {
    Shared& shared;
    std::uint64_t id;
    ~Unregister() {
      std::lock_guard lock(shared.mu);
      shared.connections.erase(id);
      shared.cv.notify_all();
    }
  } unregister{*shared, id};

  error_code ec;
  auto peer = connection->stream.socket().remote_endpoint(ec);
  std::string remote = ec ? std::string() : JoinHostPort(peer.address().to_string(), peer.port());
  // Lives across iterations because a read may take in bytes of the next request. The parser, in
  // contrast, handles a single message and is made anew each time.
  beast::flat_buffer buffer;
  while (!shared->stopping) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(shared->options.header_limit));
    parser.body_limit(shared->options.body_limit);
    if (!co_await ReadRequest(*shared, *connection, buffer, parser)) break;
    // Lifts the read deadline while the handler runs; its time is limited by the Ctx set below
    // instead.
    connection->stream.expires_never();

    auto& in = parser.get();
    HeaderList headers;
    for (const auto& field : in) {
      headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    Request request(std::string(in.method_string()),
                    std::string_view(in.target().data(), in.target().size()), std::move(headers),
                    std::move(in.body()));
    request.SetRemoteAddress(remote);
    Ctx ctx = shared->options.root;
    if (shared->options.request_timeout.count() > 0) {
      ctx = ctx.WithTimeout(shared->options.request_timeout);
    }
    request.SetContext(std::move(ctx));
    Response response;
    co_await Handle(*shared, request, response);

    // Read after the handler has returned, so a stop that began meanwhile makes this the
    // connection's last answer. A stop arriving later, during the write, is caught by the loop
    // condition.
    bool keep_alive = in.keep_alive() && !shared->stopping;
    bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(response.Status()),
                                            in.version()};
    for (const auto& [name, value] : response.Headers()) {
      // The skipped headers describe framing and connection reuse, which keep_alive and
      // prepare_payload set below from the real body. insert, unlike set, keeps repeated names
      // such as several Set-Cookie headers.
      if (!SkippedHeader(name)) out.insert(name, value);
    }
    out.body() = std::move(response.MutableBody());
    out.keep_alive(keep_alive);
    out.prepare_payload();
    connection->stream.expires_after(shared->options.write_timeout);
    co_await bhttp::async_write(connection->stream, out,
                                asio::redirect_error(asio::use_awaitable, ec));
    connection->busy = false;
    if (ec || !keep_alive) break;
  }
  connection->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  connection->stream.close();
}

// Answers a connection over the cap with 503 and closes it. The answer fits any fresh socket's
// send buffer, so a non-blocking write never waits; what it cannot send is dropped.
void RefuseBusy(tcp::socket& socket) {
  // Content-Length is written by hand and must equal the byte count of the JSON text, now 67;
  // change both together.
  static constexpr std::string_view kAnswer =
      "HTTP/1.1 503 Service Unavailable\r\n"
      "Content-Type: application/json; charset=utf-8\r\n"
      "Connection: close\r\n"
      "Content-Length: 67\r\n\r\n"
      R"({"code":503,"message":"Service Unavailable","field":"","detail":""})";
  error_code ec;
  socket.non_blocking(true, ec);
  if (!ec) socket.write_some(asio::buffer(kAnswer.data(), kAnswer.size()), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<Shared> shared) {
  // Clears `accepting` however the loop ends, since Stop waits for that as well as for the
  // sessions.
  struct Done {
    Shared& shared;
    ~Done() {
      std::lock_guard lock(shared.mu);
      shared.accepting = false;
      shared.cv.notify_all();
    }
  } done{*shared};

  asio::steady_timer pause(shared->accept_strand);
  while (!shared->stopping) {
    error_code ec;
    // Each socket gets its own strand, so one connection's work is serialised while different
    // connections can run in parallel.
    tcp::socket socket(asio::make_strand(shared->io));
    co_await shared->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !shared->acceptor.is_open()) break;
      // Out of descriptors and the like: wait a little instead of spinning on the error.
      log::Warn(Ctx(), "接受HTTP连接失败: {}", ec.message());
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Answers go out at once instead of waiting for the peer's delayed acknowledgement.
    socket.set_option(tcp::no_delay(true), ec);
    auto connection = std::make_shared<Connection>(std::move(socket));
    std::uint64_t id = 0;
    {
      std::lock_guard lock(shared->mu);
      // Checked again under the lock in which Stop sets the flag and copies the map. A new
      // connection is thus either in that copy or dropped here, never missed.
      if (shared->stopping) break;
      if (shared->connections.size() >= shared->options.max_connections) {
        // Called with `mu` held, which is why the write must not block. The connection was not
        // registered, so it needs no removal and does not count towards the cap.
        RefuseBusy(connection->stream.socket());
        continue;
      }
      id = ++shared->next_id;
      shared->connections.emplace(id, connection);
    }
    Spawn(connection->stream.get_executor(), shared->options.root, Session(shared, connection, id),
          "HTTP连接异常");
  }
}

Result<tcp::endpoint> ResolveListen(std::string_view host, int port) {
  if (port < 0 || port > 65535) return Fail(Errorf("无效的HTTP端口: {}", port));
  auto port16 = static_cast<unsigned short>(port);
  if (host.empty()) return tcp::endpoint(tcp::v6(), port16);
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(address, port16);
  // A context of its own serves this blocking lookup, which needs no running event loop. Of
  // several addresses only the first is used.
  asio::io_context io;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(std::string(host), std::to_string(port), ec);
  if (ec || results.empty()) {
    return Fail(Errorf("无法解析HTTP地址 {}: {}", JoinHostPort(host, port), ec.message()));
  }
  return results.begin()->endpoint();
}

Status Listen(tcp::acceptor& acceptor, tcp::endpoint endpoint) {
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec && endpoint.address().is_v6()) {
    // An empty host serves both families; without IPv6 on the machine fall back to IPv4.
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // Closing allows a second attempt on the same acceptor: opening one that is still open fails,
    // and Create relies on this for its IPv4 retry.
    error_code ignored;
    acceptor.close(ignored);
    return Fail(Errorf("监听HTTP地址 {} 失败: {}",
                       JoinHostPort(endpoint.address().to_string(), endpoint.port()),
                       ec.message()));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Create(Runtime& runtime, ServerOptions options,
                                               Handler handler) {
  auto endpoint = ResolveListen(options.host, options.port);
  if (!endpoint) return Fail(endpoint.error());
  auto shared = std::make_shared<Shared>(runtime.Context(), std::move(options), std::move(handler));
  Status listening = Listen(shared->acceptor, *endpoint);
  // Any failure of the first attempt leads here, and the error returned is then that of the
  // second.
  if (!listening && shared->options.host.empty()) {
    listening = Listen(shared->acceptor, tcp::endpoint(tcp::v4(), endpoint->port()));
  }
  if (!listening) return Fail(listening.error());
  error_code ec;
  // Asked of the socket because a configured port of 0 is replaced by one the system picks. The
  // address keeps the host as configured, so an empty host gives ":8080" for port 8080.
  shared->port = shared->acceptor.local_endpoint(ec).port();
  shared->address = JoinHostPort(shared->options.host, shared->port);
  return std::unique_ptr<Server>(new Server(std::move(shared)));
}

Server::Server(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

// Stop may wait for its grace period twice, so destruction can take about two seconds.
Server::~Server() { Stop(std::chrono::seconds(1)); }

void Server::Start() {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->started || shared_->stopping) return;
    shared_->started = true;
    // Set before the loop is spawned, so that a Stop coming right after Start waits for a loop
    // that has not run yet.
    shared_->accepting = true;
  }
  Spawn(shared_->accept_strand, shared_->options.root, AcceptLoop(shared_), "HTTP监听异常");
}

int Server::Port() const { return shared_->port; }

std::string Server::Address() const { return shared_->address; }

void Server::Stop(std::chrono::milliseconds grace) {
  std::shared_ptr<Shared> shared = shared_;
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(shared->mu);
    shared->stopping = true;
    for (const auto& [id, connection] : shared->connections) connections.push_back(connection);
  }
  asio::post(shared->accept_strand, [shared] {
    error_code ec;
    shared->acceptor.close(ec);
  });
  for (const auto& connection : connections) shared->CloseIdle(connection, false);
  connections.clear();

  std::unique_lock lock(shared->mu);
  // Evaluated with `mu` held; the wait releases the lock in between, which lets ending sessions
  // remove themselves. If the server was never started, this holds at once.
  auto all_gone = [&] { return shared->connections.empty() && !shared->accepting; };
  if (shared->cv.wait_for(lock, grace, all_gone)) return;
  // A session ends only when its handler has returned; closing the socket ends its reads and
  // writes, not a handler suspended in business code.
  for (const auto& [id, connection] : shared->connections) shared->CloseIdle(connection, true);
  if (shared->cv.wait_for(lock, grace, all_gone)) return;
  log::Error(shared->options.root, "HTTP服务停止时仍有{}个请求的处理未结束",
             shared->connections.size());
}

}  // namespace zolvex::http
