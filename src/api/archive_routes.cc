/*
 * Turns HTTP requests into calls on one shared InstructCycle and its results into JSON answers,
 * for clean and archive plans, one-off runs and archived instructs. A handler takes the project
 * id, decodes the query or body, awaits the cycle and writes either the error or the result.
 * Handlers that change something derive the caller first, so a request whose caller cannot be
 * established ends before its body is looked at. Plan routes exist once in code and are registered
 * twice, with the task name telling the cycle which kind is meant. The handlers hold the cycle by
 * reference and share one token parser.
 */
#include "api/archive_routes.h"

#include <fmt/format.h>

#include "api/response.h"
#include "archive/instruct_cycle.h"
#include "common/json.h"
#include "http/router.h"
#include "store/query_option.h"

namespace zolvex::api {
namespace {

using archive::InstructCycle;
using nlohmann::json;
using nlohmann::ordered_json;

using Parser = std::shared_ptr<const TokenParser>;

// Goes out when the body of a one-off clean cannot be decoded. The one-off archive passes 0 in its
// place, because it sends only the error's text.
constexpr int kCodeCleanOnceBody = 130060003;

// What differs between the two sets of plan routes: `path` is the prefix under the root group,
// `task` is handed to the cycle with each plan call, and `tag` only groups the routes in the API
// description.
struct PlanGroup {
  const char* path;
  const char* task;
  const char* tag;
};
// The one-off routes spell out the same prefixes, task names and tags as literals, so a change
// here has to be repeated in RegisterOneOffs.
constexpr PlanGroup kClean{"/cleancycle", "clean", "cleancycle"};
constexpr PlanGroup kArchive{"/archivecycle", "archive", "archivecycle"};

// Builds the context for the cycle calls from the request's own. The module value is the same for
// cleaning, archiving and restoring, so it does not tell these apart.
Ctx Logged(const http::Request& request, const std::string& project) {
  return request.Context().With("projectId", project).With("module", "指令状态清除");
}

// The caller: the token's user and the address the request came from (the first element of
// "X-Forwarded-For", else "X-Real-Ip", else the peer).
asio::awaitable<Result<archive::UserInfo>> DeriveUserInfo(const http::Request& request,
                                                          const TokenParser& parse) {
  auto caller = co_await GetCaller(request, parse);
  if (!caller) co_return Fail(std::move(caller.error()));
  archive::UserInfo user{.user_name = caller->user_id};
  // The text before the first comma is taken as sent, without trimming: "a, b" gives "a". With no
  // comma, find returns npos and substr keeps the whole value. A missing header, or one that
  // starts with a comma, gives an empty element and falls through to the next source.
  std::string_view forwarded = request.Header("X-Forwarded-For");
  std::string_view first = forwarded.substr(0, forwarded.find(','));
  if (!first.empty()) {
    user.remote_addr = std::string(first);
  } else if (std::string_view real = request.Header("X-Real-Ip"); !real.empty()) {
    user.remote_addr = std::string(real);
  } else {
    const std::string& peer = request.RemoteAddress();
    // Drops the port: "host:8080" becomes "host". The last colon is the one to cut at, since an
    // IPv6 host has colons of its own; text without a colon stays whole, because npos as a length
    // means the rest of the string.
    user.remote_addr = peer.substr(0, peer.rfind(':'));
  }
  co_return user;
}

// Plan and one-off bodies are read as sent (no apostrophe placeholder).
template <class T>
Result<T> DecodeBody(const http::Request& request, int code,
                     Result<T> (*read)(const nlohmann::json&)) {
  // Two steps can fail: the text may not be JSON, or `read` may refuse the JSON's content. Both
  // give the same kind of error with the caller's code, so only the message tells them apart.
  auto value = ParseJson(request.Body());
  if (!value) return Fail(New400Response(code, "{}", value.error().Text()));
  auto out = read(*value);
  if (!out) return Fail(New400Response(code, "{}", out.error().Text()));
  return out;
}

// An answer outside the envelope: a JSON string as it stands.
void WriteText(http::Response& response, int status, const std::string& text) {
  // Wrapping the text in a json value makes the encoder add the quotes and escapes. If encoding
  // fails, the status is kept and the body is an empty JSON string, so the client still receives
  // valid JSON.
  auto body = EncodeJson(json(text));
  response.Write(status, "application/json; charset=utf-8", body ? *body : "\"\"");
}

// Leaves out what is empty instead of writing "" or null, so a record with only an id of "a"
// becomes {"id":"a"} and a blank record becomes {}. The keys appear in the order of the calls
// below, as ordered_json keeps insertion order.
ordered_json StoredForm(const records::DriverInstruct& e) {
  ordered_json out = ordered_json::object();
  auto put = [&out](const char* key, const std::string& value) {
    if (!value.empty()) out[key] = value;
  };
  put("id", e.id);
  put("user", e.user);
  put("table", e.table);
  // An unset optional becomes "" here and is then skipped by `put`, so a client cannot tell an
  // unset value from an empty one.
  put("tableData", e.table_data.value_or(""));
  put("command", e.command.value_or(""));
  put("tag", e.tag.value_or(""));
  if (e.time) put("time", FormatRfc3339(*e.time));
  return out;
}

// Describes the parameters of the two listings. It does not drive the parsing, which DecodeQuery
// does in the handlers, so the two have to be kept in step by hand.
std::vector<http::ParamDoc> ListParams() {
  auto params = ProjectParams();
  params.push_back({.name = "query", .description = "the query option (JSON)"});
  return params;
}

// Handlers run long after this function returns, so they copy the task name and the parser pointer
// and keep nothing of `spec`. A coroutine lambda reads its captures through the closure object
// even after a co_await, so the registered handler has to stay alive until its running calls have
// finished.
void RegisterPlans(const http::RouteGroup& root, InstructCycle& cycle, Parser parse,
                   const PlanGroup& spec) {
  const http::RouteGroup group = root.Group(spec.path);
  const std::vector<std::string> tags = {spec.tag};
  const std::string task = spec.task;
  const http::BodyDoc status = {.description = "{\"status\": \"OK\"}", .model = "StatusResult"};

  group.GET(
      "",
      [&cycle, task](http::Request& request, http::Response& response) -> asio::awaitable<void> {
        std::string project = GetProjectID(request);
        auto option = DecodeQuery(request, archive::kCodeQueryParse);
        if (!option) co_return ResError(request, response, option.error());
        // Read before the call below, which moves the option away.
        bool with_count = option->with_count;
        auto plans = co_await cycle.QueryConfigs(Logged(request, project), project, task,
                                                 std::move(*option));
        if (!plans) co_return ResError(request, response, plans.error());
        ordered_json items = ordered_json::array();
        for (const auto& plan : plans->items) items.push_back(archive::ToJson(plan));
        // The count travels outside the array, so it is set before the answer is written, and only
        // when the query asked for it.
        if (with_count) SetCount(response, plans->count);
        ResJSON(request, response, 200, items);
      },
      {.summary = "List plans", .tags = tags, .params = ListParams(), .count_header = true});

  group.GET(
      "/:name",
      [&cycle, task](http::Request& request, http::Response& response) -> asio::awaitable<void> {
        std::string project = GetProjectID(request);
        std::string name(request.Param("name"));
        auto plan = co_await cycle.GetConfig(Logged(request, project), project, name, task);
        if (!plan) co_return ResError(request, response, plan.error());
        // An unknown name is not an error: the call succeeds with an empty value, and a
        // default-built ordered_json is encoded as null with status 200.
        ResJSON(request, response, 200, *plan ? archive::ToJson(**plan) : ordered_json());
      },
      {.summary = "One plan by name (null when none)", .tags = tags, .params = ProjectParams()});

  group.POST(
      "",
      [&cycle, parse, task](http::Request& request,
                            http::Response& response) -> asio::awaitable<void> {
        std::string project = GetProjectID(request);
        auto caller = co_await DeriveUserInfo(request, *parse);
        if (!caller) co_return ResError(request, response, caller.error());
        // A body that cannot be decoded carries the same code as a listing query that cannot be
        // decoded.
        auto plan = DecodeBody<archive::CycleConfig>(request, archive::kCodeQueryParse,
                                                     archive::CycleFromJson);
        if (!plan) co_return ResError(request, response, plan.error());
        auto created = co_await cycle.CreateConfig(Logged(request, project), project, task,
                                                   std::move(*plan), std::move(*caller));
        if (!created) co_return ResError(request, response, created.error());
        ResJSON(request, response, 200, archive::ToJson(*created));
      },
      {.summary = "Create a plan", .body = "CycleConfig", .tags = tags, .params = ProjectParams()});

  group.PATCH(
      "/:name",
      [&cycle, parse, task](http::Request& request,
                            http::Response& response) -> asio::awaitable<void> {
        std::string project = GetProjectID(request);
        std::string name(request.Param("name"));
        auto caller = co_await DeriveUserInfo(request, *parse);
        if (!caller) co_return ResError(request, response, caller.error());
        auto change = DecodeBody<archive::CycleConfig>(request, archive::kCodeQueryParse,
                                                       archive::CycleFromJson);
        if (!change) co_return ResError(request, response, change.error());
        // The name in the path picks the plan. The body may carry a name too; the two are not
        // compared here, and both reach the cycle.
        auto updated = co_await cycle.UpdateConfig(Logged(request, project), project, name, task,
                                                   std::move(*change), std::move(*caller));
        if (!updated) co_return ResError(request, response, updated.error());
        ResJSON(request, response, 200, archive::ToJson(*updated));
      },
      {.summary = "Update a plan (a name, a positive cycle and a valid time rule are required)",
       .body = "CycleConfig",
       .tags = tags,
       .params = ProjectParams()});

  // Makes the handlers of both delete routes. The inner lambda copies the task, the parser and the
  // flag, so it does not depend on `remove`, which is gone once registration ends; its `cycle`
  // refers to the caller's object, not to this closure.
  auto remove = [&cycle, parse, task](bool from_body) {
    return [&cycle, parse, task, from_body](http::Request& request,
                                            http::Response& response) -> asio::awaitable<void> {
      std::string project = GetProjectID(request);
      auto caller = co_await DeriveUserInfo(request, *parse);
      if (!caller) co_return ResError(request, response, caller.error());
      std::vector<std::string> names;
      if (from_body) {
        // The body has to be a JSON array of strings. ParseJSON supplies its own error, so no code
        // is chosen here. An empty array is not refused at this point and goes on as an empty
        // list.
        if (Status parsed = ParseJSON(request, names); !parsed) {
          co_return ResError(request, response, parsed.error());
        }
      } else {
        // A single name becomes a list of one, so both routes share the same cycle call.
        names.emplace_back(request.Param("name"));
      }
      auto deleted = co_await cycle.DeleteConfigs(Logged(request, project), project, task,
                                                  std::move(names), std::move(*caller));
      if (!deleted) co_return ResError(request, response, deleted.error());
      ResJSON(request, response, 200, StatusResult{});
    };
  };
  group.DELETE(
      "/:name", remove(false),
      {.summary = "Delete a plan", .tags = tags, .params = ProjectParams(), .result = status});
  group.DELETE("", remove(true),
               {.summary = "Delete the plans named in the body (a JSON array of names)",
                .tags = tags,
                .params = ProjectParams(),
                .result = status});
}

// These paths lie under the plan prefixes but do not collide with "/:name", as the plan groups
// take POST only at their root. The two routes answer differently: cleaning uses the common
// response helpers, while archiving writes bare JSON strings once the caller is known.
void RegisterOneOffs(const http::RouteGroup& root, InstructCycle& cycle, Parser parse) {
  root.POST(
      "/cleancycle/cleanonce",
      [&cycle, parse](http::Request& request, http::Response& response) -> asio::awaitable<void> {
        std::string project = GetProjectID(request);
        auto caller = co_await DeriveUserInfo(request, *parse);
        if (!caller) co_return ResError(request, response, caller.error());
        auto once = DecodeBody<archive::OnetimeConfig>(request, kCodeCleanOnceBody,
                                                       archive::OnetimeFromJson);
        if (!once) co_return ResError(request, response, once.error());
        // Set after decoding, so the user recorded for the run is the derived caller, whatever the
        // body held.
        once->user = std::move(*caller);
        // Saved because the config is moved into the call below; it decides which text is sent.
        bool with_archive = once->clean_archive;
        auto done = co_await cycle.ExecOnetime(Logged(request, project), project, "clean",
                                               std::move(*once));
        if (!done) co_return ResError(request, response, done.error());
        // `first` counts the cleaned states and `second` the archived ones. With 12 and 5 the text
        // ends in "12, 归档信息5条" when archiving was asked for, and stops after 12 otherwise.
        std::string text = with_archive ? fmt::format("清除指令状态条数:{}, 归档信息{}条",
                                                      done->first, done->second)
                                        : fmt::format("清除指令状态条数:{}", done->first);
        ResJSON(request, response, 200, json(text));
      },
      {.summary = "Clean once",
       .body = "OnetimeConfig",
       .tags = {"cleancycle"},
       .params = ProjectParams()});

  root.POST(
      "/archivecycle/archiveonce",
      [&cycle, parse](http::Request& request, http::Response& response) -> asio::awaitable<void> {
        std::string project = GetProjectID(request);
        auto caller = co_await DeriveUserInfo(request, *parse);
        if (!caller) co_return ResError(request, response, caller.error());
        auto once = DecodeBody<archive::OnetimeConfig>(request, 0, archive::OnetimeFromJson);
        if (!once) {
          co_return WriteText(response, 400, "解析请求数据出错:" + once.error().Text());
        }
        once->user = std::move(*caller);
        auto done = co_await cycle.ExecOnetime(Logged(request, project), project, "archive",
                                               std::move(*once));
        if (!done) {
          // A failed run is answered with 400 whatever its cause; only the text after the prefix
          // says what went wrong.
          co_return WriteText(response, 400, "执行一次性归档指令状态出错:" + done.error().Text());
        }
        WriteText(response, 200, fmt::format("一次性归档指令状态条数:{}", done->first));
      },
      {.summary = "Archive once",
       .body = "OnetimeConfig",
       .tags = {"archivecycle"},
       .params = ProjectParams()});
}

// In the routes that change archived instructs, the caller only decides whether the request goes
// on; unlike in the plan routes, it is not passed to the cycle.
void RegisterArchived(const http::RouteGroup& root, InstructCycle& cycle, Parser parse) {
  const http::RouteGroup group = root.Group("/archivedlog");
  const std::vector<std::string> tags = {"archivedlog"};
  const http::BodyDoc status = {.description = "{\"status\": \"OK\"}", .model = "StatusResult"};

  group.GET("",
            [&cycle](http::Request& request, http::Response& response) -> asio::awaitable<void> {
              std::string project = GetProjectID(request);
              auto option = DecodeQuery(request, archive::kCodeQueryParse);
              if (!option) co_return ResError(request, response, option.error());
              bool with_count = option->with_count;
              auto listing =
                  co_await cycle.Query(Logged(request, project), project, std::move(*option));
              if (!listing) co_return ResError(request, response, listing.error());
              ordered_json items = ordered_json::array();
              // Listed items use their own ToJson, which includes the related users, tables and
              // records, whereas the single lookup below returns the shorter StoredForm. A new
              // field may therefore need adding in both places.
              for (const auto& item : listing->items) items.push_back(item.ToJson());
              if (with_count) SetCount(response, listing->count);
              ResJSON(request, response, 200, items);
            },
            {.summary = "List archived instructs with users, tables, records and status lines",
             .tags = tags,
             .params = ListParams(),
             .count_header = true});

  group.GET("/:id",
            [&cycle](http::Request& request, http::Response& response) -> asio::awaitable<void> {
              std::string project = GetProjectID(request);
              std::string id(request.Param("id"));
              auto found = co_await cycle.GetArchived(Logged(request, project), project, id);
              if (!found) co_return ResError(request, response, found.error());
              // An id that is not archived comes back as a blank record rather than an error,
              // which StoredForm turns into {} with status 200.
              ResJSON(request, response, 200, StoredForm(*found));
            },
            {.summary = "One archived instruct in its stored form ({} when not archived)",
             .tags = tags,
             .params = ProjectParams()});

  group.POST(
      "/restore/:id",
      [&cycle, parse](http::Request& request, http::Response& response) -> asio::awaitable<void> {
        std::string project = GetProjectID(request);
        auto caller = co_await DeriveUserInfo(request, *parse);
        if (!caller) co_return ResError(request, response, caller.error());
        // Restore takes a list, so the one id from the path is wrapped; there is no route here
        // that restores several at once.
        std::vector<std::string> ids = {std::string(request.Param("id"))};
        Status restored = co_await cycle.Restore(Logged(request, project), project, std::move(ids));
        if (!restored) co_return ResError(request, response, restored.error());
        ResJSON(request, response, 200, StatusResult{});
      },
      {.summary = "Move an archived instruct back",
       .tags = tags,
       .params = ProjectParams(),
       .result = status});

  // Same pattern as the plan deletion: one factory, two handlers, with the ids taken from the body
  // or from the path.
  auto remove = [&cycle, parse](bool from_body) {
    return [&cycle, parse, from_body](http::Request& request,
                                      http::Response& response) -> asio::awaitable<void> {
      std::string project = GetProjectID(request);
      auto caller = co_await DeriveUserInfo(request, *parse);
      if (!caller) co_return ResError(request, response, caller.error());
      std::vector<std::string> ids;
      if (from_body) {
        if (Status parsed = ParseJSON(request, ids); !parsed) {
          co_return ResError(request, response, parsed.error());
        }
      } else {
        ids.emplace_back(request.Param("id"));
      }
      auto deleted =
          co_await cycle.DeleteArchived(Logged(request, project), project, std::move(ids));
      if (!deleted) co_return ResError(request, response, deleted.error());
      ResJSON(request, response, 200, StatusResult{});
    };
  };
  group.DELETE("/:id", remove(false),
               {.summary = "Delete an archived instruct",
                .tags = tags,
                .params = ProjectParams(),
                .result = status});
  group.DELETE("", remove(true),
               {.summary = "Delete the archived instructs named in the body (a JSON array of ids)",
                .tags = tags,
                .params = ProjectParams(),
                .result = status});
}

}  // namespace

// The parser is taken over and shared, but the cycle is only referred to, so it must outlive the
// routes and any request still running on them.
void RegisterArchiveRoutes(const http::RouteGroup& group, archive::InstructCycle& cycle,
                           TokenParser parse) {
  // Every handler holds the parser, so that it lives as long as the routes.
  auto parser = std::make_shared<const TokenParser>(std::move(parse));
  RegisterPlans(group, cycle, parser, kClean);
  RegisterPlans(group, cycle, parser, kArchive);
  RegisterOneOffs(group, cycle, parser);
  RegisterArchived(group, cycle, parser);
}

}  // namespace zolvex::api
