/*
 * Relays debug payloads and HTTP requests to one driver instance per call. Both coroutines let the
 * driver pick the group's instance, stop with its error if there is none, and then make a single
 * round trip over the link. The HTTP path strips credential headers before it builds the request.
 */
#include "driver/pass_through.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string_view>

#include "driver/driver.h"
#include "driver/schema.h"
#include "link/driver_link.h"

namespace zolvex::driver {
namespace {

// Ignores case by lowering `name` alone, so the literals compared below must be lower case. The
// length check keeps std::equal from reading past the end of `credential`.
bool IsCredential(std::string_view name) {
  auto same = [name](std::string_view credential) {
    return name.size() == credential.size() &&
           std::equal(name.begin(), name.end(), credential.begin(), [](char a, char b) {
             // std::tolower is undefined for most negative values, which a plain char above 0x7F
             // can become, hence the cast.
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  };
  return same("authorization") || same("cookie") || same("proxy-authorization");
}

}  // namespace

nlohmann::json WithoutCredentials(nlohmann::json headers) {
  if (!headers.is_object()) return headers;
  for (auto it = headers.begin(); it != headers.end();) {
    // erase returns the iterator after the removed entry; advancing the erased one would be
    // invalid.
    it = IsCredential(it.key()) ? headers.erase(it) : std::next(it);
  }
  return headers;
}

boost::asio::awaitable<Result<nlohmann::json>> Debug(Driver& driver, link::DriverLink& link,
                                                     Ctx ctx, std::string project,
                                                     std::string group, std::string data) {
  // `ctx` and `project` are not moved here because the request below still needs both.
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
  headers = WithoutCredentials(std::move(headers));
  // Null headers travel as an empty string, since dump() would turn them into the text "null".
  link::HttpProxyRequest request{.project = std::move(project),
                                 .service = std::move(*instance),
                                 .type = std::move(type),
                                 .headers = headers.is_null() ? std::string() : headers.dump(),
                                 .body = std::move(body)};
  co_return co_await link.GrpcHttpProxy(std::move(ctx), std::move(request));
}

}  // namespace zolvex::driver
