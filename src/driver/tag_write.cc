/*
 * Carries one tag write from the request to the driver process and records how it went.
 * WriteTagOnce prepares the log entry and the serial, then runs Attempt, which loads the table
 * schema, stores the instruct, reads the device record, finds the tag, notifies the flows and
 * sends the message. Attempt may stop at several points, so it reports through its result and
 * through `entry` and `opened`; WriteTagOnce then closes success and failure alike in one place.
 */
#include "driver/tag_write.h"

#include <chrono>
#include <stdexcept>
#include <vector>

#include "common/ids.h"
#include "common/json.h"
#include "driver/command_records.h"
#include "driver/driver.h"
#include "link/driver_link.h"
#include "metrics/metrics.h"
#include "platform/client.h"

namespace zolvex::driver {

using nlohmann::json;

namespace {

// The first object of `tags` (a list) whose "id" is the text `id`.
const json* TagIn(const json* tags, const std::string& id) {
  // Path returns null for a missing key, so its result can be passed in unchecked.
  if (tags == nullptr || !tags->is_array()) return nullptr;
  for (const json& tag : *tags) {
    if (!tag.is_object()) continue;
    auto key = tag.find("id");
    // The type test must come before get_ref, which throws on a mismatch. An entry with the number
    // 5 as its id is therefore skipped and does not match the text "5".
    if (key != tag.end() && key->is_string() && key->get_ref<const std::string&>() == id) {
      return &tag;
    }
  }
  return nullptr;
}

// Walks down one key at a time and gives null as soon as a level is not an object or lacks the
// key. The pointer leads into `value`, so it is good only while `value` lives unchanged.
const json* Path(const json& value, std::initializer_list<const char*> keys) {
  const json* at = &value;
  for (const char* key : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

}  // namespace

Result<WriteTag> WriteTag::FromJson(const json& body) {
  if (!body.is_object()) return Fail(Error("the tag write is not a JSON object"));
  WriteTag w;
  for (auto [key, field] : {std::pair{"table", &w.table}, std::pair{"tableData", &w.table_data},
                            std::pair{"id", &w.id}}) {
    if (Status read = ReadTextKey(body, key, *field); !read) return Fail(read.error());
  }
  // value() throws on anything but an object, which the check at the top has ruled out. An absent
  // "params" becomes null and is then the same as an explicit null.
  w.params = body.value("params", json());
  return w;
}

json WriteTag::ToJson() const {
  return json{{"table", table}, {"tableData", table_data}, {"id", id}, {"params", params}};
}

void to_json(json& out, const WriteTag& value) { out = value.ToJson(); }

// The JSON library's conversion hook has no return value, so an exception is its only way to
// report an error. `value` is assigned only after a complete read and keeps its old content on
// failure.
void from_json(const json& in, WriteTag& value) {
  auto read = WriteTag::FromJson(in);
  if (!read) throw std::invalid_argument(read.error().Text());
  value = std::move(*read);
}

Result<json> FindTag(const json& table_schema, const json& record, const WriteTag& request) {
  const json* tag = TagIn(Path(table_schema, {"device", "tags"}), request.id);
  if (tag == nullptr) tag = TagIn(Path(record, {"_settings", "device", "tags"}), request.id);
  if (tag == nullptr || tag->empty()) {
    return Fail(FailWithCode(kCodeTagNotFound, "未找到数据点"));
  }
  // Works on a copy, so the schema and the record stay as they were. A definition {"id": "v",
  // "area": "4"} with the params 7 becomes {"id": "v", "area": "4", "params": 7}; a "params"
  // already in the definition is replaced.
  json found = *tag;
  found["params"] = request.params;
  return found;
}

namespace {

// Steps 2-10 of a write: `opened` tells whether the instruct was stored, `entry` gets the
// schema's table id.
boost::asio::awaitable<Result<json>> Attempt(CommandDeps& deps, Ctx ctx, const Caller& caller,
                                             const WriteTag& request, const std::string& serial,
                                             json& entry, bool& opened) {
  // Taken before the first request, so the stored instruct bears the time the attempt began and
  // not the time the schema arrived.
  const TimePoint start = std::chrono::system_clock::now();
  auto schema_text = co_await deps.platform.GetTableSchema(ctx, caller.project, request.table);
  if (!schema_text) co_return Fail(WrapWithCode(schema_text.error(), kCodeTableSchema));
  auto schema = ParseJson(*schema_text);
  if (!schema) co_return Fail(WrapWithCode(schema.error(), kCodeTableSchema));
  std::string schema_table = schema->is_object() ? schema->value("id", std::string()) : "";

  // With recording off, `opened` stays false and WriteTagOnce makes no status line, as there is no
  // instruct for it to belong to.
  if (deps.records.Recording()) {
    InstructRecord instruct{.user = caller.user,
                            .table = schema_table,
                            .devices = json::array({json{{"id", request.table_data}}}),
                            .command = nullptr,
                            .tag = request.ToJson(),
                            .time = start};
    Status stored = co_await deps.records.Open(ctx, caller.project, std::move(instruct), serial);
    // A write that can't be recorded ends here, before anything reaches the driver.
    if (!stored) co_return Fail(std::move(stored.error()));
    opened = true;
  }
  // Until now the entry held the table id from the request, and a failure above leaves it so.
  entry["table"] = json{{"id", schema_table}};

  // The device's own configuration sits under "_settings": it is asked for beside "device".
  json query = json{{"filter", {{"id", request.table_data}}},
                    {"project", {{"id", 1}, {"name", 1}, {"device", 1}, {"_settings", 1}}}};
  std::vector<json> records;
  platform::ResultSink sink = platform::Into(records);
  Status queried = co_await deps.platform.QueryTableDataByTableId(ctx, caller.project,
                                                                  request.table, query, sink);
  if (!queried) {
    co_return Fail(Errorf("查询表[{}]数据[{}]错误, {}", request.table, request.table_data,
                          queried.error().Text()));
  }
  // A query that succeeds without a row is a different error from one that fails, with its own
  // code.
  if (records.empty()) {
    co_return Fail(New400Response(kCodeNoDeviceRecord, "未查询到 {} 设备 {} 记录", request.table,
                                  request.table_data));
  }
  auto tag = FindTag(*schema, records.front(), request);
  if (!tag) co_return Fail(std::move(tag.error()));

  // A tag write has no command name: the flows only log that they refuse it.
  auto notified = deps.notify(deps.records.Background(), caller, request.table, request.table_data,
                              "send", request.ToJson());
  // The flows are told before the payload is encoded and an instance is looked for, so they also
  // hear of a write that fails at one of those steps.
  co_await std::move(notified);

  auto payload = EncodeJson(*tag);
  if (!payload) co_return Fail(WrapWithCode(payload.error(), kCodeEncodeTag));
  // Only the first instance listed gets the write; the emptiness check has to stay ahead of
  // front() below.
  std::vector<std::string> instances =
      deps.driver.DeviceInstances(caller.project, request.table, request.table_data);
  if (instances.empty()) {
    co_return Fail(FailWithCode(kCodeNoDeviceService, "未找到运行设备采集的驱动服务"));
  }
  link::WriteTagRequest message{.project = caller.project,
                                .service = std::move(instances.front()),
                                .table = request.table,
                                .device = request.table_data,
                                .serial = serial,
                                .payload = std::move(*payload)};
  co_return co_await deps.link.GrpcWriteTag(std::move(ctx), std::move(message));
}

}  // namespace

// `caller` and `request` are taken by value because Attempt holds references to them across its
// suspensions; this coroutine's frame keeps them alive until it ends.
boost::asio::awaitable<Result<json>> WriteTagOnce(CommandDeps& deps, Ctx ctx, Caller caller,
                                                  WriteTag request) {
  // Filled before the attempt, so that even the earliest failure is logged with its user, device
  // and value.
  json entry = json::object();
  entry["type"] = "发送指令";
  entry["table"] = json{{"id", request.table}};
  entry["tableData"] = json{{"id", request.table_data}};
  entry["user"] = json{{"id", caller.user}};
  entry["remoteAddr"] = caller.peer;
  entry["data"] = json{{"id", request.id}, {"params", request.params}};
  entry["message"] = "发送数据点";

  // One serial ties together the instruct, the message to the driver and the status line.
  const std::string serial = NewUuid();
  bool opened = false;
  Result<json> result = co_await Attempt(deps, ctx, caller, request, serial, entry, opened);

  std::optional<StatusLine> line;
  if (opened) {
    line = StatusLine{.serial = serial};
    // Only success is marked here; for a failure, FinishAttempt gets the line unmarked together
    // with the result.
    if (result) line->Succeed("数据点写入执行成功");
  }
  entry["message"] = result ? SuccessMessage(request.params) : FailureMessage(result.error());
  FlowNotice notice{
      .table = request.table, .device = request.table_data, .request = request.ToJson()};
  // Named before the co_await (GCC 12 and owning temporaries there, docs/ARCHITECTURE.md).
  auto finished = FinishAttempt(deps, ctx, caller, std::move(line), result, std::move(notice),
                                std::move(entry), "保存写数据点执行日志错误");
  co_await std::move(finished);
  // `result` was not moved into FinishAttempt, since it is still needed here and for the caller.
  metrics::WorkEnded(metrics::Work::kTagWrite, result.has_value(), 1);
  co_return result;
}

}  // namespace zolvex::driver
