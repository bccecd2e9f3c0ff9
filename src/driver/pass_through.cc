#include "driver/pass_through.h"

#include "driver/driver.h"
#include "driver/schema.h"
#include "link/driver_link.h"

namespace zolvex::driver {

boost::asio::awaitable<Result<nlohmann::json>> Debug(Driver& driver, link::DriverLink& link,
                                                     Ctx ctx, std::string project,
                                                     std::string group, std::string data) {
  auto instance = co_await driver.DebugInstance(ctx, project, std::move(group));
  if (!instance) co_return Fail(std::move(instance.error()));
  link::DebugRequest request{
      .project = std::move(project), .service = std::move(*instance), .payload = std::move(data)};
  auto result = co_await link.GrpcDebug(std::move(ctx), std::move(request));
  if (!result) co_return Fail(WrapWithCode(result.error(), kCodeRoundTrip));
  co_return std::move(*result);
}

boost::asio::awaitable<Result<nlohmann::json>> HttpProxy(Driver& driver, link::DriverLink& link,
                                                         Ctx ctx, std::string project,
                                                         std::string group, std::string type,
                                                         nlohmann::json headers, std::string body) {
  auto instance = co_await driver.DebugInstance(ctx, project, std::move(group));
  if (!instance) co_return Fail(std::move(instance.error()));
  link::HttpProxyRequest request{.project = std::move(project),
                                 .service = std::move(*instance),
                                 .type = std::move(type),
                                 .headers = headers.is_null() ? std::string() : headers.dump(),
                                 .body = std::move(body)};
  co_return co_await link.GrpcHttpProxy(std::move(ctx), std::move(request));
}

}  // namespace zolvex::driver
