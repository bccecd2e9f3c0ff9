/*
 * Implements two gRPC methods that run device commands for platform services, both as the same
 * chain: identify the caller, decode the JSON carried in the request's data, run it, and wrap the
 * result as JSON in a response. Identification comes first, so the data of a call without a valid
 * token is not decoded. A failing step ends the chain with an error result; a response message is
 * built for success alone. The stored handlers refer to the runners without owning them.
 */
#include "api/command_grpc.h"

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "driver/batch_run.h"
#include "driver/command_run.h"
#include "grpc/metadata.h"

namespace zolvex::api {
namespace {

// Missing metadata, a missing key and an empty value all give an empty string, so callers need
// only test for emptiness. The value is copied out of the metadata it was found in.
std::string FirstValue(const grpcsrv::UnaryCall& call, std::string_view key) {
  if (!call.metadata) return {};
  return std::string(grpcsrv::FirstValue(*call.metadata, key).value_or(std::string_view()));
}

// The caller of a platform service's call: "无Token认证信息" without a token, the token service's
// error for a bad one, "无项目信息" without a project. Trigger type "service", no peer address.
asio::awaitable<Result<driver::Caller>> ServiceCaller(const Ctx& ctx,
                                                      const grpcsrv::UnaryCall& call,
                                                      const TokenParser& parse) {
  // Handed to parse as received; no scheme prefix is removed here.
  std::string token = FirstValue(call, "authorization");
  if (token.empty()) co_return Fail(Error("无Token认证信息"));
  auto identity = co_await parse(ctx, token);
  if (!identity) co_return Fail(std::move(identity.error()));
  driver::Caller caller{.trigger_type = "service",
                        .peer = {},
                        .project = FirstValue(call, "x-request-project"),
                        .user = std::move(identity->user_id)};
  // Tested after the token, so a call with a bad token and no project gets the token error.
  if (caller.project.empty()) co_return Fail(Error("无项目信息"));
  co_return caller;
}

// Body needs a static FromJson that returns a result. Broken JSON and JSON of the wrong shape
// share one message prefix; the text after it tells them apart.
template <class Body>
Result<Body> Decode(const std::string& data) {
  auto document = ParseJson(data);
  if (!document) return Fail(Errorf("unmarshal req data err,{}", document.error().Text()));
  auto body = Body::FromJson(*document);
  if (!body) return Fail(Errorf("unmarshal req data err,{}", body.error().Text()));
  return body;
}

// Runs after the command, so an encoding error returned from here does not mean that nothing was
// executed.
Result<::api::Response> Success(const nlohmann::json& result) {
  auto encoded = EncodeJson(result);
  if (!encoded) return Fail(Errorf("marshal run result err,{}", encoded.error().Text()));
  ::api::Response response;
  response.set_status(true);
  response.set_code(200);
  response.set_result(std::move(*encoded));
  return response;
}

}  // namespace

void SetCommandMethods(link::DriverHandlers& handlers, driver::CommandRunner& commands,
                       driver::BatchRunner& batches, TokenParser parse) {
  handlers.change_command =
      [&commands, parse](
          Ctx ctx, const grpcsrv::UnaryCall& call,
          const ::api::UpdateRequest& request) -> boost::asio::awaitable<Result<::api::Response>> {
    auto caller = co_await ServiceCaller(ctx, call, parse);
    if (!caller) co_return Fail(std::move(caller.error()));
    auto command = Decode<driver::Command>(request.data());
    if (!command) co_return Fail(std::move(command.error()));
    // Built before the run, because the caller that holds the project is moved away in that call.
    Ctx run_ctx = ctx.With("module", "执行指令").With("projectId", caller->project);
    auto result =
        co_await commands.Run(std::move(run_ctx), std::move(*caller), std::move(*command));
    if (!result) co_return Fail(std::move(result.error()));
    co_return Success(*result);
  };
  handlers.batch_command =
      [&batches, parse](
          Ctx ctx, const grpcsrv::UnaryCall& call,
          const ::api::CreateRequest& request) -> boost::asio::awaitable<Result<::api::Response>> {
    auto caller = co_await ServiceCaller(ctx, call, parse);
    if (!caller) co_return Fail(std::move(caller.error()));
    auto config = Decode<driver::BatchRunConfig>(request.data());
    if (!config) co_return Fail(std::move(config.error()));
    Ctx run_ctx = ctx.With("module", "批量执行指令").With("projectId", caller->project);
    auto id = co_await batches.BatchRun(std::move(run_ctx), std::move(*caller), std::move(*config));
    if (!id) co_return Fail(std::move(id.error()));
    co_return Success(nlohmann::json(*id));
  };
}

}  // namespace zolvex::api
