#pragma once

// Wiring of the driver link into the gRPC service and the HTTP router.

#include "common/runtime.h"
#include "link/link.h"
#include "link/start_hooks.h"

namespace zolvex::grpcsrv {
struct DriverHandlers;
}  // namespace zolvex::grpcsrv

namespace zolvex::http {
class RouteGroup;
}  // namespace zolvex::http

namespace zolvex::link {

// Sets the seven stream methods and health_check of `handlers`. `link`, `runtime` (runs the start
// stream's admission and reloads), `instances` and `reloader` must outlive the gRPC server.
void FillDriverHandlers(grpcsrv::DriverHandlers& handlers, Link& link, Runtime& runtime,
                        InstanceLookup& instances, GroupReloader& reloader);

// Registers below `group` (the "/driver" group):
//   GET <group>/driver/list         connected driver types of the project (FindDrivers)
//   GET <group>/driver/serviceList  connected driver processes of the project (FindDriverService)
// `link` must outlive the router.
void RegisterRoutes(const http::RouteGroup& group, Link& link);

}  // namespace zolvex::link
