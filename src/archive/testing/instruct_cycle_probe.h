#pragma once

// What tests read of an InstructCycle beyond its operations: the job registry.

#include <optional>
#include <string>

#include "archive/instruct_cycle.h"

namespace zolvex::archive {

struct InstructCycleProbe {
  // The registry entry of a plan; nullopt when the plan has no job.
  static std::optional<CronJob> JobOf(const InstructCycle& cycle, const std::string& project,
                                      const std::string& task_type, const std::string& name) {
    return cycle.JobOf(project, task_type, name);
  }
};

}  // namespace zolvex::archive
