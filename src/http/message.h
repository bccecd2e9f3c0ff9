#pragma once

// The request and response that handlers and middlewares see: plain values without any wire
// library in them. The server fills a Request from the bytes it read and writes the Response back
// once the handler chain has returned.
//
// A Request and its Response belong to one request; they are used by one coroutine at a time and
// are not thread-safe.

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ctx.h"

namespace zolvex {
class Catalog;
}  // namespace zolvex

namespace zolvex::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class Request {
 public:
  Request() = default;
  // `target` is the request target as sent ("/path?query"); the path is percent-decoded, the
  // query split into its decoded name/value pairs.
  Request(std::string method, std::string_view target, HeaderList headers, std::string body);

  // The method in upper case as sent ("GET", "POST", ...).
  const std::string& Method() const { return method_; }
  // The percent-decoded path, without the query.
  const std::string& Path() const { return path_; }
  const std::string& Target() const { return target_; }
  const std::string& Body() const { return body_; }

  // The first value of the header (names compare case-insensitively); empty when absent.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // Replaces every header of that name by one with this value.
  void SetHeader(std::string_view name, std::string value);
  const HeaderList& Headers() const { return headers_; }

  // The first value of the query parameter; empty when absent.
  std::string_view Query(std::string_view name) const;
  std::optional<std::string_view> FindQuery(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& QueryParams() const { return query_; }

  // A path parameter of the matched route by name without the leading ':' or '*'; empty when the
  // route has no such parameter.
  std::string_view Param(std::string_view name) const;
  void SetParams(std::vector<std::pair<std::string, std::string>> params) {
    params_ = std::move(params);
  }
  // The pattern of the matched route ("/driver/driverInstance/:id"); empty when none matched.
  const std::string& Route() const { return route_; }
  void SetRoute(std::string route) { route_ = std::move(route); }

  // The request's context: its deadline (the per-request time limit) and log fields.
  const Ctx& Context() const { return ctx_; }
  void SetContext(Ctx ctx) { ctx_ = std::move(ctx); }

  // The peer's address text ("ip:port"), for log lines.
  const std::string& RemoteAddress() const { return remote_; }
  void SetRemoteAddress(std::string remote) { remote_ = std::move(remote); }

  // The message catalogue and language chosen for this request by the localisation middleware.
  // The catalogue must outlive the request.
  void SetLocale(const Catalog* catalog, std::string language);
  const std::string& Language() const { return language_; }
  // The catalogue's text of message `id` in the request's language filled with `data`; empty
  // without a catalogue or without such a message.
  std::string Localize(std::string_view id, const nlohmann::json& data) const;

 private:
  std::string method_;
  std::string target_;
  std::string route_;
  std::string path_;
  std::string body_;
  HeaderList headers_;
  std::vector<std::pair<std::string, std::string>> query_;
  std::vector<std::pair<std::string, std::string>> params_;
  Ctx ctx_;
  std::string remote_;
  const Catalog* catalog_ = nullptr;
  std::string language_;
};

class Response {
 public:
  int Status() const { return status_; }
  void SetStatus(int status) { status_ = status; }

  std::string_view Header(std::string_view name) const;
  // Replaces every header of that name by one with this value.
  void SetHeader(std::string_view name, std::string value);
  void AddHeader(std::string name, std::string value);
  void RemoveHeader(std::string_view name);
  const HeaderList& Headers() const { return headers_; }
  void SetHeaders(HeaderList headers) { headers_ = std::move(headers); }

  const std::string& Body() const { return body_; }
  std::string& MutableBody() { return body_; }
  void SetBody(std::string body) { body_ = std::move(body); }

  // Sets the status, the content type and the body, and marks the response as written.
  void Write(int status, std::string_view content_type, std::string body);
  // True once a handler or middleware wrote an answer.
  bool Written() const { return written_; }

 private:
  int status_ = 200;
  HeaderList headers_;
  std::string body_;
  bool written_ = false;
};

// Case-insensitive comparison of ASCII header names.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Percent-decoding of a path ('+' stays) or of a query component ('+' is a blank). Invalid escapes
// are kept as they are.
std::string PercentDecode(std::string_view text, bool plus_is_space);

// The name/value pairs of a query string ("a=1&b=2"), decoded, in order.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);

}  // namespace zolvex::http
