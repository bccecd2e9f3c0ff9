#pragma once

// One blocking hiredis connection, and a bounded pool of them for one node. Internal to the module.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/ctx.h"
#include "common/error.h"
#include "redis/reply.h"

struct redisContext;
struct redisReply;

namespace zolvex::redis {

struct Endpoint {
  std::string host;
  int port = 6379;

  std::string Address() const;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// "host:port", "[v6]:port" or "host" (port 6379).
Result<Endpoint> ParseEndpoint(std::string_view addr);

struct ConnectionOptions {
  std::string password;
  int db = 0;
  std::chrono::milliseconds dial_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds io_timeout = std::chrono::seconds(10);
};

class Connection {
 public:
  // Connects, then sends AUTH (with a password) and SELECT (db other than 0).
  static Result<std::unique_ptr<Connection>> Dial(const Endpoint& endpoint,
                                                  const ConnectionOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one command and reads its reply. Error replies (any depth) come back as replies; a
  // failure of the connection is an Error and leaves the connection broken. `timeout` bounds the
  // write and the read.
  Result<Reply> Command(const std::vector<std::string>& args, std::chrono::milliseconds timeout);

  bool Broken() const { return broken_; }

 private:
  Connection(redisContext* context, Endpoint endpoint, std::chrono::milliseconds io_timeout);
  Error IoError(std::string_view what);

  redisContext* context_;
  Endpoint endpoint_;
  std::chrono::milliseconds timeout_;  // the one currently set on the socket
  bool broken_ = false;
};

// At most `size` connections to one node. Idle connections are reused; a broken one is dropped.
class Pool {
 public:
  Pool(Endpoint endpoint, ConnectionOptions options, std::size_t size);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection on loan; it goes back to the pool (or is dropped when broken) when destroyed.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection* operator->() const { return connection_.get(); }

   private:
    friend class Pool;
    Lease(Pool* pool, std::unique_ptr<Connection> connection);
    Pool* pool_;
    std::unique_ptr<Connection> connection_;
  };

  // Waits for a free connection (dialling a new one while fewer than `size` exist) for at most the
  // pool time-out or the ctx's deadline.
  Result<Lease> Acquire(const Ctx& ctx);

  // Runs one command on a pooled connection, bounded by the io time-out and the ctx's deadline.
  Result<Reply> Command(const Ctx& ctx, const std::vector<std::string>& args);

  // Drops the idle connections; later Acquire calls fail. Connections on loan close when returned.
  void Close();

  const Endpoint& GetEndpoint() const { return endpoint_; }

 private:
  void Return(std::unique_ptr<Connection> connection);

  const Endpoint endpoint_;
  const ConnectionOptions options_;
  const std::size_t size_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;  // idle + on loan + being dialled
  bool closed_ = false;
};

// The value of a hiredis reply (which stays the caller's to free).
Reply ReplyOf(const redisReply* reply);

// The time a command may take: the io time-out, shortened by the ctx's deadline. Fails when the ctx
// is already done.
Result<std::chrono::milliseconds> CommandTimeout(const Ctx& ctx,
                                                 std::chrono::milliseconds io_timeout);

}  // namespace zolvex::redis
