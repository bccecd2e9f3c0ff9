/*
 * Lets HTTP callers run a command on one device or many, write a data point, and follow or cancel
 * a batch. The three handlers that act for a user begin with one shared reader that gathers the
 * caller and a typed body; they then derive a context with the module and project and pass both
 * parts to a runner. A batch is tracked by its id, which the start answers with and the progress
 * and cancel routes take from their path. Those two identify the requester by project and do not
 * parse a token themselves.
 */
#include "api/command_routes.h"

#include <nlohmann/json.hpp>

#include "api/request.h"
#include "api/response.h"
#include "driver/batch_run.h"
#include "driver/command_run.h"
#include "driver/tag_write.h"
#include "http/router.h"

namespace zolvex::api {

// Strips the port from a peer address: "[::1]:80" gives "::1" and "host:80" gives "host". Text
// without a port comes back whole, and empty text stays empty.
std::string PeerIp(std::string_view remote) {
  if (remote.starts_with('[')) {
    // In "[::1]:80" the bracket closes at index 4, so the 3 characters from index 1 are kept.
    // Without a closing bracket, everything after the opening one is the address.
    auto end = remote.find(']');
    return std::string(end == std::string_view::npos ? remote.substr(1)
                                                     : remote.substr(1, end - 1));
  }
  // Comparing the last colon with the first shows whether there is just one: in "host:80" both are
  // at index 4, so the text is cut there; in "::1" they are at 1 and 0, so it is kept whole.
  auto colon = remote.rfind(':');
  // One colon: host and port. None, or several (a bare IPv6 address): the text is the address.
  if (colon == std::string_view::npos || remote.find(':') != colon) return std::string(remote);
  return std::string(remote.substr(0, colon));
}

namespace {

// The handlers that act for a user read, in this order: the trigger type, the body, the project,
// the caller, the peer; the first failure is the answer.
template <class Body>
struct UserRequest {
  driver::Caller caller;
  Body body;
};

// Body selects how the JSON is converted, so one reader serves commands, batches and tag writes.
// The handlers move caller and body out of the returned value, which therefore serves a single
// run.
template <class Body>
asio::awaitable<Result<UserRequest<Body>>> ReadUserRequest(const http::Request& request,
                                                           const TokenParser& parse) {
  UserRequest<Body> read;
  read.caller.trigger_type = std::string(request.Header("Request-Type"));
  // Only an empty type falls back to "user"; any other header text is kept as sent.
  if (read.caller.trigger_type.empty()) read.caller.trigger_type = "user";
  // A request with both a malformed body and a bad token is answered with the body's error,
  // because the token has not been looked at yet.
  if (Status parsed = ParseJSON(request, read.body); !parsed) co_return Fail(parsed.error());
  read.caller.project = GetProjectID(request);
  auto identity = co_await GetCaller(request, parse);
  if (!identity) co_return Fail(std::move(identity.error()));
  read.caller.user = std::move(identity->user_id);
  read.caller.peer = PeerIp(request.RemoteAddress());
  co_return read;
}

http::Handler Run(driver::CommandRunner& commands, TokenParser parse) {
  // The token parser lives in the lambda, and the reader uses it by reference across its awaits.
  // The stored handler must therefore outlive the requests it is serving.
  return [&commands, parse = std::move(parse)](http::Request& request,
                                               http::Response& response) -> asio::awaitable<void> {
    auto read = co_await ReadUserRequest<driver::Command>(request, parse);
    if (!read) co_return ResError(request, response, read.error());
    // Has to come before the run, which moves the caller, and the project with it, out of the
    // value read. The context derives from the request's own, so the command stays tied to that
    // request.
    Ctx ctx = request.Context().With("module", "执行指令").With("projectId", read->caller.project);
    auto result =
        co_await commands.Run(std::move(ctx), std::move(read->caller), std::move(read->body));
    if (!result) co_return ResError(request, response, result.error());
    ResJSON(request, response, 200, *result);
  };
}

http::Handler BatchRun(driver::BatchRunner& batches, TokenParser parse) {
  return [&batches, parse = std::move(parse)](http::Request& request,
                                              http::Response& response) -> asio::awaitable<void> {
    auto read = co_await ReadUserRequest<driver::BatchRunConfig>(request, parse);
    if (!read) co_return ResError(request, response, read.error());
    Ctx ctx =
        request.Context().With("module", "批量执行指令").With("projectId", read->caller.project);
    auto id =
        co_await batches.BatchRun(std::move(ctx), std::move(read->caller), std::move(read->body));
    if (!id) co_return ResError(request, response, id.error());
    // The body is the bare batch id as a JSON value, not an object with an id field, unlike the
    // answer of a driver installation.
    ResJSON(request, response, 200, nlohmann::json(*id));
  };
}

http::Handler GetBatchRunLog(driver::BatchRunner& batches) {
  return [&batches](http::Request& request, http::Response& response) -> asio::awaitable<void> {
    std::string id(request.Param("id"));
    std::string project = GetProjectID(request);
    // There is no error branch: the log comes back as a plain value, so an id without a visible
    // batch is still answered with 200.
    ResJSON(request, response, 200, batches.GetBatchRunLog(request.Context(), project, id));
    // Nothing is awaited here, so this statement is what makes the lambda a coroutine; without it
    // there would be no awaitable to return.
    co_return;
  };
}

http::Handler CancelBatchRun(driver::BatchRunner& batches) {
  return [&batches](http::Request& request, http::Response& response) -> asio::awaitable<void> {
    std::string id(request.Param("id"));
    std::string project = GetProjectID(request);
    Ctx ctx = request.Context().With("module", "批量执行指令").With("projectId", project);
    // The project goes along with the id so that the runner can refuse a batch belonging to
    // another project. The call is not awaited, and the 200 below can arrive while devices already
    // started are still running.
    if (Status cancelled = batches.Cancel(ctx, project, id); !cancelled) {
      co_return ResError(request, response, cancelled.error());
    }
    ResJSON(request, response, 200, nlohmann::json(id));
  };
}

// Follows the same steps as a command run, with a tag write as the body and its own runner method.
// The device and tag come from the body alone.
http::Handler WriteTag(driver::CommandRunner& commands, TokenParser parse) {
  return [&commands, parse = std::move(parse)](http::Request& request,
                                               http::Response& response) -> asio::awaitable<void> {
    auto read = co_await ReadUserRequest<driver::WriteTag>(request, parse);
    if (!read) co_return ResError(request, response, read.error());
    Ctx ctx = request.Context().With("module", "写数据点").With("projectId", read->caller.project);
    auto result = co_await commands.WriteTagOnce(std::move(ctx), std::move(read->caller),
                                                 std::move(read->body));
    if (!result) co_return ResError(request, response, result.error());
    ResJSON(request, response, 200, *result);
  };
}

}  // namespace

void RegisterCommandRoutes(const http::RouteGroup& group, driver::CommandRunner& commands,
                           driver::BatchRunner& batches, TokenParser parse) {
  group.POST("/driver/command", Run(commands, parse),
             {.summary = "Run a command on a device",
              .description = "Body: the command (table, tableData, name, params, retry...). The "
                             "trigger type is the Request-Type header (\"user\" when empty). The "
                             "answer is the driver's result."});
  group.POST("/driver/batchRun", BatchRun(batches, parse),
             {.summary = "Run a command on many devices",
              .description = "Body: tableId, tableDataIds or query, type (all, sync, async), "
                             "command. The answer is the batch id; its progress is at "
                             "/driver/driver/batchRunLog/:id."});
  group.GET("/driver/batchRunLog/:id", GetBatchRunLog(batches),
            {.summary = "Progress of a batch run",
             .description = "Device id (\"batchRun\" for mode all) to its outcome (\"批量执行已"
                            "取消\" for a device a cancelled batch did not run); an empty object "
                            "for an unknown or expired batch, or one another project started."});
  group.POST("/driver/batchRun/:id/cancel", CancelBatchRun(batches),
             {.summary = "Cancel a batch run",
              .description = "The batch's devices not started yet do not run (runs in progress "
                             "finish). The answer is the batch id; 100030002 for an unknown or "
                             "expired batch, or one another project started."});
  // The parser is copied into the earlier handlers and moved into this last one. A route added
  // below that needs it would get a moved-from parser, so the move has to stay with the final use.
  group.POST("/driver/:id/tag", WriteTag(commands, std::move(parse)),
             {.summary = "Write a data point of a device",
              .description = "Body: table, tableData, id (the tag), params (the value). The path "
                             "segment is not read. The answer is the driver's result."});
}

}  // namespace zolvex::api
