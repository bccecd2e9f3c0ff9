#include "link/registry.h"

#include <fmt/format.h>

#include "log/log.h"

namespace zolvex::link {

const Error& ErrServiceNotFound() {
  static const Error error = New400Response(130010012, "未找到运行的驱动服务");
  return error;
}

std::string MetaText(const MetaData& meta) {
  return fmt::format("{{ProjectId:{} DriverId:{} DriverName:{} ServiceId:{}}}", meta.project_id,
                     meta.driver_id, meta.driver_name, meta.service_id);
}

void to_json(nlohmann::ordered_json& json, const Driver& value) {
  json = nlohmann::ordered_json::object();
  json["id"] = value.id;
  json["name"] = value.name;
}

void to_json(nlohmann::ordered_json& json, const MetaData& value) {
  json = nlohmann::ordered_json::object();
  json["projectId"] = value.project_id;
  json["driverId"] = value.driver_id;
  json["driverName"] = value.driver_name;
  json["serviceId"] = value.service_id;
}

void to_json(nlohmann::ordered_json& json, const Service& value) {
  json = nlohmann::ordered_json::object();
  json["Deadline"] = "0001-01-01T00:00:00Z";
  json["Meta"] = value.Meta();
}

std::size_t Service::PendingCount() const {
  return std::apply([](const auto&... slot) { return (slot.pending.Size() + ...); }, slots_);
}

void DriverService::DeleteService(const std::string& service_id) {
  std::lock_guard lock(mu_);
  services_.erase(service_id);
}

bool DriverService::DeleteService(const std::string& service_id, const Service* expected) {
  std::lock_guard lock(mu_);
  auto it = services_.find(service_id);
  if (it == services_.end() || it->second.get() != expected) return false;
  services_.erase(it);
  return true;
}

Result<ServicePtr> DriverService::GetServiceById(const std::string& service_id) {
  std::lock_guard lock(mu_);
  auto it = services_.find(service_id);
  if (it == services_.end()) return Fail(ErrServiceNotFound());
  return it->second;
}

Result<ServicePtr> DriverService::GetService(const Ctx& ctx, const std::string& project_id,
                                             const std::string& driver_id) {
  log::Debug(ctx, "查询驱动服务,项目:{},驱动:{}", project_id, driver_id);
  std::lock_guard lock(mu_);
  for (const auto& [id, entry] : services_) {
    const MetaData& meta = entry->Meta();
    if (meta.project_id == project_id && meta.driver_id == driver_id) return entry;
  }
  return Fail(ErrServiceNotFound());
}

std::vector<Driver> DriverService::Drivers(const std::string& project_id) {
  std::vector<Driver> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, entry] : services_) {
    const MetaData& meta = entry->Meta();
    if (meta.project_id == project_id) out.push_back({meta.driver_id, meta.driver_name});
  }
  return out;
}

std::vector<ServicePtr> DriverService::DriverServices(const Ctx& ctx,
                                                      const std::string& project_id) {
  log::Debug(ctx, "查询驱动服务,项目:{}", project_id);
  std::vector<ServicePtr> out;
  std::lock_guard lock(mu_);
  out.reserve(services_.size());
  for (const auto& [id, entry] : services_) out.push_back(entry);
  return out;
}

std::vector<std::string> DriverService::Services() {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  out.reserve(services_.size());
  for (const auto& [id, entry] : services_) out.push_back(id);
  return out;
}

std::unordered_map<std::string, ServicePtr> DriverService::ServiceMap() {
  std::lock_guard lock(mu_);
  return services_;
}

std::size_t DriverService::Size() {
  std::lock_guard lock(mu_);
  return services_.size();
}

DriverService& ProjectService::Get(const std::string& project_id) {
  std::lock_guard lock(mu_);
  std::unique_ptr<DriverService>& registry = projects_[project_id];
  if (!registry) registry = std::make_unique<DriverService>();
  return *registry;
}

std::vector<ServicePtr> ProjectService::GetService(const std::string& service_id) {
  std::vector<ServicePtr> out;
  std::lock_guard lock(mu_);
  for (const auto& [project, registry] : projects_) {
    if (auto entry = registry->GetServiceById(service_id)) out.push_back(std::move(*entry));
  }
  return out;
}

std::size_t ProjectService::ServiceCount() {
  std::size_t total = 0;
  std::lock_guard lock(mu_);
  for (const auto& [project, registry] : projects_) total += registry->Size();
  return total;
}

std::size_t ProjectService::PendingCount() {
  std::size_t total = 0;
  std::lock_guard lock(mu_);
  for (const auto& [project, registry] : projects_) {
    for (const auto& [id, entry] : registry->ServiceMap()) total += entry->PendingCount();
  }
  return total;
}

}  // namespace zolvex::link
