#pragma once

// Routes of the driver catalogue and installation: the catalogue (GET /driver/driver), an
// installation's progress (GET /driver/installInfo/:id) and the installation itself
// (POST /driver/driver/install).

#include <chrono>

#include "common/ctx.h"

namespace zolvex::http {
class RouteGroup;
}
namespace zolvex::ops {
class OperationsClient;
}
namespace zolvex::instances {
class DriverInstanceBase;
}

namespace zolvex::api {

// Registers the three on `group` (the service's "/driver" group). `ops` and `instances` outlive the
// routes. An installation runs under `background` (the service's root Ctx) bounded by
// `install_limit` (Service.DriverWaitLimit), not under the request's: a caller that goes away does
// not cut it short.
void RegisterCatalogueRoutes(const http::RouteGroup& group, ops::OperationsClient& ops,
                             instances::DriverInstanceBase& instances, Ctx background,
                             std::chrono::seconds install_limit);

}  // namespace zolvex::api
