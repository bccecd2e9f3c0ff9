/*
 * Stores the status line a driver process reports over gRPC, once the project it names has passed
 * a check. The handler awaits that check, then the log object's Handler, and answers with one
 * fixed success message; a failure at either step ends the call with an error instead.
 */
#include "api/instruct_grpc.h"

#include "api/response.h"
#include "common/project_id.h"
#include "instructs/driver_instruct_log.h"
#include "log/log.h"
#include "store/store.h"

namespace zolvex::api {
namespace {

driver::Response Succeeded() {
  driver::Response response;
  response.set_status(true);
  response.set_code(200);
  return response;
}

}  // namespace

boost::asio::awaitable<Status> DriverSideProject(store::Client& store, const Ctx& ctx,
                                                 const std::string& project) {
  if (Status valid = ValidateProjectId(project); !valid) co_return Fail(std::move(valid.error()));
  auto exists = co_await store.ProjectExists(ctx, project);
  // A failed lookup and a missing project end differently: the store's error goes through
  // ForCaller, while a missing project is logged and becomes ErrNotFound.
  if (!exists) co_return Fail(ForCaller(ctx, exists.error()));
  if (!*exists) {
    log::Warn(ctx, "驱动调用的项目 {} 没有数据库, 不予处理", project);
    co_return Fail(ErrNotFound());
  }
  co_return Status{};
}

void SetInstructMethods(link::DriverHandlers& handlers, instructs::DriverInstructLog& logs,
                        store::Client& store) {
  handlers.command_log =
      [&logs, &store](
          Ctx ctx, const grpcsrv::UnaryCall&,
          const driver::Request& request) -> boost::asio::awaitable<Result<driver::Response>> {
    // The project names where the line is stored (a file, schema or database): checked before it
    // reaches the store, as the driver shows no token.
    Status known = co_await DriverSideProject(store, ctx, request.project());
    // Passed on as it is, because DriverSideProject has already put a store error through
    // ForCaller.
    if (!known) co_return Fail(std::move(known.error()));
    Status stored = co_await logs.Handler(ctx, request.project(), request.data());
    if (!stored) co_return Fail(ForCaller(ctx, stored.error()));
    co_return Succeeded();
  };
}

}  // namespace zolvex::api
