/*
 * Implements the small readers and error builders the record conversions share. The typed readers
 * all pass through one template that looks up a key, checks its JSON type and hands the value to a
 * lambda, so absent, null and mistyped keys are treated alike. Failures travel as a Status;
 * callers add a field name and code with the error builders when they need them.
 */
#include "records/convert.h"

#include "common/time_text.h"

namespace zolvex::records {
namespace {

// A number under "id" where text is wanted reads: json: cannot unmarshal number into field "id" of
// type string.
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
  // Floor rounds towards the past on both sides of 1970, where a plain duration cast would move
  // earlier times forward: -0.5 s becomes -1 s, not 0.
  return std::chrono::floor<std::chrono::seconds>(*t);
}

std::string Rfc3339(store::Timestamp time) { return FormatRfc3339(time); }

namespace {

// The one shape of every typed read: absent and null leave `out` alone, a value that `is` refuses
// is an error naming the key and the `want`ed type, anything else is handed to `take`.
template <class Is, class Take>
Status ReadKey(const nlohmann::json& in, const char* key, const char* want, Is is, Take take) {
  // On a value that is not an object find returns end, so such input looks like one with no keys;
  // the object check has to be made separately.
  auto it = in.find(key);
  if (it == in.end() || it->is_null()) return {};
  if (!(*it.*is)()) return Fail(TypeError(key, want, *it));
  take(*it);
  return {};
}

using Json = nlohmann::json;

}  // namespace

Status ReadString(const Json& in, const char* key, std::string& out) {
  return ReadKey(in, key, "string", &Json::is_string,
                 [&out](const Json& v) { out = v.get<std::string>(); });
}

Status ReadBool(const Json& in, const char* key, bool& out) {
  return ReadKey(in, key, "bool", &Json::is_boolean,
                 [&out](const Json& v) { out = v.get<bool>(); });
}

Status ReadInt(const Json& in, const char* key, std::int64_t& out) {
  // Reads through double, so 2.9 gives 2 and -2.9 gives -2.
  return ReadKey(in, key, "number", &Json::is_number,
                 [&out](const Json& v) { out = static_cast<std::int64_t>(v.get<double>()); });
}

Status ReadInt(const Json& in, const char* key, int& out) {
  return ReadKey(in, key, "number", &Json::is_number, [&out](const Json& v) {
    out = static_cast<int>(static_cast<std::int64_t>(v.get<double>()));
  });
}

Status ReadNumber(const Json& in, const char* key, double& out) {
  return ReadKey(in, key, "number", &Json::is_number,
                 [&out](const Json& v) { out = v.get<double>(); });
}

Status ReadOptMember(const Json& in, const char* key, const Json*& out) {
  // Cleared first so that a missing, null or mistyped member leaves no old pointer behind. A found
  // member is borrowed from `in`, which must outlive `out`.
  out = nullptr;
  return ReadKey(in, key, "object", &Json::is_object, [&out](const Json& v) { out = &v; });
}

Status RequireObject(const Json& value, const char* what) {
  if (value.is_object()) return {};
  return Fail(Errorf("json: cannot unmarshal {} into {}", value.type_name(), what));
}

Status ReadOptBool(const Json& in, const char* key, std::optional<bool>& out) {
  return ReadKey(in, key, "bool", &Json::is_boolean,
                 [&out](const Json& v) { out = v.get<bool>(); });
}

Status ReadOptObject(const Json& in, const char* key, std::optional<Json>& out) {
  return ReadKey(in, key, "object", &Json::is_object, [&out](const Json& v) { out = v; });
}

// Returns no status because any type is accepted. An absent or null key leaves the earlier value
// of `out` in place.
void ReadOptValue(const nlohmann::json& in, const char* key, std::optional<nlohmann::json>& out) {
  auto it = in.find(key);
  if (it == in.end() || it->is_null()) return;
  out = *it;
}

}  // namespace zolvex::records
