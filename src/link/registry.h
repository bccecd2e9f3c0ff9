#pragma once

// The connection registry: which driver processes are connected right now, per project and service
// id, with the open streams of each process and, per stream kind, the requests waiting for a
// result. Nothing here is persisted; the registry fills again as drivers reconnect.
//
//   ProjectService   project id -> DriverService   (created on first use, never removed)
//   DriverService    service id -> Service         (one entry per connected driver process)
//   Service          seven stream slots, seven pending tables, the identity it was created with
//
// Every class is thread-safe. Each map has its own lock, taken exclusively by every operation on
// it; the stream slots of a Service are read under the read side of its lock. Where two locks are
// held the order is ProjectService, then DriverService, then Service. No registry lock is held
// while a result is delivered or while anybody waits for a driver.
//
// Pulls in the generated protobuf messages and Boost.Asio (through PendingTable): for the driver
// link and the modules that talk to drivers.

#include <cstddef>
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
#include "link/metadata.h"
#include "link/pending_table.h"
#include "link/stream_kind.h"
#include "link/stream_sender.h"

namespace zolvex::link {

// Status 400, code 130010012, "未找到运行的驱动服务": no connected process matches.
const Error& ErrServiceNotFound();

// The identity as the log lines show it: {ProjectId:p DriverId:d DriverName:n ServiceId:s}.
std::string MetaText(const MetaData& meta);

// A connected driver type as the listing shows it: "id" (driver id) and "name" (driver name).
struct Driver {
  std::string id;
  std::string name;
  bool operator==(const Driver&) const = default;
};
void to_json(nlohmann::ordered_json& json, const Driver& value);
void to_json(nlohmann::ordered_json& json, const MetaData& value);

template <StreamKind K>
using SenderOf = std::shared_ptr<StreamSender<RequestOf<K>>>;

// One connected driver process. Its identity never changes; it always has all seven pending
// tables.
class Service {
 public:
  explicit Service(MetaData meta) : meta_(std::move(meta)) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const MetaData& Meta() const { return meta_; }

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
  Slots slots_;
};

// The public form of an entry: {"Deadline": "0001-01-01T00:00:00Z", "Meta": {...}}. The deadline
// is part of the form only; nothing sets it.
void to_json(nlohmann::ordered_json& json, const Service& value);

using ServicePtr = std::shared_ptr<Service>;

// The connected processes of one project.
class DriverService {
 public:
  DriverService() = default;
  DriverService(const DriverService&) = delete;
  DriverService& operator=(const DriverService&) = delete;

  // Finds the entry of meta.service_id or creates it with this identity, puts `stream` into its
  // slot of kind K and returns the entry.
  template <StreamKind K>
  ServicePtr AddStream(const MetaData& meta, SenderOf<K> stream) {
    std::lock_guard lock(mu_);
    ServicePtr& entry = services_[meta.service_id];
    if (!entry) entry = std::make_shared<Service>(meta);
    entry->AddStream<K>(std::move(stream));
    return entry;
  }
  ServicePtr AddSchemaStreamServer(const MetaData& m, SenderOf<StreamKind::kSchema> s) {
    return AddStream<StreamKind::kSchema>(m, std::move(s));
  }
  ServicePtr AddStartStreamServer(const MetaData& m, SenderOf<StreamKind::kStart> s) {
    return AddStream<StreamKind::kStart>(m, std::move(s));
  }
  ServicePtr AddRunStreamServer(const MetaData& m, SenderOf<StreamKind::kRun> s) {
    return AddStream<StreamKind::kRun>(m, std::move(s));
  }
  ServicePtr AddWriteTagStreamServer(const MetaData& m, SenderOf<StreamKind::kWriteTag> s) {
    return AddStream<StreamKind::kWriteTag>(m, std::move(s));
  }
  ServicePtr AddBatchRunStreamServer(const MetaData& m, SenderOf<StreamKind::kBatchRun> s) {
    return AddStream<StreamKind::kBatchRun>(m, std::move(s));
  }
  ServicePtr AddDebugStreamServer(const MetaData& m, SenderOf<StreamKind::kDebug> s) {
    return AddStream<StreamKind::kDebug>(m, std::move(s));
  }
  ServicePtr AddHttpProxyStreamServer(const MetaData& m, SenderOf<StreamKind::kHttpProxy> s) {
    return AddStream<StreamKind::kHttpProxy>(m, std::move(s));
  }

  // Removes the entry of `service_id` if present.
  void DeleteService(const std::string& service_id);
  // Removes the entry of `service_id` only while it is `expected` (a stream of a process that has
  // since connected again must not remove the new entry). True when removed.
  bool DeleteService(const std::string& service_id, const Service* expected);

  // The entry of `service_id`, or ErrServiceNotFound().
  Result<ServicePtr> GetServiceById(const std::string& service_id);
  // Any one entry whose identity has this project and driver id (no defined order), or
  // ErrServiceNotFound(). Writes the debug line "查询驱动服务,项目:%s,驱动:%s".
  Result<ServicePtr> GetService(const Ctx& ctx, const std::string& project_id,
                                const std::string& driver_id);
  // One item per entry of the project (duplicates included), in no defined order.
  std::vector<Driver> Drivers(const std::string& project_id);
  // Every entry (the project id only goes into the debug line "查询驱动服务,项目:%s").
  std::vector<ServicePtr> DriverServices(const Ctx& ctx, const std::string& project_id);
  // The service ids present.
  std::vector<std::string> Services();
  // A copy of the map, taken under the lock.
  std::unordered_map<std::string, ServicePtr> ServiceMap();
  std::size_t Size();

 private:
  std::mutex mu_;
  std::unordered_map<std::string, ServicePtr> services_;
};

// The registry of every project.
class ProjectService {
 public:
  ProjectService() = default;
  ProjectService(const ProjectService&) = delete;
  ProjectService& operator=(const ProjectService&) = delete;

  // The project's registry, created empty on first use. The reference stays valid for the life
  // of this object.
  DriverService& Get(const std::string& project_id);
  // Every entry with `service_id`, in any project (normally zero or one).
  std::vector<ServicePtr> GetService(const std::string& service_id);

  // Totals over all projects, for counting what is left behind.
  std::size_t ServiceCount();
  std::size_t PendingCount();

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<DriverService>> projects_;
};

}  // namespace zolvex::link
