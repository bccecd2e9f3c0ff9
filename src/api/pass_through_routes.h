#pragma once

// Routes that pass a caller's data through to a driver process: debug data for a group's driver
// (POST /driver/driver/:id/debug) and HTTP forwarding (POST /driver/driver/httpProxy).

#include "common/ctx.h"

namespace zolvex::http {
class RouteGroup;
}
namespace zolvex::link {
class DriverLink;
}
namespace zolvex::driver {
class Driver;
}

namespace zolvex::api {

// Registers both on `group` (the service's "/driver" group). `driver` and `link` outlive the
// routes. Forwarded requests wait under `background` (the service's root Ctx), not the request's.
void RegisterPassThroughRoutes(const http::RouteGroup& group, driver::Driver& driver,
                               link::DriverLink& link, Ctx background);

}  // namespace zolvex::api
