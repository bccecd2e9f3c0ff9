#pragma once

// The HTTP listings of connected driver processes.

namespace zolvex::http {
class RouteGroup;
}  // namespace zolvex::http

namespace zolvex::link {
class DriverLink;
}  // namespace zolvex::link

namespace zolvex::api {

// Registers below `group` (the "/driver" group):
//   GET <group>/driver/list         connected driver types of the project (FindDrivers)
//   GET <group>/driver/serviceList  connected driver processes of the project (FindDriverService)
// The project is GetProjectID's. Neither list carries a "Count" header. `link` must outlive the
// router.
void RegisterDriverRoutes(const http::RouteGroup& group, link::DriverLink& link);

}  // namespace zolvex::api
