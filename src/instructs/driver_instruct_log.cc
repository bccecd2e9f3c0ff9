/*
 * Stores and reads status lines, and accepts the lines that drivers report. A reported payload is
 * parsed into a Log, given a type and an RFC 3339 time, and stored through the same Create that
 * serves schemas directly. The other operations wrap one model call each, converting between
 * schema and entity where a line is passed, and hand on its error. The options are settled in the
 * constructor and only read afterwards.
 */
#include "instructs/driver_instruct_log.h"

#include "common/json.h"
#include "common/time_text.h"
#include "log/log.h"
#include "records/convert.h"

namespace zolvex::instructs {
namespace {

using records::DriverInstructLogSchema;

}  // namespace

// The object check comes before the field lookups, which need named keys; the first field that
// cannot be read ends the parse, and no partial line is returned.
Result<Log> Log::FromJson(std::string_view payload) {
  auto in = ParseJson(payload);
  if (!in) return Fail(std::move(in.error()));
  if (!in->is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into a status line", in->type_name()));
  }
  Log line;
  // All three reads run before the loop starts, as they fill the braced list; the loop then
  // returns the first error in the order serialNo, status, desc.
  for (auto read : {records::ReadString(*in, "serialNo", line.serial_no),
                    records::ReadString(*in, "status", line.status),
                    records::ReadString(*in, "desc", line.desc)}) {
    if (!read) return Fail(std::move(read.error()));
  }
  if (auto it = in->find("time"); it != in->end() && !it->is_null()) {
    // A number written with a fraction or exponent is parsed as floating point, so 1500 is taken
    // while 1500.0 and "1500" are errors.
    if (it->is_number_integer()) {
      line.time = it->get<std::int64_t>();
    } else {
      return Fail(
          Errorf("json: cannot unmarshal {} into field \"time\" of type integer", it->dump()));
    }
  }
  return line;
}

DriverInstructLog::DriverInstructLog(DriverInstructLogModel& logs, LogOptions options)
    : logs_(logs), options_(std::move(options)) {
  // Filling in the clock here lets Handler call `now` without testing it for null.
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
}

asio::awaitable<Result<std::string>> DriverInstructLog::Create(Ctx ctx, std::string project,
                                                               DriverInstructLogSchema schema) {
  records::DriverInstructLog entity = schema.ToEntity();
  // The model gets a pointer to the entity, so the id returned below is the one the entity holds
  // after the store call.
  Status created = co_await logs_.Create(std::move(ctx), std::move(project), &entity);
  if (!created) co_return Fail(std::move(created.error()));
  co_return entity.id;
}

asio::awaitable<Status> DriverInstructLog::Update(Ctx ctx, std::string project, std::string id,
                                                  DriverInstructLogSchema schema) {
  records::DriverInstructLog entity = schema.ToEntity();
  auto updated =
      co_await logs_.Update(std::move(ctx), std::move(project), std::move(id), std::move(entity));
  if (!updated) co_return Fail(std::move(updated.error()));
  co_return Status{};
}

asio::awaitable<Status> DriverInstructLog::Replace(Ctx ctx, std::string project, std::string id,
                                                   DriverInstructLogSchema schema) {
  records::DriverInstructLog entity = schema.ToEntity();
  auto replaced =
      co_await logs_.Replace(std::move(ctx), std::move(project), std::move(id), std::move(entity));
  if (!replaced) co_return Fail(std::move(replaced.error()));
  co_return Status{};
}

asio::awaitable<Status> DriverInstructLog::Delete(Ctx ctx, std::string project, std::string id) {
  co_return co_await logs_.Delete(std::move(ctx), std::move(project), std::move(id));
}

asio::awaitable<Result<DriverInstructLogSchema>> DriverInstructLog::Get(Ctx ctx,
                                                                        std::string project,
                                                                        std::string id) {
  auto entity = co_await logs_.Get(std::move(ctx), std::move(project), std::move(id));
  if (!entity) co_return Fail(std::move(entity.error()));
  DriverInstructLogSchema schema;
  schema.FromEntity(&*entity);
  co_return schema;
}

asio::awaitable<Result<LogListing>> DriverInstructLog::Query(Ctx ctx, std::string project,
                                                             store::QueryOption option) {
  auto page = co_await logs_.Query(std::move(ctx), std::move(project), std::move(option));
  if (!page) co_return Fail(std::move(page.error()));
  LogListing listing;
  listing.count = page->count;
  listing.items.resize(page->items.size());
  for (std::size_t i = 0; i < page->items.size(); ++i) {
    listing.items[i].FromEntity(&page->items[i]);
  }
  co_return listing;
}

asio::awaitable<Status> DriverInstructLog::Handler(Ctx ctx, std::string project, Log line) {
  // Success is returned before the line is looked at, so the caller sees no difference from a
  // stored line.
  if (options_.close_driver_instruct) co_return Status{};
  // A time of 1500 means 1.5 seconds after the epoch; an absent time, 0 or -5 takes the clock
  // instead.
  const auto at = line.time && *line.time > 0
                      ? std::chrono::system_clock::time_point(std::chrono::milliseconds(*line.time))
                      : options_.now();
  // The id is left unset, so each report is stored as a new line.
  DriverInstructLogSchema schema;
  schema.type = std::string(kDriverLineType);
  schema.serial_no = std::move(line.serial_no);
  schema.status = std::move(line.status);
  schema.desc = std::move(line.desc);
  schema.time = FormatRfc3339(at);
  // `ctx` is copied, not moved, because the failure branch still logs with it.
  auto created = co_await Create(ctx, std::move(project), std::move(schema));
  if (!created) {
    log::Error(ctx, "保存指令日志错误, {}", created.error().Text());
    co_return Fail(std::move(created.error()));
  }
  co_return Status{};
}

asio::awaitable<Status> DriverInstructLog::Handler(Ctx ctx, std::string project,
                                                   std::string payload) {
  // Parsing comes before the other overload tests close_driver_instruct, so an unreadable payload
  // is an error even when lines are not being stored.
  auto line = Log::FromJson(payload);
  if (!line) co_return Fail(std::move(line.error()));
  // The log fields are added before `project` is moved away, and the store error logged by the
  // other overload carries them.
  Ctx logged = ctx.With("module", "指令日志").With("projectId", project);
  co_return co_await Handler(std::move(logged), std::move(project), std::move(*line));
}

}  // namespace zolvex::instructs
