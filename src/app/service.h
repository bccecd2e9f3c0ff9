#pragma once

// The service's own routes and gRPC service, made from the wired components.

#include <memory>

namespace grpc {
class Service;
}  // namespace grpc

namespace zolvex::http {
class RouteGroup;
}  // namespace zolvex::http

namespace zolvex::grpcsrv {
class UnaryChain;
}  // namespace zolvex::grpcsrv

namespace zolvex::app {

struct Injector;

// Adds every HTTP route of the service to `group` (the "/driver" group).
void RegisterRoutes(Injector& injector, const http::RouteGroup& group);

// driver.DriverService over the unary chain (which outlives it).
std::unique_ptr<grpc::Service> MakeDriverService(Injector& injector,
                                                 const grpcsrv::UnaryChain& chain);

}  // namespace zolvex::app
