/*
 * Checks how ResolveCommand picks a command definition from the platform's lists and prepares its
 * parameters, with a fake platform in place of the real one. Platform() supplies two lists whose
 * "open" entries differ in their "p" value, so the resolved parameters reveal which entry was
 * taken. Both tests run a table of cases through Resolve(), which turns the coroutine into a plain
 * call; one compares target and parameters, the other the error code.
 */
#include "driver/command.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "driver/convert_value.h"
#include "platform/testing/fake_platform.h"

namespace zolvex::driver {
namespace {

using nlohmann::json;
using platform::testing::FakePlatform;

// Runs the coroutine to its end on a loop of its own. A request that Command::FromJson refuses
// comes back through the same Result as a failed resolve, so the code is what tells a case where
// it went wrong.
Result<ResolvedCommand> Resolve(FakePlatform& platform, const json& request) {
  auto command = Command::FromJson(request);
  if (!command) return Fail(command.error());
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, ResolveCommand(platform, Ctx(), "P", *command),
                                    boost::asio::use_future);
  // The loop has to run before get(): no other thread drives io, so waiting on the future first
  // would block forever.
  io.run();
  return done.get();
}

// The commands of table t1 and of device d1, as the platform lists them.
FakePlatform Platform() {
  FakePlatform platform;
  platform.on["FindTableCommandById"] = FakePlatform::Returns(json::parse(R"([
      {"name":"open","tableId":"t9","tableDataId":"d8","params":{"p":0}},
      {"name":"open","tableId":"t9","tableDataId":"d9","params":{"p":1}}])"));
  // The first "open" targets d7 while the requests name d1. A case that names no target device
  // expects p = 2 together with d1, so the definition's own device must not replace the request's.
  platform.on["FindTableDataCommandById"] = FakePlatform::Returns(json::parse(R"([
      {"name":"open","tableDataId":"d7","params":{"p":2}},
      {"name":"open","tableDataId":"d9","params":{"p":3}},
      {"name":"set","form":[{"type":"number","fixed":1}],"params":{"v":0}}])"));
  return platform;
}

TEST(ResolveCommandTest, FindsTheDefinitionByWhatTheRequestNames) {
  struct Case {
    const char* name;
    json request;
    const char* platform_call;
    std::string table;
    std::string device;
    json params;
  };
  // In the numeric form case 2.25 at one decimal place becomes 22.5, rounds to 23 and gives 2.3,
  // while "text" stays as it is.
  const std::vector<Case> cases = {
      {"bound to a table and device: the table's commands, the definition's target",
       {{"table", "t1"},
        {"tableData", "d1"},
        {"name", "open"},
        {"tableId", "t9"},
        {"tableDataId", "d9"}},
       "FindTableCommandById",
       "t9",
       "d9",
       {{"p", 1}}},
      {"bound to a device only: the device's commands",
       {{"table", "t1"}, {"tableData", "d1"}, {"name", "open"}, {"tableDataId", "d9"}},
       "FindTableDataCommandById",
       "t1",
       "d9",
       {{"p", 3}}},
      {"a table id alone counts as neither: the first definition of that name",
       {{"table", "t1"}, {"tableData", "d1"}, {"name", "open"}, {"tableId", "t9"}},
       "FindTableDataCommandById",
       "t1",
       "d1",
       {{"p", 2}}},
      {"the request's parameters replace the definition's",
       {{"table", "t1"}, {"tableData", "d1"}, {"name", "open"}, {"params", {{"q", "x"}}}},
       "FindTableDataCommandById",
       "t1",
       "d1",
       {{"q", "x"}}},
      {"a numeric form converts numbers and keeps the rest",
       {{"table", "t1"},
        {"tableData", "d1"},
        {"name", "set"},
        {"params", {{"a", 2.25}, {"b", "text"}}}},
       "FindTableDataCommandById",
       "t1",
       "d1",
       {{"a", 2.3}, {"b", "text"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case, so that the call count below starts from zero.
    FakePlatform platform = Platform();
    auto resolved = Resolve(platform, c.request);
    ASSERT_TRUE(resolved) << resolved.error().Text();
    // One call means that just one of the two lists was read, with no fallback to the other.
    ASSERT_EQ(platform.calls.size(), 1u);
    EXPECT_EQ(platform.calls[0].name, c.platform_call);
    EXPECT_EQ(resolved->table, c.table);
    EXPECT_EQ(resolved->device, c.device);
    EXPECT_EQ(resolved->definition["params"], c.params) << resolved->definition.dump();
  }
}

TEST(ResolveCommandTest, FailsWithTheCodeOfWhatWentWrong) {
  struct Case {
    const char* name;
    json request;
    bool platform_fails;
    int code;
  };
  const std::vector<Case> cases = {
      {"no definition of that name",
       {{"table", "t1"}, {"tableData", "d1"}, {"name", "close"}},
       false,
       kCodeCommandNotFound},
      {"the table's commands cannot be read",
       {{"table", "t1"}, {"name", "open"}, {"tableId", "t9"}, {"tableDataId", "d9"}},
       true,
       kCodeTableCommands},
      {"the device's commands cannot be read",
       {{"table", "t1"}, {"name", "open"}},
       true,
       kCodeDeviceCommands},
      {"a null parameter under a numeric form",
       {{"table", "t1"}, {"tableData", "d1"}, {"name", "set"}, {"params", {{"a", nullptr}}}},
       false,
       kCodeValueAbsent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform = Platform();
    // Both lists fail, so the expected code shows which one the request led to: the table's with
    // tableId and tableDataId, the device's with neither.
    if (c.platform_fails) {
      platform.on["FindTableCommandById"] = FakePlatform::Fails("unavailable");
      platform.on["FindTableDataCommandById"] = FakePlatform::Fails("unavailable");
    }
    auto resolved = Resolve(platform, c.request);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().Code(), c.code) << resolved.error().Text();
  }
}

}  // namespace
}  // namespace zolvex::driver
