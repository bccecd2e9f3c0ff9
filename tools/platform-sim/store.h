#pragma once

// The platform stand-in's data: the fixture's projects (tables with their devices and records,
// users, flows), access keys and what calls changed (record updates, log entries, flow runs).
// Answers the data methods of the core and flow services the way the platform does.
//
// Thread-safe: every method takes the store's lock.

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zolvex::platform_sim {

// The parts of an api.Response.
struct Answer {
  bool status = true;
  std::string info;
  std::string detail;
  std::optional<nlohmann::json> result;  // written as JSON when present
  std::int64_t count = 0;

  static Answer Fail(std::string info, std::string detail) {
    Answer answer;
    answer.status = false;
    answer.info = std::move(info);
    answer.detail = std::move(detail);
    return answer;
  }
};

struct AccessKey {
  std::string ak;
  std::string sk;
  std::string type;        // "tenant" or "project"
  std::string project_id;  // of a "project" key
  std::string user;        // the token's subject
};

// Whether `record` matches the "filter" of a query: each key (a dotted path) equals the value, is
// one of a list value, or meets an operator object ({"$in": [...]}, {"$ne": v}, {"$eq": v},
// {"$exists": bool}).
bool Matches(const nlohmann::json& record, const nlohmann::json& filter);

class Store {
 public:
  // Checks the fixture's shape: {"accessKeys": [...], "projects": {"<id>": {"tables": [...],
  // "users": [...], "flows": [...]}}}.
  static Result<Store> Create(nlohmann::json fixture);

  Store(Store&& other) noexcept;

  // The access key with this pair, if any.
  std::optional<AccessKey> FindKey(std::string_view ak, std::string_view sk) const;

  // Answers a data method ("/core.TableDataService/Query"...) for the project with the request's
  // fields (bytes fields as parsed JSON). Unknown projects and records answer status false.
  Answer Handle(std::string_view method, const std::string& project, const nlohmann::json& request);

  // Records a flow run and returns its job id.
  std::string AddRun(const std::string& project, nlohmann::json run);

  // Every project's current data, with "logs" and "runs".
  nlohmann::json Snapshot() const;

 private:
  explicit Store(nlohmann::json fixture) : data_(std::move(fixture)) {}

  nlohmann::json* Project(const std::string& project);
  Answer Schema(std::string_view method, nlohmann::json& project, const nlohmann::json& request);
  Answer Data(std::string_view method, nlohmann::json& project, const nlohmann::json& request);
  Answer Users(std::string_view method, nlohmann::json& project, const nlohmann::json& request);
  Answer Flows(std::string_view method, nlohmann::json& project, const nlohmann::json& request);

  mutable std::mutex mu_;
  nlohmann::json data_;
};

}  // namespace zolvex::platform_sim
