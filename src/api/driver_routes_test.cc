/*
 * Runs the driver routes through a real Router against a fake link, with no network or driver
 * process. Each test fills the fake, registers the routes below "/driver", then sends its table of
 * requests one by one and compares status, headers and body. The link is declared before the
 * router because the registered handlers refer to it.
 */
#include "api/driver_routes.h"

#include <gtest/gtest.h>

#include "http/router.h"
#include "http/testing/client.h"
#include "link/testing/fake_driver_link.h"

namespace zolvex::api {
namespace {

// Bodies are compared as whole strings, so key order and escaping are part of what is fixed here,
// not just the values.
TEST(DriverRoutesTest, ListingsShowTheConnectedProcessesOfTheProject) {
  link::testing::FakeDriverLink link;
  link.Connect(
      {{.project_id = "P", .driver_id = "modbus", .driver_name = "M<1>", .service_id = "A"}});
  http::Router router;
  RegisterDriverRoutes(router.Group("/driver"), link);

  struct Case {
    const char* name;
    std::string target;
    std::string project_header;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"drivers of the project", "/driver/driver/list", "P",
       R"([{"id":"modbus","name":"M\u003c1\u003e"}])"},
      {"project from the query", "/driver/driver/list?x-request-project=P", "",
       R"([{"id":"modbus","name":"M\u003c1\u003e"}])"},
      {"no project means default, which has none", "/driver/driver/list", "", "[]"},
      {"processes of the project", "/driver/driver/serviceList", "P",
       R"([{"Deadline":"0001-01-01T00:00:00Z","Meta":{"projectId":"P","driverId":"modbus",)"
       R"("driverName":"M\u003c1\u003e","serviceId":"A"}}])"},
      {"processes of another project", "/driver/driver/serviceList", "Q", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::HeaderList headers;
    // An empty project_header means the header is not sent at all, which lets the query parameter
    // or the default project take effect.
    if (!c.project_header.empty()) headers.emplace_back("x-request-project", c.project_header);
    http::Request request("GET", c.target, headers, "");
    http::Response response = http::testing::ServeOnce(router, request);
    EXPECT_EQ(response.Status(), 200);
    EXPECT_EQ(response.Body(), c.body);
    EXPECT_EQ(response.Header("Count"), "") << "these lists carry no Count header";
  }
  auto routes = router.Routes();
  // Registration order shows in Routes(): the list route comes first, and the schema route is the
  // third. Adding a route changes this count.
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].path, "/driver/driver/list");
  EXPECT_FALSE(routes[0].doc.summary.empty());
}

TEST(DriverRoutesTest, SchemaAnswersTheDriversTextAsItIsOrAWrappedError) {
  // Apostrophes and the project placeholder stay as the driver wrote them.
  const std::string text = R"(var schema = {'project': "__project_id__"};)";
  link::testing::FakeDriverLink link;
  // Stands in for the driver's answer: project P with type modbus gets the script, and any other
  // pair gets the 400 error. The opcua request therefore takes the failure path.
  link.schema = [&](const link::SchemaRequest& request) -> Result<std::string> {
    if (request.project == "P" && request.driver == "modbus") return text;
    return Fail(New400Response(link::kCodeServiceNotFound, "未找到运行的驱动服务"));
  };
  http::Router router;
  RegisterDriverRoutes(router.Group("/driver"), link);
  struct Case {
    const char* name;
    std::string target;
    int status;
    std::string content_type;
    std::string body_part;
  };
  const std::vector<Case> cases = {
      {"a connected driver type", "/driver/driver/modbus/schema", 200,
       "application/javascript; charset=UTF-8", text},
      {"no process of that type", "/driver/driver/opcua/schema", 400, "", "130010013"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request("GET", c.target, {{"x-request-project", "P"}}, "");
    http::Response response = http::testing::ServeOnce(router, request);
    EXPECT_EQ(response.Status(), c.status) << response.Body();
    // An empty content_type marks a failure case. Success must match the script exactly, while an
    // error body only has to contain the code, leaving its other wording free.
    if (!c.content_type.empty()) {
      EXPECT_EQ(response.Header("Content-Type"), c.content_type);
      EXPECT_EQ(response.Body(), c.body_part);
    } else {
      EXPECT_NE(response.Body().find(c.body_part), std::string::npos) << response.Body();
    }
  }
}

}  // namespace
}  // namespace zolvex::api
