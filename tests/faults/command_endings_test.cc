// How commands end when the environment fails around the service, end to end: the service binary,
// platform-sim and a driver-sim process. What a caller relies on: an answer within its time limit
// (plus a small margin) whatever the platform does, an answer that says why the command ended, and
// for every command the final status line and the platform's operation-log entry, also when the
// store refused the line for a while or the service was stopped before it could store it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "http/testing/client.h"
#include "tests/e2e/service.h"
#include "tests/process.h"
#include "tests/test_env.h"

namespace zolvex {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Process;

constexpr const char* kDriverType = "simdrv";
constexpr const char* kGroup = "g1";
constexpr int kHttpLimit = 3;    // seconds: Server.HTTP.Timeout, the callers' time limit
constexpr int kRecordLimit = 2;  // seconds: Service.RecordTimeout

// One table with two devices served by the group; its command "open" needs no conversion.
std::string Fixture(const std::string& project) {
  const json device = {{"driver", kDriverType}, {"groupId", kGroup}};
  json devices = json::array();
  for (const char* id : {"d1", "d2"}) {
    devices.push_back(
        {{"id", id}, {"name", id}, {"disable", false}, {"off", false}, {"device", device}});
  }
  const json table = {{"id", "valves"},
                      {"name", "Valves"},
                      {"device",
                       {{"driver", kDriverType},
                        {"groupId", kGroup},
                        {"settings", json::object()},
                        {"tags", json::array()},
                        {"commands", json::array({{{"name", "open"}, {"params", {{"to", 0}}}}})},
                        {"events", json::array()}}},
                      {"devices", devices}};
  return json{{"accessKeys", json::array({json::parse(testing::PlatformFixtureKey(project))})},
              {"projects", {{project, {{"tables", json::array({table})}}}}}}
      .dump();
}

struct Answer {
  int status = 0;
  json body;
  milliseconds took{0};
};

class CommandEndings : public ::testing::Test {
 protected:
  void SetUp() override {
    tag_ = "endings-" + std::to_string(::getpid());
    project_ = "faults_end_" + std::to_string(::getpid());
    data_ = dir_.Path();
    auto fixture = dir_.Write("fixture.json", Fixture(project_));
    auto platform = testing::StartPlatformSim(PLATFORM_SIM_BINARY, fixture.string(), tag_);
    platform_ = std::move(platform.process);
    admin_port_ = platform.admin_port;
    ASSERT_TRUE(platform_);
  }

  void TearDown() override {
    if (sim_) {
      sim_->Signal(SIGTERM);
      sim_->Wait(seconds(20));
    }
    StopService();
    if (platform_) {
      platform_->Signal(SIGTERM);
      platform_->Wait(seconds(20));
    }
    if (mounted_) ::umount2(data_.c_str(), MNT_DETACH);
  }

  // Starts the service on the records directory `data_` and creates the group's instance (once).
  void StartService() {
    std::string yaml =
        testing::ConfigYaml(testing::TestServers(),
                            testing::RecordsConfig{.sqlite_path = (data_ / "records.db").string(),
                                                   .platform_tag = tag_,
                                                   .project = project_},
                            "driver-faults-endings");
    const std::string http = "HTTP: {Host: 127.0.0.1, Port: 0, AnyPort: true}";
    ASSERT_NE(yaml.find(http), std::string::npos) << yaml;
    yaml.replace(yaml.find(http), http.size(),
                 "HTTP: {Host: 127.0.0.1, Port: 0, AnyPort: true, Timeout: " +
                     std::to_string(kHttpLimit) + "}");
    yaml += "  RecordTimeout: " + std::to_string(kRecordLimit) + "\n";
    auto conf = dir_.Write("config.yaml", yaml);
    service_ =
        std::make_unique<Process>(DRIVER_BINARY, std::vector<std::string>{"-c", conf.string()});
    ASSERT_TRUE(service_->WaitForOutput("gRPC服务监听", seconds(30))) << service_->Output();
    http_port_ = testing::HttpPort(*service_);
    grpc_port_ = testing::GrpcPort(*service_);
    ASSERT_GT(http_port_, 0) << service_->Output();
    if (!instance_.empty()) return;
    token_ = testing::ProjectToken(project_);
    auto created = Call("POST", "/driver/driverInstance",
                        json{{"name", "valves"},
                             {"groupId", kGroup},
                             {"driverType", kDriverType},
                             {"runMode", "one"},
                             {"distributed", "all"}}
                            .dump());
    ASSERT_EQ(created.status, 200) << created.body;
    instance_ = created.body.value("InsertedID", "");
    ASSERT_FALSE(instance_.empty()) << created.body;
  }

  void StopService() {
    if (!service_) return;
    service_->Signal(SIGTERM);
    EXPECT_EQ(service_->Wait(seconds(60)), 0) << service_->Output();
    EXPECT_EQ(service_->Output().find("ERROR: AddressSanitizer"), std::string::npos);
    service_.reset();
  }

  // Connects the group's driver process with these answer rules and waits for its configuration.
  void ConnectDriver(const std::vector<std::string>& rules) {
    std::vector<std::string> args = {"--target",     "127.0.0.1:" + std::to_string(grpc_port_),
                                     "--project",    project_,
                                     "--driver-id",  kDriverType,
                                     "--service-id", instance_,
                                     "--streams",    "start,run",
                                     "--heartbeat",  "0"};
    args.insert(args.end(), rules.begin(), rules.end());
    sim_ = std::make_unique<Process>(DRIVER_SIM_BINARY, args);
    ASSERT_TRUE(Eventually(
        [&] { return sim_->Output().find(" start request=") != std::string::npos; }, seconds(20)))
        << sim_->Output() << service_->Output();
  }

  // Polls `done` (bounded), reading the children's output meanwhile.
  bool Eventually(const std::function<bool()>& done, milliseconds limit) {
    return testing::Eventually(done, limit, {service_.get(), sim_.get(), platform_.get()});
  }

  Answer Call(const std::string& method, const std::string& target, const std::string& body = "") {
    http::testing::ClientRequest request{.method = method, .target = target, .body = body};
    request.headers.push_back({"x-request-project", project_});
    request.headers.push_back({"Authorization", "Bearer " + token_});
    if (!body.empty()) request.headers.push_back({"Content-Type", "application/json"});
    const auto start = std::chrono::steady_clock::now();
    auto answer = http::testing::Fetch(http_port_, request);
    Answer out;
    out.took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    if (!answer) return out;
    out.status = answer->status;
    out.body = json::parse(answer->body, nullptr, false);
    return out;
  }
  Answer Command(const std::string& device) {
    return Call("POST", "/driver/driver/command",
                json{{"table", "valves"}, {"tableData", device}, {"name", "open"}}.dump());
  }

  // Runs SQL on the project's database file; its output. Not `strict`: a failure (the tables are
  // not made yet) is an empty output.
  std::string Sql(const std::string& sql, bool strict = true) {
    const std::string file = (data_ / ("records." + project_ + ".db")).string();
    const std::string command = "sqlite3 -cmd '.timeout 5000' '" + file + "' \"" + sql + "\"";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    const int status = ::pclose(pipe);
    if (strict) EXPECT_EQ(status, 0) << command << ": " << out;
    if (status != 0) return "";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // The store refuses status lines from now on (or no longer).
  void RefuseLines(bool refuse) {
    Sql(refuse ? "CREATE TRIGGER refuse BEFORE INSERT ON driver_instruct_log BEGIN SELECT "
                 "RAISE(ABORT, 'refused by the test'); END;"
               : "DROP TRIGGER refuse;");
  }
  // Instructs stored, and those of them without a status line.
  int Instructs() {
    return std::atoi(Sql("SELECT count(*) FROM driver_instruct_relations", false).c_str());
  }
  int WithoutLine() {
    return std::atoi(Sql("SELECT count(*) FROM driver_instruct_relations WHERE serialNo NOT IN "
                         "(SELECT serialNo FROM driver_instruct_log)",
                         false)
                         .c_str());
  }
  // The platform's operation-log entries of the project.
  std::size_t LogEntries() {
    auto answer = http::testing::Fetch(admin_port_, {.method = "GET", .target = "/admin/state"});
    if (!answer || answer->status != 200) return 0;
    json state = json::parse(answer->body, nullptr, false);
    if (!state.is_object() || !state.contains(project_)) return 0;
    return state[project_].value("logs", json::array()).size();
  }
  void Fault(const json& fault) {
    auto answer = http::testing::Fetch(
        admin_port_, {.method = "POST", .target = "/admin/faults", .body = fault.dump()});
    ASSERT_TRUE(answer && answer->status == 200) << fault;
  }

  testing::TempDir dir_;
  std::filesystem::path data_;
  bool mounted_ = false;
  std::string tag_;
  std::string project_;
  std::string token_;
  std::string instance_;
  std::unique_ptr<Process> platform_;
  std::unique_ptr<Process> service_;
  std::unique_ptr<Process> sim_;
  int admin_port_ = 0;
  int http_port_ = 0;
  int grpc_port_ = 0;
};

// A platform that answers the flows' query only after 8 s: the command's "send" notice is the
// caller's to wait for, so the caller is answered by its own limit (the round trip then has no
// time left), and the ending (status line, log entry) is still written after the answer.
TEST_F(CommandEndings, ASlowPlatformDoesNotHoldTheAnswerPastTheCallersLimit) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_NO_FATAL_FAILURE(ConnectDriver({}));
  Fault({{"method", "/flow.FlowService/Query"}, {"delayMs", 8000}});
  Answer answer = Command("d1");
  EXPECT_LT(answer.took, seconds(kHttpLimit) + milliseconds(1500)) << answer.body;
  EXPECT_EQ(answer.status, 400) << answer.body;
  EXPECT_EQ(answer.body.value("code", 0), 130010028) << answer.body;
  EXPECT_TRUE(Eventually([&] { return Instructs() == 1 && WithoutLine() == 0; }, seconds(10)))
      << service_->Output();
  EXPECT_TRUE(Eventually([&] { return LogEntries() == 1; }, seconds(10)));
}

// Status lines the store refuses for a while: the commands are answered 200 meanwhile, and their
// lines are stored once the store takes them again.
TEST_F(CommandEndings, AStatusLineTheStoreRefusedIsStoredOnceItCan) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_NO_FATAL_FAILURE(ConnectDriver({}));
  ASSERT_EQ(Command("d1").status, 200);  // the tables exist
  RefuseLines(true);
  for (const char* device : {"d1", "d2", "d1"}) {
    Answer answer = Command(device);
    EXPECT_EQ(answer.status, 200) << answer.body;
  }
  EXPECT_EQ(WithoutLine(), 3);
  RefuseLines(false);
  EXPECT_TRUE(Eventually([&] { return WithoutLine() == 0; }, seconds(20))) << WithoutLine();
  EXPECT_EQ(Instructs(), 4);
  EXPECT_EQ(Sql("SELECT count(*) FROM driver_instruct_log WHERE status = '成功'"), "4");
  EXPECT_TRUE(Eventually([&] { return LogEntries() == 4; }, seconds(10)));
}

// What is still unstored when the service stops is spooled to a file beside the database, and the
// next start stores it.
TEST_F(CommandEndings, UnstoredStatusLinesAreSpooledAtStopAndStoredAtTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_NO_FATAL_FAILURE(ConnectDriver({}));
  ASSERT_EQ(Command("d1").status, 200);
  RefuseLines(true);
  ASSERT_EQ(Command("d2").status, 200);
  sim_->Signal(SIGTERM);
  sim_->Wait(seconds(20));
  sim_.reset();
  StopService();
  const auto spool = data_ / "record-spool.jsonl";
  ASSERT_TRUE(std::filesystem::exists(spool));
  std::ifstream in(spool);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(json::parse(line, nullptr, false).value("kind", ""), "line") << line;
  EXPECT_EQ(WithoutLine(), 1);

  RefuseLines(false);
  ASSERT_NO_FATAL_FAILURE(StartService());
  EXPECT_TRUE(Eventually([&] { return WithoutLine() == 0; }, seconds(15)));
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(spool); }, seconds(5)));
  EXPECT_FALSE(std::filesystem::exists(data_ / "record-spool.jsonl.replay"));
}

// SIGTERM while commands wait for a slow driver: every caller is answered at once, those cut short
// with the shutdown's own code (not the time-out's), and every command still has its status line
// and its log entry.
TEST_F(CommandEndings, CommandsCutByShutdownSaySoAndKeepTheirRecords) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_NO_FATAL_FAILURE(ConnectDriver({"--rule", "run=delay", "--delay", "2500"}));
  constexpr int kCommands = 8;
  std::vector<Answer> answers(kCommands);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCommands; ++i) {
    callers.emplace_back([&, i] { answers[i] = Command(i % 2 == 0 ? "d1" : "d2"); });
  }
  ASSERT_TRUE(Eventually([&] { return Instructs() == kCommands; }, seconds(10)));
  service_->Signal(SIGTERM);
  for (auto& caller : callers) caller.join();
  StopService();
  for (const Answer& answer : answers) {
    EXPECT_LT(answer.took, seconds(kHttpLimit) + milliseconds(1500));
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_EQ(answer.body.value("code", 0), 130010080) << answer.body;
  }
  EXPECT_EQ(WithoutLine(), 0);
  EXPECT_EQ(Sql("SELECT count(*) FROM driver_instruct_log WHERE desc = '服务停止,指令未完成'"),
            std::to_string(kCommands));
  EXPECT_EQ(LogEntries(), static_cast<std::size_t>(kCommands));
}

// A store whose disk is full refuses a command's instruct at once with the code of a full store,
// and takes commands again once space is freed. Needs a small file system of its own (root).
TEST_F(CommandEndings, AFullStoreFailsFastWithItsOwnCode) {
  if (::geteuid() != 0 || ::mount("tmpfs", data_.c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "needs to mount a small file system (root)";
  }
  mounted_ = true;
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_NO_FATAL_FAILURE(ConnectDriver({}));
  ASSERT_EQ(Command("d1").status, 200);
  // Fill what is left of the disk.
  const auto filler = data_ / "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(64 * 1024, 'x');
    for (int i = 0; i < 128 && out.write(block.data(), block.size()); ++i) {
    }
  }
  Answer full = Command("d1");
  EXPECT_EQ(full.status, 503) << full.body;
  EXPECT_EQ(full.body.value("code", 0), 100030008) << full.body;
  EXPECT_EQ(full.body.dump().find("disk is full"), std::string::npos) << full.body;
  EXPECT_LT(full.took, seconds(2));
  std::filesystem::remove(filler);
  Answer again = Command("d2");
  EXPECT_EQ(again.status, 200) << again.body;
}

}  // namespace
}  // namespace zolvex
