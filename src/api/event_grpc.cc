/*
 * Handles two calls from driver processes: one passes a reported event to the event handler, the
 * other writes values into a platform record. Both check the project before reading the payload,
 * then await the business call and answer with a status 200 Response or with the error. They
 * differ in the project check and in the result, since only the record update returns data.
 */
#include "api/event_grpc.h"

#include "api/instruct_grpc.h"
#include "api/response.h"
#include "common/json.h"
#include "common/project_id.h"
#include "events/driver_event.h"
#include "link/driver_service.h"
#include "platform/client.h"

namespace zolvex::api {
namespace {

using nlohmann::json;

driver::Response Success(std::string result = {}) {
  driver::Response response;
  response.set_status(true);
  response.set_code(200);
  response.set_result(std::move(result));
  return response;
}

// The payload of UpdateTableData.
struct TableDataChange {
  std::string table;
  std::string id;
  // Stays null when the payload leaves "data" out or sends null, so the update receives null and
  // not {}.
  json data;
};

// Missing or null fields keep their defaults, while a wrong type is an error: {"table":7} fails
// with: json: cannot unmarshal number into field "table" of type string. Unknown keys are ignored.
Result<TableDataChange> ReadTableDataChange(std::string_view payload) {
  auto in = ParseJson(payload);
  if (!in) return Fail(std::move(in.error()));
  if (!in->is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into a table record change", in->type_name()));
  }
  TableDataChange change;
  // Pairs each key with the member it fills, so both strings go through the same checks.
  for (auto [key, out] : {std::pair{"table", &change.table}, std::pair{"id", &change.id}}) {
    auto it = in->find(key);
    if (it == in->end() || it->is_null()) continue;
    if (!it->is_string()) {
      return Fail(Errorf("json: cannot unmarshal {} into field \"{}\" of type string",
                         it->type_name(), key));
    }
    *out = it->get<std::string>();
  }
  if (auto it = in->find("data"); it != in->end() && !it->is_null()) {
    if (!it->is_object()) {
      return Fail(
          Errorf("json: cannot unmarshal {} into field \"data\" of type object", it->type_name()));
    }
    change.data = *it;
  }
  return change;
}

asio::awaitable<Result<driver::Response>> Event(events::DriverEvent& events, store::Client& store,
                                                Ctx ctx, const driver::Request& request) {
  // Must pass before the event is parsed or handled, because the event is stored under this
  // project.
  Status known = co_await DriverSideProject(store, ctx, request.project());
  if (!known) co_return Fail(std::move(known.error()));
  auto event = events::ReportedEvent::FromJson(request.data());
  if (!event) co_return Fail(std::move(event.error()));
  const std::string& project = request.project();
  Ctx logged = ctx.With("module", "驱动事件").With("projectId", project);
  Status handled = co_await events.Handler(logged, project, std::move(*event));
  // The handler's error goes through ForCaller with the logging context; the project and parse
  // errors above are returned as they are.
  if (!handled) co_return Fail(ForCaller(logged, handled.error()));
  co_return Success();
}

asio::awaitable<Result<driver::Response>> UpdateTableData(platform::Client& platform, Ctx ctx,
                                                          const driver::Request& request) {
  if (Status valid = ValidateProjectId(request.project()); !valid) {
    co_return Fail(std::move(valid.error()));
  }
  auto change = ReadTableDataChange(request.data());
  if (!change) co_return Fail(std::move(change.error()));
  // The sink refers to this local, which lives in the coroutine's frame until the update has
  // finished. It starts as {}, so that is the result if nothing is written to it.
  json updated = json::object();
  platform::ResultSink sink = platform::Into(updated);
  Status done = co_await platform.UpdateTableData(std::move(ctx), request.project(),
                                                  std::move(change->table), std::move(change->id),
                                                  std::move(change->data), std::move(sink));
  if (!done) co_return Fail(std::move(done.error()));
  auto text = EncodeJson(updated);
  if (!text) co_return Fail(std::move(text.error()));
  co_return Success(std::move(*text));
}

}  // namespace

void SetEventMethods(link::DriverHandlers& handlers, events::DriverEvent& events,
                     platform::Client& platform, store::Client& store) {
  handlers.event = [&events, &store](Ctx ctx, const grpcsrv::UnaryCall&,
                                     const driver::Request& request) {
    // The lambda returns the coroutine without awaiting it, and Event takes the request by
    // reference, so the request must stay alive until the call completes.
    return Event(events, store, std::move(ctx), request);
  };
  handlers.update_table_data = [&platform](Ctx ctx, const grpcsrv::UnaryCall&,
                                           const driver::Request& request) {
    return UpdateTableData(platform, std::move(ctx), request);
  };
}

}  // namespace zolvex::api
