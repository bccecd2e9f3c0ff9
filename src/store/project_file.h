#pragma once

// Where a project's SQLite database lives. Project "default" keeps the configured file; every
// other project has a file of its own beside it, named after the project: for the configured
// "data/driver.db", project "p1" lives in "data/driver.p1.db".

#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace zolvex::store {

inline constexpr std::string_view kDefaultProject = "default";

// 1 to 64 characters of A-Z, a-z, 0-9, '_' and '-': a name that is safe as part of a file name.
bool ValidProjectId(std::string_view project);

// The database file of `project` given the configured file `base`; an invalid project id (which
// could otherwise name another file) is refused.
Result<std::filesystem::path> ProjectDatabaseFile(const std::filesystem::path& base,
                                                  std::string_view project);

}  // namespace zolvex::store
