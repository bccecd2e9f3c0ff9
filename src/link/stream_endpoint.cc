#include "link/stream_endpoint.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <list>
#include <mutex>
#include <tuple>
#include <vector>

#include "common/exception_text.h"
#include "common/spawn.h"
#include "grpc/status_error.h"
#include "grpc/unary_impl.h"
#include "link/metadata.h"
#include "log/log.h"
#include "metrics/metrics.h"

namespace zolvex::link {
namespace {

std::atomic<std::int64_t> live_streams{0};

const Error& ErrWriteFailed() {
  static const Error error("写入驱动流失败");
  return error;
}

grpc::Status ToGrpcStatus(const Error& error) {
  auto code = grpcsrv::StatusCodeOf(error);
  return grpc::Status(code ? static_cast<grpc::StatusCode>(*code) : grpc::StatusCode::UNKNOWN,
                      error.Text());
}

const Error& ErrDriverBusy() {
  static const Error error = New400Response(kCodeBusy, "驱动繁忙,请求队列已满");
  return error;
}

// The sending side of a stream: a bounded queue of messages written one at a time through the
// reactor. Shared by the reactor and the registry; outlives the reactor's use of it. Once the call
// is finishing it never touches the reactor again.
//
// A write that does not complete within the write timeout (the driver stopped reading and the
// transport's window is full) cancels the call: the stream then ends like any broken stream.
template <class In, class Out>
class ReactorSender final : public StreamSender<Out>,
                            public std::enable_shared_from_this<ReactorSender<In, Out>> {
 public:
  using Reactor = grpc::ServerBidiReactor<In, Out>;
  using Failed = typename StreamSender<Out>::Failed;
  using Ticket = typename StreamSender<Out>::Ticket;
  using Clock = std::chrono::steady_clock;

  ReactorSender(Reactor* reactor, grpc::CallbackServerContext* context, const StreamDeps& deps,
                Ctx log_ctx)
      : reactor_(reactor),
        context_(context),
        queue_length_(deps.queue_length),
        queue_bytes_(deps.queue_bytes),
        write_timeout_(deps.write_timeout),
        log_ctx_(std::move(log_ctx)),
        timer_(deps.runtime.Executor()) {}

  Result<Ticket> Send(Out message, Failed failed) override {
    std::size_t size = message.ByteSizeLong();
    std::unique_lock lock(mu_);
    if (closed_) return Fail(ErrDriverGone());
    // One message always fits, however large: the transport's message limit bounds it.
    if (!queue_.empty() && (queue_.size() >= queue_length_ || bytes_ + size > queue_bytes_)) {
      return Fail(ErrDriverBusy());
    }
    Ticket ticket = ++last_ticket_;
    queue_.push_back({std::move(message), std::move(failed), size, ticket});
    bytes_ += size;
    if (writing_) return ticket;
    writing_ = true;
    const Out* next = &queue_.front().message;
    WatchWriteLocked();
    lock.unlock();
    // The reactor is not finished while a write is in flight (Close defers Finish), so it is
    // still there.
    reactor_->StartWrite(next);
    return ticket;
  }

  void Withdraw(Ticket ticket) override {
    std::lock_guard lock(mu_);
    auto it = queue_.begin();
    if (writing_ && it != queue_.end()) ++it;  // the message being written stays
    for (; it != queue_.end(); ++it) {
      if (it->ticket == ticket) {
        bytes_ -= it->size;
        queue_.erase(it);
        return;
      }
    }
  }

  void Abort(std::string reason) override {
    Close(grpc::Status(grpc::StatusCode::ABORTED, std::move(reason)));
  }

  // From the reactor's OnWriteDone.
  void WriteDone(bool ok) {
    Failed failed;
    std::vector<Failed> dropped;
    const Out* next = nullptr;
    bool finish = false;
    {
      std::lock_guard lock(mu_);
      Entry done = std::move(queue_.front());
      queue_.pop_front();
      bytes_ -= done.size;
      if (!ok) {
        failed = std::move(done.failed);
        closed_ = true;  // a broken stream takes no more writes
      }
      if (closed_) {
        dropped = DrainLocked();
        writing_ = false;
        finish = std::exchange(finish_pending_, false);
      } else if (!queue_.empty()) {
        next = &queue_.front().message;
        write_started_ = Clock::now();
      } else {
        writing_ = false;
      }
    }
    if (failed) failed(ErrWriteFailed());
    for (Failed& f : dropped) f(ErrDriverGone());
    if (next) reactor_->StartWrite(next);
    if (finish) reactor_->Finish(status_);
  }

  // Refuses further sends, fails the queued ones and finishes the call with `status`, at once or
  // when the write in flight is done. The first call decides; later ones do nothing. The reactor
  // may be gone when this returns.
  void Close(grpc::Status status) {
    std::vector<Failed> dropped;
    bool finish = false;
    {
      std::lock_guard lock(mu_);
      if (finishing_) return;
      finishing_ = true;
      closed_ = true;
      status_ = std::move(status);
      dropped = DrainLocked();
      if (writing_) {
        finish_pending_ = true;
      } else {
        finish = true;
      }
    }
    for (Failed& f : dropped) f(ErrDriverGone());
    if (finish) reactor_->Finish(status_);
  }

  // From the reactor's OnDone, before it is deleted: the write watch must not touch the call.
  void ReactorGone() {
    std::lock_guard lock(life_mu_);
    reactor_gone_ = true;
  }

 private:
  struct Entry {
    Out message;
    Failed failed;
    std::size_t size;
    Ticket ticket;
  };

  // Takes the queued messages that are not being written.
  std::vector<Failed> DrainLocked() {
    std::vector<Failed> out;
    std::size_t keep = writing_ ? 1 : 0;
    while (queue_.size() > keep) {
      if (queue_.back().failed) out.push_back(std::move(queue_.back().failed));
      bytes_ -= queue_.back().size;
      queue_.pop_back();
    }
    return out;
  }

  // A write starts. One timer per stream, armed at most once per timeout while writes go on,
  // rather than once per write.
  void WatchWriteLocked() {
    write_started_ = Clock::now();
    if (watching_) return;
    watching_ = true;
    ArmLocked(write_started_ + write_timeout_);
  }

  void ArmLocked(Clock::time_point due) {
    timer_.expires_at(due);
    timer_.async_wait([weak = this->weak_from_this()](boost::system::error_code) {
      if (auto self = weak.lock()) self->CheckWrite();
    });
  }

  void CheckWrite() {
    {
      std::lock_guard lock(mu_);
      if (closed_ || !writing_) {
        watching_ = false;
        return;
      }
      Clock::time_point due = write_started_ + write_timeout_;
      if (Clock::now() < due) {
        ArmLocked(due);
        return;
      }
      watching_ = false;
    }
    log::Warn(log_ctx_, "a write to the driver has not completed within {} ms; ending the stream",
              write_timeout_.count());
    std::lock_guard lock(life_mu_);
    if (!reactor_gone_) context_->TryCancel();
  }

  Reactor* const reactor_;
  grpc::CallbackServerContext* const context_;
  const std::size_t queue_length_;
  const std::size_t queue_bytes_;
  const std::chrono::milliseconds write_timeout_;
  const Ctx log_ctx_;

  std::mutex mu_;
  // A list rather than a deque: an idle stream (most of them, most of the time) then holds no
  // queue storage at all, where an empty deque keeps a 512-byte block per stream.
  std::list<Entry> queue_;
  metrics::QueueBytes bytes_;  // the process-wide send-queue gauge moves with it
  Ticket last_ticket_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  bool finishing_ = false;
  bool finish_pending_ = false;
  grpc::Status status_;
  Clock::time_point write_started_;
  bool watching_ = false;
  asio::steady_timer timer_;

  std::mutex life_mu_;  // guards the call's context against the reactor's end
  bool reactor_gone_ = false;
};

// Reloads a start stream's group in the background; failures are logged.
asio::awaitable<void> ReloadGroup(Ctx ctx, GroupReloader& reloader, std::string project_id,
                                  std::string group_id, std::string service_id, bool after_close) {
  Status reloaded = co_await reloader.Reload(ctx, "grpc", project_id, group_id);
  if (reloaded) co_return;
  if (after_close) {
    log::Error(ctx, "清空start {} 缓存流后,重载配置错误, {}", ShortId(service_id),
               reloaded.error().Text());
  } else {
    log::Error(ctx, "start steam conn {},reload数据错误,{}", ShortId(service_id),
               reloaded.error().Text());
  }
}

void SpawnReload(const StreamDeps& deps, const MetaData& meta, const std::string& group_id,
                 bool after_close) {
  // A task of the link's group: a reload still under way when the service stops ends with it.
  Ctx ctx =
      deps.tasks.Context().With("module", "驱动重载").With("projectId", ShortId(meta.project_id));
  Spawn(deps.tasks, deps.runtime.Executor(), ctx,
        ReloadGroup(ctx, deps.reloader, meta.project_id, group_id, meta.service_id, after_close),
        fmt::format("reload of {}", ShortId(meta.service_id)));
}

template <StreamKind K>
class StreamReactor final : public StreamReactorOf<K> {
 public:
  using In = ResultOf<K>;
  using Out = RequestOf<K>;

  StreamReactor(const StreamDeps& deps, grpc::CallbackServerContext* context)
      : deps_(deps), context_(context) {
    live_streams.fetch_add(1, std::memory_order_relaxed);
    metrics::StreamsOpen(1);
    auto meta = GetMetaData(grpcsrv::ClientMetadata(*context));
    if (!meta) {
      this->Finish(ToGrpcStatus(meta.error()));
      return;
    }
    meta_ = std::move(*meta);
    ctx_ = deps_.root.With("module", std::string(kText.module))
               .With("projectId", ShortId(meta_.project_id));
    log::Debug(ctx_, "{}{}", kText.open_prefix, MetaText(meta_));
    if constexpr (K == StreamKind::kStart) {
      Admit();
    } else {
      Register();
    }
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      End();
      return;
    }
    if (!pending_->Result(std::move(in_))) metrics::LateResult(static_cast<std::size_t>(K));
    in_.Clear();
    this->StartRead(&in_);
  }

  void OnWriteDone(bool ok) override {
    auto sender = sender_;  // the reactor may be deleted inside WriteDone
    sender->WriteDone(ok);
  }

  void OnDone() override {
    if (sender_) sender_->ReactorGone();
    live_streams.fetch_sub(1, std::memory_order_relaxed);
    metrics::StreamsOpen(-1);
    delete this;
  }

 private:
  static constexpr KindText kText = TextOf(K);

  void Register() {
    sender_ = std::make_shared<ReactorSender<In, Out>>(this, context_, deps_, ctx_);
    auto admitted = deps_.registry.template AddStream<K>(meta_, context_->peer(), sender_);
    entry_ = std::move(admitted.entry);
    pending_ = &entry_->template Pending<K>();
    if (admitted.replaced) {
      log::Warn(ctx_, "service {} connected again from {}; the streams of {} are ended",
                ShortId(meta_.service_id), context_->peer(), admitted.replaced->Peer());
      admitted.replaced->AbortStreams("the driver connected again on another connection");
    }
    // The stream ends when the service stops (its root Ctx is cancelled), so that the gRPC server's
    // shutdown does not wait its whole grace period for streams the drivers keep open.
    stopping_ = ctx_.OnCancel([weak = std::weak_ptr(sender_)] {
      if (auto sender = weak.lock()) sender->Abort("the service is stopping");
    });
    this->StartRead(&in_);
  }

  // Start stream: the instance record first, on the Runtime (the lookup may wait on a database),
  // as a task of the link's group. The lookup gets a Ctx of its own, bounded in time and cancelled
  // when the call is (OnCancel) or the group closes, so that a stuck lookup neither holds the call
  // open for ever nor outlives a cancelled call's interest in it. The reactor stays alive until
  // the admission has ended: nothing finishes the call before it.
  void Admit() {
    std::tie(admit_ctx_, admit_cancel_) = deps_.tasks.Context()
                                              .With("module", std::string(kText.module))
                                              .With("projectId", ShortId(meta_.project_id))
                                              .WithTimeout(deps_.admit_limit)
                                              .WithCancel();
    if (!Spawn(deps_.tasks, deps_.runtime.Executor(), admit_ctx_, Admission(),
               "start stream admission")) {
      this->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "the service is stopping"));
    }
  }

  asio::awaitable<void> Admission() {
    Result<InstanceInfo> instance = Fail(Error("no instance record"));
    try {
      instance = co_await Lookup(admit_ctx_);
    } catch (...) {
      instance = Fail(Error(ExceptionText(std::current_exception())));
    }
    if (instance && admit_ctx_.Done()) {
      instance = Fail(Error("stream cancelled while it was admitted"));
    }
    if (!instance) {
      std::string refused = fmt::format("查询实例错误,{}", instance.error().Text());
      log::Error(ctx_, "{}, service {}", refused, ShortId(meta_.service_id));
      this->Finish(grpc::Status(grpc::StatusCode::UNKNOWN, refused));
      co_return;
    }
    group_id_ = instance->group_id;
    // Once registered the stream may end and the reactor go at any moment: copies first.
    const StreamDeps& deps = deps_;
    const MetaData meta = meta_;
    const std::string group_id = group_id_;
    Register();
    SpawnReload(deps, meta, group_id, false);
  }

  void OnCancel() override {
    if constexpr (K == StreamKind::kStart) admit_cancel_.Cancel();
  }

  asio::awaitable<Result<InstanceInfo>> Lookup(Ctx ctx) {
    co_return co_await deps_.instances.Find(std::move(ctx), meta_.project_id, meta_.service_id);
  }

  // The stream's read side ended: the process closed it, went away or was taken over. Its entry
  // goes, the sender refuses further sends and fails what is queued, and then every request
  // already sent on it fails at once (ErrDriverGone) rather than waiting out its time limit: no
  // result can come on this stream any more. In that order, so that a send racing the end either
  // fails itself or is queued and failed, or written and failed here.
  void End() {
    log::Debug(ctx_, "{}{}{}", kText.close_prefix, ShortId(meta_.service_id), kText.close_suffix);
    deps_.registry.template DeleteService<K>(meta_.project_id, meta_.service_id, entry_.get(),
                                             sender_.get());
    if constexpr (K == StreamKind::kStart) SpawnReload(deps_, meta_, group_id_, true);
    grpc::Status status = context_->IsCancelled()
                              ? grpc::Status(grpc::StatusCode::CANCELLED, "stream cancelled")
                              : grpc::Status::OK;
    auto sender = sender_;
    ServicePtr entry = std::move(entry_);
    PendingTable<In>* pending = pending_;
    const Ctx log_ctx = ctx_;
    const std::string service_id = meta_.service_id;
    sender->Close(std::move(status));  // may finish the call: nothing of `this` after it
    std::size_t failed = pending->FailStream(sender.get(), ErrDriverGone());
    if (failed > 0) {
      log::Warn(log_ctx, "{}{}: the stream ended with {} requests waiting; they fail at once",
                kText.close_prefix, ShortId(service_id), failed);
    }
  }

  const StreamDeps& deps_;
  grpc::CallbackServerContext* const context_;
  MetaData meta_;
  Ctx ctx_;
  Ctx admit_ctx_;  // start stream: the admission's own, cancelled from OnCancel
  CancelHandle admit_cancel_;
  std::string group_id_;
  std::shared_ptr<ReactorSender<In, Out>> sender_;
  Ctx::Registration stopping_;  // ends the stream when ctx_ is cancelled
  ServicePtr entry_;
  PendingTable<In>* pending_ = nullptr;
  In in_;
};

}  // namespace

template <StreamKind K>
StreamReactorOf<K>* NewStreamReactor(const StreamDeps& deps, grpc::CallbackServerContext* context) {
  return new StreamReactor<K>(deps, context);
}

template StreamReactorOf<StreamKind::kSchema>* NewStreamReactor<StreamKind::kSchema>(
    const StreamDeps&, grpc::CallbackServerContext*);
template StreamReactorOf<StreamKind::kStart>* NewStreamReactor<StreamKind::kStart>(
    const StreamDeps&, grpc::CallbackServerContext*);
template StreamReactorOf<StreamKind::kRun>* NewStreamReactor<StreamKind::kRun>(
    const StreamDeps&, grpc::CallbackServerContext*);
template StreamReactorOf<StreamKind::kWriteTag>* NewStreamReactor<StreamKind::kWriteTag>(
    const StreamDeps&, grpc::CallbackServerContext*);
template StreamReactorOf<StreamKind::kBatchRun>* NewStreamReactor<StreamKind::kBatchRun>(
    const StreamDeps&, grpc::CallbackServerContext*);
template StreamReactorOf<StreamKind::kDebug>* NewStreamReactor<StreamKind::kDebug>(
    const StreamDeps&, grpc::CallbackServerContext*);
template StreamReactorOf<StreamKind::kHttpProxy>* NewStreamReactor<StreamKind::kHttpProxy>(
    const StreamDeps&, grpc::CallbackServerContext*);

std::int64_t LiveStreams() { return live_streams.load(std::memory_order_relaxed); }

}  // namespace zolvex::link
