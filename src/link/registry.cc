/*
 * Keeps track of connected driver processes by project and service id, and answers lookups and
 * counts over them. Lookups in one project copy a shared pointer to its map under the outer lock,
 * then search under the project's own lock. Removal and the searches across projects hold the
 * outer lock throughout. Entries are handed out as shared pointers, so a caller can go on using
 * one that has since been removed.
 */
#include "link/registry.h"

#include <fmt/format.h>

#include "link/metadata.h"
#include "log/log.h"

namespace zolvex::link {

// Built on first use, which the language makes thread-safe, and kept for the rest of the program,
// so the reference stays valid.
const Error& ErrServiceNotFound() {
  static const Error error = New400Response(kCodeServiceNotFound, "未找到运行的驱动服务");
  return error;
}

// Has the same code as ErrServiceNotFound(), so only the text tells the two apart.
const Error& ErrDriverGone() {
  static const Error error = New400Response(kCodeServiceNotFound, "驱动流已结束");
  return error;
}

std::string MetaText(const MetaData& meta) {
  // Doubled braces print as single ones, giving for example "{ProjectId:proj-1 DriverId:modbus
  // ...}".
  return fmt::format("{{ProjectId:{} DriverId:{} DriverName:{} ServiceId:{}}}",
                     ShortId(meta.project_id), ShortId(meta.driver_id), ShortId(meta.driver_name),
                     ShortId(meta.service_id));
}

std::size_t Service::PendingCount() const {
  // Takes no lock of the Service: the tuple's shape is fixed and each table locks itself. The
  // tables are read one after another, so the sum is not a single instant's total while requests
  // come and go.
  return std::apply([](const auto&... slot) { return (slot.pending.Size() + ...); }, slots_);
}

void Service::AbortStreams(const std::string& reason) {
  std::apply(
      [&](auto&... slot) {
        (
            [&] {
              // The pointer is copied under the lock and Abort runs after it is released, so
              // whatever Abort sets off can take this lock again. The copy also keeps the sender
              // alive if AddStream replaces it meanwhile.
              std::shared_lock lock(mu_);
              auto stream = slot.stream;
              lock.unlock();
              if (stream) stream->Abort(reason);
            }(),
            ...);
      },
      slots_);
}

bool ProjectService::DeleteIf(const std::string& project_id, const std::string& service_id,
                              const Service* expected,
                              const std::function<bool(const Service&)>& still_own) {
  std::lock_guard lock(mu_);
  auto project = projects_.find(project_id);
  if (project == projects_.end()) return false;
  // This copy keeps the project's mutex and map alive until the function returns, even after the
  // project is erased from projects_ below.
  std::shared_ptr<DriverService> services = project->second;
  bool emptied = false;
  {
    std::lock_guard services_lock(services->mu);
    auto it = services->services.find(service_id);
    // `expected` is only compared, never followed. The caller should still hold its entry, since a
    // freed address could be reused by a new one.
    if (it == services->services.end() || it->second.get() != expected) return false;
    // Runs with both map locks held; for DeleteService it takes the entry's own lock through
    // Holds, the last in the lock order.
    if (!still_own(*it->second)) return false;
    services->services.erase(it);
    emptied = services->services.empty();
  }
  // mu_ has been held since the start, so AddStream cannot put an entry into this project between
  // the emptiness check and the erase. Such an entry would otherwise vanish with the project.
  if (emptied) projects_.erase(project);
  return true;
}

// The returned pointer outlives the lock. If the project is removed meanwhile, the caller searches
// an emptied map and simply finds nothing.
std::shared_ptr<ProjectService::DriverService> ProjectService::Find(const std::string& project_id) {
  std::lock_guard lock(mu_);
  auto it = projects_.find(project_id);
  if (it == projects_.end()) return nullptr;
  return it->second;
}

// A snapshot: processes may connect or go right after it is taken. An unknown project gives an
// empty list, not an error.
std::vector<ServicePtr> ProjectService::Entries(const std::string& project_id) {
  std::vector<ServicePtr> out;
  auto project = Find(project_id);
  if (!project) return out;
  std::lock_guard lock(project->mu);
  out.reserve(project->services.size());
  for (const auto& [id, entry] : project->services) out.push_back(entry);
  return out;
}

Result<ServicePtr> ProjectService::GetServiceById(const std::string& project_id,
                                                  const std::string& service_id) {
  auto project = Find(project_id);
  if (!project) return Fail(ErrServiceNotFound());
  std::lock_guard lock(project->mu);
  auto it = project->services.find(service_id);
  if (it == project->services.end()) return Fail(ErrServiceNotFound());
  return it->second;
}

Result<ServicePtr> ProjectService::GetService(const Ctx& ctx, const std::string& project_id,
                                              const std::string& driver_id) {
  log::Debug(ctx, "查询驱动服务,项目:{},驱动:{}", ShortId(project_id), ShortId(driver_id));
  auto project = Find(project_id);
  if (!project) return Fail(ErrServiceNotFound());
  std::lock_guard lock(project->mu);
  // The map is keyed by service id, so finding a driver id means going through the entries. If two
  // processes run "modbus", either may be returned.
  for (const auto& [id, entry] : project->services) {
    const MetaData& meta = entry->Meta();
    if (meta.project_id == project_id && meta.driver_id == driver_id) return entry;
  }
  return Fail(ErrServiceNotFound());
}

std::vector<DriverInfo> ProjectService::Drivers(const std::string& project_id) {
  std::vector<DriverInfo> out;
  // Works on the snapshot, so the strings are copied with no lock held. Meta() needs none, as the
  // identity is constant.
  for (const ServicePtr& entry : Entries(project_id)) {
    const MetaData& meta = entry->Meta();
    if (meta.project_id == project_id) out.push_back({meta.driver_id, meta.driver_name});
  }
  return out;
}

std::vector<ServicePtr> ProjectService::DriverServices(const Ctx& ctx,
                                                       const std::string& project_id) {
  log::Debug(ctx, "查询驱动服务,项目:{}", ShortId(project_id));
  return Entries(project_id);
}

std::vector<ServicePtr> ProjectService::GetService(const std::string& service_id) {
  std::vector<ServicePtr> out;
  // Held for the whole search, so the set of projects cannot change under the loop; adding and
  // removing entries waits until it ends.
  std::lock_guard lock(mu_);
  for (const auto& [id, project] : projects_) {
    std::lock_guard services_lock(project->mu);
    auto it = project->services.find(service_id);
    if (it != project->services.end()) out.push_back(it->second);
  }
  return out;
}

std::size_t ProjectService::ProjectCount() {
  std::lock_guard lock(mu_);
  return projects_.size();
}

std::size_t ProjectService::ServiceCount() {
  std::size_t total = 0;
  // Entries come and go only under this lock, so the total is exact for one moment, though each
  // project's lock is taken in turn.
  std::lock_guard lock(mu_);
  for (const auto& [id, project] : projects_) {
    std::lock_guard services_lock(project->mu);
    total += project->services.size();
  }
  return total;
}

std::size_t ProjectService::PendingCount() {
  std::size_t total = 0;
  std::lock_guard lock(mu_);
  for (const auto& [id, project] : projects_) {
    std::lock_guard services_lock(project->mu);
    // Each pending table takes its own lock inside the two held here. Requests can be added or
    // deleted without the registry's locks, so this total may shift while it is summed.
    for (const auto& [service, entry] : project->services) total += entry->PendingCount();
  }
  return total;
}

}  // namespace zolvex::link
