// The stand-in's operations service over HTTP on a loopback port, called the way the service
// calls it: signed with the development key pair of configs/.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "http/testing/client.h"
#include "platform-sim/sim.h"
#include "platform/operation_signature.h"

namespace zolvex::platform_sim {
namespace {

using nlohmann::json;

// Must equal the url of the Modbus entry below: an installation finds its driver by url.
constexpr const char* kModbusUrl = "http://pkg.example/modbus.zip";

// Paths are relative, so the tests must run from the directory that holds configs/. A file that
// cannot be opened reads as "".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// No entry has a "failStage", so installations succeed and the service returns this list unchanged
// for a project without installations. One "localVersion" is filled and one is empty.
const json kCatalogue = json::parse(R"([
  {"name": "Modbus", "driverId": "modbus", "driverType": "协议", "description": "d",
   "version": "v2", "localVersion": "v1", "url": "http://pkg.example/modbus.zip"},
  {"name": "OPC UA", "driverId": "opcua", "driverType": "协议", "description": "",
   "version": "v1", "localVersion": "", "url": "http://pkg.example/opcua.zip"}
])");

// Every test starts a Sim of its own, so containers, faults and recorded calls begin afresh each
// time.
class OperationsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    private_key_ = ReadFile("configs/operation-dev.pem");
    Options options;
    // The container belongs to no installation. It is listed and can be deleted, but it does not
    // affect the "localVersion" shown for p1.
    options.fixture = {
        {"operations",
         {{"runEnv", "docker"},
          {"drivers", kCatalogue},
          {"containers", {{{"name", "p1-old-modbus"}, {"state", "running"}, {"version", "v1"}}}}}}};
    // Port 0 picks a free port, which Call reads back with OperationsPort, so parallel runs do not
    // collide.
    options.operations_port = 0;
    options.operations_public_key = ReadFile("configs/operation-dev.pub.pem");
    // Three stages of 100 ms make a full installation last about 300 ms: short for a test, yet
    // long enough to be polled midway.
    options.install_stage_time = std::chrono::milliseconds(100);
    auto sim = Sim::Start(std::move(options));
    ASSERT_TRUE(sim) << sim.error().Text();
    sim_ = std::move(*sim);
    // Signed once and reused, since the signature covers an agreed text and not the single
    // request.
    auto query = platform::SignedOperationQuery(private_key_);
    ASSERT_TRUE(query) << query.error().Text();
    signed_ = *query;
  }

  // A request to the operations service; `query` is appended to the path as it is.
  http::testing::ClientResponse Call(std::string method, const std::string& path,
                                     const std::string& query, std::string body = {}) {
    http::testing::ClientRequest request;
    request.method = std::move(method);
    // An empty query leaves out the '?' too, which gives a request with no query at all.
    request.target = query.empty() ? path : path + "?" + query;
    request.body = std::move(body);
    if (!request.body.empty()) request.headers.emplace_back("Content-Type", "application/json");
    auto response = http::testing::Fetch(sim_->OperationsPort(), request);
    // After a failed fetch a default response is returned, so the caller's status check fails as
    // well instead of an empty result being dereferenced.
    EXPECT_TRUE(response) << response.error().Text();
    return response ? *response : http::testing::ClientResponse{};
  }

  // Signed as the service signs.
  http::testing::ClientResponse Signed(std::string method, const std::string& path,
                                       const std::string& extra = {}, std::string body = {}) {
    // `extra` goes behind the signed parameters as it is, so the caller must have percent-encoded
    // it.
    return Call(std::move(method), path, extra.empty() ? signed_ : signed_ + "&" + extra,
                std::move(body));
  }

  // Goes to the admin port, where no signature is needed.
  http::testing::ClientResponse Admin(std::string method, std::string target,
                                      std::string body = {}) {
    http::testing::ClientRequest request;
    request.method = std::move(method);
    request.target = std::move(target);
    request.body = std::move(body);
    auto response = http::testing::Fetch(sim_->AdminPort(), request);
    EXPECT_TRUE(response) << response.error().Text();
    return response ? *response : http::testing::ClientResponse{};
  }

  // Encoded for use in a query, where a bare '+' would be read as a blank and spoil the signature.
  // A signing failure is recorded, and the test goes on with an empty value.
  std::string SignatureOf(std::string_view text) {
    auto signature = platform::SignOperationText(private_key_, text);
    EXPECT_TRUE(signature);
    return platform::PercentEncodeQueryValue(signature.value_or(""));
  }

  // The whole body of an error answer. Comparing against it also catches extra fields, which
  // checking single keys would miss.
  static json ErrorResult(int code, const std::string& message) {
    return {{"error", {{"code", code}, {"message", message}}}};
  }

  std::string private_key_;
  std::string signed_;
  std::unique_ptr<Sim> sim_;
};

// Each refused case differs from the accepted one in its plainText or signature, so a 401 can be
// traced to that part.
TEST_F(OperationsServiceTest, AnswersOnlyRequestsSignedWithTheServicesKey) {
  const std::string good = SignatureOf(platform::kOperationPlainText);
  struct Case {
    const char* name;
    std::string query;
    int status;
  };
  const Case cases[] = {
      {"signed", signed_, 200},
      {"unsigned", "", 401},
      {"no signature", "plainText=zolvexops", 401},
      {"no plainText", "signature=" + good, 401},
      {"signature of another text", "plainText=zolvexops&signature=" + SignatureOf("zolvexopx"),
       401},
      // A genuine signature, but of a text that is not the agreed one.
      {"other plainText", "plainText=zolvexopx&signature=" + SignatureOf("zolvexopx"), 401},
      {"garbage signature", "plainText=zolvexops&signature=abc", 401},
      // What an unescaped '+' turns into: a blank in front of a genuine signature breaks it.
      {"signature with a blank", "plainText=zolvexops&signature=%20" + good, 401},
  };
  for (const auto& c : cases) {
    // Every request names a project, so a missing projectId cannot be what gets it refused.
    // Nothing is installed for p9, which is why the accepted answer equals the catalogue.
    const std::string query = c.query.empty() ? "projectId=p9" : c.query + "&projectId=p9";
    auto response = Call("GET", "/api/backend/driver", query);
    // Stops the test on a wrong status, before the body is parsed as the kind of answer expected.
    ASSERT_EQ(response.status, c.status) << c.name << ": " << response.body;
    const json body = json::parse(response.body);
    if (c.status == 200) {
      EXPECT_EQ(body, kCatalogue) << c.name;
    } else {
      EXPECT_EQ(body["error"]["code"], 401) << c.name;
      EXPECT_FALSE(body["error"]["message"].get<std::string>().empty()) << c.name;
    }
  }
  // Refused requests are recorded too, with their decoded query.
  const auto calls = sim_->Calls("GET /api/backend/driver");
  // The count must hold before the entries are indexed. They are in the order of the table: 0 is
  // the signed request and 1 the unsigned one.
  ASSERT_EQ(calls.size(), std::size(cases));
  EXPECT_EQ(calls[0].path, "/api/backend/driver");
  EXPECT_EQ(calls[0].query.at("projectId"), "p9");
  EXPECT_EQ(calls[0].query.at("plainText"), "zolvexops");
  EXPECT_EQ(calls[1].query.count("signature"), 0u);
}

// Follows one installation through the HTTP interface, then checks its effect on the service list,
// the catalogue and the recorded calls.
TEST_F(OperationsServiceTest, InstallationRunsToTheEndAndLeavesARunningContainer) {
  const json param = {{"id", ""},
                      {"projectId", "p1"},
                      {"url", kModbusUrl},
                      {"instanceId", "i1"},
                      {"groupId", "g1"}};
  auto started = Signed("POST", "/api/backend/driver/install", {}, param.dump());
  ASSERT_EQ(started.status, 200) << started.body;
  // at() throws if there is no "id", which fails the test here rather than polling an empty id.
  const std::string id = json::parse(started.body).at("id");
  ASSERT_FALSE(id.empty());

  // Watch it as a caller would: the stages come one after another and never go back.
  json info;
  // The factor is 101 because progress has 101 values, 0 to 100. A finished download is 100, a
  // starting install 101 and a finished run 2 * 101 + 100 = 302; a factor of 100 would give the
  // first two the same number.
  int last = -1;  // stage index * 101 + progress: grows monotonically
  // Bounds the wait in time, while the poll count bounds it in requests: 400 polls 25 ms apart
  // also come to about 10 seconds.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int polls = 0; polls < 400 && std::chrono::steady_clock::now() < give_up; ++polls) {
    auto response = Signed("GET", "/api/backend/installInfo/" + id);
    ASSERT_EQ(response.status, 200) << response.body;
    info = json::parse(response.body);
    ASSERT_FALSE(info.contains("err")) << info.dump();
    int position = 0;
    // Later stages overwrite `position`, so the last one present in the answer decides it.
    for (int stage = 0; const char* name : {"download", "install", "run"}) {
      if (info.contains(name)) position = stage * 101 + info[name]["progress"].get<int>();
      ++stage;
    }
    // Equal is allowed, since two polls can fall on the same percentage.
    EXPECT_GE(position, last) << info.dump();
    last = position;
    if (info.contains("run") && info["run"]["progress"] == 100) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // The loop can also end by running out of time, so this is checked before "run" is read.
  ASSERT_TRUE(info.contains("run")) << info.dump();
  EXPECT_EQ(info["run"]["progress"], 100);
  EXPECT_EQ(info["download"]["url"], kModbusUrl);
  EXPECT_EQ(info["run"]["name"], "p1-i1-modbus");

  // Asking for the services is what turns the finished installation into a container. The list is
  // sorted by name, which puts "p1-i1-modbus" before "p1-old-modbus".
  auto services = Signed("GET", "/api/backend/service");
  ASSERT_EQ(services.status, 200) << services.body;
  EXPECT_EQ(json::parse(services.body),
            (json{{"runEnv", "docker"},
                  {"services",
                   {{{"name", "p1-i1-modbus"}, {"state", "running"}, {"version", "v2"}},
                    {{"name", "p1-old-modbus"}, {"state", "running"}, {"version", "v1"}}}}}));
  auto catalogue = Signed("GET", "/api/backend/driver", "projectId=p1");
  // The catalogue said "v1"; the finished installation replaces it with the version of the driver
  // it installed.
  EXPECT_EQ(json::parse(catalogue.body)[0]["localVersion"], "v2");

  // The body was recorded as sent.
  auto calls = Admin("GET", "/admin/calls?method=POST%20/api/backend/driver/install");
  ASSERT_EQ(calls.status, 200);
  const json recorded = json::parse(calls.body)["calls"];
  // Exactly one, although many polls were made: the filter names method and route together, with
  // the blank between them encoded as %20.
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["body"], param);
  EXPECT_EQ(recorded[0]["query"]["plainText"], "zolvexops");
}

TEST_F(OperationsServiceTest, BadRequestsGetAnErrorResult) {
  struct Case {
    const char* method;
    std::string path;
    std::string extra_query;
    std::string body;
    int status;
    std::string message;
  };
  // All are signed correctly, so these errors come from the checks behind the signature. The
  // "install" rows fail in turn on parsing the body and on a missing field.
  const Case cases[] = {
      {"GET", "/api/backend/installInfo/64a000000000000000000fff", "", "", 404,
       "no installation 64a000000000000000000fff"},
      {"GET", "/api/backend/driver", "", "", 400, "the query parameter projectId is required"},
      {"POST", "/api/backend/driver/install", "", "{", 400, "the body is not JSON"},
      {"POST", "/api/backend/driver/install", "", R"({"projectId": "p1", "url": "u"})", 400,
       "the installation request has no \"instanceId\""},
      {"DELETE", "/api/backend/driver/p1-none-modbus", "", "", 404, "no container p1-none-modbus"},
  };
  for (const auto& c : cases) {
    auto response = Signed(c.method, c.path, c.extra_query, c.body);
    EXPECT_EQ(response.status, c.status) << c.path << ": " << response.body;
    // The code in the body repeats the HTTP status, so one number in the table serves both checks.
    EXPECT_EQ(json::parse(response.body), ErrorResult(c.status, c.message)) << c.path;
  }
  auto unknown = Signed("GET", "/api/backend/nothing");
  EXPECT_EQ(unknown.status, 404);
  // Just the code is compared here; the wording for an unknown route is left open.
  EXPECT_EQ(json::parse(unknown.body)["error"]["code"], 404);
}

TEST_F(OperationsServiceTest, DeletedContainerIsGoneAndASecondDeleteIs404) {
  EXPECT_EQ(Signed("DELETE", "/api/backend/driver/p1-old-modbus").status, 200);
  auto again = Signed("DELETE", "/api/backend/driver/p1-old-modbus");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(json::parse(again.body), ErrorResult(404, "no container p1-old-modbus"));
  // It was the fixture's single container, so the list is now empty, though still present as a
  // list.
  EXPECT_EQ(json::parse(Signed("GET", "/api/backend/service").body)["services"], json::array());
  // Calls are grouped by route pattern, with ":name" in place of the container, while `path` keeps
  // the real one. Index 1 is the second delete, so the one answered with 404 was recorded too.
  EXPECT_EQ(sim_->Calls("DELETE /api/backend/driver/:name").at(1).path,
            "/api/backend/driver/p1-old-modbus");
}

// Takes three kinds of fault in turn: an error status with a message, a plain failure, and a
// delay. Each names a single route.
TEST_F(OperationsServiceTest, FaultsApplyPerRoute) {
  auto added = Admin("POST", "/admin/faults",
                     R"({"method": "GET /api/backend/service", "httpStatus": 503,
                         "info": "maintenance", "times": 1})");
  ASSERT_EQ(added.status, 200) << added.body;
  // Another route is untouched.
  EXPECT_EQ(Signed("GET", "/api/backend/driver", "projectId=p1").status, 200);
  auto failed = Signed("GET", "/api/backend/service");
  EXPECT_EQ(failed.status, 503);
  // The fault's "info" comes back as the error message and its "httpStatus" as the code.
  EXPECT_EQ(json::parse(failed.body), ErrorResult(503, "maintenance"));
  EXPECT_EQ(Signed("GET", "/api/backend/service").status, 200);  // "times": 1 used up

  // A fault answers before the signature is looked at: an unsigned request fails the same way.
  Fault fault;
  // The route pattern as in Calls, not the path of one container.
  fault.method = "DELETE /api/backend/driver/:name";
  fault.fail = true;
  // Set directly on the Sim instead of through the admin endpoint. With neither a status nor a
  // message given, the answer is 500 and "injected failure".
  sim_->SetFault(fault);
  // Without the fault this unsigned call would get 401, so the 500 below shows which check comes
  // first.
  auto refused = Call("DELETE", "/api/backend/driver/p1-old-modbus", "");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(json::parse(refused.body), ErrorResult(500, "injected failure"));

  // A delay holds the answer back, then the request is served.
  ASSERT_EQ(Admin("POST", "/admin/faults",
                  R"({"method": "GET /api/backend/service", "delayMs": 300, "times": 1})")
                .status,
            200);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Signed("GET", "/api/backend/service").status, 200);
  // Just a lower bound, since a busy machine may take longer. The steady clock is not moved by
  // changes to the system time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

  // A fault must name an error status; 200 is refused when it is added.
  EXPECT_EQ(Admin("POST", "/admin/faults", R"({"method": "*", "httpStatus": 200})").status, 400);
}

}  // namespace
}  // namespace zolvex::platform_sim
