/*
 * Keeps errors in a map from project to service id to list, and hands a list out by moving it and
 * erasing its entry, so a second read finds nothing.
 */
#include "link/driver_error.h"

#include <iterator>

namespace zolvex::link {

void ProjectDriverError::Set(const std::string& project_id, const std::string& service_id,
                             DriverErrorItem error) {
  std::lock_guard lock(mu_);
  errors_[project_id][service_id].push_back(std::move(error));
}

std::vector<DriverErrorItem> ProjectDriverError::Get(const std::string& project_id,
                                                     const std::string& service_id) {
  std::lock_guard lock(mu_);
  // Uses find because operator[] would leave an empty entry behind for each unknown id that is
  // asked for.
  auto project = errors_.find(project_id);
  if (project == errors_.end()) return {};
  auto list = project->second.find(service_id);
  if (list == project->second.end()) return {};
  std::vector<DriverErrorItem> out = std::move(list->second);
  project->second.erase(list);
  // Dropping the emptied project here keeps ProjectCount() equal to the number of projects that
  // still hold a list.
  if (project->second.empty()) errors_.erase(project);
  return out;
}

std::vector<DriverErrorItem> ProjectDriverError::GetService(const std::string& service_id) {
  std::vector<DriverErrorItem> out;
  std::lock_guard lock(mu_);
  for (auto project = errors_.begin(); project != errors_.end();) {
    auto list = project->second.find(service_id);
    if (list != project->second.end()) {
      out.insert(out.end(), std::make_move_iterator(list->second.begin()),
                 std::make_move_iterator(list->second.end()));
      project->second.erase(list);
    }
    // Advances here and not in the loop header, since erasing the current project invalidates its
    // iterator; erase returns the next one.
    project = project->second.empty() ? errors_.erase(project) : std::next(project);
  }
  return out;
}

std::size_t ProjectDriverError::ProjectCount() {
  std::lock_guard lock(mu_);
  return errors_.size();
}

}  // namespace zolvex::link
