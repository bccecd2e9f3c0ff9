#include "driver/tag_write.h"

#include <stdexcept>
#include <vector>

#include "common/ids.h"
#include "common/json.h"
#include "driver/command_records.h"
#include "driver/driver.h"
#include "link/driver_link.h"
#include "platform/client.h"

namespace zolvex::driver {

using nlohmann::json;

namespace {

// The first object of `tags` (a list) whose "id" is the text `id`.
const json* TagIn(const json* tags, const std::string& id) {
  if (tags == nullptr || !tags->is_array()) return nullptr;
  for (const json& tag : *tags) {
    if (!tag.is_object()) continue;
    auto key = tag.find("id");
    if (key != tag.end() && key->is_string() && key->get_ref<const std::string&>() == id) {
      return &tag;
    }
  }
  return nullptr;
}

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
  w.params = body.value("params", json());
  return w;
}

json WriteTag::ToJson() const {
  return json{{"table", table}, {"tableData", table_data}, {"id", id}, {"params", params}};
}

void to_json(json& out, const WriteTag& value) { out = value.ToJson(); }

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
  json found = *tag;
  found["params"] = request.params;
  return found;
}

boost::asio::awaitable<Result<json>> WriteTagOnce(CommandDeps& deps, Ctx ctx, Caller caller,
                                                  WriteTag request) {
  AttemptPlan plan{
      .caller = caller,
      .instruct = InstructRecord{.user = caller.user,
                                 .devices = json::array({json{{"id", request.table_data}}}),
                                 .command = nullptr,
                                 .tag = request.ToJson()},
      .entry = LogEntry{.table = request.table,
                        .devices = json{{"id", request.table_data}},
                        .data = json{{"id", request.id}, {"params", request.params}},
                        .message = "发送数据点"},
      .notice =
          FlowNotice{
              .table = request.table, .device = request.table_data, .request = request.ToJson()},
      .success_desc = "数据点写入执行成功",
      .log_failure = "保存写数据点执行日志错误"};
  // The table schema is read before anything is recorded: the instruct names the schema's table.
  json schema;
  AttemptSteps steps{
      .check = [&deps, &caller, &request, &schema](
                   const Ctx& at, InstructRecord& instruct) -> boost::asio::awaitable<Status> {
        auto text = co_await deps.platform.GetTableSchema(at, caller.project, request.table);
        if (!text) co_return Fail(WrapWithCode(text.error(), kCodeTableSchema));
        auto parsed = ParseJson(*text);
        if (!parsed) co_return Fail(WrapWithCode(parsed.error(), kCodeTableSchema));
        schema = std::move(*parsed);
        instruct.table = schema.is_object() ? schema.value("id", std::string()) : "";
        co_return Status{};
      },
      .prepare = [&deps, &caller, &request,
                  &schema](const Ctx& at) -> boost::asio::awaitable<Result<Delivery>> {
        // The device's own configuration sits under "_settings": it is asked for beside "device".
        json query = json{{"filter", {{"id", request.table_data}}},
                          {"project", {{"id", 1}, {"name", 1}, {"device", 1}, {"_settings", 1}}}};
        std::vector<json> records;
        platform::ResultSink sink = platform::Into(records);
        Status queried = co_await deps.platform.QueryTableDataByTableId(at, caller.project,
                                                                        request.table, query, sink);
        if (!queried) {
          co_return Fail(Errorf("查询表[{}]数据[{}]错误, {}", request.table, request.table_data,
                                queried.error().Text()));
        }
        if (records.empty()) {
          co_return Fail(New400Response(kCodeNoDeviceRecord, "未查询到 {} 设备 {} 记录",
                                        request.table, request.table_data));
        }
        auto tag = FindTag(schema, records.front(), request);
        if (!tag) co_return Fail(std::move(tag.error()));
        auto payload = EncodeJson(*tag);
        if (!payload) co_return Fail(WrapWithCode(payload.error(), kCodeEncodeTag));
        co_return Delivery{
            .table = request.table, .device = request.table_data, .payload = std::move(*payload)};
      },
      // A tag write has no command name: the flows only log that they refuse its notices.
      .send = [&deps, &caller](Ctx at, std::string service, std::string serial,
                               Delivery delivery) -> boost::asio::awaitable<Result<json>> {
        auto message = DeviceRequest<link::WriteTagRequest>(caller, std::move(service),
                                                            std::move(serial), std::move(delivery));
        co_return co_await deps.link.GrpcWriteTag(std::move(at), std::move(message));
      }};
  auto attempted = RunAttempt(deps, std::move(ctx), std::move(plan), std::move(steps));
  AttemptOutcome outcome = co_await std::move(attempted);
  co_return std::move(outcome.answer);
}

}  // namespace zolvex::driver
