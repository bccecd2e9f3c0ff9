#pragma once

// Wiring of the driver link into the gRPC service.

#include "common/runtime.h"
#include "link/link.h"
#include "link/start_hooks.h"

namespace zolvex::link {

struct DriverHandlers;

// Sets the seven stream methods and health_check of `handlers`. `link`, `runtime` (runs the start
// stream's admission and reloads), `instances` and `reloader` must outlive the gRPC server. The
// streams' Ctx and the reloads derive from `root` (the service's root Ctx).
void FillDriverHandlers(DriverHandlers& handlers, Link& link, Runtime& runtime,
                        InstanceLookup& instances, GroupReloader& reloader, Ctx root = Ctx());

}  // namespace zolvex::link
