// The driver link over real gRPC on loopback: the service's stream endpoints and heartbeat in this
// process, simulated driver processes as clients (in-process, and one child process that is
// killed).

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "common/runtime.h"
#include "grpc/chain.h"
#include "grpc/server.h"
#include "link/driver_service.h"
#include "link/envelope.h"
#include "link/link.h"
#include "link/metadata.h"
#include "link/provider.h"
#include "link/stream_endpoint.h"
#include "link/testing/sim_driver.h"
#include "tests/certificates.h"
#include "tests/process.h"
#include "tests/test_env.h"

namespace zolvex::link {
namespace {

using namespace std::chrono_literals;
using testing::AnswerRule;
using testing::SimDriver;
using testing::SimOptions;

// Polls on the calling thread. The condition is tested before the clock, so it runs at least once
// even with a zero limit. It reads state that other threads change, so it must do its own locking.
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
  // The ids are taken by value so that the coroutine frame owns them. The group id is derived from
  // the service id: "S" gives "group-of-S", the text the reload test expects.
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
    // Reloads run on the runtime's threads while the test thread calls Calls(). Nothing is awaited
    // while the lock is held, so it is released on the thread that took it.
    std::lock_guard lock(mu_);
    // Asks for service "S" whatever the arguments are, so the flag only means something in a test
    // that connects a process under that id.
    bool registered = !LinkParts::Registry(link_).GetService("S").empty();
    calls.push_back(
        fmt::format("{} {} {} registered={}", origin, project_id, group_id, registered));
    // Failing each time shows that a failed reload neither ends the start stream nor prevents the
    // reload on close.
    co_return Fail(Error("reload failed on purpose"));
  }
  std::vector<std::string> Calls() {
    // Hands out a copy, so callers can index it without the lock while further reloads are
    // recorded.
    std::lock_guard lock(mu_);
    return calls;
  }

 private:
  Link& link_;
  std::mutex mu_;
  std::vector<std::string> calls;
};

bool ParseTestRules(const std::vector<std::string>& rules,
                    const std::vector<std::string>& fail_times, SimOptions& options) {
  return testing::ParseAnswerRules(rules, fail_times, options).has_value();
}

// Runs the whole driver link on loopback for each test: SetUp starts a server on a free port,
// Connect adds simulated drivers as its clients, and RunAsync plays the business side. TearDown
// takes these apart in the reverse direction.
class LinkGrpcTest : public ::testing::Test {
 protected:
  explicit LinkGrpcTest(LinkOptions options = {}) : link_(options) {}

  void SetUp() override { Serve(instances_, reloader_); }

  // Each step needs the one before: the chain uses the started runtime, the service uses the
  // chain, and the server takes the service. A failed ASSERT returns early and leaves the later
  // pointers null.
  void Serve(InstanceLookup& instances, GroupReloader& reloader) {
    runtime_.Start();
    timers_.Start();
    // Copies the options, so a derived fixture has to change server_options_ before this runs.
    grpcsrv::GrpcServerOptions options = server_options_;
    options.shutdown_grace = 200ms;
    auto chain = grpcsrv::UnaryChain::Create(runtime_, options, {});
    ASSERT_TRUE(chain) << chain.error().Text();
    chain_ = std::move(*chain);
    DriverHandlers handlers;
    FillDriverHandlers(handlers, link_, runtime_, instances, reloader, root_.first);
    // Set after FillDriverHandlers so that this recorder is the handler the service gets. It
    // captures the fixture, which outlives the server that calls it.
    handlers.command_log =
        [this](Ctx, const grpcsrv::UnaryCall&,
               const driver::Request& request) -> asio::awaitable<Result<driver::Response>> {
      {
        // Unary calls can arrive on more than one thread. The inner scope gives the lock back
        // before the response is built.
        std::lock_guard lock(lines_mu_);
        status_lines_.push_back(request.project() + " " + request.data());
      }
      driver::Response response;
      response.set_status(true);
      co_return response;
    };
    service_ = std::make_unique<DriverGrpcService>(*chain_, std::move(handlers));
    auto server = grpcsrv::Server::Create(options, {service_.get()});
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
  }

  // The order matters: the clients go first, then the server stops, and only when no stream is
  // left may the link be closed. LiveStreams is not tied to one fixture, so a stream left behind
  // would also upset the exact counts other tests wait for.
  void TearDown() override {
    drivers_.clear();
    // Null when SetUp stopped at a failed assertion; TearDown runs in that case too.
    if (server_) server_->Stop();
    EXPECT_TRUE(WaitUntil([] { return LiveStreams() == 0; })) << "reactors left behind";
    // The admissions and reloads the streams started end before the reloader they use goes.
    link_.Close();
  }

  // The configured port is 0, so the real one is known only from the server, after Serve has
  // created it.
  std::string Target() const { return fmt::format("127.0.0.1:{}", server_->Port()); }

  // Returns without waiting for the streams to open; callers wait with Registered or WaitStream.
  // The reference points to an object on the heap, so it survives later calls that grow drivers_,
  // and ends with drivers_.clear().
  SimDriver& Connect(std::string service_id, std::vector<StreamKind> streams,
                     AnswerRule rule = AnswerRule::kNever, std::string project = "P",
                     std::optional<testing::ChannelTls> tls = std::nullopt,
                     bool command_log = false) {
    SimOptions options;
    options.identity = {.project_id = std::move(project),
                        .driver_id = "modbus",
                        .driver_name = "Modbus 驱动",
                        .service_id = std::move(service_id)};
    options.streams = std::move(streams);
    options.answer.rule = rule;
    options.command_log = command_log;
    drivers_.push_back(std::make_unique<SimDriver>(std::move(options),
                                                   testing::OwnChannel(Target(), tls), timers_));
    return *drivers_.back();
  }

  // Waits until `id` in project P holds a stream of every kind in `kinds`.
  bool Registered(const std::string& id, std::vector<StreamKind> kinds) {
    return WaitUntil([&] {
      // Looked up anew on each poll, because a takeover or a closed stream can replace or remove
      // the entry between two polls.
      auto entry = LinkParts::Registry(link_).GetServiceById("P", id);
      if (!entry) return false;
      for (StreamKind kind : kinds) {
        bool open = false;
        // Stream takes the kind as a template argument, so a kind known only at run time has to be
        // mapped case by case.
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
            // Other kinds count as open without being checked: for them a true result only says
            // that the entry exists. Tests that need those streams wait on LiveStreams as well.
            open = true;
        }
        if (!open) return false;
      }
      return true;
    });
  }

  // A bare client for what the simulated driver is not used for here: an oversized heartbeat and a
  // run stream that is never read.
  std::unique_ptr<driver::DriverService::Stub> Stub() {
    return driver::DriverService::NewStub(testing::OwnChannel(Target()));
  }

  // Returns at once with the request under way; get() on the future blocks for the outcome. The
  // fixed values "t", "d" and "sn" are the table, device and serial number the driver sees. The
  // command is JSON text, so a string needs its own quotes.
  std::future<Result<nlohmann::json>> RunAsync(Ctx ctx, std::string id, std::string command) {
    return asio::co_spawn(
        runtime_.Executor(),
        link_.GrpcRun(std::move(ctx), {"P", std::move(id), "t", "d", "sn", std::move(command)}),
        asio::use_future);
  }

  grpcsrv::GrpcServerOptions server_options_{.host = "127.0.0.1", .port = 0};
  // The status lines drivers reported (CommandLog): "<project> <payload>".
  std::mutex lines_mu_;
  std::vector<std::string> status_lines_;
  // The service's root Ctx and what cancels it (the service stopping).
  std::pair<Ctx, CancelHandle> root_ = Ctx().WithCancel();
  // Members are destroyed in reverse order, so the runtimes outlive the link, the server and the
  // drivers declared below them.
  Runtime runtime_{2};
  Runtime timers_{1};
  Link link_;
  FakeInstances instances_;
  // Keeps a reference to link_, so it has to be declared after it.
  RecordingReloader reloader_{link_};
  std::unique_ptr<grpcsrv::UnaryChain> chain_;
  std::unique_ptr<DriverGrpcService> service_;
  std::unique_ptr<grpcsrv::Server> server_;
  std::vector<std::unique_ptr<SimDriver>> drivers_;
};

TEST_F(LinkGrpcTest, ConcurrentRunsOnOneProcessEachGetTheirOwnAnswer) {
  SimDriver& driver = Connect("A", {StreamKind::kRun});
  ASSERT_TRUE(Registered("A", {StreamKind::kRun}));

  auto one = RunAsync(Ctx().WithTimeout(5s), "A", R"("one")");
  auto two = RunAsync(Ctx().WithTimeout(5s), "A", R"("two")");
  // Both requests must have arrived before either is answered, otherwise the reversed order would
  // prove nothing.
  ASSERT_TRUE(driver.WaitRequests(2, 5s));
  auto received = driver.Requests();
  // Answer in the opposite order of arrival, each with its own payload echoed back.
  for (auto it = received.rbegin(); it != received.rend(); ++it) {
    // The two runs are started concurrently, so either may arrive first. Building the answer from
    // the payload, "one" giving "one-done", ties it to its request without assuming an order.
    std::string answer = nlohmann::json::parse(it->payload).get<std::string>() + "-done";
    ASSERT_TRUE(driver.Answer(StreamKind::kRun, it->request_id, EncodeEnvelope(200, "", answer)));
  }
  auto got_one = one.get();
  auto got_two = two.get();
  ASSERT_TRUE(got_one) << got_one.error().Text();
  ASSERT_TRUE(got_two) << got_two.error().Text();
  EXPECT_EQ(*got_one, "one-done");
  EXPECT_EQ(*got_two, "two-done");
  // Answered requests must leave the pending table; an entry left here would pile up with every
  // call.
  EXPECT_EQ(LinkParts::Registry(link_).PendingCount(), 0u);
}

TEST_F(LinkGrpcTest, LateAnswersAreDroppedAndTheStreamGoesOn) {
  SimDriver& driver = Connect("A", {StreamKind::kRun});
  ASSERT_TRUE(Registered("A", {StreamKind::kRun}));

  // get() returns only once the 200 ms are over, so the answer sent below is certain to be late.
  auto late = RunAsync(Ctx().WithTimeout(200ms), "A", "1").get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Code(), 130010028);
  ASSERT_TRUE(driver.WaitRequests(1, 5s));
  // Answers with the id of the request that was given up. If it were still matched to a waiting
  // caller, the next run would receive "too late".
  ASSERT_TRUE(driver.Answer(StreamKind::kRun, driver.Requests()[0].request_id,
                            EncodeEnvelope(200, "", "too late")));

  auto next = RunAsync(Ctx().WithTimeout(5s), "A", "2");
  ASSERT_TRUE(driver.WaitRequests(2, 5s));
  // Requests() still holds the first request at index 0, so the new one is at index 1.
  ASSERT_TRUE(driver.Answer(StreamKind::kRun, driver.Requests()[1].request_id,
                            EncodeEnvelope(200, "", "in time")));
  auto got = next.get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "in time");
  EXPECT_EQ(LinkParts::Registry(link_).PendingCount(), 0u);
}

TEST_F(LinkGrpcTest, EchoingDriverAnswersEveryKind) {
  Connect("A", SimOptions::AllKinds(), AnswerRule::kEcho);
  ASSERT_TRUE(Registered(
      "A", {StreamKind::kSchema, StreamKind::kStart, StreamKind::kRun, StreamKind::kDebug}));
  // Registered looks at four kinds only. The batch run below needs its stream as well, so wait
  // until all seven are open.
  ASSERT_TRUE(WaitUntil([&] { return LiveStreams() == 7; }));
  Ctx ctx = Ctx().WithTimeout(5s);
  auto schema =
      asio::co_spawn(runtime_.Executor(), link_.GrpcSchema(ctx, {"P", "modbus"}), asio::use_future)
          .get();
  ASSERT_TRUE(schema) << schema.error().Text();
  EXPECT_EQ(*schema, "schema of modbus");
  auto run = RunAsync(ctx, "A", R"({"n":1})").get();
  ASSERT_TRUE(run) << run.error().Text();
  // nlohmann::json compares integers and floating-point numbers by value, so this checks the
  // number and not which of the two types came back.
  EXPECT_EQ(*run, nlohmann::json({{"n", 1.0}}));
  auto batch = asio::co_spawn(runtime_.Executor(),
                              link_.GrpcBatchRun(ctx, {"P", "A", "t", {"a", "b"}, "s", "[1,2]"}),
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
  // The server learns of the close some time after the client has made it, hence the wait. One
  // closed stream removes the whole entry, although the run stream is still open.
  ASSERT_TRUE(WaitUntil([&] { return !LinkParts::Registry(link_).GetServiceById("P", "A"); }));
  EXPECT_EQ(driver.OpenStreams(), 1u) << "the run stream itself stays open";
  auto unknown = driver.Heartbeat();
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status(), driver::HealthCheckResponse::SERVICE_UNKNOWN);
  ASSERT_EQ(unknown->errors_size(), 1);
  EXPECT_EQ(unknown->errors(0).code(), driver::Error::Health);
  EXPECT_EQ(unknown->errors(0).message(), "未找到运行的驱动服务");
  auto run = RunAsync(Ctx().WithTimeout(1s), "A", "1").get();
  ASSERT_FALSE(run);
  // The code for a process that is not known. Further down the process is known but has no run
  // stream, and the code is 130010026 instead.
  EXPECT_EQ(run.error().Code(), 130010012);

  // The process opens its schema stream again: known again, with that stream only.
  Connect("A", {StreamKind::kSchema});
  ASSERT_TRUE(Registered("A", {StreamKind::kSchema}));
  auto again = RunAsync(Ctx().WithTimeout(1s), "A", "1").get();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Code(), 130010026);

  // The old run stream ending now does not remove the new entry.
  ASSERT_TRUE(driver.CloseStream(StreamKind::kRun));
  // An entry that stays gives nothing to wait for, so the close gets 50 ms to reach the server
  // before the check.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(LinkParts::Registry(link_).GetServiceById("P", "A"));
}

TEST_F(LinkGrpcTest, StartStreamNeedsTheInstanceRecordAndReloadsOnOpenAndClose) {
  SimDriver& refused = Connect("no-record", {StreamKind::kStart, StreamKind::kRun});
  ASSERT_TRUE(Registered("no-record", {StreamKind::kRun})) << "the run stream is admitted";
  // Waits for the stream to end. Its final status carries the lookup's error text behind a fixed
  // prefix.
  ASSERT_TRUE(refused.WaitStream(StreamKind::kStart, 5s));
  auto status = refused.StreamStatus(StreamKind::kStart);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->error_message(), "查询实例错误,record not found");
  // The entry exists thanks to the run stream; the refused start stream must not show up in it.
  auto entry = LinkParts::Registry(link_).GetServiceById("P", "no-record");
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)->Stream<StreamKind::kStart>(), nullptr);

  SimDriver& driver = Connect("S", {StreamKind::kStart});
  ASSERT_TRUE(Registered("S", {StreamKind::kStart}));
  // The reload follows the admission in the background, so it may come after the stream is
  // registered.
  ASSERT_TRUE(WaitUntil([&] { return reloader_.Calls().size() == 1; }));
  // The first recorded call belongs to S, so the refused stream caused none before it.
  // registered=true shows that the entry is in place before the reload runs.
  EXPECT_EQ(reloader_.Calls()[0], "grpc P group-of-S registered=true");
  ASSERT_TRUE(driver.CloseStream(StreamKind::kStart));
  ASSERT_TRUE(WaitUntil([&] { return reloader_.Calls().size() == 2; }));
  // On close the order is turned round: the entry is gone before the reload runs, so the reload no
  // longer sees the process.
  EXPECT_EQ(reloader_.Calls()[1], "grpc P group-of-S registered=false");
}

// However its stream ends, a request already sent on it fails at once with the code of a missing
// process rather than waiting out its (long) deadline: the driver process killed, the driver
// closing the stream, another connection taking the entry over.
TEST_F(LinkGrpcTest, RequestsSentOnAStreamThatEndsFailAtOnceAsDriverGone) {
  enum class How { kKilled, kClosed, kTakenOver };
  struct Case {
    const char* name;
    How how;
  };
  const Case cases[] = {
      {"the driver process is killed", How::kKilled},
      {"the driver closes its run stream", How::kClosed},
      {"a new connection takes the entry over", How::kTakenOver},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The enum value makes the id, K0, K1 or K2, so no case meets an entry of another.
    const std::string id = std::string("K") + std::to_string(static_cast<int>(c.how));
    std::unique_ptr<zolvex::testing::Process> child;
    SimDriver* sim = nullptr;
    if (c.how == How::kKilled) {
      // A real process is needed here: SIGKILL gives it no chance to close its streams, so the
      // server has to notice the lost connection. With the rule "never" the request stays
      // unanswered until then.
      child = std::make_unique<zolvex::testing::Process>(
          ZOLVEX_LINK_SIM_CHILD,
          std::vector<std::string>{"--target", Target(), "--project", "P", "--service-id", id,
                                   "--streams", "run,debug", "--rule", "never", "--heartbeat", "0",
                                   "--quiet"});
    } else {
      // The pointer stays valid when the takeover case connects a second driver, because drivers_
      // holds its drivers by pointer.
      sim = &Connect(id, {StreamKind::kRun, StreamKind::kDebug});
    }
    ASSERT_TRUE(Registered(id, {StreamKind::kRun, StreamKind::kDebug}));

    // The deadline is far away: waiting it out would end with the time-out code instead.
    auto waiting = RunAsync(Ctx().WithTimeout(60s), id, "1");
    // The stream may only end once the request is pending; otherwise the run could fail for want
    // of a stream, which is a different path.
    ASSERT_TRUE(WaitUntil([&] { return LinkParts::Registry(link_).PendingCount() == 1; }));
    switch (c.how) {
      case How::kKilled:
        child->Signal(SIGKILL);
        break;
      case How::kClosed:
        ASSERT_TRUE(sim->CloseStream(StreamKind::kRun));
        break;
      case How::kTakenOver:
        // The new driver would echo any request it receives. The old request must still fail and
        // not be passed on to it.
        Connect(id, {StreamKind::kRun}, AnswerRule::kEcho);
        break;
    }
    // 30 s is half of the request's 60 s deadline, so a result within it cannot come from the
    // time-out.
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    auto got = waiting.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().StatusCode(), 400);
    EXPECT_EQ(got.error().Code(), 130010012) << got.error().Text();
    EXPECT_EQ(got.error().Text(), "驱动流已结束");
    EXPECT_TRUE(WaitUntil([&] { return LinkParts::Registry(link_).PendingCount() == 0; }));
    // Closes the streams still open, such as the debug stream of the closed case. The pending and
    // project counts cover the whole registry, so the next case has to start from zero.
    drivers_.clear();
    ASSERT_TRUE(WaitUntil([&] { return LinkParts::Registry(link_).ProjectCount() == 0; }, 15s));
  }
}

TEST_F(LinkGrpcTest, ARestartedProcessOnANewConnectionTakesItsEntryOverAtOnce) {
  SimDriver& old = Connect("A", {StreamKind::kRun, StreamKind::kDebug});
  ASSERT_TRUE(Registered("A", {StreamKind::kRun, StreamKind::kDebug}));
  auto old_entry = LinkParts::Registry(link_).GetServiceById("P", "A");
  ASSERT_TRUE(old_entry);

  // The old connection is still up (its host's death not noticed yet); the new one gets in.
  SimDriver& fresh = Connect("A", {StreamKind::kRun}, AnswerRule::kEcho);
  // The new connection opens a run stream only, yet both streams of the old one must end: the
  // takeover is of the whole entry, not of one kind.
  ASSERT_TRUE(old.WaitStream(StreamKind::kRun, 5s));
  ASSERT_TRUE(old.WaitStream(StreamKind::kDebug, 5s));
  EXPECT_EQ(old.StreamStatus(StreamKind::kRun)->error_code(), grpc::StatusCode::ABORTED);
  // Checked after the old streams have ended, since the old entry also had a run stream and would
  // have satisfied this.
  ASSERT_TRUE(Registered("A", {StreamKind::kRun}));
  auto entry = LinkParts::Registry(link_).GetServiceById("P", "A");
  ASSERT_TRUE(entry);
  // A different entry object: the takeover replaces the entry and does not refill the old one.
  EXPECT_NE(*entry, *old_entry);
  EXPECT_EQ((*entry)->Stream<StreamKind::kDebug>(), nullptr) << "nothing of the old connection";
  auto run = RunAsync(Ctx().WithTimeout(5s), "A", R"("x")").get();
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(*run, "x");

  // The new connection's own stream ending removes its own entry.
  ASSERT_TRUE(fresh.CloseStream(StreamKind::kRun));
  ASSERT_TRUE(WaitUntil([&] { return LinkParts::Registry(link_).ProjectCount() == 0; }));
}

TEST_F(LinkGrpcTest, ASimulatedDriverReportsAStatusLinePerCommandItAnswers) {
  Connect("L", {StreamKind::kRun}, AnswerRule::kEcho, "P", std::nullopt, /*command_log=*/true);
  ASSERT_TRUE(Registered("L", {StreamKind::kRun}));
  auto run = RunAsync(Ctx().WithTimeout(5s), "L", R"("x")").get();
  ASSERT_TRUE(run) << run.error().Text();
  // The status line travels as a separate unary call, so it can arrive after the run's own answer.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(lines_mu_);
    return !status_lines_.empty();
  }));
  std::lock_guard lock(lines_mu_);
  EXPECT_NE(status_lines_[0].find(R"("serialNo":"sn")"), std::string::npos) << status_lines_[0];
  EXPECT_NE(status_lines_[0].find(R"("status":"success")"), std::string::npos) << status_lines_[0];
}

// Per-kind rules: runs fail twice and then echo (a retrying caller's view), tag writes always
// fail, batch runs follow the rule for every kind.
TEST_F(LinkGrpcTest, AnswerRulesApplyPerKindAndFailTheFirstRequestsOfAKind) {
  SimOptions options;
  options.identity = {.project_id = "P", .driver_id = "modbus", .service_id = "R"};
  options.streams = {StreamKind::kRun, StreamKind::kWriteTag, StreamKind::kBatchRun};
  // "echo" is the default, "writeTag=fail" overrides it for that kind, and "run=2" makes the first
  // two runs fail before the default applies.
  ASSERT_TRUE(ParseTestRules({"echo", "writeTag=fail"}, {"run=2"}, options));
  drivers_.push_back(
      std::make_unique<SimDriver>(std::move(options), testing::OwnChannel(Target()), timers_));
  SimDriver& driver = *drivers_.back();
  ASSERT_TRUE(Registered("R", {StreamKind::kRun}));
  // Registered has confirmed the run stream only; the tag write and the batch run need the other
  // two.
  ASSERT_TRUE(WaitUntil([&] { return LiveStreams() == 3; }));

  Ctx ctx = Ctx().WithTimeout(5s);
  std::vector<bool> runs;
  // get() inside the loop makes the runs strictly sequential, so the two failures fall on the
  // first two: false, false, true.
  for (int i = 0; i < 3; ++i) runs.push_back(RunAsync(ctx, "R", R"({"n":1})").get().has_value());
  EXPECT_EQ(runs, (std::vector<bool>{false, false, true}));
  auto tag = asio::co_spawn(runtime_.Executor(),
                            link_.GrpcWriteTag(ctx, {"P", "R", "t", "d", "sn-tag", R"({"v":2})"}),
                            asio::use_future)
                 .get();
  EXPECT_FALSE(tag);
  auto batch = asio::co_spawn(runtime_.Executor(),
                              link_.GrpcBatchRun(ctx, {"P", "R", "t", {"a", "b"}, "sn-b", "[1]"}),
                              asio::use_future)
                   .get();
  ASSERT_TRUE(batch) << batch.error().Text();

  // What the driver saw: the targets and serial numbers, and which answers were failures.
  auto seen = driver.Requests();
  // Three runs, one tag write and one batch run make five, in the order they were sent; index 4 is
  // therefore the batch run with its two devices.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].serial, "sn");
  EXPECT_EQ(seen[0].table_id, "t");
  EXPECT_EQ(seen[0].device_ids, std::vector<std::string>{"d"});
  EXPECT_EQ(seen[4].device_ids, (std::vector<std::string>{"a", "b"}));
  std::vector<bool> failed;
  for (const auto& r : seen) failed.push_back(r.failed);
  EXPECT_EQ(failed, (std::vector<bool>{true, true, false, true, false}));
}

// When ok is true, expected needs exactly three pairs in the order run, writeTag, batchRun,
// because the test indexes it by that position. Otherwise it is not read.
struct RuleCase {
  const char* name;
  std::vector<std::string> rules;
  std::vector<std::string> fail_times;
  bool ok;
  // Expected (rule, fail times) of run, writeTag and batchRun when ok.
  std::vector<std::pair<AnswerRule, int>> expected;
};

TEST(DriverSimRules, ReadsRulesForEveryKindAndPerKind) {
  using enum AnswerRule;
  // In the row with fail counts, "1" holds for all kinds and "run=3" replaces it for runs, giving
  // 3, 1 and 1, while "batchRun=never" changes that kind's rule but leaves its count.
  const std::vector<RuleCase> cases = {
      {"defaults", {}, {}, true, {{kEcho, 0}, {kEcho, 0}, {kEcho, 0}}},
      {"one rule for all", {"never"}, {}, true, {{kNever, 0}, {kNever, 0}, {kNever, 0}}},
      {"kind items beside a default",
       {"never", "run=echo,writeTag=fail"},
       {},
       true,
       {{kEcho, 0}, {kFail, 0}, {kNever, 0}}},
      {"a kind's item wins whatever the order",
       {"run=fail", "delay"},
       {},
       true,
       {{kFail, 0}, {kDelay, 0}, {kDelay, 0}}},
      {"fail counts for all and one kind",
       {"batchRun=never"},
       {"1", "run=3"},
       true,
       {{kEcho, 3}, {kEcho, 1}, {kNever, 1}}},
      {"unknown rule", {"explode"}, {}, false, {}},
      {"unknown kind", {"runs=echo"}, {}, false, {}},
      {"negative count", {}, {"-1"}, false, {}},
      {"count not a number", {}, {"run=2x"}, false, {}},
      {"empty count", {}, {"run="}, false, {}},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    SimOptions options;
    // Set before parsing, so the last check shows that settings for a single kind start from the
    // shared ones.
    options.answer.fail_code = 503;
    Status parsed = testing::ParseAnswerRules(c.rules, c.fail_times, options);
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (!c.ok) continue;
    const StreamKind kinds[] = {StreamKind::kRun, StreamKind::kWriteTag, StreamKind::kBatchRun};
    for (std::size_t i = 0; i < 3; ++i) {
      const auto& got = options.AnswerFor(kinds[i]);
      EXPECT_EQ(got.rule, c.expected[i].first) << testing::KindName(kinds[i]);
      EXPECT_EQ(got.fail_times, c.expected[i].second) << testing::KindName(kinds[i]);
      EXPECT_EQ(got.fail_code, 503);  // shared settings stay with every kind
    }
  }
}

TEST_F(LinkGrpcTest, StreamsEndWhenTheServiceStops) {
  SimDriver& driver = Connect("A", {StreamKind::kRun, StreamKind::kDebug});
  ASSERT_TRUE(Registered("A", {StreamKind::kRun, StreamKind::kDebug}));
  // The driver keeps its streams open; the service's stop ends them rather than waiting for them.
  root_.second.Cancel();
  ASSERT_TRUE(driver.WaitStream(StreamKind::kRun, 5s));
  ASSERT_TRUE(driver.WaitStream(StreamKind::kDebug, 5s));
  EXPECT_EQ(driver.StreamStatus(StreamKind::kRun)->error_code(), grpc::StatusCode::ABORTED);
  EXPECT_TRUE(WaitUntil([&] { return LinkParts::Registry(link_).ProjectCount() == 0; }));
}

TEST_F(LinkGrpcTest, OversizedIdentitiesAndUnaryRequestsAreRefused) {
  {
    SimOptions options;
    // One byte over the limit, the smallest size that must be refused. The stream ends with
    // INVALID_ARGUMENT and no entry may appear.
    options.identity = {.project_id = "P",
                        .driver_id = "modbus",
                        .driver_name = "n",
                        .service_id = std::string(kMaxIdBytes + 1, 'A')};
    options.streams = {StreamKind::kRun};
    SimDriver driver(options, testing::OwnChannel(Target()), timers_);
    ASSERT_TRUE(driver.WaitStream(StreamKind::kRun, 5s));
    EXPECT_EQ(driver.StreamStatus(StreamKind::kRun)->error_code(),
              grpc::StatusCode::INVALID_ARGUMENT);
  }
  EXPECT_EQ(LinkParts::Registry(link_).ProjectCount(), 0u);

  auto stub = Stub();
  driver::HealthCheckRequest beat;
  beat.set_projectid("P");
  beat.set_service(std::string(5 * 1024 * 1024, 'A'));
  driver::HealthCheckResponse answer;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 5s);
  grpc::Status status = stub->HealthCheck(&context, beat, &answer);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();

  // A ClientContext serves one call only, so the second heartbeat needs its own.
  grpc::ClientContext small_context;
  beat.set_service(std::string(1000, 'A'));
  ASSERT_TRUE(stub->HealthCheck(&small_context, beat, &answer).ok());
  EXPECT_EQ(answer.status(), driver::HealthCheckResponse::SERVICE_UNKNOWN);
  EXPECT_EQ(LinkParts::Registry(link_).ProjectCount(), 0u) << "heartbeats create nothing";
}

// A link whose streams hold few requests and give a write little time.
class BoundedLinkGrpcTest : public LinkGrpcTest {
 protected:
  // A queue of 2 and a write limit of 2 s. The byte limit keeps its default of 16 MiB, so the 8
  // MiB request below is accepted and it is the count that fills up.
  BoundedLinkGrpcTest()
      : LinkGrpcTest(LinkOptions{.queue_length = 2, .write_timeout = std::chrono::seconds(2)}) {}
};

TEST_F(BoundedLinkGrpcTest, ADriverThatDoesNotReadFillsItsQueueAndLosesItsStream) {
  // A driver that opens its run stream and never reads from it.
  auto stub = Stub();
  grpc::ClientContext context;
  // The identity travels as call metadata, encoded by HexText, and has to be added before the
  // stream is opened.
  for (auto [key, value] : {std::pair{"projectid", "P"}, std::pair{"driverid", "modbus"},
                            std::pair{"drivername", "n"}, std::pair{"serviceid", "deaf"}}) {
    context.AddMetadata(key, testing::HexText(value));
  }
  auto stream = stub->RunStream(&context);
  ASSERT_TRUE(Registered("deaf", {StreamKind::kRun}));

  // A request far larger than the transport's window: its write cannot complete.
  auto stuck = RunAsync(Ctx().WithTimeout(20s), "deaf", std::string(8 * 1024 * 1024, 'x'));
  // Gives the large request time to become the one being written, so that the later ones line up
  // behind it.
  std::this_thread::sleep_for(100ms);
  // A caller that gives up is taken out of the queue, so it does not hold a place.
  auto gone = RunAsync(Ctx().WithTimeout(100ms), "deaf", "1").get();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Code(), 130010028);
  auto queued = RunAsync(Ctx().WithTimeout(20s), "deaf", "2");
  std::this_thread::sleep_for(100ms);

  auto began = std::chrono::steady_clock::now();
  // The large request and "2" fill both places, so the third is turned away. The 1 s bound below
  // lies under the 2 s write limit, so the refusal did not wait for the stream to end.
  auto busy = RunAsync(Ctx().WithTimeout(20s), "deaf", "3").get();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Code(), 130010070);
  EXPECT_EQ(busy.error().Message(), "驱动繁忙,请求队列已满");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s) << "refused at once";

  // The stuck write ends the stream: the waiting requests fail at once (the one being written as
  // a failed write, the queued one as a driver gone), the entry goes.
  auto first = stuck.get();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Code(), 130010027);
  auto second = queued.get();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Code(), 130010012);
  // 10 s leaves ample room for the 2 s write limit but stays below the callers' 20 s deadlines, so
  // the stream's end is what failed them.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  ASSERT_TRUE(WaitUntil([&] { return !LinkParts::Registry(link_).GetServiceById("P", "deaf"); }));
  // Cancels first so that Finish does not wait on the stream; its status is of no interest here.
  context.TryCancel();
  stream->Finish();
}

class TlsLinkGrpcTest : public LinkGrpcTest {
 protected:
  void SetUp() override {
    // On failure this returns before the base SetUp, so no server exists and TearDown has to cope
    // with that.
    ASSERT_TRUE(certs_.Ok()) << "openssl could not make the test certificates";
    server_options_.tls_cert_file = certs_.Path("server.pem");
    server_options_.tls_key_file = certs_.Path("server.key");
    server_options_.tls_client_ca_file = certs_.Path("ca.pem");
    // Comes last because the base SetUp creates the server from a copy of these options.
    LinkGrpcTest::SetUp();
  }
  zolvex::testing::Certificates certs_;
};

TEST_F(TlsLinkGrpcTest, OnlyDriversWithACertificateOfTheClientCaGetIn) {
  // driver-sim with its client certificate, as a process of its own.
  zolvex::testing::Process child(
      ZOLVEX_LINK_SIM_CHILD,
      {"--target", Target(), "--project", "P", "--service-id", "T", "--streams", "run", "--rule",
       "echo", "--heartbeat", "0", "--quiet", "--tls-ca", certs_.Path("ca.pem"), "--tls-cert",
       certs_.Path("driver.pem"), "--tls-key", certs_.Path("driver.key")});
  // The child's output goes into the failure message, since a process that could not connect
  // leaves no other trace in this test.
  ASSERT_TRUE(Registered("T", {StreamKind::kRun})) << child.Output();
  auto run = RunAsync(Ctx().WithTimeout(5s), "T", R"("over tls")").get();
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(*run, "over tls");

  struct Case {
    const char* name;
    std::optional<testing::ChannelTls> tls;
  };
  const std::vector<Case> refused = {
      {"plain connection", std::nullopt},
      {"TLS without a client certificate", testing::ChannelTls{.ca = certs_.Read("ca.pem")}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    SimDriver& driver = Connect("U", {StreamKind::kRun}, AnswerRule::kEcho, "P", c.tls);
    ASSERT_TRUE(driver.WaitStream(StreamKind::kRun, 10s));
    // The connection is never established, so the client library reports UNAVAILABLE and no stream
    // reaches the registry.
    EXPECT_EQ(driver.StreamStatus(StreamKind::kRun)->error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_FALSE(LinkParts::Registry(link_).GetServiceById("P", "U"));
  }
  child.Signal(SIGTERM);
  child.Wait(5s);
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
  DriverHandlers handlers;
  // Passes no root Ctx, unlike the fixture, so the parameter's default applies.
  FillDriverHandlers(handlers, link, runtime, instances, reloader);
  DriverGrpcService service(**chain, std::move(handlers));
  auto server = grpcsrv::Server::Create(options, {&service});
  ASSERT_TRUE(server);
  {
    SimOptions sim;
    sim.identity = {.project_id = "P", .driver_id = "d", .driver_name = "n", .service_id = "A"};
    sim.streams = {StreamKind::kStart};
    // The inner scope ends the driver before the server stops, the same order as in the fixture's
    // TearDown.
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
