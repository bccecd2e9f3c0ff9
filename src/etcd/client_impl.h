#pragma once

// The gRPC side of the etcd client: the channel with its stubs, unary calls with the token and
// their retry after a re-authentication, the timer thread (keep-alive ticks, auto-sync) and the
// bookkeeping that lets the destructor cancel and wait for everything under way. The two stream
// reactors live in keep_alive.cc and watch.cc.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/runtime.h"
#include "common/task_group.h"
#include "etcd/client.h"
#include "etcd/kv.pb.h"
#include "etcd/rpc.grpc.pb.h"

namespace zolvex::etcd {

namespace asio = boost::asio;

// One channel over a fixed list of endpoints, with a stub per service. Never changed once made:
// auto-sync swaps in a new one while calls and streams under way keep the one they started on.
struct Conn {
  std::vector<std::string> endpoints;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<etcdserverpb::KV::Stub> kv;
  std::unique_ptr<etcdserverpb::Lease::Stub> lease;
  std::unique_ptr<etcdserverpb::Watch::Stub> watch;
  std::unique_ptr<etcdserverpb::Cluster::Stub> cluster;
  std::unique_ptr<etcdserverpb::Auth::Stub> auth;

  // Builds the channel without waiting for it to connect. May resolve host names (blocks).
  static Result<std::shared_ptr<const Conn>> Make(std::vector<std::string> endpoints);
};

// "etcd <op>: <reason>"; deadline and cancellation errors are Is() ErrDeadlineExceeded and
// ErrCanceled.
Error RpcError(std::string_view op, const grpc::Status& status);
Error CtxDoneError(std::string_view op, const Ctx& ctx);
// Sets what every call of the client carries: the Ctx's deadline (when ctx is given), the token
// (when not empty) and wait-for-ready.
void PrepareContext(grpc::ClientContext& context, const Ctx* ctx, const std::string& token);
KeyValue FromProto(const mvccpb::KeyValue& kv);

// A call under way, cancelled by the client's destructor.
class PendingCall {
 public:
  virtual ~PendingCall() = default;
  virtual void Cancel() = 0;
};

// The KeepAlive or Watch handed out for a stream reactor that owns itself: destroying it releases
// the reactor without waiting (Release), Cancel stops the stream.
template <class Interface, class Stream>
class StreamHandle final : public Interface {
 public:
  explicit StreamHandle(Stream* stream) : stream_(stream) {}
  ~StreamHandle() override { stream_->Release(); }
  StreamHandle(const StreamHandle&) = delete;
  StreamHandle& operator=(const StreamHandle&) = delete;
  void Cancel() override { stream_->Cancel(); }

 private:
  Stream* const stream_;
};

// A stream reactor is deleted by the last of two: its handle's release and its OnDone.
class LastOfTwo {
 public:
  // True for the second caller.
  bool Arrive() { return arrivals_.fetch_add(1) == 1; }

 private:
  std::atomic<int> arrivals_{0};
};

class ClientImpl final : public Client {
 public:
  // `runtime` and `blocking` as in Options (null: a timer thread of the client's own).
  ClientImpl(std::shared_ptr<const Conn> conn, std::string username, std::string password,
             Runtime* runtime = nullptr, BlockingPool* blocking = nullptr);
  // Cancels the calls under way and waits for their callbacks, waits for the stream reactors whose
  // handles were destroyed to finish, ends the auto-sync and waits for it; stops the timer thread
  // of its own.
  ~ClientImpl() override;

  // Blocking; Create uses it before the client is handed out.
  Status Authenticate(const Ctx& ctx);
  void StartAutoSync(std::chrono::milliseconds interval);

  std::vector<std::string> Endpoints() const override;
  void StartRange(const Ctx& ctx, std::string key, bool prefix,
                  Callback<RangeResult> done) override;
  void StartPut(const Ctx& ctx, std::string key, std::string value, std::int64_t lease,
                Callback<void> done) override;
  void StartDelete(const Ctx& ctx, std::string key, bool prefix,
                   Callback<std::int64_t> done) override;
  void StartGrant(const Ctx& ctx, std::chrono::seconds ttl, Callback<Lease> done) override;
  void StartRevoke(const Ctx& ctx, std::int64_t lease_id, Callback<void> done) override;
  std::unique_ptr<KeepAlive> StartKeepAlive(Lease lease, LossCallback on_lost) override;
  std::unique_ptr<Watch> StartWatch(std::string key, WatchOptions options, EventsCallback on_events,
                                    EndCallback on_end) override;

  // ---- Used by the calls and streams ----------------------------------------------------------

  std::shared_ptr<const Conn> CurrentConn() const;
  std::string Token() const;
  bool HasCredentials() const { return !username_.empty(); }
  // Fetches a new token; `done` runs on a gRPC thread.
  void Reauthenticate(const Ctx& ctx, Callback<void> done);
  asio::io_context& Timers() { return *timers_; }

  // False once the destructor has begun: the call must not start.
  bool BeginCall(PendingCall* call);
  // The last thing a call does with the client.
  void EndCall(PendingCall* call);
  bool Closing() const { return closing_.load(); }

  void StreamOpened();
  // The last touch of the client by a stream reactor being deleted.
  void StreamClosed();

 private:
  void StartAuthenticate(const Ctx& ctx, Callback<void> done);
  // The auto-sync: every interval, the member list read and applied. A task of `sync_`.
  asio::awaitable<void> AutoSync(std::chrono::milliseconds interval);
  // May resolve host names (blocks): on the blocking pool, or the client's own timer thread.
  void ApplyMembers(Result<etcdserverpb::MemberListResponse> members);

  const std::string username_;
  const std::string password_;

  mutable std::mutex mu_;
  std::shared_ptr<const Conn> conn_;
  // Channels replaced by auto-sync. Kept until the destructor so that no channel is ever released
  // on a gRPC thread, and none goes while a call or stream on it runs.
  std::vector<std::shared_ptr<const Conn>> retired_;
  std::string token_;

  std::mutex calls_mu_;
  std::condition_variable calls_cv_;
  std::unordered_set<PendingCall*> calls_;
  std::atomic<bool> closing_{false};
  int streams_ = 0;  // reactors not yet deleted; guarded by calls_mu_

  // The io_context of the keep-alive ticks and the auto-sync: the Runtime's, or one of the
  // client's own run by timer_thread_.
  std::optional<asio::io_context> own_timers_;
  asio::io_context* timers_ = nullptr;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> timers_work_;
  BlockingPool* blocking_ = nullptr;
  std::thread timer_thread_;
  std::unique_ptr<TaskGroup> sync_;  // the auto-sync
};

}  // namespace zolvex::etcd
