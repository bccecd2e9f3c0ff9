#pragma once

// How many CPUs this process may use: the CPUs of its affinity mask (taskset, cpusets), lowered to
// the cgroup's CPU quota when one is set (cgroup v2 `cpu.max`, or v1 `cpu.cfs_quota_us` over
// `cpu.cfs_period_us`), rounded up. std::thread::hardware_concurrency() answers the host's count
// instead, which oversizes every pool of a process confined to a few CPUs.

#include <cstddef>
#include <optional>
#include <string_view>

namespace zolvex {

// At least 1. Read once and remembered: the mask and the quota are taken as fixed for the process.
std::size_t UsableCpus();

// The quota in CPUs, rounded up, from the texts of the cgroup files; nullopt without a quota.
// `cpu_max` is v2's "max 100000" or "200000 100000"; `quota`/`period` are v1's two files.
std::optional<std::size_t> CpuQuotaOfCgroupV2(std::string_view cpu_max);
std::optional<std::size_t> CpuQuotaOfCgroupV1(std::string_view quota, std::string_view period);

}  // namespace zolvex
