/*
 * Exercises the device map alone: list order, refusal of duplicates, separation by key, and reads
 * without side effects.
 */
#include "driver/driver_cache.h"

#include <gtest/gtest.h>

namespace zolvex::driver {
namespace {

TEST(DriverCacheTest, AnInstanceIsListedOncePerDevice) {
  DriverCache cache;
  EXPECT_TRUE(cache.Get("P", "table", "d1").empty());
  EXPECT_TRUE(cache.Set("P", "table", "d1", "i1"));
  EXPECT_TRUE(cache.Set("P", "table", "d1", "i2"));
  Status again = cache.Set("P", "table", "d1", "i1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "设备已经运行在该实例");
  EXPECT_EQ(cache.Get("P", "table", "d1"), (std::vector<std::string>{"i1", "i2"}));
  // The same device id under another table or project is a different entry.
  EXPECT_TRUE(cache.Get("P", "other", "d1").empty());
  EXPECT_TRUE(cache.Get("Q", "table", "d1").empty());
}

TEST(DriverCacheTest, ReadsCreateNothing) {
  DriverCache cache;
  for (int i = 0; i < 100; ++i) cache.Get("project-" + std::to_string(i), "t", "d");
  // Had Get created levels, the 100 distinct project ids would be counted here.
  EXPECT_EQ(cache.ProjectCount(), 0u);
  ASSERT_TRUE(cache.Set("P", "t", "d", "i"));
  EXPECT_EQ(cache.ProjectCount(), 1u);
}

}  // namespace
}  // namespace zolvex::driver
