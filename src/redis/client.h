#pragma once

// The Redis client of the service: one interface over a single node (a pool of connections) and a
// cluster (slot routing with a pool per node); ring.h shards keys over several single nodes.
//
// Contract: every method is thread-safe and blocking. Call them at start-up or on the blocking pool
// (async.h offers the awaitable forms); never on an io_context thread. A command waits at most the
// connection time-outs (10 s by default) or the ctx's deadline, whichever is earlier; a ctx that is
// already done fails at once. A single-node client given pipelines (UsePipelines) runs the
// awaitable forms on the io_context itself, without the blocking pool.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ctx.h"
#include "common/error.h"
#include "redis/reply.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace zolvex::redis {

class Pipelines;

struct Options {
  // "cluster" (in any case) builds a cluster client over all addresses; anything else a single-node
  // client on the first address.
  std::string type;
  std::vector<std::string> addrs;  // "host:port"
  std::string password;            // sent with AUTH when not empty
  int pool_size = 0;               // connections per node; 0: 10 per hardware thread
  int db = 0;                      // SELECTed on single-node connections; clusters have only 0
  std::chrono::milliseconds dial_timeout = std::chrono::seconds(10);
  // Read and write time-out of every command.
  std::chrono::milliseconds io_timeout = std::chrono::seconds(10);
};

// A Lua script run with EVALSHA, falling back to EVAL when the server does not know it yet.
class Script {
 public:
  explicit Script(std::string source);
  const std::string& Source() const { return source_; }
  // Lower-case hex SHA-1 of the source, the name EVALSHA uses.
  const std::string& Sha1() const { return sha1_; }

 private:
  std::string source_;
  std::string sha1_;
};

class Client {
 public:
  virtual ~Client() = default;

  // Builds the client named by options.type and checks it with one PING. Fails with
  // "Redis客户端Ping错误: <cause>" when the PING fails, and without any address for a single node.
  static Result<std::unique_ptr<Client>> Create(const Options& options);

  // Runs one command (args[0] is the command name). An error reply of the server is returned as an
  // Error whose text is the server's message; error replies nested in an array stay replies.
  virtual Result<Reply> Command(const Ctx& ctx, const std::vector<std::string>& args) = 0;

  // Closes every connection; later commands fail. Closing twice fails with "redis: client is
  // closed".
  virtual Status Close() = 0;

  // Gives the client `connections` pipelined connections driven by `io` (pipeline.h) for the
  // awaitable commands of async.h. Only single-node clients have them; others ignore the call.
  // Call once, at start-up, before any awaitable command; `io` must outlive the client.
  virtual void UsePipelines(boost::asio::io_context& /*io*/, std::size_t /*connections*/) {}
  // The pipelined connections, or null.
  virtual Pipelines* GetPipelines() { return nullptr; }

  Status Ping(const Ctx& ctx);
  // The value of `key`; nullopt when the key does not exist.
  Result<std::optional<std::string>> Get(const Ctx& ctx, std::string_view key);
  // expiry zero: no expiry; otherwise set with PX (milliseconds).
  Status Set(const Ctx& ctx, std::string_view key, std::string_view value,
             std::chrono::milliseconds expiry = {});
  // The number of the given keys that exist.
  Result<std::int64_t> Exists(const Ctx& ctx, const std::vector<std::string>& keys);
  // The number of the given keys that were removed.
  Result<std::int64_t> Del(const Ctx& ctx, const std::vector<std::string>& keys);
  Result<Reply> Eval(const Ctx& ctx, const Script& script, const std::vector<std::string>& keys,
                     const std::vector<std::string>& args);
};

// Closes `client`, logging a failure as "关闭redis错误:<cause>" (the clean-up of the wiring).
void CloseAndLog(const Ctx& ctx, Client& client);

}  // namespace zolvex::redis
