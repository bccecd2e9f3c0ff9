#pragma once

// The HTTP handler group of driver instance records ("/driverInstance": list, get, create, patch,
// replace, delete over DriverInstanceBase) and the group reload of the driver group
// ("/driver/:id/change/config" over Driver).

#include "api/request.h"

namespace zolvex::http {
class RouteGroup;
}  // namespace zolvex::http

namespace zolvex::instances {
class DriverInstanceBase;
}  // namespace zolvex::instances

namespace zolvex::driver {
class Driver;
}  // namespace zolvex::driver

namespace zolvex::api {

// Registers the instance routes on `group` (the service's "/driver" group). `parse` verifies the
// token of a creation (its user becomes the instance's). The objects outlive the routes.
void RegisterInstanceRoutes(const http::RouteGroup& group, instances::DriverInstanceBase& instances,
                            TokenParser parse);

// Registers POST "/driver/:id/change/config": reloads group `:id` of the request's project.
void RegisterReloadRoute(const http::RouteGroup& group, driver::Driver& driver);

}  // namespace zolvex::api
