#pragma once

// How a listing of driver instances splits the client's "project" between the stored columns and
// the user details that the platform holds.

#include <nlohmann/json.hpp>
#include <optional>

namespace zolvex::instances {

struct SplitProjection {
  nlohmann::json columns = nlohmann::json::object();  // for the store: always "id" and "name"
  // For the platform's user query: "id" and "name" plus every "user.<key>" of the client, or
  // nullopt when the client asked for no user field.
  std::optional<nlohmann::json> user;
};

// Moves "user" and every "user.<key>" out of `project` (a non-object counts as empty); when there
// was one, the columns gain "userId". The columns always gain "id" and "name".
SplitProjection SplitUserProjection(const nlohmann::json& project);

}  // namespace zolvex::instances
