#include "app/service.h"

#include "api/driver_routes.h"
#include "api/event_grpc.h"
#include "api/event_routes.h"
#include "app/injector.h"
#include "http/router.h"
#include "link/driver_service.h"
#include "link/link.h"
#include "link/provider.h"

namespace zolvex::app {

void RegisterRoutes(Injector& injector, const http::RouteGroup& group) {
  api::RegisterDriverRoutes(group, *injector.link);
  api::RegisterEventRoutes(group, *injector.events);
  // The instruct routes (api/instruct_routes.h) are served once their handlers' waits on the
  // platform client are safe at shutdown.
}

std::unique_ptr<grpc::Service> MakeDriverService(Injector& injector,
                                                 const grpcsrv::UnaryChain& chain) {
  link::DriverHandlers handlers;
  link::FillDriverHandlers(handlers, *injector.link, *injector.io, *injector.instances,
                           *injector.reloader, injector.root);
  api::SetEventMethods(handlers, *injector.events, *injector.api);
  return std::make_unique<link::DriverGrpcService>(chain, std::move(handlers));
}

}  // namespace zolvex::app
