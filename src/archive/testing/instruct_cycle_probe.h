#pragma once

// What tests reach of the archive beyond its operations: the job registry of an InstructCycle and
// the fault hook of an InstructCycleModel.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "archive/instruct_cycle.h"
#include "archive/instruct_cycle_model.h"

namespace zolvex::archive {

struct InstructCycleProbe {
  // The registry entry of a plan; nullopt when the plan has no job.
  static std::optional<CronJob> JobOf(const InstructCycle& cycle, const std::string& project,
                                      const std::string& task_type, const std::string& name) {
    return cycle.JobOf(project, task_type, name);
  }

  // Called before each write of a batch, restore or deletion with the step's name ("save
  // instructs", "delete logs", ...); an error fails that step. Set before the model is used.
  static void SetFaultHook(InstructCycleModel& model,
                           std::function<Status(std::string_view step)> hook) {
    model.fault_hook_ = std::move(hook);
  }
};

}  // namespace zolvex::archive
