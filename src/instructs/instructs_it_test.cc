// The instruct and status-line models and business objects on each database, with a platform
// that answers from a small in-memory fixture.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <random>

#include "common/runtime.h"
#include "common/time_text.h"
#include "instructs/driver_instruct.h"
#include "instructs/driver_instruct_log.h"
#include "platform/client.h"
#include "records/descriptors.h"
#include "tests/test_env.h"

namespace zolvex::instructs {
namespace {

using nlohmann::json;
using zolvex::testing::RequireEnv;

// Answers the table, record and user look-ups from its maps; any other method fails the test.
class FakePlatform : public platform::Client {
 public:
  // GetTableSchema answers from this map, and QueryTableData uses it to decide whether a table
  // exists. GetTableData does not consult it.
  std::map<std::string, json> tables;                          // table id -> table record
  std::map<std::string, std::map<std::string, json>> records;  // table id -> record id -> record
  std::map<std::string, json> users;
  // Affects QueryUser, the batch look-up behind listings; GetUser goes on answering.
  bool fail_users = false;
  // One entry per fixture look-up, method name first, then its arguments. Entries are added before
  // the look-up is tried, so failed ones count too.
  std::vector<std::string> calls;

  asio::awaitable<Result<std::string>> GetTableSchema(Ctx, std::string, std::string id,
                                                      platform::ResultSink sink) override {
    calls.push_back("GetTableSchema " + id);
    auto it = tables.find(id);
    if (it == tables.end()) co_return Fail(Error("表不存在"));
    co_return Answer(it->second, sink);
  }
  asio::awaitable<Result<std::string>> GetTableData(Ctx, std::string, std::string table,
                                                    std::string id,
                                                    platform::ResultSink sink) override {
    calls.push_back("GetTableData " + table + " " + id);
    // For an unknown table operator[] adds an empty map, so the look-up ends as a missing record.
    // The next line compares against the same map's end().
    auto it = records[table].find(id);
    if (it == records[table].end()) co_return Fail(Error("记录不存在"));
    co_return Answer(it->second, sink);
  }
  asio::awaitable<Result<std::int64_t>> QueryTableData(Ctx, std::string, std::string table,
                                                       json query,
                                                       platform::ResultSink sink) override {
    calls.push_back("QueryTableData " + table + " " + query.dump());
    // A table that is gone fails the whole query, whereas a single missing record is just left out
    // of the answer below.
    if (!tables.contains(table)) co_return Fail(Error("表不存在"));
    json found = json::array();
    // Answers in the order of the ids asked for. On the by-value query operator[] adds missing
    // keys as null, so a query without filter.id yields an empty array and a count of 0.
    for (const auto& id : query["filter"]["id"]) {
      auto it = records[table].find(id.get<std::string>());
      if (it != records[table].end()) found.push_back(it->second);
    }
    // The sink gets the array of records; the caller gets their number, which is smaller than the
    // number of ids asked for when some have no record.
    Answer(found, sink);
    co_return static_cast<std::int64_t>(found.size());
  }
  asio::awaitable<Result<std::string>> GetUser(Ctx, std::string, std::string id,
                                               platform::ResultSink sink) override {
    calls.push_back("GetUser " + id);
    auto it = users.find(id);
    // Stricter than QueryUser, which skips unknown ids: reading one instruct fails when its user
    // is gone, while a listing keeps the bare id.
    if (it == users.end()) co_return Fail(Error("用户不存在"));
    co_return Answer(it->second, sink);
  }
  asio::awaitable<Status> QueryUser(Ctx, std::string, json query,
                                    platform::ResultSink sink) override {
    calls.push_back("QueryUser " + query.dump());
    if (fail_users) co_return Fail(Error("请求错误, unavailable"));
    json found = json::array();
    for (const auto& id : query["filter"]["id"]) {
      auto it = users.find(id.get<std::string>());
      if (it != users.end()) found.push_back(it->second);
    }
    Answer(found, sink);
    co_return Status{};
  }

  asio::awaitable<Result<std::string>> GetToken(Ctx) override { co_return Unexpected("GetToken"); }
  asio::awaitable<Status> FindTableCommandById(Ctx, std::string, std::string,
                                               platform::ResultSink) override {
    co_return Unexpected("FindTableCommandById");
  }
  asio::awaitable<Status> QueryTableSchemaDeviceByDriverAndGroup(Ctx, std::string, std::string,
                                                                 std::string,
                                                                 platform::ResultSink) override {
    co_return Unexpected("QueryTableSchemaDeviceByDriverAndGroup");
  }
  asio::awaitable<Status> QueryOnlyTableSchemaDeviceByDriverAndGroup(
      Ctx, std::string, std::string, std::string, platform::ResultSink) override {
    co_return Unexpected("QueryOnlyTableSchemaDeviceByDriverAndGroup");
  }
  asio::awaitable<Status> FindDevice(Ctx, std::string, std::string, std::string, std::string,
                                     std::string, platform::ResultSink) override {
    co_return Unexpected("FindDevice");
  }
  asio::awaitable<Status> QueryTableDataByTableId(Ctx, std::string, std::string, json,
                                                  platform::ResultSink) override {
    co_return Unexpected("QueryTableDataByTableId");
  }
  asio::awaitable<Status> FindTableDataCommandById(Ctx, std::string, std::string, std::string,
                                                   platform::ResultSink) override {
    co_return Unexpected("FindTableDataCommandById");
  }
  asio::awaitable<Status> UpdateTableData(Ctx, std::string, std::string, std::string, json,
                                          platform::ResultSink) override {
    co_return Unexpected("UpdateTableData");
  }
  asio::awaitable<Status> CreateLog(Ctx, std::string, json, platform::ResultSink) override {
    co_return Unexpected("CreateLog");
  }
  asio::awaitable<Result<std::int64_t>> QueryFlow(Ctx, std::string, json,
                                                  platform::ResultSink) override {
    co_return Unexpected("QueryFlow");
  }
  asio::awaitable<Status> UpdateFlow(Ctx, std::string, std::string, json,
                                     platform::ResultSink) override {
    co_return Unexpected("UpdateFlow");
  }
  asio::awaitable<Result<std::string>> Run(Ctx, std::string, std::string, std::string,
                                           json) override {
    co_return Unexpected("Run");
  }

 private:
  // The text goes both to the sink, when there is one, and back to the caller. A sink that refuses
  // the text fails the test.
  static std::string Answer(const json& value, const platform::ResultSink& sink) {
    std::string text = value.dump();
    if (sink) EXPECT_TRUE(sink(text).has_value());
    return text;
  }
  // ADD_FAILURE marks the test as failed without leaving the function, so the calling coroutine
  // still gets an error to return. The unexpected<Error> converts to the differing Result and
  // Status types of the methods above, so one helper serves them.
  static std::unexpected<Error> Unexpected(const char* method) {
    ADD_FAILURE() << "unexpected platform call " << method;
    return Fail(Error("unexpected"));
  }
};

// Builds a runtime, store, models and business objects for every test, on the database named by
// the test parameter. Tests write through the business objects or the models and block in Await
// until the coroutine is done. They expect an empty start and exact counts, which is why each uses
// its own random project name.
class InstructsIT : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    // Eight hours east of UTC, without daylight saving time.
    setenv("TZ", "CST-8", 1);
    // Makes the C library read TZ again. In the POSIX form the offset is what is added to local
    // time to get UTC, so "-8" lies east, and expected texts ending in "+08:00" depend on it.
    tzset();
  }

  void SetUp() override {
    runtime_.Start();
    config::DBConfig config;
    config.DBType = GetParam();
    if (GetParam() == "sqlite3") {
      config.Sqlite3.Path = (dir_.Path() / "instructs.db").string();
    } else if (GetParam() == "postgres") {
      // The values are matched by position, so they must stay in the field order of the config
      // type. A port text that is not a number becomes 0 in atoi.
      config.Postgres = {
          RequireEnv("ZOLVEX_TEST_PG_HOST"), std::atoi(RequireEnv("ZOLVEX_TEST_PG_PORT").c_str()),
          RequireEnv("ZOLVEX_TEST_PG_USER"), RequireEnv("ZOLVEX_TEST_PG_PASSWORD"),
          RequireEnv("ZOLVEX_TEST_PG_DB"),   "disable"};
    } else {
      // Any parameter other than the two names above lands here, so a further database in the list
      // at the end of the file needs a branch of its own.
      config.MySQL = {RequireEnv("ZOLVEX_TEST_MYSQL_HOST"),
                      std::atoi(RequireEnv("ZOLVEX_TEST_MYSQL_PORT").c_str()),
                      RequireEnv("ZOLVEX_TEST_MYSQL_USER"),
                      RequireEnv("ZOLVEX_TEST_MYSQL_PASSWORD"),
                      RequireEnv("ZOLVEX_TEST_MYSQL_DB"),
                      "charset=utf8mb4"};
    }
    auto client = store::Client::NewDB(config, blocking_);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null store_;
    // TearDown still runs.
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    store_ = std::move(*client);
    project_ = "ins_" + std::to_string(std::random_device{}() % 1000000000);
    instruct_model_ = std::make_unique<DriverInstructModel>(*store_);
    log_model_ = std::make_unique<DriverInstructLogModel>(*store_);
    // Both business objects are built on the same log_model_: the listing test writes status lines
    // through logs_ and expects instructs_ to return them.
    instructs_ = std::make_unique<DriverInstruct>(*instruct_model_, *log_model_, platform_);
    // The lambda reads now_ through the fixture when it is called, which gives lines without a
    // time of their own a known arrival time.
    logs_ = std::make_unique<DriverInstructLog>(*log_model_,
                                                LogOptions{.now = [this] { return now_; }});
  }
  // Stops the runtime while the members its coroutines may use still exist.
  void TearDown() override { runtime_.Stop(); }

  // Runs the coroutine on the runtime and blocks the test thread until it ends; get() rethrows an
  // exception that escaped it. Because it blocks, temporaries and locals passed by reference or
  // pointer in the call outlive the coroutine. Calling it from the runtime itself could block the
  // very thread that has to finish the work.
  template <class T>
  T Await(asio::awaitable<T> task) {
    return asio::co_spawn(runtime_.Executor(), std::move(task), asio::use_future).get();
  }

  // A bad option marks the test as failed and yields a default option, so the caller still gets a
  // value.
  static store::QueryOption Option(const json& option) {
    auto parsed = store::QueryOption::FromJson(option);
    // The text after << is evaluated just when the check fails, so error() is not called on a good
    // result.
    EXPECT_TRUE(parsed) << parsed.error().Text();
    return parsed ? *parsed : store::QueryOption{};
  }

  records::DriverInstructSchema Instruct(const json& api_form) {
    auto schema = records::DriverInstructSchema::FromJson(api_form);
    // An EXPECT because this function returns a value; ASSERT macros return without one and so
    // need a void function.
    EXPECT_TRUE(schema) << schema.error().Text();
    return schema ? *schema : records::DriverInstructSchema{};
  }

  // Leaves the relation's id empty, so the model assigns a new one. The local outlives the call as
  // Await blocks. A failed ASSERT leaves just this helper; the calling test goes on.
  void Relate(const std::string& instruct, const std::string& serial) {
    records::DriverInstructRelation relation{.instruct_id = instruct, .serial_no = serial};
    ASSERT_TRUE(
        Await(log_model_->CreateInstructLogRelation(Ctx(), project_, &relation)).has_value());
  }

  // Stores through the business object, with the time in the local "YYYY-MM-DD hh:mm:ss" form that
  // it accepts.
  void Line(const std::string& serial, const std::string& status, const std::string& time) {
    records::DriverInstructLogSchema line{
        .type = "执行", .serial_no = serial, .status = status, .time = time};
    ASSERT_TRUE(Await(logs_->Create(Ctx(), project_, line)).has_value());
  }

  // Members are destroyed in reverse order: business objects, models, platform, store, pool,
  // runtime and, last, the directory that holds the SQLite file. Keep each one below whatever it
  // refers to.
  zolvex::testing::TempDir dir_;
  Runtime runtime_{1};
  BlockingPool blocking_{2};
  std::unique_ptr<store::Client> store_;
  std::string project_;
  FakePlatform platform_;
  // 1709618829 seconds is 2024-03-05 06:07:09 UTC, thus 14:07:09 in the zone set above.
  std::chrono::system_clock::time_point now_ =
      std::chrono::system_clock::time_point(std::chrono::seconds(1709618829));
  std::unique_ptr<DriverInstructModel> instruct_model_;
  std::unique_ptr<DriverInstructLogModel> log_model_;
  std::unique_ptr<DriverInstruct> instructs_;
  std::unique_ptr<DriverInstructLog> logs_;
};

// Takes one instruct and one status line through their whole life. The order matters: the first
// reads need a project in which nothing has been written.
TEST_P(InstructsIT, RecordOperationsKeepWhatTheyWrite) {
  // Nothing stored yet: listings are empty, reading by id is "not found".
  auto empty = Await(instructs_->Query(Ctx(), project_, Option({{"withCount", true}})));
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(empty->count, 0);
  EXPECT_TRUE(empty->items.empty());
  auto missing = Await(instructs_->Get(Ctx(), project_, "nothing"));
  ASSERT_FALSE(missing);
  // This error belongs to a project without any writes. After the writes below, reading a deleted
  // id succeeds with an empty instruct instead.
  EXPECT_EQ(missing.error().Code(), 100030002);

  auto id = Await(
      instructs_->Create(Ctx(), project_,
                         Instruct({{"user", {{"id", "u1"}}},
                                   {"command", {{"name", "start"}, {"params", {{"speed", 5}}}}},
                                   {"time", "2024-03-05 14:07:09"}})));
  ASSERT_TRUE(id) << id.error().Text();
  // An ObjectId has 12 bytes, written as 24 hex digits.
  EXPECT_EQ(id->size(), 24u);  // a new ObjectId

  // A patch writes only what it carries; a replacement writes everything.
  ASSERT_TRUE(Await(
      instructs_->Update(Ctx(), project_, *id, Instruct({{"tag", {{"id", "t1"}, {"value", 1}}}}))));
  // Reads through the model to see the stored columns: the user as a bare id, command and tag as
  // JSON text. The business object's Get would ask the platform for u1, which this test has not
  // set up.
  auto patched = Await(instruct_model_->Get(Ctx(), project_, *id));
  ASSERT_TRUE(patched) << patched.error().Text();
  EXPECT_EQ(patched->user, "u1");
  EXPECT_EQ(patched->command, R"({"name":"start","params":{"speed":5}})");
  EXPECT_EQ(patched->tag, R"({"id":"t1","value":1})");

  ASSERT_TRUE(Await(
      instructs_->Replace(Ctx(), project_, *id,
                          Instruct({{"user", {{"id", "u2"}}}, {"time", "2024-03-06 00:00:00"}}))));
  auto replaced = Await(instruct_model_->Get(Ctx(), project_, *id));
  ASSERT_TRUE(replaced) << replaced.error().Text();
  // The replacement carried neither command nor tag, so both stored values are gone, including the
  // tag that the patch had added.
  EXPECT_EQ(replaced->user, "u2");
  EXPECT_FALSE(replaced->command.has_value());
  EXPECT_FALSE(replaced->tag.has_value());

  // A replacement of an id that has no row inserts it.
  ASSERT_TRUE(Await(instructs_->Replace(Ctx(), project_, "given-id",
                                        Instruct({{"time", "2024-03-06 00:00:00"}}))));
  EXPECT_EQ(Await(instruct_model_->Get(Ctx(), project_, "given-id"))->id, "given-id");

  ASSERT_TRUE(Await(instructs_->Delete(Ctx(), project_, *id)));
  // The model reports a missing row as a success with an empty id, so callers have to check the id
  // and not just the result.
  EXPECT_EQ(Await(instruct_model_->Get(Ctx(), project_, *id))->id, "");
  // An unknown id reads as an instruct without fields.
  auto unknown = Await(instructs_->Get(Ctx(), project_, *id));
  ASSERT_TRUE(unknown) << unknown.error().Text();
  // The table key is written even when unset, as null; the other unset fields are left out.
  EXPECT_EQ(unknown->ToJson().dump(), R"({"table":null})");

  // The same for status lines.
  auto line_id = Await(logs_->Create(
      Ctx(), project_, {.type = "执行", .serial_no = "s", .time = "2024-03-05T14:07:09+08:00"}));
  ASSERT_TRUE(line_id) << line_id.error().Text();
  // Carries a status alone; the comparison below shows that type, serial number and time survive
  // the patch.
  ASSERT_TRUE(Await(logs_->Update(Ctx(), project_, *line_id, {.status = "done"})));
  auto line = Await(logs_->Get(Ctx(), project_, *line_id));
  ASSERT_TRUE(line) << line.error().Text();
  // Compares parsed JSON, so the order of keys in the text does not matter.
  EXPECT_EQ(json::parse(line->ToJson().dump()), json({{"id", *line_id},
                                                      {"type", "执行"},
                                                      {"serialNo", "s"},
                                                      {"status", "done"},
                                                      {"time", "2024-03-05T14:07:09+08:00"}}));
  ASSERT_TRUE(Await(logs_->Delete(Ctx(), project_, *line_id)));
  // Unlike an instruct, an empty status line has no key that is written regardless.
  EXPECT_EQ(Await(logs_->Get(Ctx(), project_, *line_id))->ToJson().dump(), "{}");
}

// Checks that each refusal carries the code of the layer that made it, together with status 400.
TEST_P(InstructsIT, RefusesAbsentRecordsAndUnreadableTimeFilters) {
  struct Case {
    const char* name;
    // An awaitable can be moved but not copied, so the initializer list below could not hold one.
    // The function makes it when the case runs.
    std::function<asio::awaitable<Status>()> run;
    int code;
  };
  // Reduces a task of any Result type to a Status, keeping the error and dropping the value, so
  // that listings fit the same function type as writes.
  auto status_of = [](auto task) -> asio::awaitable<Status> {
    auto result = co_await std::move(task);
    if (!result) co_return Fail(result.error());
    co_return Status{};
  };
  // Differs from the accepted "2024-03-05 00:00:00" just by the T in place of the space.
  const store::QueryOption t_form =
      Option({{"filter", {{"time", {{"$gte", "2024-03-05T00:00:00"}}}}}});
  // The same filter gives 130040009 straight from the instruct model but 130040017 through the
  // instruct listing; the status-line listing passes on its model's code, 130050009.
  const std::vector<Case> cases = {
      {"instruct record", [&] { return instruct_model_->Create(Ctx(), project_, nullptr); },
       130040008},
      {"status line", [&] { return log_model_->Create(Ctx(), project_, nullptr); }, 130050008},
      {"relation", [&] { return log_model_->CreateInstructLogRelation(Ctx(), project_, nullptr); },
       130050010},
      {"instruct model listing",
       [&] { return status_of(instruct_model_->Query(Ctx(), project_, t_form)); }, 130040009},
      {"status-line listing", [&] { return status_of(logs_->Query(Ctx(), project_, t_form)); },
       130050009},
      {"instruct listing", [&] { return status_of(instructs_->Query(Ctx(), project_, t_form)); },
       130040017},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status status = Await(c.run());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Code(), c.code);
    EXPECT_EQ(status.error().StatusCode(), 400);
  }
}

// Stores three instructs that differ in what the platform still knows, then checks the joined
// page, the number of platform calls, filters and order, and last a failing user query, which
// stays switched on once set.
TEST_P(InstructsIT, ListingJoinsUsersTablesRecordsAndStatusLines) {
  platform_.users = {{"u1", {{"id", "u1"}, {"name", "Ann"}}}};
  platform_.tables = {{"t1", {{"id", "t1"}, {"name", "Pumps"}}}};
  platform_.records["t1"] = {{"r1", {{"id", "r1"}, {"name", "P1"}}},
                             {"r2", {{"id", "r2"}, {"name", "P2"}}}};
  // i1: two serial numbers, lines stored out of order; i2: a table the platform no longer has;
  // i3: a user the platform does not know, records of which only one still exists.
  ASSERT_TRUE(Await(instructs_->Create(Ctx(), project_,
                                       Instruct({{"id", "i1"},
                                                 {"user", {{"id", "u1"}}},
                                                 {"table", {{"id", "t1"}}},
                                                 {"tableData", {{{"id", "r2"}}, {{"id", "r1"}}}},
                                                 {"time", "2024-03-05 10:00:00"}}))));
  ASSERT_TRUE(Await(instructs_->Create(Ctx(), project_,
                                       Instruct({{"id", "i2"},
                                                 {"table", {{"id", "gone"}}},
                                                 {"tableData", {{{"id", "r1"}}}},
                                                 {"time", "2024-03-05 11:00:00"}}))));
  ASSERT_TRUE(Await(instructs_->Create(Ctx(), project_,
                                       Instruct({{"id", "i3"},
                                                 {"user", {{"id", "u9"}}},
                                                 {"table", {{"id", "t1"}}},
                                                 {"tableData", {{{"id", "r9"}}, {{"id", "r1"}}}},
                                                 {"time", "2024-03-06 09:00:00"}}))));
  // The expected line order depends on this order of relations: the lines of sn-a come before
  // those of sn-b.
  Relate("i1", "sn-a");
  Relate("i1", "sn-b");
  Line("sn-b", "b1", "2024-03-05 10:00:01");
  Line("sn-a", "a2", "2024-03-05 10:00:05");
  Line("sn-a", "a1", "2024-03-05 10:00:02");
  // No instruct is related to this serial number, so the line must not show up in the logs checked
  // below.
  Line("sn-other", "x", "2024-03-05 10:00:00");

  auto listing = Await(instructs_->Query(
      Ctx(), project_,
      Option({{"project", {{"user", 1}, {"table", 1}, {"tableData", 1}, {"time", 1}}},
              {"sort", {{"time", 1}}},
              {"withCount", true}})));
  ASSERT_TRUE(listing) << listing.error().Text();
  EXPECT_EQ(listing->count, 3);
  // Sorting by issue time puts i1, i2 and i3 at positions 0, 1 and 2, which the parsing below
  // relies on.
  ASSERT_EQ(listing->items.size(), 3u);
  json i1 = json::parse(listing->items[0].ToJson().dump());
  json i2 = json::parse(listing->items[1].ToJson().dump());
  json i3 = json::parse(listing->items[2].ToJson().dump());

  EXPECT_EQ(i1["user"], json({{"id", "u1"}, {"name", "Ann"}}));
  EXPECT_EQ(i1["table"], json({{"id", "t1"}, {"name", "Pumps"}}));
  // The devices keep the order stored in the instruct, r2 before r1, not the order of ids.
  EXPECT_EQ(i1["tableData"], json::parse(R"([{"id":"r2","name":"P2"},{"id":"r1","name":"P1"}])"));
  std::vector<std::string> statuses;
  for (const auto& line : i1["logs"]) statuses.push_back(line["status"].get<std::string>());
  // Groups come before time: b1 is the earliest line (10:00:01) yet stands last, because its
  // serial number was related second. Within sn-a, a1 (10:00:02) precedes a2 (10:00:05) although
  // it was stored later.
  EXPECT_EQ(statuses, (std::vector<std::string>{"a1", "a2", "b1"}));
  EXPECT_EQ(i1["logs"][0]["type"], "执行");

  EXPECT_EQ(i2["table"], json({{"id", "gone"}}));  // lookup failed: bare ids stay
  // r1 exists in t1, but records are looked up in the instruct's own table, "gone". That query
  // fails, so the bare id stays.
  EXPECT_EQ(i2["tableData"], json::parse(R"([{"id":"r1"}])"));
  // Without relations the key is absent altogether, not an empty array.
  EXPECT_FALSE(i2.contains("logs"));

  // The user query succeeded without u9 in its answer, which leaves the bare id and does not fail
  // the page.
  EXPECT_EQ(i3["user"], json({{"id", "u9"}}));
  // Here the record query succeeded but had no r9, so that device is dropped. Compare i2, where a
  // failed query keeps the bare ids.
  EXPECT_EQ(i3["tableData"], json::parse(R"([{"id":"r1","name":"P1"}])"));

  // One user query, one table and record query per table, whatever the page size.
  EXPECT_EQ(std::count_if(platform_.calls.begin(), platform_.calls.end(),
                          [](const std::string& c) { return c.starts_with("QueryUser"); }),
            1);
  // i1 and i3 both use t1, so a look-up per instruct would give 2 here.
  EXPECT_EQ(std::count_if(platform_.calls.begin(), platform_.calls.end(),
                          [](const std::string& c) { return c == "GetTableSchema t1"; }),
            1);

  struct Case {
    const char* name;
    json option;
    std::vector<std::string> ids;
  };
  // "r2" is in the device list of i1 alone. The time range takes in i1 (10:00) and i2 (11:00) on 5
  // March and leaves out i3 on the 6th; -1 puts the later one first.
  const std::vector<Case> cases = {
      {"without a projection: bare ids", {{"sort", {{"time", 1}}}}, {"i1", "i2", "i3"}},
      {"a record id in the device list", {{"filter", {{"tableDataId", "r2"}}}}, {"i1"}},
      {"a range of issue times",
       {{"filter", {{"time", {{"$gte", "2024-03-05 00:00:00"}, {"$lt", "2024-03-06 00:00:00"}}}}},
        {"sort", {{"time", -1}}}},
       {"i2", "i1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = Await(instructs_->Query(Ctx(), project_, Option(c.option)));
    ASSERT_TRUE(found) << found.error().Text();
    std::vector<std::string> ids;
    for (const auto& item : found->items) ids.push_back(item.id);
    EXPECT_EQ(ids, c.ids);
  }
  auto bare = Await(instructs_->Query(Ctx(), project_, Option({{"filter", {{"id", "i2"}}}})));
  ASSERT_TRUE(bare) << bare.error().Text();
  ASSERT_EQ(bare->items.size(), 1u);
  // Without a projection the user, table and time of i2 stay out; the null is the table key that
  // is written even when unset.
  EXPECT_EQ(bare->items[0].ToJson().dump(), R"({"id":"i2","table":null})");

  // A user look-up that fails fails the listing.
  platform_.fail_users = true;
  // The projection has to ask for the user. An unknown user leaves a bare id, but a failed query
  // fails the page.
  auto failed = Await(instructs_->Query(Ctx(), project_, Option({{"project", {{"user", 1}}}})));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Code(), 130040016);
}

// Reading one instruct is stricter than listing: a table, first record or user that cannot be
// fetched fails the call with a code of its own.
TEST_P(InstructsIT, GetFetchesTableFirstRecordAndUser) {
  platform_.users = {{"u1", {{"id", "u1"}, {"name", "Ann"}, {"mail", "a@x"}}}};
  platform_.tables = {{"t1", {{"id", "t1"}, {"name", "Pumps"}}}};
  platform_.records["t1"] = {{"r1", {{"id", "r1"}, {"name", "P1"}, {"ip", "10.0.0.1"}}}};
  // r2 has no record in the fixture. It may stand second in the list, since just the first record
  // is fetched.
  ASSERT_TRUE(Await(instructs_->Create(Ctx(), project_,
                                       Instruct({{"id", "g1"},
                                                 {"user", {{"id", "u1"}}},
                                                 {"table", {{"id", "t1"}}},
                                                 {"tableData", {{{"id", "r1"}}, {{"id", "r2"}}}},
                                                 {"time", "2024-03-05 10:00:00"}}))));
  ASSERT_TRUE(Await(instructs_->Create(
      Ctx(), project_,
      Instruct({{"id", "g2"}, {"tableData", {{{"id", "r1"}}}}, {"time", "2024-03-05 10:00:00"}}))));

  auto got = Await(instructs_->Get(Ctx(), project_, "g1"));
  ASSERT_TRUE(got) << got.error().Text();
  // The user and the first device carry everything the platform returned, such as mail and ip, and
  // r2 stays a bare id. The local time comes back with its offset.
  EXPECT_EQ(json::parse(got->ToJson().dump()),
            json::parse(R"({"id":"g1","user":{"id":"u1","name":"Ann","mail":"a@x"},
                            "table":{"id":"t1","name":"Pumps"},
                            "tableData":[{"id":"r1","name":"P1","ip":"10.0.0.1"},{"id":"r2"}],
                            "time":"2024-03-05T10:00:00+08:00"})"));

  struct Case {
    const char* name;
    std::string id;
    std::function<void()> change;
    int code;
  };
  // The changes add up and are not undone, so the order of cases matters. They remove the user,
  // then the record, then the table, while Get looks them up the other way round: with user and
  // record both gone, the record's 130040014 is reported, and with the table gone too, its
  // 130040013.
  const std::vector<Case> cases = {
      {"records without a table", "g2", [] {}, 130040015},
      {"the user is gone", "g1", [&] { platform_.users.clear(); }, 130040016},
      {"the first record is gone", "g1", [&] { platform_.records.clear(); }, 130040014},
      {"the table is gone", "g1", [&] { platform_.tables.clear(); }, 130040013},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    auto failed = Await(instructs_->Get(Ctx(), project_, c.id));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Code(), c.code);
  }
}

TEST_P(InstructsIT, DriverLinesAreStoredWithTheirTimeOrTheArrivalTime) {
  struct Case {
    const char* name;
    std::string payload;
    std::string time;
  };
  // The reported time is in milliseconds: 1709618829000 is 1709618829 seconds. A zero counts as no
  // time, so d2 gets the arrival time just like d3.
  const std::vector<Case> cases = {
      // 06:07:09 UTC is 14:07:09 eight hours east.
      {"reported time", R"({"serialNo":"d1","status":"ok","time":1709618829000,"desc":"x"})",
       "2024-03-05T14:07:09+08:00"},
      {"time zero", R"({"serialNo":"d2","status":"ok","time":0})", FormatRfc3339(now_)},
      {"no time", R"({"serialNo":"d3","status":"ok"})", FormatRfc3339(now_)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Await(logs_->Handler(Ctx(), project_, c.payload)));
  }
  // Sorting by serial number returns d1, d2, d3 in the order of the cases, so both can be walked
  // with one index.
  auto lines = Await(logs_->Query(Ctx(), project_,
                                  Option({{"project", {{"serialNo", 1}, {"type", 1}, {"time", 1}}},
                                          {"sort", {{"serialNo", 1}}}})));
  ASSERT_TRUE(lines) << lines.error().Text();
  ASSERT_EQ(lines->items.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The payloads have no type; the handler sets this one itself.
    EXPECT_EQ(lines->items[i].type, "驱动");
    EXPECT_EQ(lines->items[i].time, cases[i].time);
  }

  // Unreadable text is an error and adds no row; the final count is still 3.
  EXPECT_FALSE(Await(logs_->Handler(Ctx(), project_, std::string("{not json"))));

  // Closed: accepted, not stored.
  DriverInstructLog closed(*log_model_, {.close_driver_instruct = true});
  // Uses the same model and project as logs_, so a stored d4 would raise the count below to 4.
  ASSERT_TRUE(Await(closed.Handler(Ctx(), project_, std::string(R"({"serialNo":"d4"})"))));
  // Asks for the number of lines without the lines themselves; count is filled in although
  // withCount is not given.
  auto count = Await(logs_->Query(Ctx(), project_, Option({{"withoutBody", true}})));
  ASSERT_TRUE(count) << count.error().Text();
  EXPECT_EQ(count->count, 3);
}

// Each value selects the branch in SetUp and also ends the test's name, so it may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Databases, InstructsIT, ::testing::Values("sqlite3", "postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace zolvex::instructs
