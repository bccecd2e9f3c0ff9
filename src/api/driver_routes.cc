/*
 * Answers three GET routes from the DriverLink: two listings of connected processes and the schema
 * text of one driver type. Each handler takes the project from the request first. The listings are
 * built from the link directly and go out as JSON arrays, while the schema needs an awaited round
 * trip that can fail. The handlers hold only a reference to the link and share no other state.
 */
#include "api/driver_routes.h"

#include <nlohmann/json.hpp>

#include "api/request.h"
#include "api/response.h"
#include "driver/schema.h"
#include "http/router.h"
#include "link/driver_link.h"

namespace zolvex::api {
namespace {

// Documentation of the listing's shape, handed to the route's result below; the handler does not
// check its output against it, so a changed DriverInfo needs a matching edit here.
constexpr const char* kDriversSchema =
    R"({"type":"array","items":{"type":"object","properties":{"id":{"type":"string"},)"
    R"("name":{"type":"string"}}}})";
constexpr const char* kServicesSchema =
    R"({"type":"array","items":{"type":"object","properties":{"Deadline":{"type":"string"},)"
    R"("Meta":{"type":"object","properties":{"projectId":{"type":"string"},)"
    R"("driverId":{"type":"string"},"driverName":{"type":"string"},)"
    R"("serviceId":{"type":"string"}}}}}})";

http::Handler FindDrivers(link::DriverLink& link) {
  return [&link](http::Request& request, http::Response& response) -> asio::awaitable<void> {
    std::string project = GetProjectID(request);
    auto drivers = nlohmann::ordered_json::array();
    // Starting from an array rather than a null value makes a project without drivers answer []
    // and not null.
    for (const link::DriverInfo& driver : link.FindDrivers(project)) drivers.push_back(driver);
    ResJSON(request, response, 200, drivers);
    // Nothing is awaited here; this statement is what makes the lambda a coroutine, which its
    // return type requires.
    co_return;
  };
}

http::Handler FindDriverService(link::DriverLink& link) {
  return [&link](http::Request& request, http::Response& response) -> asio::awaitable<void> {
    std::string project = GetProjectID(request);
    auto services = nlohmann::ordered_json::array();
    for (const link::ServiceInfo& service : link.FindDriverService(request.Context(), project)) {
      services.push_back(service);
    }
    ResJSON(request, response, 200, services);
    co_return;
  };
}

// The driver's text verbatim, as a script document: neither encoded as JSON nor rewritten.
http::Handler Schema(link::DriverLink& link) {
  return [&link](http::Request& request, http::Response& response) -> asio::awaitable<void> {
    std::string project = GetProjectID(request);
    std::string driver_type(request.Param("id"));
    // The context takes the project before the next statement moves the string away, so these two
    // cannot be swapped.
    Ctx ctx = request.Context().With("module", "Schema").With("projectId", project);
    auto schema =
        co_await driver::Schema(link, std::move(ctx), std::move(project), std::move(driver_type));
    if (!schema) {
      ResError(request, response, schema.error());
      co_return;
    }
    // Written directly instead of through ResJSON, which would turn the script into a JSON value;
    // the schema string is moved since it is not used again.
    response.Write(200, "application/javascript; charset=UTF-8", std::move(*schema));
  };
}

}  // namespace

void RegisterDriverRoutes(const http::RouteGroup& group, link::DriverLink& link) {
  group.GET("/driver/list", FindDrivers(link),
            {.summary = "Connected driver types of the project",
             .description = "One item per connected driver process (two processes of one driver "
                            "type give two items), in no defined order.",
             .params = ProjectParams(),
             .result = {.description = "the connected driver types", .schema = kDriversSchema}});
  group.GET("/driver/serviceList", FindDriverService(link),
            {.summary = "Connected driver processes of the project",
             .description = "Every connected process with the identity it announced; "
                            "\"Deadline\" is always the zero time.",
             .params = ProjectParams(),
             .result = {.description = "the connected processes", .schema = kServicesSchema}});
  // The type is the middle segment: /driver/modbus/schema under the group asks for "modbus". The
  // listings have one segment fewer, so their paths do not collide with this one.
  group.GET("/driver/:id/schema", Schema(link),
            {.summary = "Configuration schema of a driver type",
             .description = "Asks one connected process of driver type :id and answers its text "
                            "as it is (a script document). No connected process, or a failed "
                            "round trip: 400 with code 130010013.",
             .params = ProjectParams()});
}

}  // namespace zolvex::api
