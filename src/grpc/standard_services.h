#pragma once

// The standard services every gRPC server of the service may carry beside its own: health
// checking (grpc.health.v1.Health) and server reflection, so that generic clients and load
// balancers can ask what the server offers and whether it serves.

#include "grpc/options.h"

namespace grpc {
class Server;
class ServerBuilder;
}  // namespace grpc

namespace zolvex::grpcsrv {

// Before BuildAndStart: the health service with options.health (every service name SERVING, the
// overall "" included), reflection with options.reflection.
void AddStandardServices(grpc::ServerBuilder& builder, const GrpcServerOptions& options);

// Every service name NOT_SERVING from now on (the server is about to stop); a no-op without the
// health service.
void MarkNotServing(grpc::Server& server);

}  // namespace zolvex::grpcsrv
