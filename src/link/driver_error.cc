#include "link/driver_error.h"

#include <iterator>

namespace zolvex::link {

void DriverError::Set(const std::string& service_id, DriverErrorItem error) {
  std::lock_guard lock(mu_);
  errors_[service_id].push_back(std::move(error));
}

std::vector<DriverErrorItem> DriverError::Get(const std::string& service_id) {
  std::lock_guard lock(mu_);
  auto it = errors_.find(service_id);
  if (it == errors_.end()) return {};
  std::vector<DriverErrorItem> out = std::move(it->second);
  errors_.erase(it);
  return out;
}

DriverError& ProjectDriverError::Get(const std::string& project_id) {
  std::lock_guard lock(mu_);
  std::unique_ptr<DriverError>& errors = errors_[project_id];
  if (!errors) errors = std::make_unique<DriverError>();
  return *errors;
}

std::vector<DriverErrorItem> ProjectDriverError::GetService(const std::string& service_id) {
  std::vector<DriverErrorItem> out;
  std::lock_guard lock(mu_);
  for (const auto& [project, errors] : errors_) {
    std::vector<DriverErrorItem> got = errors->Get(service_id);
    out.insert(out.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
  }
  return out;
}

}  // namespace zolvex::link
