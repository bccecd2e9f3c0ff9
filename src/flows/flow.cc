/*
 * Decides whether a flow may run and builds the arguments of its run, without any outside call.
 * FromJson reads a platform record leniently into a FlowSchema, CheckFlowFields tests those fields
 * against a given time, and GetParams combines the same struct with the trigger data and a start
 * time into an EngineRun. StartTimeText is the one function with state: a seed and a counter
 * shared by the whole process.
 */
#include "flows/flow.h"

#include <atomic>
#include <random>

namespace zolvex::flows {
namespace {

using nlohmann::json;

// A missing key and a value of another type both give the empty text. A "startTime" of 5 thus
// means no start limit rather than an error.
std::string Text(const json& in, const char* key) {
  auto it = in.find(key);
  return it != in.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool Flag(const json& in, const char* key) {
  auto it = in.find(key);
  return it != in.end() && it->is_boolean() && it->get<bool>();
}

// Null, {} and [] count as empty; a scalar does not, whatever its value.
bool Empty(const json& value) {
  return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

FlowCheck Skip(Error error) {
  return {.kind = FlowCheck::Kind::kSkipped, .error = std::move(error)};
}

// Seeds of the start-time text, drawn once per process.
struct StartTimeSeed {
  std::int64_t offset_ns;
  std::atomic<std::uint64_t> counter;

  StartTimeSeed() {
    std::random_device random;
    // Steps of 10,000 ns from 0 to 980,000. The counter part adds at most 9,998 ns, so processes
    // that drew different offsets cannot produce the same value for one millisecond, and the sum
    // of 989,998 ns stays inside that millisecond.
    offset_ns = static_cast<std::int64_t>(random() % 99) * 10'000;
    counter = random();
  }
};

}  // namespace

FlowSchema FlowSchema::FromJson(const json& in) {
  FlowSchema flow;
  // The defaults have an empty id, which is the first thing CheckFlowFields skips on.
  if (!in.is_object()) return flow;
  flow.id = Text(in, "id");
  flow.name = Text(in, "name");
  flow.type = Text(in, "type");
  if (auto it = in.find("settings"); it != in.end() && it->is_object()) flow.settings = *it;
  if (auto it = in.find("publishFlow"); it != in.end() && it->is_array()) flow.publish_flow = *it;
  flow.status = Text(in, "status");
  flow.has_no_publish = Flag(in, "hasNoPublish");
  flow.invalid = Flag(in, "invalid");
  flow.disable = Flag(in, "disable");
  flow.is_delete = Flag(in, "isDelete");
  flow.not_save_log = Flag(in, "notSaveLog");
  flow.start_time = Text(in, "startTime");
  flow.end_time = Text(in, "endTime");
  return flow;
}

FlowCheck CheckFlowFields(const FlowSchema& flow, TimePoint now) {
  const std::string& id = flow.id;
  if (id.empty()) return Skip(Error("流程id为空"));
  if (Empty(flow.settings)) return Skip(Errorf("流程 {} 配置不存在", id));
  // Both conditions are needed: a draft without the flag passes, and so does a published flow that
  // carries it.
  if (flow.status != "published" && flow.has_no_publish) return Skip(Errorf("流程 {} 未发版", id));
  if (flow.invalid) return Skip(Errorf("流程 {} 已经失效", id));
  if (flow.disable) return Skip(Errorf("流程 {} 已经被禁用", id));
  if (Empty(flow.publish_flow)) return Skip(Errorf("流程 {} 未发布", id));
  if (flow.is_delete) return Skip(Errorf("流程 {} 已经被回收", id));
  if (!flow.start_time.empty()) {
    auto start = ParseTimeText(flow.start_time);
    if (!start) {
      return Skip(WrapText(start.error(), fmt::format("流程 {} 开始时间范围字段值格式错误,{}", id,
                                                      start.error().Text())));
    }
    if (*start > now) return Skip(Errorf("流程 {} 的定时任务开始时间未到,不执行", id));
  }
  if (!flow.end_time.empty()) {
    auto end = ParseTimeText(flow.end_time);
    if (!end) {
      return Skip(WrapText(
          end.error(), fmt::format("流程 {} 时间范围字段值格式错误,{}", id, end.error().Text())));
    }
    // With the start test above, the allowed span includes its start and excludes its end: at
    // 08:30:00 a flow starting then runs, one ending then has expired. Being the last check, it is
    // not reached by a record already read as invalid.
    if (*end <= now) {
      return {.kind = FlowCheck::Kind::kExpired,
              .error = Errorf("流程 {} 的结束时间已到,不执行", id)};
    }
  }
  return {};
}

std::string StartTimeText(TimePoint now) {
  static StartTimeSeed seed;
  // Relaxed order is enough: each caller only needs a count of its own, and no other data is
  // published through it.
  const std::uint64_t count = seed.counter.fetch_add(1, std::memory_order_relaxed);
  // For example, 1.234 ms past the second is cut to 1 ms; an offset of 20,000 ns and a count of 5
  // then give the fraction .001020005.
  auto at = std::chrono::time_point_cast<std::chrono::milliseconds>(now);
  TimePoint value = at + std::chrono::nanoseconds(seed.offset_ns) +
                    std::chrono::nanoseconds(static_cast<std::int64_t>(count % 9999));
  return FormatRfc3339Nano(value);
}

Result<EngineRun> GetParams(const FlowSchema& flow, std::string_view project,
                            std::string_view element_type, const RunCaller& caller, json data,
                            std::string start_time) {
  // Must come before dump(), which would turn null into the valid text "null".
  if (flow.publish_flow.is_null()) return Fail(Error("流程配置为空"));
  EngineRun run;
  try {
    run.config = flow.publish_flow.dump();
    run.element = json{{"id", flow.id}, {"type", element_type}, {"_config", flow.settings}}.dump();
  } catch (const json::exception& e) {
    // Invalid UTF-8 in a text of the flow record.
    return Fail(Errorf("流程配置序列化错误,{}", e.what()));
  }
  // Writing by key throws on a number, text or array, so data that is not an object is replaced by
  // an empty one.
  if (!data.is_object()) data = json::object();
  // Set after the data arrives, so the caller's values win over keys of the same name in it.
  data["__triggerType__"] = caller.trigger_type;
  data["__user__"] = caller.user;
  run.variables = json{{"#project", project},
                       {"#startTimestamp", std::move(start_time)},
                       {"__notSaveJobLog__", flow.not_save_log}};
  run.variables[flow.id] = std::move(data);
  return run;
}

}  // namespace zolvex::flows
