#include "records/convert.h"

#include "common/time_text.h"

namespace zolvex::records {
namespace {

Error TypeError(const char* key, const char* want, const nlohmann::json& got) {
  return Errorf("json: cannot unmarshal {} into field \"{}\" of type {}", got.type_name(), key,
                want);
}

}  // namespace

Error WrapField(const Error& cause, std::string field, int code) {
  return WrapResponseWithFieldText(&cause, 400, std::move(field), code, NoData(), "");
}

Error FailField(int code, std::string field, std::string message) {
  return NewResponseWithFieldText(400, std::move(field), code, EmptyData(), std::move(message));
}

Result<store::Timestamp> ReadTime(std::string_view text) {
  auto t = ParseTimeText(text);
  if (!t) return Fail(t.error());
  return std::chrono::floor<std::chrono::seconds>(*t);
}

std::string Rfc3339(store::Timestamp time) { return FormatRfc3339(time); }

Status ReadString(const nlohmann::json& in, const char* key, std::string& out) {
  auto it = in.find(key);
  if (it == in.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(TypeError(key, "string", *it));
  out = it->get<std::string>();
  return {};
}

Status ReadBool(const nlohmann::json& in, const char* key, bool& out) {
  auto it = in.find(key);
  if (it == in.end() || it->is_null()) return {};
  if (!it->is_boolean()) return Fail(TypeError(key, "bool", *it));
  out = it->get<bool>();
  return {};
}

Status ReadInt(const nlohmann::json& in, const char* key, std::int64_t& out) {
  auto it = in.find(key);
  if (it == in.end() || it->is_null()) return {};
  if (!it->is_number()) return Fail(TypeError(key, "number", *it));
  out = static_cast<std::int64_t>(it->get<double>());
  return {};
}

Status ReadInt(const nlohmann::json& in, const char* key, int& out) {
  std::int64_t value = out;
  if (Status read = ReadInt(in, key, value); !read) return read;
  out = static_cast<int>(value);
  return {};
}

Status ReadNumber(const nlohmann::json& in, const char* key, double& out) {
  auto it = in.find(key);
  if (it == in.end() || it->is_null()) return {};
  if (!it->is_number()) return Fail(TypeError(key, "number", *it));
  out = it->get<double>();
  return {};
}

Status ReadOptMember(const nlohmann::json& in, const char* key, const nlohmann::json*& out) {
  out = nullptr;
  auto it = in.find(key);
  if (it == in.end() || it->is_null()) return {};
  if (!it->is_object()) return Fail(TypeError(key, "object", *it));
  out = &*it;
  return {};
}

Status RequireObject(const nlohmann::json& value, const char* what) {
  if (value.is_object()) return {};
  return Fail(Errorf("json: cannot unmarshal {} into {}", value.type_name(), what));
}

Status ReadOptBool(const nlohmann::json& in, const char* key, std::optional<bool>& out) {
  auto it = in.find(key);
  if (it == in.end() || it->is_null()) return {};
  if (!it->is_boolean()) return Fail(TypeError(key, "bool", *it));
  out = it->get<bool>();
  return {};
}

Status ReadOptObject(const nlohmann::json& in, const char* key,
                     std::optional<nlohmann::json>& out) {
  auto it = in.find(key);
  if (it == in.end() || it->is_null()) return {};
  if (!it->is_object()) return Fail(TypeError(key, "object", *it));
  out = *it;
  return {};
}

void ReadOptValue(const nlohmann::json& in, const char* key, std::optional<nlohmann::json>& out) {
  auto it = in.find(key);
  if (it == in.end() || it->is_null()) return;
  out = *it;
}

}  // namespace zolvex::records
