#pragma once

// The platform-facing gRPC method `HttpProxy` of driver.DriverService: an HTTP request forwarded to
// a driver-instance group's driver. Callers are platform services; the token middleware has
// checked their token before the method runs.
//
// Pulls in gRPC and the generated code (through link/driver_service.h): for the wiring only.

#include "link/driver_link.h"
#include "link/driver_service.h"

namespace zolvex::driver {
class Driver;
}

namespace zolvex::api {

// Sets `handlers.http_proxy`. `driver` and `link` outlive the gRPC server.
void SetDriverMethods(link::DriverHandlers& handlers, driver::Driver& driver,
                      link::DriverLink& link);

}  // namespace zolvex::api
