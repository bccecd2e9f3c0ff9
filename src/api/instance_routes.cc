/*
 * Maps the "/driverInstance" paths to DriverInstanceBase, and a separate reload path to Driver.
 * The instance handlers read the project, then the id, query or body, await one business call and
 * answer with JSON or with the first error. Writes go through one body reader that keeps the raw
 * JSON beside the decoded record, because a patch must know which keys were sent. Creation alone
 * also resolves the caller from the token.
 */
#include "api/instance_routes.h"

#include "api/response.h"
#include "common/json.h"
#include "driver/driver.h"
#include "http/router.h"
#include "instances/driver_instance_base.h"
#include "store/query_option.h"

namespace zolvex::api {
namespace {

using nlohmann::ordered_json;
using records::DriverInstanceSchema;

// Passed to DecodeQuery as the code for an unreadable query option; the event routes use a code of
// their own.
constexpr int kQueryCode = 130030006;
constexpr const char* kModel = "DriverInstanceSchema";

// The body as an instance, and the JSON it came from (to tell which keys it carried).
struct Body {
  nlohmann::json json;
  DriverInstanceSchema schema;
};

// Reads in two steps: ParseJSON's error is returned unchanged, while JSON that does not fit an
// instance is wrapped by DecodeFailure. On success both members are filled from the same body.
Result<Body> ReadBody(const http::Request& request) {
  Body body;
  if (Status parsed = ParseJSON(request, body.json); !parsed) return Fail(parsed.error());
  auto schema = DriverInstanceSchema::FromJson(body.json);
  if (!schema) return Fail(internal::DecodeFailure(schema.error().Text()));
  body.schema = std::move(*schema);
  return body;
}

}  // namespace

void RegisterInstanceRoutes(const http::RouteGroup& root, instances::DriverInstanceBase& instances,
                            TokenParser parse) {
  const http::RouteGroup group = root.Group("/driverInstance");
  // The tags and the two documents below are shared by the routes of this group; the reload route
  // has its own.
  const std::vector<std::string> tags = {"driverInstance"};
  const http::BodyDoc record = {.description = "the driver instance", .model = kModel};
  const http::BodyDoc status = {.description = "{\"status\": \"OK\"}", .model = "StatusResult"};

  group.GET(
      "",
      [&instances](http::Request& request, http::Response& response) -> asio::awaitable<void> {
        std::string project = GetProjectID(request);
        auto option = DecodeQuery(request, kQueryCode);
        if (!option) co_return ResError(request, response, option.error());
        // The context copies the project's value in before the call below moves the string, so
        // this line has to come first.
        Ctx ctx = request.Context().With("module", "驱动实例").With("projectId", project);
        auto listing =
            co_await instances.Query(std::move(ctx), std::move(project), std::move(*option));
        if (!listing) co_return ResError(request, response, listing.error());
        // An empty page gives [] and not null, because the value starts as an array.
        ordered_json items = ordered_json::array();
        for (const auto& item : listing->items) items.push_back(item.ToJson());
        // The count is a header since the body is the bare array, and it may be larger than the
        // page: 10 items of 250 matches carry 250.
        SetCount(response, listing->count);
        ResJSON(request, response, 200, items);
      },
      {.summary = "List driver instances",
       .description = "\"query\" is the JSON query option; without \"project\" only id and name "
                      "are returned; \"project\" {\"state\": 1} adds the container states, "
                      "\"user.<key>\" the creator's details.",
       .tags = tags,
       .params =
           [] {
             auto params = ProjectParams();
             params.push_back({.name = "query", .description = "the query option (JSON)"});
             return params;
           }(),
       .result = {.description = "the page of instances", .schema = ""},
       .count_header = true});

  group.GET(
      "/:id",
      [&instances](http::Request& request, http::Response& response) -> asio::awaitable<void> {
        std::string project = GetProjectID(request);
        std::string id(request.Param("id"));
        auto item = co_await instances.Get(request.Context(), std::move(project), std::move(id));
        if (!item) co_return ResError(request, response, item.error());
        ResJSON(request, response, 200, item->ToJson());
      },
      {.summary = "One driver instance, with its creator",
       .tags = tags,
       .params = ProjectParams(),
       .result = record});

  group.POST(
      "",
      [&instances, parse](http::Request& request,
                          http::Response& response) -> asio::awaitable<void> {
        // The body is checked before the caller, so a malformed body with a bad token reports the
        // body's error.
        auto body = ReadBody(request);
        if (!body) co_return ResError(request, response, body.error());
        std::string project = GetProjectID(request);
        auto caller = co_await GetCaller(request, parse);
        if (!caller) co_return ResError(request, response, caller.error());
        // A named local is needed because Create takes its address and the id is read back from it
        // afterwards.
        DriverInstanceSchema schema = std::move(body->schema);
        Status created = co_await instances.Create(request.Context(), std::move(project),
                                                   std::move(caller->user_id), &schema);
        if (!created) co_return ResError(request, response, created.error());
        // Must be read after Create: for a body with an empty id, schema.id then holds the
        // generated one, which the client needs to find the record.
        ResJSON(request, response, 200, InsertedIDResult{schema.id});
      },
      {.summary = "Create a driver instance",
       .body = kModel,
       .description = "An empty id or group id gets a new one; the caller becomes the creator.",
       .tags = tags,
       .params = ProjectParams(),
       .result = {.description = "the id of the stored instance", .model = "InsertedIDResult"}});

  // Builds the PATCH and PUT handlers from one body of code. The flag is copied into the inner
  // closure, and its reference is bound to the instances object itself, so nothing depends on this
  // local after registration.
  auto write = [&instances](bool replace) {
    return [&instances, replace](http::Request& request,
                                 http::Response& response) -> asio::awaitable<void> {
      std::string project = GetProjectID(request);
      std::string id(request.Param("id"));
      auto body = ReadBody(request);
      // A bad body ends the request here, before either write can start.
      if (!body) co_return ResError(request, response, body.error());
      Status written;
      if (replace) {
        written = co_await instances.Replace(request.Context(), std::move(project), std::move(id),
                                             std::move(body->schema));
      } else {
        // The decoded schema cannot tell a key left out from one sent with its default, so
        // presence is taken from the raw JSON. {"name":"a"} gives false for both, and the stored
        // flags stay; {"disable":false} gives true for disable, so that value is written. A key
        // sent as null also counts as present.
        instances::UpdateFields fields{
            .disable = body->json.contains("disable"),
            .is_driver_template = body->json.contains("isDriverTemplate")};
        written = co_await instances.Update(request.Context(), std::move(project), std::move(id),
                                            std::move(body->schema), fields);
      }
      // Covers both branches: whichever call ran left its outcome in the same variable.
      if (!written) co_return ResError(request, response, written.error());
      ResJSON(request, response, 200, StatusResult{});
    };
  };
  group.PATCH("/:id", write(false),
              {.summary = "Write the fields the body carries",
               .body = kModel,
               .description = "\"disable\" and \"isDriverTemplate\" keep their values when the "
                              "body leaves them out.",
               .tags = tags,
               .params = ProjectParams(),
               .result = status});
  // A replace passes no presence flags, so leaving "disable" out here does not protect its stored
  // value as it does in a patch.
  group.PUT("/:id", write(true),
            {.summary = "Replace the driver instance (inserted when there is none)",
             .body = kModel,
             .tags = tags,
             .params = ProjectParams(),
             .result = status});

  group.DELETE(
      "/:id",
      [&instances](http::Request& request, http::Response& response) -> asio::awaitable<void> {
        std::string project = GetProjectID(request);
        std::string id(request.Param("id"));
        Status deleted =
            co_await instances.Delete(request.Context(), std::move(project), std::move(id));
        if (!deleted) co_return ResError(request, response, deleted.error());
        ResJSON(request, response, 200, StatusResult{});
      },
      {.summary = "Delete a driver instance and its container",
       .tags = tags,
       .params = ProjectParams(),
       .result = status});
}

void RegisterReloadRoute(const http::RouteGroup& group, driver::Driver& driver) {
  // Registered on the given group itself, not below "/driverInstance". The segment is a group id,
  // so the instance id returned by the create route is not what belongs here.
  group.POST("/driver/:id/change/config",
             [&driver](http::Request& request, http::Response& response) -> asio::awaitable<void> {
               std::string project = GetProjectID(request);
               std::string group_id(request.Param("id"));
               Ctx ctx = request.Context().With("module", "驱动重载").With("projectId", project);
               // The second argument is left empty; the project and the group id are what this
               // route supplies to select what is reloaded.
               Status reloaded = co_await driver.Reload(std::move(ctx), "", std::move(project),
                                                        std::move(group_id));
               // OK is sent only after the awaited reload has reported success; otherwise its
               // error is the answer.
               if (!reloaded) co_return ResError(request, response, reloaded.error());
               ResJSON(request, response, 200, StatusResult{});
             },
             {.summary = "Reload a driver instance group",
              .description = "Sends the group's current configuration to its connected driver "
                             "processes; `:id` is the group id.",
              .tags = {"driver"},
              .params = ProjectParams(),
              .result = {.description = "{\"status\": \"OK\"}", .model = "StatusResult"}});
}

}  // namespace zolvex::api
