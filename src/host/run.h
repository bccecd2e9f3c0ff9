#pragma once

// Run: serves until a termination signal. SIGHUP is logged and ignored; SIGINT, SIGTERM and SIGQUIT
// run the clean-up and end the process with status 0.

#include <functional>

#include "common/cleanup.h"
#include "common/ctx.h"
#include "common/error.h"

namespace zolvex::host {

using Initialiser = std::function<Result<CleanupChain>()>;

// Blocks the handled signals in the calling thread (and so in every thread started after it).
// Call it first in main, before any thread exists.
void BlockSignals();

// Calls the initialiser; returns its error if any. Otherwise waits for a signal, runs the clean-up,
// logs "服务退出", waits one second and ends the process with the signal's status.
Error Run(const Ctx& ctx, const Initialiser& init);

// The name a signal is logged with ("interrupt", "terminated", "quit", "hangup", ...).
const char* SignalName(int signal);

}  // namespace zolvex::host
