/*
 * Turns catalogue and installation calls into requests to the operations service, and its answers
 * into typed values. Query, Install and GetInstallInfo each build a method, a path and a body,
 * await the client's Call, then pass a failure to CallError or a success body to DecodeAnswer,
 * which parses it and runs a reader on the result. Install first reads the instance, because the
 * request carries that instance's group. Writing goes through templates shared by the sorted and
 * the ordered JSON type; reading goes through lists of field reads from which First picks the
 * error.
 */
#include "catalogue/catalogue.h"

#include <initializer_list>

#include "common/json.h"
#include "instances/driver_instance_base.h"
#include "ops/operations.h"
#include "platform/operation_signature.h"
#include "records/convert.h"

namespace zolvex::catalogue {
namespace {

using nlohmann::json;

// Handed to the client with each call, so that it can code the failures it recognises. A transport
// failure has no entry here: it comes back without a code and gets one in CallError.
constexpr ops::OpsCodes kCodes{
    .sign = kCodeOpsSign, .decode = kCodeOpsDecode, .remote = kCodeOpsRemote};

// ---- JSON forms ----------------------------------------------------------------------------

using records::ReadNumber;
using records::ReadOptMember;
using records::ReadString;
using records::RequireObject;

// The first failed read of a list of reads, in order.
Status First(std::initializer_list<Status> reads) {
  // The caller's braces are evaluated left to right before this loop starts, so every read has
  // already run and only the choice of error happens here. A read listed after RequireObject
  // therefore runs even when that check failed.
  for (const Status& read : reads) {
    if (!read) return read;
  }
  return {};
}

// nlohmann::json sorts its keys while ordered_json keeps them as inserted, so the order of these
// assignments is the key order of ordered output.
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

// Writes all five keys, empty or not: a param without a url still gives "url":"".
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
  // Drops whatever `out` held before. The id is written unconditionally, so a default InstallInfo
  // gives {"id":""}.
  out = Json::object();
  out["id"] = value.id;
  if (!value.err.empty()) out["err"] = value.err;
  if (const auto& stage = value.download) {
    // ordered_json stores its members in a vector, so adding a key to `out` can invalidate `item`.
    // Each stage is completed inside its own block, before the next key is added.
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
  // An error that already has a code from kCodes passes through unchanged; wrapping it too would
  // hide, for example, 130010047 behind 130010048.
  return error.IsPlain() ? WrapWithCode(error, kCodeOpsTransport) : error;
}

// Decodes a success body with `decode`; a body of the wrong shape is wrapped with 130010046.
template <class T, class Decode>
Result<T> DecodeAnswer(const std::string& body, Decode decode) {
  // Text that is not JSON and JSON that `decode` refuses end with the same code. The readers can
  // thus return plain errors and leave the code to this function.
  auto value = ParseJson(body);
  if (!value) return Fail(WrapWithCode(value.error(), kCodeOpsDecode));
  Result<T> decoded = decode(*value);
  if (!decoded) return Fail(WrapWithCode(decoded.error(), kCodeOpsDecode));
  return decoded;
}

}  // namespace

// nlohmann finds to_json through the namespace of the value's type, so these overloads must stay
// outside the unnamed namespace. Both are needed, one for each JSON type.
void to_json(json& out, const DriverInfo& value) { DriverInfoJson(out, value); }
void to_json(nlohmann::ordered_json& out, const DriverInfo& value) { DriverInfoJson(out, value); }
// Only the listed keys are looked at, so an unknown key in an entry is dropped without an error.
Result<DriverInfo> ReadDriverInfo(const json& in) {
  DriverInfo value;
  Status read = First(
      {RequireObject(in, "a catalogue entry"), ReadString(in, "name", value.name),
       ReadString(in, "driverId", value.driver_id), ReadString(in, "driverType", value.driver_type),
       ReadString(in, "description", value.description), ReadString(in, "version", value.version),
       ReadString(in, "localVersion", value.local_version), ReadString(in, "url", value.url)});
  if (!read) return Fail(std::move(read.error()));
  return value;
}

void to_json(json& out, const DriverInstallParam& value) { InstallParamJson(out, value); }
void to_json(nlohmann::ordered_json& out, const DriverInstallParam& value) {
  InstallParamJson(out, value);
}
// Reads "groupId" as well, although Install replaces it with the group of the instance.
Result<DriverInstallParam> ReadInstallParam(const json& in) {
  DriverInstallParam value;
  Status read = First(
      {RequireObject(in, "the installation request"), ReadString(in, "id", value.id),
       ReadString(in, "projectId", value.project_id), ReadString(in, "url", value.url),
       ReadString(in, "instanceId", value.instance_id), ReadString(in, "groupId", value.group_id)});
  if (!read) return Fail(std::move(read.error()));
  return value;
}

void to_json(json& out, const InstallInfo& value) { InstallInfoJson(out, value); }
void to_json(nlohmann::ordered_json& out, const InstallInfo& value) { InstallInfoJson(out, value); }
Result<InstallInfo> ReadInstallInfo(const json& in) {
  // Checked on its own, so nothing below runs on a list or a text.
  if (Status object = RequireObject(in, "the installation progress"); !object) {
    return Fail(std::move(object.error()));
  }
  InstallInfo value;
  // Each pointer stays null when its stage is missing or null, and the matching optional is then
  // left empty.
  const json* download = nullptr;
  const json* install = nullptr;
  const json* run = nullptr;
  Status read = First({ReadString(in, "id", value.id), ReadString(in, "err", value.err),
                       ReadOptMember(in, "download", download),
                       ReadOptMember(in, "install", install), ReadOptMember(in, "run", run)});
  if (!read) return Fail(std::move(read.error()));
  // A present stage is created even if it holds nothing: {"download":{}} gives a stage with
  // progress 0 and empty texts, not an absent one.
  if (download) {
    DownloadStage& stage = value.download.emplace();
    read =
        First({ReadNumber(*download, "progress", stage.progress),
               ReadString(*download, "url", stage.url), ReadString(*download, "err", stage.err)});
  }
  // `read` is reused for each stage. Without testing it first, a good install stage would
  // overwrite the error of a bad download stage.
  if (read && install) {
    InstallStage& stage = value.install.emplace();
    read =
        First({ReadNumber(*install, "progress", stage.progress),
               ReadString(*install, "name", stage.name), ReadString(*install, "err", stage.err)});
  }
  if (read && run) {
    RunStage& stage = value.run.emplace();
    read =
        First({ReadNumber(*run, "progress", stage.progress), ReadString(*run, "name", stage.name),
               ReadString(*run, "outInfo", stage.out_info), ReadString(*run, "err", stage.err)});
  }
  if (!read) return Fail(std::move(read.error()));
  return value;
}

boost::asio::awaitable<Result<DriverCatalogue>> Query(ops::OperationsClient& ops, Ctx ctx,
                                                      std::string project) {
  std::string method = "GET";
  std::string path = "/api/backend/driver?projectId=" + platform::PercentEncodeQueryValue(project);
  std::string no_body;
  auto body = co_await ops.Call(std::move(ctx), std::move(method), std::move(path),
                                std::move(no_body), kCodes);
  if (!body) co_return Fail(CallError(body.error()));
  co_return DecodeAnswer<DriverCatalogue>(*body, [](const json& value) -> Result<DriverCatalogue> {
    DriverCatalogue catalogue;
    // A null list is an empty catalogue.
    if (!value.is_null()) {
      // A plain error is enough, since DecodeAnswer adds 130010046.
      if (!value.is_array()) return Fail(Error("json: the catalogue is not a list"));
      for (const json& item : value) {
        auto info = ReadDriverInfo(item);
        // One bad entry fails the whole query; no partial catalogue is returned.
        if (!info) return Fail(std::move(info.error()));
        catalogue.drivers.push_back(std::move(*info));
      }
    }
    // Counted from the decoded entries, not read from the answer, so it always matches the list.
    catalogue.count = static_cast<std::int64_t>(catalogue.drivers.size());
    return catalogue;
  });
}

boost::asio::awaitable<Result<std::string>> Install(ops::OperationsClient& ops,
                                                    instances::DriverInstanceBase& instances,
                                                    Ctx ctx, DriverInstallParam param) {
  // Refused before the instance or the operations service is asked.
  if (param.instance_id.empty()) co_return Fail(FailWithCode(kCodeInstallNoInstance, "实例id为空"));
  // Copies, because `param` is encoded with both values after they have been moved into Get.
  std::string project = param.project_id;
  std::string instance_id = param.instance_id;
  // `ctx` is copied here and moved only into the last call that needs it.
  auto instance = co_await instances.Get(ctx, std::move(project), std::move(instance_id));
  if (!instance) co_return Fail(WrapWithCode(instance.error(), kCodeInstallInstance));
  // Overwrites any group the caller sent, so the request names the group stored with the instance.
  param.group_id = instance->group_id;

  // Texts only: the encoder cannot fail on them.
  auto request = EncodeJson(nlohmann::ordered_json(param));
  if (!request) co_return Fail(WrapWithCode(request.error(), kCodeOpsDecode));
  std::string method = "POST";
  std::string path = "/api/backend/driver/install";
  auto body = co_await ops.Call(std::move(ctx), std::move(method), std::move(path),
                                std::move(*request), kCodes);
  if (!body) co_return Fail(CallError(body.error()));
  co_return DecodeAnswer<std::string>(*body, [](const json& value) -> Result<std::string> {
    std::string id;
    // A null answer counts as success with an empty id, as does an object without "id".
    if (value.is_null()) return id;
    Status read =
        First({RequireObject(value, "the installation answer"), ReadString(value, "id", id)});
    if (!read) return Fail(std::move(read.error()));
    return id;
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
  co_return DecodeAnswer<InstallInfo>(*body, [](const json& value) -> Result<InstallInfo> {
    // Null gives a default progress: empty id and no stages. ReadInstallInfo alone would refuse it
    // as not being an object.
    if (value.is_null()) return InstallInfo{};
    return ReadInstallInfo(value);
  });
}

}  // namespace zolvex::catalogue
