#pragma once

// The whole start-up: options, configuration, start-up line, logger, wiring.

#include <vector>

#include "app/options.h"
#include "common/cleanup.h"
#include "common/ctx.h"
#include "common/error.h"

namespace zolvex::app {

// Runs the start-up steps in order and returns the clean-up chain of everything built (the host's
// clean-up first, then the injector's). Configuration failures end the process (status 1).
Result<CleanupChain> Init(const Ctx& ctx, const std::vector<Option>& options);

}  // namespace zolvex::app
