#include "store/project_file.h"

#include <gtest/gtest.h>

namespace zolvex::store {
namespace {

TEST(ProjectDatabaseFileTest, PlacesEachProjectBesideTheDefaultFile) {
  struct Case {
    const char* base;
    const char* project;
    const char* file;  // nullptr: refused
  };
  const Case cases[] = {
      {"data/driver.db", "default", "data/driver.db"},  // the configured file itself
      {"data/driver.db", "p1", "data/driver.p1.db"},
      {"/var/lib/x/store.sqlite", "Tenant_A-2", "/var/lib/x/store.Tenant_A-2.sqlite"},
      {"driver", "p1", "driver.p1"},  // no extension, no directory
      // Anything that could leave the directory, name a side file or another project's file.
      {"data/driver.db", "", nullptr},
      {"data/driver.db", "../etc", nullptr},
      {"data/driver.db", "a/b", nullptr},
      {"data/driver.db", "a.db-wal", nullptr},
      {"data/driver.db", "a b", nullptr},
      {"data/driver.db", "項目", nullptr},
  };
  for (const auto& c : cases) {
    auto file = ProjectDatabaseFile(c.base, c.project);
    if (c.file == nullptr) {
      EXPECT_FALSE(file.has_value()) << c.project;
    } else {
      ASSERT_TRUE(file.has_value()) << c.project;
      EXPECT_EQ(file->string(), c.file);
    }
  }
}

TEST(ProjectDatabaseFileTest, AcceptsIdsUpToSixtyFourCharacters) {
  EXPECT_TRUE(ProjectDatabaseFile("d.db", std::string(64, 'a')).has_value());
  EXPECT_FALSE(ProjectDatabaseFile("d.db", std::string(65, 'a')).has_value());
}

}  // namespace
}  // namespace zolvex::store
