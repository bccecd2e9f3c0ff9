/*
 * Serves two kinds of records through one set of list, get, create, patch, replace and delete
 * handlers. RegisterGroup is instantiated once for each business object: the template arguments
 * fix the business class and the body type, and a GroupSpec carries the path, documentation names
 * and error code. Each handler takes its inputs from the request, awaits one call on the business
 * object, and answers with ResError or ResJSON. The handlers keep no state of their own beyond a
 * reference to that object.
 */
#include "api/instruct_routes.h"

#include "api/request.h"
#include "api/response.h"
#include "common/json.h"
#include "http/router.h"
#include "instructs/driver_instruct.h"
#include "instructs/driver_instruct_log.h"
#include "store/query_option.h"

namespace zolvex::api {
namespace {

using nlohmann::ordered_json;

// What differs between the two record groups.
struct GroupSpec {
  const char* path;          // below the service's group
  const char* tag;           // API document group
  const char* model;         // the record's API form
  int query_code;            // a "query" parameter that cannot be decoded
  // Also decides whether the listing's context is tagged at all: with nullptr neither the module
  // nor the project id is added.
  const char* query_module;  // log module of the listing; nullptr: none
};

// The two listings refuse an undecodable query under different codes, 130040006 here and 130050006
// for kLogs, so the code alone tells which listing answered.
constexpr GroupSpec kInstructs{"/instruct", "instruct", "DriverInstructSchema", 130040006,
                               "指令日志"};
constexpr GroupSpec kLogs{"/instructLog", "instructLog", "DriverInstructLogSchema", 130050006,
                          nullptr};

// Business has to offer awaitable Query, Get, Create, Update, Replace and Delete. Schema has to be
// default-constructible and convertible both from and to JSON, because ParseJSON encodes the
// decoded value and decodes it a second time.
template <class Business, class Schema>
void RegisterGroup(const http::RouteGroup& root, Business& business, const GroupSpec& spec) {
  const http::RouteGroup group = root.Group(spec.path);
  const std::vector<std::string> tags = {spec.tag};
  const http::BodyDoc record = {.description = "the record", .model = spec.model};
  const http::BodyDoc status = {.description = "{\"status\": \"OK\"}", .model = "StatusResult"};

  // The handler captures spec by value, since it runs long after the reference parameter's scope
  // has ended. The copied pointers refer to string literals and so stay valid.
  group.GET(
      "",
      [&business, spec](http::Request& request, http::Response& response) -> asio::awaitable<void> {
        std::string project = GetProjectID(request);
        auto option = DecodeQuery(request, spec.query_code);
        // A query that cannot be decoded is answered here, before the business object is called.
        if (!option) co_return ResError(request, response, option.error());
        Ctx ctx = request.Context();
        // Has to run before the Query call below, which moves project away.
        if (spec.query_module)
          ctx = ctx.With("module", spec.query_module).With("projectId", project);
        auto listing =
            co_await business.Query(std::move(ctx), std::move(project), std::move(*option));
        if (!listing) co_return ResError(request, response, listing.error());
        // Starting from an explicit array makes an empty page come out as [] and not as null.
        ordered_json items = ordered_json::array();
        for (const auto& item : listing->items) items.push_back(item.ToJson());
        // Taken from the listing and not from the page's size: with withCount set, a page of 10
        // out of 250 matches reports 250.
        SetCount(response, listing->count);
        ResJSON(request, response, 200, items);
      },
      {.summary = "List records",
       .description = "\"query\" is the JSON query option; the \"Count\" header carries the "
                      "number of matching records when the option asks for it (withCount), else 0.",
       .tags = tags,
       .params =
           [] {
             // Extends the shared project parameter with the listing's own one. The lambda is
             // called on the spot, because a designated initializer needs a single expression.
             auto params = ProjectParams();
             params.push_back({.name = "query", .description = "the query option (JSON)"});
             return params;
           }(),
       .result = {.description = "the page of records", .schema = ""},
       .count_header = true});

  group.GET("/:id",
            [&business](http::Request& request, http::Response& response) -> asio::awaitable<void> {
              std::string project = GetProjectID(request);
              std::string id(request.Param("id"));
              auto item =
                  co_await business.Get(request.Context(), std::move(project), std::move(id));
              if (!item) co_return ResError(request, response, item.error());
              ResJSON(request, response, 200, item->ToJson());
            },
            {.summary = "One record", .tags = tags, .params = ProjectParams(), .result = record});

  group.POST(
      "",
      [&business](http::Request& request, http::Response& response) -> asio::awaitable<void> {
        Schema schema;
        // The body is decoded first, so a malformed one is answered with status 400 and the
        // business object is not called.
        if (Status parsed = ParseJSON(request, schema); !parsed) {
          co_return ResError(request, response, parsed.error());
        }
        std::string project = GetProjectID(request);
        auto id =
            co_await business.Create(request.Context(), std::move(project), std::move(schema));
        if (!id) co_return ResError(request, response, id.error());
        ResJSON(request, response, 200, InsertedIDResult{std::move(*id)});
      },
      {.summary = "Create a record",
       .body = spec.model,
       .tags = tags,
       .params = ProjectParams(),
       .result = {.description = "the id of the stored record", .model = "InsertedIDResult"}});

  // Builds the handler for both PATCH and PUT, which differ only in the business method they call.
  // The inner lambda captures replace by value because it is a parameter of the outer lambda and
  // is gone once write returns.
  auto write = [&business](bool replace) {
    return [&business, replace](http::Request& request,
                                http::Response& response) -> asio::awaitable<void> {
      std::string project = GetProjectID(request);
      std::string id(request.Param("id"));
      // Starts as a default-constructed record; which fields a partial body leaves untouched is up
      // to the type's from_json.
      Schema schema;
      if (Status parsed = ParseJSON(request, schema); !parsed) {
        co_return ResError(request, response, parsed.error());
      }
      Status written;
      // The flag is fixed at registration: write(false) leads to Update and write(true) to
      // Replace, whatever the body holds.
      if (replace) {
        written = co_await business.Replace(request.Context(), std::move(project), std::move(id),
                                            std::move(schema));
      } else {
        written = co_await business.Update(request.Context(), std::move(project), std::move(id),
                                           std::move(schema));
      }
      if (!written) co_return ResError(request, response, written.error());
      ResJSON(request, response, 200, StatusResult{});
    };
  };
  group.PATCH("/:id", write(false),
              {.summary = "Write the fields the body carries",
               .body = spec.model,
               .tags = tags,
               .params = ProjectParams(),
               .result = status});
  group.PUT("/:id", write(true),
            {.summary = "Replace the record (inserted when there is none)",
             .body = spec.model,
             .tags = tags,
             .params = ProjectParams(),
             .result = status});

  group.DELETE(
      "/:id",
      [&business](http::Request& request, http::Response& response) -> asio::awaitable<void> {
        std::string project = GetProjectID(request);
        std::string id(request.Param("id"));
        Status deleted =
            co_await business.Delete(request.Context(), std::move(project), std::move(id));
        // What deleting an unknown id means is decided by the business object's Delete; the
        // handler only turns its Status into an answer.
        if (!deleted) co_return ResError(request, response, deleted.error());
        ResJSON(request, response, 200, StatusResult{});
      },
      {.summary = "Delete a record", .tags = tags, .params = ProjectParams(), .result = status});
}

}  // namespace

// The record type and the spec's model name have to be kept in step by hand: the type decodes the
// bodies, the name only documents them, and the compiler does not compare the two.
void RegisterInstructRoutes(const http::RouteGroup& group, instructs::DriverInstruct& instructs,
                            instructs::DriverInstructLog& logs) {
  RegisterGroup<instructs::DriverInstruct, records::DriverInstructSchema>(group, instructs,
                                                                          kInstructs);
  RegisterGroup<instructs::DriverInstructLog, records::DriverInstructLogSchema>(group, logs, kLogs);
}

}  // namespace zolvex::api
