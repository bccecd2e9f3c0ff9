/*
 * Turns a raw request target and header list into values that handlers can query, and collects
 * their answer. The Request constructor splits the target at the first '?', decodes the path and
 * lets ParseQuery decode the pairs. Header access on both classes goes through the same
 * case-insensitive helpers, while query and path parameter names compare exactly. Lookups return
 * views into the object's own strings, so a view must not be used after the header or parameter it
 * came from is changed.
 */
#include "http/message.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "http/locale.h"

namespace zolvex::http {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An absent header and one with an empty value look the same here; HasHeader tells them apart.
std::string_view FindIn(const HeaderList& list, std::string_view name) {
  for (const auto& [key, value] : list) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

void SetIn(HeaderList& list, std::string_view name, std::string value) {
  // Erasing before appending leaves one entry, at the end of the list and in the new spelling.
  // `name` must not view a string inside `list`, since it is copied only after the erase.
  std::erase_if(list, [name](const auto& entry) { return EqualsIgnoreCase(entry.first, name); });
  list.emplace_back(std::string(name), std::move(value));
}

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must exist: in "/trailing%" the '%' is at index 9 of 10, 11 < 10 fails and it is
    // kept. "%2F" gives 2 * 16 + 15 = 47, which is '/'.
    if (c == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // The loop's own ++i passes the '%', so only the two digits are skipped here.
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    std::string_view name = part.substr(0, eq);
    // Splitting comes before decoding, so an escaped "%26" or "%3D" stays part of a name or value.
    // "flag" without '=' becomes a pair with an empty value.
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    out.emplace_back(PercentDecode(name, true), PercentDecode(value, true));
  }
  return out;
}

Request::Request(std::string method, std::string_view target, HeaderList headers, std::string body)
    : method_(std::move(method)),
      target_(target),
      body_(std::move(body)),
      headers_(std::move(headers)) {
  // The search runs on the undecoded target, so "%3F" in a path does not start the query. Without
  // a '?' the substr below takes the whole target.
  std::size_t question = target.find('?');
  path_ = PercentDecode(target.substr(0, question), false);
  if (question != std::string_view::npos) query_ = ParseQuery(target.substr(question + 1));
}

std::string_view Request::Header(std::string_view name) const { return FindIn(headers_, name); }

bool Request::HasHeader(std::string_view name) const {
  return std::any_of(headers_.begin(), headers_.end(),
                     [name](const auto& entry) { return EqualsIgnoreCase(entry.first, name); });
}

void Request::SetHeader(std::string_view name, std::string value) {
  SetIn(headers_, name, std::move(value));
}

std::optional<std::string_view> Request::FindQuery(std::string_view name) const {
  for (const auto& [key, value] : query_) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

std::string_view Request::Query(std::string_view name) const {
  return FindQuery(name).value_or(std::string_view());
}

std::string_view Request::Param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return {};
}

void Request::SetLocale(const Catalog* catalog, std::string language) {
  catalog_ = catalog;
  language_ = std::move(language);
}

std::string Request::Localize(std::string_view id, const nlohmann::json& data) const {
  if (catalog_ == nullptr) return {};
  return catalog_->Localize(language_, id, data);
}

std::string_view Response::Header(std::string_view name) const { return FindIn(headers_, name); }

void Response::SetHeader(std::string_view name, std::string value) {
  SetIn(headers_, name, std::move(value));
}

void Response::AddHeader(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
}

void Response::RemoveHeader(std::string_view name) {
  std::erase_if(headers_,
                [name](const auto& entry) { return EqualsIgnoreCase(entry.first, name); });
}

// Replaces an earlier content type and body but keeps the other headers. SetStatus and SetBody do
// not mark the response as written.
void Response::Write(int status, std::string_view content_type, std::string body) {
  status_ = status;
  SetHeader("Content-Type", std::string(content_type));
  body_ = std::move(body);
  written_ = true;
}

}  // namespace zolvex::http
