#pragma once

// Localisation of HTTP requests: the language a request asks for and the middleware that hands
// the catalogue (common/catalog.h) and that language to the request.

#include <memory>
#include <string>

#include "common/catalog.h"
#include "http/handler.h"

namespace zolvex::http {

// The request's language: query "lang", else header "x-request-locale", else the best match of
// "Accept-Language"; the catalogue's default language when none is given or none fits.
std::string RequestLanguage(const Catalog& catalog, const Request& request);

// Sets the request's catalogue and language (Request::Localize) and calls the rest of the chain.
// The catalogue must outlive the middleware.
Middleware Localization(std::shared_ptr<const Catalog> catalog);

}  // namespace zolvex::http
