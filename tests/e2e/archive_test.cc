// Archiving with the service binary on a SQLite file store: plans over HTTP that fire, a disabled
// plan that does not, plans that resume after a restart, and an archive killed half-way that
// loses and doubles nothing.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "archive/instruct_cycle_model.h"
#include "common/runtime.h"
#include "common/time_text.h"
#include "http/testing/client.h"
#include "records/descriptors.h"
#include "records/driver_instruct.h"
#include "store/store.h"
#include "tests/e2e/service.h"
#include "tests/process.h"
#include "tests/test_env.h"

namespace zolvex {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing::Process;
using testing::TempDir;

// The service and the test share the store file; the test writes and counts with a client of
// its own.
class ArchiveE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.Start();
    db_ = (dir_.Path() / "driver.db").string();
    config::DBConfig config;
    config.DBType = "sqlite3";
    config.Sqlite3.Path = db_;
    auto client = store::Client::NewDB(config, blocking_);
    ASSERT_TRUE(client) << client.error().Text();
    store_ = std::move(*client);
    std::string yaml = testing::ConfigYaml(testing::TestServers());
    const std::string memory = "Sqlite3: {Path: \":memory:\"}";
    // Points the service at the file store_ uses. The text has to match the generated YAML
    // exactly: when find misses, replace throws std::out_of_range.
    yaml.replace(yaml.find(memory), memory.size(), "Sqlite3: {Path: \"" + db_ + "\"}");
    conf_ = dir_.Write("config.yaml", yaml).string();
  }
  void TearDown() override {
    store_->Close();
    runtime_.Stop();
  }

  template <class T>
  T Await(asio::awaitable<T> task) {
    // Blocks the caller until the runtime has finished the coroutine; get() rethrows what the task
    // throws. Called from a runtime thread, it could block the thread the task needs.
    return asio::co_spawn(runtime_.Executor(), std::move(task), asio::use_future).get();
  }

  std::unique_ptr<Process> StartService() {
    // Each start reads the same conf_, so a restarted service opens the store its predecessor
    // left. A missed listening line is recorded as a failure, but the process is still returned.
    auto driver = std::make_unique<Process>(DRIVER_BINARY, std::vector<std::string>{"-c", conf_});
    EXPECT_TRUE(driver->WaitForOutput("HTTP服务监听", seconds(60))) << driver->Output();
    return driver;
  }

  // Instructs from 2024, each with a relation and two status lines, in batches of 5000.
  void Seed(const std::string& project, int count) {
    store::Timestamp time = std::chrono::floor<seconds>(*ParseDateTime("2024-01-01 00:00:00"));
    // A count of 30000 takes six rounds; min trims the last one, so a count of 30 takes a single
    // round of 30.
    for (int start = 0; start < count; start += 5000) {
      std::vector<store::Row> instructs, relations, lines;
      for (int i = start; i < std::min(count, start + 5000); ++i) {
        // The ids tie the tables together: i = 7 gives instruct i7, relation ri7 with instruct_id
        // i7 and serial si7, and status lines ai7 and bi7 with the same serial.
        std::string id = "i" + std::to_string(i);
        instructs.push_back(records::DriverInstruct{.id = id, .user = "u", .time = time}.ToRow());
        relations.push_back(records::DriverInstructRelation{
            .id = "r" + id, .instruct_id = id, .serial_no = "s" + id}
                                .ToRow());
        for (const char* k : {"a", "b"}) {
          lines.push_back(records::DriverInstructLog{
              .id = k + id, .type = "t", .serial_no = "s" + id, .status = k, .time = time}
                              .ToRow());
        }
      }
      Insert(project, records::DriverInstructTable(), std::move(instructs));
      Insert(project, records::DriverInstructRelationTable(), std::move(relations));
      Insert(project, records::DriverInstructLogTable(), std::move(lines));
    }
  }

  // Saves the rows of one table in a transaction of their own. A failed ASSERT returns from this
  // helper only, so Seed carries on with the failure recorded.
  void Insert(const std::string& project, const store::TableDesc& table,
              std::vector<store::Row> rows) {
    ASSERT_TRUE(Await(store_->EnsureTable(Ctx(), project, table)));
    auto tx = Await(store_->Begin(Ctx(), project));
    ASSERT_TRUE(tx) << tx.error().Text();
    ASSERT_TRUE(Await((*tx)->SaveMany(Ctx(), table, std::move(rows))));
    ASSERT_TRUE(Await((*tx)->Commit(Ctx())));
  }

  // Returns -1 on an error, so a failed read is not taken for an empty table.
  std::int64_t Count(const std::string& project, const store::TableDesc& table) {
    auto n = Await(store_->Count(Ctx(), project, table, store::QueryOption{}));
    EXPECT_TRUE(n) << n.error().Text();
    return n ? *n : -1;
  }

  // Collects distinct values, so a set smaller than the row count reveals duplicates. A failed
  // query gives an empty set. Rows must hold a string in the column, since std::get throws on
  // another type.
  std::set<std::string> Column(const std::string& project, const store::TableDesc& table,
                               const char* column) {
    store::QueryOption option;
    option.project = json{{column, 1}};
    auto found = Await(store_->FindFilter(Ctx(), project, table, std::move(option)));
    std::set<std::string> out;
    if (!found) return out;
    for (const auto& row : found->rows)
      out.insert(std::get<std::string>(*store::FindValue(row, column)));
    return out;
  }

  // The token is made for the project the header names. The port is asked of the given process on
  // each call, so a restarted service is reached on its own port.
  Result<http::testing::ClientResponse> Call(const Process& driver, const std::string& project,
                                             std::string method, std::string target,
                                             std::string body = "") {
    http::testing::ClientRequest request{
        .method = std::move(method), .target = std::move(target), .body = std::move(body)};
    request.headers.emplace_back("x-request-project", project);
    request.headers.emplace_back("Authorization", "Bearer " + testing::ProjectToken(project));
    request.headers.emplace_back("Content-Type", "application/json");
    return http::testing::Fetch(testing::HttpPort(driver), request);
  }

  // Waits (bounded) until `done` holds.
  template <class F>
  bool Eventually(F done, seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // One more look after the deadline counts a condition that came true during the last sleep.
    return done();
  }

  // Members are destroyed in reverse order, so store_ goes before the blocking pool it was built
  // with and before the runtime.
  TempDir dir_;
  Runtime runtime_{1};
  BlockingPool blocking_{2};
  std::unique_ptr<store::Client> store_;
  std::string db_;
  std::string conf_;
};

TEST_F(ArchiveE2E, PlansFireResumeAndHonourDisabled) {
  Seed("fires", 30);
  Seed("off", 30);
  auto driver = StartService();
  // A daily rule a few seconds ahead (the whole test runs well within the day boundary's reach
  // only if it does not cross midnight; the time of day wraps with it).
  std::string hms = FormatDateTime(std::chrono::system_clock::now() + seconds(6)).substr(11);
  // Both projects get the same plan name and time and differ only in the flag, so a different
  // outcome comes from disabled alone. The doubled braces make time_config an object, as the
  // read-back below expects.
  auto plan = [&hms](const char* name, bool disabled) {
    return json{{"name", name},
                {"disabled", disabled},
                {"cycle", 1},
                {"cycle_type", "day"},
                {"time_config", {{"hms", hms}}}}
        .dump();
  };
  auto created = Call(*driver, "fires", "POST", "/driver/archivecycle", plan("soon", false));
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_EQ(created->status, 200) << created->body;
  EXPECT_EQ(json::parse(created->body)["name"], "soon");
  auto off = Call(*driver, "off", "POST", "/driver/archivecycle", plan("soon", true));
  ASSERT_TRUE(off);
  ASSERT_EQ(off->status, 200) << off->body;
  auto listed = Call(*driver, "fires", "GET", "/driver/archivecycle/soon");
  ASSERT_TRUE(listed);
  EXPECT_EQ(json::parse(listed->body)["time_config"]["hms"], hms);

  ASSERT_TRUE(Eventually([&] { return Count("fires", archive::InstructArchiveTable()) == 30; },
                         seconds(40)))
      << driver->Output();
  // Checked once, without polling: it holds only if the rows have left the live table by the time
  // all 30 show in the archive.
  EXPECT_EQ(Count("fires", records::DriverInstructTable()), 0);
  // The disabled plan has the same time of day, so this pause gives it room to fire wrongly before
  // the counts are read.
  std::this_thread::sleep_for(seconds(2));
  EXPECT_EQ(Count("off", records::DriverInstructTable()), 30);  // disabled: untouched
  EXPECT_EQ(Count("off", archive::InstructArchiveTable()), 0);

  // After a restart the enabled plan is scheduled again, the disabled one is not.
  driver->Signal(SIGTERM);
  // Waits for the exit so that two services do not work on the same store file.
  ASSERT_TRUE(driver->Wait(seconds(30)));
  driver = StartService();
  EXPECT_TRUE(driver->WaitForOutput("已更新项目定时任务", seconds(10))) << driver->Output();
  // The query decodes to {"withCount":true}, and the Count header of 1 shows that the plan
  // outlived the restart.
  auto again =
      Call(*driver, "fires", "GET", "/driver/archivecycle?query=%7B%22withCount%22%3Atrue%7D");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Header("Count"), "1");
}

TEST_F(ArchiveE2E, AnArchiveKilledHalfWayLosesAndDoublesNothing) {
  const int seeded = 30000;
  Seed("kill", seeded);
  auto driver = StartService();
  const std::string once = R"({"time": {"$lte": "2025-01-01 00:00:00"}})";
  auto started = Call(*driver, "kill", "POST", "/driver/archivecycle/archiveonce", once);
  ASSERT_TRUE(started) << started.error().Text();
  ASSERT_EQ(started->status, 200) << started->body;
  // The number is that of the instructs, 30000, not of their 60000 status lines.
  EXPECT_EQ(json::parse(started->body), "一次性归档指令状态条数:" + std::to_string(seeded));
  // Killed once some batches are through and others are not.
  ASSERT_TRUE(
      Eventually([&] { return Count("kill", archive::InstructArchiveTable()) > 0; }, seconds(60)));
  // SIGKILL cannot be handled, so the service gets no chance to finish or undo a batch.
  driver->Signal(SIGKILL);
  driver->Wait(seconds(10));
  std::int64_t archived = Count("kill", archive::InstructArchiveTable());
  // With the process gone, nothing moves between the two counts. If 10000 instructs are archived,
  // 20000 must remain; a batch copied but not deleted would push the sum above 30000. The sum also
  // holds if the archive had already finished.
  EXPECT_EQ(archived + Count("kill", records::DriverInstructTable()), seeded);

  driver = StartService();
  // The same request again picks up what the kill left behind. Its reported count is not compared,
  // because it depends on where the kill fell.
  started = Call(*driver, "kill", "POST", "/driver/archivecycle/archiveonce", once);
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  ASSERT_TRUE(
      Eventually([&] { return Count("kill", records::DriverInstructTable()) == 0; }, seconds(120)));
  EXPECT_EQ(Count("kill", archive::InstructArchiveTable()), seeded);
  EXPECT_EQ(Count("kill", archive::RelationArchiveTable()), seeded);
  EXPECT_EQ(Count("kill", archive::LogArchiveTable()), 2 * seeded);
  // A row count alone could hide one lost relation behind one doubled; 30000 distinct instruct ids
  // in 30000 rows rule that out.
  EXPECT_EQ(Column("kill", archive::RelationArchiveTable(), "instructid").size(),
            static_cast<std::size_t>(seeded));
  EXPECT_EQ(Count("kill", records::DriverInstructLogTable()), 0);
  driver->Signal(SIGTERM);
  driver->Wait(seconds(30));
}

}  // namespace
}  // namespace zolvex
