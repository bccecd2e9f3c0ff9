// The driver link over real gRPC on loopback: the service's stream endpoints and heartbeat in this
// process, simulated driver processes as clients (in-process, and one child process that is
// killed).

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "common/runtime.h"
#include "grpc/chain.h"
#include "grpc/driver_service.h"
#include "grpc/server.h"
#include "link/envelope.h"
#include "link/link.h"
#include "link/provider.h"
#include "link/stream_endpoint.h"
#include "link/testing/sim_driver.h"
#include "tests/process.h"

namespace zolvex::link {
namespace {

using namespace std::chrono_literals;
using testing::AnswerRule;
using testing::SimDriver;
using testing::SimOptions;

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Instance records by service id; a missing id cannot be read.
class FakeInstances final : public InstanceLookup {
 public:
  asio::awaitable<Result<InstanceInfo>> Find(Ctx, std::string project_id,
                                             std::string service_id) override {
    if (service_id == "no-record") co_return Fail(Error("record not found"));
    co_return InstanceInfo{.group_id = "group-of-" + service_id};
  }
};

// Records every reload and whether the process was registered when it ran.
class RecordingReloader final : public GroupReloader {
 public:
  explicit RecordingReloader(Link& link) : link_(link) {}
  asio::awaitable<Status> Reload(Ctx ctx, std::string origin, std::string project_id,
                                 std::string group_id) override {
    std::lock_guard lock(mu_);
    bool registered = !link_.Registry().GetService("S").empty();
    calls.push_back(
        fmt::format("{} {} {} registered={}", origin, project_id, group_id, registered));
    co_return Fail(Error("reload failed on purpose"));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls;
  }

 private:
  Link& link_;
  std::mutex mu_;
  std::vector<std::string> calls;
};

class LinkGrpcTest : public ::testing::Test {
 protected:
  void SetUp() override { Serve(instances_, reloader_); }

  void Serve(InstanceLookup& instances, GroupReloader& reloader) {
    runtime_.Start();
    timers_.Start();
    grpcsrv::GrpcServerOptions options{.host = "127.0.0.1", .port = 0};
    options.shutdown_grace = 200ms;
    auto chain = grpcsrv::UnaryChain::Create(runtime_, options, {});
    ASSERT_TRUE(chain) << chain.error().Text();
    chain_ = std::move(*chain);
    grpcsrv::DriverHandlers handlers;
    FillDriverHandlers(handlers, link_, runtime_, instances, reloader);
    service_ = std::make_unique<grpcsrv::DriverService>(*chain_, std::move(handlers));
    auto server = grpcsrv::Server::Create(options, {service_.get()});
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
  }

  void TearDown() override {
    drivers_.clear();
    if (server_) server_->Stop();
    EXPECT_TRUE(WaitUntil([] { return LiveStreams() == 0; })) << "reactors left behind";
  }

  std::string Target() const { return fmt::format("127.0.0.1:{}", server_->Port()); }

  SimDriver& Connect(std::string service_id, std::vector<StreamKind> streams,
                     AnswerRule rule = AnswerRule::kNever, std::string project = "P") {
    SimOptions options;
    options.identity = {.project_id = std::move(project),
                        .driver_id = "modbus",
                        .driver_name = "Modbus 驱动",
                        .service_id = std::move(service_id)};
    options.streams = std::move(streams);
    options.answer.rule = rule;
    drivers_.push_back(
        std::make_unique<SimDriver>(std::move(options), testing::OwnChannel(Target()), timers_));
    return *drivers_.back();
  }

  // Waits until `id` in project P holds a stream of every kind in `kinds`.
  bool Registered(const std::string& id, std::vector<StreamKind> kinds) {
    return WaitUntil([&] {
      auto entry = link_.Registry().Get("P").GetServiceById(id);
      if (!entry) return false;
      for (StreamKind kind : kinds) {
        bool open = false;
        switch (kind) {
          case StreamKind::kSchema:
            open = (*entry)->Stream<StreamKind::kSchema>() != nullptr;
            break;
          case StreamKind::kStart:
            open = (*entry)->Stream<StreamKind::kStart>() != nullptr;
            break;
          case StreamKind::kRun:
            open = (*entry)->Stream<StreamKind::kRun>() != nullptr;
            break;
          case StreamKind::kDebug:
            open = (*entry)->Stream<StreamKind::kDebug>() != nullptr;
            break;
          default:
            open = true;
        }
        if (!open) return false;
      }
      return true;
    });
  }

  std::future<Result<nlohmann::json>> RunAsync(Ctx ctx, std::string id, std::string command) {
    return asio::co_spawn(
        runtime_.Executor(),
        link_.GrpcRun(std::move(ctx), "P", std::move(id), "t", "d", "sn", std::move(command)),
        asio::use_future);
  }

  Runtime runtime_{2};
  Runtime timers_{1};
  Link link_;
  FakeInstances instances_;
  RecordingReloader reloader_{link_};
  std::unique_ptr<grpcsrv::UnaryChain> chain_;
  std::unique_ptr<grpcsrv::DriverService> service_;
  std::unique_ptr<grpcsrv::Server> server_;
  std::vector<std::unique_ptr<SimDriver>> drivers_;
};

TEST_F(LinkGrpcTest, ConcurrentRunsOnOneProcessEachGetTheirOwnAnswer) {
  SimDriver& driver = Connect("A", {StreamKind::kRun});
  ASSERT_TRUE(Registered("A", {StreamKind::kRun}));

  auto one = RunAsync(Ctx().WithTimeout(5s), "A", R"("one")");
  auto two = RunAsync(Ctx().WithTimeout(5s), "A", R"("two")");
  ASSERT_TRUE(driver.WaitRequests(2, 5s));
  auto received = driver.Requests();
  // Answer in the opposite order of arrival, each with its own payload echoed back.
  for (auto it = received.rbegin(); it != received.rend(); ++it) {
    std::string answer = nlohmann::json::parse(it->payload).get<std::string>() + "-done";
    ASSERT_TRUE(driver.Answer(StreamKind::kRun, it->request_id, EncodeEnvelope(200, "", answer)));
  }
  auto got_one = one.get();
  auto got_two = two.get();
  ASSERT_TRUE(got_one) << got_one.error().Text();
  ASSERT_TRUE(got_two) << got_two.error().Text();
  EXPECT_EQ(*got_one, "one-done");
  EXPECT_EQ(*got_two, "two-done");
  EXPECT_EQ(link_.Registry().PendingCount(), 0u);
}

TEST_F(LinkGrpcTest, LateAnswersAreDroppedAndTheStreamGoesOn) {
  SimDriver& driver = Connect("A", {StreamKind::kRun});
  ASSERT_TRUE(Registered("A", {StreamKind::kRun}));

  auto late = RunAsync(Ctx().WithTimeout(200ms), "A", "1").get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Code(), 130010028);
  ASSERT_TRUE(driver.WaitRequests(1, 5s));
  ASSERT_TRUE(driver.Answer(StreamKind::kRun, driver.Requests()[0].request_id,
                            EncodeEnvelope(200, "", "too late")));

  auto next = RunAsync(Ctx().WithTimeout(5s), "A", "2");
  ASSERT_TRUE(driver.WaitRequests(2, 5s));
  ASSERT_TRUE(driver.Answer(StreamKind::kRun, driver.Requests()[1].request_id,
                            EncodeEnvelope(200, "", "in time")));
  auto got = next.get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "in time");
  EXPECT_EQ(link_.Registry().PendingCount(), 0u);
}

TEST_F(LinkGrpcTest, EchoingDriverAnswersEveryKind) {
  Connect("A", SimOptions::AllKinds(), AnswerRule::kEcho);
  ASSERT_TRUE(Registered(
      "A", {StreamKind::kSchema, StreamKind::kStart, StreamKind::kRun, StreamKind::kDebug}));
  ASSERT_TRUE(WaitUntil([&] { return LiveStreams() == 7; }));
  Ctx ctx = Ctx().WithTimeout(5s);
  auto schema =
      asio::co_spawn(runtime_.Executor(), link_.GrpcSchema(ctx, "P", "modbus"), asio::use_future)
          .get();
  ASSERT_TRUE(schema) << schema.error().Text();
  EXPECT_EQ(*schema, "schema of modbus");
  auto run = RunAsync(ctx, "A", R"({"n":1})").get();
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(*run, nlohmann::json({{"n", 1.0}}));
  auto batch = asio::co_spawn(runtime_.Executor(),
                              link_.GrpcBatchRun(ctx, "P", "A", "t", {"a", "b"}, "s", "[1,2]"),
                              asio::use_future)
                   .get();
  ASSERT_TRUE(batch) << batch.error().Text();
  EXPECT_EQ(*batch, nlohmann::json({1.0, 2.0}));
}

TEST_F(LinkGrpcTest, AClosedStreamMakesTheProcessUnknownUntilAStreamOpensAgain) {
  SimDriver& driver = Connect("A", {StreamKind::kRun, StreamKind::kDebug});
  ASSERT_TRUE(Registered("A", {StreamKind::kRun, StreamKind::kDebug}));
  auto serving = driver.Heartbeat();
  ASSERT_TRUE(serving) << serving.error().Text();
  EXPECT_EQ(serving->status(), driver::HealthCheckResponse::SERVING);
  EXPECT_EQ(serving->errors_size(), 0);

  ASSERT_TRUE(driver.CloseStream(StreamKind::kDebug));
  ASSERT_TRUE(WaitUntil([&] { return !link_.Registry().Get("P").GetServiceById("A"); }));
  EXPECT_EQ(driver.OpenStreams(), 1u) << "the run stream itself stays open";
  auto unknown = driver.Heartbeat();
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status(), driver::HealthCheckResponse::SERVICE_UNKNOWN);
  ASSERT_EQ(unknown->errors_size(), 1);
  EXPECT_EQ(unknown->errors(0).code(), driver::Error::Health);
  EXPECT_EQ(unknown->errors(0).message(), "未找到运行的驱动服务");
  auto run = RunAsync(Ctx().WithTimeout(1s), "A", "1").get();
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Code(), 130010012);

  // The process opens its schema stream again: known again, with that stream only.
  Connect("A", {StreamKind::kSchema});
  ASSERT_TRUE(Registered("A", {StreamKind::kSchema}));
  auto again = RunAsync(Ctx().WithTimeout(1s), "A", "1").get();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Code(), 130010026);

  // The old run stream ending now does not remove the new entry.
  ASSERT_TRUE(driver.CloseStream(StreamKind::kRun));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(link_.Registry().Get("P").GetServiceById("A"));
}

TEST_F(LinkGrpcTest, StartStreamNeedsTheInstanceRecordAndReloadsOnOpenAndClose) {
  SimDriver& refused = Connect("no-record", {StreamKind::kStart, StreamKind::kRun});
  ASSERT_TRUE(Registered("no-record", {StreamKind::kRun})) << "the run stream is admitted";
  ASSERT_TRUE(refused.WaitStream(StreamKind::kStart, 5s));
  auto status = refused.StreamStatus(StreamKind::kStart);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->error_message(), "查询实例错误,record not found");
  auto entry = link_.Registry().Get("P").GetServiceById("no-record");
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)->Stream<StreamKind::kStart>(), nullptr);

  SimDriver& driver = Connect("S", {StreamKind::kStart});
  ASSERT_TRUE(Registered("S", {StreamKind::kStart}));
  ASSERT_TRUE(WaitUntil([&] { return reloader_.Calls().size() == 1; }));
  EXPECT_EQ(reloader_.Calls()[0], "grpc P group-of-S registered=true");
  ASSERT_TRUE(driver.CloseStream(StreamKind::kStart));
  ASSERT_TRUE(WaitUntil([&] { return reloader_.Calls().size() == 2; }));
  EXPECT_EQ(reloader_.Calls()[1], "grpc P group-of-S registered=false");
}

TEST_F(LinkGrpcTest, AKilledProcessIsRemovedAndItsWaitersEndAtTheirDeadline) {
  zolvex::testing::Process child(
      ZOLVEX_LINK_SIM_CHILD,
      {"--target", Target(), "--project", "P", "--service-id", "K", "--streams", "run,debug",
       "--rule", "never", "--heartbeat", "0", "--quiet"});
  ASSERT_TRUE(Registered("K", {StreamKind::kRun, StreamKind::kDebug})) << child.Output();

  auto began = std::chrono::steady_clock::now();
  auto waiting = RunAsync(Ctx().WithTimeout(1500ms), "K", "1");
  std::this_thread::sleep_for(200ms);
  child.Signal(SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return !link_.Registry().Get("P").GetServiceById("K"); }, 15s));
  auto got = waiting.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Code(), 130010028);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1400ms);
  EXPECT_EQ(link_.Registry().PendingCount(), 0u);
}

// The service's default wiring: no instance store yet, every start stream is refused.
TEST(LinkGrpcDefaultTest, StartStreamIsRefusedWithoutAnInstanceStore) {
  Runtime runtime(1);
  Runtime timers(1);
  runtime.Start();
  timers.Start();
  Link link;
  UnconfiguredInstanceLookup instances;
  UnconfiguredGroupReloader reloader;
  grpcsrv::GrpcServerOptions options{.host = "127.0.0.1", .port = 0};
  options.shutdown_grace = 200ms;
  auto chain = grpcsrv::UnaryChain::Create(runtime, options, {});
  ASSERT_TRUE(chain);
  grpcsrv::DriverHandlers handlers;
  FillDriverHandlers(handlers, link, runtime, instances, reloader);
  grpcsrv::DriverService service(**chain, std::move(handlers));
  auto server = grpcsrv::Server::Create(options, {&service});
  ASSERT_TRUE(server);
  {
    SimOptions sim;
    sim.identity = {.project_id = "P", .driver_id = "d", .driver_name = "n", .service_id = "A"};
    sim.streams = {StreamKind::kStart};
    SimDriver driver(sim, testing::OwnChannel(fmt::format("127.0.0.1:{}", (*server)->Port())),
                     timers);
    ASSERT_TRUE(driver.WaitStream(StreamKind::kStart, 5s));
    EXPECT_EQ(driver.StreamStatus(StreamKind::kStart)->error_message(),
              "查询实例错误,instance store is not configured");
  }
  (*server)->Stop();
}

}  // namespace
}  // namespace zolvex::link
