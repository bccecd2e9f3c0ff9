#include "api/instruct_grpc.h"

#include "common/project_id.h"
#include "instructs/driver_instruct_log.h"

namespace zolvex::api {
namespace {

driver::Response Succeeded() {
  driver::Response response;
  response.set_status(true);
  response.set_code(200);
  return response;
}

}  // namespace

void SetInstructMethods(link::DriverHandlers& handlers, instructs::DriverInstructLog& logs) {
  handlers.command_log =
      [&logs](Ctx ctx, const grpcsrv::UnaryCall&,
              const driver::Request& request) -> boost::asio::awaitable<Result<driver::Response>> {
    // The project names where the line is stored (a file, schema or database): checked before it
    // reaches the store, as the driver shows no token.
    if (Status valid = ValidateProjectId(request.project()); !valid) {
      co_return Fail(std::move(valid.error()));
    }
    Status stored = co_await logs.Handler(std::move(ctx), request.project(), request.data());
    if (!stored) co_return Fail(std::move(stored.error()));
    co_return Succeeded();
  };
}

}  // namespace zolvex::api
