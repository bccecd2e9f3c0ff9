// The store against real databases: the same test bodies run on SQLite (a temp file), PostgreSQL
// and MySQL (the test servers).

#include <gtest/gtest.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <sqlite3.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "common/ctx_error.h"
#include "common/runtime.h"
#include "store/group_writer.h"
#include "store/local_time.h"
#include "store/store.h"
#include "store/test_table.h"
#include "tests/test_env.h"

namespace zolvex::store {
namespace {

using nlohmann::json;
using testing::TestTable;

// The mask keeps 48 bits and the format pads them to twelve hex digits, so 0xabc gives
// "000000000abc". Tests build project names from it, because the servers keep tables between runs
// and a reused name would bring back old rows. The generator is one static object without a lock:
// call this from the test's own thread, not from coroutines.
std::string RandomSuffix() {
  static std::mt19937_64 rng(std::random_device{}());
  return fmt::format("{:012x}", rng() & 0xffffffffffffULL);
}

// The test servers' PostgreSQL.
config::PostgresConfig TestPostgres() {
  // Connection settings come from the environment, so the tests hold no server address or
  // password. atoi gives 0 for a port that is not a number, which then shows up as a failed
  // connection. TLS is off here, and the reconnect test's own admin connection string has to agree
  // with that.
  config::PostgresConfig pg;
  pg.Host = zolvex::testing::RequireEnv("ZOLVEX_TEST_PG_HOST");
  pg.Port = std::atoi(zolvex::testing::RequireEnv("ZOLVEX_TEST_PG_PORT").c_str());
  pg.User = zolvex::testing::RequireEnv("ZOLVEX_TEST_PG_USER");
  pg.Password = zolvex::testing::RequireEnv("ZOLVEX_TEST_PG_PASSWORD");
  pg.DBName = zolvex::testing::RequireEnv("ZOLVEX_TEST_PG_DB");
  pg.SSLMode = "disable";
  return pg;
}

// The parameter is the DBType string, and SetUp builds a runtime, a blocking pool and a client
// from it for each test. Tests stay apart through random project names rather than by cleaning up,
// so on the servers their tables remain after the run.
class StoreIT : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    // POSIX time zone strings count the offset the other way round: "CST-8" is eight hours ahead
    // of UTC. The zone is set once for the suite, before a client or runtime thread exists, since
    // changing the environment while other threads read it is not allowed. tzset then makes the C
    // library take the new value.
    setenv("TZ", "CST-8", 1);
    tzset();
  }

  void SetUp() override {
    runtime_.Start();
    config::DBConfig config;
    config.DBType = GetParam();
    // A small pool makes the concurrent tests wait for sessions: six parallel saves, for example,
    // share four connections.
    config.MaxOpenConns = 4;
    if (GetParam() == "sqlite3") {
      // The database lies one directory below the temp directory, and nothing here creates
      // "nested". Opening the client therefore also covers a path whose parent directory is
      // missing.
      config.Sqlite3.Path = (dir_.Path() / "nested" / "store.db").string();
    } else if (GetParam() == "postgres") {
      config.Postgres = TestPostgres();
    } else {
      config.MySQL.Host = zolvex::testing::RequireEnv("ZOLVEX_TEST_MYSQL_HOST");
      config.MySQL.Port = std::atoi(zolvex::testing::RequireEnv("ZOLVEX_TEST_MYSQL_PORT").c_str());
      config.MySQL.User = zolvex::testing::RequireEnv("ZOLVEX_TEST_MYSQL_USER");
      config.MySQL.Password = zolvex::testing::RequireEnv("ZOLVEX_TEST_MYSQL_PASSWORD");
      config.MySQL.DBName = zolvex::testing::RequireEnv("ZOLVEX_TEST_MYSQL_DB");
      config.MySQL.Parameters = "charset=utf8mb4&parseTime=True&loc=Local";
    }
    // Kept so that a test can open a second client on the same database, as another process would,
    // or a client with one setting changed.
    config_ = config;
    auto client = Client::NewDB(config, blocking_);
    // A fatal failure in SetUp makes GoogleTest skip the test body but still run TearDown, which
    // is why TearDown checks client_ for null.
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    client_ = std::move(*client);
  }

  void TearDown() override {
    // The client closes while the runtime still runs: Close waits for running operations to give
    // their sessions back, and those operations need the executor to finish. Stopping the runtime
    // first could leave them hanging until that wait ends.
    if (client_) client_->Close();
    runtime_.Stop();
  }

  // Runs a coroutine on the runtime and blocks the calling thread until its result is there; an
  // exception thrown inside comes out of get(). Call it from the test's thread only. On an
  // executor thread it could block the very thread the task needs.
  template <class T>
  T Await(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime_.Executor(), std::move(task), boost::asio::use_future)
        .get();
  }

  // Builds a full row in a fixed column order that other tests count on: they erase position 5
  // ("n") or overwrite position 6 ("time"). "disable" follows from n, true when n is even, so n =
  // 2 gives true and n = 5 false. Without a device the value is null. The time text must parse, as
  // the result is dereferenced unchecked.
  Row Item(std::string id, std::string name, std::string status, std::int64_t n, const char* time,
           std::optional<std::string> device = std::nullopt) {
    return Row{{"id", std::move(id)},         {"name", std::move(name)},
               {"status", std::move(status)}, {"device", device ? Value(*device) : Value()},
               {"disable", n % 2 == 0},       {"n", n},
               {"time", *ParseLocal(time)}};
  }

  // Stores the fixture rows into a fresh project.
  std::string Fixture() {
    // The project is new, so the first save below fails on the missing table, or on a missing
    // database, and goes through the insert recovery that creates them. The other five find the
    // table there.
    std::string project = "it_" + RandomSuffix();
    // The values are chosen so that each filter separates them. Names hold "abc" alone, at the
    // end, at the start and before a literal dollar sign; only a and b have a device; the days and
    // n both rise by one per row. The n sums per status are 1 + 2 + 5 = 8 for "on", 3 + 4 = 7 for
    // "off" and 6 for "idle". Changing a row changes the expected results of many tests.
    const Row rows[] = {
        Item("a", "abc", "on", 1, "2024-03-01 10:00:00", R"({"settings":{"ip":"10.0.0.1"}})"),
        Item("b", "xabc", "on", 2, "2024-03-02 10:00:00", R"({"settings":{"ip":"10.0.0.2"}})"),
        Item("c", "abcx", "off", 3, "2024-03-03 10:00:00"),
        Item("d", "abc$", "off", 4, "2024-03-04 10:00:00"),
        Item("e", "zzz", "on", 5, "2024-03-05 10:00:00"),
        Item("f", "yyy", "idle", 6, "2024-03-06 10:00:00"),
    };
    for (const auto& row : rows) {
      auto saved = Await(client_->Save(Ctx(), project, TestTable(), row));
      // EXPECT and not ASSERT: the fatal macros return without a value and so do not compile in a
      // function that returns a string.
      EXPECT_TRUE(saved.has_value()) << saved.error().Text();
    }
    return project;
  }

  // Gives "?" for a row that has no "id" or one that is not text, so a missing id appears in the
  // comparison instead of throwing. The distinct query, whose row holds just the status, is
  // matched through this.
  static std::vector<std::string> Ids(const std::vector<Row>& rows) {
    std::vector<std::string> ids;
    for (const auto& row : rows) {
      const Value* id = FindValue(row, "id");
      ids.push_back(id && std::holds_alternative<std::string>(*id) ? std::get<std::string>(*id)
                                                                   : "?");
    }
    return ids;
  }

  // The order of these members matters, as they are destroyed from the last to the first: the
  // client goes before the blocking pool and runtime it works on, and the temp directory goes
  // last, after the database files in it have been closed.
  zolvex::testing::TempDir dir_;
  config::DBConfig config_;
  Runtime runtime_{1};
  BlockingPool blocking_{4};
  std::unique_ptr<Client> client_;
};

// Concurrent callers share groups, and one caller's refused row fails that caller alone.
TEST_P(StoreIT, GroupWriterSharesCommitsAndIsolatesARefusedRow) {
  std::string project = Fixture();  // rows "a".."f" exist
  GroupWriter writer(*client_);
  constexpr int kCallers = 40;
  // Futures are collected first and read in a later loop, so that the callers overlap. Waiting for
  // each one right after starting it would give every caller a group of its own and fail the
  // Groups() check.
  std::vector<std::future<std::pair<Status, std::size_t>>> outcomes;
  for (int i = 0; i < kCallers; ++i) {
    // Caller 7's second row repeats the existing id "a".
    std::string second = i == 7 ? "a" : "g" + std::to_string(i) + "y";
    std::vector<TableRow> rows;
    // Ids are unique per caller, "g3x" and "g3y" for caller 3, so the one key conflict in the
    // whole run is caller 7's "a".
    rows.push_back(
        {&TestTable(), Item("g" + std::to_string(i) + "x", "x", "on", i, "2024-04-01 10:00:00")});
    rows.push_back({&TestTable(), Item(second, "y", "on", i, "2024-04-01 10:00:00")});
    auto task = [&writer, project, rows = std::move(rows)]() mutable
        -> boost::asio::awaitable<std::pair<Status, std::size_t>> {
      // A start value that is no index into two rows: finding 1 afterwards shows that Insert wrote
      // it.
      std::size_t failed = 99;
      Status written = co_await writer.Insert(Ctx(), project, std::move(rows), &failed);
      co_return std::make_pair(std::move(written), failed);
    };
    // The callable is passed, not the awaitable from task(). Asio keeps its own copy of it alive
    // while the coroutine runs, and with it the captured project and rows. A coroutine started
    // from the loop's own lambda would read captures that end with the iteration.
    outcomes.push_back(boost::asio::co_spawn(runtime_.Executor(), task, boost::asio::use_future));
  }
  for (int i = 0; i < kCallers; ++i) {
    auto [written, failed] = outcomes[i].get();
    EXPECT_EQ(written.has_value(), i != 7) << i;
    if (i == 7) {
      // The index counts from zero within the caller's own rows, not within the shared group: its
      // first row, "g7x", is 0 and the refused "a" is 1.
      EXPECT_EQ(failed, 1u);
    }
  }
  // Fewer groups than callers means that at least two callers were written in one group.
  EXPECT_LT(writer.Groups(), static_cast<std::size_t>(kCallers));
  // The expected total is 6 + 2 * 39 = 84. If caller 7's valid first row had been kept it would be
  // 85, and if its failure had taken a group neighbour along it would be 82 or less.
  auto count = Await(client_->Count(Ctx(), project, TestTable(), QueryOption{}));
  ASSERT_TRUE(count) << count.error().Text();
  // The fixture's six and two per successful caller: the refused caller's rows commit together
  // or not at all.
  EXPECT_EQ(*count, 6 + 2 * (kCallers - 1));
}

// No row was ever saved here, so the project has no database, schema or file yet. List operations
// turn that into an empty result (Recovery::kList) and single-row ones into "not found"
// (Recovery::kSingle). On SQLite the answer comes from RunOnDatabase, where DatabaseOf gives null
// because only an insert may create the file.
TEST_P(StoreIT, EmptyProjectListsNothingButSingleReadsAreNotFound) {
  std::string project = "it_" + RandomSuffix();
  auto list = Await(client_->FindFilter(
      Ctx(), project, TestTable(), *QueryOption::FromJson(json::parse(R"({"withCount": true})"))));
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  EXPECT_EQ(list->count, 0);
  EXPECT_TRUE(list->rows.empty());
  auto count = Await(client_->Count(Ctx(), project, TestTable(), QueryOption{}));
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 0);

  // A missing table is an error for a single read. A missing row in a table that exists is a
  // success with an empty optional instead, as the next test checks with "nope". Callers have to
  // handle both.
  auto one = Await(client_->FindByID(Ctx(), project, TestTable(), "a"));
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().Code(), 100030002);
  EXPECT_EQ(one.error().Text(), "资源不存在");
  auto update = Await(client_->UpdateByID(Ctx(), project, TestTable(), "a",
                                          Item("a", "n", "s", 1, "2024-03-01 00:00:00")));
  ASSERT_FALSE(update.has_value());
  EXPECT_EQ(update.error().Code(), 100030002);

  // Without recovery the missing table is the error.
  auto raw = Await(client_->FindCount(Ctx(), project, TestTable(), QueryOption{}));
  ASSERT_FALSE(raw.has_value());
  EXPECT_EQ(raw.error().Code(), 100030001);
}

TEST_P(StoreIT, FirstInsertsCreateTheProjectAndReadBack) {
  std::string project = "it_" + RandomSuffix();
  // Concurrent first inserts into a new project all succeed.
  std::vector<std::future<Result<std::int64_t>>> saves;
  for (int i = 0; i < 6; ++i) {
    // All six are started before one is awaited, so several can meet the missing table together.
    // create_mu lets one of them create it; the others then find it in CreateTable's existence
    // check, and each repeats its insert once.
    saves.push_back(boost::asio::co_spawn(
        runtime_.Executor(),
        client_->Save(Ctx(), project, TestTable(),
                      Item("id" + std::to_string(i), "名称" + std::to_string(i), "on", i,
                           "2024-03-05 14:07:09")),
        boost::asio::use_future));
  }
  for (auto& f : saves) {
    auto r = f.get();
    EXPECT_TRUE(r.has_value()) << r.error().Text();
  }
  auto one = Await(client_->FindByID(Ctx(), project, TestTable(), "id3"));
  ASSERT_TRUE(one.has_value()) << one.error().Text();
  ASSERT_TRUE(one->has_value());
  // The outer optional is the result and the inner one the row. Each std::get below also checks
  // the type, since it throws if the value came back as another one: "disable" must arrive as a
  // bool even where the database stores a number, which is what Coerce is for. With n = 3, an odd
  // number, it is false.
  const Row& row = **one;
  EXPECT_EQ(std::get<std::string>(*FindValue(row, "name")), "名称3");
  EXPECT_EQ(std::get<bool>(*FindValue(row, "disable")), false);
  EXPECT_EQ(std::get<std::int64_t>(*FindValue(row, "n")), 3);
  EXPECT_TRUE(IsNull(*FindValue(row, "device")));
  EXPECT_EQ(FormatLocal(std::get<Timestamp>(*FindValue(row, "time"))), "2024-03-05 14:07:09");

  // The table exists now, so an unknown id is no error: the result has a value, and that value is
  // an empty optional.
  auto missing = Await(client_->FindByID(Ctx(), project, TestTable(), "nope"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  // A duplicate id is the database's error, wrapped.
  auto dup = Await(
      client_->Save(Ctx(), project, TestTable(), Item("id3", "x", "on", 1, "2024-03-05 14:07:09")));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Code(), 100030001);
}

TEST_P(StoreIT, OldTableGainsNewColumnsAndIndexes) {
  std::string project = "it_" + RandomSuffix();
  TableDesc old_table = TestTable();
  // The position must match the one erased from the row below: the descriptor and the row lose the
  // same column, or the save would name a column the table lacks.
  old_table.columns.erase(old_table.columns.begin() + 5);  // no "n"
  old_table.indexes.pop_back();                            // no idx_time
  Row old_row = Item("a", "abc", "on", 1, "2024-03-01 10:00:00");
  old_row.erase(old_row.begin() + 5);
  // Saving with the shortened descriptor creates the table in its old shape. The later calls use
  // the full descriptor on it, as a newer program version would on an existing table.
  ASSERT_TRUE(Await(client_->Save(Ctx(), project, old_table, old_row)).has_value());
  QueryOption by_id = *QueryOption::FromJson(json::parse(R"({"sort": {"id": 1}})"));
  // Read once before the change, so that the listing's statement is already prepared.
  auto before = Await(client_->FindFilter(Ctx(), project, TestTable(), by_id));
  ASSERT_TRUE(before.has_value()) << before.error().Text();
  ASSERT_EQ(before->rows.size(), 1u);
  // FindValue gives a null pointer for a column that is not in the result, which differs from a
  // column whose value is null. After the upgrade the same old row has the column, with a null
  // value.
  EXPECT_EQ(FindValue(before->rows[0], "n"), nullptr);

  // The first attempt fails because the table has no "n". WithRecovery then calls UpgradeTable,
  // which adds just the missing column and index, and runs the insert a second time. SchemaChanged
  // raises the schema generation on the way, so each session drops its prepared statements at its
  // next lease and the listing below describes its columns afresh.
  auto saved = Await(
      client_->Save(Ctx(), project, TestTable(), Item("b", "x", "on", 7, "2024-03-01 10:00:00")));
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  auto rows = Await(client_->FindFilter(Ctx(), project, TestTable(), by_id));
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_EQ(rows->rows.size(), 2u);
  // The added column shows in statements prepared before it was added.
  ASSERT_NE(FindValue(rows->rows[0], "n"), nullptr);
  EXPECT_TRUE(IsNull(*FindValue(rows->rows[0], "n")));  // the old row has no value for it
  ASSERT_NE(FindValue(rows->rows[1], "n"), nullptr);
  EXPECT_EQ(std::get<std::int64_t>(*FindValue(rows->rows[1], "n")), 7);
}

TEST_P(StoreIT, PreparedReadsSurviveAColumnAddedByAnotherProcess) {
  std::string project = "it_" + RandomSuffix();
  TableDesc old_table = TestTable();
  old_table.columns.erase(old_table.columns.begin() + 5);  // no "n"
  Row old_row = Item("a", "abc", "on", 1, "2024-03-01 10:00:00");
  old_row.erase(old_row.begin() + 5);
  // This table has the old shape, and the listings on client_ keep using the old descriptor
  // throughout: client_ plays the replica that was not updated.
  ASSERT_TRUE(Await(client_->Save(Ctx(), project, old_table, old_row)).has_value());
  QueryOption by_id = *QueryOption::FromJson(json::parse(R"({"sort": {"id": 1}})"));
  // Every pooled session prepares the listing.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(Await(client_->FindFilter(Ctx(), project, old_table, by_id)).has_value());
  }

  // A second client stands for another replica running a newer record version.
  config::DBConfig config = config_;
  // The second client has its own schema generation counter, so the column it adds does not make
  // client_'s sessions drop their statements, and the five-minute age limit is far off. The reads
  // below thus meet statements that were prepared before the change.
  auto other = Client::NewDB(config, blocking_);
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  ASSERT_TRUE(Await((*other)->Save(Ctx(), project, TestTable(),
                                   Item("b", "x", "on", 7, "2024-03-01 10:00:00")))
                  .has_value());
  (*other)->Close();

  // PostgreSQL refuses the stale prepared statement ("cached plan must not change result type");
  // the store prepares it again. The other databases go on reading the columns described first.
  for (int i = 0; i < 8; ++i) {
    // Where the database refuses the old statement, WithPrepared drops it, the error is classed as
    // kCachePlan and WithRecovery runs the query once more. The caller sees rows and no error, and
    // the second client's row "b" is among them.
    auto rows = Await(client_->FindFilter(Ctx(), project, old_table, by_id));
    ASSERT_TRUE(rows.has_value()) << rows.error().Text();
    ASSERT_EQ(rows->rows.size(), 2u);
    EXPECT_EQ(Ids(rows->rows), (std::vector<std::string>{"a", "b"}));
  }
}

TEST_P(StoreIT, KeptStatementsLeaveNoLockForOtherConnections) {
  std::string project = Fixture();
  // Counts read one row of their result; listings read all of theirs.
  ASSERT_TRUE(Await(client_->Count(Ctx(), project, TestTable(), QueryOption{})).has_value());
  // withCount adds a count to the listing, so both kinds of statement have been run and kept by
  // the time the second client writes.
  ASSERT_TRUE(
      Await(client_->FindFilter(Ctx(), project, TestTable(),
                                *QueryOption::FromJson(json::parse(R"({"withCount": true})"))))
          .has_value());
  // Another connection (SQLite locks the whole file) writes at once.
  auto other = Client::NewDB(config_, blocking_);
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  // This would fail or wait if client_ still held a read lock. Its sessions stay open with their
  // statements prepared, so the lock is gone only because each statement was fetched to its end:
  // CountOf loops until Fetch returns false, and ReadRows does the same.
  auto saved = Await(
      (*other)->Save(Ctx(), project, TestTable(), Item("g", "g", "on", 7, "2024-03-07 10:00:00")));
  EXPECT_TRUE(saved.has_value()) << saved.error().Text();
  (*other)->Close();
}

TEST_P(StoreIT, OperationsOfADoneCtxFailWithItsErrorAndRunNothing) {
  std::string project = Fixture();
  // The copy of the Ctx is cancelled before its first use, so the check at the start of
  // WithRecovery answers and no session is leased.
  auto [cancelled, cancel] = Ctx().WithCancel();
  cancel.Cancel();
  // The negative timeout puts the deadline one second into the past, which gives an expired Ctx
  // without sleeping. The two cases must report different errors: cancelled and past the deadline
  // are told apart.
  const struct {
    const char* name;
    Ctx ctx;
    const Error& want;
  } cases[] = {
      {"cancelled", cancelled, ErrCanceled()},
      {"past its deadline", Ctx().WithTimeout(-std::chrono::seconds(1)), ErrDeadlineExceeded()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = Await(client_->Save(c.ctx, project, TestTable(),
                                     Item("new", "n", "on", 1, "2024-03-01 10:00:00")));
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().Is(c.want)) << saved.error().Text();
    // Row "a" exists, so with a live Ctx this delete would succeed; only the Ctx can make it fail.
    auto deleted = Await(client_->DeleteByID(c.ctx, project, TestTable(), "a"));
    ASSERT_FALSE(deleted.has_value());
    EXPECT_TRUE(deleted.error().Is(c.want)) << deleted.error().Text();
    auto found = Await(client_->FindFilter(c.ctx, project, TestTable(), QueryOption{}));
    ASSERT_FALSE(found.has_value());
    EXPECT_TRUE(found.error().Is(c.want)) << found.error().Text();
    // A project and table that do not exist yet are not created either.
    std::string fresh = "it_" + RandomSuffix();
    TableDesc fresh_table = TestTable();
    // Project and table are both new names, so nothing but the refused save could have created
    // this table.
    fresh_table.name = "fresh_" + RandomSuffix();
    Row row = Item("x", "x", "on", 1, "2024-03-01 10:00:00");
    ASSERT_FALSE(Await(client_->Save(c.ctx, fresh, fresh_table, row)).has_value());
    // FindCount runs with a live Ctx and without recovery, so it fails on a missing table instead
    // of reporting zero. Count would give 0 either way and prove nothing here.
    auto listed = Await(client_->FindCount(Ctx(), fresh, fresh_table, QueryOption{}));
    EXPECT_FALSE(listed.has_value());  // its table is still missing
  }
  auto left = Await(client_->Count(Ctx(), project, TestTable(), QueryOption{}));
  ASSERT_TRUE(left.has_value()) << left.error().Text();
  EXPECT_EQ(*left, 6);  // nothing saved, nothing deleted
}

// Each option runs as a whole listing against the six fixture rows. The expected ids follow from
// their values: "$nin": [1, 2, 3] leaves n = 4, 5 and 6, and "disable": false keeps the odd one,
// which is e.
TEST_P(StoreIT, FiltersSelectTheRightRows) {
  std::string project = Fixture();
  struct Case {
    const char* option;
    // "?" stands for a row without an id. The distinct case expects one such row, as it selects
    // the status alone and the three "on" rows fold into one.
    std::vector<std::string> ids;  // in order when the option sorts
    bool ordered = false;
    // Stays 0 unless the option asks for a count. withCount counts past the limit: limit 1 returns
    // one row and a count of 6. withoutBody gives the count with no rows, 3 for status "on".
    std::int64_t count = 0;
  };
  // Some options are dropped instead of failing. A skip without a limit returns all six rows, a
  // negative skip switches off the limit too, and an unknown sort key is ignored. In a pattern,
  // "^" alone means starts with and "$" alone ends with, so "abc$" finds a and b but not the name
  // "abc$". With both, "^" wins and the dollar is plain text: "^abc$" finds d and not a. Both ends
  // of the "$not" range belong to it, so b and e drop out with c and d.
  const Case cases[] = {
      {R"({"limit": 2, "sort": {"id": 1}})", {"a", "b"}, true},
      {R"({"skip": 2, "limit": 2, "sort": {"id": 1}})", {"c", "d"}, true},
      {R"({"skip": 2})", {"a", "b", "c", "d", "e", "f"}},
      {R"({"skip": -1, "limit": 1})", {"a", "b", "c", "d", "e", "f"}},
      {R"({"sort": {"time": -1}, "limit": 2})", {"f", "e"}, true},
      {R"({"sort": {"nosuch": 1, "n": -1}, "limit": 1})", {"f"}, true},
      {R"({"sorts": [{"status": 1}, {"id": -1}]})", {"f", "d", "c", "e", "b", "a"}, true},
      {R"({"filter": {"status": ["on", "on", "idle"]}})", {"a", "b", "e", "f"}},
      {R"({"filter": {"name": {"$regex": "^abc"}}})", {"a", "c", "d"}},
      {R"({"filter": {"name": {"$regex": "abc$"}}})", {"a", "b"}},
      {R"({"filter": {"name": {"$regex": "abc"}}})", {"a", "b", "c", "d"}},
      {R"({"filter": {"name": {"$regex": "^abc$"}}})", {"d"}},
      {R"({"filter": {"time": {"$not": {"$gte": "2024-03-02 10:00:00", "$lte": "2024-03-05 10:00:00"}}}})",
       {"a", "f"}},
      {R"({"filter": {"time": {"$gte": "2024-03-02 00:00:00", "$lt": "2024-03-03 00:00:00"}}})",
       {"b"}},
      {R"({"filter": {"$or": [{"n": 1}, {"n": 2}, {"n": 5}], "status": "on"}})", {"a", "b", "e"}},
      {R"({"filter": {"$and": [{"n": {"$gt": 1}}, {"n": {"$lt": 4}}]}})", {"b", "c"}},
      {R"({"filter": {"n": {"$nin": [1, 2, 3]}, "disable": false}})", {"e"}},
      {R"({"filter": {"device": {"$exists": false}}})", {"c", "d", "e", "f"}},
      {R"({"filter": {"device.settings.ip": "10.0.0.2"}})", {"b"}},
      {R"({"filter": {"device.settings.ip": ["10.0.0.1", "10.0.0.2"]}})", {"a", "b"}},
      {R"({"filter": {"name": "' OR '1'='1"}})", {}},
      {R"({"withCount": true, "limit": 1, "sort": {"id": 1}})", {"a"}, true, 6},
      {R"({"withoutBody": true, "filter": {"status": "on"}})", {}, false, 3},
      {R"({"withCount": true, "distinct": {"status": 1}, "filter": {"status": "on"}})",
       {"?"},
       false,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    auto found = Await(client_->FindFilter(Ctx(), project, TestTable(),
                                           *QueryOption::FromJson(json::parse(c.option))));
    ASSERT_TRUE(found.has_value()) << found.error().Text();
    auto ids = Ids(found->rows);
    auto want = c.ids;
    // Without a sort the database may return rows in whatever order it likes, so both sides are
    // sorted before they are compared.
    if (!c.ordered) {
      std::sort(ids.begin(), ids.end());
      std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(ids, want);
    EXPECT_EQ(found->count, c.count);
  }

  // A filter on a column the table does not have fails with the database's error.
  auto bad = Await(
      client_->FindFilter(Ctx(), project, TestTable(),
                          *QueryOption::FromJson(json::parse(R"({"filter": {"nosuch": 1}})"))));
  // A filter is stricter than a sort, where an unknown column is skipped: ignoring a condition
  // would return rows the caller meant to leave out. If the error is classed as an unknown column,
  // UpgradeTable finds nothing to add, and the single retry fails with the same error.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Code(), 100030001);
}

TEST_P(StoreIT, GroupsAndAggregates) {
  std::string project = Fixture();
  auto found = Await(client_->FindFilter(
      Ctx(), project, TestTable(),
      *QueryOption::FromJson(json::parse(
          R"({"groupBy": {"s": "$status"}, "groupFields": {"total": {"$sum": "$n"}, "rows": {"$sum": 1}}, "sort": {"s": 1}, "withCount": true})")),
      Destination::kGeneric));
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  // The count is that of the groups, not of the six rows beneath them.
  EXPECT_EQ(found->count, 3);
  ASSERT_EQ(found->rows.size(), 3u);
  std::vector<std::pair<std::string, double>> got;
  for (const auto& row : found->rows) {
    const Value* total = FindValue(row, "total");
    ASSERT_NE(total, nullptr);
    // The type of a sum depends on the database: it can arrive as a floating-point number, an
    // integer or decimal text. All three become a double here; the sums are small whole numbers,
    // so comparing them exactly is fine.
    double t = std::holds_alternative<double>(*total) ? std::get<double>(*total)
               : std::holds_alternative<std::int64_t>(*total)
                   ? static_cast<double>(std::get<std::int64_t>(*total))
                   : std::atof(std::get<std::string>(*total).c_str());
    got.emplace_back(std::get<std::string>(*FindValue(row, "s")), t);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, double>>{{"idle", 6}, {"off", 7}, {"on", 8}}));

  // The grouping key is the time cut to its day, and the fixture has one row per day, which makes
  // six groups. The option names no sort, yet front and back are checked below, so the groups must
  // come back in ascending day order.
  auto days = Await(client_->FindFilter(
      Ctx(), project, TestTable(),
      *QueryOption::FromJson(json::parse(
          R"({"groupBy": {"day": {"$dateToString": {"format": "%Y-%m-%d", "date": "$time"}}}, "groupFields": {"c": {"$count": 1}}})")),
      Destination::kGeneric));
  ASSERT_TRUE(days.has_value()) << days.error().Text();
  ASSERT_EQ(days->rows.size(), 6u);
  EXPECT_EQ(std::get<std::string>(*FindValue(days->rows.front(), "day")), "2024-03-01");
  EXPECT_EQ(std::get<std::string>(*FindValue(days->rows.back(), "day")), "2024-03-06");
}

TEST_P(StoreIT, UpdatesReplacesAndDeletes) {
  std::string project = Fixture();
  // Only set fields are written: the empty name and the absent device stay as they are.
  Row partial = {{"id", std::string("a")},
                 {"name", std::string("")},
                 {"status", std::string("moved")},
                 {"device", std::monostate{}},
                 {"disable", true}};
  // An update treats an empty text and a null as "not set" and leaves those columns alone, so it
  // cannot clear a field. Replace, further down, is the way to do that.
  ASSERT_TRUE(Await(client_->UpdateByID(Ctx(), project, TestTable(), "a", partial)).has_value());
  auto a = Await(client_->FindByID(Ctx(), project, TestTable(), "a"));
  ASSERT_TRUE(a.has_value() && a->has_value());
  EXPECT_EQ(std::get<std::string>(*FindValue(**a, "name")), "abc");
  EXPECT_EQ(std::get<std::string>(*FindValue(**a, "status")), "moved");
  EXPECT_FALSE(IsNull(*FindValue(**a, "device")));

  // Replace writes every column, and inserts a missing row.
  ASSERT_TRUE(Await(client_->ReplaceByID(Ctx(), project, TestTable(), "a",
                                         Item("a", "new", "s", 9, "2024-01-01 00:00:00")))
                  .has_value());
  a = Await(client_->FindByID(Ctx(), project, TestTable(), "a"));
  ASSERT_TRUE(a.has_value() && a->has_value());
  EXPECT_EQ(std::get<std::string>(*FindValue(**a, "name")), "new");
  // The new row has no device, and replace writes that null over the stored one. The update above
  // kept the device in the same situation.
  EXPECT_TRUE(IsNull(*FindValue(**a, "device")));
  // No row "g" exists yet: a replace of a missing id inserts it and succeeds.
  auto replaced = Await(client_->ReplaceByID(Ctx(), project, TestTable(), "g",
                                             Item("g", "g", "s", 9, "2024-01-01 00:00:00")));
  ASSERT_TRUE(replaced.has_value()) << replaced.error().Text();
  auto g = Await(client_->FindByID(Ctx(), project, TestTable(), "g"));
  ASSERT_TRUE(g.has_value() && g->has_value());

  auto updated = Await(client_->UpdateFilter(
      Ctx(), project, TestTable(), Row{{"status", std::string("bulk")}},
      *QueryOption::FromJson(json::parse(R"({"filter": {"status": "on"}})"))));
  ASSERT_TRUE(updated.has_value()) << updated.error().Text();
  EXPECT_EQ(*updated, 2);  // b and e ("a" was replaced)

  // An option without a filter would match the whole table, so the delete is refused and no row is
  // touched.
  auto refused = Await(client_->DeleteFilter(Ctx(), project, TestTable(), QueryOption{}));
  ASSERT_FALSE(refused.has_value());
  auto deleted = Await(client_->DeleteFilter(
      Ctx(), project, TestTable(),
      *QueryOption::FromJson(json::parse(R"({"filter": {"status": "bulk"}})"))));
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(*deleted, 2);
  ASSERT_TRUE(Await(client_->DeleteByID(Ctx(), project, TestTable(), "g")).has_value());
  // Deleting an id that is not there succeeds, so a repeated delete is harmless to its caller.
  ASSERT_TRUE(Await(client_->DeleteByID(Ctx(), project, TestTable(), "nope")).has_value());
  // The fixture's six, plus the inserted g, less b and e from the bulk delete and less g again: 6
  // + 1 - 2 - 1 = 4.
  auto left = Await(client_->Count(Ctx(), project, TestTable(), QueryOption{}));
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(*left, 4);  // a, c, d, f
}

TEST_P(StoreIT, RelativeTimeWordsFilterByNow) {
  std::string project = "it_" + RandomSuffix();
  // Cut to whole seconds, the precision the store's own Now() uses.
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  Row today = Item("t", "t", "on", 1, "2024-03-01 10:00:00");
  // Position 6 is "time" in the row that Item builds; the date given to Item above is only a
  // placeholder.
  today[6].value = Timestamp(now);
  ASSERT_TRUE(Await(client_->Save(Ctx(), project, TestTable(), today)).has_value());
  ASSERT_TRUE(Await(client_->Save(Ctx(), project, TestTable(),
                                  Item("old", "o", "on", 1, "2020-03-01 10:00:00")))
                  .has_value());
  // The filter value is the Chinese word for "today". WithTimes replaces it before the query is
  // built, so the row stamped with the current time matches and the one from 2020 does not.
  auto found = Await(
      client_->FindFilter(Ctx(), project, TestTable(),
                          *QueryOption::FromJson(json::parse(R"({"filter": {"time": "今天"}})"))));
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  EXPECT_EQ(Ids(found->rows), std::vector<std::string>{"t"});
}

TEST_P(StoreIT, ProjectsSeeOnlyTheirOwnRows) {
  std::string a = "it_" + RandomSuffix();
  std::string b = "it_" + RandomSuffix();
  // The same id in both projects: ids are unique per project only.
  ASSERT_TRUE(
      Await(client_->Save(Ctx(), a, TestTable(), Item("x", "in-a", "on", 1, "2024-03-01 10:00:00")))
          .has_value());
  ASSERT_TRUE(
      Await(client_->Save(Ctx(), b, TestTable(), Item("x", "in-b", "on", 2, "2024-03-01 10:00:00")))
          .has_value());
  ASSERT_TRUE(
      Await(client_->Save(Ctx(), b, TestTable(), Item("y", "in-b", "on", 3, "2024-03-01 10:00:00")))
          .has_value());
  // Project b has two rows of the same name, so the comparison below needs no sort: both orders
  // look alike.
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {a, {"in-a"}}, {b, {"in-b", "in-b"}}};
  for (const auto& [project, want] : expected) {
    auto list = Await(client_->FindFilter(Ctx(), project, TestTable(), QueryOption{}));
    ASSERT_TRUE(list.has_value()) << list.error().Text();
    std::vector<std::string> names;
    for (const auto& row : list->rows)
      names.push_back(std::get<std::string>(*FindValue(row, "name")));
    EXPECT_EQ(names, want) << project;
  }
  // "y" was saved in b alone. Project a has the table, so the answer is an empty optional and not
  // an error.
  auto y_in_a = Await(client_->FindByID(Ctx(), a, TestTable(), "y"));
  ASSERT_TRUE(y_in_a.has_value());
  EXPECT_FALSE(y_in_a->has_value());
  // Both projects have an "x". Deleting it in a must leave b with two rows; a delete that reached
  // across projects would leave one.
  ASSERT_TRUE(Await(client_->DeleteByID(Ctx(), a, TestTable(), "x")).has_value());
  auto left_in_b = Await(client_->Count(Ctx(), b, TestTable(), QueryOption{}));
  ASSERT_TRUE(left_in_b.has_value());
  EXPECT_EQ(*left_in_b, 2);
}

TEST_P(StoreIT, LimitAboveTheCapIsCutToIt) {
  std::string project = Fixture();
  // Only the cap differs from the fixture's client. The project is the same, so the second client
  // reads the six rows that client_ stored.
  config::DBConfig capped = config_;
  capped.MaxLimit = 4;
  auto client = Client::NewDB(capped, blocking_);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  const struct {
    const char* option;
    std::size_t rows;
    std::int64_t count;
  } cases[] = {
      {R"({"limit": 3})", 3, 0},                                 // under the cap: as asked
      {R"({"limit": 100})", 4, 0},                               // cut to the cap
      {R"({"limit": 100, "skip": 4, "sort": {"n": 1}})", 2, 0},  // the cap is a page, not a total
      {R"({"limit": 100, "withCount": true})", 4, 6},            // the count still tells all
  };
  for (const auto& c : cases) {
    auto list = Await((*client)->FindFilter(Ctx(), project, TestTable(),
                                            *QueryOption::FromJson(json::parse(c.option))));
    ASSERT_TRUE(list.has_value()) << list.error().Text();
    EXPECT_EQ(list->rows.size(), c.rows) << c.option;
    EXPECT_EQ(list->count, c.count) << c.option;
  }
  (*client)->Close();
}

// Inserts of many rows are cut into statements of a few fixed sizes (a full statement, then
// powers of two): every row lands once whatever the count.
TEST_P(StoreIT, ManyRowsAreInsertedOnceWhateverTheirCount) {
  // Every count gets a new project, so rows of one round cannot be seen in the next. Powers of two
  // add up to any remainder: 7 is 4 + 2 + 1 and 13 is 8 + 4 + 1.
  for (int n : {1, 2, 3, 7, 13, 500, 501, 1023}) {
    SCOPED_TRACE(n);
    std::string project = "it_" + RandomSuffix();
    // A transaction does not create tables, so this save outside it makes the table first. Its
    // status is "on", which keeps it out of the listing of "new" rows below.
    ASSERT_TRUE(Await(client_->Save(Ctx(), project, TestTable(),
                                    Item("first", "f", "on", 0, "2024-03-01 10:00:00")))
                    .has_value());
    std::vector<Row> rows;
    for (int i = 0; i < n; ++i) {
      // Four digits with leading zeros make text order equal number order: "r0999" sorts before
      // "r1000", while "r999" would sort after it. The check of the last id relies on this.
      rows.push_back(Item(fmt::format("r{:04}", i), "r", "new", i, "2024-03-02 10:00:00"));
    }
    auto tx = Await(client_->Begin(Ctx(), project));
    ASSERT_TRUE(tx.has_value()) << tx.error().Text();
    auto saved = Await((*tx)->SaveMany(Ctx(), TestTable(), rows));
    ASSERT_TRUE(saved.has_value()) << saved.error().Text();
    EXPECT_EQ(*saved, n);
    ASSERT_TRUE(Await((*tx)->Commit(Ctx())).has_value());
    auto seen =
        Await(client_->FindFilter(Ctx(), project, TestTable(),
                                  *QueryOption::FromJson(json::parse(
                                      R"({"filter": {"status": "new"}, "sort": {"id": 1}})"))));
    ASSERT_TRUE(seen.has_value()) << seen.error().Text();
    // The id is the primary key, so a row written twice would have failed the save. The right
    // number of rows together with the right last id thus shows that none was lost at a cut
    // between statements.
    ASSERT_EQ(seen->rows.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(Ids(seen->rows).back(), fmt::format("r{:04}", n - 1));
  }
}

// How a transaction ends in the cases below.
enum class Ending { kCommit, kRollback, kDropped, kFailedThenDropped };

// Every case does the same writes (three inserts, a delete and an update) and differs only in how
// it ends. Afterwards the table must hold either all of their effects or none.
TEST_P(StoreIT, TransactionCommitsWholeOrNothing) {
  const struct {
    const char* name;
    Ending ending;
    bool kept;  // whether its writes are there afterwards
  } cases[] = {
      {"commit", Ending::kCommit, true},
      {"rollback", Ending::kRollback, false},
      {"dropped without commit", Ending::kDropped, false},
      {"a statement fails half-way", Ending::kFailedThenDropped, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string project = "it_" + RandomSuffix();
    // Creates the table, which the transaction could not do, and gives it a row to delete. "keep"
    // is present at the end exactly when the transaction did not commit.
    ASSERT_TRUE(Await(client_->Save(Ctx(), project, TestTable(),
                                    Item("keep", "k", "on", 1, "2024-03-01 10:00:00")))
                    .has_value());
    auto tx = Await(client_->Begin(Ctx(), project));
    ASSERT_TRUE(tx.has_value()) << tx.error().Text();
    std::vector<Row> rows;
    for (int i = 0; i < 3; ++i) {
      rows.push_back(Item(fmt::format("x{}", i), "x", "new", i, "2024-03-02 10:00:00"));
    }
    auto saved = Await((*tx)->SaveMany(Ctx(), TestTable(), rows));
    ASSERT_TRUE(saved.has_value()) << saved.error().Text();
    EXPECT_EQ(*saved, 3);
    ASSERT_TRUE(Await((*tx)->DeleteByID(Ctx(), TestTable(), "keep")).has_value());
    auto moved = Await(
        (*tx)->UpdateFilter(Ctx(), TestTable(), Row{{"status", std::string("moved")}},
                            *QueryOption::FromJson(json::parse(R"({"filter": {"id": "x0"}})"))));
    ASSERT_TRUE(moved.has_value()) << moved.error().Text();
    // The transaction reads its own writes.
    auto seen = Await((*tx)->FindFilter(
        Ctx(), TestTable(), *QueryOption::FromJson(json::parse(R"({"sort": {"id": 1}})"))));
    ASSERT_TRUE(seen.has_value()) << seen.error().Text();
    EXPECT_EQ(Ids(seen->rows), (std::vector<std::string>{"x0", "x1", "x2"}));

    switch (c.ending) {
      case Ending::kCommit: {
        auto committed = Await((*tx)->Commit(Ctx()));
        ASSERT_TRUE(committed.has_value()) << committed.error().Text();
        break;
      }
      case Ending::kRollback:
        ASSERT_TRUE(Await((*tx)->Rollback()).has_value());
        break;
      case Ending::kDropped:
        // Resets the pointer inside the result, not the result itself. Destroying the transaction
        // without a commit has to roll it back, and *tx is null from here on.
        tx->reset();
        break;
      case Ending::kFailedThenDropped: {
        // The same id again breaks the primary key.
        auto again = Await((*tx)->Save(Ctx(), TestTable(), rows[1]));
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().Code(), kCodeDBError) << again.error().Text();
        tx->reset();
        break;
      }
    }
    // After a commit or rollback the object still exists, though it has ended; after the two
    // dropped endings the pointer is null and there is nothing to call.
    if (*tx) {
      auto late =
          Await((*tx)->Save(Ctx(), TestTable(), Item("late", "l", "on", 1, "2024-03-01 10:00:00")));
      EXPECT_FALSE(late.has_value());  // an ended transaction runs nothing
    }
    // A write to the rows it touched waits for it to end: no lock is left behind.
    auto touched = Await(client_->UpdateFilter(
        Ctx(), project, TestTable(), Row{{"name", std::string("after")}},
        *QueryOption::FromJson(json::parse(R"({"filter": {"id": ["keep", "x1"]}})"))));
    // The filter names "keep" and "x1" because one of them exists after either outcome: x1 after a
    // commit, "keep" otherwise. The update therefore touches a row that the transaction had
    // written or deleted.
    ASSERT_TRUE(touched.has_value()) << touched.error().Text();
    auto all =
        Await(client_->FindFilter(Ctx(), project, TestTable(),
                                  *QueryOption::FromJson(json::parse(R"({"sort": {"id": 1}})"))));
    ASSERT_TRUE(all.has_value()) << all.error().Text();
    if (c.kept) {
      EXPECT_EQ(Ids(all->rows), (std::vector<std::string>{"x0", "x1", "x2"}));
      // The update above set just the name, so the status is still the one the transaction gave
      // x0.
      EXPECT_EQ(std::get<std::string>(*FindValue(all->rows[0], "status")), "moved");
    } else {
      EXPECT_EQ(Ids(all->rows), (std::vector<std::string>{"keep"}));
    }
  }
}

// Creating tables on demand belongs to operations on the client. Inside a transaction a missing
// table is a plain database error, so code that opens one must call EnsureTable before it.
TEST_P(StoreIT, TransactionNeedsItsTablesMadeBeforehand) {
  std::string project = "it_" + RandomSuffix();
  auto tx = Await(client_->Begin(Ctx(), project));
  ASSERT_TRUE(tx.has_value()) << tx.error().Text();
  auto missing =
      Await((*tx)->Save(Ctx(), TestTable(), Item("a", "a", "on", 1, "2024-03-01 10:00:00")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Code(), kCodeDBError) << missing.error().Text();
  // The failed save does not end the transaction. The rollback does, and gives up its hold before
  // EnsureTable changes the schema.
  ASSERT_TRUE(Await((*tx)->Rollback()).has_value());

  ASSERT_TRUE(Await(client_->EnsureTable(Ctx(), project, TestTable())).has_value());
  ASSERT_TRUE(
      Await(client_->EnsureTable(Ctx(), project, TestTable())).has_value());  // again: no-op
  // A new transaction is needed, since the first one has ended and runs nothing more.
  tx = Await(client_->Begin(Ctx(), project));
  ASSERT_TRUE(tx.has_value()) << tx.error().Text();
  auto saved =
      Await((*tx)->Save(Ctx(), TestTable(), Item("a", "a", "on", 1, "2024-03-01 10:00:00")));
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  auto found = Await((*tx)->FindByID(Ctx(), TestTable(), "a"));
  ASSERT_TRUE(found.has_value() && found->has_value());
  ASSERT_TRUE(Await((*tx)->Commit(Ctx())).has_value());
  auto count = Await(client_->Count(Ctx(), project, TestTable(), QueryOption{}));
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 1);
}

TEST_P(StoreIT, TransactionOfADoneCtxRunsNothingAndDoesNotCommit) {
  std::string project = Fixture();
  auto [cancelled, cancel] = Ctx().WithCancel();
  cancel.Cancel();
  EXPECT_TRUE(Await(client_->Begin(cancelled, project)).error().Is(ErrCanceled()));

  auto tx = Await(client_->Begin(Ctx(), project));
  ASSERT_TRUE(tx.has_value()) << tx.error().Text();
  // A real change made under a live Ctx, so that there is something to lose when the commit is
  // refused.
  ASSERT_TRUE(Await((*tx)->DeleteByID(Ctx(), TestTable(), "a")).has_value());
  auto saved =
      Await((*tx)->Save(cancelled, TestTable(), Item("new", "n", "on", 1, "2024-03-01 10:00:00")));
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().Is(ErrCanceled())) << saved.error().Text();
  // The cancelled save above ran nothing. A commit with a cancelled Ctx goes further: it returns
  // the Ctx's error and rolls the transaction back, so it cannot be tried again, as the next check
  // with a live Ctx shows.
  auto committed = Await((*tx)->Commit(cancelled));
  ASSERT_FALSE(committed.has_value());
  EXPECT_TRUE(committed.error().Is(ErrCanceled())) << committed.error().Text();
  EXPECT_FALSE(Await((*tx)->Commit(Ctx())).has_value());  // it has rolled back

  auto a = Await(client_->FindByID(Ctx(), project, TestTable(), "a"));
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->has_value());  // the delete was not committed
  auto count = Await(client_->Count(Ctx(), project, TestTable(), QueryOption{}));
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 6);
}

// Each test runs once per database, and the parameter becomes the last part of its name, as in
// ".../sqlite3", which lets a test filter pick one database. GoogleTest accepts only letters,
// digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Databases, StoreIT, ::testing::Values("sqlite3", "postgres", "mysql"),
                         [](const auto& info) { return info.param; });

// A pooled connection the server ends (a restart, an administrator) is replaced: the operation
// that meets the dead connection fails, the next one runs on a new connection. Before, every later
// operation on that session failed until the service restarted.
TEST(StoreReconnectIT, PostgresConnectionEndedByTheServerIsReopened) {
  Runtime runtime(1);
  runtime.Start();
  BlockingPool blocking(1);
  config::DBConfig config;
  config.DBType = "postgres";
  config.MaxOpenConns = 1;  // one session: the one ended below
  config.Postgres = TestPostgres();
  auto client = Client::NewDB(config, blocking);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  auto await = [&](auto task) {
    return boost::asio::co_spawn(runtime.Executor(), std::move(task), boost::asio::use_future)
        .get();
  };

  std::string project = "it_" + RandomSuffix();
  Row row{{"id", std::string("a")},
          {"name", std::string("n")},
          {"status", std::string("on")},
          {"n", std::int64_t{1}},
          {"time", *ParseLocal("2024-03-01 10:00:00")}};
  // Creates the schema and table, and leaves a statement naming the project as the session's
  // latest in pg_stat_activity. The search below depends on that, so no other query may come in
  // between.
  ASSERT_TRUE(await((*client)->Save(Ctx(), project, TestTable(), row)).has_value());

  // The session's last statement names the project: end exactly that backend, and wait until it
  // is gone (bounded).
  soci::session admin(soci::postgresql,
                      fmt::format("host={} port={} user={} password={} dbname={} sslmode=disable",
                                  config.Postgres.Host, config.Postgres.Port, config.Postgres.User,
                                  config.Postgres.Password, config.Postgres.DBName));
  // The random project name makes the pattern fit one session. In LIKE the underscore of "it_"
  // matches any single character, itself included, so it needs no escaping.
  const std::string pattern = "%" + project + "%";
  // Runs one query that returns a single number. Both exchanges come before define_and_bind, which
  // ties the variables to the prepared statement, and execute(true) fetches the first row into n.
  // A result of -1 means that nothing was read.
  auto count_of = [&](const std::string& sql) {
    int n = -1;
    soci::statement st(admin);
    st.exchange(soci::into(n));
    st.exchange(soci::use(pattern));
    st.alloc();
    st.prepare(sql);
    st.define_and_bind();
    st.execute(true);
    return n;
  };
  // The function runs once for each matching session, so the count is the number of sessions told
  // to end. It must be exactly one: zero would test nothing, and more would hit somebody else's
  // connection. The admin session leaves itself out by its own pid.
  ASSERT_EQ(count_of("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                     "WHERE pid <> pg_backend_pid() AND query LIKE :pattern"),
            1);
  int left = 1;
  // Ending a backend only sends it a signal, so it may still be listed for a moment. The loop
  // polls at most 100 times, 50 ms apart, about five seconds in all.
  for (int i = 0; i < 100 && left > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = count_of(
        "SELECT count(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND "
        "query LIKE :pattern");
  }
  ASSERT_EQ(left, 0);

  // This read may fail or succeed. If it meets the dead connection, CheckAfterFailure closes the
  // session, and the operation is not repeated, because it may have reached the database. When it
  // fails, the code must be the one for a lost connection.
  auto first = await((*client)->FindByID(Ctx(), project, TestTable(), "a"));
  if (!first) {
    // The lost connection is the database's, not the request's: 503 with the database's code.
    EXPECT_EQ(first.error().Code(), 100030007) << first.error().Text();
    EXPECT_EQ(first.error().StatusCode(), 503) << first.error().Text();
  }
  // The first round finds a closed session, so Prepare opens a new connection for it; the second
  // shows that the new connection stays usable. With a pool of one, no healthy session could hide
  // a broken one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto again = await((*client)->FindByID(Ctx(), project, TestTable(), "a"));
    ASSERT_TRUE(again.has_value()) << again.error().Text();
    ASSERT_TRUE(again->has_value());
  }
  (*client)->Close();
  runtime.Stop();
}

TEST(SqliteProjectsIT, EachProjectHasItsOwnFileBesideTheDefault) {
  zolvex::testing::TempDir dir;
  Runtime runtime(1);
  runtime.Start();
  BlockingPool blocking(2);
  auto await = [&](auto task) {
    return boost::asio::co_spawn(runtime.Executor(), std::move(task), boost::asio::use_future)
        .get();
  };
  config::DBConfig config;
  config.DBType = "sqlite3";
  config.Sqlite3.Path = (dir.Path() / "driver.db").string();
  config.Sqlite3.ProjectPools = 1;  // every other project's pool is closed and opened again
  auto client = Client::NewDB(config, blocking);
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  Row row = {{"id", std::string("a")},
             {"name", std::string("n")},
             {"status", std::string("on")},
             {"time", *ParseLocal("2024-03-01 10:00:00")}};

  // Reads of a project that never wrote find nothing and create no file.
  auto none = await((*client)->FindFilter(Ctx(), "p1", TestTable(), QueryOption{}));
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  // DatabaseOf is called with create = false for a read, and the null it returns becomes an empty
  // list. Opening the file for the read would have created it.
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "driver.p1.db"));

  // "default" uses the configured path itself; the others get the project's name before the
  // extension, "driver.p1.db". The same id "a" goes into all three, which works because each file
  // has its own table.
  for (const char* project : {"default", "p1", "p2"}) {
    auto saved = await((*client)->Save(Ctx(), project, TestTable(), row));
    ASSERT_TRUE(saved.has_value()) << project << ": " << saved.error().Text();
  }
  // p1's pool was closed for p2's; it opens again on the same file.
  Row renamed = {{"name", std::string("renamed")}};
  // An update is not an insert and does not create a file, so a result of 1 shows that the
  // reopened pool found p1's existing file with its row.
  auto updated = await((*client)->UpdateByID(Ctx(), "p1", TestTable(), "a", renamed));
  ASSERT_TRUE(updated.has_value()) << updated.error().Text();
  EXPECT_EQ(*updated, 1);
  EXPECT_TRUE(std::filesystem::exists(dir.Path() / "driver.db"));
  EXPECT_TRUE(std::filesystem::exists(dir.Path() / "driver.p1.db"));
  EXPECT_TRUE(std::filesystem::exists(dir.Path() / "driver.p2.db"));
  for (const char* project : {"default", "p1", "p2"}) {
    auto count = await((*client)->Count(Ctx(), project, TestTable(), QueryOption{}));
    ASSERT_TRUE(count.has_value()) << count.error().Text();
    EXPECT_EQ(*count, 1) << project;
  }

  // An id that could name another file is refused, and nothing is created for it.
  auto refused = await((*client)->Save(Ctx(), "../p1", TestTable(), row));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Code(), kCodeDBError);
  // The refusal must come from the check of the project id. Any other database failure has the
  // same code, so the text is compared too.
  EXPECT_NE(refused.error().Text().find("invalid project id"), std::string::npos);
  (*client)->Close();

  // The files are in the configured journal mode.
  sqlite3* db = nullptr;
  // Opened with plain SQLite, not through the store. WAL mode is recorded in the database file, so
  // a new connection reports it without setting it, and the client has already been closed.
  ASSERT_EQ(sqlite3_open((dir.Path() / "driver.p2.db").c_str(), &db), SQLITE_OK);
  std::string mode;
  // Captures nothing, so it converts to the C function pointer that sqlite3_exec takes; the string
  // arrives through the void pointer instead. SQLite passes a null pointer for an SQL NULL, hence
  // the check, and a result other than 0 would abort the query.
  auto read = [](void* out, int n, char** values, char**) {
    if (n > 0 && values[0]) *static_cast<std::string*>(out) = values[0];
    return 0;
  };
  EXPECT_EQ(sqlite3_exec(db, "PRAGMA journal_mode", read, &mode, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(mode, "wal");
  runtime.Stop();
}

TEST(NewDBTest, ReportsUnknownKindsAndOpenFailures) {
  BlockingPool blocking(1);
  config::DBConfig config;
  config.DBType = "oracle";
  auto unknown = Client::NewDB(config, blocking);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "未知数据库类型");

  config.DBType = "postgres";
  config.Postgres.Host = "127.0.0.1";
  // The failure has to come from NewDB itself, so the client must try a connection while it is
  // being made and not at its first operation.
  config.Postgres.Port = 1;  // nothing listens there
  config.Postgres.User = "x";
  config.Postgres.DBName = "x";
  auto refused = Client::NewDB(config, blocking);
  ASSERT_FALSE(refused.has_value());
  // rfind with start position 0 can match only at the beginning, so this tests the prefix; the
  // rest is the database's own text and may vary.
  EXPECT_EQ(refused.error().Text().rfind("初始化数据库错误:", 0), 0u) << refused.error().Text();

  zolvex::testing::TempDir dir;
  config.DBType = "sqlite3";
  config.Sqlite3.Path = (dir.Path() / "x.db").string();
  // Each pair has one refused setting beside an accepted one, "MEMORY" in the first and
  // "sometimes" in the second, so the two checks are tested separately.
  const std::pair<const char*, const char*> unsupported_modes[] = {{"MEMORY", "FULL"},
                                                                   {"WAL", "sometimes"}};
  for (auto [journal, sync] : unsupported_modes) {
    config.Sqlite3.JournalMode = journal;
    config.Sqlite3.Synchronous = sync;
    auto unsupported = Client::NewDB(config, blocking);
    ASSERT_FALSE(unsupported.has_value()) << journal << " " << sync;
    EXPECT_EQ(unsupported.error().Text().rfind("初始化数据库错误:", 0), 0u);
  }
}

}  // namespace
}  // namespace zolvex::store
