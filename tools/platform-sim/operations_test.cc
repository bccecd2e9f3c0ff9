// The stand-in's installation timeline, with the time given by the test.

#include "platform-sim/operations.h"

#include <gtest/gtest.h>

namespace zolvex::platform_sim {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// With stages of 1000 ms, 10 ms is one percent of a stage, which makes the expected progress easy
// to work out.
constexpr milliseconds kStage{1000};

// Modbus starts with localVersion v1 and offers v2, so a finished installation is visible in the
// catalogue; Broken fails in its install stage; the container "old" exists from the start.
const json kFixture = json::parse(R"({
  "runEnv": "k3s",
  "drivers": [
    {"name": "Modbus", "driverId": "modbus", "version": "v2", "localVersion": "v1",
     "url": "http://pkg/modbus.zip"},
    {"name": "Broken", "driverId": "broken", "version": "v1", "url": "http://pkg/broken.zip",
     "failStage": "install"}
  ],
  "containers": [{"name": "old", "state": "exited", "version": "v0"}]
})");

std::unique_ptr<Operations> Make() {
  auto made = Operations::Create(kFixture, kStage);
  EXPECT_TRUE(made) << made.error().Text();
  return std::move(*made);
}

// Together with the driverId, these ids form the container name the tests expect: p1, i1 and
// modbus give p1-i1-modbus.
json Param(const std::string& url) {
  return {{"projectId", "p1"}, {"instanceId", "i1"}, {"url", url}, {"groupId", "g1"}};
}

TEST(OperationsTest, InstallationAdvancesStageByStage) {
  auto ops = Make();
  // Later moments are offsets from t0 handed to the calls, so the test covers nine seconds without
  // waiting.
  const auto t0 = Operations::Clock::now();
  auto id = ops->Install(Param("http://pkg/modbus.zip"), t0);
  ASSERT_TRUE(id) << id.error().Text();
  const json download_done = {{"progress", 100}, {"url", "http://pkg/modbus.zip"}};
  const json install_done = {{"progress", 100}, {"name", "Modbus"}, {"err", ""}};
  struct Case {
    milliseconds at;
    json info;  // without "id"
  };
  // Download covers 0 to 1000 ms, install 1000 to 2000 and run 2000 to 3000. At 2100 ms the first
  // two are at 100 and run is at 100/1000, so 10. A stage that has not begun is missing from the
  // answer.
  const Case cases[] = {
      {milliseconds(0), {{"download", {{"progress", 0}, {"url", "http://pkg/modbus.zip"}}}}},
      {milliseconds(250), {{"download", {{"progress", 25}, {"url", "http://pkg/modbus.zip"}}}}},
      {milliseconds(1500),
       {{"download", download_done},
        {"install", {{"progress", 50}, {"name", "Modbus"}, {"err", ""}}}}},
      {milliseconds(2100),
       {{"download", download_done},
        {"install", install_done},
        {"run", {{"progress", 10}, {"name", "p1-i1-modbus"}, {"outInfo", ""}, {"err", ""}}}}},
      {milliseconds(9000),
       {{"download", download_done},
        {"install", install_done},
        {"run",
         {{"progress", 100},
          {"name", "p1-i1-modbus"},
          {"outInfo", "container p1-i1-modbus is running"},
          {"err", ""}}}}},
  };
  for (const auto& c : cases) {
    json expected = c.info;
    // The id is known only once Install has returned, so it is added to the expected value here.
    expected["id"] = *id;
    EXPECT_EQ(ops->Progress(*id, t0 + c.at), expected) << c.at.count() << " ms";
  }
  EXPECT_FALSE(ops->Progress("nope", t0));

  // Finished: its container runs and the project's catalogue shows the installed version.
  const json services = ops->Services(t0 + milliseconds(9000));
  EXPECT_EQ(services["runEnv"], "k3s");
  EXPECT_EQ(services["services"],
            (json{{{"name", "old"}, {"state", "exited"}, {"version", "v0"}},
                  {{"name", "p1-i1-modbus"}, {"state", "running"}, {"version", "v2"}}}));
  const json catalogue = ops->Catalogue("p1", t0 + milliseconds(9000));
  EXPECT_EQ(catalogue[0]["localVersion"], "v2");
  // failStage only steers the simulation and must not leak into the catalogue that clients see.
  EXPECT_FALSE(catalogue[1].contains("failStage"));
  // The installed version counts per project: p2 installed nothing and still sees the fixture's
  // v1.
  EXPECT_EQ(ops->Catalogue("p2", t0 + milliseconds(9000))[0]["localVersion"], "v1");
}

TEST(OperationsTest, FailedAndStoppedInstallationsLeaveNoContainer) {
  auto ops = Make();
  const auto t0 = Operations::Clock::now();
  // Install accepts an unknown url; the failure appears later, in the download stage.
  auto unknown = ops->Install(Param("http://pkg/none.zip"), t0);
  auto broken = ops->Install(Param("http://pkg/broken.zip"), t0);
  auto stopped = ops->Install(Param("http://pkg/modbus.zip"), t0);
  ASSERT_TRUE(unknown && broken && stopped);
  // Removing the container while its installation runs stops the installation.
  EXPECT_TRUE(ops->Remove("p1-i1-modbus", t0 + milliseconds(1200)));
  const auto later = t0 + milliseconds(9000);

  struct Case {
    std::string id;
    std::string err;
    std::string last_stage;
    int last_progress;
  };
  // A failing stage stops halfway, at 50, and the stages after it do not appear. The reason is in
  // the top-level "err".
  const Case cases[] = {
      {*unknown, "download failed: no package at http://pkg/none.zip", "download", 50},
      {*broken, "install failed (the fixture makes it fail)", "install", 50},
      {*stopped, "the container was removed before the installation finished", "install", 20},
  };
  for (const auto& c : cases) {
    const json info = *ops->Progress(c.id, later);
    EXPECT_EQ(info.value("err", ""), c.err) << info.dump();
    ASSERT_TRUE(info.contains(c.last_stage)) << info.dump();
    EXPECT_EQ(info[c.last_stage]["progress"], c.last_progress) << info.dump();
    EXPECT_FALSE(info.contains("run")) << info.dump();
  }
  // Only "old" is left, as none of the three installations produced a container.
  EXPECT_EQ(ops->Services(later)["services"].size(), 1u);
  EXPECT_FALSE(ops->Remove("p1-i1-modbus", later));
  // The first removal of an existing container succeeds and the second finds nothing.
  EXPECT_TRUE(ops->Remove("old", later));
  EXPECT_FALSE(ops->Remove("old", later));
}

TEST(OperationsTest, BadFixturesAndRequestsAreRefused) {
  const char* fixtures[] = {
      R"([])",
      R"({"runEnv": 3})",
      R"({"drivers": {}})",
      R"({"drivers": [{"driverId": "x"}]})",                                   // no url
      R"({"drivers": [{"driverId": "x", "url": "u", "failStage": "boot"}]})",  // unknown stage
      R"({"containers": [{"state": "running"}]})",                             // no name
  };
  for (const char* fixture : fixtures) {
    EXPECT_FALSE(Operations::Create(json::parse(fixture), kStage)) << fixture;
  }
  // A null fixture is valid. Sim::Start passes one when its own fixture has no "operations"
  // section.
  EXPECT_TRUE(Operations::Create(json(), kStage));

  auto ops = Make();
  // Each request breaks one rule: it must be an object, instanceId must be present, url must not
  // be empty and projectId must be a string.
  const json requests[] = {
      json::array(),
      {{"projectId", "p1"}, {"url", "u"}},                       // no instanceId
      {{"projectId", "p1"}, {"instanceId", "i1"}, {"url", ""}},  // empty url
      {{"projectId", 1}, {"instanceId", "i1"}, {"url", "u"}},    // not a text
  };
  for (const auto& request : requests) {
    EXPECT_FALSE(ops->Install(request, Operations::Clock::now())) << request.dump();
  }
}

}  // namespace
}  // namespace zolvex::platform_sim
