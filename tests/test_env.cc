/*
 * Gives tests two things: lookups of environment variables, where an unset one and an empty one
 * both come back as "", and temporary directories whose lifetime follows a TempDir object.
 */
#include "tests/test_env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>

namespace zolvex::testing {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string RequireEnv(const char* name) {
  std::string value = Env(name);
  if (value.empty()) {
    ADD_FAILURE() << name << " is not set: start the test servers with "
                  << "`eval \"$(scripts/test-servers.sh up)\"` (make test does this)";
  }
  return value;
}

TempDir::TempDir() {
  // The process id separates test binaries running at once, and the counter separates directories
  // within one process.
  static std::atomic<int> counter{0};
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() /
          ("zolvex-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
           std::to_string(rd() % 100000));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor, which would end the
  // process.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::Write(const std::string& name, const std::string& content) const {
  auto path = path_ / name;
  // `name` may hold subdirectories, such as "a/b.txt".
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
  return path;
}

}  // namespace zolvex::testing
