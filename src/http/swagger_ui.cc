/*
 * Serves the API viewer from a single wildcard route. MountSwagger builds the route pattern and a
 * shared Viewer, and ServeViewer picks the answer by the rest of the path: a redirect, the
 * generated document, a built-in file or the router's own error answer. The document is built
 * once, under a once_flag, and later requests share that result.
 */
#include "http/swagger_ui.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace zolvex::http {
namespace {

constexpr std::string_view kViewerPath = "/swagger";

// What the viewer route shares between requests: the router it describes and the document, made
// once at the first request for it.
class Viewer {
 public:
  Viewer(const Router& router, std::string pattern, std::string index, ApiDocumentOptions options)
      : router_(router),
        pattern_(std::move(pattern)),
        index_(std::move(index)),
        options_(std::move(options)) {}

  const Router& Routes() const { return router_; }
  const std::string& IndexPath() const { return index_; }

  // Safe to call from several requests at once: call_once makes the others wait for the first. A
  // failed Result is kept just like a good one, so adding or correcting a route later does not
  // change the answer.
  const Result<std::string>& Document() const {
    std::call_once(once_, [this] {
      std::vector<RouteInfo> routes = router_.Routes();
      // Leaves out the viewer's route by comparing patterns, so pattern_ must be exactly the
      // string passed to Handle.
      std::erase_if(routes, [this](const RouteInfo& route) { return route.path == pattern_; });
      document_ = OpenApiDocument(routes, options_);
    });
    return document_;
  }

 private:
  const Router& router_;
  std::string pattern_;
  std::string index_;
  ApiDocumentOptions options_;
  mutable std::once_flag once_;
  mutable Result<std::string> document_;
};

// Takes the shared_ptr by value: the coroutine frame then holds its own reference to the Viewer
// for as long as it runs.
asio::awaitable<void> ServeViewer(std::shared_ptr<const Viewer> viewer, Request& request,
                                  Response& response) {
  std::string_view name = request.Param("any");
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (name.empty()) {
    response.SetHeader("Location", viewer->IndexPath());
    response.Write(302, "text/plain; charset=utf-8", "");
    co_return;
  }
  if (name == "doc.json") {
    const Result<std::string>& document = viewer->Document();
    if (document) {
      response.Write(200, ContentTypeOf(name), *document);
    } else {
      viewer->Routes().WriteError(
          request, response,
          NewResponseWithFieldText(500, {}, 500, EmptyData(),
                                   "the API document cannot be made: " + document.error().Text()));
    }
    co_return;
  }
  // Names are compared whole with the built-in list, so "../swagger/index.html" matches no entry
  // and ends in the 404 below.
  for (const EmbeddedFile& file : SwaggerUiFiles()) {
    if (file.name == name) {
      response.Write(200, ContentTypeOf(name), std::string(file.data));
      co_return;
    }
  }
  viewer->Routes().WriteError(request, response, ErrRouteNotFound());
}

// Drops trailing slashes of the prefix, so "/driver" and "/driver/" both give "/driver/swagger",
// and "/" gives "/swagger".
std::string Join(std::string_view prefix, std::string_view path) {
  std::string out(prefix);
  while (!out.empty() && out.back() == '/') out.pop_back();
  out.append(path);
  return out;
}

}  // namespace

std::string_view ContentTypeOf(std::string_view file_name) {
  struct Type {
    std::string_view extension;
    std::string_view content_type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".png", "image/png"},
  };
  // Compares the end of the name, case-sensitively. "doc.json" does not end with ".js", so the
  // order of these entries does not matter; "swagger-ui.js.map" matches none and gets the general
  // binary type.
  for (const Type& type : kTypes) {
    if (file_name.ends_with(type.extension)) return type.content_type;
  }
  return "application/octet-stream";
}

// Looks the details up in the same list as the viewer's files; an empty view means that the list
// has no such entry.
std::string_view ServiceApiDetails() {
  for (const EmbeddedFile& file : SwaggerUiFiles()) {
    if (file.name == "api-details.json") return file.data;
  }
  return {};
}

void MountSwagger(Router& router, std::string_view prefix, ApiDocumentOptions options) {
  std::string base = Join(prefix, kViewerPath);
  std::string pattern = base + "/*any";
  auto viewer =
      std::make_shared<const Viewer>(router, pattern, base + "/index.html", std::move(options));
  router.Handle("GET", pattern, [viewer](Request& request, Response& response) {
    return ServeViewer(viewer, request, response);
  });
}

}  // namespace zolvex::http
