// The command path end to end: the service binary, platform-sim (table schemas, command
// definitions, device records, flows, the operation log and the flow engine) and a driver-sim
// process serving the fixture's group. Commands over HTTP and gRPC reach the driver with their
// final parameters; every attempt leaves its records, status line and log entry; command-event
// flows start on success only; tag writes take the table's tag definition first; batch runs report
// their progress by batch id.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "driver/driver.grpc.pb.h"
#include "http/testing/client.h"
#include "metrics/testing/exposition.h"
#include "tests/e2e/service.h"
#include "tests/process.h"
#include "tests/test_env.h"

namespace zolvex {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Process;
using testing::UrlEncode;

constexpr const char* kDriverType = "simdrv";
constexpr const char* kGroup = "g1";
constexpr const char* kFlow = "on-level";
constexpr const char* kSuccess = "指令执行成功！";
constexpr const char* kNoProcess = "未找到运行设备采集的驱动服务";

// One table of four tanks served by the group "g1" (t4 is powered off, so no process serves it).
// Its command "setLevel" maps 0-100 onto 0-4095 (no decimals) and its script adds one; the tag
// "level" is defined on the table and on tank t1, the tag "valve" on t1 only. The flow starts when
// "setLevel" succeeds on t1.
std::string Fixture(const std::string& project) {
  const json own_device = {{"driver", kDriverType},
                           {"groupId", kGroup},
                           {"tags", json::array({{{"id", "level"}, {"name", "device level"}},
                                                 {{"id", "valve"}, {"name", "device valve"}}})}};
  auto tank = [&](const std::string& id, bool off) {
    json device = {{"driver", kDriverType}, {"groupId", kGroup}};
    json record = {{"id", id}, {"name", "Tank " + id}, {"disable", false}, {"off", off}};
    if (id == "t1") {
      device = own_device;
      record["_settings"] = {{"device", own_device}};
    }
    record["device"] = device;
    return record;
  };
  const json command = {
      {"name", "setLevel"},
      {"tableId", "tanks"},
      {"form",
       json::array(
           {{{"type", "number"},
             {"tagValue", {{"minValue", 0}, {"maxValue", 100}, {"minRaw", 0}, {"maxRaw", 4095}}},
             {"fixed", 0}}})},
      {"paramsScript", "function handler(v) { return v + 1 }"},
      {"params", {{"level", 0}}}};
  const json table = {{"id", "tanks"},
                      {"name", "Tanks"},
                      {"properties", {{"name", {{"type", "string"}}}}},
                      {"device",
                       {{"driver", kDriverType},
                        {"groupId", kGroup},
                        {"settings", json::object()},
                        {"tags", json::array({{{"id", "level"}, {"name", "table level"}}})},
                        {"commands", json::array({command})},
                        {"events", json::array()}}},
                      {"devices", json::array({tank("t1", false), tank("t2", false),
                                               tank("t3", false), tank("t4", true)})}};
  const json flow = {{"id", kFlow},
                     {"name", "level set"},
                     {"type", "指令事件"},
                     {"status", "published"},
                     {"settings",
                      {{"table", {{"id", "tanks"}}},
                       {"selectType", "设备选择"},
                       {"selectRecord", json::array({{{"id", "t1"}}})},
                       {"cmdStatus", "success"},
                       {"command", json::array({{{"name", "setLevel"}}})}}},
                     {"publishFlow", json::array({{{"id", "node-1"}}})}};
  const json fixture = {
      {"accessKeys", json::array({json::parse(testing::PlatformFixtureKey(project))})},
      {"projects",
       {{project, {{"tables", json::array({table})}, {"flows", json::array({flow})}}}}}};
  return fixture.dump();
}

using testing::UrlEncode;

// A request the driver-sim printed: " run request=<id> table=<t> devices=<a,b> serial=<sn>
// answer=<echo|fail|none> payload=<json>".
struct Seen {
  std::string kind;
  std::string table;
  std::string devices;
  std::string serial;
  std::string answer;
  json payload;
};

std::vector<Seen> SeenBy(const Process& sim, const std::string& kind) {
  static const std::regex line(
      " (run|writeTag|batchRun) request=[^ ]+ table=([^ ]*) devices=([^ ]*) serial=([^ ]*) "
      "answer=([a-z]+) payload=([^\n]*)");
  std::vector<Seen> out;
  const std::string& text = sim.Output();
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator();
       ++it) {
    if ((*it)[1] != kind) continue;
    out.push_back({(*it)[1], (*it)[2], (*it)[3], (*it)[4], (*it)[5],
                   json::parse((*it)[6].str(), nullptr, false)});
  }
  return out;
}

class CommandE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string tag = "cmd-" + std::to_string(::getpid());
    project_ = "e2e_cmd_" + std::to_string(::getpid());
    auto fixture = dir_.Write("fixture.json", Fixture(project_));
    platform_ = std::make_unique<Process>(
        PLATFORM_SIM_BINARY,
        std::vector<std::string>{"--fixture", fixture.string(), "--etcd",
                                 testing::RequireEnv("ZOLVEX_TEST_ETCD"), "--grpc-port", "0",
                                 "--admin-port", "0", "--operations-port", "-1", "--metadata",
                                 "e2e=" + tag});
    ASSERT_TRUE(platform_->WaitForOutput("platform-sim serving", seconds(30)))
        << platform_->Output();
    std::smatch match;
    static const std::regex admin("admin on port ([0-9]+)");
    ASSERT_TRUE(std::regex_search(platform_->Output(), match, admin)) << platform_->Output();
    admin_port_ = std::stoi(match[1]);

    auto conf = dir_.Write(
        "config.yaml", testing::ConfigYaml(testing::TestServers(),
                                           testing::RecordsConfig{
                                               .sqlite_path = (dir_.Path() / "records.db").string(),
                                               .platform_tag = tag,
                                               .project = project_},
                                           "driver-e2e-command"));
    driver_ =
        std::make_unique<Process>(DRIVER_BINARY, std::vector<std::string>{"-c", conf.string()});
    ASSERT_TRUE(driver_->WaitForOutput("gRPC服务监听", seconds(30))) << driver_->Output();
    http_port_ = testing::HttpPort(*driver_);
    grpc_port_ = testing::GrpcPort(*driver_);
    ASSERT_GT(http_port_, 0) << driver_->Output();
    token_ = testing::ProjectToken(project_);

    // The group's one instance; mode "all" maps every device that is on to it.
    auto created = Call("POST", "/driver/driverInstance",
                        json{{"name", "tanks"},
                             {"groupId", kGroup},
                             {"driverType", kDriverType},
                             {"runMode", "one"},
                             {"distributed", "all"}}
                            .dump());
    ASSERT_EQ(created.status, 200) << created.body;
    instance_ = json::parse(created.body).value("InsertedID", "");
    ASSERT_FALSE(instance_.empty()) << created.body;
  }

  void TearDown() override {
    if (sim_) {
      sim_->Signal(SIGTERM);
      sim_->Wait(seconds(20));
    }
    if (driver_) {
      driver_->Signal(SIGTERM);
      EXPECT_EQ(driver_->Wait(seconds(30)), 0) << driver_->Output();
      EXPECT_EQ(driver_->Output().find("ERROR: AddressSanitizer"), std::string::npos);
    }
    if (platform_) {
      platform_->Signal(SIGTERM);
      platform_->Wait(seconds(20));
    }
  }

  // Connects the group's driver process with these extra arguments (answer rules) and waits until
  // the service has sent it the group's configuration, which maps the devices to it.
  void ConnectDriver(const std::vector<std::string>& rules) {
    std::vector<std::string> args = {"--target",      "127.0.0.1:" + std::to_string(grpc_port_),
                                     "--project",     project_,
                                     "--driver-id",   kDriverType,
                                     "--service-id",  instance_,
                                     "--streams",     "start,run,writeTag,batchRun",
                                     "--heartbeat",   "0",
                                     "--full-payload"};
    args.insert(args.end(), rules.begin(), rules.end());
    sim_ = std::make_unique<Process>(DRIVER_SIM_BINARY, args);
    ASSERT_TRUE(Await([&] { return sim_->Output().find(" start request=") != std::string::npos; },
                      seconds(20)))
        << sim_->Output() << driver_->Output();
  }

  // Polls `done` (bounded), reading the children's output meanwhile so that none of them blocks
  // on a full pipe.
  bool Await(const std::function<bool()>& done, milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      Drain();
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(milliseconds(50));
    }
  }

  void Drain() {
    for (Process* p : {driver_.get(), sim_.get(), platform_.get()}) {
      if (p != nullptr) p->WaitForOutput("\x01never", milliseconds(1));
    }
  }

  http::testing::ClientResponse Call(const std::string& method, const std::string& target,
                                     const std::string& body = "", bool with_token = true) {
    http::testing::ClientRequest request{.method = method, .target = target, .body = body};
    request.headers.push_back({"x-request-project", project_});
    if (with_token) request.headers.push_back({"Authorization", "Bearer " + token_});
    if (!body.empty()) request.headers.push_back({"Content-Type", "application/json"});
    auto answer = http::testing::Fetch(http_port_, request);
    Drain();
    EXPECT_TRUE(answer) << answer.error().Text();
    return answer ? *answer : http::testing::ClientResponse{};
  }

  json Listing(const std::string& route, const json& query) {
    auto answer = Call("GET", route + "?query=" + UrlEncode(query.dump()));
    EXPECT_EQ(answer.status, 200) << answer.body;
    json items = json::parse(answer.body, nullptr, false);
    return items.is_array() ? items : json::array();
  }

  // The platform stand-in's data for the project: "logs" (operation log) and "runs" (flow engine).
  json Platform(const char* list) {
    auto answer = http::testing::Fetch(admin_port_, {.method = "GET", .target = "/admin/state"});
    if (!answer || answer->status != 200) return json::array();
    json state = json::parse(answer->body, nullptr, false);
    if (!state.is_object() || !state.contains(project_)) return json::array();
    return state[project_].value(list, json::array());
  }

  // The batch's progress, polled until it has `keys` entries (bounded).
  json Progress(const std::string& id, std::size_t keys) {
    json progress;
    Await(
        [&] {
          auto answer = Call("GET", "/driver/driver/batchRunLog/" + id);
          progress = json::parse(answer.body, nullptr, false);
          return progress.is_object() && progress.size() >= keys;
        },
        seconds(20));
    return progress;
  }

  std::unique_ptr<::driver::DriverService::Stub> Stub() {
    return ::driver::DriverService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(grpc_port_), grpc::InsecureChannelCredentials()));
  }
  void Authorize(grpc::ClientContext& context, const std::string& token) {
    if (!token.empty()) context.AddMetadata("authorization", token);
    context.AddMetadata("x-request-project", project_);
    context.set_deadline(std::chrono::system_clock::now() + seconds(20));
  }

  testing::TempDir dir_;
  std::string project_;
  std::string token_;
  std::string instance_;
  std::unique_ptr<Process> platform_;
  std::unique_ptr<Process> driver_;
  std::unique_ptr<Process> sim_;
  int admin_port_ = 0;
  int http_port_ = 0;
  int grpc_port_ = 0;
};

// "retry" 2 against a driver that fails twice: three attempts, each with its own serial number,
// instruct, status line and operation-log entry; the third succeeds and its answer is the
// definition with the converted and scripted parameter. The command-event flow starts once, for
// the success, and not for a device it does not select.
TEST_F(CommandE2E, EveryAttemptIsRecordedAndTheFlowStartsOnSuccessOnly) {
  ConnectDriver({"--fail-times", "run=2"});
  const json command = {{"table", "tanks"},
                        {"tableData", "t1"},
                        {"name", "setLevel"},
                        {"retry", 2},
                        {"params", {{"level", 50}}}};
  auto answer = Call("POST", "/driver/driver/command", command.dump());
  ASSERT_EQ(answer.status, 200) << answer.body << driver_->Output();
  // 50 of 0-100 is 2047.5 of 0-4095, rounded to 2048; the script adds one.
  json result = json::parse(answer.body, nullptr, false);
  EXPECT_EQ(result["params"], json({{"level", 2049}})) << answer.body;
  EXPECT_EQ(result["name"], "setLevel");

  std::vector<Seen> runs = SeenBy(*sim_, "run");
  ASSERT_EQ(runs.size(), 3u) << sim_->Output();
  std::vector<std::string> serials;
  for (Seen& run : runs) {
    EXPECT_EQ(run.table, "tanks");
    EXPECT_EQ(run.devices, "t1");
    EXPECT_EQ(run.payload["params"], json({{"level", 2049}})) << run.payload;
    serials.push_back(run.serial);
  }
  EXPECT_EQ(runs[0].answer, "fail");
  EXPECT_EQ(runs[1].answer, "fail");
  EXPECT_EQ(runs[2].answer, "echo");
  std::set<std::string> distinct(serials.begin(), serials.end());
  EXPECT_EQ(distinct.size(), 3u);

  // Three instructs, each keeping the parameter as received and joined with its one status line.
  json instructs = Listing("/driver/instruct", {{"project", {{"command", 1}, {"tableData", 1}}}});
  ASSERT_EQ(instructs.size(), 3u) << instructs;
  std::map<std::string, json> line_of;  // serial number -> status line
  for (json& instruct : instructs) {
    EXPECT_EQ(instruct["command"]["params"], json({{"level", 50}})) << instruct;
    ASSERT_EQ(instruct.value("logs", json::array()).size(), 1u) << instruct;
    json& line = instruct["logs"][0];
    line_of[line.value("serialNo", "")] = line;
  }
  for (std::size_t i = 0; i < serials.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(line_of.count(serials[i])) << instructs;
    const json& line = line_of[serials[i]];
    EXPECT_EQ(line.value("type", ""), "驱动管理");
    EXPECT_EQ(line.value("status", ""), i < 2 ? "失败" : "成功");
    if (i < 2) {
      EXPECT_NE(line.value("desc", "").find("simulated failure"), std::string::npos) << line;
    } else {
      EXPECT_EQ(line.value("desc", ""), "指令执行成功");
    }
  }
  // The same lines over the status-line route.
  json lines =
      Listing("/driver/instructLog", {{"filter", {{"serialNo", {{"$in", serials}}}}},
                                      {"project", {{"serialNo", 1}, {"status", 1}, {"type", 1}}}});
  EXPECT_EQ(lines.size(), 3u) << lines;

  // One operation-log entry per attempt: two red, the last green.
  json logs = Platform("logs");
  ASSERT_EQ(logs.size(), 3u) << logs;
  int red = 0;
  int green = 0;
  for (json& entry : logs) {
    EXPECT_EQ(entry.value("type", ""), "发送指令");
    EXPECT_EQ(entry["table"], json({{"id", "tanks"}}));
    EXPECT_EQ(entry["tableData"], json({{"id", "t1"}}));
    EXPECT_EQ(entry["data"], json({{"name", "setLevel"}, {"params", {{"level", 50}}}}));
    const std::string message = entry.value("message", "");
    red += message.find("color: red") != std::string::npos;
    green += message.find("color: green") != std::string::npos;
  }
  EXPECT_EQ(red, 2);
  EXPECT_EQ(green, 1);

  // The flow started once, for the success, with the command's trigger data.
  json started;
  Await([&] { return (started = Platform("runs")).size() >= 1; }, seconds(10));
  ASSERT_EQ(started.size(), 1u) << started << driver_->Output();
  json element = started[0]["element"].is_string()
                     ? json::parse(started[0]["element"].get<std::string>(), nullptr, false)
                     : started[0]["element"];
  EXPECT_EQ(element.value("id", ""), kFlow);
  EXPECT_EQ(element.value("type", ""), "command");
  json data = started[0]["variables"][kFlow];
  EXPECT_EQ(data.value("cmdName", ""), "setLevel") << started[0];
  EXPECT_EQ(data["#$tableData"], json({{"id", "t1"}, {"_tableName", "tanks"}}));
  EXPECT_EQ(data.value("__triggerType__", ""), "user");

  // A success on t2, which the flow does not select, starts nothing.
  json other = command;
  other["tableData"] = "t2";
  other["retry"] = 0;
  auto on_t2 = Call("POST", "/driver/driver/command", other.dump());
  ASSERT_EQ(on_t2.status, 200) << on_t2.body;
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(Platform("runs").size(), 1u);
}

// Answers of the command and tag routes for well-formed and faulty requests, against a driver that
// echoes: the tag found on the table wins over the device's, a tag of the device alone is found
// there, and requests the checks refuse never reach the driver.
TEST_F(CommandE2E, CommandAndTagRoutesAnswerByTheirChecks) {
  ConnectDriver({"--rule", "echo"});
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    bool with_token;
    int status;
    json expected;  // keys of the answer with these values
  };
  const std::vector<Case> cases = {
      {"the table's tag wins",
       "/driver/driver/any/tag",
       R"({"table":"tanks","tableData":"t1","id":"level","params":7})",
       true,
       200,
       {{"name", "table level"}, {"params", 7}}},
      {"a tag of the device alone",
       "/driver/driver/other/tag",
       R"({"table":"tanks","tableData":"t1","id":"valve","params":{"open":true}})",
       true,
       200,
       {{"name", "device valve"}, {"params", {{"open", true}}}}},
      {"an unknown tag",
       "/driver/driver/x/tag",
       R"({"table":"tanks","tableData":"t1","id":"nope","params":1})",
       true,
       400,
       {{"code", 130010043}}},
      {"a tag write to a device no process serves",
       "/driver/driver/x/tag",
       R"({"table":"tanks","tableData":"t4","id":"level","params":1})",
       true,
       400,
       {{"code", 130010037}}},
      // A request without a token is refused by the service's token middleware (JWTAuth.Enable)
      // before any handler reads its body.
      {"a malformed command",
       "/driver/driver/command",
       R"({"table":)",
       true,
       400,
       {{"code", 100020001}}},
      {"a malformed command without a token", "/driver/driver/command", R"({"table":)", false, 401,
       json::object()},
      {"a command without a token", "/driver/driver/command",
       R"({"table":"tanks","tableData":"t1","name":"setLevel"})", false, 401, json::object()},
      {"an unknown command",
       "/driver/driver/command",
       R"({"table":"tanks","tableData":"t1","name":"nope"})",
       true,
       400,
       {{"code", 130010041}}},
      {"a command without a table",
       "/driver/driver/command",
       R"({"tableData":"t1","name":"setLevel"})",
       true,
       400,
       {{"code", 130010052}}},
      {"a null parameter under the numeric form",
       "/driver/driver/command",
       R"({"table":"tanks","tableData":"t1","name":"setLevel","params":{"level":null}})",
       true,
       400,
       {{"code", 130010020}}},
      {"a value above the range",
       "/driver/driver/command",
       R"({"table":"tanks","tableData":"t1","name":"setLevel","params":{"level":150}})",
       true,
       200,
       {{"params", {{"level", 4096}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = Call("POST", c.target, c.body, c.with_token);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    json body = json::parse(answer.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << answer.body;
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(body[key], value) << answer.body;
  }
  // The tag writes that reached the driver carried the table's and the device's definitions.
  const std::vector<Seen> writes = SeenBy(*sim_, "writeTag");
  ASSERT_EQ(writes.size(), 2u) << sim_->Output();
  EXPECT_EQ(writes[0].payload.value("name", ""), "table level");
  EXPECT_EQ(writes[0].devices, "t1");
  EXPECT_EQ(writes[1].payload.value("name", ""), "device valve");
  // Of the commands, only the one in range reached the driver.
  EXPECT_EQ(SeenBy(*sim_, "run").size(), 1u) << sim_->Output();
}

// The three batch modes and their progress: "all" sends one batch request with every device
// (retried once after the driver's first failure) and has its outcome when it answers; "sync" and
// "async" run each device in the background, a device nobody serves failing alone.
TEST_F(CommandE2E, BatchRunsReportTheirProgressByBatchId) {
  ConnectDriver({"--fail-times", "batchRun=1"});
  const json command = {{"name", "setLevel"}, {"retry", 1}, {"params", {{"level", 10}}}};
  auto batch = [&](const json& config) {
    auto answer = Call("POST", "/driver/driver/batchRun", config.dump());
    EXPECT_EQ(answer.status, 200) << answer.body;
    json id = json::parse(answer.body, nullptr, false);
    EXPECT_TRUE(id.is_string() && id.get<std::string>().size() == 36) << answer.body;
    return id.is_string() ? id.get<std::string>() : std::string();
  };

  const std::string all = batch({{"tableId", "tanks"},
                                 {"tableDataIds", {"t1", "t2"}},
                                 {"type", "all"},
                                 {"command", command}});
  EXPECT_EQ(Progress(all, 1), json({{"batchRun", kSuccess}}));
  std::vector<Seen> sent = SeenBy(*sim_, "batchRun");
  ASSERT_EQ(sent.size(), 2u) << sim_->Output();
  EXPECT_EQ(sent[0].answer, "fail");
  EXPECT_EQ(sent[1].answer, "echo");
  EXPECT_NE(sent[0].serial, sent[1].serial);
  EXPECT_EQ(sent[1].devices, "t1,t2");
  // 10 of 0-100 is 409.5 of 0-4095, rounded to 410; the script adds one.
  EXPECT_EQ(sent[1].payload["params"], json({{"level", 411}})) << sent[1].payload;

  // Devices chosen by a query instead of a list.
  const std::string queried =
      batch({{"tableId", "tanks"},
             {"query", json{{"filter", {{"id", {{"$in", {"t2", "t3"}}}}}}}.dump()},
             {"type", "all"},
             {"command", command}});
  EXPECT_EQ(Progress(queried, 1), json({{"batchRun", kSuccess}}));
  EXPECT_EQ(SeenBy(*sim_, "batchRun").back().devices, "t2,t3");

  struct Case {
    const char* mode;
    std::vector<std::string> devices;
    json progress;
  };
  const std::vector<Case> cases = {
      {"sync", {"t1", "t4", "t2"}, {{"t1", kSuccess}, {"t4", kNoProcess}, {"t2", kSuccess}}},
      {"async", {"t1", "t2", "t3"}, {{"t1", kSuccess}, {"t2", kSuccess}, {"t3", kSuccess}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string id = batch({{"tableId", "tanks"},
                                  {"tableDataIds", c.devices},
                                  {"type", c.mode},
                                  {"command", command}});
    EXPECT_EQ(Progress(id, c.devices.size()), c.progress);
  }
  // Every device run of "sync" and "async" went to the driver as a run of its own.
  EXPECT_EQ(SeenBy(*sim_, "run").size(), 5u) << sim_->Output();

  // An unknown mode fails and leaves an operation-log entry with its message; an unknown id reads
  // as an empty object.
  auto bulk = Call(
      "POST", "/driver/driver/batchRun",
      json{{"tableId", "tanks"}, {"tableDataIds", {"t1"}}, {"type", "bulk"}, {"command", command}}
          .dump());
  EXPECT_EQ(bulk.status, 400) << bulk.body;
  EXPECT_EQ(json::parse(bulk.body, nullptr, false).value("code", 0), 130010018) << bulk.body;
  json logs = Platform("logs");
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const json& entry) {
    return entry.value("type", "") == "批量发送指令" &&
           entry.value("message", "") == "指令配置中类型未找到";
  })) << logs;
  auto unknown = Call("GET", "/driver/driver/batchRunLog/no-such-batch");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(json::parse(unknown.body, nullptr, false), json::object()) << unknown.body;
}

// Platform services call ChangeCommand and BatchCommand with a project token; the run counts as
// triggered by a service.
TEST_F(CommandE2E, ChangeCommandAndBatchCommandRunForPlatformServices) {
  ConnectDriver({"--rule", "echo"});
  auto stub = Stub();

  ::api::UpdateRequest change;
  change.set_id("ignored");
  change.set_data(json{
      {"table", "tanks"}, {"tableData", "t1"}, {"name", "setLevel"}, {"params", {{"level", 100}}}}
                      .dump());
  ::api::Response changed;
  grpc::ClientContext change_context;
  Authorize(change_context, token_);
  grpc::Status status = stub->ChangeCommand(&change_context, change, &changed);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_TRUE(changed.status()) << changed.info() << " " << changed.detail();
  EXPECT_EQ(json::parse(changed.result(), nullptr, false)["params"], json({{"level", 4096}}))
      << changed.result();

  ::api::CreateRequest create;
  create.set_data(json{{"tableId", "tanks"},
                       {"tableDataIds", {"t2", "t3"}},
                       {"type", "async"},
                       {"command", {{"name", "setLevel"}, {"params", {{"level", 0}}}}}}
                      .dump());
  ::api::Response batched;
  grpc::ClientContext batch_context;
  Authorize(batch_context, token_);
  status = stub->BatchCommand(&batch_context, create, &batched);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_TRUE(batched.status()) << batched.info() << " " << batched.detail();
  // The batch id, as a JSON string.
  const json id = json::parse(batched.result(), nullptr, false);
  ASSERT_TRUE(id.is_string()) << batched.result();
  EXPECT_EQ(Progress(id.get<std::string>(), 2), json({{"t2", kSuccess}, {"t3", kSuccess}}));

  // The flow of the change's success names a service as its trigger.
  json started;
  Await([&] { return (started = Platform("runs")).size() >= 1; }, seconds(10));
  ASSERT_EQ(started.size(), 1u) << started;
  EXPECT_EQ(started[0]["variables"][kFlow].value("__triggerType__", ""), "service");

  // Without a token neither method runs anything.
  const std::size_t before = SeenBy(*sim_, "run").size();
  ::api::Response refused;
  grpc::ClientContext no_token;
  Authorize(no_token, "");
  status = stub->ChangeCommand(&no_token, change, &refused);
  EXPECT_FALSE(status.ok() && refused.status()) << refused.result();
  grpc::ClientContext no_token_batch;
  Authorize(no_token_batch, "");
  status = stub->BatchCommand(&no_token_batch, create, &refused);
  EXPECT_FALSE(status.ok() && refused.status()) << refused.result();
  std::this_thread::sleep_for(milliseconds(500));
  Drain();
  EXPECT_EQ(SeenBy(*sim_, "run").size(), before);
}

// What the service did shows in its metrics on the admin listener, by the right amounts: commands,
// a tag write, a batch, a reload, an event and an archive run, with the round trips they made and
// the requests and calls that asked for them. Every line of the exposition is valid text format,
// and every metric the shipped dashboard queries is exposed.
TEST_F(CommandE2E, TheMetricsCountWhatTheServiceDid) {
  ConnectDriver({"--rule", "echo"});
  const int admin = testing::AdminPort(*driver_);
  ASSERT_GT(admin, 0) << driver_->Output();
  auto scrape = [&] {
    auto answer = http::testing::Fetch(admin, {.method = "GET", .target = "/metrics"});
    EXPECT_TRUE(answer && answer->status == 200);
    EXPECT_EQ(answer->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    auto parsed = metrics::testing::Parse(answer ? answer->body : "");
    EXPECT_TRUE(parsed) << parsed.error().Text();
    return parsed ? *parsed : metrics::testing::Exposition{};
  };
  // The reload of the driver's start stream is over before counting starts.
  metrics::testing::Exposition before;
  ASSERT_TRUE(Await(
      [&] {
        before = scrape();
        return before.Sum("zolvex_reloads_total", {{"cause", "start_stream"}}) >= 1 &&
               before.Sum("zolvex_driver_round_trips_in_flight") == 0;
      },
      seconds(20)));
  auto moved = [&](const metrics::testing::Exposition& after, const char* name,
                   const metrics::testing::Labels& labels) {
    return after.Sum(name, labels) - before.Sum(name, labels);
  };

  const json command = {
      {"table", "tanks"}, {"tableData", "t1"}, {"name", "setLevel"}, {"params", {{"level", 5}}}};
  EXPECT_EQ(Call("POST", "/driver/driver/command", command.dump()).status, 200);
  json unserved = command;
  unserved["tableData"] = "t4";  // no process serves it: fails before any round trip
  unserved["retry"] = 1;
  EXPECT_EQ(Call("POST", "/driver/driver/command", unserved.dump()).status, 400);
  EXPECT_EQ(Call("POST", "/driver/driver/any/tag",
                 R"({"table":"tanks","tableData":"t1","id":"level","params":7})")
                .status,
            200);
  auto batch = Call("POST", "/driver/driver/batchRun",
                    json{{"tableId", "tanks"},
                         {"tableDataIds", {"t1", "t2"}},
                         {"type", "all"},
                         {"command", {{"name", "setLevel"}, {"params", {{"level", 1}}}}}}
                        .dump());
  ASSERT_EQ(batch.status, 200) << batch.body;
  EXPECT_EQ(Progress(json::parse(batch.body).get<std::string>(), 1),
            json({{"batchRun", kSuccess}}));
  auto reloaded = Call("POST", std::string("/driver/driver/") + kGroup + "/change/config");
  EXPECT_EQ(reloaded.status, 200) << reloaded.body;
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + seconds(10));
    ::driver::Request request;
    request.set_project(project_);
    request.set_data(R"({"table":"tanks","id":"t1","eventId":"overflow","data":{"v":1}})");
    ::driver::Response response;
    grpc::Status status = Stub()->Event(&context, request, &response);
    EXPECT_TRUE(status.ok() && response.status()) << status.error_message() << response.detail();
  }
  auto archived = Call("POST", "/driver/archivecycle/archiveonce",
                       R"({"time": {"$lte": "2100-01-01 00:00:00"}})");
  ASSERT_EQ(archived.status, 200) << archived.body;
  std::smatch count;
  const std::string text = json::parse(archived.body).get<std::string>();
  ASSERT_TRUE(std::regex_search(text, count, std::regex(":([0-9]+)$"))) << text;
  const double rows = std::stod(count[1]);
  EXPECT_GE(rows, 3);  // the instructs of the commands, the tag write and the batch

  // The archive moves its rows in the background.
  metrics::testing::Exposition after;
  ASSERT_TRUE(Await(
      [&] {
        after = scrape();
        return moved(after, "zolvex_archive_runs_total", {{"kind", "archive"}}) >= 1;
      },
      seconds(20)));

  struct Expected {
    const char* name;
    metrics::testing::Labels labels;
    double delta;
  } expected[] = {
      {"zolvex_commands_total", {{"kind", "command"}, {"result", "ok"}}, 1},
      {"zolvex_commands_total", {{"kind", "command"}, {"result", "error"}}, 1},
      {"zolvex_command_attempts_total", {{"kind", "command"}}, 3},  // 1 + (1 retry + 1)
      {"zolvex_commands_total", {{"kind", "tag_write"}, {"result", "ok"}}, 1},
      {"zolvex_commands_total", {{"kind", "batch"}, {"result", "ok"}}, 1},
      {"zolvex_command_attempts_total", {{"kind", "batch"}}, 1},
      {"zolvex_driver_round_trips_total", {{"kind", "run"}, {"result", "ok"}}, 1},
      {"zolvex_driver_round_trips_total", {{"kind", "run"}}, 1},
      {"zolvex_driver_round_trips_total", {{"kind", "writeTag"}, {"result", "ok"}}, 1},
      {"zolvex_driver_round_trips_total", {{"kind", "batchRun"}, {"result", "ok"}}, 1},
      {"zolvex_driver_round_trips_total", {{"kind", "start"}, {"result", "ok"}}, 1},
      {"zolvex_driver_round_trip_duration_seconds_count", {{"kind", "run"}}, 1},
      {"zolvex_driver_round_trips_in_flight", {}, 0},
      {"zolvex_reloads_total", {{"cause", "route"}, {"result", "ok"}}, 1},
      {"zolvex_events_stored_total", {}, 1},
      {"zolvex_archive_runs_total", {{"kind", "archive"}, {"result", "ok"}}, 1},
      {"zolvex_archive_rows_total", {{"kind", "archive"}}, rows},
      {"zolvex_http_requests_total",
       {{"route", "/driver/driver/command"}, {"method", "POST"}, {"status", "200"}},
       1},
      {"zolvex_http_requests_total",
       {{"route", "/driver/driver/command"}, {"method", "POST"}, {"status", "400"}},
       1},
      {"zolvex_grpc_server_calls_total",
       {{"method", "/driver.DriverService/Event"}, {"code", "OK"}},
       1},
  };
  for (const Expected& e : expected) {
    std::string labels;
    for (const auto& [k, v] : e.labels) labels += k + "=" + v + " ";
    EXPECT_EQ(moved(after, e.name, e.labels), e.delta) << e.name << " " << labels;
  }
  EXPECT_EQ(after.Sum("zolvex_driver_processes_connected"), 1);
  EXPECT_EQ(after.Sum("zolvex_driver_streams_open"), 4);  // start, run, writeTag, batchRun
  EXPECT_EQ(after.Sum("zolvex_build_info"), 1);
  EXPECT_GT(after.Sum("process_resident_memory_bytes"), 0);
  EXPECT_GT(after.Sum("process_open_fds"), 0);

  // Every metric the dashboard queries.
  std::ifstream file(std::string(SOURCE_DIR) + "/deploy/grafana/zolvex-driver.json");
  json dashboard = json::parse(file, nullptr, false);
  ASSERT_TRUE(dashboard.is_object());
  std::set<std::string> queried;
  static const std::regex name("\\b((zolvex|process)_[a-z_]+)");
  for (const json& panel : dashboard["panels"]) {
    for (const json& target : panel.value("targets", json::array())) {
      std::string expr = target.value("expr", "");
      for (auto it = std::sregex_iterator(expr.begin(), expr.end(), name);
           it != std::sregex_iterator(); ++it) {
        queried.insert((*it)[1]);
      }
    }
  }
  EXPECT_GE(queried.size(), 10u);
  for (const std::string& metric : queried) EXPECT_TRUE(after.Has(metric)) << metric;
}

}  // namespace
}  // namespace zolvex
