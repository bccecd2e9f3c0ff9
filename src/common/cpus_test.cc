/*
 * Checks the quota parsers against literal cgroup file texts, so no real cgroup is needed, and
 * then holds UsableCpus to the bounds of the machine that runs the test.
 */
#include "common/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <optional>
#include <string_view>

namespace zolvex {
namespace {

TEST(CpusTest, CgroupQuotasRoundUpToWholeCpus) {
  struct Case {
    std::string_view cpu_max;
    std::optional<std::size_t> want;
  } cases[] = {
      {"max 100000\n", std::nullopt},  // no quota
      {"200000 100000\n", 2},
      {"150000 100000", 2},  // 1.5 CPUs: a second thread still gets work
      {"50000 100000", 1},
      {"", std::nullopt},  // no file
      {"garbage", std::nullopt},
      {"0 100000", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CpuQuotaOfCgroupV2(c.cpu_max), c.want) << c.cpu_max;
  }
  EXPECT_EQ(CpuQuotaOfCgroupV1("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(CpuQuotaOfCgroupV1("300000\n", "100000\n"), 3u);
  EXPECT_EQ(CpuQuotaOfCgroupV1("", ""), std::nullopt);
}

// The exact count depends on the host, so only bounds are tested: a quota can lower the mask's
// count but never raise it.
TEST(CpusTest, UsableCpusAreAtMostTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_GE(UsableCpus(), 1u);
  EXPECT_LE(UsableCpus(), static_cast<std::size_t>(CPU_COUNT(&set)));
}

}  // namespace
}  // namespace zolvex
