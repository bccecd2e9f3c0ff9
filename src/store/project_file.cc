#include "store/project_file.h"

namespace zolvex::store {

bool ValidProjectId(std::string_view project) {
  if (project.empty() || project.size() > 64) return false;
  for (char c : project) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::filesystem::path> ProjectDatabaseFile(const std::filesystem::path& base,
                                                  std::string_view project) {
  if (project == kDefaultProject) return base;
  if (!ValidProjectId(project)) {
    return Fail(Error("invalid project id: 1-64 characters of A-Z, a-z, 0-9, _ and - are allowed"));
  }
  // The project's name goes before the extension, so that the database's own side files
  // ("-wal", "-shm", "-journal") of one project never take the name of another's.
  std::filesystem::path file = base;
  file.replace_filename(base.stem().string() + "." + std::string(project) +
                        base.extension().string());
  return file;
}

}  // namespace zolvex::store
