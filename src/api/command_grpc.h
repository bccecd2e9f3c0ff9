#pragma once

// The platform-facing gRPC methods `ChangeCommand` (a command on one device) and `BatchCommand`
// (a command on many devices) of driver.DriverService. Callers are platform services; the token
// middleware has checked their token before the method runs, and the method reads the caller's
// user id from it.
//
// Pulls in gRPC and the generated code (through link/driver_service.h): for the wiring only.

#include "api/request.h"
#include "link/driver_service.h"

namespace zolvex::driver {
class CommandRunner;
class BatchRunner;
}  // namespace zolvex::driver

namespace zolvex::api {

// Sets `handlers.change_command` and `handlers.batch_command`. The runners outlive the server.
void SetCommandMethods(link::DriverHandlers& handlers, driver::CommandRunner& commands,
                       driver::BatchRunner& batches, TokenParser parse);

}  // namespace zolvex::api
