// The watch stream: one stream per watch, one create request written at the start, then reads
// until the server cancels the watch, the stream fails, or the owner cancels it. The send side is
// never closed: the server ends the whole stream when it is.
//
// The reactor owns itself: the Watch handed out is a handle whose destruction cancels the stream
// without waiting (it may run on an io thread). Whichever of the handle's release and OnDone comes
// last deletes the reactor; the reactor's last act tells the client it is gone.

#include <mutex>
#include <optional>

#include "etcd/client_impl.h"
#include "etcd/range.h"

namespace zolvex::etcd {

namespace {

Event FromProto(const mvccpb::Event& e, bool with_prev) {
  Event out;
  out.type = e.type() == mvccpb::Event::DELETE ? Event::Type::kDelete : Event::Type::kPut;
  out.kv = etcd::FromProto(e.kv());
  // The server sends an empty prev_kv when the key did not exist before.
  if (with_prev && e.has_prev_kv() && !e.prev_kv().key().empty()) {
    out.prev_kv = etcd::FromProto(e.prev_kv());
  }
  return out;
}

class WatchStream final
    : public grpc::ClientBidiReactor<etcdserverpb::WatchRequest, etcdserverpb::WatchResponse> {
 public:
  WatchStream(ClientImpl& client, std::string key, WatchOptions options,
              Client::EventsCallback on_events, Client::EndCallback on_end)
      : client_(client),
        key_(std::move(key)),
        options_(options),
        on_events_(std::move(on_events)),
        on_end_(std::move(on_end)) {
    client_.StreamOpened();
  }

  ~WatchStream() override {
    // The call's last reference goes before the client may release the channel; telling the
    // client is the last touch of it.
    context_.reset();
    client_.StreamClosed();
  }

  // The handle is gone: end the watch, and delete the reactor unless OnDone is still to come.
  void Release() {
    Cancel();
    if (last_.Arrive()) delete this;
  }

  void Start() {
    auto conn = client_.CurrentConn();
    PrepareContext(*context_, nullptr, client_.Token());
    conn->watch->async()->Watch(context_.get(), this);
    auto* create = req_.mutable_create_request();
    std::string key = key_;
    if (options_.prefix) {
      create->set_range_end(PrefixEnd(key));
      if (key.empty()) key.assign(1, '\0');
    }
    create->set_key(std::move(key));
    create->set_start_revision(options_.start_revision);
    create->set_prev_kv(options_.prev_kv);
    StartWrite(&req_);
    StartRead(&resp_);
    StartCall();
  }

  void Cancel() {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    context_->TryCancel();
  }

 private:
  void OnReadDone(bool ok) override {
    if (!ok) return;  // the stream has ended: OnDone says why
    if (resp_.canceled()) {
      {
        std::lock_guard lock(mu_);
        end_ = CancelReason();
      }
      context_->TryCancel();
      return;
    }
    if (resp_.events_size() > 0) {
      std::vector<Event> events;
      events.reserve(resp_.events_size());
      for (const auto& e : resp_.events()) events.push_back(FromProto(e, options_.prev_kv));
      bool deliver;
      {
        std::lock_guard lock(mu_);
        deliver = !cancelled_;
      }
      if (deliver) on_events_(std::move(events));
    }
    StartRead(&resp_);
  }

  Error CancelReason() const {
    if (resp_.compact_revision() > 0) {
      return Errorf("etcd watch {}: required revision has been compacted (compacted up to {})",
                    key_, resp_.compact_revision());
    }
    if (!resp_.cancel_reason().empty()) {
      return Errorf("etcd watch {}: {}", key_, resp_.cancel_reason());
    }
    return Errorf("etcd watch {}: cancelled by the server", key_);
  }

  void OnDone(const grpc::Status& status) override {
    std::optional<Error> end;
    Client::EndCallback report;
    {
      std::lock_guard lock(mu_);
      if (!cancelled_) {
        if (end_) {
          end = std::move(end_);
        } else if (status.ok()) {
          end = Errorf("etcd watch {}: stream closed by the server", key_);
        } else {
          end = RpcError(fmt::format("watch {}", key_), status);
        }
        report = std::move(on_end_);
      }
    }
    if (report) report(*end);
    if (last_.Arrive()) delete this;
  }

  ClientImpl& client_;
  const std::string key_;
  const WatchOptions options_;
  Client::EventsCallback on_events_;
  std::unique_ptr<grpc::ClientContext> context_ = std::make_unique<grpc::ClientContext>();
  etcdserverpb::WatchRequest req_;
  etcdserverpb::WatchResponse resp_;

  std::mutex mu_;
  Client::EndCallback on_end_;
  bool cancelled_ = false;  // by Cancel or the destructor: nothing more is delivered or reported
  LastOfTwo last_;          // the handle's release and OnDone
  std::optional<Error> end_;
};

}  // namespace

std::unique_ptr<Watch> ClientImpl::StartWatch(std::string key, WatchOptions options,
                                              EventsCallback on_events, EndCallback on_end) {
  auto* stream =
      new WatchStream(*this, std::move(key), options, std::move(on_events), std::move(on_end));
  auto handle = std::make_unique<StreamHandle<Watch, WatchStream>>(stream);
  stream->Start();
  return handle;
}

}  // namespace zolvex::etcd
