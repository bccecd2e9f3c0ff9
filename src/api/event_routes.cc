/*
 * Maps the "/event" paths to the DriverEvent business object. Each handler reads the project and
 * what it needs from the path, query or body, awaits one business call, and answers with JSON or
 * with that step's error. Create, patch and replace share one body decoder, and patch and replace
 * also share a handler factory. All handlers work on the same DriverEvent by reference.
 */
#include "api/event_routes.h"

#include "api/request.h"
#include "api/response.h"
#include "common/json.h"
#include "events/driver_event.h"
#include "http/router.h"
#include "store/query_option.h"

namespace zolvex::api {
namespace {

using nlohmann::ordered_json;
using records::DriverEventSchema;

// Passed to DecodeQuery as the code for a query option that cannot be read.
constexpr int kQueryCode = 130020006;

// The body as an event (ParseJSON's rules, then the event's own reading).
Result<DriverEventSchema> DecodeEvent(const http::Request& request) {
  // Two failures are kept apart: text that ParseJSON rejects returns its error unchanged, while
  // valid JSON that does not fit an event is wrapped by DecodeFailure.
  nlohmann::json body;
  if (Status parsed = ParseJSON(request, body); !parsed) return Fail(parsed.error());
  auto schema = DriverEventSchema::FromJson(body);
  if (!schema) return Fail(internal::DecodeFailure(schema.error().Text()));
  return schema;
}

}  // namespace

void RegisterEventRoutes(const http::RouteGroup& root, events::DriverEvent& events) {
  // The empty path used for the list and create routes below means "/event" itself.
  const http::RouteGroup group = root.Group("/event");
  const std::vector<std::string> tags = {"event"};
  // The two documents are shared by several routes: this one describes a whole event, the next the
  // plain OK answer of patch, replace and delete.
  const http::BodyDoc record = {.description = "the event", .model = "DriverEventSchema"};
  const http::BodyDoc status = {.description = "{\"status\": \"OK\"}", .model = "StatusResult"};

  group.GET(
      "",
      [&events](http::Request& request, http::Response& response) -> asio::awaitable<void> {
        std::string project = GetProjectID(request);
        auto option = DecodeQuery(request, kQueryCode);
        // ResError returns nothing, so this form writes the error and leaves the handler in one
        // statement. The same pattern ends each failing step below.
        if (!option) co_return ResError(request, response, option.error());
        auto listing =
            co_await events.Query(request.Context(), std::move(project), std::move(*option));
        if (!listing) co_return ResError(request, response, listing.error());
        ordered_json items = ordered_json::array();
        // Starting from an array makes an empty page answer [] and not null.
        for (const auto& item : listing->items) items.push_back(item.ToJson());
        // The total travels in a header because the body is the bare array. It can exceed the
        // number of items: a page of 10 out of 250 matches carries 250.
        SetCount(response, listing->count);
        ResJSON(request, response, 200, items);
      },
      {.summary = "List driver events",
       .description = "\"query\" is the JSON query option; \"time\" ranges are local "
                      "\"YYYY-MM-DD HH:MM:SS\" texts. The \"Count\" header carries the number of "
                      "matching events when the option asks for it (withCount), else 0.",
       .tags = tags,
       .params =
           [] {
             auto params = ProjectParams();
             params.push_back({.name = "query", .description = "the query option (JSON)"});
             return params;
           }(),
       .result = {.description = "the page of events", .schema = ""},
       .count_header = true});

  group.GET("/:id",
            [&events](http::Request& request, http::Response& response) -> asio::awaitable<void> {
              std::string project = GetProjectID(request);
              std::string id(request.Param("id"));
              auto item = co_await events.Get(request.Context(), std::move(project), std::move(id));
              if (!item) co_return ResError(request, response, item.error());
              ResJSON(request, response, 200, item->ToJson());
            },
            {.summary = "One driver event with its table and device",
             .tags = tags,
             .params = ProjectParams(),
             .result = record});

  group.POST(
      "",
      [&events](http::Request& request, http::Response& response) -> asio::awaitable<void> {
        // The body is decoded before anything else, so a malformed one does not reach the business
        // object.
        auto schema = DecodeEvent(request);
        if (!schema) co_return ResError(request, response, schema.error());
        std::string project = GetProjectID(request);
        auto id = co_await events.Create(request.Context(), std::move(project), std::move(*schema));
        if (!id) co_return ResError(request, response, id.error());
        ResJSON(request, response, 200, InsertedIDResult{std::move(*id)});
      },
      {.summary = "Create a driver event",
       .body = "DriverEventSchema",
       .tags = tags,
       .params = ProjectParams(),
       .result = {.description = "the id of the stored event", .model = "InsertedIDResult"}});

  // Builds the handler for PATCH or PUT, which differ only in the business call. The flag is
  // copied into the inner closure and the reference there is bound to the DriverEvent itself, so
  // both stay valid after this local is gone.
  auto write = [&events](bool replace) {
    return [&events, replace](http::Request& request,
                              http::Response& response) -> asio::awaitable<void> {
      std::string project = GetProjectID(request);
      std::string id(request.Param("id"));
      auto schema = DecodeEvent(request);
      // Returning here leaves the stored event untouched, for a patch as well as for a replace.
      if (!schema) co_return ResError(request, response, schema.error());
      // Declared outside the branches so that one check below covers the outcome of either call.
      Status written;
      if (replace) {
        written = co_await events.Replace(request.Context(), std::move(project), std::move(id),
                                          std::move(*schema));
      } else {
        written = co_await events.Update(request.Context(), std::move(project), std::move(id),
                                         std::move(*schema));
      }
      if (!written) co_return ResError(request, response, written.error());
      ResJSON(request, response, 200, StatusResult{});
    };
  };
  // false selects Update, which gets only the decoded schema and no list of the keys the body
  // held.
  group.PATCH("/:id", write(false),
              {.summary = "Write the fields the body carries",
               .body = "DriverEventSchema",
               .tags = tags,
               .params = ProjectParams(),
               .result = status});
  // true selects Replace; the id comes from the path, passed separately from the schema.
  group.PUT("/:id", write(true),
            {.summary = "Replace the event (inserted when there is none)",
             .body = "DriverEventSchema",
             .tags = tags,
             .params = ProjectParams(),
             .result = status});

  group.DELETE(
      "/:id",
      [&events](http::Request& request, http::Response& response) -> asio::awaitable<void> {
        std::string project = GetProjectID(request);
        std::string id(request.Param("id"));
        Status deleted =
            co_await events.Delete(request.Context(), std::move(project), std::move(id));
        if (!deleted) co_return ResError(request, response, deleted.error());
        ResJSON(request, response, 200, StatusResult{});
      },
      {.summary = "Delete a driver event",
       .tags = tags,
       .params = ProjectParams(),
       .result = status});
}

}  // namespace zolvex::api
