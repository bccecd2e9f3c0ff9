#pragma once

// The driver-facing gRPC method `CommandLog`: a running command's status line, reported by the
// driver process, stored through the instruct-log business object.
//
// Pulls in gRPC and the generated code (through link/driver_service.h): for the wiring only.

#include "link/driver_service.h"

namespace zolvex::instructs {
class DriverInstructLog;
}

namespace zolvex::api {

// Sets `handlers.command_log`. `logs` outlives the gRPC server.
void SetInstructMethods(link::DriverHandlers& handlers, instructs::DriverInstructLog& logs);

}  // namespace zolvex::api
