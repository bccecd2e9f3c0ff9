#include "app/service.h"

#include "api/archive_routes.h"
#include "api/driver_routes.h"
#include "app/injector.h"
#include "auth/async.h"
#include "http/router.h"
#include "link/driver_service.h"
#include "link/link.h"
#include "link/provider.h"

namespace zolvex::app {

void RegisterRoutes(Injector& injector, const http::RouteGroup& group) {
  api::RegisterDriverRoutes(group, *injector.link);
  api::RegisterArchiveRoutes(
      group, *injector.cycle,
      [&injector](const Ctx& ctx,
                  const std::string& token) -> asio::awaitable<Result<api::TokenIdentity>> {
        auto user = co_await auth::AsyncParseUserID(*injector.pool, *injector.auth, ctx, token);
        if (!user) co_return Fail(std::move(user.error()));
        co_return api::TokenIdentity{.token_type = user->custom.token_type,
                                     .project_id = user->project_id,
                                     .user_id = user->user_id};
      });
  // The instruct routes (api/instruct_routes.h) are served once their handlers' waits on the
  // platform client are safe at shutdown.
}

std::unique_ptr<grpc::Service> MakeDriverService(Injector& injector,
                                                 const grpcsrv::UnaryChain& chain) {
  link::DriverHandlers handlers;
  link::FillDriverHandlers(handlers, *injector.link, *injector.io, *injector.instances,
                           *injector.reloader, injector.root);
  return std::make_unique<link::DriverGrpcService>(chain, std::move(handlers));
}

}  // namespace zolvex::app
