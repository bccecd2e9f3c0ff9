/*
 * Checks the viewer route without a server or socket: each test mounts it on a router of its own
 * and passes requests through ServeOnce. The tests cover the built-in files and their content
 * types, the routes listed in the document, and the answers for the bare directory, unknown names
 * and a document that cannot be made.
 */
#include "http/swagger_ui.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "http/testing/client.h"

namespace zolvex::http {
namespace {

Handler Ok() {
  return [](Request&, Response& response) -> asio::awaitable<void> {
    response.Write(200, "text/plain", "ok");
    co_return;
  };
}

Response Get(const Router& router, std::string target) {
  Request request("GET", target, {}, "");
  return testing::ServeOnce(router, request);
}

// Reads a file of the npm package from the directory given by the ZOLVEX_SWAGGER_UI_DIST macro. A
// file that cannot be opened gives an empty string, which then shows up as a difference in the
// comparison.
std::string PackageFile(std::string_view name) {
  std::filesystem::path path = std::filesystem::path(ZOLVEX_SWAGGER_UI_DIST) / name;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

TEST(SwaggerUiTest, ServesTheViewerFilesAsBuiltIn) {
  Router router;
  MountSwagger(router, "/driver", {});
  struct Case {
    std::string file;
    std::string content_type;
    bool from_package;  // the bytes are the npm package's own
  };
  const std::vector<Case> cases = {
      {"index.html", "text/html; charset=utf-8", false},
      {"swagger-ui.css", "text/css; charset=utf-8", true},
      {"swagger-ui-bundle.js", "text/javascript; charset=utf-8", true},
      {"swagger-ui-standalone-preset.js", "text/javascript; charset=utf-8", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Response response = Get(router, "/driver/swagger/" + c.file);
    EXPECT_EQ(response.Status(), 200);
    EXPECT_EQ(response.Header("Content-Type"), c.content_type);
    if (c.from_package) {
      // Compared inside EXPECT_TRUE so that a mismatch prints this message; EXPECT_EQ would print
      // both files in full.
      EXPECT_TRUE(response.Body() == PackageFile(c.file)) << "the served bytes differ";
    }
  }
  // and the details of the service's routes (their own test runs them against the binary).
  EXPECT_EQ(SwaggerUiFiles().size(), cases.size() + 1);
  EXPECT_FALSE(ServiceApiDetails().empty());

  std::string index = Get(router, "/driver/swagger/index.html").Body();
  // The URL is relative, so the page finds the document next to itself under whatever prefix it is
  // mounted.
  EXPECT_NE(index.find(R"(url: "doc.json")"), std::string::npos);
  EXPECT_NE(index.find("defaultModelsExpandDepth: -1"), std::string::npos);
}

// One route is registered before the mount and one after it. Both must appear, as the document is
// made at the first request and not at the mount.
TEST(SwaggerUiTest, ServesTheDocumentOfEveryRouteButItsOwn) {
  Router router;
  router.Group("/driver").GET("/driverInstance", Ok(), {.summary = "before the viewer"});
  MountSwagger(router, "/driver", {.version = "v1"});
  router.Group("/driver").DELETE("/driverInstance/:id", Ok(), {.summary = "after the viewer"});

  Response response = Get(router, "/driver/swagger/doc.json");
  EXPECT_EQ(response.Status(), 200);
  EXPECT_EQ(response.Header("Content-Type"), "application/json; charset=utf-8");
  nlohmann::json doc = nlohmann::json::parse(response.Body());
  EXPECT_EQ(doc["info"]["version"], "v1");
  // Three routes are registered; the viewer's own is left out.
  EXPECT_EQ(doc["paths"].size(), 2u);
  EXPECT_EQ(doc["paths"]["/driver/driverInstance"]["get"]["summary"], "before the viewer");
  // The router's ":id" becomes "{id}" in the document's paths.
  EXPECT_EQ(doc["paths"]["/driver/driverInstance/{id}"]["delete"]["summary"], "after the viewer");
}

TEST(SwaggerUiTest, AnswersOtherNamesLikeTheRouter) {
  Router router;
  // A recognizable writer: an "envelope" body proves that the answer went through the router's
  // error path and was not written by the viewer itself.
  router.SetErrorWriter([](const Request&, Response& response, const Error& error) {
    response.Write(error.StatusCode(), "text/plain", "envelope " + std::to_string(error.Code()));
  });
  // The trailing slash is deliberate input: the targets below still have a single slash before
  // "swagger".
  MountSwagger(router, "/driver/", {});
  // This schema does not parse, and one such route makes the whole document fail, though the
  // viewer's files are still served.
  router.Handle("POST", "/bad", Ok(), {.body_schema = "not json"});
  struct Case {
    std::string target;
    int status;
    std::string location;
    std::string body;
  };
  const std::vector<Case> cases = {
      // The bare directory leads to the viewer.
      {"/driver/swagger/", 302, "/driver/swagger/index.html", ""},
      // Unknown files get the router's 404 envelope, also names that try to leave the directory.
      {"/driver/swagger/swagger-ui.js.map", 404, "", "envelope 100030003"},
      {"/driver/swagger/../swagger/index.html", 404, "", "envelope 100030003"},
      // A route table the document cannot describe is a server fault, reported as such.
      {"/driver/swagger/doc.json", 500, "", "envelope 500"},
  };
  // The table also expects empty values: no Location except on the redirect, and no body on the
  // redirect.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Response response = Get(router, c.target);
    EXPECT_EQ(response.Status(), c.status);
    EXPECT_EQ(response.Header("Location"), c.location);
    EXPECT_EQ(response.Body(), c.body);
  }
}

}  // namespace
}  // namespace zolvex::http
