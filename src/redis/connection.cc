/*
 * Wraps blocking hiredis connections and shares them through a bounded pool per endpoint.
 * Pool::Acquire hands out a Lease on an idle or newly dialled connection, Connection::Command
 * sends the arguments and copies the answer into a Reply, and the Lease's destructor gives the
 * connection back. A connection that met an I/O error is marked broken and dropped on return.
 * CommandTimeout limits waits and commands by both the context and the configured time-out. The
 * pool's lists and counters change only under its mutex, which is not held while dialling or
 * talking to the server.
 */
#include "redis/connection.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <charconv>
#include <utility>

#include "common/ctx_error.h"

namespace zolvex::redis {

namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// A zero timeval means "no time-out" to hiredis, so the shortest wait is one millisecond.
timeval ToTimeval(milliseconds timeout) {
  auto ms = std::max<milliseconds::rep>(timeout.count(), 1);
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 us.
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return tv;
}

Error ClosedError() { return Error("redis: client is closed"); }

}  // namespace

// Makes a deep copy, recursing into arrays, so the caller may free the hiredis reply afterwards.
// Strings are copied by length and may hold zero bytes. Nil and the types not listed become Nil.
Reply ReplyOf(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_STRING:
      return Reply::String(std::string(r->str, r->len));
    case REDIS_REPLY_STATUS:
      return Reply::StatusText(std::string(r->str, r->len));
    case REDIS_REPLY_ERROR:
      return Reply::ErrorText(std::string(r->str, r->len));
    case REDIS_REPLY_INTEGER:
      return Reply::Integer(r->integer);
    case REDIS_REPLY_ARRAY: {
      std::vector<Reply> items;
      items.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) items.push_back(ReplyOf(r->element[i]));
      return Reply::Array(std::move(items));
    }
    default:
      return Reply::Nil();
  }
}

std::string Endpoint::Address() const {
  // A host with a colon is an IPv6 address and needs brackets to set the port apart: "::1" and
  // 7002 give "[::1]:7002".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Accepts "host", "host:port", a bare IPv6 address, and "[ipv6]" with or without a port. Without a
// port, the default of Endpoint stays.
Result<Endpoint> ParseEndpoint(std::string_view addr) {
  auto invalid = [&] {
    return Fail(Error("redis: invalid address \"" + std::string(addr) + "\""));
  };
  if (addr.empty()) return invalid();
  Endpoint endpoint;
  std::string_view port_text;
  if (addr.front() == '[') {
    auto close = addr.find(']');
    // A position of 1 means "[]", an empty host.
    if (close == std::string_view::npos || close == 1) return invalid();
    endpoint.host = std::string(addr.substr(1, close - 1));
    auto rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return invalid();
      port_text = rest.substr(1);
      if (port_text.empty()) return invalid();
    }
  } else {
    auto colon = addr.rfind(':');
    // Exactly one colon separates host and port. With more, as in "::1", the whole text is the
    // host.
    if (colon != std::string_view::npos && addr.find(':') == colon) {
      endpoint.host = std::string(addr.substr(0, colon));
      port_text = addr.substr(colon + 1);
      if (port_text.empty()) return invalid();
    } else {
      // No port, or a bare IPv6 address.
      endpoint.host = std::string(addr);
    }
  }
  if (endpoint.host.empty()) return invalid();
  if (!port_text.empty()) {
    int port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // All of the text must be digits of a number from 1 to 65535, so "6379x" and "0" are refused.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 1 ||
        port > 65535) {
      return invalid();
    }
    endpoint.port = port;
  }
  return endpoint;
}

// The smaller of the time left in ctx and io_timeout: 300 ms left against 3 s gives 300 ms.
// Without a deadline, io_timeout applies.
Result<milliseconds> CommandTimeout(const Ctx& ctx, milliseconds io_timeout) {
  if (auto done = CtxError(ctx)) return Fail(std::move(*done));
  auto remaining = ctx.Remaining();
  if (!remaining) return io_timeout;
  auto left = std::chrono::duration_cast<milliseconds>(*remaining);
  // Less than a millisecond is cut to zero, which ToTimeval would stretch to 1 ms, past the
  // deadline.
  if (left < milliseconds(1)) return Fail(ErrDeadlineExceeded());
  return std::min(left, io_timeout);
}

// ---- Connection ------------------------------------------------------------------------------

Connection::Connection(redisContext* context, Endpoint endpoint, milliseconds io_timeout)
    : context_(context), endpoint_(std::move(endpoint)), timeout_(io_timeout) {}

Connection::~Connection() { redisFree(context_); }

// Connects, then authenticates and selects the database, so a returned connection is ready for
// commands. Until the Connection owns the context, the failure paths must free it themselves.
Result<std::unique_ptr<Connection>> Connection::Dial(const Endpoint& endpoint,
                                                     const ConnectionOptions& options) {
  redisContext* context = redisConnectWithTimeout(endpoint.host.c_str(), endpoint.port,
                                                  ToTimeval(options.dial_timeout));
  if (context == nullptr) {
    return Fail(Error("redis " + endpoint.Address() + ": cannot allocate a connection"));
  }
  if (context->err != 0) {
    // errstr lives inside the context, so the message is copied before redisFree.
    Error error("redis " + endpoint.Address() + ": " + context->errstr);
    redisFree(context);
    return Fail(std::move(error));
  }
  if (redisSetTimeout(context, ToTimeval(options.io_timeout)) != REDIS_OK) {
    Error error("redis " + endpoint.Address() + ": cannot set the time-out");
    redisFree(context);
    return Fail(std::move(error));
  }
  // The constructor records the time-out just set on the socket, so Command can skip setting it
  // again.
  std::unique_ptr<Connection> connection(new Connection(context, endpoint, options.io_timeout));

  auto handshake = [&](const std::vector<std::string>& args) -> Status {
    auto reply = connection->Command(args, options.io_timeout);
    if (!reply) return Fail(std::move(reply.error()));
    if (reply->IsError()) return Fail(Error(reply->str));
    return {};
  };
  // AUTH comes before SELECT, since a server that requires a password refuses other commands
  // first. A new connection already uses database 0, so that needs no SELECT.
  if (!options.password.empty()) {
    if (auto s = handshake({"AUTH", options.password}); !s) return Fail(std::move(s.error()));
  }
  if (options.db != 0) {
    if (auto s = handshake({"SELECT", std::to_string(options.db)}); !s) {
      return Fail(std::move(s.error()));
    }
  }
  return connection;
}

Error Connection::IoError(std::string_view what) {
  // After a time-out the late reply could still arrive and be read as the answer to the next
  // command, so the connection must not be used again.
  broken_ = true;
  std::string text = "redis " + endpoint_.Address() + ": ";
  if (context_->err != 0) {
    text += context_->errstr;
  } else {
    text += what;
  }
  return Error(std::move(text));
}

// Fails only when no reply was obtained. An error reply from the server is returned as a Reply
// with IsError() set, and the connection stays usable.
Result<Reply> Connection::Command(const std::vector<std::string>& args, milliseconds timeout) {
  if (broken_) return Fail(Error("redis " + endpoint_.Address() + ": connection is broken"));
  if (args.empty()) return Fail(Error("redis: empty command"));
  if (timeout != timeout_) {
    if (redisSetTimeout(context_, ToTimeval(timeout)) != REDIS_OK) {
      return Fail(IoError("cannot set the time-out"));
    }
    timeout_ = timeout;
  }
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (const auto& arg : args) {
    // argv points into args, which outlives the call. The lengths go along, so arguments may
    // contain zero bytes.
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  void* raw =
      redisCommandArgv(context_, static_cast<int>(args.size()), argv.data(), lengths.data());
  if (raw == nullptr) return Fail(IoError("no reply"));
  Reply reply = ReplyOf(static_cast<const redisReply*>(raw));
  freeReplyObject(raw);
  return reply;
}

// ---- Pool ------------------------------------------------------------------------------------

Pool::Lease::Lease(Pool* pool, std::unique_ptr<Connection> connection)
    : pool_(pool), connection_(std::move(connection)) {}

// Moving leaves the other lease with a null connection, so its destructor returns nothing and the
// connection goes back once. The pool must outlive its leases, as they hold a plain pointer to it.
Pool::Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_), connection_(std::move(other.connection_)) {}

Pool::Lease::~Lease() {
  if (connection_) pool_->Return(std::move(connection_));
}

Pool::Pool(Endpoint endpoint, ConnectionOptions options, std::size_t size)
    : endpoint_(std::move(endpoint)),
      options_(std::move(options)),
      size_(std::max<size_t>(size, 1)) {}

Pool::~Pool() { Close(); }

// Takes an idle connection, else dials while below size_, else waits for Return or a freed place.
// Idle connections are taken from the back, the most recently returned first.
Result<Pool::Lease> Pool::Acquire(const Ctx& ctx) {
  // Waiting for a free connection is bounded like a command, plus a second for the one in use.
  auto wait = CommandTimeout(ctx, options_.io_timeout + std::chrono::seconds(1));
  if (!wait) return Fail(std::move(wait.error()));
  const auto deadline = SteadyClock::now() + *wait;

  std::unique_lock lock(mu_);
  while (true) {
    if (closed_) return Fail(ClosedError());
    if (!idle_.empty()) {
      auto connection = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(connection));
    }
    if (open_ < size_) {
      // The place is reserved before unlocking, so threads that dial at the same time cannot
      // exceed size_, and a slow dial does not block the others.
      ++open_;
      lock.unlock();
      ConnectionOptions options = options_;
      options.dial_timeout = std::min(options.dial_timeout, *wait);
      auto connection = Connection::Dial(endpoint_, options);
      if (!connection) {
        lock.lock();
        // Gives the reserved place back and wakes one waiter, which can now dial for itself.
        --open_;
        freed_.notify_one();
        return Fail(std::move(connection.error()));
      }
      return Lease(this, std::move(*connection));
    }
    if (auto done = CtxError(ctx)) return Fail(std::move(*done));
    // A connection may have been freed just as the wait ran out, so the time-out counts only if
    // there is still nothing idle and no place free. Other wake-ups go round the loop and check
    // again.
    if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= size_) {
      return Fail(Error("redis: connection pool timeout"));
    }
  }
}

void Pool::Return(std::unique_ptr<Connection> connection) {
  std::unique_lock lock(mu_);
  // A broken connection, or one returned after Close, gives up its place instead of becoming idle;
  // the waiter that is woken may then dial a new one.
  if (closed_ || connection->Broken()) {
    --open_;
    freed_.notify_one();
    lock.unlock();
    connection.reset();  // closes the socket outside the lock
    return;
  }
  idle_.push_back(std::move(connection));
  freed_.notify_one();
}

Result<Reply> Pool::Command(const Ctx& ctx, const std::vector<std::string>& args) {
  auto lease = Acquire(ctx);
  if (!lease) return Fail(std::move(lease.error()));
  auto timeout = CommandTimeout(ctx, options_.io_timeout);
  if (!timeout) return Fail(std::move(timeout.error()));
  return (*lease)->Command(args, *timeout);
}

void Pool::Close() {
  // Declared outside the locked block, so the sockets are closed after the mutex is released.
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    // Leased connections stay counted until Return drops them: with 3 open and 2 idle, open_
    // becomes 1. A second Close finds nothing idle and subtracts 0.
    open_ -= idle.size();
    // Wakes all waiters, so that Acquire sees closed_ and fails without sitting out its deadline.
    freed_.notify_all();
  }
}

}  // namespace zolvex::redis
