/*
 * Builds the typed operations on top of the virtual Call, which does the signing and transport.
 * Services decodes the answer's JSON into a ServiceInfo, while RemoveDriver only looks at whether
 * the call succeeded. Errors from Call pass through unchanged; codes.decode is added here only for
 * a successful answer that cannot be read.
 */
#include "ops/operations.h"

#include "common/json.h"
#include "platform/operation_signature.h"

namespace zolvex::ops {

asio::awaitable<Result<ServiceInfo>> OperationsClient::Services(Ctx ctx, OpsCodes codes) {
  auto body = co_await Call(std::move(ctx), "GET", "/api/backend/service", "", codes);
  if (!body) co_return Fail(std::move(body.error()));
  auto json = ParseJson(*body);
  if (!json) co_return Fail(WrapWithCode(json.error(), codes.decode));
  ServiceInfo info;
  try {
    if (!json->is_object()) throw std::invalid_argument("the answer is not a JSON object");
    // A missing key gives an empty string, but a null or a value of another type throws and ends
    // in the catch below.
    info.run_env = json->value("runEnv", std::string());
    if (auto it = json->find("services"); it != json->end() && !it->is_null()) {
      for (const auto& item : *it) {
        info.services.push_back({item.value("name", std::string()),
                                 item.value("state", std::string()),
                                 item.value("version", std::string())});
      }
    }
  } catch (const std::exception& e) {
    co_return Fail(WrapWithCode(Error(e.what()), codes.decode));
  }
  co_return info;
}

asio::awaitable<Status> OperationsClient::RemoveDriver(Ctx ctx, std::string name, OpsCodes codes) {
  std::string path = "/api/backend/driver/" + platform::PercentEncodeQueryValue(name);
  auto body = co_await Call(std::move(ctx), "DELETE", std::move(path), "", codes);
  if (!body) co_return Fail(std::move(body.error()));
  co_return Status{};
}

}  // namespace zolvex::ops
