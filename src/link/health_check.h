#pragma once

// HealthCheck: the heartbeat of driver processes. It answers SERVING when the process is known as
// connected, with the errors recorded for it since its last heartbeat (each handed out once), and
// SERVICE_UNKNOWN with one Health error otherwise. It never fails at the gRPC level.
//
// Pulls in the generated protobuf messages and Boost.Asio.

#include "common/ctx.h"
#include "link/link.h"

namespace zolvex::link {

asio::awaitable<Result<driver::HealthCheckResponse>> HealthCheck(
    Link& link, Ctx ctx, const driver::HealthCheckRequest& request);

}  // namespace zolvex::link
