#pragma once

// The driver-facing gRPC method `CommandLog`: a running command's status line, reported by the
// driver process, stored through the instruct-log business object.
//
// Pulls in gRPC and the generated code (through link/driver_service.h): for the wiring only.

#include "link/driver_service.h"

namespace zolvex::instructs {
class DriverInstructLog;
}

namespace zolvex::store {
class Client;
}

namespace zolvex::api {

// Sets `handlers.command_log`. `logs` and `store` outlive the gRPC server. The line is stored only
// for a project that has its store already (see DriverSideProject).
void SetInstructMethods(link::DriverHandlers& handlers, instructs::DriverInstructLog& logs,
                        store::Client& store);

// The check of the project a driver-side call names (drivers show no token): a valid project id
// (ValidateProjectId's error), whose database, schema or file exists (else ErrNotFound), so that
// such a call never brings a project's store into being.
boost::asio::awaitable<Status> DriverSideProject(store::Client& store, const Ctx& ctx,
                                                 const std::string& project);

}  // namespace zolvex::api
