#pragma once

// The HTTP handler groups of the instruct records ("/instruct") and their status lines
// ("/instructLog"): list, get, create, patch, replace and delete, each over its business object.

namespace zolvex::http {
class RouteGroup;
}  // namespace zolvex::http

namespace zolvex::instructs {
class DriverInstruct;
class DriverInstructLog;
}  // namespace zolvex::instructs

namespace zolvex::api {

// Registers both groups on `group` (the service's "/driver" group). The business objects outlive
// the routes.
void RegisterInstructRoutes(const http::RouteGroup& group, instructs::DriverInstruct& instructs,
                            instructs::DriverInstructLog& logs);

}  // namespace zolvex::api
