/*
 * Talks to the operations service about drivers: it lists the catalogue of a project, starts an
 * installation and reads its progress. Query, Install and GetInstallInfo follow one path: build
 * the request, send it through ops.Call with the shared codes, give uncoded failures a code in
 * CallError, and decode the body in DecodeAnswer. The from_json functions refuse a wrong shape by
 * throwing, and DecodeAnswer turns that into an error Result. Nothing is kept between calls.
 */
#include "driver/catalogue.h"

#include <stdexcept>

#include "common/json.h"
#include "instances/driver_instance_base.h"
#include "ops/operations.h"
#include "platform/operation_signature.h"

namespace zolvex::driver {
namespace {

using nlohmann::json;

// Handed to each ops.Call, so failures reported by the client carry this module's codes.
constexpr ops::OpsCodes kCodes{
    .sign = kCodeOpsSign, .decode = kCodeOpsDecode, .remote = kCodeOpsRemote};

// ---- JSON forms ----------------------------------------------------------------------------

// A text member: missing and null read as empty; any other kind is refused.
std::string Text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  // Numbers are not converted to text: a "version" of 2 is refused, while a missing or null one
  // reads as "".
  if (!it->is_string())
    throw std::invalid_argument(fmt::format("json: \"{}\" is not a string", key));
  return it->get<std::string>();
}

// Reads missing and null as 0, so a stage without "progress" looks the same as one that has just
// begun.
double Number(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return 0;
  if (!it->is_number())
    throw std::invalid_argument(fmt::format("json: \"{}\" is not a number", key));
  return it->get<double>();
}

void RequireObject(const json& value, const char* what) {
  if (!value.is_object())
    throw std::invalid_argument(fmt::format("json: {} is not an object", what));
}

// The member `key` when it is an object; nullopt when missing or null.
const json* Member(const json& object, const char* key) {
  // The result points into `object` and is valid only as long as that value lives unchanged. Null
  // lets the caller tell an absent stage from a stage whose fields are all empty.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  RequireObject(*it, key);
  return &*it;
}

// A template, because the same fields are written to both json types: json sorts its keys, while
// ordered_json keeps the order of the assignments, which makes the order of the lines below part
// of the output.
template <class Json>
void DriverInfoJson(Json& out, const DriverInfo& value) {
  out = Json::object();
  out["name"] = value.name;
  out["driverId"] = value.driver_id;
  out["driverType"] = value.driver_type;
  out["description"] = value.description;
  out["version"] = value.version;
  out["localVersion"] = value.local_version;
  out["url"] = value.url;
}

template <class Json>
void InstallParamJson(Json& out, const DriverInstallParam& value) {
  out = Json::object();
  out["id"] = value.id;
  out["projectId"] = value.project_id;
  out["url"] = value.url;
  out["instanceId"] = value.instance_id;
  out["groupId"] = value.group_id;
}

template <class Json>
void InstallInfoJson(Json& out, const InstallInfo& value) {
  out = Json::object();
  out["id"] = value.id;
  // An empty top-level or download error is left out, whereas the install and run stages below
  // write "err" even when it is empty. A reader of the output must accept both forms.
  if (!value.err.empty()) out["err"] = value.err;
  if (const auto& stage = value.download) {
    // `item` refers into `out`. ordered_json stores its members in a vector, so adding the next
    // key may move them; each reference is therefore used only inside its own block.
    Json& item = out["download"] = Json::object();
    item["progress"] = stage->progress;
    item["url"] = stage->url;
    if (!stage->err.empty()) item["err"] = stage->err;
  }
  if (const auto& stage = value.install) {
    Json& item = out["install"] = Json::object();
    item["progress"] = stage->progress;
    item["name"] = stage->name;
    item["err"] = stage->err;
  }
  if (const auto& stage = value.run) {
    Json& item = out["run"] = Json::object();
    item["progress"] = stage->progress;
    item["name"] = stage->name;
    item["outInfo"] = stage->out_info;
    item["err"] = stage->err;
  }
}

// ---- Calls -----------------------------------------------------------------------------------

// A failed call with the codes of this module: the client leaves only a failure on the way
// (connection, time-out) without a code.
Error CallError(const Error& error) {
  return error.IsPlain() ? WrapWithCode(error, kCodeOpsTransport) : error;
}

// Decodes a success body with `decode`; a body of the wrong shape is wrapped with 130010046.
template <class T, class Decode>
Result<T> DecodeAnswer(const std::string& body, Decode decode) {
  auto value = ParseJson(body);
  // Text that is not JSON and JSON of the wrong shape end in the same code; only the wrapped
  // message tells them apart.
  if (!value) return Fail(WrapWithCode(value.error(), kCodeOpsDecode));
  // The helpers above and the from_json functions report by throwing, so `decode` has to run
  // inside this try for the callers to get a Result.
  try {
    return decode(*value);
  } catch (const std::exception& e) {
    return Fail(WrapWithCode(Error(e.what()), kCodeOpsDecode));
  }
}

}  // namespace

void to_json(json& out, const DriverInfo& value) { DriverInfoJson(out, value); }
void to_json(nlohmann::ordered_json& out, const DriverInfo& value) { DriverInfoJson(out, value); }
// Unknown keys are ignored. The new value is complete before it is assigned, so a member of the
// wrong kind throws and leaves `value` as it was.
void from_json(const json& in, DriverInfo& value) {
  RequireObject(in, "a catalogue entry");
  value = {.name = Text(in, "name"),
           .driver_id = Text(in, "driverId"),
           .driver_type = Text(in, "driverType"),
           .description = Text(in, "description"),
           .version = Text(in, "version"),
           .local_version = Text(in, "localVersion"),
           .url = Text(in, "url")};
}

void to_json(json& out, const DriverInstallParam& value) { InstallParamJson(out, value); }
void to_json(nlohmann::ordered_json& out, const DriverInstallParam& value) {
  InstallParamJson(out, value);
}
void from_json(const json& in, DriverInstallParam& value) {
  RequireObject(in, "the installation request");
  value = {.id = Text(in, "id"),
           .project_id = Text(in, "projectId"),
           .url = Text(in, "url"),
           .instance_id = Text(in, "instanceId"),
           .group_id = Text(in, "groupId")};
}

void to_json(json& out, const InstallInfo& value) { InstallInfoJson(out, value); }
void to_json(nlohmann::ordered_json& out, const InstallInfo& value) { InstallInfoJson(out, value); }
void from_json(const json& in, InstallInfo& value) {
  RequireObject(in, "the installation progress");
  // The assignment also clears the three stages, so a reused object keeps none from an earlier
  // read. The stages are filled in afterwards, so a bad one throws with `value` already partly
  // changed.
  value = {.id = Text(in, "id"), .err = Text(in, "err")};
  if (const json* stage = Member(in, "download")) {
    value.download = DownloadStage{.progress = Number(*stage, "progress"),
                                   .url = Text(*stage, "url"),
                                   .err = Text(*stage, "err")};
  }
  if (const json* stage = Member(in, "install")) {
    value.install = InstallStage{.progress = Number(*stage, "progress"),
                                 .name = Text(*stage, "name"),
                                 .err = Text(*stage, "err")};
  }
  if (const json* stage = Member(in, "run")) {
    value.run = RunStage{.progress = Number(*stage, "progress"),
                         .name = Text(*stage, "name"),
                         .out_info = Text(*stage, "outInfo"),
                         .err = Text(*stage, "err")};
  }
}

boost::asio::awaitable<Result<DriverCatalogue>> Query(ops::OperationsClient& ops, Ctx ctx,
                                                      std::string project) {
  std::string method = "GET";
  // The project is percent-encoded so that a character such as "&" in it cannot begin another
  // query parameter.
  std::string path = "/api/backend/driver?projectId=" + platform::PercentEncodeQueryValue(project);
  std::string no_body;
  auto body = co_await ops.Call(std::move(ctx), std::move(method), std::move(path),
                                std::move(no_body), kCodes);
  if (!body) co_return Fail(CallError(body.error()));
  co_return DecodeAnswer<DriverCatalogue>(*body, [](const json& value) {
    DriverCatalogue catalogue;
    // A null list is an empty catalogue.
    if (!value.is_null()) {
      if (!value.is_array()) throw std::invalid_argument("json: the catalogue is not a list");
      // One malformed entry fails the whole answer; there is no partial catalogue.
      catalogue.drivers = value.get<std::vector<DriverInfo>>();
    }
    // Derived from the decoded list rather than read from the answer, so the count and the list
    // cannot disagree.
    catalogue.count = static_cast<std::int64_t>(catalogue.drivers.size());
    return catalogue;
  });
}

boost::asio::awaitable<Result<std::string>> Install(ops::OperationsClient& ops,
                                                    instances::DriverInstanceBase& instances,
                                                    Ctx ctx, DriverInstallParam param) {
  // Checked first, so a request without an instance costs neither the lookup nor the call.
  if (param.instance_id.empty()) co_return Fail(FailWithCode(kCodeInstallNoInstance, "实例id为空"));
  // Copied, because `param` is still needed whole for the request body after the lookup has
  // consumed these strings. `ctx` is copied into the lookup for the same reason and moved only
  // into the last call.
  std::string project = param.project_id;
  std::string instance_id = param.instance_id;
  auto instance = co_await instances.Get(ctx, std::move(project), std::move(instance_id));
  if (!instance) co_return Fail(WrapWithCode(instance.error(), kCodeInstallInstance));
  // The group always comes from the stored instance; a group id sent by the caller is overwritten.
  param.group_id = instance->group_id;

  // Texts only: the encoder cannot fail on them.
  auto request = EncodeJson(nlohmann::ordered_json(param));
  if (!request) co_return Fail(WrapWithCode(request.error(), kCodeOpsDecode));
  std::string method = "POST";
  std::string path = "/api/backend/driver/install";
  auto body = co_await ops.Call(std::move(ctx), std::move(method), std::move(path),
                                std::move(*request), kCodes);
  if (!body) co_return Fail(CallError(body.error()));
  co_return DecodeAnswer<std::string>(*body, [](const json& value) -> std::string {
    // A null answer counts as success with an empty id, and so does an object without "id"; the
    // caller has to expect "".
    if (value.is_null()) return {};
    RequireObject(value, "the installation answer");
    return Text(value, "id");
  });
}

boost::asio::awaitable<Result<InstallInfo>> GetInstallInfo(ops::OperationsClient& ops, Ctx ctx,
                                                           std::string id) {
  std::string method = "GET";
  // Encoded: the id comes from a caller's path and must stay one segment of ours.
  std::string path = "/api/backend/installInfo/" + platform::PercentEncodeQueryValue(id);
  std::string no_body;
  auto body = co_await ops.Call(std::move(ctx), std::move(method), std::move(path),
                                std::move(no_body), kCodes);
  if (!body) co_return Fail(CallError(body.error()));
  co_return DecodeAnswer<InstallInfo>(*body, [](const json& value) {
    // A null body gives an InstallInfo with an empty id and no stages instead of an error.
    if (value.is_null()) return InstallInfo{};
    return value.get<InstallInfo>();
  });
}

}  // namespace zolvex::driver
