#include "app/service.h"

#include "app/injector.h"
#include "grpc/driver_service.h"
#include "http/router.h"

namespace zolvex::app {

void RegisterRoutes(Injector& injector, const http::RouteGroup& group) {}

std::unique_ptr<grpc::Service> MakeDriverService(Injector& injector,
                                                 const grpcsrv::UnaryChain& chain) {
  grpcsrv::DriverHandlers handlers;
  return std::make_unique<grpcsrv::DriverService>(chain, std::move(handlers));
}

}  // namespace zolvex::app
