/*
 * Builds small route tables, turns them into an API document and compares the parsed JSON with the
 * expected parameters, bodies and answers. AddRoutes fills a Router whose route list goes through
 * DocumentText and Document; the refusal and details tests write that list by hand and call
 * OpenApiDocument themselves. The tests share constants but no state, so they can run in any
 * order. Handlers are registered but not run, because only the methods, patterns and docs are
 * read.
 */
#include "http/openapi.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zolvex::http {
namespace {

using nlohmann::json;

Handler Ok() {
  return [](Request&, Response& response) -> asio::awaitable<void> {
    response.Write(200, "text/plain", "ok");
    co_return;
  };
}

// Given word for word by both the POST and the GET by id: repeating a model is accepted as long as
// the schemas agree, whereas RefusesSchemasItCannotWrite shows the error for two that differ.
constexpr const char* kInstanceSchema =
    R"({"type":"object","properties":{"id":{"type":"string"},"name":{"type":"string"}}})";

// The list route gets this header appended; the PUT route documents the same name in the same
// place and so keeps its own entry instead.
const ParamDoc kProjectHeader{.name = "x-request-project",
                              .in = ParamIn::kHeader,
                              .description = "the project; \"default\" when absent"};

// A table shaped like the service's: a record group, a static route next to a parameter, a
// catch-all, a route in the older free-text form and a method OpenAPI 2.0 cannot describe.
void AddRoutes(Router& router) {
  RouteGroup group = router.Group("/driver");
  group.GET("/driverInstance", Ok(),
            {.summary = "List driver instances",
             .params = {{.name = "query", .description = "a query option as JSON"}},
             .result = {.description = "a page of instances",
                        .schema = R"({"type":"array","items":{"$ref":"#/definitions/Instance"}})"},
             .count_header = true});
  group.POST(
      "/driverInstance", Ok(),
      {.summary = "Create a driver instance", .body = "Instance", .body_schema = kInstanceSchema});
  group.PUT("/driverInstance/:id", Ok(),
            {.body = "Instance",  // the same model again, without repeating its schema
             .params = {{.name = "id", .in = ParamIn::kPath, .description = "the record id"},
                        {.name = "x-request-project",
                         .in = ParamIn::kHeader,
                         .description = "own description",
                         .required = true}}});
  group.GET("/driverInstance/:id", Ok(),
            {.result = {.model = "Instance", .schema = kInstanceSchema}});
  group.GET("/driver/list", Ok(), {.tags = {"Driver"}});
  // A schema without a model name is written inline, so `{}` must arrive as an empty object in the
  // body parameter and not be taken for a missing schema.
  group.POST(
      "/driver/:id/tag", Ok(),
      {.summary = "Write a tag", .parameters = "the id is not read", .body_schema = R"({})"});
  group.POST("/files/*any", Ok(), {.body = "any JSON the driver understands"});
  // Registered on the router, not the group, so the full path is spelled out. It shares its path
  // with the GET and POST above, which lets the test check that leaving out one method does not
  // drop the path.
  router.Handle("PROPFIND", "/driver/driverInstance", Ok());
}

// ADD_FAILURE is used because the ASSERT macros need a function returning void. The text "null"
// still parses, so Document does not throw a parse error on top of the recorded failure.
std::string DocumentText(const std::vector<RouteInfo>& routes) {
  // Fields not named keep their defaults; `bearer_token` stays true, which the "security" checks
  // below rely on.
  ApiDocumentOptions options{
      .version = "v4.2.0", .base_path = "/driver", .common_parameters = {kProjectHeader}};
  Result<std::string> text = OpenApiDocument(routes, options);
  if (!text) {
    ADD_FAILURE() << text.error().Text();
    return "null";
  }
  return *text;
}

json Document(const std::vector<RouteInfo>& routes) { return json::parse(DocumentText(routes)); }

TEST(OpenApiTest, DescribesEveryRouteWithItsParametersBodiesAndAnswers) {
  Router router;
  AddRoutes(router);
  json doc = Document(router.Routes());
  EXPECT_EQ(doc["swagger"], "2.0");
  EXPECT_EQ(doc["info"]["version"], "v4.2.0");
  EXPECT_EQ(doc["security"], json::parse(R"([{"Bearer":[]}])"));
  EXPECT_EQ(doc["securityDefinitions"]["Bearer"]["name"], "Authorization");

  const json& paths = doc["paths"];
  // Path templates, in registration order: ":name" and "*name" become "{name}"; PROPFIND cannot
  // be described.
  std::vector<std::string> keys;
  // `json` sorts its object keys, so registration order can only be seen by parsing the text again
  // as ordered_json.
  auto in_order = nlohmann::ordered_json::parse(DocumentText(router.Routes()));
  for (const auto& [key, value] : in_order["paths"].items()) keys.push_back(key);
  // Eight routes give five paths: GET and POST share the first, PUT and GET the second, and
  // PROPFIND adds none.
  EXPECT_EQ(keys, (std::vector<std::string>{"/driver/driverInstance", "/driver/driverInstance/{id}",
                                            "/driver/driver/list", "/driver/driver/{id}/tag",
                                            "/driver/files/{any}"}));
  EXPECT_FALSE(paths["/driver/driverInstance"].contains("propfind"));

  // The list: its query parameter, then the common header; the answer with "Count".
  const json& list = paths["/driver/driverInstance"]["get"];
  EXPECT_EQ(list["tags"], json::array({"driverInstance"}));
  EXPECT_EQ(list["parameters"], json::parse(R"([
    {"name":"query","in":"query","description":"a query option as JSON","required":false,"type":"string"},
    {"name":"x-request-project","in":"header","description":"the project; \"default\" when absent",
     "required":false,"type":"string"}])"));
  EXPECT_EQ(list["responses"]["200"]["description"], "a page of instances");
  EXPECT_EQ(list["responses"]["200"]["schema"]["type"], "array");
  EXPECT_EQ(list["responses"]["200"]["headers"]["Count"]["type"], "integer");
  EXPECT_EQ(list["responses"]["default"]["schema"]["$ref"], "#/definitions/ErrorItem");

  // The body names its model, which is listed once with the schema given where it was described.
  const json& create = paths["/driver/driverInstance"]["post"];
  EXPECT_EQ(create["parameters"].back(), json::parse(R"({"name":"body","in":"body","required":true,
                            "schema":{"$ref":"#/definitions/Instance"}})"));
  EXPECT_EQ(doc["definitions"]["Instance"], json::parse(kInstanceSchema));
  // Only the count is fixed here; WritePlainError writes as many keys: code, message, field and
  // detail.
  EXPECT_EQ(doc["definitions"]["ErrorItem"]["properties"].size(), 4u);

  // Path parameter from the pattern with the route's description; the route's own header shadows
  // the common one.
  const json& replace = paths["/driver/driverInstance/{id}"]["put"];
  EXPECT_EQ(replace["parameters"][0], json::parse(R"({"name":"id","in":"path",
      "description":"the record id","required":true,"type":"string"})"));
  // Three entries: the id, the route's own header and the body. A fourth would mean that the
  // common header had been added again. ASSERT stops the test before indexes 1 and 2 are read from
  // a shorter array.
  ASSERT_EQ(replace["parameters"].size(), 3u);
  EXPECT_EQ(replace["parameters"][1]["description"], "own description");
  EXPECT_EQ(replace["parameters"][1]["required"], true);
  EXPECT_EQ(replace["parameters"][2]["in"], "body");
  EXPECT_EQ(paths["/driver/driverInstance/{id}"]["get"]["responses"]["200"]["schema"]["$ref"],
            "#/definitions/Instance");

  // Explicit tags; the first static segment after the base path otherwise; notes of the older
  // free-text form go to the description; an inline body schema.
  EXPECT_EQ(paths["/driver/driver/list"]["get"]["tags"], json::array({"Driver"}));
  const json& tag = paths["/driver/driver/{id}/tag"]["post"];
  // The pattern is /driver/driver/:id/tag; after the base path "/driver" the first static segment
  // is the second "driver".
  EXPECT_EQ(tag["tags"], json::array({"driver"}));
  EXPECT_EQ(tag["description"], "the id is not read");
  EXPECT_EQ(tag["parameters"][0]["name"], "id");
  EXPECT_EQ(tag["parameters"].back()["schema"], json::object());
  const json& files = paths["/driver/files/{any}"]["post"];
  EXPECT_EQ(files["parameters"][0]["description"], "the rest of the path");
  // A body given in words, not by a model name.
  EXPECT_EQ(files["parameters"].back(), json::parse(R"({"name":"body","in":"body",
      "description":"any JSON the driver understands","required":true,"schema":{}})"));
}

// With no routes, "paths" must still be an object rather than null, and ErrorItem is defined
// although no route refers to it.
TEST(OpenApiTest, AnEmptyTableIsAValidDocument) {
  json doc = Document({});
  EXPECT_EQ(doc["paths"], json::object());
  EXPECT_TRUE(doc["definitions"].contains("ErrorItem"));
}

TEST(OpenApiTest, RefusesSchemasItCannotWrite) {
  struct Case {
    std::string name;
    std::vector<RouteInfo> routes;
    std::string error;
  };
  // The routes go in as RouteInfo values without a Router. In the third case the first route is
  // accepted and the error names the second, PUT /a, where the conflict shows up.
  const std::vector<Case> cases = {
      {"schema that is not JSON",
       {{"POST", "/a", {.body_schema = R"({"type":)"}}},
       "POST /a: the schema is not JSON"},
      {"schema that is not an object",
       {{"GET", "/a", {.result = {.schema = R"(["x"])"}}}},
       "GET /a: the schema is not a JSON object"},
      {"one model, two schemas",
       {{"POST", "/a", {.body = "M", .body_schema = R"({"type":"object"})"}},
        {"PUT", "/a", {.body = "M", .body_schema = R"({"type":"string"})"}}},
       "PUT /a: model \"M\" is described twice with different schemas"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> doc = OpenApiDocument(c.routes, {});
    ASSERT_FALSE(doc.has_value());
    EXPECT_TRUE(doc.error().Text().starts_with(c.error)) << doc.error().Text();
  }
}

TEST(OpenApiTest, DetailsAddExamplesBodiesAnswersAndErrors) {
  // The POST comes first here but second in the details, so the "x-order" values of 1 and 0 below
  // show that the details decide the order, not the route table.
  const std::vector<RouteInfo> routes = {
      {"POST", "/driver/driver/:id/tag", {.summary = "Write a tag"}},
      {"GET", "/driver/driverInstance/:id", {.result = {.model = "Instance"}}},
  };
  ApiDocumentOptions options{.base_path = "/driver"};
  options.details = R"({
    "definitions": {"Instance": {"type": "object", "properties": {"id": {"type": "string"}}}},
    "operations": {
      "GET /driver/driverInstance/:id": {"parameters": {"id": "i1"}, "status": 404},
      "POST /driver/driver/:id/tag": {
        "parameters": {"id": "d1", "query": {"limit": 1}},
        "body": {"schema": {"type": "object"}, "example": {"id": "voltage"}, "description": "a tag"},
        "answer": {"model": "Instance", "example": {"id": "i1"}},
        "errors": {"400": {"description": "bad", "example": {"code": 1, "message": "m"}}}}}})";
  Result<std::string> text = OpenApiDocument(routes, options);
  ASSERT_TRUE(text) << text.error().Text();
  json doc = json::parse(*text);
  const json& tag = doc["paths"]["/driver/driver/{id}/tag"]["post"];
  EXPECT_EQ(tag["parameters"][0]["x-example"], "d1");
  // A parameter the route does not document is added as a query text, its example as JSON text.
  EXPECT_EQ(tag["parameters"][1], json({{"name", "query"},
                                        {"in", "query"},
                                        {"required", false},
                                        {"type", "string"},
                                        {"x-example", R"({"limit":1})"}}));
  EXPECT_EQ(tag["parameters"][2],
            json({{"name", "body"},
                  {"in", "body"},
                  {"required", true},
                  {"schema", {{"type", "object"}, {"example", {{"id", "voltage"}}}}},
                  {"description", "a tag"}}));
  // A $ref hides its sibling keys in OpenAPI 2.0, so the reference is wrapped in "allOf" to let
  // "example" stand beside it. In these brace lists nlohmann::json reads a list of pairs that each
  // begin with a string as an object, and other lists as an array.
  EXPECT_EQ(tag["responses"]["200"]["schema"],
            json({{"allOf", {{{"$ref", "#/definitions/Instance"}}}}, {"example", {{"id", "i1"}}}}));
  EXPECT_EQ(tag["responses"]["200"]["examples"]["application/json"], json({{"id", "i1"}}));
  EXPECT_EQ(tag["responses"]["400"]["schema"]["$ref"], "#/definitions/ErrorItem");
  EXPECT_EQ(tag["responses"]["400"]["examples"]["application/json"]["code"], 1);
  EXPECT_EQ(tag["x-status"], 200);
  EXPECT_EQ(tag["x-order"], 1);
  const json& read = doc["paths"]["/driver/driverInstance/{id}"]["get"];
  EXPECT_EQ(read["x-status"], 404);
  EXPECT_EQ(read["x-order"], 0);
  // The route names Instance without a schema, so this property can only have come from
  // "definitions" in the details.
  EXPECT_EQ(doc["definitions"]["Instance"]["properties"]["id"]["type"], "string");

  // Details of a route that does not exist, and details that are not JSON, are refused.
  for (const char* details : {R"({"operations": {"GET /driver/gone": {}}})", "{"}) {
    SCOPED_TRACE(details);
    options.details = details;
    EXPECT_FALSE(OpenApiDocument(routes, options).has_value());
  }
}

}  // namespace
}  // namespace zolvex::http
