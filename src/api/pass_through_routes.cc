/*
 * Hands a caller's raw body to a driver process and returns the driver's result as the response.
 * Two factories build the handlers, each of which collects the project, the group and the body and
 * awaits the function of the same name in the driver namespace. They differ in where the group
 * comes from, the path or the query, and in the context under which the call waits.
 */
#include "api/pass_through_routes.h"

#include <nlohmann/json.hpp>

#include "api/request.h"
#include "api/response.h"
#include "driver/pass_through.h"
#include "http/router.h"

namespace zolvex::api {
namespace {

// Every request header as a JSON object of header name to its values, in arrival order.
nlohmann::json HeaderMap(const http::Request& request) {
  // Starting from an object makes a request without headers yield {} and not null.
  nlohmann::json headers = nlohmann::json::object();
  // A name seen for the first time gets a null entry, which push_back turns into an array: X-A
  // sent with 1 and then 2 gives {"X-A": ["1", "2"]}.
  for (const auto& [name, value] : request.Headers()) headers[name].push_back(value);
  return headers;
}

http::Handler Debug(driver::Driver& driver, link::DriverLink& link) {
  return
      [&driver, &link](http::Request& request, http::Response& response) -> asio::awaitable<void> {
        std::string project = GetProjectID(request);
        // Derived from the request's own context, unlike in HttpProxy, and built before project is
        // moved into the call.
        Ctx ctx = request.Context().With("module", "调试").With("projectId", project);
        std::string group(request.Param("id"));
        // The qualifier is needed: a plain Debug would name the factory above.
        auto result = co_await driver::Debug(driver, link, std::move(ctx), std::move(project),
                                             std::move(group), request.Body());
        if (!result) co_return ResError(request, response, result.error());
        ResJSON(request, response, 200, *result);
      };
}

// Forwarded requests wait for the driver with a context of their own, not the request's: the
// link bounds the wait (Service.DriverWaitLimit), and the service's stop ends it.
http::Handler HttpProxy(driver::Driver& driver, link::DriverLink& link, Ctx background) {
  // The handler holds its own copy of background, and each request derives a separate context from
  // it, so one request's project id does not reach another's.
  return [&driver, &link, background](http::Request& request,
                                      http::Response& response) -> asio::awaitable<void> {
    std::string project = GetProjectID(request);
    Ctx ctx = background.With("projectId", project);
    std::string group(request.Query("groupId"));
    std::string type(request.Query("type"));
    // HeaderMap leaves nothing out, so the object passed to driver::HttpProxy still has
    // Authorization, Cookie and Proxy-Authorization in it.
    nlohmann::json headers = HeaderMap(request);
    auto result = co_await driver::HttpProxy(driver, link, std::move(ctx), std::move(project),
                                             std::move(group), std::move(type), std::move(headers),
                                             request.Body());
    if (!result) co_return ResError(request, response, result.error());
    ResJSON(request, response, 200, *result);
  };
}

}  // namespace

void RegisterPassThroughRoutes(const http::RouteGroup& group, driver::Driver& driver,
                               link::DriverLink& link, Ctx background) {
  group.POST("/driver/:id/debug", Debug(driver, link),
             {.summary = "Send debug data to a driver-instance group's driver",
              .description = "The raw body goes unchanged to the group's first enabled one or "
                             "cluster instance; the answer is the driver's result."});
  group.POST("/driver/httpProxy", HttpProxy(driver, link, std::move(background)),
             {.summary = "Forward an HTTP request to a driver",
              .description = "Query parameters groupId and type; the headers (except "
                             "Authorization, Cookie and Proxy-Authorization) and the raw body go "
                             "to the group's first enabled one or cluster instance; the query "
                             "string is not forwarded. The answer is the driver's result."});
}

}  // namespace zolvex::api
