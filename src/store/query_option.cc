/*
 * Converts a query option between JSON and QueryOption. FromJson starts from a record of defaults
 * and passes its fields to the readers, which leave a field alone when its key is absent or null
 * and return an error naming the key when the type is wrong; the first error ends the call. ToJson
 * goes the other way and leaves out fields that hold their default.
 */
#include "store/query_option.h"

#include <cmath>

namespace zolvex::store {
namespace {

using nlohmann::json;

Error TypeError(std::string_view key, std::string_view want) {
  return Errorf("query option \"{}\" must be {}", key, want);
}

// Whole numbers written as floats count as integers: 10.0 is read as 10, while 10.5 is an error.
Status ReadInt(const json& in, const char* key, std::optional<std::int64_t>& out) {
  auto it = in.find(key);
  if (it == in.end() || it->is_null()) return {};
  if (it->is_number_integer()) {
    // A larger unsigned value would wrap in the conversion below: 9223372036854775808 would turn
    // negative.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) {
      return Fail(TypeError(key, "an integer"));
    }
    out = it->get<std::int64_t>();
    return {};
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    // The bound lies below 2^63, about 9.22e18, so the cast cannot overflow. Infinity fails the
    // bound and NaN fails the first comparison.
    if (std::trunc(d) == d && std::fabs(d) < 9.0e18) {
      out = static_cast<std::int64_t>(d);
      return {};
    }
  }
  return Fail(TypeError(key, "an integer"));
}

// Nothing is coerced: 1 or "true" is an error.
Status ReadBool(const json& in, const char* key, bool& out) {
  auto it = in.find(key);
  if (it == in.end() || it->is_null()) return {};
  if (!it->is_boolean()) return Fail(TypeError(key, "a boolean"));
  out = it->get<bool>();
  return {};
}

Status ReadObject(const json& in, const char* key, json& out) {
  auto it = in.find(key);
  if (it == in.end() || it->is_null()) return {};
  if (!it->is_object()) return Fail(TypeError(key, "an object"));
  out = *it;
  return {};
}

}  // namespace

Result<QueryOption> QueryOption::FromJson(const json& in) {
  QueryOption o;
  if (in.is_null()) return o;
  if (!in.is_object()) return Fail(Error("query option must be an object"));
  Status s;
  if (!(s = ReadInt(in, "limit", o.limit))) return Fail(s.error());
  if (!(s = ReadInt(in, "skip", o.skip))) return Fail(s.error());
  if (!(s = ReadObject(in, "sort", o.sort))) return Fail(s.error());
  if (!(s = ReadObject(in, "filter", o.filter))) return Fail(s.error());
  if (!(s = ReadBool(in, "withCount", o.with_count))) return Fail(s.error());
  if (!(s = ReadObject(in, "project", o.project))) return Fail(s.error());
  if (!(s = ReadObject(in, "groupBy", o.group_by))) return Fail(s.error());
  if (!(s = ReadObject(in, "groupFields", o.group_fields))) return Fail(s.error());
  if (!(s = ReadBool(in, "withoutBody", o.without_body))) return Fail(s.error());
  if (!(s = ReadBool(in, "withTags", o.with_tags))) return Fail(s.error());
  if (!(s = ReadObject(in, "distinct", o.distinct))) return Fail(s.error());
  if (auto it = in.find("sorts"); it != in.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(TypeError("sorts", "an array of objects"));
    for (const auto& element : *it) {
      if (!element.is_object() && !element.is_null()) {
        return Fail(TypeError("sorts", "an array of objects"));
      }
      // A null element keeps its place in the list as an empty object, and ToJson later writes it
      // as {}.
      o.sorts.push_back(element.is_null() ? json::object() : element);
    }
  }
  return o;
}

json QueryOption::ToJson() const {
  json out = json::object();
  // Presence decides, not the value, so a limit of 0 is written too.
  if (limit) out["limit"] = *limit;
  if (skip) out["skip"] = *skip;
  if (!sort.empty()) out["sort"] = sort;
  if (!filter.empty()) out["filter"] = filter;
  if (with_count) out["withCount"] = true;
  if (!project.empty()) out["project"] = project;
  if (!group_by.empty()) out["groupBy"] = group_by;
  if (!group_fields.empty()) out["groupFields"] = group_fields;
  if (without_body) out["withoutBody"] = true;
  if (with_tags) out["withTags"] = true;
  if (!distinct.empty()) out["distinct"] = distinct;
  if (!sorts.empty()) out["sorts"] = sorts;
  return out;
}

}  // namespace zolvex::store
