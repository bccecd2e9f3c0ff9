#pragma once

// The test-server environment printed by `scripts/test-servers.sh env`, and temporary directories.
// Integration tests call RequireEnv: a missing server is a failure (never a silent skip), because
// `make test` always starts them.

#include <filesystem>
#include <string>

namespace zolvex::testing {

// The value of an environment variable, or "" when unset.
std::string Env(const char* name);

// The value of a test-server variable (ZOLVEX_TEST_REDIS, ZOLVEX_TEST_ETCD, ZOLVEX_TEST_PG_*,
// ZOLVEX_TEST_MYSQL_*, ZOLVEX_TEST_REDIS_CLUSTER); records a test failure when it is unset.
std::string RequireEnv(const char* name);

// A fresh directory under the system temp dir, removed with its contents when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  // Writes `content` to Path()/name and returns the file's path.
  std::filesystem::path Write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace zolvex::testing
