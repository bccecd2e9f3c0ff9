#pragma once

// QueryOption: the query record of the store and of every listing, as clients send it in JSON.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "common/error.h"

namespace zolvex::store {

struct QueryOption {
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> skip;
  nlohmann::json sort = nlohmann::json::object();    // column -> 1 | -1
  nlohmann::json filter = nlohmann::json::object();  // the filter language
  bool with_count = false;
  nlohmann::json project = nlohmann::json::object();       // columns to return
  nlohmann::json group_by = nlohmann::json::object();      // output name -> column | date bucket
  nlohmann::json group_fields = nlohmann::json::object();  // output name -> {aggregate: argument}
  bool without_body = false;
  bool with_tags = false;  // not read by the store
  nlohmann::json distinct = nlohmann::json::object();
  std::vector<nlohmann::json> sorts;  // each like "sort", applied in order after it

  // Reads the JSON form ("limit", "skip", "sort", "filter", "withCount", "project", "groupBy",
  // "groupFields", "withoutBody", "withTags", "distinct", "sorts"); unknown keys are ignored, null
  // counts as absent, a value of the wrong JSON type is an error.
  static Result<QueryOption> FromJson(const nlohmann::json& json);
  nlohmann::json ToJson() const;
};

}  // namespace zolvex::store
