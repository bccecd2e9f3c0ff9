/*
 * Installs the handler that turns a gRPC request into a call of driver::HttpProxy and wraps what
 * comes back in a Response. The two metadata checks run first, then the header text is parsed,
 * then the forwarded call is awaited and its result encoded as JSON. The first step that fails
 * ends the call with its own error, so a Response is built on success alone.
 */
#include "api/driver_grpc.h"

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "driver/pass_through.h"
#include "grpc/metadata.h"

namespace zolvex::api {
namespace {

// The caller's first value of `key`; empty when the call has no metadata or no such key.
std::string FirstValue(const grpcsrv::UnaryCall& call, std::string_view key) {
  if (!call.metadata) return {};
  // The copy gives the caller text of its own; a key sent with an empty value looks the same as a
  // missing one.
  return std::string(grpcsrv::FirstValue(*call.metadata, key).value_or(std::string_view()));
}

}  // namespace

void SetDriverMethods(link::DriverHandlers& handlers, driver::Driver& driver,
                      link::DriverLink& link) {
  handlers.http_proxy = [&driver, &link](Ctx ctx, const grpcsrv::UnaryCall& call,
                                         const ::driver::ClientHttpProxyRequest& request)
      -> boost::asio::awaitable<Result<::api::Response>> {
    if (FirstValue(call, "authorization").empty()) co_return Fail(Error("无Token认证信息"));
    std::string project = FirstValue(call, "x-request-project");
    if (project.empty()) co_return Fail(Error("无项目信息"));
    nlohmann::json headers = nlohmann::json::object();
    if (!request.headers().empty()) {
      // With exceptions switched off the parser reports bad text as a discarded value, which the
      // next test catches. Empty text skips the parse and forwards {}.
      headers = nlohmann::json::parse(request.headers(), nullptr, false);
      if (headers.is_discarded()) {
        co_return Fail(Errorf("不能解析请求头,{}", "the headers are not JSON"));
      }
    }
    Ctx forwarded = ctx.With("module", "Http代理");
    std::string group = request.groupid();
    std::string type = request.type();
    std::string body = request.data();
    auto result = co_await driver::HttpProxy(driver, link, std::move(forwarded), std::move(project),
                                             std::move(group), std::move(type), std::move(headers),
                                             std::move(body));
    if (!result) co_return Fail(std::move(result.error()));
    auto encoded = EncodeJson(*result);
    if (!encoded) co_return Fail(Errorf("marshal run result err,{}", encoded.error().Text()));
    ::api::Response response;
    response.set_status(true);
    response.set_code(200);
    response.set_result(std::move(*encoded));
    co_return response;
  };
}

}  // namespace zolvex::api
