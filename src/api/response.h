#pragma once

// The two answers every handler gives: the success envelope (ResJSON) and the error envelope
// (ResError), and the shared success bodies.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>

#include "common/ctx.h"
#include "common/error.h"
#include "http/handler.h"

namespace zolvex::api {

// {"status": "OK"}: delete, update, replace, reload, restore.
struct StatusResult {
  std::string status = "OK";
};
// {"InsertedID": <new id>}: record creation.
struct InsertedIDResult {
  std::string id;
};
// {"id": <id>}: driver installation.
struct IDResult {
  std::string id;
};
// The error body of an error without a field: "code", "message", "field", "detail" in this order.
struct ErrorItem {
  int code = 0;
  std::string message;
  std::string field;
  std::string detail;
};

void to_json(nlohmann::ordered_json& json, const StatusResult& value);
void to_json(nlohmann::ordered_json& json, const InsertedIDResult& value);
void to_json(nlohmann::ordered_json& json, const IDResult& value);
void to_json(nlohmann::ordered_json& json, const ErrorItem& value);

// Writes `value` with `status` and "application/json; charset=utf-8", encoded by EncodeJson
// (common/json.h, the encoder of stored records too: 5.0 is written 5). For GET requests the
// placeholder "__project_id__" becomes the request's project; for every request "u+0027" becomes
// an apostrophe. A value that cannot be encoded is answered with 500 (ErrInternalServer).
void ResJSON(const http::Request& request, http::Response& response, int status,
             const nlohmann::json& value);
void ResJSON(const http::Request& request, http::Response& response, int status,
             const nlohmann::ordered_json& value);

// Any value with a to_json: records keep the key order of their ordered_json form.
template <class T>
requires(!std::is_same_v<T, nlohmann::json> &&
         !std::is_same_v<T, nlohmann::ordered_json>) void ResJSON(const http::Request& request,
                                                                  http::Response& response,
                                                                  int status, const T& value) {
  if constexpr (std::is_constructible_v<nlohmann::ordered_json, const T&>) {
    ResJSON(request, response, status, nlohmann::ordered_json(value));
  } else {
    ResJSON(request, response, status, nlohmann::json(value));
  }
}

// Writes the error envelope: a plain error is answered as a bad request (400/400, its text as
// message); the cause is logged (with the stack from status 500 on); the message is localised by
// the decimal code with the error's data. An error with a field gets the flat object {"code",
// "message", "detail", <field>}, any other an ErrorItem. Its signature fits http::ErrorWriter.
void ResError(const http::Request& request, http::Response& response, const Error& error);
// No error at all is answered with ErrInternalServer().
void ResError(const http::Request& request, http::Response& response, const Error* error);

// ResError as the router's and the recovery middleware's error writer.
http::ErrorWriter ErrorEnvelope();

// `error` made fit for a caller: when its chain holds a store error (100030001), an error of the
// same status and code with the generic message "数据库操作失败" and no cause, the database's own
// text (statements, relation and constraint names) being logged under `ctx`; any other error as it
// is. ResError applies it; the gRPC methods that drivers call apply it to their failures.
Error ForCaller(const Ctx& ctx, const Error& error);

// The "Count" header of list answers.
void SetCount(http::Response& response, std::int64_t count);

}  // namespace zolvex::api
