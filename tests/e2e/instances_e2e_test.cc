// Driver instances with the binary, platform-sim (platform and operations service) and driver-sim
// processes: instances created over HTTP, connecting processes getting their share of the group's
// tables, the reload route and the auto reload.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "common/json.h"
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

// The fixture's group: driver "modbus", two tables (a1 with one powered-off device of two, a2).
constexpr const char* kGroup = "64a0000000000000000000c1";
constexpr const char* kTableA1 = "64a0000000000000000000a1";
// ChangeDevice edits this device. It is the one device of table a1 that is sent, so the auto
// reload test finds it at index 0.
constexpr const char* kDeviceD1 = "64a0000000000000000000d1";

// SOURCE_DIR is fixed at compile time, so the fixture and key paths do not depend on the working
// directory of the test run.
std::string SourceFile(const std::string& path) { return std::string(SOURCE_DIR) + "/" + path; }

// Starts platform-sim first, because its operations port and tag go into the driver's
// configuration, then the driver; each test adds its own driver-sim processes. Members are
// destroyed in reverse order, so the handles of both processes go before dir_, which holds the
// driver's configuration and database.
class InstancesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const testing::Servers servers = testing::TestServers();
    // A registry tag of this test's own, so that the service talks to this platform-sim only.
    tag_ = "inst" + std::to_string(std::random_device{}() % 1000000000);
    // The ports are given as 0 and the real ones are read from the output below, so concurrent
    // runs do not compete for fixed numbers.
    sim_ = std::make_unique<Process>(
        PLATFORM_SIM_BINARY,
        std::vector<std::string>{"--fixture", SourceFile("configs/platform-fixture.json"), "--etcd",
                                 servers.etcd, "--grpc-port", "0", "--admin-port", "0",
                                 "--operations-port", "0", "--operations-public-key",
                                 SourceFile("configs/operation-dev.pub.pem"), "--metadata",
                                 "e2e=" + tag_});
    // The port line is parsed from the output right after this wait. A failed ASSERT in SetUp
    // leaves SetUp and makes gtest skip the test body.
    ASSERT_TRUE(sim_->WaitForOutput("platform-sim serving", seconds(20))) << sim_->Output();
    std::smatch match;
    // Group 1 is the admin port, used by ChangeDevice; group 2 is the operations port, used only
    // in the driver's configuration.
    static const std::regex ports("admin on port ([0-9]+), operations service on port ([0-9]+)");
    ASSERT_TRUE(std::regex_search(sim_->Output(), match, ports)) << sim_->Output();
    admin_port_ = std::stoi(match[1]);
    const std::string ops_port = match[2];

    // The metadata value must equal the tag given to platform-sim as "e2e=<tag>". The indentation
    // inside these strings is part of the YAML and places API and Operation at the same level.
    std::string config = testing::ConfigYaml(servers, "driver",
                                             "  API:\n"
                                             "    Type: tenant\n"
                                             "    AK: zolvex-dev-tenant-ak\n"
                                             "    SK: zolvex-dev-tenant-sk\n"
                                             "    Metadata: {e2e: " +
                                                 tag_ +
                                                 "}\n"
                                                 "  Operation:\n"
                                                 "    Address: http://127.0.0.1:" +
                                                 ops_port +
                                                 "\n"
                                                 "    PrivateKey: " +
                                                 SourceFile("configs/operation-dev.pem") + "\n");
    // The records live in a file of this test (one database for every pooled connection).
    const std::string memory = "Path: \":memory:\"";
    // This needs ConfigYaml to have written exactly this text: if find returned npos, replace
    // would throw std::out_of_range.
    config.replace(config.find(memory), memory.size(),
                   "Path: \"" + (dir_.Path() / "driver.db").string() + "\"");
    auto conf = dir_.Write("config.yaml", config);
    driver_ =
        std::make_unique<Process>(DRIVER_BINARY, std::vector<std::string>{"-c", conf.string()});
    // Both listening ports are taken from the driver's output, so they are read only after this
    // wait.
    ASSERT_TRUE(driver_->WaitForOutput("gRPC服务监听", seconds(30))) << driver_->Output();
    http_port_ = testing::HttpPort(*driver_);
    grpc_port_ = testing::GrpcPort(*driver_);
    ASSERT_GT(http_port_, 0);
    token_ = testing::ProjectToken("default");
  }

  // A null body, the default, sends neither a body nor a content type, whereas json::object()
  // would send "{}". A transport failure is recorded as a test failure and the caller goes on with
  // an empty response.
  http::testing::ClientResponse Call(const std::string& method, const std::string& target,
                                     const json& body = json()) {
    http::testing::ClientRequest request;
    request.method = method;
    request.target = target;
    request.headers.push_back({"Authorization", "Bearer " + token_});
    if (!body.is_null()) {
      request.headers.push_back({"Content-Type", "application/json"});
      request.body = body.dump();
    }
    auto answer = http::testing::Fetch(http_port_, request);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().Text());
    return answer ? *answer : http::testing::ClientResponse{};
  }

  // The update overwrites groupId and driverType, so a caller cannot choose another group here;
  // everything else comes from the form. The result is the new instance's id, or an empty string
  // if the answer object has no InsertedID.
  std::string CreateInstance(json form) {
    form.update({{"groupId", kGroup}, {"driverType", "modbus"}});
    auto answer = Call("POST", "/driver/driverInstance", form);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json::parse(answer.body, nullptr, false).value("InsertedID", "");
  }

  // Takes an id returned by CreateInstance as the service id, which decides the instance the
  // process runs as. Needs grpc_port_, so SetUp must have finished.
  std::unique_ptr<Process> StartSim(const std::string& service_id) {
    return std::make_unique<Process>(
        DRIVER_SIM_BINARY,
        std::vector<std::string>{"--target", "127.0.0.1:" + std::to_string(grpc_port_),
                                 "--driver-id", "modbus", "--service-id", service_id, "--streams",
                                 "start", "--full-payload"});
  }

  // The start configurations a driver-sim printed, oldest first.
  static std::vector<json> Configs(const Process& sim) {
    // The whole output is parsed again on each call, so the list grows as the sim prints. Callers
    // keep its size as a mark and later ask WaitForConfigs for more than that.
    std::vector<json> out;
    // The dot does not match a line break, so the greedy group runs to the last closing brace of
    // the same line and takes in nested objects.
    static const std::regex line(" start request=[^ ]+ payload=(\\{.*\\})");
    const std::string& text = sim.Output();
    // The iterators point into the text, so the string has to stay alive and unchanged for the
    // whole loop.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line);
         it != std::sregex_iterator(); ++it) {
      // Parsing without exceptions turns a broken payload into a discarded value, which still
      // counts as one configuration.
      out.push_back(json::parse((*it)[1].str(), nullptr, false));
    }
    return out;
  }
  // Waits (bounded) until the sim has printed more than `seen` configurations.
  static bool WaitForConfigs(Process& sim, std::size_t seen, milliseconds limit) {
    // The deadline is checked only between turns of up to 200 ms, so a limit of 3 s means about 15
    // turns and may be overrun by one of them.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      // The sim is not expected to print this text, so the call serves as a pause of 200 ms before
      // the configurations are counted again.
      sim.WaitForOutput("\x01never", milliseconds(200));
      if (Configs(sim).size() > seen) return true;
    }
    return false;
  }
  // Keeps the order in which the tables were sent, and the tests compare whole vectors, so order
  // matters too. The configuration must contain "tables": operator[] on a const json does not add
  // a missing key.
  static std::vector<std::string> TableIds(const json& config) {
    std::vector<std::string> ids;
    for (const auto& table : config["tables"]) ids.push_back(table["id"]);
    return ids;
  }

  // Goes to platform-sim's admin port, not to the driver, so the driver is not told of the change
  // by this request. The data holds just the fields to change.
  json ChangeDevice(const json& data) {
    auto answer = http::testing::Fetch(
        admin_port_,
        {.method = "POST",
         .target = "/admin/data",
         .headers = {{"Content-Type", "application/json"}},
         .body =
             json({{"project", "default"}, {"table", kTableA1}, {"id", kDeviceD1}, {"data", data}})
                 .dump()});
    EXPECT_TRUE(answer && answer->status == 200);
    return answer ? json::parse(answer->body, nullptr, false) : json();
  }

  testing::TempDir dir_;
  std::string tag_;
  std::unique_ptr<Process> sim_;
  std::unique_ptr<Process> driver_;
  int admin_port_ = 0;
  int http_port_ = 0;
  int grpc_port_ = 0;
  std::string token_;
};

TEST_F(InstancesE2E, ConnectingProcessesGetTheirShareAndADisabledOneNoTables) {
  const std::string head = CreateInstance({{"name", "head"},
                                           {"runMode", "cluster"},
                                           {"distributed", "average"},
                                           {"device", {{"settings", {{"port", 502}}}}}});
  // The instance has no device settings of its own; only head carries the port 502 that is checked
  // further down.
  const std::string node =
      CreateInstance({{"name", "node"}, {"runMode", "node"}, {"distributed", "average"}});
  const std::string off = CreateInstance(
      {{"name", "off"}, {"runMode", "node"}, {"distributed", "average"}, {"disable", true}});
  ASSERT_FALSE(head.empty());
  // A bad body answers with the field of the failed check.
  auto refused = Call("POST", "/driver/driverInstance",
                      {{"name", "x"}, {"driverType", "modbus"}, {"runMode", "One"}});
  // This request uses Call directly because CreateInstance expects a 200.
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json::parse(refused.body).value("code", 0), 130030009) << refused.body;
  auto listing =
      Call("GET", "/driver/driverInstance?query=" + std::string("%7B%22withCount%22%3Atrue%7D"));
  // The query is {"withCount":true} in URL encoding. The count of 3 stands for head, node and off,
  // so the refused instance was not stored.
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.Header("Count"), "3");

  // Head has to be alone until its configuration has been checked; node is started only
  // afterwards, since it takes over one of the tables.
  auto sim_head = StartSim(head);
  ASSERT_TRUE(WaitForConfigs(*sim_head, 0, seconds(20))) << driver_->Output();
  // Alone, the head serves both tables; the powered-off device is not sent.
  json alone = Configs(*sim_head).back();
  EXPECT_EQ(TableIds(alone), (std::vector<std::string>{kTableA1, "64a0000000000000000000a2"}));
  EXPECT_EQ(alone["tables"][0]["devices"].size(), 1u);
  EXPECT_EQ(alone["device"]["settings"]["port"], 502);

  auto sim_node = StartSim(node);
  auto sim_off = StartSim(off);
  ASSERT_TRUE(WaitForConfigs(*sim_node, 0, seconds(20))) << driver_->Output();
  ASSERT_TRUE(WaitForConfigs(*sim_off, 0, seconds(20))) << driver_->Output();
  // The reload route pushes the group's configuration once more, to all three.
  std::size_t seen_head = Configs(*sim_head).size();
  // The marks are taken before the reload, so configurations that arrived while node and off were
  // joining do not satisfy the waits below.
  std::size_t seen_node = Configs(*sim_node).size();
  auto reloaded = Call("POST", std::string("/driver/driver/") + kGroup + "/change/config");
  ASSERT_EQ(reloaded.status, 200) << reloaded.body;
  EXPECT_EQ(reloaded.body, R"({"status":"OK"})");
  ASSERT_TRUE(WaitForConfigs(*sim_head, seen_head, seconds(10)));
  ASSERT_TRUE(WaitForConfigs(*sim_node, seen_node, seconds(10)));
  // Two tables averaged over two enabled processes make one each: a1 for head and a2 for node. The
  // disabled process does not count as a sharer.
  EXPECT_EQ(TableIds(Configs(*sim_head).back()), std::vector<std::string>{kTableA1});
  EXPECT_EQ(TableIds(Configs(*sim_node).back()),
            std::vector<std::string>{"64a0000000000000000000a2"});
  // The disabled process is sent the group's device configuration without tables.
  json disabled = Configs(*sim_off).back();
  EXPECT_EQ(disabled["tables"], json::array());
  EXPECT_EQ(disabled["disable"], true);
  // Off was created without device settings, so this 502 can only come from head's.
  EXPECT_EQ(disabled["device"]["settings"]["port"], 502);

  // A group nobody serves answers 130030027.
  auto unknown = Call("POST", "/driver/driver/nogroup/change/config");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(json::parse(unknown.body).value("code", 0), 130030027) << unknown.body;
}

TEST_F(InstancesE2E, AutoReloadSendsOnlyAfterTheDevicesChangedAndFiveFieldsFail) {
  // The expression has six fields, the first one being seconds, so it fires every second.
  const std::string head =
      CreateInstance({{"name", "auto"},
                      {"runMode", "one"},
                      {"distributed", "all"},
                      {"autoReload", {{"enable", true}, {"cronExpression", "* * * * * *"}}}});
  auto sim = StartSim(head);
  ASSERT_TRUE(WaitForConfigs(*sim, 0, seconds(20))) << driver_->Output();
  // Ticks every second find nothing changed: nothing more is sent.
  const std::size_t seen = Configs(*sim).size();
  // The expected result is the timeout, so a good run spends the full 3 s here, enough for about
  // three ticks.
  EXPECT_FALSE(WaitForConfigs(*sim, seen, seconds(3)));
  ChangeDevice({{"name", "1号电表(改名)"}});
  // The mark from before the quiet period still holds, because the wait above showed that nothing
  // arrived in between.
  ASSERT_TRUE(WaitForConfigs(*sim, seen, seconds(10))) << driver_->Output();
  EXPECT_EQ(Configs(*sim).back()["tables"][0]["devices"][0]["name"], "1号电表(改名)");

  // A five-field expression fails the reload, and nothing is sent.
  auto patched = Call("PATCH", "/driver/driverInstance/" + head,
                      {{"autoReload", {{"enable", true}, {"cronExpression", "* * * * *"}}}});
  // The patch is accepted although the expression is bad; the error only appears when the reload
  // route is called.
  ASSERT_EQ(patched.status, 200) << patched.body;
  // Counted after the patch, so that only a configuration sent from here on would break the last
  // check.
  const std::size_t before = Configs(*sim).size();
  auto failed = Call("POST", std::string("/driver/driver/") + kGroup + "/change/config");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(json::parse(failed.body).value("code", 0), 130010050) << failed.body;
  EXPECT_FALSE(WaitForConfigs(*sim, before, seconds(2)));
}

// Debug data and forwarded HTTP requests reach the group's instance and come back with its answer;
// callers waiting on a driver that never answers are answered when the service stops.
TEST_F(InstancesE2E, PassThroughReachesTheGroupsInstanceAndWaitersEndAtTheStop) {
  const std::string head =
      CreateInstance({{"name", "pass"}, {"runMode", "cluster"}, {"distributed", "average"}});
  ASSERT_FALSE(head.empty());
  // Both processes of this test run as the same instance and differ only in their rule. The
  // "start" stream is left out, so Configs is of no use here.
  auto sim = [&](const std::string& rule) {
    return std::make_unique<Process>(
        DRIVER_SIM_BINARY,
        std::vector<std::string>{"--target", "127.0.0.1:" + std::to_string(grpc_port_),
                                 "--driver-id", "modbus", "--service-id", head, "--streams",
                                 "debug,httpProxy", "--rule", rule, "--heartbeat", "0.3"});
  };
  auto echo = sim("echo");
  ASSERT_TRUE(echo->WaitForOutput("heartbeat SERVING", seconds(20))) << echo->Output();

  // The expected part is searched for anywhere in the body, so one field covers both an echoed
  // payload and an error code.
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    int status;
    std::string answer_part;
  };
  const std::vector<Case> cases = {
      {"debug data", std::string("/driver/driver/") + kGroup + "/debug", R"({"probe":1})", 200,
       R"({"probe":1})"},
      {"a forwarded request",
       std::string("/driver/driver/httpProxy?groupId=") + kGroup + "&type=get", R"({"q":2})", 200,
       R"({"q":2})"},
      {"debug for a group without instances", "/driver/driver/nogroup/debug", "x", 400,
       "130030027"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built by hand because Call would send the body as JSON, and "x" has to arrive as it is.
    http::testing::ClientRequest request{.method = "POST", .target = c.target, .body = c.body};
    request.headers.push_back({"Authorization", "Bearer " + token_});
    auto answer = http::testing::Fetch(http_port_, request);
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(answer->status, c.status) << answer->body;
    EXPECT_NE(answer->body.find(c.answer_part), std::string::npos) << answer->body;
  }

  // The platform-facing gRPC method, with a project token.
  auto stub = ::driver::DriverService::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(grpc_port_), grpc::InsecureChannelCredentials()));
  // A ClientContext serves one call only, so each call makes its own, with a deadline counted from
  // that moment. The token goes without the "Bearer " prefix that the HTTP calls use.
  auto proxy = [&](std::chrono::seconds limit, ::api::Response& response) {
    ::driver::ClientHttpProxyRequest request;
    request.set_groupid(kGroup);
    request.set_type("get");
    request.set_data(R"({"g":3})");
    grpc::ClientContext context;
    context.AddMetadata("authorization", token_);
    context.AddMetadata("x-request-project", "default");
    context.set_deadline(std::chrono::system_clock::now() + limit);
    return stub->HttpProxy(&context, request, &response);
  };
  ::api::Response answered;
  grpc::Status status = proxy(seconds(10), answered);
  ASSERT_TRUE(status.ok()) << status.error_message();
  // There are two levels of success: the gRPC status says that the call completed, this field says
  // that the request was carried out.
  EXPECT_TRUE(answered.status()) << answered.info();
  EXPECT_EQ(answered.result(), R"({"g":3})");

  // The same process restarted with a rule of never answering: callers wait until the stop.
  echo->Signal(SIGTERM);
  // The echoing process must be gone before its successor starts under the same service id, or it
  // might still answer the waiters.
  echo->Wait(seconds(20));
  auto silent = sim("never");
  ASSERT_TRUE(silent->WaitForOutput("heartbeat SERVING", seconds(20))) << silent->Output();
  // The explicit async policy starts a thread at once; a deferred task would never report the
  // timeout checked below. If an ASSERT leaves the test early, the future's destructor still
  // blocks until the call ends.
  auto grpc_waiter = std::async(std::launch::async, [&] {
    ::api::Response response;
    // The deadline of 60 s lies well beyond the 2 s pause and the 20 s wait after the stop, so an
    // expired deadline cannot pass for an answer to the stop.
    grpc::Status status = proxy(seconds(60), response);
    return status.ok() && response.status();
  });
  auto http_waiter = std::async(std::launch::async, [&] {
    http::testing::ClientRequest request{
        .method = "POST",
        .target = std::string("/driver/driver/") + kGroup + "/debug",
        .body = "x"};
    request.headers.push_back({"Authorization", "Bearer " + token_});
    auto answer = http::testing::Fetch(http_port_, request);
    // A failed transport gives 0, which fails the check for 400 or more: the waiter must get a
    // real HTTP answer, not a dropped connection.
    return answer ? answer->status : 0;
  });
  std::this_thread::sleep_for(seconds(2));
  // Waiting for zero seconds only polls: a timeout here means that the call is still pending
  // before the stop.
  ASSERT_EQ(grpc_waiter.wait_for(seconds(0)), std::future_status::timeout);
  ASSERT_EQ(http_waiter.wait_for(seconds(0)), std::future_status::timeout);
  driver_->Signal(SIGTERM);
  ASSERT_EQ(grpc_waiter.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_FALSE(grpc_waiter.get()) << "a waiting call ended as a success";
  ASSERT_EQ(http_waiter.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_GE(http_waiter.get(), 400);
  EXPECT_EQ(driver_->Wait(seconds(20)), 0) << driver_->Output();
  // A sanitizer report fails the test by its text as well, whatever the exit code was.
  EXPECT_EQ(driver_->Output().find("ERROR: AddressSanitizer"), std::string::npos);
  silent->Signal(SIGTERM);
  silent->Wait(seconds(20));
}

// A process that has stopped reading: forwarded requests queue up to the stream's bound (16 MiB);
// one more is refused at once as "driver busy" instead of growing the queue.
TEST_F(InstancesE2E, ADriverThatDoesNotReadGetsNoMoreThanItsQueueHolds) {
  const std::string head =
      CreateInstance({{"name", "deaf"}, {"runMode", "cluster"}, {"distributed", "average"}});
  ASSERT_FALSE(head.empty());
  Process deaf(DRIVER_SIM_BINARY,
               {"--target", "127.0.0.1:" + std::to_string(grpc_port_), "--driver-id", "modbus",
                "--service-id", head, "--streams", "httpProxy", "--no-read", "--heartbeat", "0.3"});
  ASSERT_TRUE(deaf.WaitForOutput("heartbeat SERVING", seconds(20))) << deaf.Output();

  const std::string target = std::string("/driver/driver/httpProxy?groupId=") + kGroup + "&type=x";
  // Called from several threads at once, so it only reads the fixture's members and the target.
  auto forward = [&] {
    http::testing::ClientRequest request{
        .method = "POST", .target = target, .body = std::string(3 * 1024 * 1024, 'b')};
    request.headers.push_back({"Authorization", "Bearer " + token_});
    auto answer = http::testing::Fetch(http_port_, request);
    return answer ? *answer : http::testing::ClientResponse{};
  };
  // 3 MiB each: the first one's write stalls, five more fill the 16 MiB queue.
  std::vector<std::future<http::testing::ClientResponse>> waiting;
  // Five queued bodies take 15 of the 16 MiB, so a seventh request of 3 MiB would bring the queue
  // to 18 MiB and has to be refused.
  for (int i = 0; i < 6; ++i) waiting.push_back(std::async(std::launch::async, forward));
  // Gives the six requests time to reach the queue; if the next one overtook them, it would be
  // queued and wait instead.
  std::this_thread::sleep_for(seconds(3));
  auto refused = forward();
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("130010070"), std::string::npos) << refused.body;
  // The stop answers the queued ones.
  driver_->Signal(SIGTERM);
  for (auto& request : waiting) {
    ASSERT_EQ(request.wait_for(seconds(30)), std::future_status::ready);
    EXPECT_GE(request.get().status, 400);
  }
  EXPECT_EQ(driver_->Wait(seconds(20)), 0) << driver_->Output();
  // SIGKILL cannot be caught or ignored, so the process ends even while it is stalled.
  deaf.Signal(SIGKILL);
  deaf.Wait(seconds(10));
}

}  // namespace
}  // namespace zolvex
