// Driver events end to end: driver-sim reports an event over gRPC, the service stores it, lists it
// with its device and starts the matching event flow in the platform stand-in's flow engine;
// UpdateTableData changes the stand-in's record.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "driver/driver.grpc.pb.h"
#include "http/testing/client.h"
#include "tests/e2e/service.h"
#include "tests/process.h"
#include "tests/test_env.h"

namespace zolvex::testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;

std::string Fixture(const std::string& project) {
  // Both flows hang on table t1, so the event id in the settings is what tells them apart.
  auto flow = [](const std::string& id, const std::string& event) {
    return json{{"id", id},
                {"type", "驱动事件"},
                {"status", "published"},
                {"settings", {{"table", {{"id", "t1"}}}, {"event", {{"id", event}}}}},
                {"publishFlow", json::array({{{"id", "node-1"}}})}};
  };
  // Lists spelled out: nlohmann reads a braced list of one object as that object.
  json key = json::parse(PlatformFixtureKey(project));
  json device = {{"id", "d1"}, {"name", "P1"}, {"level", 1}};
  json table = {{"id", "t1"}, {"name", "Pumps"}, {"devices", json::array({device})}};
  json data = {{"tables", json::array({table})},
               {"flows", json::array({flow("on-alarm", "alarm"), flow("on-fire", "fire")})}};
  json fixture = {{"accessKeys", json::array({key})}, {"projects", {{project, data}}}};
  return fixture.dump();
}

class EventsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps the tag and the project apart from those of another test process that
    // uses the same etcd at the same time.
    const std::string tag = "events-" + std::to_string(::getpid());
    project_ = "e2e_evt_" + std::to_string(::getpid());
    auto fixture = dir_.Write("fixture.json", Fixture(project_));
    // Port 0 lets the system pick a free port, which is why the admin port is read from the output
    // below.
    sim_ = std::make_unique<Process>(
        PLATFORM_SIM_BINARY,
        std::vector<std::string>{"--fixture", fixture.string(), "--etcd",
                                 RequireEnv("ZOLVEX_TEST_ETCD"), "--grpc-port", "0", "--admin-port",
                                 "0", "--operations-port", "-1", "--no-token-check", "--metadata",
                                 "e2e=" + tag});
    ASSERT_TRUE(sim_->WaitForOutput("platform-sim serving", seconds(30))) << sim_->Output();
    std::smatch match;
    static const std::regex admin("admin on port ([0-9]+)");
    ASSERT_TRUE(std::regex_search(sim_->Output(), match, admin)) << sim_->Output();
    // The match holds iterators into the output text, so the number is taken from it at once.
    admin_port_ = std::stoi(match[1]);

    auto conf =
        dir_.Write("config.yaml",
                   ConfigYaml(TestServers(),
                              RecordsConfig{.sqlite_path = (dir_.Path() / "records.db").string(),
                                            .platform_tag = tag,
                                            .project = project_},
                              "driver-e2e-events"));
    driver_ =
        std::make_unique<Process>(DRIVER_BINARY, std::vector<std::string>{"-c", conf.string()});
    ASSERT_TRUE(driver_->WaitForOutput("HTTP服务监听", seconds(30))) << driver_->Output();
    http_port_ = HttpPort(*driver_);
    grpc_port_ = GrpcPort(*driver_);
    ASSERT_GT(http_port_, 0) << driver_->Output();
    // The project's store, which driver-side calls need (they create none): an instance makes it,
    // as a real project's instances do.
    http::testing::ClientRequest create{
        .method = "POST",
        .target = "/driver/driverInstance",
        .body = R"({"name": "events", "groupId": "g1", "driverType": "simdrv", "runMode": "one",)"
                R"( "distributed": "all"})"};
    create.headers = {{"Authorization", "Bearer " + ProjectToken(project_)},
                      {"x-request-project", project_},
                      {"Content-Type", "application/json"}};
    auto created = http::testing::Fetch(http_port_, create);
    ASSERT_TRUE(created && created->status == 200) << (created ? created->body : "no answer");
  }

  // GoogleTest also calls this after a failed SetUp, when either pointer may still be null. The
  // service stops before the platform it talks to.
  void TearDown() override {
    if (driver_) {
      driver_->Signal(SIGTERM);
      // A crash during the stop fails the test even if its own checks passed.
      EXPECT_EQ(driver_->Wait(seconds(30)), 0) << driver_->Output();
    }
    if (sim_) {
      sim_->Signal(SIGTERM);
      sim_->Wait(seconds(20));
    }
  }

  // Gives null when there is no answer and a discarded value when the body is not JSON, without
  // throwing. The admin port is called without the token.
  json Get(int port, const std::string& target, bool with_token = true) {
    http::testing::ClientRequest request{.method = "GET", .target = target};
    if (with_token) {
      request.headers = {{"Authorization", "Bearer " + ProjectToken(project_)},
                         {"x-request-project", project_}};
    }
    auto answer = http::testing::Fetch(port, request);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // good answer.
    EXPECT_TRUE(answer) << answer.error().Text();
    if (!answer) return nullptr;
    EXPECT_EQ(answer->status, 200) << answer->body;
    return json::parse(answer->body, nullptr, false);
  }

  // The flow runs the stand-in's engine recorded for the project.
  json Runs() {
    // A project without an entry gives an empty array, so polling can begin before the first run
    // exists.
    json state = Get(admin_port_, "/admin/state", false);
    return state.is_object() && state.contains(project_)
               ? state[project_].value("runs", json::array())
               : json::array();
  }

  // Declared before the processes and so destroyed after them: the fixture, configuration and
  // database files outlast both.
  TempDir dir_;
  std::string project_;
  std::unique_ptr<Process> sim_;
  std::unique_ptr<Process> driver_;
  int http_port_ = 0;
  int grpc_port_ = 0;
  int admin_port_ = 0;
};

TEST_F(EventsE2E, AReportedEventIsListedWithItsDeviceAndStartsOnlyItsFlow) {
  // driver-sim reports the "alarm" event once (the interval is longer than its run).
  Process sim(DRIVER_SIM_BINARY,
              {"--target", "127.0.0.1:" + std::to_string(grpc_port_), "--project", project_,
               "--streams", "run", "--heartbeat", "0", "--event",
               R"({"table":"t1","id":"d1","eventId":"alarm","time":1714523400000,"data":{"v":7}})",
               "--event-interval", "30", "--duration", "3"});
  ASSERT_TRUE(sim.WaitForOutput("event sent", seconds(15))) << sim.Output() << driver_->Output();
  EXPECT_EQ(sim.Wait(seconds(15)), 0) << sim.Output();

  // The query decodes to {"withCount":true}; the body must still be a plain array.
  json listed = Get(http_port_, "/driver/event?query=%7B%22withCount%22%3Atrue%7D");
  ASSERT_TRUE(listed.is_array()) << listed;
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["event"], "alarm");
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(listed[0]["table"], (json{{"id", "t1"}}));
  // An exact comparison: the listing gives the device's id and name but not its level, while the
  // single read below does return the level and the table's name.
  EXPECT_EQ(listed[0]["tableData"], (json{{"id", "d1"}, {"name", "P1"}}));
  EXPECT_EQ(listed[0]["data"], (json{{"v", 7}}));

  json one = Get(http_port_, "/driver/event/" + listed[0]["id"].get<std::string>());
  EXPECT_EQ(one["table"]["name"], "Pumps");
  EXPECT_EQ(one["tableData"]["level"], 1);

  // The flow trigger runs in the background: wait (bounded) for its engine run.
  json runs;
  // runs starts as null, which counts as empty, so the loop is entered. Fifty tries 100 ms apart
  // wait about five seconds, besides the time of the requests.
  for (int i = 0; i < 50 && runs.empty(); ++i) {
    runs = Runs();
    if (runs.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(runs.size(), 1u) << runs << driver_->Output();
  // The element may be recorded as JSON text or as an object; both forms end up as the same parsed
  // object.
  const json element =
      json::parse(runs[0]["element"].is_string() ? runs[0]["element"].get<std::string>()
                                                 : runs[0]["element"].dump());
  EXPECT_EQ(element["id"], "on-alarm");
  EXPECT_EQ(element["type"], "driverEvent");
  // The event's data lies under the flow's id and then the event's id.
  EXPECT_EQ(runs[0]["variables"]["on-alarm"]["alarm"], (json{{"v", 7}}));
}

TEST_F(EventsE2E, UpdateTableDataChangesThePlatformRecord) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(grpc_port_),
                                     grpc::InsecureChannelCredentials());
  auto stub = driver::DriverService::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + seconds(10));
  driver::Request request;
  request.set_project(project_);
  request.set_data(R"({"table":"t1","id":"d1","data":{"level":5}})");
  driver::Response response;
  grpc::Status status = stub->UpdateTableData(&context, request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message()
                           << Get(admin_port_, "/admin/calls", false).dump();
  EXPECT_TRUE(response.status());
  EXPECT_EQ(response.code(), 200);
  // result is JSON text holding the changed record, so it is parsed before the level is compared.
  EXPECT_EQ(json::parse(response.result())["level"], 5);

  json state = Get(admin_port_, "/admin/state", false);
  EXPECT_EQ(state[project_]["tables"][0]["devices"][0]["level"], 5) << state;

  // A payload that is not JSON is the call's error.
  grpc::ClientContext bad_context;
  // The request keeps its project and changes only its data. The context is new because a
  // ClientContext serves a single call.
  request.set_data("not json");
  grpc::Status refused = stub->UpdateTableData(&bad_context, request, &response);
  // A failed gRPC status or a false response status both count as a refusal. The gRPC status is
  // tested first, so what the reused response holds does not matter if the call itself failed.
  EXPECT_FALSE(refused.ok() && response.status());
}

}  // namespace
}  // namespace zolvex::testing
