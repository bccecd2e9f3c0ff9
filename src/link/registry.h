#pragma once

// The connection registry: which driver processes are connected right now, per project and service
// id, with the open streams of each process and, per stream kind, the requests waiting for a
// result. Nothing here is persisted; the registry fills again as drivers reconnect.
//
//   ProjectService   project id -> service id -> Service  (a project from its first entry to its
//                    last; one entry per connected driver process)
//   Service          seven stream slots, seven pending tables, the identity it was created with
//
// Every class is thread-safe. Each map has its own lock, taken exclusively by every operation on
// it; the stream slots of a Service are read under the read side of its lock. Where two locks are
// held the order is ProjectService, then DriverService, then Service. No registry lock is held
// while a result is delivered or while anybody waits for a driver.
//
// Pulls in the generated protobuf messages and Boost.Asio (through PendingTable): private to the
// driver link.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/ctx.h"
#include "common/error.h"
#include "link/driver_link.h"
#include "link/identity.h"
#include "link/pending_table.h"
#include "link/stream_kind.h"
#include "link/stream_sender.h"

namespace zolvex::link {

// Status 400, code 130010012, "未找到运行的驱动服务": no connected process matches.
const Error& ErrServiceNotFound();
// Status 400, code 130010012, "驱动流已结束": the stream a request went out on ended before its
// result came (the process went away, or connected again elsewhere).
const Error& ErrDriverGone();

// The identity as the log lines show it: {ProjectId:p DriverId:d DriverName:n ServiceId:s}, the
// ids cut to a short prefix.
std::string MetaText(const MetaData& meta);

template <StreamKind K>
using SenderOf = std::shared_ptr<StreamSender<RequestOf<K>>>;

// One connected driver process. Its identity never changes; it always has all seven pending
// tables.
class Service {
 public:
  // `peer`: the connection whose streams this entry holds (gRPC's peer text, unique per
  // connection).
  Service(MetaData meta, std::string peer) : meta_(std::move(meta)), peer_(std::move(peer)) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const MetaData& Meta() const { return meta_; }
  const std::string& Peer() const { return peer_; }

  // Puts `stream` into the slot of kind K (replacing a stream there) and returns the kind's
  // pending table.
  template <StreamKind K>
  PendingTable<ResultOf<K>>& AddStream(SenderOf<K> stream) {
    std::unique_lock lock(mu_);
    SlotOf<K>().stream = std::move(stream);
    return SlotOf<K>().pending;
  }

  // The stream of kind K; null when none is open.
  template <StreamKind K>
  SenderOf<K> Stream() const {
    std::shared_lock lock(mu_);
    return SlotOf<K>().stream;
  }

  template <StreamKind K>
  PendingTable<ResultOf<K>>& Pending() {
    return SlotOf<K>().pending;
  }

  // True while `stream` is the stream of kind K of this entry.
  template <StreamKind K>
  bool Holds(const StreamSender<RequestOf<K>>* stream) const {
    std::shared_lock lock(mu_);
    return SlotOf<K>().stream.get() == stream;
  }

  // Ends every open stream of the entry with `reason` (another connection took it over).
  void AbortStreams(const std::string& reason);

  // Waiting requests over all kinds.
  std::size_t PendingCount() const;

 private:
  template <StreamKind K>
  struct Slot {
    SenderOf<K> stream;
    PendingTable<ResultOf<K>> pending;
  };
  using Slots =
      std::tuple<Slot<StreamKind::kSchema>, Slot<StreamKind::kStart>, Slot<StreamKind::kRun>,
                 Slot<StreamKind::kWriteTag>, Slot<StreamKind::kBatchRun>, Slot<StreamKind::kDebug>,
                 Slot<StreamKind::kHttpProxy>>;

  template <StreamKind K>
  Slot<K>& SlotOf() {
    return std::get<static_cast<std::size_t>(K)>(slots_);
  }
  template <StreamKind K>
  const Slot<K>& SlotOf() const {
    return std::get<static_cast<std::size_t>(K)>(slots_);
  }

  mutable std::shared_mutex mu_;
  const MetaData meta_;
  const std::string peer_;
  Slots slots_;
};

using ServicePtr = std::shared_ptr<Service>;

// The connected processes of every project. A project is listed from its first entry until its
// last entry goes; lookups never create anything.
class ProjectService {
 public:
  ProjectService() = default;
  ProjectService(const ProjectService&) = delete;
  ProjectService& operator=(const ProjectService&) = delete;

  struct Admitted {
    ServicePtr entry;     // the entry the stream is now in
    ServicePtr replaced;  // the entry of another connection it replaced, whose streams must end
  };

  // Puts `stream`, which arrived on connection `peer`, into the slot of kind K of the entry of
  // meta.service_id in meta.project_id. The entry is created with this identity when there is
  // none. The streams of an entry belong to one connection: an entry held by another connection
  // is replaced whole by a new one (a restarted process gets in at once, before its old
  // connection is found dead), and the caller ends the replaced entry's streams, outside any
  // registry lock.
  template <StreamKind K>
  Admitted AddStream(const MetaData& meta, const std::string& peer, SenderOf<K> stream) {
    Admitted out;
    std::lock_guard lock(mu_);
    std::shared_ptr<DriverService>& project = projects_[meta.project_id];
    if (!project) project = std::make_shared<DriverService>();
    std::lock_guard services_lock(project->mu);
    ServicePtr& entry = project->services[meta.service_id];
    if (entry && entry->Peer() != peer) out.replaced = std::exchange(entry, nullptr);
    if (!entry) entry = std::make_shared<Service>(meta, peer);
    entry->AddStream<K>(std::move(stream));
    out.entry = entry;
    return out;
  }

  // Removes the entry of `service_id` in `project_id` only while it is `expected` and `stream` is
  // still its stream of kind K: a stream that ends removes only an entry that is still its own
  // (not one its process made since, nor one another connection took over, nor one where a newer
  // stream of its kind replaced it). The project goes with its last entry. True when removed.
  template <StreamKind K>
  bool DeleteService(const std::string& project_id, const std::string& service_id,
                     const Service* expected, const StreamSender<RequestOf<K>>* stream) {
    return DeleteIf(project_id, service_id, expected,
                    [stream](const Service& entry) { return entry.Holds<K>(stream); });
  }

  // The entry of `service_id` in `project_id`, or ErrServiceNotFound().
  Result<ServicePtr> GetServiceById(const std::string& project_id, const std::string& service_id);
  // Any one entry of the project whose identity has this driver id (no defined order), or
  // ErrServiceNotFound(). Writes the debug line "查询驱动服务,项目:%s,驱动:%s".
  Result<ServicePtr> GetService(const Ctx& ctx, const std::string& project_id,
                                const std::string& driver_id);
  // One item per entry of the project (duplicates included), in no defined order.
  std::vector<DriverInfo> Drivers(const std::string& project_id);
  // Every entry of the project (debug line "查询驱动服务,项目:%s").
  std::vector<ServicePtr> DriverServices(const Ctx& ctx, const std::string& project_id);
  // Every entry with `service_id`, in any project (normally zero or one).
  std::vector<ServicePtr> GetService(const std::string& service_id);

  // Totals, for counting what is left behind.
  std::size_t ProjectCount();
  std::size_t ServiceCount();
  std::size_t PendingCount();

 private:
  // The entries of one project, with their own lock so that lookups in different projects do
  // not wait for each other. Entries are added and removed only under the lock of the project
  // map as well, so that an emptied project can go without racing an addition.
  struct DriverService {
    std::mutex mu;
    std::unordered_map<std::string, ServicePtr> services;
  };

  std::shared_ptr<DriverService> Find(const std::string& project_id);
  bool DeleteIf(const std::string& project_id, const std::string& service_id,
                const Service* expected, const std::function<bool(const Service&)>& still_own);
  std::vector<ServicePtr> Entries(const std::string& project_id);

  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<DriverService>> projects_;
};

}  // namespace zolvex::link
