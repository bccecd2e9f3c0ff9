/*
 * Copies the client's keys into two projections in one pass, and hands over the user part only if
 * a user key was seen.
 */
#include "instances/projection.h"

#include <string>

namespace zolvex::instances {

SplitProjection SplitUserProjection(const nlohmann::json& project) {
  SplitProjection out;
  nlohmann::json user = {{"id", 1}, {"name", 1}};
  bool wants_user = false;
  if (project.is_object()) {
    for (const auto& [key, value] : project.items()) {
      if (key == "user") {
        wants_user = true;
      } else if (key.starts_with("user.")) {
        wants_user = true;
        // Dropping five characters turns "user.phone" into "phone"; a client's "user.name": 0
        // replaces the default 1.
        user[key.substr(5)] = value;
      } else {
        out.columns[key] = value;
      }
    }
  }
  if (wants_user) {
    out.columns["userId"] = 1;
    out.user = std::move(user);
  }
  // Written after the loop, so a client's "id": 0 still ends as 1.
  out.columns["id"] = 1;
  out.columns["name"] = 1;
  return out;
}

}  // namespace zolvex::instances
