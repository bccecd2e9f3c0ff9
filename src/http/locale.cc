/*
 * Chooses each request's language and stores it on the request before the rest of the chain runs.
 */
#include "http/locale.h"

namespace zolvex::http {

// The first non-empty source wins, even if the catalog lacks that language: Match's result is
// final and later sources are not tried.
std::string RequestLanguage(const Catalog& catalog, const Request& request) {
  if (std::string_view lang = request.Query("lang"); !lang.empty()) {
    return catalog.Match({std::string(lang)});
  }
  if (std::string_view locale = request.Header("x-request-locale"); !locale.empty()) {
    return catalog.Match({std::string(locale)});
  }
  return catalog.Match(ParseAcceptLanguage(request.Header("Accept-Language")));
}

Middleware Localization(std::shared_ptr<const Catalog> catalog) {
  return [catalog = std::move(catalog)](Request& request, Response& response,
                                        Next next) -> asio::awaitable<void> {
    // The request gets a raw pointer; the shared_ptr held by the middleware keeps the catalog
    // alive.
    request.SetLocale(catalog.get(), RequestLanguage(*catalog, request));
    co_await next();
  };
}

}  // namespace zolvex::http
