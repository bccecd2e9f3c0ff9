#pragma once

// The driver-facing unary method FindTableData (a driver process reads one device's
// configuration), over Driver.

#include "link/driver_service.h"

namespace zolvex::link {
class DriverLink;
}  // namespace zolvex::link

namespace zolvex::driver {
class Driver;
}  // namespace zolvex::driver

namespace zolvex::api {

// Sets `handlers.find_table_data`. `link` and `driver` outlive the gRPC server.
void SetFindTableData(link::DriverHandlers& handlers, link::DriverLink& link,
                      driver::Driver& driver);

}  // namespace zolvex::api
