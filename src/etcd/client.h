#pragma once

// etcd v3 client over etcd's public gRPC API (KV, Lease, Watch, Auth). One channel over the
// configured endpoints with fail-over between them.
//
// Contract: the blocking forms may be called from any thread that is not an io_context or gRPC
// thread (start-up, tests); coroutine code uses the async forms (completion callbacks run on a gRPC
// thread: post to your own executor before doing real work there). The awaitable forms in
// etcd/awaitable.h do that posting.
//
// Every call takes a Ctx: its deadline becomes the call's deadline and cancelling it cancels the
// call. Calls wait for a connection until their deadline (a call without one waits as long as it
// takes). When the call fails, the error text reads "etcd <operation>: <reason>", the reason being
// "context deadline exceeded", "context canceled" or the server's text ("etcdserver: ...").
//
// The client is thread-safe. Destroying it cancels the calls still under way and waits for their
// callbacks; KeepAlive and Watch objects must be destroyed before the client that made them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ctx.h"
#include "common/error.h"

namespace zolvex {
class Runtime;
class BlockingPool;
}  // namespace zolvex

namespace zolvex::etcd {

struct Options {
  std::vector<std::string> endpoints;  // "host:port" or "http://host:port"
  // Create blocks until connected or this time passes; 0: Create does not wait (connects lazily).
  std::chrono::seconds dial_timeout{5};
  std::string username;
  std::string password;
  std::chrono::milliseconds auto_sync_interval{0};  // 0: no auto-sync
  // Where the keep-alive ticks and the auto-sync run (the service's Runtime) and where the
  // auto-sync resolves the members' names (the blocking pool). Null: a timer thread of the
  // client's own does both.
  Runtime* runtime = nullptr;
  BlockingPool* blocking = nullptr;
};

struct KeyValue {
  std::string key;
  std::string value;
  std::int64_t create_revision = 0;
  std::int64_t mod_revision = 0;
  std::int64_t version = 0;
  std::int64_t lease = 0;

  bool operator==(const KeyValue&) const = default;
};

// The keys a read found and the store revision it saw: a watch started at revision + 1 misses no
// change made after the read.
struct RangeResult {
  std::vector<KeyValue> kvs;
  std::int64_t revision = 0;
};

struct Lease {
  std::int64_t id = 0;
  std::chrono::seconds ttl{0};  // as granted by the server (it may round a short one up)
};

struct Event {
  enum class Type { kPut, kDelete };
  Type type = Type::kPut;
  // For kDelete only key and mod_revision are set.
  KeyValue kv;
  // The key-value before the event, when the watch asked for it and the key existed.
  std::optional<KeyValue> prev_kv;
};

struct WatchOptions {
  bool prefix = false;              // watch every key beginning with the key
  std::int64_t start_revision = 0;  // first revision to report; 0: changes from now on
  bool prev_kv = false;             // fill Event::prev_kv
};

// Keeps a lease alive in the background: sends a keep-alive at once and then every ttl/3 (the TTL
// the server last reported). Destroying it stops the keep-alives (the lease then runs out after its
// TTL unless revoked) without waiting, so it may be destroyed on an io thread: no callback starts
// after the destructor, but one already under way on a gRPC thread may still be finishing, so the
// callback holds what it uses (a weak pointer, say). Not inside its own callback (Cancel there).
class KeepAlive {
 public:
  virtual ~KeepAlive() = default;
  // Stops without waiting (safe inside the loss callback); the loss callback is not called for it.
  virtual void Cancel() = 0;
};

// A watch on a key or a prefix. Destroying it ends the watch without waiting (no callback starts
// after it; one already under way on a gRPC thread may still be finishing, so callbacks hold what
// they use). Not inside its own callbacks (Cancel there instead). A watch that ended is not
// restarted: start a new one from the last revision seen + 1.
class Watch {
 public:
  virtual ~Watch() = default;
  // Ends the watch without waiting (safe inside a callback); the end callback is not called for it.
  // An event callback already under way on another thread finishes.
  virtual void Cancel() = 0;
};

class Client {
 public:
  template <class T>
  using Callback = std::function<void(Result<T>)>;
  // Called at most once, on a gRPC thread, with the reason: the lease expired or is unknown, no
  // answer came within the TTL, or the stream failed. The keep-alive has stopped by then.
  using LossCallback = std::function<void(const Error&)>;
  // Called on a gRPC thread with the events of one revision (or several), in revision order.
  using EventsCallback = std::function<void(std::vector<Event>)>;
  // Called at most once, on a gRPC thread, when the watch ends for a reason other than Cancel or
  // destruction: the server cancelled it (e.g. the start revision was compacted) or the stream
  // failed.
  using EndCallback = std::function<void(const Error&)>;

  virtual ~Client() = default;

  // Dials the endpoints and blocks until connected or the dial time-out passes (the error then
  // reads "context deadline exceeded" and names the endpoints). Without endpoints it fails with the
  // text "no available endpoints". Authenticates when a user name is set. With an auto-sync
  // interval it replaces its endpoints with the cluster members' client URLs at that interval.
  static Result<std::unique_ptr<Client>> Create(const Options& options);

  // The endpoints in use ("host:port"), as configured or as found by the last auto-sync.
  virtual std::vector<std::string> Endpoints() const = 0;

  // ---- Blocking forms ------------------------------------------------------------------------

  // `key` alone, or every key beginning with it when `prefix`, in key order.
  Result<RangeResult> Range(const Ctx& ctx, std::string_view key, bool prefix);
  // Every key beginning with `prefix`, in key order.
  Result<std::vector<KeyValue>> GetPrefix(const Ctx& ctx, std::string_view prefix);
  Result<std::optional<KeyValue>> Get(const Ctx& ctx, std::string_view key);
  Status Put(const Ctx& ctx, std::string_view key, std::string_view value, std::int64_t lease = 0);
  // Returns the number of keys deleted.
  Result<std::int64_t> Delete(const Ctx& ctx, std::string_view key, bool prefix = false);
  Result<Lease> Grant(const Ctx& ctx, std::chrono::seconds ttl);
  // Revokes the lease; the keys attached to it are deleted.
  Status Revoke(const Ctx& ctx, std::int64_t lease_id);

  // ---- Async forms: `done` runs exactly once, on a gRPC thread (or at once on the calling thread
  // when the Ctx is already done) ---------------------------------------------------------------

  virtual void StartRange(const Ctx& ctx, std::string key, bool prefix,
                          Callback<RangeResult> done) = 0;
  virtual void StartPut(const Ctx& ctx, std::string key, std::string value, std::int64_t lease,
                        Callback<void> done) = 0;
  virtual void StartDelete(const Ctx& ctx, std::string key, bool prefix,
                           Callback<std::int64_t> done) = 0;
  virtual void StartGrant(const Ctx& ctx, std::chrono::seconds ttl, Callback<Lease> done) = 0;
  virtual void StartRevoke(const Ctx& ctx, std::int64_t lease_id, Callback<void> done) = 0;

  // ---- Streams: these start in the background and never block ------------------------------

  virtual std::unique_ptr<KeepAlive> StartKeepAlive(Lease lease, LossCallback on_lost) = 0;
  virtual std::unique_ptr<Watch> StartWatch(std::string key, WatchOptions options,
                                            EventsCallback on_events, EndCallback on_end) = 0;
};

}  // namespace zolvex::etcd
