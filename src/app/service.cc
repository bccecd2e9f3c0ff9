/*
 * Joins the components held by the Injector to the two ways in. One function adds the HTTP routes
 * to a route group; the other fills a table of handlers and moves it into the gRPC service. Both
 * dereference the injector's components straight away, so these must be set before either is
 * called. The handlers that need a caller's identity get it from one kind of token parser, which
 * reaches for the pool and the auth component only when a request comes.
 */
#include "app/service.h"

#include "api/archive_routes.h"
#include "api/catalogue_routes.h"
#include "api/command_grpc.h"
#include "api/command_routes.h"
#include "api/driver_grpc.h"
#include "api/driver_routes.h"
#include "api/event_grpc.h"
#include "api/event_routes.h"
#include "api/instance_grpc.h"
#include "api/instance_routes.h"
#include "api/instruct_grpc.h"
#include "api/instruct_routes.h"
#include "api/pass_through_routes.h"
#include "app/injector.h"
#include "auth/async.h"
#include "http/router.h"
#include "link/driver_service.h"
#include "link/link.h"
#include "link/provider.h"

namespace zolvex::app {

namespace {

// Verifies a request's token with the token service (revocation checked in Redis).
api::TokenParser ParseToken(Injector& injector) {
  // Keeps a reference to the injector, so the injector must outlive the routes and handlers that
  // hold this parser.
  return [&injector](const Ctx& ctx,
                     const std::string& token) -> asio::awaitable<Result<api::TokenIdentity>> {
    auto user = co_await auth::AsyncParseUserID(*injector.pool, *injector.auth, ctx, token);
    // A token that does not verify gives the caller the token service's own error, unchanged.
    if (!user) co_return Fail(std::move(user.error()));
    // Filled by position: kind, project, user. A change of order in TokenIdentity must be followed
    // here.
    co_return api::TokenIdentity{user->custom.token_type, user->project_id, user->user_id};
  };
}

}  // namespace

void RegisterRoutes(Injector& injector, const http::RouteGroup& group) {
  api::RegisterDriverRoutes(group, *injector.link);
  api::RegisterInstructRoutes(group, *injector.instructs, *injector.instruct_logs);
  api::RegisterArchiveRoutes(group, *injector.cycle, ParseToken(injector));
  api::RegisterEventRoutes(group, *injector.events);
  api::RegisterReloadRoute(group, *injector.driver);
  api::RegisterPassThroughRoutes(group, *injector.driver, *injector.link, injector.root);
  api::RegisterCatalogueRoutes(group, *injector.ops, *injector.instance_base, injector.root,
                               injector.link->Options().max_wait);
  api::RegisterInstanceRoutes(group, *injector.instance_base, ParseToken(injector));
  api::RegisterCommandRoutes(group, *injector.commands, *injector.batches, ParseToken(injector));
}

std::unique_ptr<grpc::Service> MakeDriverService(Injector& injector,
                                                 const grpcsrv::UnaryChain& chain) {
  // One table collects the handlers of several modules. It is moved into the service at the end,
  // so a further Set call has to come before that move.
  link::DriverHandlers handlers;
  link::FillDriverHandlers(handlers, *injector.link, *injector.io, *injector.instances,
                           *injector.reloader, injector.root);
  api::SetInstructMethods(handlers, *injector.instruct_logs, *injector.store);
  api::SetEventMethods(handlers, *injector.events, *injector.api, *injector.store);
  api::SetFindTableData(handlers, *injector.link, *injector.driver);
  api::SetDriverMethods(handlers, *injector.driver, *injector.link);
  api::SetCommandMethods(handlers, *injector.commands, *injector.batches, ParseToken(injector));
  return std::make_unique<link::DriverGrpcService>(chain, std::move(handlers));
}

}  // namespace zolvex::app
