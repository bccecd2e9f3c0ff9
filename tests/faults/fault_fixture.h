#pragma once

// The fixture of every fault test: private Redis and etcd, platform-sim registered in that etcd,
// the service binary on fixed free ports (so that a restarted service listens where the clients
// look) over SQLite or a private PostgreSQL, one driver instance record and driver-sim serving it.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "http/testing/client.h"
#include "tests/faults/fault_env.h"

namespace zolvex::faults {

class FaultTest : public ::testing::Test {
 protected:
  // The request time limit of the service (App.Server.HTTP.Timeout) and the margin an answer may
  // take beyond it.
  static constexpr int kLimit = 5;
  static constexpr double kMargin = 1.0;

  // Starts everything; `postgres` puts the records on a private PostgreSQL, `sqlite_dir` (when
  // given) holds the SQLite files.
  void StartAll(bool postgres = false, std::filesystem::path sqlite_dir = {}) {
    const std::string id = std::to_string(::getpid());
    project_ = "faults_" + id;
    tag_ = "faults-" + id;
    redis_ = std::make_unique<PrivateRedis>(dir_.Path() / "redis");
    ASSERT_TRUE(redis_->Start()) << redis_->Proc()->Output();
    etcd_ = std::make_unique<PrivateEtcd>(dir_.Path() / "etcd");
    ASSERT_TRUE(etcd_->Start()) << etcd_->Proc()->Output();
    if (postgres) {
      postgres_ = std::make_unique<PrivatePostgres>(dir_.Path() / "pg");
      ASSERT_TRUE(postgres_->Init());
      ASSERT_TRUE(postgres_->Start()) << postgres_->Proc()->Output();
    }
    fixture_ = dir_.Write("fixture.json", PlatformFixture(project_));
    platform_port_ = FreePort();
    ASSERT_NO_FATAL_FAILURE(StartPlatformSim());

    config_.redis = redis_->Address();
    config_.etcd = etcd_->Address();
    config_.platform_tag = tag_;
    config_.project = project_;
    config_.http_port = FreePort();
    config_.grpc_port = FreePort();
    config_.http_timeout = kLimit;
    config_.log_file = (dir_.Path() / "service.log").string();
    if (postgres) {
      config_.postgres_port = postgres_->Port();
    } else {
      if (sqlite_dir.empty()) sqlite_dir = dir_.Path();
      config_.sqlite_path = (sqlite_dir / "records.db").string();
    }
    conf_ = dir_.Write("config.yaml", ServiceYaml(config_));
    ASSERT_NO_FATAL_FAILURE(StartService());

    auto created = Call("POST", "/driver/driverInstance",
                        R"({"name":"tanks","groupId":"g1","driverType":"simdrv",)"
                        R"("runMode":"one","distributed":"all"})");
    ASSERT_EQ(created.status, 200) << created.body;
    instance_ = nlohmann::json::parse(created.body).value("InsertedID", "");
    ASSERT_FALSE(instance_.empty()) << created.body;
  }

  void StartPlatformSim() {
    platform_ = StartPlatform(fixture_, etcd_->Address(), tag_, platform_port_, "faults-platform");
    ASSERT_TRUE(platform_->WaitForOutput("platform-sim serving", seconds(30)))
        << platform_->Output();
    std::smatch match;
    static const std::regex admin("admin on port ([0-9]+)");
    const std::string output = platform_->Output();
    std::string::const_iterator from = output.begin();
    // The last start's line: a restarted sim writes a new one.
    while (std::regex_search(from, output.end(), match, admin)) {
      admin_port_ = std::stoi(match[1]);
      from = match[0].second;
    }
  }

  void StartService() {
    const std::size_t logged = ServiceLog().size();
    service_ = std::make_unique<testing::Process>(DRIVER_BINARY,
                                                  std::vector<std::string>{"-c", conf_.string()});
    ASSERT_TRUE(Await(
        Procs(), [&] { return ServiceLog().find("gRPC服务监听", logged) != std::string::npos; },
        seconds(30)))
        << service_->Output() << Tail(ServiceLog());
  }

  std::string ServiceLog() const {
    std::ifstream in(config_.log_file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Starts driver-sim and waits until a command gets through (the group's configuration reached
  // it and maps the device to it); returns how long that took.
  double StartDriverSim(const std::string& rule = "echo", int delay_ms = 0) {
    auto began = Clock::now();
    driver_ = StartDriver(config_.grpc_port, project_, instance_, rule, delay_ms);
    bool ready = Await(
        Procs(),
        [&] { return SendCommand(config_.http_port, project_, -1, seconds(10)).status == 200; },
        seconds(20));
    EXPECT_TRUE(ready) << driver_->Output() << Tail(ServiceLog());
    return std::chrono::duration<double>(Clock::now() - began).count();
  }

  void TearDown() override {
    if (driver_) driver_->Signal(SIGTERM);
    if (service_) {
      service_->Signal(SIGTERM);
      auto status = service_->Wait(seconds(30));
      EXPECT_EQ(status, 0) << service_->Output() << Tail(ServiceLog());
      EXPECT_EQ(service_->Output().find("ERROR: AddressSanitizer"), std::string::npos)
          << Tail(service_->Output());
    }
    if (driver_) (void)driver_->Wait(seconds(10));
    if (platform_) {
      platform_->Signal(SIGTERM);
      (void)platform_->Wait(seconds(10));
    }
    if (postgres_) postgres_->Stop();
    if (etcd_) etcd_->Stop();
    if (redis_) redis_->Stop();
  }

  std::vector<testing::Process*> Procs() {
    std::vector<testing::Process*> out = {service_.get(), driver_.get(), platform_.get()};
    for (PrivateServer* s :
         {static_cast<PrivateServer*>(redis_.get()), static_cast<PrivateServer*>(etcd_.get()),
          static_cast<PrivateServer*>(postgres_.get())}) {
      if (s != nullptr) out.push_back(s->Proc());
    }
    return out;
  }

  // Waits `how_long` while the children's output is read.
  void Pass(milliseconds how_long) {
    Await(
        Procs(), [] { return false; }, how_long);
  }

  http::testing::ClientResponse Call(const std::string& method, const std::string& target,
                                     const std::string& body = "") {
    http::testing::ClientRequest request{.method = method, .target = target, .body = body};
    request.headers.push_back({"x-request-project", project_});
    request.headers.push_back({"Authorization", "Bearer " + Token(project_)});
    if (!body.empty()) request.headers.push_back({"Content-Type", "application/json"});
    auto answer = http::testing::Fetch(config_.http_port, request);
    Pump(Procs());
    return answer ? *answer : http::testing::ClientResponse{};
  }

  std::unique_ptr<Load> StartLoad(int threads = 4, int max = 2000, seconds duration = seconds(40)) {
    const int port = config_.http_port;
    return std::make_unique<Load>([port] { return port; }, project_, threads, max, duration);
  }

  // A fault under load: the load runs `before`, then `fault` happens, the load runs on for
  // `outage`, `restore` ends the fault, and the load runs `after` more.
  struct Run {
    std::vector<Outcome> outcomes;
    Clock::time_point down;  // `fault` returned
    Clock::time_point up;    // `restore` was called
    Clock::time_point back;  // `restore` returned
  };
  Run UnderLoad(const std::function<void()>& fault, milliseconds outage,
                const std::function<void()>& restore, milliseconds after = seconds(4),
                int threads = 4) {
    Run run;
    auto load = StartLoad(threads, 4000, seconds(50));
    Pass(seconds(2));
    fault();
    run.down = Clock::now();
    Pass(outage);
    run.up = Clock::now();
    restore();
    run.back = Clock::now();
    Pass(after);
    load->Stop();
    run.outcomes = load->Outcomes();
    return run;
  }

  // Every request got an answer within the time limit plus the margin.
  void ExpectAllAnsweredInTime(const std::vector<Outcome>& outcomes) {
    RecordProperty("outcomes", Summary(outcomes));
    for (const Outcome& o : outcomes) {
      EXPECT_NE(o.status, 0) << "seq " << o.seq << " got no answer";
      EXPECT_LE(o.Seconds(), kLimit + kMargin) << "seq " << o.seq << ": " << o.body;
    }
  }

  // What a caller relies on through a dependency's fault: every request of `run` answered in
  // time; those sent while it was down (from `settle` after the fault until the restore) that
  // failed, 503 with `code`; a command answered 200 within `within` seconds of the restore; the
  // records of the commands in `recorded` answered 200.
  void ExpectOutage(const Run& run, int code, milliseconds settle, double within,
                    const std::vector<Outcome>& recorded) {
    ExpectAllAnsweredInTime(run.outcomes);
    int failed = 0;
    for (const Outcome& o : run.outcomes) {
      if (o.sent < run.down + settle || o.sent >= run.up || o.status == 200) continue;
      ++failed;
      EXPECT_EQ(o.status, 503) << o.body;
      EXPECT_EQ(o.code, code) << o.body;
    }
    EXPECT_GT(failed, 0) << "nothing failed while the dependency was down";
    double recovered = FirstSuccessAfter(run.outcomes, run.back);
    EXPECT_GE(recovered, 0) << "no success after the restore";
    EXPECT_LT(recovered, within);
    RecordProperty("recovery_s", std::to_string(recovered));
    ExpectCompleteRecords(recorded);
  }

  // Every command answered 200 left its records: instruct, final status line, log entry.
  void ExpectCompleteRecords(const std::vector<Outcome>& outcomes) {
    auto missing = MissingRecords(config_.http_port, admin_port_, project_, outcomes);
    std::string text;
    for (std::size_t i = 0; i < missing.size() && i < 20; ++i) text += missing[i] + "\n";
    EXPECT_TRUE(missing.empty()) << missing.size() << " missing:\n" << text;
  }

  // Seconds from `from` to the first command sent after it that was answered 200; -1 for none.
  static double FirstSuccessAfter(const std::vector<Outcome>& outcomes, Clock::time_point from) {
    double best = -1;
    for (const Outcome& o : outcomes) {
      if (o.status != 200 || o.sent < from) continue;
      double at = std::chrono::duration<double>(o.answered - from).count();
      if (best < 0 || at < best) best = at;
    }
    return best;
  }

  static std::string Tail(const std::string& text, std::size_t n = 6000) {
    return text.size() <= n ? text : text.substr(text.size() - n);
  }

  testing::TempDir dir_;
  std::string project_;
  std::string tag_;
  std::string instance_;
  std::filesystem::path fixture_;
  std::filesystem::path conf_;
  ServiceConfig config_;
  int platform_port_ = 0;
  int admin_port_ = 0;
  std::unique_ptr<PrivateRedis> redis_;
  std::unique_ptr<PrivateEtcd> etcd_;
  std::unique_ptr<PrivatePostgres> postgres_;
  std::unique_ptr<testing::Process> platform_;
  std::unique_ptr<testing::Process> service_;
  std::unique_ptr<testing::Process> driver_;
};

}  // namespace zolvex::faults
