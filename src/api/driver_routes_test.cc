#include "api/driver_routes.h"

#include <gtest/gtest.h>

#include "http/router.h"
#include "http/testing/client.h"
#include "link/testing/fake_driver_link.h"

namespace zolvex::api {
namespace {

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
    if (!c.project_header.empty()) headers.emplace_back("x-request-project", c.project_header);
    http::Request request("GET", c.target, headers, "");
    http::Response response = http::testing::ServeOnce(router, request);
    EXPECT_EQ(response.Status(), 200);
    EXPECT_EQ(response.Body(), c.body);
    EXPECT_EQ(response.Header("Count"), "") << "these lists carry no Count header";
  }
  auto routes = router.Routes();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].path, "/driver/driver/list");
  EXPECT_FALSE(routes[0].doc.summary.empty());
}

}  // namespace
}  // namespace zolvex::api
