// The instruct routes of the service binary, with the platform stand-in answering the user, table
// and record look-ups of the listings.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "driver/driver.grpc.pb.h"
#include "http/testing/client.h"
#include "tests/e2e/service.h"
#include "tests/process.h"
#include "tests/test_env.h"

namespace zolvex {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing::ConfigYaml;
using testing::GrpcPort;
using testing::HttpPort;
using testing::PlatformFixtureKey;
using testing::Process;
using testing::ProjectToken;
using testing::RecordsConfig;
using testing::RequireEnv;
using testing::TempDir;
using testing::TestServers;
using testing::UrlEncode;

// Nested braces become an object when each element is a pair starting with a string, and an array
// otherwise; json::array states the one-element key list outright. The user, table and device
// names here are the ones the listing test expects.
std::string Fixture(const std::string& project) {
  json fixture = {
      {"accessKeys", json::array({json::parse(PlatformFixtureKey(project))})},
      {"projects",
       {{project,
         {{"users", {{{"id", "u1"}, {"name", "Ann"}}}},
          {"tables",
           {{{"id", "t1"},
             {"name", "Pumps"},
             {"devices", {{{"id", "r1"}, {"name", "P1"}}, {{"id", "r2"}, {"name", "P2"}}}}}}}}}}}};
  return fixture.dump();
}

using testing::UrlEncode;

// Each test gets its own platform-sim, driver and SQLite file. The driver is pointed at the sim by
// the tag alone, so no port of the sim is read back.
class InstructRoutesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side on one etcd apart, in both the
    // registry tag and the project name.
    const std::string tag = "instructs-" + std::to_string(::getpid());
    project_ = "e2e_ins_" + std::to_string(::getpid());
    auto fixture = dir_.Write("fixture.json", Fixture(project_));
    sim_ = std::make_unique<Process>(
        PLATFORM_SIM_BINARY,
        std::vector<std::string>{"--fixture", fixture.string(), "--etcd",
                                 RequireEnv("ZOLVEX_TEST_ETCD"), "--grpc-port", "0", "--admin-port",
                                 "-1", "--operations-port", "-1", "--metadata", "e2e=" + tag});
    ASSERT_TRUE(sim_->WaitForOutput("platform-sim serving", seconds(30))) << sim_->Output();
    // The tag and project must be the same values that the sim got, or the driver would not find
    // its platform or the fixture's rows.
    auto conf =
        dir_.Write("config.yaml",
                   ConfigYaml(TestServers(),
                              RecordsConfig{.sqlite_path = (dir_.Path() / "records.db").string(),
                                            .platform_tag = tag,
                                            .project = project_},
                              "driver-e2e-instructs"));
    driver_ =
        std::make_unique<Process>(DRIVER_BINARY, std::vector<std::string>{"-c", conf.string()});
    // The port is parsed from the output, so it is read only after the listening line.
    ASSERT_TRUE(driver_->WaitForOutput("HTTP服务监听", seconds(30))) << driver_->Output();
    port_ = HttpPort(*driver_);
    ASSERT_GT(port_, 0) << driver_->Output();
  }

  // gtest runs this even when SetUp failed, so either process may be missing. The driver stops
  // first, while its platform is still there, and must exit with 0 in every test; the sim's exit
  // code is not checked.
  void TearDown() override {
    if (driver_) {
      driver_->Signal(SIGTERM);
      EXPECT_EQ(driver_->Wait(seconds(30)), 0) << driver_->Output();
    }
    if (sim_) {
      sim_->Signal(SIGTERM);
      sim_->Wait(seconds(20));
    }
  }

  http::testing::ClientResponse Call(const std::string& method, const std::string& target,
                                     const std::string& body = "") {
    return CallIn(project_, method, target, body);
  }

  // The token and the x-request-project header name the same project, so switching the project
  // switches both. A content type is sent only along with a body.
  http::testing::ClientResponse CallIn(const std::string& project, const std::string& method,
                                       const std::string& target, const std::string& body = "") {
    http::testing::ClientRequest request{
        .method = method,
        .target = target,
        .headers = {{"Authorization", "Bearer " + ProjectToken(project)},
                    {"x-request-project", project}},
        .body = body};
    if (!body.empty()) request.headers.push_back({"Content-Type", "application/json"});
    auto answer = http::testing::Fetch(port_, request);
    EXPECT_TRUE(answer) << answer.error().Text();
    return answer ? *answer : http::testing::ClientResponse{};
  }

  // Broken JSON gives a discarded value instead of an exception, so a wrong answer shows up in the
  // checks that follow.
  static json Body(const http::testing::ClientResponse& answer) {
    return json::parse(answer.body, nullptr, false);
  }

  TempDir dir_;
  std::string project_;
  std::unique_ptr<Process> sim_;
  std::unique_ptr<Process> driver_;
  int port_ = 0;
};

TEST_F(InstructRoutesE2E, RecordsAreWrittenListedWithWhatTheyReferToAndDeleted) {
  // Created without an id: the answer names the new one. The apostrophe survives the round trip.
  auto created =
      Call("POST", "/driver/instruct",
           R"({"user":{"id":"u1"},"table":{"id":"t1"},"tableData":[{"id":"r2"},{"id":"r1"}],
                          "command":{"name":"it's on"},"time":"2024-03-05 14:07:09"})");
  ASSERT_EQ(created.status, 200) << created.body;
  // The cases below patch, replace and delete the record under this id.
  const std::string id = Body(created).value("InsertedID", "");
  ASSERT_EQ(id.size(), 24u) << created.body;

  // The "project" object names the fields to return, and withCount asks for the Count header.
  const std::string query = UrlEncode(
      R"({"project":{"user":1,"table":1,"tableData":1,"command":1,"time":1},"withCount":true})");
  auto listed = Call("GET", "/driver/instruct?query=" + query);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.Header("Count"), "1");
  const json items = Body(listed);
  ASSERT_EQ(items.size(), 1u) << listed.body;
  EXPECT_EQ(items[0]["id"], id);
  // The request held only ids, so the names must have been looked up on the platform.
  EXPECT_EQ(items[0]["user"]["name"], "Ann");
  EXPECT_EQ(items[0]["table"]["name"], "Pumps");
  // The devices come back as r2, r1, the order of the request and the reverse of the fixture's.
  EXPECT_EQ(items[0]["tableData"],
            json::parse(R"([{"id":"r2","name":"P2"},{"id":"r1","name":"P1"}])"));
  EXPECT_EQ(items[0]["command"]["name"], "it's on");
  // The time was sent with a space and comes back with a "T". Only the start is compared, which
  // leaves the zone suffix open.
  EXPECT_TRUE(items[0]["time"].get<std::string>().starts_with("2024-03-05T14:07:09"));

  auto one = Call("GET", "/driver/instruct/" + id);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(Body(one)["tableData"][0]["name"], "P2");
  // Reading a single record adds the name to the first device only; the second keeps its bare id,
  // unlike in the listing.
  EXPECT_EQ(Body(one)["tableData"][1], json({{"id", "r1"}}));

  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    int status;
    json expected;  // keys the answer must have with these values
  };
  // The order matters: patch and replace need the record, so the deletion comes last, and the
  // status line l1 is read back after the loop.
  const std::vector<Case> cases = {
      {"patch",
       "PATCH",
       "/driver/instruct/" + id,
       R"({"tag":{"id":"v"}})",
       200,
       {{"status", "OK"}}},
      {"replace",
       "PUT",
       "/driver/instruct/" + id,
       R"({"user":{"id":"u1"},"time":"2024-03-06 00:00:00"})",
       200,
       {{"status", "OK"}}},
      {"a status line",
       "POST",
       "/driver/instructLog",
       R"({"id":"l1","type":"执行","serialNo":"s1","status":"ok","time":"2024-03-05 14:07:09"})",
       200,
       {{"InsertedID", "l1"}}},
      {"a query that is no JSON",
       "GET",
       "/driver/instruct?query=%7Bnope",
       "",
       400,
       {{"code", 130040006}}},
      {"a status-line query that is no JSON",
       "GET",
       "/driver/instructLog?query=%7Bnope",
       "",
       400,
       {{"code", 130050006}}},
      {"a time filter in another form",
       "GET",
       "/driver/instruct?query=" +
           UrlEncode(R"({"filter":{"time":{"$gte":"2024-03-05T00:00:00"}}})"),
       "",
       400,
       {{"code", 130040017}}},
      {"a device without an id",
       "POST",
       "/driver/instruct",
       R"({"tableData":[{"name":"x"}],"time":"2024-03-05 14:07:09"})",
       400,
       {{"code", 130040011}, {"tableData", "字段不存在或非字符串格式"}}},
      {"a body that is no JSON", "POST", "/driver/instructLog", "{", 400, {{"code", 100020001}}},
      {"delete", "DELETE", "/driver/instruct/" + id, "", 200, {{"status", "OK"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = Call(c.method, c.target, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    const json body = Body(answer);
    // Only the listed keys are compared, so an answer may carry more fields than these.
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(body[key], value) << answer.body;
  }

  // The deletion removed the instruct.
  auto after = Call("GET", "/driver/instruct?query=" + UrlEncode(R"({"withCount":true})"));
  // A count of 0 also shows that the refused request for a device without an id stored nothing.
  EXPECT_EQ(after.Header("Count"), "0") << after.body;
  auto line = Call("GET", "/driver/instructLog/l1");
  // The whole object is compared, so an extra field fails the test. The time is copied from the
  // answer to make that member match, and is checked on its own below.
  EXPECT_EQ(Body(line), json({{"id", "l1"},
                              {"type", "执行"},
                              {"serialNo", "s1"},
                              {"status", "ok"},
                              {"time", Body(line).value("time", "")}}));
  EXPECT_TRUE(Body(line).value("time", "").starts_with("2024-03-05T14:07:09"));
}

TEST_F(InstructRoutesE2E, ProjectsSeeOnlyTheirOwnRecords) {
  auto created = Call("POST", "/driver/instruct", R"({"time":"2024-03-05 14:07:09"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = Body(created).value("InsertedID", "");
  // The fixture does not list this project, and nothing is written to it.
  const std::string other = project_ + "_other";
  const std::string query = UrlEncode(R"({"withCount":true})");
  struct Case {
    std::string project;
    std::string count;
  };
  // Both projects send the same query, so only the project can explain the counts of 1 and 0.
  for (const Case& c : {Case{project_, "1"}, Case{other, "0"}}) {
    SCOPED_TRACE(c.project);
    auto listed = CallIn(c.project, "GET", "/driver/instruct?query=" + query);
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(listed.Header("Count"), c.count) << listed.body;
  }
  // Nor can another project reach the record by its id.
  auto read = CallIn(other, "GET", "/driver/instruct/" + id);
  // The status is left open. The date is the only content the record was given, so finding it in
  // the body would mean that the record leaked.
  EXPECT_EQ(read.body.find("2024-03-05"), std::string::npos) << read.body;
}

TEST_F(InstructRoutesE2E, StatusLinesReportedByDriversAreListed) {
  // Driver-side calls store nothing for a project without its store: a recorded instruct makes it.
  ASSERT_EQ(Call("POST", "/driver/instruct", R"({"time":"2024-03-05 14:07:09"})").status, 200);
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(GrpcPort(*driver_)),
                                     grpc::InsecureChannelCredentials());
  auto stub = driver::DriverService::NewStub(channel);
  struct Case {
    std::string name;
    std::string project;
    std::string data;
    bool stored;
  };
  // The status lines are looked up by this serial number, which keeps them apart from those of
  // other test processes.
  const std::string serial = "e2e-serial-" + std::to_string(::getpid());
  // The raw strings are cut at the quotes around the serial number, so the pieces join into
  // {"serialNo":"<serial>",...}. The refused lines that parse carry the same serial and would turn
  // up in the listing if they had been stored.
  const std::vector<Case> cases = {
      {"a status line", project_,
       R"({"serialNo":")" + serial + R"(","status":"running","time":1709647629000,"desc":"go"})",
       true},
      {"a payload that is no JSON", project_, "{", false},
      {"a time that is no integer", project_,
       R"({"serialNo":")" + serial + R"(","status":"bad","time":"noon"})", false},
      {"a project that is no project id", "../" + project_,
       R"({"serialNo":")" + serial + R"(","status":"elsewhere"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    driver::Request request;
    request.set_project(c.project);
    request.set_data(c.data);
    driver::Response response;
    grpc::ClientContext context;
    // The deadline is a point in time, so it is set anew for each call; without one, a call that
    // gets no answer would block the test.
    context.set_deadline(std::chrono::system_clock::now() + seconds(10));
    grpc::Status status = stub->CommandLog(&context, request, &response);
    // A refusal may come as a gRPC error or as a false status in the response; a line counts as
    // accepted only when both are good.
    EXPECT_EQ(status.ok() && response.status(), c.stored)
        << status.error_message() << " " << response.info();
  }

  // Only the line that was accepted is stored, with the driver's type and its own time.
  const std::string query = UrlEncode(R"({"filter":{"serialNo":")" + serial +
                                      R"("},"project":{"status":1,"type":1,"desc":1,"time":1}})");
  auto listed = Call("GET", "/driver/instructLog?query=" + query);
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json lines = Body(listed);
  ASSERT_EQ(lines.size(), 1u) << listed.body;
  EXPECT_EQ(lines[0].value("status", ""), "running");
  // The payload had no type, so the service filled this one in.
  EXPECT_EQ(lines[0].value("type", ""), "驱动");
  EXPECT_EQ(lines[0].value("desc", ""), "go");
  // 1709647629000 is in milliseconds since the epoch: 1709596800 s is midnight UTC on 2024-03-05,
  // and the remaining 50829 s are 14 h, 7 min and 9 s.
  EXPECT_EQ(lines[0].value("time", ""), "2024-03-05T14:07:09Z") << listed.body;
}

}  // namespace
}  // namespace zolvex
