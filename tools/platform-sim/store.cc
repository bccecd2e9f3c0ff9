#include "platform-sim/store.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/ids.h"

namespace zolvex::platform_sim {
namespace {

using nlohmann::json;

// Follows a dotted path through nested objects: "device.groupId" looks up "device", then "groupId"
// inside it. Returns null when a step is missing or is not an object, so arrays are not entered
// and a key that itself contains a dot cannot be reached. The pointer refers into `record` and
// copies nothing.
const json* Path(const json& record, std::string_view path) {
  const json* at = &record;
  while (!path.empty()) {
    const auto dot = path.find('.');
    const std::string key(path.substr(0, dot));
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
    // The last key has no dot after it; the empty rest then ends the loop.
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return at;
}

// `value` is null when the record lacks the field, which differs from a field holding JSON null. A
// missing field meets only "$ne" and "$exists": false.
bool MeetsCondition(const json* value, const json& condition) {
  // A list is "one of", as the service's own query language reads it.
  if (condition.is_array()) {
    return value != nullptr &&
           std::find(condition.begin(), condition.end(), *value) != condition.end();
  }
  // Only the first key decides whether an object is a set of operators. Without a leading "$" the
  // object is a literal that the field must equal as a whole.
  if (!condition.is_object() || condition.empty() || !condition.begin().key().starts_with("$")) {
    return value != nullptr && *value == condition;
  }
  // The operators are joined by "and": {"$exists": true, "$ne": 3} needs the field to be present
  // and to differ from 3.
  for (const auto& [op, operand] : condition.items()) {
    if (op == "$eq") {
      if (value == nullptr || *value != operand) return false;
    } else if (op == "$ne") {
      if (value != nullptr && *value == operand) return false;
    } else if (op == "$in") {
      if (value == nullptr || !operand.is_array() ||
          std::find(operand.begin(), operand.end(), *value) == operand.end()) {
        return false;
      }
    } else if (op == "$exists") {
      if (!operand.is_boolean() || (value != nullptr) != operand.get<bool>()) return false;
    } else {
      return false;  // an operator the stand-in does not know matches nothing
    }
  }
  return true;
}

// Returns a list to modify in place, so it writes to `project`: a missing entry or one of another
// type becomes an empty array.
json& ListOf(json& project, const char* name) {
  auto& list = project[name];
  if (!list.is_array()) list = json::array();
  return list;
}

// The pointer refers into `list` and holds only until the list grows or shrinks.
json* FindById(json& list, std::string_view id) {
  for (auto& item : list) {
    if (item.is_object() && item.value("id", "") == id) return &item;
  }
  return nullptr;
}

// The query option of a request: its "filter", "project" (the keys to answer, as the store's
// query language reads it: keys set to 1 or true; "id" always; empty: every key), "skip" and
// "limit" (0: no limit).
struct Query {
  json filter = json::object();
  json project = json::object();
  std::int64_t skip = 0;
  std::int64_t limit = 0;
};

// With {"name": 1, "age": 0} the answer holds "id" and "name". Keys are taken literally here, not
// as dotted paths, and a wanted key the item lacks is left out rather than set to null.
json Projected(const json& item, const json& project) {
  if (project.empty() || !item.is_object()) return item;
  json out = json::object();
  if (auto id = item.find("id"); id != item.end()) out["id"] = *id;
  for (const auto& [key, wanted] : project.items()) {
    const bool on = (wanted.is_number() && wanted.get<double>() != 0) ||
                    (wanted.is_boolean() && wanted.get<bool>());
    if (auto field = item.find(key); on && field != item.end()) out[key] = *field;
  }
  return out;
}

// An option that is missing or of the wrong type keeps its default, so a malformed query widens
// the listing instead of failing.
Query ReadQuery(const json& request) {
  Query query;
  const json& option = request.contains("query") ? request["query"] : json();
  if (!option.is_object()) return query;
  if (auto it = option.find("filter"); it != option.end() && it->is_object()) query.filter = *it;
  if (auto it = option.find("project"); it != option.end() && it->is_object()) query.project = *it;
  if (auto it = option.find("skip"); it != option.end() && it->is_number()) query.skip = *it;
  if (auto it = option.find("limit"); it != option.end() && it->is_number()) query.limit = *it;
  return query;
}

// `count` is the number of matches before paging, so a caller can work out further pages: with 5
// matches, skip 2 and limit 2, the page holds the third and fourth match and the count is 5.
// Matches keep the order of the list.
Answer Listing(const json& list, const json& request) {
  const Query query = ReadQuery(request);
  json matched = json::array();
  for (const auto& item : list) {
    if (Matches(item, query.filter)) matched.push_back(item);
  }
  Answer answer;
  answer.count = static_cast<std::int64_t>(matched.size());
  json page = json::array();
  // A skip at or past the count gives an empty page, with the count still set.
  for (std::int64_t i = query.skip; i < answer.count; ++i) {
    if (query.limit > 0 && static_cast<std::int64_t>(page.size()) >= query.limit) break;
    page.push_back(Projected(matched[i], query.project));
  }
  answer.result = std::move(page);
  return answer;
}

std::string Text(const json& request, const char* field) {
  auto it = request.find(field);
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Answer NotFound(std::string_view what, std::string_view id) {
  return Answer::Fail(fmt::format("{}不存在", what), fmt::format("{} \"{}\" not found", what, id));
}

// A table serves a driver instance group when its device schema names the driver and the group.
bool ServesGroup(const json& table, const std::string& driver, const std::string& group) {
  const json* device = Path(table, "device");
  if (device == nullptr || !device->is_object()) return false;
  // An empty driver accepts any driver, but an empty group is no wildcard: it fits only a table
  // whose groupId is missing or empty.
  return device->value("groupId", "") == group &&
         (driver.empty() || device->value("driver", "") == driver);
}

// Works on a table and on a record alike, as both may carry "device.commands". Without such a list
// it returns an empty array, which Data uses to choose the fallback.
json CommandsOf(const json& holder) {
  const json* commands = Path(holder, "device.commands");
  return commands != nullptr && commands->is_array() ? *commands : json::array();
}

}  // namespace

// Every key of the filter is a dotted path whose condition must hold. An empty filter, or one that
// is not an object, matches every record.
bool Matches(const json& record, const json& filter) {
  if (!filter.is_object()) return true;
  for (const auto& [key, condition] : filter.items()) {
    if (!MeetsCondition(Path(record, key), condition)) return false;
  }
  return true;
}

// Checks the fixture and fills in what is absent, so a bad one is refused at the start and not in
// the middle of a call.
Result<Store> Store::Create(json fixture) {
  if (!fixture.is_object()) return Fail(Error("fixture: not a JSON object"));
  if (!fixture.contains("projects")) fixture["projects"] = json::object();
  if (!fixture["projects"].is_object())
    return Fail(Error("fixture: \"projects\" is not an object"));
  for (auto& [id, project] : fixture["projects"].items()) {
    if (!project.is_object()) return Fail(Errorf("fixture: project \"{}\" is not an object", id));
    for (const char* list : {"tables", "users", "flows", "logs", "runs"}) {
      if (project.contains(list) && !project[list].is_array()) {
        return Fail(Errorf("fixture: \"{}\" of project \"{}\" is not a list", list, id));
      }
      ListOf(project, list);
    }
  }
  // FindKey reads this entry through a const object, where operator[] does not insert a missing
  // key, so it has to exist.
  if (!fixture.contains("accessKeys")) fixture["accessKeys"] = json::array();
  if (!fixture["accessKeys"].is_array())
    return Fail(Error("fixture: \"accessKeys\" is not a list"));
  return Store(std::move(fixture));
}

// The mutex is not carried over and `other` is not locked, so a store may be moved only before
// other threads use it.
Store::Store(Store&& other) noexcept : data_(std::move(other.data_)) {}

std::optional<AccessKey> Store::FindKey(std::string_view ak, std::string_view sk) const {
  std::lock_guard lock(mu_);
  for (const auto& key : data_["accessKeys"]) {
    if (!key.is_object() || key.value("ak", "") != ak || key.value("sk", "") != sk) continue;
    return AccessKey{key.value("ak", ""), key.value("sk", ""), key.value("type", ""),
                     key.value("projectId", ""), key.value("user", "")};
  }
  return std::nullopt;
}

// The caller must hold the lock for as long as it uses the pointer. An unknown project gives null
// and is not created.
json* Store::Project(const std::string& project) {
  auto& projects = data_["projects"];
  auto it = projects.find(project);
  return it == projects.end() ? nullptr : &*it;
}

Answer Store::Handle(std::string_view method, const std::string& project, const json& request) {
  // Held for the whole call, so finding an item, changing it and copying it into the answer is one
  // step for other threads.
  std::lock_guard lock(mu_);
  json* data = Project(project);
  if (data == nullptr) return NotFound("项目", project);
  if (method.starts_with("/core.TableSchemaService/")) return Schema(method, *data, request);
  if (method.starts_with("/core.TableDataService/")) return Data(method, *data, request);
  if (method.starts_with("/core.UserService/")) return Users(method, *data, request);
  if (method.starts_with("/flow.FlowService/")) return Flows(method, *data, request);
  if (method == "/core.LogService/Create") {
    json entry = request.contains("data") ? request["data"] : json();
    if (!entry.is_object()) return Answer::Fail("日志格式错误", "data is not a JSON object");
    const std::string id = NewObjectId();
    // Replaces any id the caller sent.
    entry["id"] = id;
    ListOf(*data, "logs").push_back(std::move(entry));
    Answer answer;
    answer.result = id;
    return answer;
  }
  return Answer::Fail("方法不存在", fmt::format("method {} is not served", method));
}

Answer Store::Schema(std::string_view method, json& project, const json& request) {
  auto& tables = ListOf(project, "tables");
  if (method == "/core.TableSchemaService/Get" ||
      method == "/core.TableSchemaService/FindCommandByID") {
    const std::string id = Text(request, "id");
    json* table = FindById(tables, id);
    if (table == nullptr) return NotFound("表", id);
    Answer answer;
    answer.result = method.ends_with("/Get") ? *table : CommandsOf(*table);
    return answer;
  }
  const std::string driver = Text(request, "driver");
  const std::string group = Text(request, "group");
  if (method == "/core.TableSchemaService/FindDevice") {
    const std::string table_id = Text(request, "table");
    const std::string id = Text(request, "id");
    json* table = FindById(tables, table_id);
    // A table outside the asked driver and group is reported as if it did not exist.
    if (table == nullptr || !ServesGroup(*table, driver, group)) return NotFound("表", table_id);
    json* device = FindById(ListOf(*table, "devices"), id);
    if (device == nullptr) return NotFound("设备", id);
    Answer answer;
    answer.result = *device;
    return answer;
  }
  const bool with_devices = method == "/core.TableSchemaService/QueryDeviceByDriverAndGroup";
  if (!with_devices && method != "/core.TableSchemaService/QueryTableDeviceByDriverAndGroup") {
    return Answer::Fail("方法不存在", fmt::format("method {} is not served", method));
  }
  json found = json::array();
  for (const auto& table : tables) {
    if (!ServesGroup(table, driver, group)) continue;
    // The devices are erased from a copy, so the stored table keeps them.
    json copy = table;
    if (!with_devices) copy.erase("devices");
    found.push_back(std::move(copy));
  }
  Answer answer;
  answer.count = static_cast<std::int64_t>(found.size());
  answer.result = std::move(found);
  return answer;
}

// Table and record are looked up before the method is checked, so an unknown id is reported first.
// The two query methods need only the table.
Answer Store::Data(std::string_view method, json& project, const json& request) {
  const std::string table_id = Text(request, "table");
  json* table = FindById(ListOf(project, "tables"), table_id);
  if (table == nullptr) return NotFound("表", table_id);
  auto& records = ListOf(*table, "devices");
  if (method == "/core.TableDataService/Query" ||
      method == "/core.TableDataService/QueryByTableId") {
    return Listing(records, request);
  }
  const std::string id = Text(request, "id");
  json* record = FindById(records, id);
  if (record == nullptr) return NotFound("记录", id);
  Answer answer;
  if (method == "/core.TableDataService/Get") {
    answer.result = *record;
  } else if (method == "/core.TableDataService/FindCommandByID") {
    json commands = CommandsOf(*record);
    // A record's own commands replace the table's as a whole; the two lists are not merged.
    answer.result = commands.empty() ? CommandsOf(*table) : commands;
  } else if (method == "/core.TableDataService/Update") {
    const json changes = request.contains("data") ? request["data"] : json();
    if (!changes.is_object()) return Answer::Fail("更新数据格式错误", "data is not a JSON object");
    // A JSON merge patch: nested objects merge, null removes a key, and an array is replaced
    // entirely. {"device": {"driver": null}} drops the driver and keeps the groupId. The id is set
    // again afterwards, so a patch cannot change or remove it.
    record->merge_patch(changes);
    (*record)["id"] = id;
    answer.result = *record;
  } else {
    return Answer::Fail("方法不存在", fmt::format("method {} is not served", method));
  }
  return answer;
}

Answer Store::Users(std::string_view method, json& project, const json& request) {
  auto& users = ListOf(project, "users");
  if (method == "/core.UserService/Query") return Listing(users, request);
  const std::string id = Text(request, "id");
  json* user = FindById(users, id);
  if (user == nullptr) return NotFound("用户", id);
  Answer answer;
  answer.result = *user;
  return answer;
}

// Any method except Query is handled as an update of one flow, merged and answered the way Data
// treats a record.
Answer Store::Flows(std::string_view method, json& project, const json& request) {
  auto& flows = ListOf(project, "flows");
  if (method == "/flow.FlowService/Query") return Listing(flows, request);
  const std::string id = Text(request, "id");
  json* flow = FindById(flows, id);
  if (flow == nullptr) return NotFound("流程", id);
  const json changes = request.contains("data") ? request["data"] : json();
  if (!changes.is_object()) return Answer::Fail("更新数据格式错误", "data is not a JSON object");
  flow->merge_patch(changes);
  (*flow)["id"] = id;
  Answer answer;
  answer.result = *flow;
  return answer;
}

// Unlike Handle, creates the project when it is unknown: operator[] inserts a null, which ListOf
// turns into an object with a "runs" list. `run` must be an object or null to take the "job" key.
std::string Store::AddRun(const std::string& project, json run) {
  std::lock_guard lock(mu_);
  const std::string job = NewUuid();
  run["job"] = job;
  auto& projects = data_["projects"];
  ListOf(projects[project], "runs").push_back(std::move(run));
  return job;
}

// Returns a copy of the projects only, without the access keys; later calls do not alter it.
json Store::Snapshot() const {
  std::lock_guard lock(mu_);
  return data_["projects"];
}

}  // namespace zolvex::platform_sim
