#include "etcd/client_impl.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <future>
#include <utility>

#include "common/ctx_error.h"
#include "common/oneshot.h"
#include "etcd/endpoints.h"
#include "etcd/range.h"
#include "log/log.h"

namespace zolvex::etcd {

namespace {

// The time a member-list read of the auto-sync may take.
constexpr auto kSyncTimeout = std::chrono::seconds(5);

Ctx LogCtx() { return Ctx().With("module", "etcd"); }

bool IsInvalidToken(const grpc::Status& status) {
  // The server's text for a token it no longer knows (expired, or issued before a restart).
  return status.error_message().find("invalid auth token") != std::string::npos;
}

// A unary call: one attempt, or two when the first failed on an expired token and a new token was
// fetched in between. Owned by the gRPC callback of the attempt under way.
template <class Req, class Resp, class Invoke>
class UnaryCall final : public PendingCall,
                        public std::enable_shared_from_this<UnaryCall<Req, Resp, Invoke>> {
 public:
  UnaryCall(ClientImpl& client, Ctx ctx, std::string_view op, Req req, Invoke invoke,
            Client::Callback<Resp> done, bool with_token)
      : client_(client),
        ctx_(std::move(ctx)),
        op_(op),
        req_(std::move(req)),
        invoke_(std::move(invoke)),
        done_(std::move(done)),
        with_token_(with_token) {}

  // The client learns that the call has ended only here, after gRPC has dropped its callback and
  // the context is gone: the client's destructor waits for that before it releases the channel.
  // (gRPC 1.51 frees memory twice when a channel goes before the context of a call made on it.)
  ~UnaryCall() override {
    {
      std::lock_guard lock(mu_);
      context_.reset();
    }
    if (begun_) client_.EndCall(this);
  }

  void Run() {
    if (!client_.BeginCall(this)) {
      done_(Fail(Errorf("etcd {}: client closed", op_)));
      return;
    }
    begun_ = true;
    Attempt();
  }

  void Cancel() override {
    std::lock_guard lock(mu_);
    if (context_) context_->TryCancel();
  }

 private:
  void Attempt() {
    if (ctx_.Done()) {
      Finish(Fail(CtxDoneError(op_, ctx_)));
      return;
    }
    auto conn = client_.CurrentConn();
    grpc::ClientContext* context = nullptr;
    {
      std::lock_guard lock(mu_);
      context_ = std::make_unique<grpc::ClientContext>();
      PrepareContext(*context_, &ctx_, with_token_ ? client_.Token() : std::string());
      // The destructor may have cancelled the previous attempt's context already.
      if (client_.Closing()) context_->TryCancel();
      context = context_.get();
    }
    // The weak pointer: the Ctx may run this after the call has finished and been freed.
    cancel_ = ctx_.OnCancel([weak = this->weak_from_this()] {
      if (auto self = weak.lock()) self->Cancel();
    });
    // The callback does not own the channel: the client keeps every channel it made until it is
    // destroyed, after its calls, so a channel is never released on a gRPC thread or before the
    // contexts of its calls.
    invoke_(*conn, context, &req_, &resp_, [self = this->shared_from_this()](grpc::Status status) {
      self->OnAttemptDone(status);
    });
  }

  void OnAttemptDone(const grpc::Status& status) {
    cancel_ = {};
    if (!status.ok() && with_token_ && !retried_ && client_.HasCredentials() &&
        IsInvalidToken(status)) {
      retried_ = true;
      client_.Reauthenticate(ctx_, [self = this->shared_from_this()](Status auth) {
        if (auth) {
          self->Attempt();
        } else {
          self->Finish(Fail(auth.error()));
        }
      });
      return;
    }
    if (!status.ok()) {
      Finish(Fail(RpcError(op_, status)));
    } else {
      Finish(std::move(resp_));
    }
  }

  void Finish(Result<Resp> result) {
    auto done = std::move(done_);
    done(std::move(result));
  }

  ClientImpl& client_;
  const Ctx ctx_;
  const std::string_view op_;
  Req req_;
  Resp resp_;
  Invoke invoke_;
  Client::Callback<Resp> done_;
  const bool with_token_;
  bool begun_ = false;
  bool retried_ = false;
  Ctx::Registration cancel_;
  std::mutex mu_;  // guards context_ against Cancel from other threads
  std::unique_ptr<grpc::ClientContext> context_;
};

// Starts `req` with `invoke(conn, context, request, response, on_done)`, which names the stub
// method. `op` must be a literal (it outlives the call).
template <class Resp, class Req, class Invoke>
void CallUnary(ClientImpl& client, const Ctx& ctx, std::string_view op, Req req, Invoke invoke,
               Client::Callback<Resp> done, bool with_token = true) {
  auto call = std::make_shared<UnaryCall<Req, Resp, Invoke>>(
      client, ctx, op, std::move(req), std::move(invoke), std::move(done), with_token);
  call->Run();
}

#define ZOLVEX_ETCD_METHOD(stub, method)                               \
  [](const Conn& conn, auto&&... args) {                               \
    conn.stub->async()->method(std::forward<decltype(args)>(args)...); \
  }

}  // namespace

// ---- Helpers ----------------------------------------------------------------------------------

Result<std::shared_ptr<const Conn>> Conn::Make(std::vector<std::string> endpoints) {
  auto target = MakeChannelTarget(endpoints);
  if (!target) return Fail(target.error());
  if (!target->unresolved.empty()) {
    log::Warn(LogCtx(), "etcd endpoints {} do not resolve; using the others",
              fmt::join(target->unresolved, ","));
  }
  grpc::ChannelArguments args;
  // Spread calls over every endpoint that answers; a dead one is skipped until it comes back.
  args.SetServiceConfigJSON(R"({"loadBalancingConfig":[{"round_robin":{}}]})");
  // A prefix read may return far more than gRPC's default 4 MiB.
  args.SetMaxReceiveMessageSize(INT_MAX);
  auto conn = std::make_shared<Conn>();
  conn->endpoints = std::move(endpoints);
  conn->channel =
      grpc::CreateCustomChannel(target->target, grpc::InsecureChannelCredentials(), args);
  conn->kv = etcdserverpb::KV::NewStub(conn->channel);
  conn->lease = etcdserverpb::Lease::NewStub(conn->channel);
  conn->watch = etcdserverpb::Watch::NewStub(conn->channel);
  conn->cluster = etcdserverpb::Cluster::NewStub(conn->channel);
  conn->auth = etcdserverpb::Auth::NewStub(conn->channel);
  return std::shared_ptr<const Conn>(std::move(conn));
}

Error RpcError(std::string_view op, const grpc::Status& status) {
  switch (status.error_code()) {
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return WrapText(ErrDeadlineExceeded(),
                      fmt::format("etcd {}: {}", op, ErrDeadlineExceeded().Text()));
    case grpc::StatusCode::CANCELLED:
      return WrapText(ErrCanceled(), fmt::format("etcd {}: {}", op, ErrCanceled().Text()));
    default:
      break;
  }
  if (status.error_message().empty()) {
    return Errorf("etcd {}: gRPC status {}", op, static_cast<int>(status.error_code()));
  }
  return Errorf("etcd {}: {}", op, status.error_message());
}

Error CtxDoneError(std::string_view op, const Ctx& ctx) {
  Error why = CtxError(ctx).value_or(ErrDeadlineExceeded());
  return WrapText(why, fmt::format("etcd {}: {}", op, why.Text()));
}

void PrepareContext(grpc::ClientContext& context, const Ctx* ctx, const std::string& token) {
  if (ctx != nullptr) {
    if (auto left = ctx->Remaining()) {
      context.set_deadline(std::chrono::system_clock::now() +
                           std::chrono::duration_cast<std::chrono::system_clock::duration>(*left));
    }
  }
  if (!token.empty()) context.AddMetadata("token", token);
  // Ride out a reconnect (an etcd restart, a fail-over) instead of failing at once; the Ctx bounds
  // the wait.
  context.set_wait_for_ready(true);
}

KeyValue FromProto(const mvccpb::KeyValue& kv) {
  return KeyValue{.key = kv.key(),
                  .value = kv.value(),
                  .create_revision = kv.create_revision(),
                  .mod_revision = kv.mod_revision(),
                  .version = kv.version(),
                  .lease = kv.lease()};
}

// ---- Client -----------------------------------------------------------------------------------

Result<std::unique_ptr<Client>> Client::Create(const Options& options) {
  auto endpoints = NormalizeEndpoints(options.endpoints);
  if (!endpoints) return Fail(endpoints.error());
  if (endpoints->empty()) return Fail(Errorf("no available endpoints"));
  auto conn = Conn::Make(*endpoints);
  if (!conn) return Fail(conn.error());

  if (options.dial_timeout > std::chrono::seconds::zero()) {
    auto deadline = std::chrono::system_clock::now() + options.dial_timeout;
    if (!(*conn)->channel->WaitForConnected(deadline)) {
      return Fail(WrapText(ErrDeadlineExceeded(),
                           fmt::format("{}: no etcd endpoint of {} answered within {}s",
                                       ErrDeadlineExceeded().Text(), fmt::join(*endpoints, ","),
                                       options.dial_timeout.count())));
    }
  }

  auto client = std::make_unique<ClientImpl>(*conn, options.username, options.password,
                                             options.runtime, options.blocking);
  if (!options.username.empty()) {
    // Bounded like the dial, so that a server that accepts connections but never answers cannot
    // hold start-up forever.
    Ctx ctx;
    if (options.dial_timeout > std::chrono::seconds::zero()) {
      ctx = ctx.WithTimeout(options.dial_timeout);
    }
    if (auto auth = client->Authenticate(ctx); !auth) return Fail(auth.error());
  }
  if (options.auto_sync_interval > std::chrono::milliseconds::zero()) {
    client->StartAutoSync(options.auto_sync_interval);
  }
  return std::unique_ptr<Client>(std::move(client));
}

ClientImpl::ClientImpl(std::shared_ptr<const Conn> conn, std::string username, std::string password,
                       Runtime* runtime, BlockingPool* blocking)
    : username_(std::move(username)),
      password_(std::move(password)),
      conn_(std::move(conn)),
      blocking_(runtime != nullptr ? blocking : nullptr) {
  if (runtime != nullptr) {
    timers_ = &runtime->Context();
  } else {
    own_timers_.emplace(1);
    timers_ = &*own_timers_;
    timers_work_.emplace(asio::make_work_guard(*timers_));
    timer_thread_ = std::thread([this] { timers_->run(); });
  }
  sync_ = std::make_unique<TaskGroup>("etcd auto-sync", timers_->get_executor(), LogCtx());
}

ClientImpl::~ClientImpl() {
  // First: a member-list read of the auto-sync is one of the calls waited for below.
  sync_->CloseAndWait();
  {
    std::unique_lock lock(calls_mu_);
    closing_ = true;
    for (PendingCall* call : calls_) call->Cancel();
    calls_cv_.wait(lock, [this] { return calls_.empty(); });
    // Their handles are gone (they must go before the client); the reactors are finishing.
    calls_cv_.wait(lock, [this] { return streams_ == 0; });
  }
  if (own_timers_) {
    timers_work_.reset();
    own_timers_->stop();
    timer_thread_.join();
  }
}

void ClientImpl::StreamOpened() {
  std::lock_guard lock(calls_mu_);
  ++streams_;
}

void ClientImpl::StreamClosed() {
  std::lock_guard lock(calls_mu_);
  if (--streams_ == 0) calls_cv_.notify_all();
}

bool ClientImpl::BeginCall(PendingCall* call) {
  std::lock_guard lock(calls_mu_);
  if (closing_) return false;
  calls_.insert(call);
  return true;
}

void ClientImpl::EndCall(PendingCall* call) {
  std::lock_guard lock(calls_mu_);
  calls_.erase(call);
  if (calls_.empty()) calls_cv_.notify_all();
}

std::shared_ptr<const Conn> ClientImpl::CurrentConn() const {
  std::lock_guard lock(mu_);
  return conn_;
}

std::string ClientImpl::Token() const {
  std::lock_guard lock(mu_);
  return token_;
}

std::vector<std::string> ClientImpl::Endpoints() const { return CurrentConn()->endpoints; }

// ---- Authentication ---------------------------------------------------------------------------

void ClientImpl::StartAuthenticate(const Ctx& ctx, Callback<void> done) {
  etcdserverpb::AuthenticateRequest req;
  req.set_name(username_);
  req.set_password(password_);
  CallUnary<etcdserverpb::AuthenticateResponse>(
      *this, ctx, "authenticate", std::move(req), ZOLVEX_ETCD_METHOD(auth, Authenticate),
      [this, done = std::move(done)](Result<etcdserverpb::AuthenticateResponse> resp) {
        if (!resp) return done(Fail(resp.error()));
        {
          std::lock_guard lock(mu_);
          token_ = resp->token();
        }
        done({});
      },
      /*with_token=*/false);
}

Status ClientImpl::Authenticate(const Ctx& ctx) {
  auto promise = std::make_shared<std::promise<Status>>();
  auto future = promise->get_future();
  StartAuthenticate(ctx, [promise](Status s) { promise->set_value(std::move(s)); });
  return future.get();
}

void ClientImpl::Reauthenticate(const Ctx& ctx, Callback<void> done) {
  log::Debug(LogCtx(), "etcd token rejected; authenticating again");
  StartAuthenticate(ctx, std::move(done));
}

// ---- KV and Lease -----------------------------------------------------------------------------

void ClientImpl::StartRange(const Ctx& ctx, std::string key, bool prefix,
                            Callback<RangeResult> done) {
  etcdserverpb::RangeRequest req;
  if (prefix) {
    req.set_range_end(PrefixEnd(key));
    // The server refuses an empty key; "\0" up to "\0" is every key.
    if (key.empty()) key.assign(1, '\0');
  }
  req.set_key(std::move(key));
  CallUnary<etcdserverpb::RangeResponse>(
      *this, ctx, "range", std::move(req), ZOLVEX_ETCD_METHOD(kv, Range),
      [done = std::move(done)](Result<etcdserverpb::RangeResponse> resp) {
        if (!resp) return done(Fail(resp.error()));
        RangeResult out;
        out.revision = resp->header().revision();
        out.kvs.reserve(resp->kvs_size());
        for (const auto& kv : resp->kvs()) out.kvs.push_back(FromProto(kv));
        done(std::move(out));
      });
}

void ClientImpl::StartPut(const Ctx& ctx, std::string key, std::string value, std::int64_t lease,
                          Callback<void> done) {
  etcdserverpb::PutRequest req;
  req.set_key(std::move(key));
  req.set_value(std::move(value));
  req.set_lease(lease);
  CallUnary<etcdserverpb::PutResponse>(
      *this, ctx, "put", std::move(req), ZOLVEX_ETCD_METHOD(kv, Put),
      [done = std::move(done)](Result<etcdserverpb::PutResponse> resp) {
        if (!resp) return done(Fail(resp.error()));
        done({});
      });
}

void ClientImpl::StartDelete(const Ctx& ctx, std::string key, bool prefix,
                             Callback<std::int64_t> done) {
  etcdserverpb::DeleteRangeRequest req;
  if (prefix) {
    req.set_range_end(PrefixEnd(key));
    if (key.empty()) key.assign(1, '\0');
  }
  req.set_key(std::move(key));
  CallUnary<etcdserverpb::DeleteRangeResponse>(
      *this, ctx, "delete", std::move(req), ZOLVEX_ETCD_METHOD(kv, DeleteRange),
      [done = std::move(done)](Result<etcdserverpb::DeleteRangeResponse> resp) {
        if (!resp) return done(Fail(resp.error()));
        done(resp->deleted());
      });
}

void ClientImpl::StartGrant(const Ctx& ctx, std::chrono::seconds ttl, Callback<Lease> done) {
  etcdserverpb::LeaseGrantRequest req;
  req.set_ttl(ttl.count());
  CallUnary<etcdserverpb::LeaseGrantResponse>(
      *this, ctx, "lease grant", std::move(req), ZOLVEX_ETCD_METHOD(lease, LeaseGrant),
      [done = std::move(done)](Result<etcdserverpb::LeaseGrantResponse> resp) {
        if (!resp) return done(Fail(resp.error()));
        if (!resp->error().empty())
          return done(Fail(Errorf("etcd lease grant: {}", resp->error())));
        done(Lease{.id = resp->id(), .ttl = std::chrono::seconds(resp->ttl())});
      });
}

void ClientImpl::StartRevoke(const Ctx& ctx, std::int64_t lease_id, Callback<void> done) {
  etcdserverpb::LeaseRevokeRequest req;
  req.set_id(lease_id);
  CallUnary<etcdserverpb::LeaseRevokeResponse>(
      *this, ctx, "lease revoke", std::move(req), ZOLVEX_ETCD_METHOD(lease, LeaseRevoke),
      [done = std::move(done)](Result<etcdserverpb::LeaseRevokeResponse> resp) {
        if (!resp) return done(Fail(resp.error()));
        done({});
      });
}

// ---- Auto-sync --------------------------------------------------------------------------------

void ClientImpl::StartAutoSync(std::chrono::milliseconds interval) {
  Spawn(*sync_, sync_->Context(), AutoSync(interval), "etcd auto-sync");
}

asio::awaitable<void> ClientImpl::AutoSync(std::chrono::milliseconds interval) {
  const Ctx& stop = sync_->Context();
  while (true) {
    OneShot<bool> never;  // paces the reads; the group's close ends the wait
    Ctx pause = stop.WithTimeout(interval);
    (void)co_await never.Wait(std::move(pause));
    if (stop.Done() || Closing()) co_return;
    OneShot<Result<etcdserverpb::MemberListResponse>> members;
    CallUnary<etcdserverpb::MemberListResponse>(
        *this, stop.WithTimeout(kSyncTimeout), "member list", etcdserverpb::MemberListRequest(),
        ZOLVEX_ETCD_METHOD(cluster, MemberList),
        [members](Result<etcdserverpb::MemberListResponse> resp) { members.Set(std::move(resp)); });
    // The call is bounded by its Ctx and ended by the client's close: its answer always comes.
    const Ctx until_answered;
    auto resp = co_await members.Wait(until_answered);
    if (!resp || stop.Done()) co_return;
    if (blocking_ != nullptr) {
      // Making a channel may resolve host names, which blocks: not on an io thread.
      auto apply = [this, resp = std::move(*resp)]() mutable { ApplyMembers(std::move(resp)); };
      co_await Offload(*blocking_, std::move(apply));
    } else {
      ApplyMembers(std::move(*resp));  // the client's own timer thread
    }
  }
}

void ClientImpl::ApplyMembers(Result<etcdserverpb::MemberListResponse> resp) {
  if (Closing()) return;
  if (!resp) {
    log::Warn(LogCtx(), "etcd auto-sync: {}", resp.error());
    return;
  }
  std::vector<std::string> urls;
  for (const auto& member : resp->members()) {
    // A member that has not started has no name; a learner serves no client requests.
    if (member.name().empty() || member.islearner()) continue;
    for (const auto& url : member.clienturls()) {
      if (!url.starts_with("https://")) urls.push_back(url);
    }
  }
  auto found = NormalizeEndpoints(urls);
  if (!found || found->empty()) return;
  std::sort(found->begin(), found->end());
  found->erase(std::unique(found->begin(), found->end()), found->end());
  auto current = Endpoints();
  std::sort(current.begin(), current.end());
  if (current == *found) return;

  auto conn = Conn::Make(*found);
  if (!conn) {
    log::Warn(LogCtx(), "etcd auto-sync: {}", conn.error());
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Calls and streams under way still use the old channel; it goes with the client.
    retired_.push_back(std::exchange(conn_, std::move(*conn)));
  }
  log::Info(LogCtx(), "etcd endpoints now {}", fmt::join(*found, ","));
}

#undef ZOLVEX_ETCD_METHOD

}  // namespace zolvex::etcd
