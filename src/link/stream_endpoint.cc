#include "link/stream_endpoint.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <list>
#include <mutex>
#include <vector>

#include "grpc/status_error.h"
#include "grpc/unary_impl.h"
#include "link/metadata.h"
#include "log/log.h"

namespace zolvex::link {
namespace {

std::atomic<std::int64_t> live_streams{0};

const Error& ErrStreamEnded() {
  static const Error error("驱动流已结束");
  return error;
}
const Error& ErrWriteFailed() {
  static const Error error("写入驱动流失败");
  return error;
}

grpc::Status ToGrpcStatus(const Error& error) {
  auto code = grpcsrv::StatusCodeOf(error);
  return grpc::Status(code ? static_cast<grpc::StatusCode>(*code) : grpc::StatusCode::UNKNOWN,
                      error.Text());
}

// The sending side of a stream: a queue of messages written one at a time through the reactor.
// Shared by the reactor and the registry; outlives the reactor's use of it. Once closed it accepts
// nothing and never touches the reactor again.
template <class In, class Out>
class ReactorSender final : public StreamSender<Out> {
 public:
  using Reactor = grpc::ServerBidiReactor<In, Out>;
  using Failed = typename StreamSender<Out>::Failed;

  explicit ReactorSender(Reactor* reactor) : reactor_(reactor) {}

  Status Send(Out message, Failed failed) override {
    std::unique_lock lock(mu_);
    if (closed_) return Fail(ErrStreamEnded());
    queue_.push_back({std::move(message), std::move(failed)});
    if (writing_) return {};
    writing_ = true;
    const Out* next = &queue_.front().message;
    lock.unlock();
    // The reactor is not finished while a write is in flight (Close defers Finish), so it is
    // still there.
    reactor_->StartWrite(next);
    return {};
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
      } else {
        writing_ = false;
      }
    }
    if (failed) failed(ErrWriteFailed());
    for (Failed& f : dropped) f(ErrStreamEnded());
    if (next) reactor_->StartWrite(next);
    if (finish) reactor_->Finish(status_);
  }

  // Refuses further sends, fails the queued ones and finishes the call with `status`, at once or
  // when the write in flight is done. Called once, by the reactor. The reactor may be gone when
  // this returns.
  void Close(grpc::Status status) {
    std::vector<Failed> dropped;
    bool finish = false;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      status_ = std::move(status);
      dropped = DrainLocked();
      if (writing_) {
        finish_pending_ = true;
      } else {
        finish = true;
      }
    }
    for (Failed& f : dropped) f(ErrStreamEnded());
    if (finish) reactor_->Finish(status_);
  }

 private:
  struct Entry {
    Out message;
    Failed failed;
  };

  // Takes the queued messages that are not being written.
  std::vector<Failed> DrainLocked() {
    std::vector<Failed> out;
    std::size_t keep = writing_ ? 1 : 0;
    while (queue_.size() > keep) {
      if (queue_.back().failed) out.push_back(std::move(queue_.back().failed));
      queue_.pop_back();
    }
    return out;
  }

  Reactor* const reactor_;
  std::mutex mu_;
  // A list rather than a deque: an idle stream (most of them, most of the time) then holds no
  // queue storage at all, where an empty deque keeps a 512-byte block per stream.
  std::list<Entry> queue_;
  bool writing_ = false;
  bool closed_ = false;
  bool finish_pending_ = false;
  grpc::Status status_;
};

// Reloads a start stream's group in the background; failures are logged.
asio::awaitable<void> ReloadGroup(GroupReloader& reloader, std::string project_id,
                                  std::string group_id, std::string service_id, bool after_close) {
  Ctx ctx = Ctx().With("module", "驱动重载").With("projectId", project_id);
  Status reloaded = co_await reloader.Reload(ctx, "grpc", project_id, group_id);
  if (reloaded) co_return;
  if (after_close) {
    log::Error(ctx, "清空start {} 缓存流后,重载配置错误, {}", service_id, reloaded.error().Text());
  } else {
    log::Error(ctx, "start steam conn {},reload数据错误,{}", service_id, reloaded.error().Text());
  }
}

void SpawnReload(const StreamDeps& deps, const MetaData& meta, const std::string& group_id,
                 bool after_close) {
  asio::co_spawn(
      deps.runtime.Executor(),
      ReloadGroup(deps.reloader, meta.project_id, group_id, meta.service_id, after_close),
      [service_id = meta.service_id](std::exception_ptr failure) {
        if (!failure) return;
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          log::Error(Ctx().With("module", "驱动重载"), "reload of {} failed: {}", service_id,
                     e.what());
        } catch (...) {
          log::Error(Ctx().With("module", "驱动重载"), "reload of {} failed", service_id);
        }
      });
}

template <StreamKind K>
class StreamReactor final : public StreamReactorOf<K> {
 public:
  using In = ResultOf<K>;
  using Out = RequestOf<K>;

  StreamReactor(const StreamDeps& deps, grpc::CallbackServerContext* context)
      : deps_(deps), context_(context) {
    live_streams.fetch_add(1, std::memory_order_relaxed);
    auto meta = GetMetaData(grpcsrv::ClientMetadata(*context));
    if (!meta) {
      this->Finish(ToGrpcStatus(meta.error()));
      return;
    }
    meta_ = std::move(*meta);
    ctx_ = Ctx().With("module", std::string(kText.module)).With("projectId", meta_.project_id);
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
    pending_->Result(std::move(in_));
    in_.Clear();
    this->StartRead(&in_);
  }

  void OnWriteDone(bool ok) override {
    auto sender = sender_;  // the reactor may be deleted inside WriteDone
    sender->WriteDone(ok);
  }

  void OnDone() override {
    live_streams.fetch_sub(1, std::memory_order_relaxed);
    delete this;
  }

 private:
  static constexpr KindText kText = TextOf(K);

  void Register() {
    sender_ = std::make_shared<ReactorSender<In, Out>>(this);
    entry_ = deps_.registry.Get(meta_.project_id).template AddStream<K>(meta_, sender_);
    pending_ = &entry_->template Pending<K>();
    this->StartRead(&in_);
  }

  // Start stream: the instance record first, on the Runtime (the lookup may wait on a database).
  void Admit() {
    asio::co_spawn(deps_.runtime.Executor(), Lookup(),
                   [this](std::exception_ptr failure, Result<InstanceInfo> instance) {
                     if (failure) {
                       instance = Fail(Error("instance lookup failed"));
                     }
                     if (!instance) {
                       Error refused =
                           WrapText(instance.error(),
                                    fmt::format("查询实例错误,{}", instance.error().Text()));
                       this->Finish(grpc::Status(grpc::StatusCode::UNKNOWN, refused.Text()));
                       return;
                     }
                     group_id_ = instance->group_id;
                     Register();
                     SpawnReload(deps_, meta_, group_id_, false);
                   });
  }

  asio::awaitable<Result<InstanceInfo>> Lookup() {
    co_return co_await deps_.instances.Find(ctx_, meta_.project_id, meta_.service_id);
  }

  void End() {
    log::Debug(ctx_, "{}{}{}", kText.close_prefix, meta_.service_id, kText.close_suffix);
    deps_.registry.Get(meta_.project_id).DeleteService(meta_.service_id, entry_.get());
    if constexpr (K == StreamKind::kStart) SpawnReload(deps_, meta_, group_id_, true);
    grpc::Status status = context_->IsCancelled()
                              ? grpc::Status(grpc::StatusCode::CANCELLED, "stream cancelled")
                              : grpc::Status::OK;
    auto sender = sender_;
    entry_.reset();
    sender->Close(std::move(status));  // may finish the call: nothing of `this` after it
  }

  const StreamDeps& deps_;
  grpc::CallbackServerContext* const context_;
  MetaData meta_;
  Ctx ctx_;
  std::string group_id_;
  std::shared_ptr<ReactorSender<In, Out>> sender_;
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
