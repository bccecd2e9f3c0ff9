// What an attacker on the network tried, end to end against the binary with platform-sim and
// driver-sim: parameter scripts that hurt (loops, blocking waits, memory, state left for another
// project), credentials in forwarded HTTP requests, anonymous driver-side calls for projects that
// have no store, batches of other projects and of unbounded device lists, database text in
// answers, plan renames and durations, and instance replacements without "createTime". The store
// tests run on SQLite and on PostgreSQL.

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver.grpc.pb.h"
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

// The parameter scripts of the fixture's commands, the same texts in every project.
struct Script {
  // This name is both the fixture's command name and what a test sends to run it, so it must be
  // unique among the scripts.
  const char* command;
  const char* text;
};
// Answers the secret the previous run of its interpreter left, and keeps the new one.
constexpr Script kRemember = {
    "remember",
    "var seen = []; function handler(v) { var before = _state.secret || null; _state.secret = v;"
    " seen.push(v); return before; }"};
// Returns its input: a level of 7 sent with the command comes back as 7, which cannot be mistaken
// for the 0 in the fixture's params.
constexpr Script kPlain = {"plain", "function handler(v) { return v; }"};
// Each text fails in its own way. Atomics.wait on an unshared array throws in standard JavaScript,
// so "sharedwait" uses shared memory, where the wait can really block. "bomb" keeps 4 << 20 bytes,
// or 4 MiB, per step and so reaches 64 MiB after about sixteen steps. "tostring" loops only once
// the thrown value is turned into text, after the handler itself has ended.
const std::vector<Script>& Hostile() {
  // Static, so the returned reference stays valid between calls; Fixture copies the list before it
  // adds to it.
  static const std::vector<Script> scripts = {
      {"spin", "function handler(v) { for (;;) {} }"},
      {"recurse", "function f(n) { return f(n + 1) + 1; } function handler(v) { return f(0); }"},
      {"atomics", "function handler(v) { return Atomics.wait(new Int32Array(4), 0, 0, 30000); }"},
      {"sharedwait",
       "function handler(v) { var m = new WebAssembly.Memory({initial: 1, maximum: 1, shared: "
       "true}); return Atomics.wait(new Int32Array(m.buffer), 0, 0, 1e12); }"},
      {"bomb",
       "function handler(v) { _state.keep = _state.keep || []; for (;;) "
       "_state.keep.push(new Uint8Array(4 << 20).fill(1)); }"},
      {"tostring", "function handler(v) { throw { toString: function () { for (;;) {} } }; }"},
  };
  return scripts;
}

std::string Fixture(const std::vector<std::string>& projects) {
  json commands = json::array();
  std::vector<Script> all = Hostile();
  all.push_back(kRemember);
  all.push_back(kPlain);
  for (const Script& s : all) {
    commands.push_back({{"name", s.command},
                        {"tableId", "tanks"},
                        {"paramsScript", s.text},
                        {"params", {{"level", 0}}}});
  }
  json devices = json::array();
  // Driver type and group repeat the constants ConnectDriver uses for its instance; with other
  // values the devices would not map to it.
  for (const char* id : {"t1", "t2", "t3"}) {
    devices.push_back({{"id", id},
                       {"name", std::string("Tank ") + id},
                       {"disable", false},
                       {"off", false},
                       {"device", {{"driver", kDriverType}, {"groupId", kGroup}}}});
  }
  const json table = {{"id", "tanks"},
                      {"name", "Tanks"},
                      {"properties", {{"name", {{"type", "string"}}}}},
                      {"device",
                       {{"driver", kDriverType},
                        {"groupId", kGroup},
                        {"settings", json::object()},
                        {"tags", json::array()},
                        {"commands", commands},
                        {"events", json::array()}}},
                      {"devices", devices}};
  // The access key is made for the first project, so the list must not be empty.
  json fixture = {
      {"accessKeys", json::array({json::parse(testing::PlatformFixtureKey(projects[0]))})},
      {"projects", json::object()}};
  for (const auto& project : projects) {
    // json::array keeps a single table as a list of one, where a plain braced list could be read
    // as the object itself.
    fixture["projects"][project] = {{"tables", json::array({table})}, {"flows", json::array()}};
  }
  return fixture.dump();
}

// Parses without throwing: text that is not JSON gives a discarded value, for which is_array and
// is_object are false.
json Body(const http::testing::ClientResponse& answer) {
  return json::parse(answer.body, nullptr, false);
}

bool Postgres(const std::string& store) { return store == "postgres"; }

// Holds the processes of one test. SetUp leaves the service to the test, because the settings
// differ and one test starts it several times.
class HardeningE2E : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Tests in one process share its id, so the random part separates them. This matters on
    // PostgreSQL, where a project's schema lies in a shared database and not in the test's
    // directory. Process 812 with 40271 gives the project e2e_hard_812_40271_a.
    const std::string suffix =
        std::to_string(::getpid()) + "_" + std::to_string(std::random_device{}() % 100000);
    tag_ = "hard-" + suffix;
    project_a_ = "e2e_hard_" + suffix + "_a";
    project_b_ = "e2e_hard_" + suffix + "_b";
    auto fixture = dir_.Write("fixture.json", Fixture({project_a_, project_b_}));
    platform_ = std::make_unique<Process>(
        PLATFORM_SIM_BINARY,
        std::vector<std::string>{"--fixture", fixture.string(), "--etcd",
                                 testing::RequireEnv("ZOLVEX_TEST_ETCD"), "--grpc-port", "0",
                                 "--admin-port", "0", "--operations-port", "-1", "--metadata",
                                 "e2e=" + tag_});
    ASSERT_TRUE(platform_->WaitForOutput("platform-sim serving", seconds(30)))
        << platform_->Output();
  }

  // Stops the drivers, then the service, then the platform, so the service still has its platform
  // while it shuts down. A test that stopped the service itself is fine, as StopService then
  // returns at once.
  void TearDown() override {
    for (auto& sim : sims_) {
      sim->Signal(SIGTERM);
      sim->Wait(seconds(20));
    }
    StopService();
    if (platform_) {
      platform_->Signal(SIGTERM);
      platform_->Wait(seconds(20));
    }
  }

  // The service on this test's store: one script lane with a one-second limit and a 64 MiB memory
  // limit, batches of at most three devices; `service_extra` lines go under Service.
  void StartService(const std::string& service_extra = "  ScriptTimeLimit: 1000\n") {
    std::string yaml = testing::ConfigYaml(
        testing::TestServers(),
        testing::RecordsConfig{.sqlite_path = (dir_.Path() / "records.db").string(),
                               .platform_tag = tag_,
                               .project = project_a_},
        "driver-e2e-hardening");
    // ConfigYaml writes a SQLite setting, which is swapped for a PostgreSQL one here.
    if (Postgres(GetParam())) {
      // Matches the whole DB line with its indent and newline, so the replacement brings its own.
      // regex_replace returns the text unchanged when nothing matches, so this pattern must keep
      // in step with what ConfigYaml writes.
      static const std::regex db("  DB: \\{[^\n]*\\}\n");
      // Doubled braces are fmt's way to write single ones; the result is one line of nested YAML
      // maps.
      yaml = std::regex_replace(
          yaml, db,
          fmt::format("  DB: {{DBType: postgres, Postgres: {{Host: \"{}\", Port: {}, User: \"{}\", "
                      "Password: \"{}\", DBName: \"{}\", SSLMode: disable}}}}\n",
                      testing::RequireEnv("ZOLVEX_TEST_PG_HOST"),
                      testing::RequireEnv("ZOLVEX_TEST_PG_PORT"),
                      testing::RequireEnv("ZOLVEX_TEST_PG_USER"),
                      testing::RequireEnv("ZOLVEX_TEST_PG_PASSWORD"),
                      testing::RequireEnv("ZOLVEX_TEST_PG_DB")));
    }
    // Appended at the end with a two-space indent, so Service must be the last section of the
    // text. The single script thread makes both projects share a lane, and three devices per batch
    // is the cap that the batch test exceeds with four.
    yaml += "  ScriptThreads: 1\n  ScriptMemoryLimit: 64\n  BatchRunDevices: 3\n" + service_extra;
    auto conf = dir_.Write("config.yaml", yaml);
    driver_ =
        std::make_unique<Process>(DRIVER_BINARY, std::vector<std::string>{"-c", conf.string()});
    // Both ports are read from the output after this line has appeared; before that they are not
    // known.
    ASSERT_TRUE(driver_->WaitForOutput("gRPC服务监听", seconds(60))) << driver_->Output();
    http_port_ = testing::HttpPort(*driver_);
    grpc_port_ = testing::GrpcPort(*driver_);
    ASSERT_GT(http_port_, 0) << driver_->Output();
  }

  // SIGTERM: the service exits 0 within its grace period.
  void StopService() {
    // Nothing to do if the test was skipped before the start or has already stopped the service.
    if (!driver_) return;
    driver_->Signal(SIGTERM);
    EXPECT_EQ(driver_->Wait(seconds(30)), 0) << driver_->Output();
    EXPECT_EQ(driver_->Output().find("ERROR: AddressSanitizer"), std::string::npos);
    // Dropping the process comes last, since the checks above read its output. It also turns the
    // later call from TearDown into a no-op and lets a test start the service again.
    driver_.reset();
  }

  // The group's instance in `project` and a driver process serving it (the project's devices
  // then map to it).
  void ConnectDriver(const std::string& project, const std::string& streams = "start,run,batchRun",
                     const std::vector<std::string>& rules = {}) {
    // The instance has to exist first, because the id it gets here is what the driver process
    // passes as its service id.
    auto created = Call(project, "POST", "/driver/driverInstance",
                        json{{"name", "tanks"},
                             {"groupId", kGroup},
                             {"driverType", kDriverType},
                             {"runMode", "one"},
                             {"distributed", "all"}});
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string instance = Body(created).value("InsertedID", "");
    std::vector<std::string> args = {"--target",      "127.0.0.1:" + std::to_string(grpc_port_),
                                     "--project",     project,
                                     "--driver-id",   kDriverType,
                                     "--service-id",  instance,
                                     "--streams",     streams,
                                     "--heartbeat",   "0",
                                     "--full-payload"};
    // Extra arguments go to driver-sim as they are, for example "--rule run=delay --delay 1500" in
    // the batch test.
    args.insert(args.end(), rules.begin(), rules.end());
    sims_.push_back(std::make_unique<Process>(DRIVER_SIM_BINARY, args));
    Process& sim = *sims_.back();
    // A start request in the driver's output shows that the service has reached this driver, so
    // commands may follow. The streams given must therefore include "start".
    ASSERT_TRUE(Await([&] { return sim.Output().find(" start request=") != std::string::npos; },
                      seconds(20)))
        << sim.Output() << driver_->Output();
  }

  // Polls every 50 ms. The condition is tested before the clock, so it is tried at least once, and
  // one that comes true during the last sleep still counts.
  bool Await(const std::function<bool()>& done, milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      Drain();
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(milliseconds(50));
    }
  }

  // Waits a millisecond for a text that is not expected to appear. The point is the side effect:
  // each Process takes in what its child has printed, so that Output is current for Await's
  // conditions.
  void Drain() {
    // The service is null before StartService and after StopService, so it is skipped then.
    for (Process* p : {driver_.get(), platform_.get()}) {
      if (p != nullptr) p->WaitForOutput("\x01never", milliseconds(1));
    }
    for (auto& sim : sims_) sim->WaitForOutput("\x01never", milliseconds(1));
  }

  // Sends one request in the name of the project with that project's token. If no answer comes,
  // the check fails and a default response is returned, so the caller can still read its fields.
  http::testing::ClientResponse Call(
      const std::string& project, const std::string& method, const std::string& target,
      const json& body = json(), std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::testing::ClientRequest request{.method = method, .target = target};
    request.headers.push_back({"x-request-project", project});
    request.headers.push_back({"Authorization", "Bearer " + testing::ProjectToken(project)});
    for (auto& header : headers) request.headers.push_back(std::move(header));
    // The default json() is null and means a request without a body or content type. An empty
    // object is not null and is sent as {}.
    if (!body.is_null()) {
      request.headers.push_back({"Content-Type", "application/json"});
      request.body = body.dump();
    }
    auto answer = http::testing::Fetch(http_port_, request);
    EXPECT_TRUE(answer) << answer.error().Text();
    return answer ? *answer : http::testing::ClientResponse{};
  }

  // Runs one of the fixture's commands on device t1. The tests read the script's result from
  // params.level of the answer, the same place where the input went in.
  http::testing::ClientResponse Command(const std::string& project, const std::string& name,
                                        const json& level = 1) {
    return Call(
        project, "POST", "/driver/driver/command",
        {{"table", "tanks"}, {"tableData", "t1"}, {"name", name}, {"params", {{"level", level}}}});
  }

  // Opens a channel to the port found by StartService, so the service must be running first. The
  // stub shares ownership of the channel and keeps it alive.
  std::unique_ptr<::driver::DriverService::Stub> Stub() {
    return ::driver::DriverService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(grpc_port_), grpc::InsecureChannelCredentials()));
  }

  // Whether `project` has its store: a file beside the records' (SQLite) or a schema.
  bool HasStore(const std::string& project) {
    // The project's name goes before the extension: project "p1" would have the file
    // records.p1.db.
    if (!Postgres(GetParam())) {
      return std::filesystem::exists(dir_.Path() / ("records." + project + ".db"));
    }
    // With -tA psql prints the bare value, without header or padding.
    const std::string command = fmt::format(
        "PGPASSWORD='{}' psql -h {} -p {} -U {} -d {} -tAc \"SELECT count(*) FROM "
        "information_schema.schemata WHERE schema_name = '{}'\"",
        testing::RequireEnv("ZOLVEX_TEST_PG_PASSWORD"), testing::RequireEnv("ZOLVEX_TEST_PG_HOST"),
        testing::RequireEnv("ZOLVEX_TEST_PG_PORT"), testing::RequireEnv("ZOLVEX_TEST_PG_USER"),
        testing::RequireEnv("ZOLVEX_TEST_PG_DB"), project);
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[64];
      while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
      ::pclose(pipe);
    }
    // Schema names are unique within a database, so the count is 0 or 1 and the first character
    // decides. Empty output counts as no store.
    return out.starts_with("1");
  }

  // Declared first and so destroyed last, after the processes that use its files.
  testing::TempDir dir_;
  std::string tag_;
  std::string project_a_;
  std::string project_b_;
  std::unique_ptr<Process> platform_;
  std::unique_ptr<Process> driver_;
  // One entry per ConnectDriver call, the newest last; the proxy test reads its driver's output
  // through back().
  std::vector<std::unique_ptr<Process>> sims_;
  int http_port_ = 0;
  int grpc_port_ = 0;
};

// Two projects whose commands carry the same script text: what a run in one left in `_state`
// and in the globals is not seen by the other.
TEST_P(HardeningE2E, ProjectsSharingAScriptTextShareNoState) {
  if (Postgres(GetParam())) GTEST_SKIP() << "no store involved";
  StartService();
  ConnectDriver(project_a_);
  ConnectDriver(project_b_);
  // The first run finds nothing kept and answers null; the second answers what the first left.
  // That second step matters: it proves state lasts between runs, so the null from the other
  // project below means separation and not state that is dropped after each run.
  auto first = Command(project_a_, kRemember.command, "pa-secret-4711");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(Body(first)["params"]["level"], nullptr) << first.body;
  auto again = Command(project_a_, kRemember.command, "x");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Body(again)["params"]["level"], "pa-secret-4711") << again.body;
  auto other = Command(project_b_, kRemember.command, "y");
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_EQ(Body(other)["params"]["level"], nullptr) << other.body;
  // Searches the whole body too, in case the secret comes back somewhere other than in the level.
  EXPECT_EQ(other.body.find("pa-secret-4711"), std::string::npos) << other.body;
}

// Each hostile script fails with the script code within the limit, while another project's
// command on the same (only) lane keeps working.
TEST_P(HardeningE2E, HostileScriptsFailWithTheirCodeAndOtherProjectsKeepRunning) {
  if (Postgres(GetParam())) GTEST_SKIP() << "no store involved";
  StartService();
  ConnectDriver(project_a_);
  ConnectDriver(project_b_);
  for (const Script& hostile : Hostile()) {
    SCOPED_TRACE(hostile.command);
    // Command blocks until it is answered, so it needs its own thread. The thread refers to the
    // loop's script, and get() below ends it before the loop moves on.
    auto attack =
        std::async(std::launch::async, [&] { return Command(project_a_, hostile.command); });
    // Gives the script time to take the lane before the other project's command arrives. Against
    // the 1000 ms limit, that command may have to wait around 900 ms for its turn.
    std::this_thread::sleep_for(milliseconds(100));
    auto innocent = Command(project_b_, kPlain.command, 7);
    EXPECT_EQ(innocent.status, 200) << innocent.body;
    EXPECT_EQ(Body(innocent)["params"]["level"], 7) << innocent.body;
    auto failed = attack.get();
    Drain();
    EXPECT_EQ(failed.status, 400) << failed.body;
    // value() falls back to 0, so an answer without a code fails here as well.
    EXPECT_EQ(Body(failed).value("code", 0), 130010035) << failed.body;
  }
  // The memory bomb's interpreter was rebuilt: the service still runs scripts of that project.
  auto after = Command(project_a_, kPlain.command, 3);
  EXPECT_EQ(after.status, 200) << after.body;
}

// SIGTERM while a script runs without a time limit (looping, allocating, looping in its error's
// text): the service exits 0 within its grace period.
TEST_P(HardeningE2E, SigtermDuringAHostileScriptExitsCleanly) {
  if (Postgres(GetParam())) GTEST_SKIP() << "no store involved";
  for (const char* command : {"spin", "bomb", "tostring"}) {
    SCOPED_TRACE(command);
    // This argument replaces the default line, so the setting appears once in the configuration.
    // With no limit, the stop has to end the script. StopService drops the process, so each round
    // starts a new one.
    StartService("  ScriptTimeLimit: 0\n");
    // Uses Fetch directly and not Command, because the stopping service may end the connection
    // without an answer, which Call would count as a failure.
    auto attack = std::async(std::launch::async, [&] {
      http::testing::ClientRequest request{.method = "POST",
                                           .target = "/driver/driver/command",
                                           .body = json{{"table", "tanks"},
                                                        {"tableData", "t1"},
                                                        {"name", command},
                                                        {"params", {{"level", 1}}}}
                                                       .dump()};
      request.headers.push_back({"x-request-project", project_a_});
      request.headers.push_back({"Authorization", "Bearer " + testing::ProjectToken(project_a_)});
      request.headers.push_back({"Content-Type", "application/json"});
      return http::testing::Fetch(http_port_, request);
    });
    // Time for the request to arrive and the script to be running when the stop comes.
    std::this_thread::sleep_for(milliseconds(500));
    StopService();
    // An answer and an error are equally acceptable, so the result is not looked at. The thread
    // must still end in this round, because it reads http_port_ and the next StartService writes
    // it.
    attack.wait();
  }
}

// The forwarded request keeps its headers but not the caller's credentials.
TEST_P(HardeningE2E, TheHttpProxyForwardsNoCredentials) {
  if (Postgres(GetParam())) GTEST_SKIP() << "no store involved";
  StartService();
  ConnectDriver(project_a_, "start,httpProxy");
  // Credentials enter in four places: the token in the query, the Authorization header added by
  // Call, a cookie, and a proxy-authorization header in lower case. X-Trace-Me is the counterpart
  // that has to get through.
  auto answer =
      Call(project_a_, "POST",
           std::string("/driver/driver/httpProxy?groupId=") + kGroup + "&type=get&token=secret-q",
           json{{"q", 1}},
           {{"Cookie", "session=secret-c"},
            {"proxy-authorization", "Basic secret-p"},
            {"X-Trace-Me", "kept"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  Process& sim = *sims_.back();
  ASSERT_TRUE(
      Await([&] { return sim.Output().find(" headers=") != std::string::npos; }, seconds(10)))
      << sim.Output();
  std::smatch match;
  // The group takes everything between "headers=" and the last " payload=" on the same line, so
  // spaces inside the header JSON do not cut it short.
  static const std::regex line(" httpProxy request=[^ ]+ headers=([^\n]*) payload=");
  ASSERT_TRUE(std::regex_search(sim.Output(), match, line)) << sim.Output();
  const json headers = json::parse(match[1].str(), nullptr, false);
  ASSERT_TRUE(headers.is_object()) << match[1];
  for (const auto& [name, values] : headers.items()) {
    // Header names ignore case, so they are compared in lower case.
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    EXPECT_NE(lower, "authorization");
    EXPECT_NE(lower, "cookie");
    EXPECT_NE(lower, "proxy-authorization");
  }
  // The dump covers names and values together, which also finds a secret moved under another
  // header. "Bearer" stands for the token Call sent.
  const std::string text = headers.dump();
  for (const char* secret : {"secret-c", "secret-p", "secret-q", "Bearer"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  // Without this check an empty set of headers would pass all the checks above.
  EXPECT_NE(text.find("kept"), std::string::npos) << text;
}

// Anonymous driver-side calls for a project that has no store create none; Event checks its
// project id like the others.
TEST_P(HardeningE2E, DriverSideCallsCreateNoStore) {
  StartService();
  auto stub = Stub();
  // substr(9) cuts off "e2e_hard_", so e2e_hard_812_40271_a becomes e2e_nostore_812_40271_a. The
  // name has the form of a real project, but no instance is created for it.
  const std::string nobody = "e2e_nostore_" + project_a_.substr(9);
  struct Case {
    const char* name;
    // The loop supplies a new context and response for each case, as a ClientContext serves one
    // call. The lambdas refer to locals of this test and must not outlive it.
    std::function<grpc::Status(grpc::ClientContext&, ::driver::Response&)> call;
  };
  const std::string line = R"({"serialNo": "s1", "status": "success", "desc": "d"})";
  const std::string event = R"({"table": "tanks", "id": "t1", "eventId": "e1", "data": {}})";
  auto request = [](const std::string& project, const std::string& data) {
    ::driver::Request r;
    r.set_project(project);
    r.set_data(data);
    return r;
  };
  const std::vector<Case> cases = {
      {"CommandLog",
       [&](grpc::ClientContext& c, ::driver::Response& r) {
         return stub->CommandLog(&c, request(nobody, line), &r);
       }},
      {"Event", [&](grpc::ClientContext& c,
                    ::driver::Response& r) { return stub->Event(&c, request(nobody, event), &r); }},
      {"Event with a path for a project",
       [&](grpc::ClientContext& c, ::driver::Response& r) {
         return stub->Event(&c, request("../../x", event), &r);
       }},
      {"UpdateTableData with a path for a project",
       [&](grpc::ClientContext& c, ::driver::Response& r) {
         return stub->UpdateTableData(
             &c, request("../x", R"({"table": "tanks", "id": "t1", "data": {}})"), &r);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + seconds(20));
    ::driver::Response response;
    grpc::Status status = c.call(context, response);
    // Either a failed gRPC status or a false response status is a refusal; the case fails when
    // both report success.
    EXPECT_FALSE(status.ok() && response.status()) << response.info();
  }
  // Checked after all the cases, so a store made by any of them would show up.
  EXPECT_FALSE(HasStore(nobody));
  // HasStore's naming gives this file for a project "x", the last part of both path-like ids.
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "records.x.db"));

  // A project that has its store (an instance made it) takes its status lines.
  auto created = Call(project_a_, "POST", "/driver/driverInstance",
                      json{{"name", "n"},
                           {"groupId", kGroup},
                           {"driverType", kDriverType},
                           {"runMode", "one"},
                           {"distributed", "all"}});
  ASSERT_EQ(created.status, 200) << created.body;
  // The instance must have made the store, or the accepted call below would prove nothing.
  ASSERT_TRUE(HasStore(project_a_));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + seconds(20));
  ::driver::Response response;
  // The very line refused for the project without a store is accepted here, so its content was not
  // the reason for the refusal.
  grpc::Status status = stub->CommandLog(&context, request(project_a_, line), &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(response.status()) << response.info();
}

// Progress and cancel answer only the project that started the batch; a batch longer than the cap
// or naming ids that are not records of the table is refused before anything is recorded.
TEST_P(HardeningE2E, BatchesAreCappedCheckedConfinedAndCancellable) {
  StartService();
  // Each run takes 1.5 s, so three devices in turn need about 4.5 s, which leaves room for the
  // calls made before the cancel.
  ConnectDriver(project_a_, "start,run,batchRun", {"--rule", "run=delay", "--delay", "1500"});
  auto batch = [&](const std::string& project, const json& ids, const char* type) {
    return Call(project, "POST", "/driver/driver/batchRun",
                {{"tableId", "tanks"},
                 {"tableDataIds", ids},
                 {"type", type},
                 {"command", {{"name", "plain"}, {"params", {{"level", 1}}}}}});
  };
  struct Refused {
    const char* name;
    json ids;
    int code;
  };
  // The first list names t1 twice: four entries for three devices, so the cap counts entries. The
  // second list has exactly three entries and passes the cap, which leaves the unknown ids as the
  // reason for its refusal.
  const std::vector<Refused> refused = {
      {"over the cap", json::array({"t1", "t2", "t3", "t1"}), 130010057},
      {"ids not in the table", json::array({"t1", "nope-1", "nope-2"}), 130010058},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    auto answer = batch(project_a_, r.ids, "async");
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(Body(answer).value("code", 0), r.code) << answer.body;
  }
  // Nothing was recorded for the refused batches.
  auto instructs = Call(project_a_, "GET", "/driver/instruct");
  EXPECT_EQ(instructs.status, 200) << instructs.body;
  // The project has run nothing else so far, so the list must be exactly empty.
  EXPECT_EQ(Body(instructs), json::array()) << instructs.body;

  // A sync batch over three slow devices, cancelled while the first runs.
  auto accepted = batch(project_a_, json::array({"t1", "t2", "t3"}), "sync");
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  // The answer is a bare JSON string, the id of the batch.
  const std::string id = Body(accepted).get<std::string>();
  const std::string cancel = "/driver/driver/batchRun/" + id + "/cancel";
  const std::string progress = "/driver/driver/batchRunLog/" + id;
  // Another project neither reads nor cancels it.
  EXPECT_EQ(Body(Call(project_b_, "GET", progress)), json::object());
  // Comes before the owner's cancel, while the batch is still there to be cancelled. Reading as a
  // stranger gives an empty object, but cancelling is an error.
  auto foreign = Call(project_b_, "POST", cancel);
  EXPECT_EQ(foreign.status, 400) << foreign.body;
  EXPECT_EQ(Body(foreign).value("code", 0), 100030002) << foreign.body;
  auto cancelled = Call(project_a_, "POST", cancel);
  EXPECT_EQ(cancelled.status, 200) << cancelled.body;
  json seen;
  // Cancelled devices get an entry too, so the progress reaches three even though not all of them
  // ran. seen is captured by reference and keeps the last reading for the message and the checks
  // below.
  ASSERT_TRUE(Await(
      [&] {
        seen = Body(Call(project_a_, "GET", progress));
        return seen.is_object() && seen.size() == 3;
      },
      seconds(30)))
      << seen.dump();
  // The first device is left out of these checks, because it was already running when the cancel
  // came.
  EXPECT_EQ(seen["t3"], "批量执行已取消") << seen.dump();
  EXPECT_EQ(seen["t2"], "批量执行已取消") << seen.dump();
}

// Store failures answer their code and a generic message; the database's text goes to the log.
// Deleting or updating by id where the table does not exist yet is not found.
TEST_P(HardeningE2E, StoreErrorsAnswerNoDatabaseText) {
  StartService();
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    json body;
    int code;
  };
  // No instance is created for the second project in this test, so the tables these calls need do
  // not exist there.
  const std::vector<Case> cases = {
      {"delete in a project without the table", "DELETE", "/driver/instruct/abc", json(),
       100030002},
      {"update in a project without the table", "PATCH", "/driver/instruct/abc",
       json{{"time", "2024-03-05 14:07:09"}}, 100030002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = Call(project_b_, c.method, c.target, c.body);
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(Body(answer).value("code", 0), c.code) << answer.body;
    // This name would turn up in the answer if the database's own message were passed on.
    EXPECT_EQ(answer.body.find("driver_instruct"), std::string::npos) << answer.body;
  }
  // A condition on a column the table does not have fails in the database.
  ASSERT_EQ(Call(project_a_, "POST", "/driver/driverInstance",
                 json{{"name", "n"},
                      {"groupId", kGroup},
                      {"driverType", kDriverType},
                      {"runMode", "one"},
                      {"distributed", "all"}})
                .status,
            200);
  auto failed = Call(project_a_, "GET",
                     "/driver/driverInstance?query=" +
                         testing::UrlEncode(json{{"filter", {{"nosuchcolumn", 1}}}}.dump()));
  EXPECT_GE(failed.status, 400) << failed.body;
  EXPECT_EQ(Body(failed).value("message", ""), "数据库操作失败") << failed.body;
  // The unknown column from the filter, and words that a database error or its SQL could carry
  // into the answer.
  for (const char* part : {"nosuchcolumn", "driver_instance", "SELECT", "sqlite", "column"}) {
    EXPECT_EQ(failed.body.find(part), std::string::npos) << part << " in " << failed.body;
  }
  // The detail must still reach the log, where the failure can be traced. The wait allows for a
  // line that is written after the answer was sent.
  EXPECT_TRUE(driver_->WaitForOutput("nosuchcolumn", seconds(10))) << "not logged";
}

// A plan renamed onto another plan's name is refused; a duration is read back as stored and one
// outside the sane range is refused.
TEST_P(HardeningE2E, PlansKeepTheirNamesAndSaneDurations) {
  StartService();
  auto plan = [](const char* name, json duration) {
    return json{{"name", name},
                {"cycle", 1},
                {"cycle_type", "day"},
                {"time_config", {{"hms", "03:00:00"}}},
                {"duration", duration}};
  };
  ASSERT_EQ(Call(project_a_, "POST", "/driver/cleancycle", plan("first", 30)).status, 200);
  // 36500 is accepted while 36501 is refused below, so these two values mark the upper edge of the
  // range.
  ASSERT_EQ(Call(project_a_, "POST", "/driver/cleancycle", plan("second", 36500)).status, 200);
  // Sends a valid duration, which leaves the name already taken by the first plan as the reason
  // for the refusal.
  auto renamed = Call(project_a_, "PATCH", "/driver/cleancycle/second", plan("first", 30));
  EXPECT_EQ(renamed.status, 400) << renamed.body;
  EXPECT_EQ(Body(renamed).value("code", 0), 130060009) << renamed.body;
  // A huge value that still fits a signed 64-bit integer, a negative one, and the first one above
  // the range.
  for (const json& duration : {json(1000000000000000000LL), json(-5), json(36501)}) {
    SCOPED_TRACE(duration.dump());
    auto created = Call(project_a_, "POST", "/driver/cleancycle", plan("third", duration));
    // "third" is a new name and the update below keeps the plan's own name, so in both calls the
    // duration is what is wrong.
    EXPECT_EQ(created.status, 400) << created.body;
    EXPECT_EQ(Body(created).value("code", 0), 130060007) << created.body;
    auto changed = Call(project_a_, "PATCH", "/driver/cleancycle/first", plan("first", duration));
    EXPECT_EQ(changed.status, 400) << changed.body;
  }
  // The refused rename must have left the second plan in place under its old name, with its
  // duration unchanged.
  auto second = Body(Call(project_a_, "GET", "/driver/cleancycle/second"));
  EXPECT_EQ(second.value("duration", 0), 36500) << second.dump();
  auto listed = Body(Call(project_a_, "GET", "/driver/cleancycle"));
  ASSERT_TRUE(listed.is_array()) << listed.dump();
  // Two plans remain: none of the three attempts to create "third" stored anything.
  EXPECT_EQ(listed.size(), 2u) << listed.dump();
}

// A full replacement without "createTime" keeps the stored creation time.
TEST_P(HardeningE2E, AReplacedInstanceKeepsItsCreationTime) {
  StartService();
  auto created = Call(project_a_, "POST", "/driver/driverInstance",
                      json{{"name", "one"},
                           {"groupId", kGroup},
                           {"driverType", kDriverType},
                           {"runMode", "one"},
                           {"distributed", "all"}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = Body(created).value("InsertedID", "");
  const std::string path = "/driver/driverInstance/" + id;
  // Read through the listing (reading one by id also joins its creator's user record).
  auto read = [&] {
    json items =
        Body(Call(project_a_, "GET",
                  "/driver/driverInstance?query=" +
                      testing::UrlEncode(json{{"filter", {{"id", id}}},
                                              {"project", {{"name", 1}, {"createTime", 1}}}}
                                             .dump())));
    // The filter is by id, so one item is expected. Anything else becomes an empty object, which
    // the check of the creation time then catches.
    return items.is_array() && items.size() == 1 ? items[0] : json::object();
  };
  const json before = read();
  // The time must not be empty at the start; otherwise two missing times would compare equal at
  // the end and prove nothing.
  ASSERT_FALSE(before.value("createTime", "").empty()) << before.dump();
  // The new name is there to show that the replacement took place, since an ignored request would
  // keep the creation time as well.
  auto replaced = Call(project_a_, "PUT", path,
                       json{{"name", "renamed"},
                            {"groupId", kGroup},
                            {"driverType", kDriverType},
                            {"runMode", "one"},
                            {"distributed", "all"}});
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  const json after = read();
  EXPECT_EQ(after.value("name", ""), "renamed") << after.dump();
  EXPECT_EQ(after.value("createTime", ""), before.value("createTime", "")) << after.dump();
}

// The generator appends the store's name to each test's name. GoogleTest allows only letters,
// digits and underscores there, so a new store's name must keep to them.
INSTANTIATE_TEST_SUITE_P(Stores, HardeningE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace zolvex
