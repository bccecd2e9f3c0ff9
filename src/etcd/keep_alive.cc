// The lease keep-alive stream: a bidi reactor fed by a timer on the client's timer thread.
//
// The timer chain holds the call open (AddHold): a tick may start a write at any moment, which is
// only allowed before OnDone. Whoever stops the stream cancels the timer; the tick that sees the
// stop releases the hold, and OnDone follows once reads and writes have drained.
//
// The reactor owns itself: the KeepAlive handed out is a handle whose destruction cancels the
// stream without waiting (it may run on an io thread). Whichever of the handle's release and
// OnDone comes last deletes the reactor; the reactor's last act tells the client it is gone.

#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <optional>

#include "etcd/client_impl.h"

namespace zolvex::etcd {

namespace {

using Clock = std::chrono::steady_clock;

class KeepAliveStream final : public grpc::ClientBidiReactor<etcdserverpb::LeaseKeepAliveRequest,
                                                             etcdserverpb::LeaseKeepAliveResponse> {
 public:
  KeepAliveStream(ClientImpl& client, Lease lease, Client::LossCallback on_lost)
      : client_(client),
        lease_id_(lease.id),
        ttl_(std::max(lease.ttl, std::chrono::seconds(1))),
        on_lost_(std::move(on_lost)),
        timer_(std::in_place, client.Timers()) {
    client_.StreamOpened();
  }

  ~KeepAliveStream() override {
    // The call's last reference and the timer go before the client may release the channel and
    // its timers; telling the client is the last touch of it.
    context_.reset();
    timer_.reset();
    client_.StreamClosed();
  }

  // The handle is gone: stop, and delete the reactor unless OnDone is still to come.
  void Release() {
    Cancel();
    if (last_.Arrive()) delete this;
  }

  void Start() {
    auto conn = client_.CurrentConn();
    PrepareContext(*context_, nullptr, client_.Token());
    conn->lease->async()->LeaseKeepAlive(context_.get(), this);
    req_.set_id(lease_id_);
    AddHold();
    {
      std::lock_guard lock(mu_);
      last_answer_ = Clock::now();
      awaiting_ = writing_ = true;
      ArmLocked();
    }
    StartWrite(&req_);
    StartRead(&resp_);
    StartCall();
  }

  void Cancel() {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
      StopLocked();
    }
    context_->TryCancel();
  }

 private:
  std::chrono::milliseconds Interval() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(ttl_) / 3;
  }

  void ArmLocked() {
    timer_->expires_after(Interval());
    timer_->async_wait([this](const boost::system::error_code& ec) { Tick(ec); });
  }

  void StopLocked() {
    stopping_ = true;
    timer_->cancel();
  }

  // Timer thread. Sends the next keep-alive once the previous one was answered; gives up when no
  // answer came within the TTL (the lease may be gone on the server by then).
  void Tick(const boost::system::error_code& ec) {
    std::unique_lock lock(mu_);
    if (ec || stopping_) {
      lock.unlock();
      RemoveHold();  // last touch of `this` on this path: OnDone may follow at once
      return;
    }
    if (awaiting_ && Clock::now() - last_answer_ > ttl_) {
      if (!loss_) {
        loss_ = Errorf("etcd lease {}: no keep-alive answer within {}s", lease_id_, ttl_.count());
      }
      stopping_ = true;
      lock.unlock();
      context_->TryCancel();
      RemoveHold();
      return;
    }
    bool write = !awaiting_ && !writing_;
    if (write) awaiting_ = writing_ = true;
    ArmLocked();
    lock.unlock();
    if (write) StartWrite(&req_);
  }

  void OnWriteDone(bool /*ok*/) override {
    std::lock_guard lock(mu_);
    writing_ = false;
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // The stream has ended; OnDone reports why once the timer lets go.
      std::lock_guard lock(mu_);
      StopLocked();
      return;
    }
    bool lost = resp_.ttl() <= 0;
    {
      std::lock_guard lock(mu_);
      if (lost) {
        if (!loss_) loss_ = Errorf("etcd lease {}: lease expired or not found", lease_id_);
        StopLocked();
      } else {
        ttl_ = std::chrono::seconds(resp_.ttl());
        last_answer_ = Clock::now();
        awaiting_ = false;
      }
    }
    if (lost) {
      context_->TryCancel();
      return;
    }
    StartRead(&resp_);
  }

  void OnDone(const grpc::Status& status) override {
    std::optional<Error> loss;
    Client::LossCallback report;
    {
      std::lock_guard lock(mu_);
      if (!cancelled_) {
        if (loss_) {
          loss = std::move(loss_);
        } else if (status.ok()) {
          loss = Errorf("etcd lease {}: keep-alive stream closed by the server", lease_id_);
        } else {
          loss = RpcError(fmt::format("lease {} keep-alive", lease_id_), status);
        }
        report = std::move(on_lost_);
      }
    }
    if (report) report(*loss);
    if (last_.Arrive()) delete this;
  }

  ClientImpl& client_;
  const std::int64_t lease_id_;
  std::unique_ptr<grpc::ClientContext> context_ = std::make_unique<grpc::ClientContext>();
  etcdserverpb::LeaseKeepAliveRequest req_;
  etcdserverpb::LeaseKeepAliveResponse resp_;

  std::mutex mu_;
  std::chrono::seconds ttl_;
  Client::LossCallback on_lost_;
  std::optional<asio::steady_timer> timer_;  // touched under mu_ only
  Clock::time_point last_answer_;
  bool awaiting_ = false;   // a keep-alive was sent and not yet answered
  bool writing_ = false;    // a write is under way
  bool stopping_ = false;   // no tick re-arms the timer any more
  bool cancelled_ = false;  // stopped by Cancel or the destructor: nothing is reported
  LastOfTwo last_;          // the handle's release and OnDone
  std::optional<Error> loss_;
};

}  // namespace

std::unique_ptr<KeepAlive> ClientImpl::StartKeepAlive(Lease lease, LossCallback on_lost) {
  auto* stream = new KeepAliveStream(*this, lease, std::move(on_lost));
  auto handle = std::make_unique<StreamHandle<KeepAlive, KeepAliveStream>>(stream);
  stream->Start();
  return handle;
}

}  // namespace zolvex::etcd
