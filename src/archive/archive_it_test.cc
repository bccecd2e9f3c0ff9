// Archiving on each database: moving and deleting instructs with their relations and status
// lines, restoring and deleting archived ones, batches that fail half-way, and plans with their
// jobs (created, updated, deleted, resumed at start-up).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "archive/instruct_cycle.h"
#include "archive/instruct_cycle_model.h"
#include "archive/testing/instruct_cycle_probe.h"
#include "common/runtime.h"
#include "common/time_text.h"
#include "cron/custom_cron.h"
#include "platform/testing/fake_platform.h"
#include "records/descriptors.h"
#include "store/store.h"
#include "tests/test_env.h"

namespace zolvex::archive {
namespace {

using nlohmann::json;
using platform::testing::FakePlatform;
using zolvex::testing::RequireEnv;

// What a seeded instruct looks like.
struct Seed {
  // With prefix "a", number 7 gives instruct "a7", relation "rela7", serial number "sa7" and lines
  // "l0a7" and "l1a7".
  std::string prefix;  // ids are prefix + number
  int count = 0;
  // Lies before the upper bound of 2024-03-01 used by the tests, so seeds that keep the default
  // are selected by time.
  const char* time = "2024-01-01 00:00:00";
  std::string table = "t1";
  std::string user = "u1";
  std::string command = "start";
  bool related = true;  // one relation and two status lines each
};

// The parameter is the database type, so each test runs once per database. Each test also works in
// a project of its own, with tables made as they are needed.
class ArchiveIT : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    // In POSIX notation the sign is reversed: "CST-8" is eight hours ahead of UTC. A fixed zone
    // gives the date texts the same meaning on every machine.
    setenv("TZ", "CST-8", 1);
    tzset();
  }

  void SetUp() override {
    runtime_.Start();
    config::DBConfig config;
    config.DBType = GetParam();
    if (GetParam() == "sqlite3") {
      // A file in the test's own temporary directory, so SQLite needs no environment variables,
      // unlike the two servers.
      config.Sqlite3.Path = (dir_.Path() / "archive.db").string();
    } else if (GetParam() == "postgres") {
      config.Postgres = {
          RequireEnv("ZOLVEX_TEST_PG_HOST"), std::atoi(RequireEnv("ZOLVEX_TEST_PG_PORT").c_str()),
          RequireEnv("ZOLVEX_TEST_PG_USER"), RequireEnv("ZOLVEX_TEST_PG_PASSWORD"),
          RequireEnv("ZOLVEX_TEST_PG_DB"),   "disable"};
    } else {
      config.MySQL = {RequireEnv("ZOLVEX_TEST_MYSQL_HOST"),
                      std::atoi(RequireEnv("ZOLVEX_TEST_MYSQL_PORT").c_str()),
                      RequireEnv("ZOLVEX_TEST_MYSQL_USER"),
                      RequireEnv("ZOLVEX_TEST_MYSQL_PASSWORD"),
                      RequireEnv("ZOLVEX_TEST_MYSQL_DB"),
                      "charset=utf8mb4"};
    }
    auto client = store::Client::NewDB(config, blocking_);
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    store_ = std::move(*client);
    // A random number below 1,000,000,000 keeps this test's rows apart from those that other tests
    // or earlier runs left on the same server.
    project_ = "arc_" + std::to_string(std::random_device{}() % 1000000000);
    // A default answer to the operation-log calls that plan changes make; the test of concurrent
    // updates puts a slow one in its place.
    platform_.on["CreateLog"] = FakePlatform::Returns(nullptr);
    model_ = std::make_unique<InstructCycleModel>(*store_, platform_, runtime_.Executor(), Ctx());
  }
  // The order matters. Closing the model waits for its background batches, which still need the
  // runtime's thread and the store; only then may the runtime stop, and the store closes last.
  void TearDown() override {
    if (model_) model_->Close();
    runtime_.Stop();
    store_->Close();
  }

  template <class T>
  T Await(asio::awaitable<T> task) {
    // Blocks the test's thread until the coroutine has ended. It must not be called from the
    // runtime's own thread: there is only one, and it would wait for itself.
    return asio::co_spawn(runtime_.Executor(), std::move(task), asio::use_future).get();
  }

  // Returns void because the ASSERT macros need it. A failed one ends this helper only; the
  // calling test goes on and fails at its own checks.
  void Insert(const store::TableDesc& table, std::vector<store::Row> rows) {
    // Called even when `rows` is empty, so the table also exists for seeds without relations or
    // lines.
    ASSERT_TRUE(Await(store_->EnsureTable(Ctx(), project_, table)));
    auto tx = Await(store_->Begin(Ctx(), project_));
    ASSERT_TRUE(tx) << tx.error().Text();
    auto saved = Await((*tx)->SaveMany(Ctx(), table, std::move(rows)));
    ASSERT_TRUE(saved) << saved.error().Text();
    ASSERT_TRUE(Await((*tx)->Commit(Ctx())));
  }

  void Add(const Seed& seed) {
    std::vector<store::Row> instructs, relations, lines;
    // Cut to whole seconds, the precision of the store's timestamp.
    store::Timestamp time = std::chrono::floor<std::chrono::seconds>(*ParseDateTime(seed.time));
    for (int i = 0; i < seed.count; ++i) {
      std::string id = seed.prefix + std::to_string(i);
      instructs.push_back(records::DriverInstruct{.id = id,
                                                  .user = seed.user,
                                                  .table = seed.table,
                                                  .table_data = R"(["r1"])",
                                                  .command = json{{"name", seed.command}}.dump(),
                                                  .time = time}
                              .ToRow());
      // Leaves the instruct without relation and lines. The prefix must then be "bare", or
      // ExpectWholeInstructs will miss them.
      if (!seed.related) continue;
      relations.push_back(records::DriverInstructRelation{
          .id = "rel" + id, .instruct_id = id, .serial_no = "s" + id}
                              .ToRow());
      for (int k = 0; k < 2; ++k) {
        lines.push_back(records::DriverInstructLog{.id = "l" + std::to_string(k) + id,
                                                   .type = "执行",
                                                   .serial_no = "s" + id,
                                                   .status = k ? "success" : "send",
                                                   .time = time + std::chrono::seconds(k)}
                            .ToRow());
      }
    }
    Insert(records::DriverInstructTable(), std::move(instructs));
    Insert(records::DriverInstructRelationTable(), std::move(relations));
    Insert(records::DriverInstructLogTable(), std::move(lines));
  }

  std::int64_t Count(const store::TableDesc& table, json filter = json::object()) {
    store::QueryOption option;
    option.filter = std::move(filter);
    auto n = Await(store_->Count(Ctx(), project_, table, std::move(option)));
    EXPECT_TRUE(n) << n.error().Text();
    // -1 equals no expected count, so a failed query cannot pass for an empty table.
    return n ? *n : -1;
  }

  std::set<std::string> Ids(const store::TableDesc& table, const char* column = "id") {
    store::QueryOption option;
    // Reads back just the one column that is compared.
    option.project = json{{column, 1}};
    auto found = Await(store_->FindFilter(Ctx(), project_, table, std::move(option)));
    EXPECT_TRUE(found) << found.error().Text();
    std::set<std::string> out;
    if (!found) return out;
    for (const auto& row : found->rows) {
      // A row without the column is passed over. The result is a set, so equal values fall
      // together: the two lines of "a7" give "sa7" once, and callers that care about the number
      // must use Count as well.
      if (const auto* v = store::FindValue(row, column)) out.insert(std::get<std::string>(*v));
    }
    return out;
  }

  // Every instruct on either side has its relation and both lines on the same side (those seeded
  // without, named "bare...", have none), and no id is on both sides.
  void ExpectWholeInstructs() {
    auto live = Ids(records::DriverInstructTable());
    auto archived = Ids(InstructArchiveTable());
    for (const auto& id : live) EXPECT_FALSE(archived.contains(id)) << id << " in both";
    // Works the links out from the seeded naming: instruct "a7" needs a relation with instructid
    // "a7" and two lines with serial number "sa7". Comparing whole sets finds missing rows as well
    // as stray ones.
    auto whole = [this](const std::set<std::string>& ids, const store::TableDesc& relations,
                        const store::TableDesc& lines) {
      std::set<std::string> with_relations;
      for (const auto& id : ids) {
        if (!id.starts_with("bare")) with_relations.insert(id);
      }
      EXPECT_EQ(Ids(relations, "instructid"), with_relations);
      std::set<std::string> expected_serials;
      for (const auto& id : with_relations) expected_serials.insert("s" + id);
      EXPECT_EQ(Ids(lines, "serialNo"), expected_serials);
      // The set of serial numbers cannot show a lost or doubled line, but the count can: 1200
      // instructs need exactly 2400 lines.
      EXPECT_EQ(Count(lines), 2 * static_cast<std::int64_t>(with_relations.size()));
    };
    whole(live, records::DriverInstructRelationTable(), records::DriverInstructLogTable());
    whole(archived, RelationArchiveTable(), LogArchiveTable());
  }

  // Sets the upper bound only; the lower one stays open.
  Bounds Upto(const char* text) { return Bounds{.upper = *ParseDateTime(text)}; }

  // Declared first and so destroyed last, after the store whose SQLite file may lie in it.
  zolvex::testing::TempDir dir_;
  Runtime runtime_{1};
  BlockingPool blocking_{4};
  std::unique_ptr<store::Client> store_;
  std::string project_;
  FakePlatform platform_;
  // Declared last and so destroyed first, because it is built on the store, the platform and the
  // runtime above.
  std::unique_ptr<InstructCycleModel> model_;
};

TEST_P(ArchiveIT, ArchiveMovesInstructsWithRelationsAndLinesInBatches) {
  // With the bare one, 1201 instructs lie before the bound. That is more than one batch of 1000,
  // so the move has to go on to a second.
  Add({.prefix = "a", .count = 1200});
  Add({.prefix = "new", .count = 3, .time = "2024-06-01 00:00:00"});
  Add({.prefix = "bare", .count = 1, .related = false});

  auto moved = Await(
      model_->TransferNow(Ctx(), project_, "archive", Upto("2024-03-01 00:00:00"), Condition{}));
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(*moved, 1201);
  EXPECT_EQ(Count(records::DriverInstructTable()), 3);
  EXPECT_EQ(Count(InstructArchiveTable()), 1201);
  // Two lines for each of the 1200 related instructs; the bare one adds none.
  EXPECT_EQ(Count(LogArchiveTable()), 2400);
  ExpectWholeInstructs();

  // The archived listing carries each instruct's lines, in time order.
  platform_.on["QueryUser"] = FakePlatform::Returns(json::array({{{"id", "u1"}, {"name", "Ann"}}}));
  platform_.on["GetTableSchema"] = FakePlatform::Returns({{"id", "t1"}, {"name", "pumps"}});
  platform_.on["QueryTableData"] = FakePlatform::Returns(json::array({{{"id", "r1"}}}));
  auto option = store::QueryOption::FromJson({{"filter", {{"id", "a7"}}}, {"withCount", true}});
  ASSERT_TRUE(option);
  // Declared before the cycle that uses it, so it is destroyed after it.
  cron::CustomCron scheduler(runtime_.Context(), Ctx());
  InstructCycle cycle(*model_, scheduler, platform_, Ctx());
  auto listed = Await(cycle.Query(Ctx(), project_, std::move(*option)));
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->items.size(), 1u);
  EXPECT_EQ(listed->count, 1);
  // Dumped and parsed again, so that the checks look at the JSON text a client would get.
  json item = json::parse(listed->items[0].ToJson().dump());
  EXPECT_EQ(item["user"]["name"], "Ann");
  EXPECT_EQ(item["table"]["name"], "pumps");
  ASSERT_EQ(item["logs"].size(), 2u);
  // "send" is one second older than "success" and must come first.
  EXPECT_EQ(item["logs"][0]["status"], "send");
  EXPECT_EQ(item["logs"][1]["status"], "success");
}

TEST_P(ArchiveIT, CleanDeletesOnlyWhatTheConditionSelects) {
  Add({.prefix = "t1u1_", .count = 3, .table = "t1", .user = "u1"});
  Add({.prefix = "t2u1_", .count = 2, .table = "t2", .user = "u1"});
  Add({.prefix = "t2u2_", .count = 2, .table = "t2", .user = "u2"});
  Add({.prefix = "t3u1_", .count = 2, .table = "t3", .user = "u1"});
  Add({.prefix = "stop", .count = 1, .table = "t1", .command = "stop"});

  // An instruct has to match every field that is set, but any one entry within a field: table t1
  // or t2, and user u1, and command "start".
  Condition condition;
  condition.tables = std::vector<json>{{{"id", "t1"}}, {{"id", "t2"}}};
  condition.users = std::vector<IdName>{{.id = "u1"}};
  condition.commands = std::vector<IdName>{{.name = "start"}};
  auto cleaned =
      Await(model_->TransferNow(Ctx(), project_, "clean", Upto("2024-03-01 00:00:00"), condition));
  ASSERT_TRUE(cleaned) << cleaned.error().Text();
  // Three from t1 and two from t2. Of the others, t2u2 fails on the user, t3u1 on the table and
  // "stop" on the command.
  EXPECT_EQ(*cleaned, 5);
  EXPECT_EQ(Ids(records::DriverInstructTable()),
            (std::set<std::string>{"t2u2_0", "t2u2_1", "t3u1_0", "t3u1_1", "stop0"}));
  // "clean" deletes for good: nothing may turn up in the archive.
  EXPECT_EQ(Count(InstructArchiveTable()), 0);
  ExpectWholeInstructs();

  // Neither bound is refused before anything is read.
  auto refused = Await(model_->TransferNow(Ctx(), project_, "clean", Bounds{}, Condition{}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code(), kCodeNoBounds);
}

TEST_P(ArchiveIT, RestoreAndDeleteArchivedInstructs) {
  // Nothing archived yet: restoring and deleting find nothing, and that is no error.
  ASSERT_TRUE(Await(model_->RestoreLogByIDs(Ctx(), project_, {"x"})));
  auto none = Await(model_->DeleteArcLogs(Ctx(), project_, {"x"}));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  auto missing = Await(model_->QueryArcLogById(Ctx(), project_, "x"));
  ASSERT_TRUE(missing);
  // An unknown id is answered with an empty record and no error, so callers have to look at the
  // id.
  EXPECT_TRUE(missing->id.empty());

  Add({.prefix = "old", .count = 4, .time = "2024-01-01 00:00:00", .table = "t1"});
  Add({.prefix = "mid", .count = 2, .time = "2024-02-10 00:00:00", .table = "t2"});
  ASSERT_TRUE(Await(
      model_->TransferNow(Ctx(), project_, "archive", Upto("2024-03-01 00:00:00"), Condition{})));
  auto archived = Await(model_->QueryArcLogById(Ctx(), project_, "old0"));
  ASSERT_TRUE(archived);
  EXPECT_EQ(archived->user, "u1");

  // The unknown id "nothing" is passed over and does not stop "old0" from being restored.
  ASSERT_TRUE(Await(model_->RestoreLogByIDs(Ctx(), project_, {"old0", "nothing"})));
  ASSERT_TRUE(Await(model_->RestoreLogByIDs(Ctx(), project_, {"old0"})));  // twice: no-op
  EXPECT_EQ(Ids(records::DriverInstructTable()), std::set<std::string>{"old0"});
  ExpectWholeInstructs();

  auto deleted = Await(model_->DeleteArcLogs(Ctx(), project_, {"old1", "old2"}));
  ASSERT_TRUE(deleted) << deleted.error().Text();
  EXPECT_EQ(*deleted, 2);
  // Deleting an archived instruct takes its relation and lines along. The list in the filter
  // matches either of its values.
  EXPECT_EQ(Count(RelationArchiveTable(), {{"instructid", {"old1", "old2"}}}), 0);
  // "sold1" is no word but the serial number "s" + "old1".
  EXPECT_EQ(Count(LogArchiveTable(), {{"serialNo", {"sold1", "sold2"}}}), 0);

  // By condition: only table t2's instructs in range go.
  Condition t2;
  t2.tables = std::vector<json>{{{"id", "t2"}}};
  auto by_range =
      Await(model_->DeleteArcLogByConfigs(Ctx(), project_,
                                          Bounds{.upper = *ParseDateTime("2024-03-01 00:00:00"),
                                                 .lower = *ParseDateTime("2024-02-01 00:00:00")},
                                          t2));
  ASSERT_TRUE(by_range) << by_range.error().Text();
  EXPECT_EQ(*by_range, 2);
  // Of the four "old" ones, old0 was restored and old1 and old2 were deleted. old3 is of January
  // and of table t1, so it fails both the range and the condition.
  EXPECT_EQ(Ids(InstructArchiveTable()), std::set<std::string>{"old3"});
  ExpectWholeInstructs();
}

TEST_P(ArchiveIT, AFailingStepUndoesItsWholeBatch) {
  // Makes two batches, of 1000 and 500, so that a failure in the second can be told from one in
  // the first.
  Add({.prefix = "b", .count = 1500});
  struct Case {
    const char* task;
    const char* step;  // the step that fails in the second batch
  };
  // "clean" comes last because what it deletes cannot be put back for a further case.
  for (const Case& c : {Case{"archive", "save logs"}, Case{"archive", "delete relations"},
                        Case{"clean", "delete logs"}}) {
    int calls = 0;
    InstructCycleProbe::SetFaultHook(*model_, [&calls, &c](std::string_view step) -> Status {
      // The counter moves only when the named step comes up, which is once in each batch; its
      // second time is therefore in the second batch.
      if (step == c.step && ++calls == 2) return Fail(Error("injected"));
      return {};
    });
    auto live_before = Count(records::DriverInstructTable());
    auto moved = Await(
        model_->TransferNow(Ctx(), project_, c.task, Upto("2024-03-01 00:00:00"), Condition{}));
    ASSERT_FALSE(moved) << c.step;
    EXPECT_EQ(moved.error().Text(), "injected");
    // The first batch went whole; the second left everything where it was.
    EXPECT_EQ(Count(records::DriverInstructTable()), live_before - 1000) << c.step;
    ExpectWholeInstructs();
    // The hook holds references to `calls` and `c`, which end with this round of the loop, so it
    // has to be removed first.
    InstructCycleProbe::SetFaultHook(*model_, nullptr);
    // Made a std::string so that the text is compared and not the address of the literal.
    if (c.task == std::string("archive")) {
      // Put it all back for the next case.
      std::set<std::string> archived = Ids(InstructArchiveTable());
      std::vector<std::string> ids(archived.begin(), archived.end());
      ASSERT_TRUE(Await(model_->RestoreLogByIDs(Ctx(), project_, ids)));
      EXPECT_EQ(Count(InstructArchiveTable()), 0);
    }
  }
  EXPECT_EQ(Count(records::DriverInstructTable()), 500);  // the clean's first batch went
}

TEST_P(ArchiveIT, CloseStopsBackgroundBatchesAndReturnsOnceTheyHaveEnded) {
  // Enough for three batches, of 1000, 1000 and 500, so there is still work ahead when Close
  // comes.
  Add({.prefix = "c", .count = 2500});
  // Close comes while the first batch's transaction is under way.
  auto first_step = std::make_shared<std::promise<void>>();
  std::atomic<bool> signalled = false;
  InstructCycleProbe::SetFaultHook(*model_, [first_step, &signalled](std::string_view) -> Status {
    // The hook runs at every step, but a promise may be set only once and throws the second time.
    // exchange returns the old value, so only the first step gets through.
    if (!signalled.exchange(true)) first_step->set_value();
    return {};
  });
  auto started = Await(model_->TransferArcLogs(Ctx(), project_, "archive",
                                               Upto("2024-03-01 00:00:00"), Condition{}));
  ASSERT_TRUE(started) << started.error().Text();
  // The answer is the number of instructs selected, given while the batches still run in the
  // background; TransferNow, by contrast, returns after the move.
  EXPECT_EQ(*started, 2500);
  // Waits until a batch has really begun, with a limit so that a move that does not start fails
  // the test instead of hanging it.
  ASSERT_EQ(first_step->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  model_->Close();
  // Only after Close: until then a running batch may still call the hook.
  InstructCycleProbe::SetFaultHook(*model_, nullptr);
  // Every batch has ended, each whole: no instruct is half moved, none is lost.
  EXPECT_EQ(Count(records::DriverInstructTable()) + Count(InstructArchiveTable()), 2500);
  ExpectWholeInstructs();
  // A closed model moves nothing in the background any more; the count is still answered.
  auto late = Await(model_->TransferArcLogs(Ctx(), project_, "archive", Upto("2024-03-01 00:00:00"),
                                            Condition{}));
  ASSERT_TRUE(late) << late.error().Text();
}

TEST_P(ArchiveIT, ConcurrentUpdatesOfAPlanLeaveItsRowAndItsJobFromTheSameUpdate) {
  // The fixture's runtime has a single thread, which the slow log call below would block, and the
  // two updates could not overlap.
  Runtime plans(2);  // two updates at once, on two threads
  plans.Start();
  cron::CustomCron scheduler(plans.Context(), Ctx());
  InstructCycle cycle(*model_, scheduler, platform_, Ctx());
  UserInfo caller{.user_name = "u1", .remote_addr = "10.0.0.1"};
  // Opens the Result without a check, so the bodies given to it must be valid plans.
  auto plan = [](const json& body) { return *CycleFromJson(body); };
  ASSERT_TRUE(Await(cycle.CreateConfig(Ctx(), project_, "clean",
                                       plan({{"name", "racy"},
                                             {"cycle", 1},
                                             {"cycle_type", "day"},
                                             {"duration", 30},
                                             {"commands", {{{"name", "start"}}}},
                                             {"time_config", {{"hms", "03:00"}}}}),
                                       caller)));
  // The first update's operation-log entry (written after its row) is slow: the second update
  // comes meanwhile.
  std::atomic<int> logs = 0;
  // Replaced after the plan was created, so the creation's own log entry is not counted. The
  // counter is atomic because the updates run on two threads.
  platform_.on["CreateLog"] = [&logs](const json&) -> Result<platform::testing::FakeAnswer> {
    if (++logs == 1) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return platform::testing::FakeAnswer{};
  };
  auto update = [&](int every) {
    // Only starts the update and returns its future; Await would wait for the end, and the updates
    // would run one after the other.
    return asio::co_spawn(
        plans.Executor(),
        cycle.UpdateConfig(Ctx(), project_, "racy", "clean",
                           plan({{"name", "racy"}, {"cycle", every}, {"cycle_type", "day"}}),
                           caller),
        asio::use_future);
  };
  // The first update should be in its 300 ms log call when the second starts at 100 ms. Without an
  // order between them, the second could set row and job to 9 meanwhile, and the first would then
  // put its job of 7 beside the row of 9.
  auto first = update(7);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto second = update(9);
  auto first_done = first.get();
  ASSERT_TRUE(first_done) << first_done.error().Text();
  auto second_done = second.get();
  ASSERT_TRUE(second_done) << second_done.error().Text();

  auto row = Await(model_->QueryCycleConfigByName(Ctx(), project_, "racy", "clean"));
  // Two checks: the query worked, and it found a plan.
  ASSERT_TRUE(row && *row);
  // The update that started later must win, in the row here and in the job below.
  EXPECT_EQ((*row)->cycle, 9);
  auto job = InstructCycleProbe::JobOf(cycle, project_, "clean", "racy");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->config.cycle, 9) << "the job of one update and the row of the other";
}

TEST_P(ArchiveIT, PlansKeepTheirJobsThroughCreateUpdateDeleteAndRestart) {
  cron::CustomCron scheduler(runtime_.Context(), Ctx());
  InstructCycle cycle(*model_, scheduler, platform_, Ctx());
  UserInfo caller{.user_name = "u1", .remote_addr = "10.0.0.1"};
  auto plan = [](const json& body) { return *CycleFromJson(body); };

  auto created = Await(cycle.CreateConfig(Ctx(), project_, "clean",
                                          plan({{"name", "nightly"},
                                                {"cycle", 1},
                                                {"cycle_type", "day"},
                                                {"duration", 30},
                                                {"commands", {{{"name", "start"}}}},
                                                {"time_config", {{"hms", "03:00"}}}}),
                                          caller));
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(created->id.size(), 24u);
  EXPECT_EQ(created->user.user_name, "u1");
  EXPECT_EQ(created->disabled, false);
  // Jobs are looked up by project, type and name together, so a "clean" and an "archive" plan may
  // share a name.
  ASSERT_TRUE(InstructCycleProbe::JobOf(cycle, project_, "clean", "nightly"));
  EXPECT_EQ(platform_.CallsOf("CreateLog").size(), 1u);

  // Same name, same type: refused; other type: its own plan and job.
  auto again = Await(cycle.CreateConfig(Ctx(), project_, "clean",
                                        plan({{"name", "nightly"},
                                              {"cycle", 1},
                                              {"cycle_type", "day"},
                                              {"time_config", {{"hms", "03:00"}}}}),
                                        caller));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Code(), kCodeDuplicateName);
  ASSERT_TRUE(
      Await(cycle.CreateConfig(Ctx(), project_, "archive",
                               plan({{"name", "nightly"},
                                     {"cycle", 1},
                                     {"cycle_type", "week"},
                                     {"time_config", {{"weekday", "MON"}, {"hms", "03:00"}}}}),
                               caller)));
  ASSERT_TRUE(InstructCycleProbe::JobOf(cycle, project_, "archive", "nightly"));

  // A disabled plan is stored disabled and has no job.
  auto disabled = Await(cycle.CreateConfig(Ctx(), project_, "archive",
                                           plan({{"name", "off"},
                                                 {"disabled", true},
                                                 {"cycle", 1},
                                                 {"cycle_type", "day"},
                                                 {"time_config", {{"hms", "03:00"}}}}),
                                           caller));
  ASSERT_TRUE(disabled) << disabled.error().Text();
  EXPECT_EQ(disabled->disabled, true);
  EXPECT_FALSE(InstructCycleProbe::JobOf(cycle, project_, "archive", "off"));

  // A plan that cannot be scheduled is not kept.
  auto bad_year =
      Await(cycle.CreateConfig(Ctx(), project_, "clean",
                               plan({{"name", "yearly"},
                                     {"cycle", 1},
                                     {"cycle_type", "year"},
                                     {"time_config", {{"month", "JAN"}, {"hms", "3:00"}}}}),
                               caller));
  ASSERT_FALSE(bad_year);
  EXPECT_EQ(bad_year.error().Code(), kCodeSchedule);
  auto gone = Await(model_->QueryCycleConfigByName(Ctx(), project_, "yearly", "clean"));
  ASSERT_TRUE(gone);
  // The query itself succeeds and finds no plan: the refused one left no row behind.
  EXPECT_FALSE(*gone);

  // An update that cannot be scheduled changes neither the row nor the job.
  cron::EntryId job = InstructCycleProbe::JobOf(cycle, project_, "clean", "nightly")->job;
  auto refused = Await(cycle.UpdateConfig(
      Ctx(), project_, "nightly", "clean",
      plan({{"name", "nightly"}, {"cycle", 2}, {"time_config", {{"hms", "7.05"}}}}), caller));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code(), kCodeSchedule);
  EXPECT_EQ(InstructCycleProbe::JobOf(cycle, project_, "clean", "nightly")->job, job);
  auto kept = Await(model_->QueryCycleConfigByName(Ctx(), project_, "nightly", "clean"));
  ASSERT_TRUE(kept && *kept);
  // The refused body asked for a cycle of 2 and the time "7.05"; neither may have reached the row.
  EXPECT_EQ((*kept)->cycle, 1);
  EXPECT_EQ((*kept)->time_config.hms, "03:00");

  // A partial update merges into the stored plan and renames its job.
  auto updated = Await(cycle.UpdateConfig(
      Ctx(), project_, "nightly", "clean",
      plan({{"name", "daily"}, {"cycle", 2}, {"time_config", {{"hms", "04:00"}}}}), caller));
  ASSERT_TRUE(updated) << updated.error().Text();
  // The job moves with the name. If the old one stayed, the plan would run twice.
  EXPECT_FALSE(InstructCycleProbe::JobOf(cycle, project_, "clean", "nightly"));
  auto renamed = InstructCycleProbe::JobOf(cycle, project_, "clean", "daily");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->config.cycle, 2);
  // The body names neither duration nor commands, so both must come from the stored plan, for the
  // job as well as for the row.
  EXPECT_EQ(renamed->config.duration, 30);                         // from the stored row
  EXPECT_EQ(renamed->config.condition.CommandNames().size(), 1u);  // from the stored row
  auto stored = Await(model_->QueryCycleConfigByName(Ctx(), project_, "daily", "clean"));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->duration, 30);
  EXPECT_EQ((*stored)->time_config.hms, "04:00");
  // The row holds whole seconds while the answer to the creation may be finer, so the fraction is
  // taken off: 12:00:05.734 less 0.734 s is 12:00:05. It also shows that an update leaves the
  // creation time alone.
  EXPECT_EQ((*stored)->create_time, created->create_time - created->create_time.time_since_epoch() %
                                                               std::chrono::seconds(1));

  // Disabling by update removes the job; enabling brings it back.
  ASSERT_TRUE(Await(cycle.UpdateConfig(
      Ctx(), project_, "daily", "clean",
      plan({{"name", "daily"}, {"disabled", true}, {"cycle", 2}, {"cycle_type", "day"}}), caller)));
  EXPECT_FALSE(InstructCycleProbe::JobOf(cycle, project_, "clean", "daily"));
  ASSERT_TRUE(Await(cycle.UpdateConfig(
      Ctx(), project_, "daily", "clean",
      plan({{"name", "daily"}, {"disabled", false}, {"cycle", 2}, {"cycle_type", "day"}}),
      caller)));
  EXPECT_TRUE(InstructCycleProbe::JobOf(cycle, project_, "clean", "daily"));

  // Listing without a projection answers the plan as it is read by name: commands, duration,
  // user and times included.
  auto listed = Await(cycle.QueryConfigs(Ctx(), project_, "clean", store::QueryOption{}));
  ASSERT_TRUE(listed) << listed.error().Text();
  // Only "daily": the refused "yearly" was not kept, and "nightly" and "off" are of the other
  // type.
  ASSERT_EQ(listed->items.size(), 1u);
  auto named = Await(model_->QueryCycleConfigByName(Ctx(), project_, "daily", "clean"));
  ASSERT_TRUE(named && *named) << (named ? "none" : named.error().Text());
  EXPECT_EQ(listed->items[0].duration, 30);
  // Compares the JSON texts, so a field that one of the two ways of reading leaves out makes them
  // differ.
  EXPECT_EQ(archive::ToJson(listed->items[0]).dump(), archive::ToJson(**named).dump());

  // After a restart every stored enabled plan of the project is scheduled again.
  cron::CustomCron restarted_scheduler(runtime_.Context(), Ctx());
  // Stands for the restarted process: it shares the stored rows through the model but has no jobs
  // until Start reads them.
  InstructCycle restarted(*model_, restarted_scheduler, platform_, Ctx());
  auto projects = Await(model_->ListProjects(Ctx()));
  ASSERT_TRUE(projects) << projects.error().Text();
  // Looks for the project among others instead of expecting it alone, since a database server may
  // hold projects of other runs.
  EXPECT_TRUE(std::find(projects->begin(), projects->end(), project_) != projects->end());
  ASSERT_TRUE(Await(restarted.Start()));
  EXPECT_TRUE(InstructCycleProbe::JobOf(restarted, project_, "clean", "daily"));
  EXPECT_TRUE(InstructCycleProbe::JobOf(restarted, project_, "archive", "nightly"));
  // Disabled plans must stay without a job after a restart too.
  EXPECT_FALSE(InstructCycleProbe::JobOf(restarted, project_, "archive", "off"));

  // Deleting stops the job; an unknown name deletes nothing and is no error.
  auto deleted = Await(cycle.DeleteConfigs(Ctx(), project_, "clean", {"daily", "unknown"}, caller));
  ASSERT_TRUE(deleted) << deleted.error().Text();
  // Counts the plans deleted, not the names given: two names, one plan.
  EXPECT_EQ(*deleted, 1);
  EXPECT_FALSE(InstructCycleProbe::JobOf(cycle, project_, "clean", "daily"));
  // The runtime goes on until TearDown, but the cycles are locals of this test; no job may start
  // once they are gone.
  scheduler.Stop();
  restarted_scheduler.Stop();
}

// The database type also ends the test's name, as in Databases/ArchiveIT.<test>/sqlite3, so one
// database can be picked with a filter. GoogleTest allows only letters, digits and underscores
// there.
INSTANTIATE_TEST_SUITE_P(Databases, ArchiveIT, ::testing::Values("sqlite3", "postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace zolvex::archive
