#pragma once

// The API document viewer at GET <prefix>/swagger/*any:
//   <prefix>/swagger/index.html   the viewer (Swagger UI, data models collapsed)
//   <prefix>/swagger/doc.json     the OpenAPI 2.0 document of the router's routes
//   <prefix>/swagger/ and the viewer's own script and style files
// The viewer's files are built into the binary; nothing is read from disk while serving.

#include <span>
#include <string_view>

#include "http/embedded_file.h"
#include "http/openapi.h"
#include "http/router.h"

namespace zolvex::http {

// The viewer's files: index.html, swagger-ui.css, swagger-ui-bundle.js,
// swagger-ui-standalone-preset.js and api-details.json (defined in a source generated at build
// time).
std::span<const EmbeddedFile> SwaggerUiFiles();

// The details of the service's own routes (ApiDocumentOptions::details): bodies, answers, errors
// and an example of each, from src/http/api/details.json.
std::string_view ServiceApiDetails();

// The content type of a served file, from its name's extension.
std::string_view ContentTypeOf(std::string_view file_name);

// Registers the viewer route on `router` under `prefix` (the routes' common prefix, "/driver").
// The document is made from router.Routes() at its first request, so it also lists the routes
// registered after this call (not the viewer's own), and is kept from then on: register every
// route before serving. A route table the document cannot describe is answered with status 500
// and the reason. Unknown file names get the router's 404 answer. The router must outlive its
// routes' use, as for every route.
void MountSwagger(Router& router, std::string_view prefix, ApiDocumentOptions options);

}  // namespace zolvex::http
