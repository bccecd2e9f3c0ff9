// The command path over a real SQLite store of records, the platform fake and the driver-link fake:
// attempts and what each leaves behind, the tag definition's two places, and the batch modes with
// their progress.

#include "driver/command_run.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/runtime.h"
#include "cron/custom_cron.h"
#include "driver/batch_run.h"
#include "driver/command_records.h"
#include "driver/driver.h"
#include "driver/tag_write.h"
#include "instances/driver_instance_base.h"
#include "instructs/instruct_model.h"
#include "link/testing/fake_driver_link.h"
#include "ops/operations.h"
#include "platform/testing/fake_platform.h"
#include "store/group_writer.h"
#include "tests/test_env.h"

namespace zolvex::driver {
namespace {

using nlohmann::json;
using platform::testing::FakePlatform;

// Answers every operations call with an error instead of a result, so a command path that came to
// depend on one would not pass unnoticed as a success.
class NoOperations final : public ops::OperationsClient {
 public:
  asio::awaitable<Result<std::string>> Call(Ctx, std::string, std::string, std::string,
                                            ops::OpsCodes) override {
    co_return Fail(Error("unexpected operations call"));
  }
};

// Table "t" with devices d1..d5; the command "open" is defined on every device.
json Tables() {
  json devices = json::array();
  for (int i = 1; i <= 5; ++i) devices.push_back({{"id", "d" + std::to_string(i)}});
  return json::array({{{"id", "t"}, {"devices", devices}}});
}

// The defaulted comparison lets a test compare a whole list of notices, order included, with one
// EXPECT_EQ.
struct Notice {
  std::string device, status;
  bool operator==(const Notice&) const = default;
};

// Wires the real records, writer and runners to a SQLite file in a temporary directory, with fakes
// for the platform and the driver link. Derived fixtures change the options by overriding Records
// and Batches; the rest of the wiring is shared.
class CommandPathTest : public ::testing::Test {
 protected:
  // The options are read here and not in a constructor, because virtual calls reach a derived
  // fixture's overrides only once the object is fully built.
  void SetUp() override { Build(Records(), Batches()); }
  virtual RecordOptions Records() { return {}; }
  virtual BatchOptions Batches() { return {}; }
  // The order matters: batch runs write through the records, so they are closed first, and the
  // records' Stop needs the io threads still running, so the runtime goes last. The null checks
  // cover a Build that gave up early and a test that reset its batch runner.
  void TearDown() override {
    if (batches_) batches_->Close();
    if (records_) records_->Stop();
    runtime_.Stop();
  }

  void Build(RecordOptions options, BatchOptions batch) {
    runtime_.Start();
    config::DBConfig config;
    config.DBType = "sqlite3";
    config.Sqlite3.Path = (dir_.Path() / "records.db").string();
    auto client = store::Client::NewDB(config, blocking_);
    // ASSERT returns from Build with the later members still null. GoogleTest then skips the test
    // body but still calls TearDown.
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    store_ = std::move(*client);
    instructs_ = std::make_unique<instructs::DriverInstructModel>(*store_);
    logs_ = std::make_unique<instructs::DriverInstructLogModel>(*store_);
    model_ = std::make_unique<instances::DriverInstanceModel>(*store_, platform_);
    base_ = std::make_unique<instances::DriverInstanceBase>(*model_, platform_, ops_);
    cron_ = std::make_unique<cron::CustomCron>(runtime_.Context(), Ctx());
    driver_ = std::make_unique<Driver>(*base_, platform_, link_, *cron_);
    writer_ = std::make_unique<store::GroupWriter>(*store_);
    records_ = std::make_unique<CommandRecords>(*writer_, platform_, options, service_);
    deps_ = std::make_unique<CommandDeps>(
        CommandDeps{.platform = platform_,
                    .link = link_,
                    .driver = *driver_,
                    .records = *records_,
                    .notify = [this](Ctx, const Caller&, std::string, std::string device,
                                     std::string status, json) -> asio::awaitable<void> {
                      // Notices arrive on an io thread while the test thread reads them, hence the
                      // lock. The project, the status's payload and the Ctx are dropped; tests
                      // compare device and status alone.
                      std::lock_guard lock(mu_);
                      notices_.push_back({device, status});
                      co_return;
                    },
                    .script = [](Ctx, std::string, std::string script,
                                 json value) -> asio::awaitable<Result<json>> {
                      // Stands in for a script engine: the text "fail" gives an error, any other
                      // text doubles a number and returns other values unchanged. The result is a
                      // double, so 21 becomes 42.0.
                      if (script == "fail") co_return Fail(Error("script failed"));
                      co_return value.is_number() ? json(value.get<double>() * 2) : value;
                    }});
    runner_ = std::make_unique<CommandRunner>(*deps_);
    // Batch progress ages by `now_`, so a test can let an hour pass by adding to that member
    // instead of sleeping.
    batch.now = [this] { return now_; };
    batches_ = std::make_unique<BatchRunner>(*deps_, runtime_.Executor(), batch);

    // The definition carries a level of 0 while Open sends 21, so a payload holding 42 proves that
    // the request's value replaced the definition's before the script doubled it.
    platform_.on["FindTableDataCommandById"] = FakePlatform::Returns(
        json::array({{{"name", "open"}, {"paramsScript", "double"}, {"params", {{"level", 0}}}}}));
    platform_.on["GetTableSchema"] = FakePlatform::Returns(
        {{"id", "t"}, {"device", {{"tags", json::array({{{"id", "temp"}, {"from", "table"}}})}}}});
    platform_.on["CreateLog"] = FakePlatform::Returns(nullptr);
    // The table holds every record a batch names (its ids are checked against it).
    platform_.on["QueryTableDataByTableId"] =
        [](const json& args) -> Result<platform::testing::FakeAnswer> {
      // Echoes one record for each id in the filter's "$in" list, even ids that no device in
      // Tables has. This lets "x9" pass a batch's check of its ids and fail later, for want of a
      // driver process. A query without an id filter gets an empty list.
      json records = json::array();
      const json& query = args.at("query");
      if (query.contains("filter") && query.at("filter").contains("id")) {
        for (const auto& id : query.at("filter").at("id").value("$in", json::array())) {
          records.push_back({{"id", id}});
        }
      }
      return platform::testing::FakeAnswer{records, static_cast<std::int64_t>(records.size())};
    };
    // The request is stored before the outcome is chosen, so Runs counts refused attempts too.
    // With failures_left_ at 1, the first call is refused and the second answered.
    link_.run = [this](const link::RunRequest& request) -> Result<json> {
      std::lock_guard lock(mu_);
      runs_.push_back(request);
      if (failures_left_ > 0) {
        --failures_left_;
        return Fail(FailWithCode(130010030, "device refused"));
      }
      return json{{"ok", request.device}};
    };
    // Every device of "t" served by the instance "a".
    auto a = records::DriverInstanceSchema::FromJson({{"id", "a"}, {"groupId", "g1"}});
    ASSERT_TRUE(a);
    // Maps the devices of Tables to instance "a". "x9" is not among them, which the tests use as
    // the device without a process.
    driver_->All("p1", "g1", {*a}, Tables());
  }

  // Runs the task on the runtime and blocks the test thread until it ends; an exception thrown in
  // the task comes out of get(). Calling it from code that itself runs on that executor would
  // block an io thread, perhaps the one the task needs.
  template <class T>
  T Await(asio::awaitable<T> task) {
    return asio::co_spawn(runtime_.Executor(), std::move(task), asio::use_future).get();
  }

  static Caller User() { return Caller{"user", "127.0.0.1", "p1", "u1"}; }
  static Command Open(const std::string& device, std::int64_t retry = 0) {
    Command command;
    command.table = "t";
    command.table_data = device;
    command.name = "open";
    command.retry = retry;
    command.params = {{"level", 21}};
    return command;
  }

  // The stored status lines: serial number -> (status, desc).
  std::map<std::string, std::pair<std::string, std::string>> Lines() {
    store::QueryOption option;
    option.project = {{"serialNo", 1}, {"status", 1}, {"desc", 1}};
    auto page = Await(logs_->Query(Ctx(), "p1", std::move(option)));
    EXPECT_TRUE(page) << page.error().Text();
    std::map<std::string, std::pair<std::string, std::string>> out;
    if (page) {
      // Keyed by serial number, so two status lines with the same serial would show as one. A size
      // that matches the number of attempts therefore also says that their serials differ.
      for (const auto& line : page->items) out[line.serial_no] = {line.status, line.desc};
    }
    return out;
  }
  // A failed query counts as no instructs, so a test expecting zero cannot tell the two apart.
  std::size_t Instructs() {
    auto page = Await(instructs_->Query(Ctx(), "p1", store::QueryOption{}));
    return page ? page->items.size() : 0;
  }
  std::vector<Notice> Notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }
  std::vector<link::RunRequest> Runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }
  // Waits (bounded) until the batch's progress has `size` entries.
  json Progress(const std::string& id, std::size_t size) {
    json progress;
    // Gives up after 500 waits of 10 ms, about 5 s, and returns what is there, so the caller's own
    // check fails and shows it. Waiting for InFlight to reach 0 as well keeps a run from still
    // being busy when the test goes on.
    for (int i = 0; i < 500; ++i) {
      progress = batches_->GetBatchRunLog(Ctx(), "p1", id);
      if (progress.size() >= size && batches_->InFlight() == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return progress;
  }

  // Members are destroyed in reverse order of declaration: the records before the writer they use,
  // the writer before the store, and the directory with the database files last.
  testing::TempDir dir_;
  // The service's Ctx as the records see it; cancelled: the service is stopping.
  std::pair<Ctx, CancelHandle> service_and_stop_ = Ctx().WithCancel();
  Ctx& service_ = service_and_stop_.first;
  Runtime runtime_{1};
  BlockingPool blocking_{4};
  std::unique_ptr<store::Client> store_;
  FakePlatform platform_;
  NoOperations ops_;
  link::testing::FakeDriverLink link_;
  std::unique_ptr<instructs::DriverInstructModel> instructs_;
  std::unique_ptr<instructs::DriverInstructLogModel> logs_;
  std::unique_ptr<instances::DriverInstanceModel> model_;
  std::unique_ptr<instances::DriverInstanceBase> base_;
  std::unique_ptr<cron::CustomCron> cron_;
  std::unique_ptr<Driver> driver_;
  std::unique_ptr<store::GroupWriter> writer_;
  std::unique_ptr<CommandRecords> records_;
  std::unique_ptr<CommandDeps> deps_;
  std::unique_ptr<CommandRunner> runner_;
  std::unique_ptr<BatchRunner> batches_;
  std::mutex mu_;
  std::vector<Notice> notices_;
  std::vector<link::RunRequest> runs_;
  // How many of the next driver calls are refused. It counts down per call and not per command, so
  // one command's retries use it up.
  int failures_left_ = 0;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

// Each row gives the retry, the number of refusals and the attempts expected. {2, 99, 3, false}: a
// retry of 2 allows three attempts and all are refused. {2, 1, 2, true}: the second attempt is
// answered, so the third is never made.
TEST_F(CommandPathTest, AttemptsFollowRetryEachWithItsOwnSerialAndRecords) {
  struct Case {
    std::int64_t retry;
    int failures;
    std::size_t attempts;
    bool ok;
  };
  // A negative retry still asks the driver once (never success without an answer).
  for (const Case& c : {Case{2, 99, 3, false}, Case{2, 1, 2, true}, Case{0, 0, 1, true},
                        Case{-1, 0, 1, true}, Case{-1, 99, 1, false}}) {
    SCOPED_TRACE(::testing::Message() << "retry " << c.retry << " failures " << c.failures);
    // The store and the fakes keep their content from case to case, so the checks compare growth.
    // The notices are cleared instead, because they are checked by index from 0.
    const std::size_t runs_before = Runs().size();
    const std::size_t lines_before = Lines().size();
    const std::size_t logs_before = platform_.CallsOf("CreateLog").size();
    notices_.clear();
    failures_left_ = c.failures;
    auto result = Await(runner_->Run(Ctx(), User(), Open("d1", c.retry)));
    // Takes back the refusals a case did not use up: 99 minus three attempts would leave 96 for
    // the next one.
    failures_left_ = 0;
    EXPECT_EQ(result.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(result.error().Code(), 130010030);
    }

    auto runs = Runs();
    ASSERT_EQ(runs.size() - runs_before, c.attempts);
    std::set<std::string> serials;
    for (std::size_t i = runs_before; i < runs.size(); ++i) serials.insert(runs[i].serial);
    // The set drops duplicates, so this fails if two attempts of one command shared a serial
    // number.
    EXPECT_EQ(serials.size(), c.attempts);
    auto lines = Lines();
    EXPECT_EQ(lines.size() - lines_before, c.attempts);
    for (const auto& serial : serials) {
      ASSERT_TRUE(lines.count(serial));
      bool last = serial == runs.back().serial;
      if (last && c.ok) {
        EXPECT_EQ(lines[serial], std::make_pair(std::string("成功"), std::string("指令执行成功")));
      } else {
        EXPECT_EQ(lines[serial].first, "失败");
        EXPECT_NE(lines[serial].second.find("device refused"), std::string::npos);
      }
    }
    EXPECT_EQ(platform_.CallsOf("CreateLog").size() - logs_before, c.attempts);
    // Per attempt: "send", then the outcome.
    auto notices = Notices();
    // Two notices an attempt put attempt i at indexes 2i and 2i + 1; three attempts fill 0 to 5.
    ASSERT_EQ(notices.size(), 2 * c.attempts);
    for (std::size_t i = 0; i < c.attempts; ++i) {
      EXPECT_EQ(notices[2 * i].status, "send");
      bool succeeded = c.ok && i + 1 == c.attempts;
      EXPECT_EQ(notices[2 * i + 1].status, succeeded ? "success" : "fail");
    }
  }
  // The cases make 3 + 2 + 1 + 1 + 1 = 8 attempts, so both counts are 8 when an attempt stores one
  // instruct and one status line.
  EXPECT_EQ(Instructs(), Lines().size());
}

// The same level is seen in two places: the payload holds 42, doubled by the script, and the
// operation log holds the received 21. The JSON library compares numbers by value, so an integer
// and a double with the same value are equal.
TEST_F(CommandPathTest, TheDriverGetsTheScriptedParametersAndTheRecordsKeepTheReceivedOnes) {
  auto result = Await(runner_->Run(Ctx(), User(), Open("d2")));
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(*result, (json{{"ok", "d2"}}));
  auto runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].service, "a");
  EXPECT_EQ(json::parse(runs[0].payload)["params"], (json{{"level", 42.0}}));
  auto log = platform_.CallsOf("CreateLog").back()["record"];
  EXPECT_EQ(log["data"]["params"], (json{{"level", 21}}));
  EXPECT_EQ(log["remoteAddr"], "127.0.0.1");
  EXPECT_NE(log["message"].get<std::string>().find("color: green"), std::string::npos);
}

TEST_F(CommandPathTest, FailuresBeforeAndAfterTheRecords) {
  // One failing command with its error code. `recorded` and `notified` say whether the failure
  // came late enough to leave a status line and to reach the flows.
  struct Case {
    const char* name;
    Command command;
    int code;
    bool recorded;  // an instruct and a status line were written
    bool notified;
  };
  Command no_table = Open("d1");
  no_table.table.clear();
  Command no_device = Open("d1");
  no_device.table_data.clear();
  Command unknown = Open("d1");
  unknown.name = "close";
  Command unmapped = Open("x9");
  // This definition has neither a script nor parameters and is named "open" for whatever is asked.
  // "close" therefore finds no match, while "open" on "x9" resolves and then fails for want of a
  // process.
  platform_.on["FindTableDataCommandById"] =
      [](const json& args) -> Result<platform::testing::FakeAnswer> {
    return platform::testing::FakeAnswer{json::array({{{"name", "open"}}}), 1};
  };
  for (const Case& c : {Case{"empty table", no_table, 130010052, false, false},
                        Case{"empty device", no_device, 130010053, false, false},
                        Case{"no definition", unknown, 130010041, true, true},
                        Case{"no process", unmapped, 130010037, true, true}}) {
    SCOPED_TRACE(c.name);
    const std::size_t lines_before = Lines().size();
    notices_.clear();
    auto result = Await(runner_->Run(Ctx(), User(), c.command));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Code(), c.code);
    auto lines = Lines();
    EXPECT_EQ(lines.size() - lines_before, c.recorded ? 1u : 0u);
    EXPECT_EQ(Notices().empty(), !c.notified);
  }
  // None of the four cases reaches the driver, not even the unmapped device whose command was
  // resolved.
  EXPECT_TRUE(Runs().empty());
}

// The instruct is stored while the platform resolves the command: a store that refuses it still
// fails the attempt with its own code, and the driver is not asked.
TEST_F(CommandPathTest, AnInstructTheStoreRefusesFailsTheAttemptBeforeTheDriverIsAsked) {
  Caller caller = User();
  caller.project = "no/such";  // no database file can be named after it
  auto result = Await(runner_->Run(Ctx(), caller, Open("d1")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Code(), 130010032);
  EXPECT_TRUE(Runs().empty());
  // The failure is told alone, without a "send" before it: flows must not rely on the two coming
  // in pairs.
  EXPECT_EQ(Notices(), (std::vector<Notice>{{"d1", "fail"}}));
}

// Turns off the instruct records and the log entries of service-triggered commands together, so
// one test can show that the two switches act separately.
class ClosedRecordsTest : public CommandPathTest {
  RecordOptions Records() override {
    return {.close_driver_instruct = true, .close_log_with_service = true};
  }
};

TEST_F(ClosedRecordsTest, ClosedInstructsStillLogAndNotify) {
  ASSERT_TRUE(Await(runner_->Run(Ctx(), User(), Open("d1"))));
  Caller service = User();
  service.trigger_type = "service";
  ASSERT_TRUE(Await(runner_->Run(Ctx(), service, Open("d1"))));
  EXPECT_EQ(Instructs(), 0u);
  EXPECT_TRUE(Lines().empty());
  // The service's command writes no operation-log entry; the user's does.
  EXPECT_EQ(platform_.CallsOf("CreateLog").size(), 1u);
  // Two commands with "send" and "success" each make four notices: neither switch silences the
  // flows.
  EXPECT_EQ(Notices().size(), 4u);
}

TEST_F(CommandPathTest, TagDefinitionsComeFromTheTableFirstThenTheDevice) {
  std::vector<link::WriteTagRequest> writes;
  link_.write_tag = [&writes](const link::WriteTagRequest& request) -> Result<json> {
    writes.push_back(request);
    return json("written");
  };
  // The device's own settings define "temp" and "hum", while the table schema from Build defines
  // "temp" alone. The "from" field tells which definition was sent: "temp" is in both and the
  // table wins, "hum" is found on the device, "none" in neither place.
  json record = {{"id", "d1"},
                 {"_settings",
                  {{"device",
                    {{"tags", json::array({{{"id", "temp"}, {"from", "device"}},
                                           {{"id", "hum"}, {"from", "device"}}})}}}}}};
  platform_.on["QueryTableDataByTableId"] = FakePlatform::Returns(json::array({record}));
  struct Case {
    const char* tag;
    const char* from;  // nullptr: not found
  };
  for (const Case& c : {Case{"temp", "table"}, Case{"hum", "device"}, Case{"none", nullptr}}) {
    SCOPED_TRACE(c.tag);
    WriteTag request{.table = "t", .table_data = "d1", .id = c.tag, .params = {{"v", 1}}};
    auto result = Await(runner_->WriteTagOnce(Ctx(), User(), request));
    if (c.from == nullptr) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Code(), 130010043);
      // An unknown tag sends nothing, so writes.back() below would still be the previous case's
      // request, or undefined on an empty list.
      continue;
    }
    ASSERT_TRUE(result) << result.error().Text();
    json sent = json::parse(writes.back().payload);
    EXPECT_EQ(sent["from"], c.from);
    EXPECT_EQ(sent["params"], (json{{"v", 1}}));
  }
  auto lines = Lines();
  // The tag that was not found also leaves a status line, which makes three lines with two
  // successes.
  ASSERT_EQ(lines.size(), 3u);
  std::size_t succeeded = 0;
  for (const auto& [serial, line] : lines) succeeded += line.second == "数据点写入执行成功";
  EXPECT_EQ(succeeded, 2u);
}

TEST_F(CommandPathTest, BatchModesAndTheirProgress) {
  // "all": one batch request per attempt to the first device's process; progress under "batchRun".
  std::vector<link::BatchRunRequest> batches;
  // Two refusals meet a retry of 1, which allows two attempts, so the whole batch fails. The error
  // text carries the attempt's number, and the progress keeps the last one, "attempt 2".
  int batch_failures = 2;
  link_.batch_run = [&](const link::BatchRunRequest& request) -> Result<json> {
    std::lock_guard lock(mu_);
    batches.push_back(request);
    if (batch_failures-- > 0) return Fail(Error("attempt " + std::to_string(batches.size())));
    return json("done");
  };
  BatchRunConfig all{.table_id = "t", .table_data_ids = {"d1", "d2"}, .type = "all"};
  all.command = Open("");
  all.command.retry = 1;
  auto id = Await(batches_->BatchRun(Ctx(), User(), all));
  // The batch is answered with an id although both of its attempts failed; the failure shows in
  // the progress.
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->size(), 36u);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_NE(batches[0].serial, batches[1].serial);
  EXPECT_EQ(batches[1].devices, (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(batches_->GetBatchRunLog(Ctx(), "p1", *id), (json{{"batchRun", "attempt 2"}}));

  // "sync" and "async": every device in the one progress map; an unmapped device fails alone.
  for (const char* mode : {"sync", "async"}) {
    SCOPED_TRACE(mode);
    BatchRunConfig config{
        .table_id = "t", .table_data_ids = {"d1", "x9", "d3", "d4", "d5"}, .type = mode};
    config.command = Open("");
    auto batch = Await(batches_->BatchRun(Ctx(), User(), config));
    ASSERT_TRUE(batch) << batch.error().Text();
    // Five entries are awaited because an id may come back while device runs are still going on.
    json progress = Progress(*batch, 5);
    EXPECT_EQ(progress, (json{{"d1", kBatchSucceeded},
                              {"x9", "未找到运行设备采集的驱动服务"},
                              {"d3", kBatchSucceeded},
                              {"d4", kBatchSucceeded},
                              {"d5", kBatchSucceeded}}));
  }

  // Refused batches answer no id and tell the operation log why.
  platform_.on["QueryTableDataByTableId"] = FakePlatform::Returns(json::array());
  // A batch that must be turned down, with the expected code: an unknown type, an empty table, a
  // query that is no JSON, and a query that finds no device because the fake table is now empty.
  struct Refused {
    BatchRunConfig config;
    int code;
  };
  BatchRunConfig bulk{.table_id = "t", .table_data_ids = {"d1"}, .type = "bulk"};
  BatchRunConfig no_table{.table_id = "", .table_data_ids = {"d1"}, .type = "all"};
  BatchRunConfig bad_query{.table_id = "t", .query = "{not json", .type = "all"};
  BatchRunConfig none{.table_id = "t", .query = "", .type = "sync"};
  for (const Refused& r : {Refused{bulk, 130010018}, Refused{no_table, 130010015},
                           Refused{bad_query, 130010016}, Refused{none, 130010017}}) {
    const std::size_t logs_before = platform_.CallsOf("CreateLog").size();
    auto refused = Await(batches_->BatchRun(Ctx(), User(), r.config));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Code(), r.code);
    auto logs = platform_.CallsOf("CreateLog");
    // Exactly one entry is added, so a refusal is neither silent nor logged twice.
    ASSERT_EQ(logs.size(), logs_before + 1);
    EXPECT_EQ(logs.back()["record"]["type"], "批量发送指令");
  }
  // An unknown id reads as empty progress, not as an error; a caller cannot tell it from an
  // expired one.
  EXPECT_EQ(batches_->GetBatchRunLog(Ctx(), "p1", "never-issued"), json::object());
}

TEST_F(CommandPathTest, BatchProgressExpiresAnHourAfterItsLastWrite) {
  BatchRunConfig config{.table_id = "t", .table_data_ids = {"d1"}, .type = "sync"};
  config.command = Open("");
  auto id = Await(batches_->BatchRun(Ctx(), User(), config));
  ASSERT_TRUE(id);
  ASSERT_EQ(Progress(*id, 1).size(), 1u);
  now_ += std::chrono::minutes(59);
  EXPECT_EQ(batches_->GetBatchRunLog(Ctx(), "p1", *id).size(), 1u);
  // 59 + 2 = 61 minutes after the write, but only two after the read above. The progress is gone,
  // so reading it does not prolong its life.
  now_ += std::chrono::minutes(2);
  EXPECT_EQ(batches_->GetBatchRunLog(Ctx(), "p1", *id), json::object());
}

TEST_F(CommandPathTest, CloseCancelsDeviceRunsWaitingOnADriverAndReturnsAfterTheirEnd) {
  link_.hold_runs = true;  // the driver never answers: each device run waits on it
  BatchRunConfig config{.table_id = "t", .type = "async"};
  for (int i = 1; i <= 5; ++i) config.table_data_ids.push_back("d" + std::to_string(i));
  config.command = Open("");
  auto id = Await(batches_->BatchRun(Ctx(), User(), config));
  ASSERT_TRUE(id);
  // The runs start in the background, so the test waits up to 1000 times 5 ms for all five to hang
  // on the driver. Closing earlier would test runs that had not yet reached it.
  for (int i = 0; i < 1000 && batches_->InFlight() < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(batches_->InFlight(), 5u);
  batches_->Close();
  EXPECT_EQ(batches_->InFlight(), 0u);
  // Every run ended with the cancellation before Close returned, and wrote its outcome.
  auto progress = batches_->GetBatchRunLog(Ctx(), "p1", *id);
  EXPECT_EQ(progress.size(), 5u) << progress.dump();
  // A closed runner starts no more background runs; the batch is answered all the same.
  auto late = Await(batches_->BatchRun(Ctx(), User(), config));
  EXPECT_TRUE(late);
  EXPECT_EQ(batches_->InFlight(), 0u);
  batches_.reset();  // after its tasks, which are gone
}

// The batch's own bound of 3 is below the shared one of 4, so a single batch must stop at 3.
class BoundedBatchTest : public CommandPathTest {
  BatchOptions Batches() override { return {.per_batch = 3, .total = 4}; }
};

TEST_F(BoundedBatchTest, AsyncBatchesRunAtMostTheirBoundAtOnce) {
  // Device runs overlap while their records are written (the store works off the io thread).
  std::size_t peak = 0;
  link_.run = [&](const link::RunRequest&) -> Result<json> {
    // Sampled inside the driver call, where the calling run still counts as in flight. That is why
    // the peak is at least 1.
    peak = std::max(peak, batches_->InFlight());
    return json("ok");
  };
  BatchRunConfig config{.table_id = "t", .type = "async"};
  // i % 5 + 1 cycles through d1 to d5, so the 40 ids name five devices eight times each. The
  // progress is keyed by device and cannot grow past five entries.
  for (int i = 0; i < 40; ++i) config.table_data_ids.push_back("d" + std::to_string(i % 5 + 1));
  config.command = Open("");
  auto id = Await(batches_->BatchRun(Ctx(), User(), config));
  ASSERT_TRUE(id);
  Progress(*id, 5);
  // Five progress entries do not mean that all runs are over, since ids repeat. `peak` is read
  // after the runner is idle, when no run can still change it.
  Await(batches_->WaitIdle());
  EXPECT_GE(peak, 1u);
  EXPECT_LE(peak, 3u);
}

// An attempt cut short because the service is stopping ends with its own code and text, in the
// answer and in the status line, not as the time-out it looks like to the round trip.
TEST_F(CommandPathTest, AnAttemptCutByShutdownSaysSo) {
  link_.run = [](const link::RunRequest&) -> Result<json> {
    return Fail(FailWithCode(130010028, "发送grpc请求响应超时"));
  };
  // The cancellation comes before the command starts, so the Ctx derived from service_ below is
  // already cancelled while its 5 s limit is far off. The driver fake answers with a time-out
  // error all the same, which the attempt has to replace with the shutdown's code.
  service_and_stop_.second.Cancel();
  auto result =
      Await(runner_->Run(service_.WithTimeout(std::chrono::seconds(5)), User(), Open("d1", 2)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Code(), kCodeShutdown);
  EXPECT_EQ(result.error().StatusCode(), 503);
  // The caller was not kept waiting for its ending, which goes on in the background.
  std::map<std::string, std::pair<std::string, std::string>> lines;
  // The answer does not wait for the ending here, so the status line may be stored a moment later;
  // the loop allows about 5 s for it.
  for (int i = 0; i < 500 && lines.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lines = Lines();
  }
  ASSERT_EQ(lines.size(), 1u);  // and no retry: nobody is left to answer
  EXPECT_EQ(lines.begin()->second,
            std::make_pair(std::string("失败"), std::string("服务停止,指令未完成")));
}

// Status lines and log entries the store or the platform refuses: retried until taken, and what
// is left at Stop is spooled and stored by the next start.
class RecordBacklogTest : public CommandPathTest {
 protected:
  // The short delays, 20 ms growing to at most 100 ms, let several retries fit into the 5 s that
  // Eventually waits. The spool lies in the temporary directory, so a test starts without one.
  RecordOptions Records() override {
    return {.spool = Spool(),
            .retry = {.initial_delay = std::chrono::milliseconds(20),
                      .max_delay = std::chrono::milliseconds(100)}};
  }
  std::filesystem::path Spool() const { return dir_.Path() / "spool.jsonl"; }
  // Makes the project's store refuse (or take again) status lines.
  void RefuseLines(bool refuse) {
    // The trigger aborts inserts into the status-line table alone, so instructs are still stored
    // and the command reaches the driver. The table must exist before the trigger can be created,
    // so a test runs one command first.
    const std::string sql = refuse ? "CREATE TRIGGER refuse BEFORE INSERT ON driver_instruct_log "
                                     "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;"
                                   : "DROP TRIGGER refuse;";
    // Uses the sqlite3 command-line tool as a second connection to project p1's own file, so the
    // tool must be on the PATH. The timeout makes it wait up to 5 s for a lock held by the store.
    // The SQL stands in double quotes because it contains single ones.
    const std::string command = "sqlite3 -cmd '.timeout 5000' '" +
                                (dir_.Path() / "records.p1.db").string() + "' \"" + sql + "\"";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  // Waits (bounded) until `done`.
  bool Eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One more look after the last sleep, in case the condition became true during it.
    return done();
  }
};

TEST_F(RecordBacklogTest, RefusedLinesAndEntriesAreRetriedUntilTaken) {
  records_->Start(runtime_.Executor());
  ASSERT_TRUE(Await(runner_->Run(Ctx(), User(), Open("d1"))));  // the tables exist
  RefuseLines(true);
  int refusals = 3;
  platform_.on["CreateLog"] = [&](const json&) -> Result<platform::testing::FakeAnswer> {
    // The first refusal meets the entry's first write and the next two meet retries, so the fourth
    // call is taken.
    if (refusals-- > 0) return Fail(Error("platform down"));
    return platform::testing::FakeAnswer{nullptr, 0};
  };
  ASSERT_TRUE(Await(runner_->Run(Ctx(), User(), Open("d2"))));  // answered all the same
  EXPECT_EQ(Lines().size(), 1u);
  // One status line and one log entry. A record counts once when it joins the backlog, however
  // many retries it needs, so the number holds even if retries have already run.
  EXPECT_EQ(records_->Stats().deferred, 2u);
  RefuseLines(false);
  EXPECT_TRUE(Eventually([&] { return records_->Stats().backlog == 0; }));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& [serial, line] : lines) EXPECT_EQ(line.first, "成功");
  EXPECT_EQ(records_->Stats().stored_late, 2u);
  // Two records are far below the backlog's bound and Stop has not run, so nothing had a reason to
  // go to the spool.
  EXPECT_FALSE(std::filesystem::exists(Spool()));
}

TEST_F(RecordBacklogTest, WhatIsUnstoredAtStopIsSpooledAndStoredAtTheNextStart) {
  // Start is not called in this test, so no retry runs and the refused line stays in memory until
  // Stop.
  ASSERT_TRUE(Await(runner_->Run(Ctx(), User(), Open("d1"))));
  RefuseLines(true);
  ASSERT_TRUE(Await(runner_->Run(Ctx(), User(), Open("d2"))));
  records_->Stop();
  // Only d2's status line was refused; its log entry went to the platform, so one record is left
  // to spool.
  EXPECT_EQ(records_->Stats().spooled, 1u);
  // An ending after Stop goes to the spool at once.
  ASSERT_TRUE(Await(runner_->Run(Ctx(), User(), Open("d3"))));
  EXPECT_EQ(records_->Stats().spooled, 3u);  // its status line and its log entry
  ASSERT_TRUE(std::filesystem::exists(Spool()));
  RefuseLines(false);

  // Plays the next run of the service: it shares the writer, the platform and the spool path, but
  // begins with an empty backlog and its own counters.
  CommandRecords next(*writer_, platform_, Records(), service_);
  const std::size_t logs_before = platform_.CallsOf("CreateLog").size();
  next.Start(runtime_.Executor());
  EXPECT_TRUE(Eventually([&] { return Lines().size() == 3; }));
  EXPECT_TRUE(Eventually([&] { return next.Stats().backlog == 0; }));
  // The spool held d2's line, d3's line and d3's log entry. That makes three records read back,
  // three lines in the store with d1's, and one new call to the platform.
  EXPECT_EQ(next.Stats().replayed, 3u);
  EXPECT_EQ(platform_.CallsOf("CreateLog").size(), logs_before + 1);
  for (const auto& [serial, line] : Lines()) EXPECT_EQ(line.first, "成功");
  next.Stop();
  // Checked after Stop, which would write the file again if a replayed record were still unstored.
  EXPECT_FALSE(std::filesystem::exists(Spool()));
  EXPECT_EQ(next.Stats().spooled, 0u);
}

}  // namespace
}  // namespace zolvex::driver
