/*
 * Converts a driver instance between API JSON, the stored entity and a store row. Incoming data
 * runs through FromJson, ToEntity and ToRow; stored data comes back through FromRow, FromEntity
 * and ToJson. Nested settings such as the device and the template are JSON values in the API form
 * but JSON text in the entity, and a user record is cut down to its id on the way in. ToEntity and
 * FromEntity stop at the first field that cannot be converted and return its error.
 */
#include "records/driver_instance.h"

#include "common/json.h"
#include "records/convert.h"
#include "records/row_values.h"

namespace zolvex::records {

using nlohmann::json;
using nlohmann::ordered_json;

// Column names must match those read in FromRow, including the capital in "IsDriverTemplate",
// which the API form spells "isDriverTemplate".
store::Row DriverInstance::ToRow() const {
  return {
      {"id", id},
      {"name", name},
      {"groupId", group_id},
      {"driverType", driver_type},
      {"debug", Of(debug)},
      {"IsDriverTemplate", Of(is_driver_template)},
      {"runMode", run_mode},
      {"userId", Of(user_id)},
      {"disable", Of(disable)},
      {"device", Of(device)},
      {"template", Of(template_text)},
      {"distributed", Of(distributed)},
      {"autoReload", auto_reload},
      {"createTime", Of(create_time)},
  };
}

DriverInstance DriverInstance::FromRow(const store::Row& row) {
  DriverInstance e;
  e.id = Text(row, "id");
  e.name = Text(row, "name");
  e.group_id = Text(row, "groupId");
  e.driver_type = Text(row, "driverType");
  e.debug = OptBool(row, "debug");
  e.is_driver_template = OptBool(row, "IsDriverTemplate");
  e.run_mode = Text(row, "runMode");
  e.user_id = OptText(row, "userId");
  e.disable = OptBool(row, "disable");
  e.device = OptText(row, "device");
  e.template_text = OptText(row, "template");
  e.distributed = OptText(row, "distributed");
  e.auto_reload = Text(row, "autoReload");
  e.create_time = OptTime(row, "createTime");
  return e;
}

ordered_json DriverInstanceSchema::ToJson() const {
  ordered_json out = ordered_json::object();
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) out[key] = v;
  };
  auto object = [&](const char* key, const std::optional<json>& v) {
    // Dumping and reparsing turns plain json into ordered_json. Plain json keeps object keys
    // sorted, so a nested {"b":1,"a":2} comes out as a, b; only the top level follows the order
    // written here.
    if (v && !v->is_null()) out[key] = ordered_json::parse(v->dump());
  };
  text("id", id);
  text("name", name);
  text("groupId", group_id);
  text("driverType", driver_type);
  // Tests presence, not value: an explicit false is written, whereas the two plain flags below
  // appear only when true.
  if (debug) out["debug"] = *debug;
  text("runMode", run_mode);
  text("state", state);
  text("version", version);
  object("user", user);
  if (disable) out["disable"] = true;
  if (is_driver_template) out["isDriverTemplate"] = true;
  object("device", device);
  object("template", template_config);
  text("createTime", create_time);
  text("url", url);
  object("autoReload", auto_reload);
  text("distributed", distributed);
  // Written without a check, so an instance without tables still carries "tables": null.
  out["tables"] = ordered_json::parse(tables.dump());
  return out;
}

Result<DriverInstanceSchema> DriverInstanceSchema::FromJson(const json& in) {
  DriverInstanceSchema s;
  if (!in.is_object())
    return Fail(Errorf("json: cannot unmarshal {} into an instance", in.type_name()));
  // The braced list runs every reader, left to right, before the loop looks at the results, so
  // with several bad fields the error returned is that of the first one listed.
  for (auto status :
       {ReadString(in, "id", s.id), ReadString(in, "name", s.name),
        ReadString(in, "groupId", s.group_id), ReadString(in, "driverType", s.driver_type),
        ReadOptBool(in, "debug", s.debug), ReadString(in, "runMode", s.run_mode),
        ReadString(in, "state", s.state), ReadString(in, "version", s.version),
        ReadOptObject(in, "user", s.user), ReadBool(in, "disable", s.disable),
        ReadBool(in, "isDriverTemplate", s.is_driver_template),
        ReadOptObject(in, "device", s.device), ReadOptObject(in, "template", s.template_config),
        ReadString(in, "createTime", s.create_time), ReadString(in, "url", s.url),
        ReadOptObject(in, "autoReload", s.auto_reload),
        ReadString(in, "distributed", s.distributed)}) {
    if (!status) return Fail(status.error());
  }
  // Taken over with no type check; an absent or null key leaves the default null.
  if (auto it = in.find("tables"); it != in.end() && !it->is_null()) s.tables = *it;
  return s;
}

namespace {

// Only an absent value skips encoding; a present JSON null still goes to EncodeJson.
Result<std::optional<std::string>> EncodeField(const std::optional<json>& value,
                                               const char* field) {
  if (!value) return std::optional<std::string>();
  auto text = EncodeJson(*value);
  if (!text) return Fail(WrapField(text.error(), field, kCodeInstanceConvert));
  return std::optional<std::string>(std::move(*text));
}

// Absent text gives an empty optional, while empty text still goes to the parser, so callers whose
// field uses "" for absent must test for it first.
Result<std::optional<json>> DecodeField(const std::optional<std::string>& text, const char* field) {
  if (!text) return std::optional<json>();
  auto value = ParseJson(*text);
  if (!value) return Fail(WrapField(value.error(), field, kCodeInstanceConvert));
  return std::optional<json>(std::move(*value));
}

}  // namespace

// State, version, url and tables have no counterpart in the entity and are dropped here.
Result<DriverInstance> DriverInstanceSchema::ToEntity() const {
  DriverInstance e;
  if (!id.empty()) e.id = id;
  if (!name.empty()) e.name = name;
  if (!group_id.empty()) e.group_id = group_id;
  if (!driver_type.empty()) e.driver_type = driver_type;
  if (!run_mode.empty()) e.run_mode = run_mode;
  // Only a text id survives: {"id":"u1","name":"n"} stores "u1", and a numeric id leaves user_id
  // absent without an error.
  if (user && user->is_object()) {
    auto uid = user->find("id");
    if (uid != user->end() && uid->is_string()) e.user_id = uid->get<std::string>();
  }
  if (!distributed.empty()) e.distributed = distributed;
  // Both flags are plain bools in the API form, so the entity gets a definite false when the
  // request omitted them; debug stays absent instead.
  e.disable = disable;
  e.is_driver_template = is_driver_template;
  e.debug = debug;
  auto device_text = EncodeField(device, "device");
  if (!device_text) return Fail(device_text.error());
  e.device = std::move(*device_text);
  auto template_text = EncodeField(template_config, "template");
  if (!template_text) return Fail(template_text.error());
  e.template_text = std::move(*template_text);
  auto reload_text = EncodeField(auto_reload, "autoReload");
  if (!reload_text) return Fail(reload_text.error());
  // This field is a plain string in the entity, so absence becomes "", which FromEntity reads back
  // as absent.
  e.auto_reload = reload_text->value_or(std::string());
  if (!create_time.empty()) {
    auto t = ReadTime(create_time);
    if (!t) return Fail(WrapField(t.error(), "createTime", kCodeInstanceConvert));
    e.create_time = *t;
  }
  return e;
}

// Fills the schema in place: an absent optional field keeps what the schema held, except debug,
// which is copied as absent, and the two flags, which become false. A failure leaves the fields
// assigned before it changed.
Status DriverInstanceSchema::FromEntity(const DriverInstance& e) {
  id = e.id;
  name = e.name;
  group_id = e.group_id;
  driver_type = e.driver_type;
  run_mode = e.run_mode;
  debug = e.debug;
  disable = e.disable.value_or(false);
  is_driver_template = e.is_driver_template.value_or(false);
  if (e.distributed) distributed = *e.distributed;
  auto device_value = DecodeField(e.device, "device");
  if (!device_value) return Fail(device_value.error());
  if (*device_value) device = std::move(*device_value);
  auto template_value = DecodeField(e.template_text, "template");
  if (!template_value) return Fail(template_value.error());
  if (*template_value) template_config = std::move(*template_value);
  if (!e.auto_reload.empty()) {
    auto reload = DecodeField(e.auto_reload, "autoReload");
    if (!reload) return Fail(reload.error());
    auto_reload = std::move(*reload);
  }
  // Rebuilds the user as an object holding just "id"; its other fields were not stored.
  if (e.user_id && !e.user_id->empty()) user = json{{"id", *e.user_id}};
  if (e.create_time) create_time = Rfc3339(*e.create_time);
  return {};
}

}  // namespace zolvex::records
