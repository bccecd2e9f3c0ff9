#pragma once

// The stand-in's operations-service routes on their own HTTP router:
//
//   GET    /api/backend/driver?projectId=...   the catalogue: [DriverInfo]
//   POST   /api/backend/driver/install         body DriverInstallParam; {"id": installation id}
//   GET    /api/backend/installInfo/:id        InstallInfo; unknown id: 404
//   GET    /api/backend/service                ServiceInfo {"runEnv", "services"}
//   DELETE /api/backend/driver/:name           removes a container; unknown: 404
//
// Every request must carry "plainText" (platform::kOperationPlainText) and "signature" (checked
// against the public key); otherwise it is answered 401. Errors are ErrorResult bodies
// {"error": {"code": <the status>, "message": text}}. Every request to a route is recorded before
// anything else and meets the faults of its route name ("GET /api/backend/driver",
// "DELETE /api/backend/driver/:name", ...) or of "*".

#include <functional>
#include <optional>
#include <string>

#include "http/router.h"
#include "platform-sim/operations.h"
#include "platform-sim/sim.h"

namespace zolvex::platform_sim {

struct OperationsEndpoint {
  Operations* operations = nullptr;  // outlives the router
  std::string public_key_pem;        // checked to be readable before the routes are added
  std::function<void(Received)> record;
  std::function<std::optional<Fault>(const std::string& route)> take_fault;
};

void AddOperationsRoutes(http::Router& router, OperationsEndpoint endpoint);

}  // namespace zolvex::platform_sim
