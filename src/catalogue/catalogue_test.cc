// The catalogue and installation against a fake operations service (the answers the test
// arranges) and instances on a real SQLite store: the JSON forms, what is sent, and which code
// each failure comes with.

#include "catalogue/catalogue.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/json.h"
#include "common/runtime.h"
#include "instances/driver_instance_base.h"
#include "ops/operations.h"
#include "platform/testing/fake_platform.h"
#include "tests/test_env.h"

namespace zolvex::catalogue {
namespace {

using nlohmann::json;

// How the fake answers the next call.
enum class Answer {
  kBody,       // 200 with `body`
  kTransport,  // the connection failed (the client's plain error)
  kSign,       // the key cannot sign
  kRemote,     // an error status with a readable error body whose message is `body`
  kBadError,   // an error status with an unreadable error body
};

// Answers every call as `answer` says, making its errors with the codes the caller passed, as the
// HTTP client does; records each call.
class FakeOperations final : public ops::OperationsClient {
 public:
  // One recorded request, kept as the client received it, so tests can compare the encoded path
  // and the exact body text.
  struct Sent {
    std::string method;
    std::string path;
    std::string body;
  };
  // `answer` and `body` are read at the time of the call and stay set afterwards, so a test
  // changes them between calls and one setting serves several calls.
  Answer answer = Answer::kBody;
  std::string body;
  // Grows through the whole test and is not cleared, so an unchanged size shows that no further
  // request was made.
  std::vector<Sent> calls;

  asio::awaitable<Result<std::string>> Call(Ctx, std::string method, std::string path,
                                            std::string request, ops::OpsCodes codes) override {
    // Recorded before the answer is chosen, so calls that end in an error are listed too.
    calls.push_back({std::move(method), std::move(path), std::move(request)});
    switch (answer) {
      case Answer::kBody:
        // Copies the member, which leaves the same body ready for the next call.
        co_return body;
      case Answer::kTransport:
        // Carries no code, unlike the errors below; this is the case in which CallError has to add
        // 130010048.
        co_return Fail(Error("请求运维服务错误, Connection refused"));
      case Answer::kSign:
        co_return Fail(WrapWithCode(Error("no private key"), codes.sign));
      case Answer::kRemote:
        // `body` serves here as the message of the remote error, not as JSON to be decoded.
        co_return Fail(FailWithCode(codes.remote, body));
      case Answer::kBadError:
        co_return Fail(WrapWithCode(Error("json: bad error body"), codes.decode));
    }
    // Reached only if `answer` holds none of the enumerators. A coroutine with a result must not
    // run off its end, so it still returns an error.
    co_return Fail(Error("unreachable"));
  }
};

// Uses ordered_json so that the text has a fixed key order and can be compared as a whole. If
// encoding fails, the error's text is returned and appears in the failed comparison.
std::string Encoded(const InstallInfo& info) {
  auto text = EncodeJson(nlohmann::ordered_json(info));
  return text ? *text : text.error().Text();
}

// Checks both directions with one table: each value must encode to exactly its text, and that text
// must read back as an equal value. The second half also proves that leaving out an empty err or
// an absent stage loses nothing.
TEST(InstallInfoJson, StagesAndErrorsAreOmittedWhenAbsentOrEmpty) {
  struct Case {
    const char* name;
    InstallInfo info;
    std::string text;
  };
  const Case cases[] = {
      {"nothing started", {.id = "i1"}, R"({"id":"i1"})"},
      {"downloading: the empty err of the download stage is left out",
       {.id = "i1", .download = DownloadStage{.progress = 40, .url = "http://p/m.zip"}},
       R"({"id":"i1","download":{"progress":40,"url":"http://p/m.zip"}})"},
      // install and run keep their "err" even when it is empty.
      {"running",
       {.id = "i1",
        .download = DownloadStage{.progress = 100, .url = "u"},
        .install = InstallStage{.progress = 100, .name = "Modbus"},
        .run = RunStage{.progress = 37.5, .name = "c", .out_info = "up"}},
       R"({"id":"i1","download":{"progress":100,"url":"u"},"install":{"progress":100,)"
       R"("name":"Modbus","err":""},"run":{"progress":37.5,"name":"c","outInfo":"up","err":""}})"},
      {"failed in the download",
       {.id = "i1", .err = "no package", .download = DownloadStage{50, "u", "no package"}},
       R"({"id":"i1","err":"no package","download":{"progress":50,"url":"u","err":"no package"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encoded(c.info), c.text);
    // What is written reads back as the same value.
    auto read = ReadInstallInfo(json::parse(c.text));
    // Ends the test on a failed read, since the next line dereferences the result.
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_EQ(*read, c.info);
  }
}

// Separates a null stage from a null field: "download":null leaves the stage absent, while
// "run":{"progress":null} creates a run stage with progress 0. The refused texts show that kinds
// are not converted: neither "50" nor true passes as a number, and a list is not taken for an
// object.
TEST(InstallInfoJson, NullStagesAreAbsentAndWrongKindsAreRefused) {
  auto info = ReadInstallInfo(
      json::parse(R"({"id":"i","err":null,"download":null,"run":{"progress":null}})"));
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(*info, (InstallInfo{.id = "i", .run = RunStage{}}));
  for (const char* text : {R"({"id":5})", R"({"download":"x"})", R"({"run":{"progress":"50"}})",
                           R"({"install":{"progress":true}})", "[]"}) {
    EXPECT_FALSE(ReadInstallInfo(json::parse(text))) << text;
  }
}

// Runs the operations on a real runtime, with a SQLite store for the instances and the fake in
// place of the operations service. Members are destroyed in reverse order of declaration, so base_
// and model_ go before the platform, the fake and the store they were built with, and dir_ goes
// last, after the store whose file lies in it. Keep that order when adding members.
class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Await posts to this runtime and blocks for the result, so it has to be running before the
    // first test step.
    runtime_.Start();
    config::DBConfig config;
    config.DBType = "sqlite3";
    config.Sqlite3.Path = (dir_.Path() / "catalogue.db").string();
    auto client = store::Client::NewDB(config, blocking_);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with store_,
    // model_ or base_ still null.
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    store_ = std::move(*client);
    model_ = std::make_unique<instances::DriverInstanceModel>(*store_, platform_);
    // The instance base gets the same fake as the operations under test, so any request it made
    // would show up in ops_.calls as well.
    base_ = std::make_unique<instances::DriverInstanceBase>(*model_, platform_, ops_);
  }
  void TearDown() override { runtime_.Stop(); }

  // Runs the coroutine on the runtime and blocks the test thread until it is done; an exception
  // thrown inside is rethrown by get(). Call it from the test thread only, as it would block a
  // runtime thread.
  template <class T>
  T Await(asio::awaitable<T> task) {
    return asio::co_spawn(runtime_.Executor(), std::move(task), asio::use_future).get();
  }

  testing::TempDir dir_;
  Runtime runtime_{2};
  BlockingPool blocking_{2};
  std::unique_ptr<store::Client> store_;
  platform::testing::FakePlatform platform_;
  FakeOperations ops_;
  std::unique_ptr<instances::DriverInstanceModel> model_;
  std::unique_ptr<instances::DriverInstanceBase> base_;
};

// The first entry has an additional key, "failStage", and the second lacks five of the seven known
// ones; both must be accepted.
TEST_F(CatalogueTest, QueryAsksForTheProjectAndCountsTheEntries) {
  ops_.body = R"([{"name":"Modbus","driverId":"modbus","driverType":"工业协议","description":"d",)"
              R"("version":"v2","localVersion":"v1","url":"http://p/m.zip","failStage":"run"},)"
              R"({"name":"OPC UA","driverId":"opcua"}])";
  // Unencoded, the & would end the project value and start a second parameter, x=2.
  auto catalogue = Await(Query(ops_, Ctx(), "p 1&x=2"));
  ASSERT_TRUE(catalogue) << catalogue.error().Text();
  EXPECT_EQ(catalogue->count, 2);
  ASSERT_EQ(catalogue->drivers.size(), 2u);
  EXPECT_EQ(catalogue->drivers[0],
            (DriverInfo{"Modbus", "modbus", "工业协议", "d", "v2", "v1", "http://p/m.zip"}));
  EXPECT_EQ(catalogue->drivers[1], (DriverInfo{.name = "OPC UA", .driver_id = "opcua"}));
  // Stops here if nothing was sent, before calls[0] is indexed.
  ASSERT_EQ(ops_.calls.size(), 1u);
  EXPECT_EQ(ops_.calls[0].method, "GET");
  // The project stays one query value, whatever it holds.
  EXPECT_EQ(ops_.calls[0].path, "/api/backend/driver?projectId=p%201%26x%3D2");

  // Unknown keys are not passed on.
  EXPECT_EQ(EncodeJson(nlohmann::ordered_json(catalogue->drivers[0])).value_or(""),
            R"({"name":"Modbus","driverId":"modbus","driverType":"工业协议","description":"d",)"
            R"("version":"v2","localVersion":"v1","url":"http://p/m.zip"})");

  // A null body must succeed with no entries instead of failing as something that is not a list.
  ops_.body = "null";
  auto empty = Await(Query(ops_, Ctx(), "p1"));
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(empty->count, 0);
}

TEST_F(CatalogueTest, GetInstallInfoKeepsTheIdOneSegmentAndDecodesTheProgress) {
  ops_.body = R"({"id":"a/b","download":{"progress":100,"url":"u"},"install":{"progress":20,)"
              R"("name":"Modbus","err":""}})";
  // Left as it is, the slash would add a path segment and the question mark would start a query.
  auto info = Await(GetInstallInfo(ops_, Ctx(), "a/b?c"));
  ASSERT_TRUE(info) << info.error().Text();
  // The id in the result comes from the answer, "a/b", not from the argument, "a/b?c". The run
  // stage is missing from the answer and so stays absent.
  EXPECT_EQ(*info, (InstallInfo{.id = "a/b",
                                .download = DownloadStage{100, "u", ""},
                                .install = InstallStage{20, "Modbus", ""}}));
  EXPECT_EQ(ops_.calls.at(0).path, "/api/backend/installInfo/a%2Fb%3Fc");
}

// Every failure of the operations service, for each of the three operations.
TEST_F(CatalogueTest, FailuresComeWithTheirCodes) {
  const std::string stored = "64a0000000000000000000e1";
  // Install needs an instance it can read. Without this record it would stop at 130010056 and
  // never reach the failures of the operations service.
  auto schema = records::DriverInstanceSchema::FromJson({{"id", stored},
                                                         {"name", "m1"},
                                                         {"groupId", "g1"},
                                                         {"driverType", "modbus"},
                                                         {"runMode", "one"},
                                                         {"distributed", "all"}});
  ASSERT_TRUE(schema);
  Status created = Await(base_->Create(Ctx(), "p1", "", &*schema));
  ASSERT_TRUE(created) << created.error().Text();

  struct Case {
    const char* name;
    Answer answer;
    std::string body;
    int code;
    std::string text;
  };
  // An empty `text` means that the message is not compared, as for the two bodies that fail to
  // decode. {"id":5,"name":5} is wrong for all three operations: Query expects a list, and the
  // other two expect a text as "id".
  const Case cases[] = {
      {"connection refused", Answer::kTransport, "", kCodeOpsTransport,
       "请求运维服务错误, Connection refused"},
      {"no key to sign with", Answer::kSign, "", kCodeOpsSign, "no private key"},
      {"an error status with a message", Answer::kRemote, "no installation x", kCodeOpsRemote,
       "no installation x"},
      {"an error status with an unreadable body", Answer::kBadError, "", kCodeOpsDecode,
       "json: bad error body"},
      {"a success body that is not JSON", Answer::kBody, "{", kCodeOpsDecode, ""},
      {"a success body of the wrong shape", Answer::kBody, R"({"id":5,"name":5})", kCodeOpsDecode,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ops_.answer = c.answer;
    ops_.body = c.body;
    // Shared by the three operations, which must report a given failure with the same status, code
    // and text. The text is compared with the original message, so it also shows that adding a
    // code leaves the message as it was.
    auto check = [&](const Error& error) {
      EXPECT_EQ(error.StatusCode(), 400);
      EXPECT_EQ(error.Code(), c.code);
      if (!c.text.empty()) {
        EXPECT_EQ(error.Text(), c.text);
      }
    };
    auto catalogue = Await(Query(ops_, Ctx(), "p1"));
    ASSERT_FALSE(catalogue);
    check(catalogue.error());
    auto info = Await(GetInstallInfo(ops_, Ctx(), "x"));
    ASSERT_FALSE(info);
    check(info.error());
    // The url is left empty, which Install does not refuse; only the project and the instance id
    // matter for getting as far as the call.
    auto id = Await(Install(ops_, *base_, Ctx(), {.project_id = "p1", .instance_id = stored}));
    ASSERT_FALSE(id);
    check(id.error());
  }
}

// Covers what Install does around the call: the stored group "g7" must replace "from the caller"
// in the body sent, and an instance that cannot be read must stop the installation before anything
// is sent.
TEST_F(CatalogueTest, InstallFillsTheGroupAndNeedsAReadableInstance) {
  const std::string stored = "64a0000000000000000000e1";
  auto schema = records::DriverInstanceSchema::FromJson({{"id", stored},
                                                         {"name", "m1"},
                                                         {"groupId", "g7"},
                                                         {"driverType", "modbus"},
                                                         {"runMode", "one"},
                                                         {"distributed", "all"}});
  ASSERT_TRUE(schema);
  Status created = Await(base_->Create(Ctx(), "p1", "", &*schema));
  ASSERT_TRUE(created) << created.error().Text();

  ops_.body = R"({"id":"inst-1"})";
  auto id = Await(Install(ops_, *base_, Ctx(),
                          {.id = "x",
                           .project_id = "p1",
                           .url = "http://p/m.zip",
                           .instance_id = stored,
                           .group_id = "from the caller"}));
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, "inst-1");
  // Exactly one call also shows that neither creating nor reading the instance sent a request
  // through the shared fake.
  ASSERT_EQ(ops_.calls.size(), 1u);
  EXPECT_EQ(ops_.calls[0].method, "POST");
  EXPECT_EQ(ops_.calls[0].path, "/api/backend/driver/install");
  // Compared as text, so a changed key order fails too, not just a changed value.
  EXPECT_EQ(ops_.calls[0].body, R"({"id":"x","projectId":"p1","url":"http://p/m.zip",)"
                                R"("instanceId":"64a0000000000000000000e1","groupId":"g7"})");

  struct Case {
    const char* name;
    DriverInstallParam param;
    int code;
    std::string text;
  };
  // The first case fails on the empty id before any lookup. The other two fail in the lookup:
  // "nope" is not stored, and the stored id belongs to p1, not p2.
  const Case refused[] = {
      {"no instance id", {.project_id = "p1", .url = "u"}, kCodeInstallNoInstance, "实例id为空"},
      {"an unknown instance",
       {.project_id = "p1", .url = "u", .instance_id = "nope"},
       kCodeInstallInstance,
       "资源不存在"},
      {"the instance of another project",
       {.project_id = "p2", .url = "u", .instance_id = stored},
       kCodeInstallInstance,
       ""},
  };
  // The fake still holds the good answer from above, so a request that got through would succeed
  // and be caught by the next assertion.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto failed = Await(Install(ops_, *base_, Ctx(), c.param));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Code(), c.code);
    if (!c.text.empty()) {
      EXPECT_EQ(failed.error().Text(), c.text);
    }
  }
  // None of them reached the operations service.
  EXPECT_EQ(ops_.calls.size(), 1u);
}

}  // namespace
}  // namespace zolvex::catalogue
