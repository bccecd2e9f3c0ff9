// The two HTTP listings of the registry.

#include <nlohmann/json.hpp>

#include "api/request.h"
#include "api/response.h"
#include "http/router.h"
#include "link/provider.h"

namespace zolvex::link {
namespace {

// Documentation text only: the handler never checks its output against it. The items come from the
// JSON conversion of Driver, so a field renamed there must be renamed here too.
constexpr const char* kDriversSchema =
    R"({"type":"array","items":{"type":"object","properties":{"id":{"type":"string"},)"
    R"("name":{"type":"string"}}}})";
// Key case matters to JSON readers: "Deadline" and "Meta" are capitalised, while the keys nested
// in "Meta" are not.
constexpr const char* kServicesSchema =
    R"({"type":"array","items":{"type":"object","properties":{"Deadline":{"type":"string"},)"
    R"("Meta":{"type":"object","properties":{"projectId":{"type":"string"},)"
    R"("driverId":{"type":"string"},"driverName":{"type":"string"},)"
    R"("serviceId":{"type":"string"}}}}}})";

// Describes the header for both routes but reads nothing; the handlers get the project from
// api::GetProjectID, so the two must agree.
std::vector<http::ParamDoc> ProjectParams() {
  return {{.name = "x-request-project",
           .in = http::ParamIn::kHeader,
           .description = "project id; the query parameter of that name when absent, else "
                          "\"default\""}};
}

}  // namespace

// Both handlers keep a reference to `link`, so it must outlive the routes registered here.
void RegisterRoutes(const http::RouteGroup& group, Link& link) {
  group.GET(
      "/driver/list",
      [&link](http::Request& request, http::Response& response) -> asio::awaitable<void> {
        // Starting from an explicit array makes a project without drivers answer [] where a
        // default json value would give null.
        auto drivers = nlohmann::ordered_json::array();
        for (const Driver& driver : link.FindDrivers(api::GetProjectID(request))) {
          drivers.push_back(driver);
        }
        api::ResJSON(request, response, 200, drivers);
        // With no co_await in the body, this statement is what makes the lambda a coroutine.
        co_return;
      },
      {.summary = "Connected driver types of the project",
       .description = "One item per connected driver process (two processes of one driver type "
                      "give two items), in no defined order.",
       .params = ProjectParams(),
       .result = {.description = "the connected driver types", .schema = kDriversSchema}});
  group.GET(
      "/driver/serviceList",
      [&link](http::Request& request, http::Response& response) -> asio::awaitable<void> {
        auto services = nlohmann::ordered_json::array();
        for (const ServicePtr& service :
             link.FindDriverService(request.Context(), api::GetProjectID(request))) {
          // Dereferenced so that the entry itself is converted, not its pointer; a null element
          // would be undefined behaviour here.
          services.push_back(*service);
        }
        api::ResJSON(request, response, 200, services);
        co_return;
      },
      {.summary = "Connected driver processes of the project",
       .description = "Every connected process with the identity it announced; \"Deadline\" is "
                      "always the zero time.",
       .params = ProjectParams(),
       .result = {.description = "the connected processes", .schema = kServicesSchema}});
}

}  // namespace zolvex::link
