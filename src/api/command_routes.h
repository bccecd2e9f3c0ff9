#pragma once

// The command routes: a command on one device (POST /driver/driver/command), a command on many
// devices (POST /driver/driver/batchRun) with its progress (GET /driver/driver/batchRunLog/:id),
// and a tag write (POST /driver/driver/:id/tag, the segment not read).

#include "api/request.h"

namespace zolvex::http {
class RouteGroup;
}
namespace zolvex::driver {
class CommandRunner;
class BatchRunner;
}  // namespace zolvex::driver

namespace zolvex::api {

// Registers the four on `group` (the service's "/driver" group). The runners outlive the routes.
void RegisterCommandRoutes(const http::RouteGroup& group, driver::CommandRunner& commands,
                           driver::BatchRunner& batches, TokenParser parse);

// The IP address of a "host:port" or "[v6]:port" peer text.
std::string PeerIp(std::string_view remote);

}  // namespace zolvex::api
