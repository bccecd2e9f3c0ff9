#include "app/service.h"

#include "api/instruct_routes.h"
#include "app/injector.h"
#include "grpc/driver_service.h"
#include "http/router.h"
#include "link/link.h"
#include "link/provider.h"

namespace zolvex::app {

void RegisterRoutes(Injector& injector, const http::RouteGroup& group) {
  link::RegisterRoutes(group, *injector.link);
  api::RegisterInstructRoutes(group, *injector.instructs, *injector.instruct_logs);
}

std::unique_ptr<grpc::Service> MakeDriverService(Injector& injector,
                                                 const grpcsrv::UnaryChain& chain) {
  grpcsrv::DriverHandlers handlers;
  link::FillDriverHandlers(handlers, *injector.link, *injector.io, *injector.instances,
                           *injector.reloader);
  return std::make_unique<grpcsrv::DriverService>(chain, std::move(handlers));
}

}  // namespace zolvex::app
