/*
 * Exercises the bookkeeping behind driver streams without a network: the registry of connected
 * processes, the table of requests waiting for a result, the per-service error lists and the
 * decoding of a driver's answer. Fake streams stand in for real ones, so most registry checks
 * compare pointers: which entry a stream landed in, which stream an entry holds, and which entry a
 * late removal may touch. The table tests fill slots first and then await them on a short-lived
 * runtime. Each test builds its own objects, so no test depends on the order in which they run.
 */
#include "link/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/runtime.h"
#include "link/driver_error.h"
#include "link/envelope.h"

namespace zolvex::link {
namespace {

// The driver name is fixed, so metadata built here differs only in its ids; even a service of type
// "opcua" carries the same name.
MetaData Meta(std::string project, std::string service, std::string driver = "modbus") {
  return {.project_id = std::move(project),
          .driver_id = std::move(driver),
          .driver_name = "Modbus 驱动",
          .service_id = std::move(service)};
}

// A stream that takes every message and keeps it.
template <class Out>
class KeepingSender final : public StreamSender<Out> {
 public:
  // The ticket is the count after the push, so the first message gets 1. The failure callback is
  // dropped, so a message accepted here never fails later.
  Result<typename StreamSender<Out>::Ticket> Send(Out message,
                                                  typename StreamSender<Out>::Failed) override {
    sent.push_back(std::move(message));
    return sent.size();
  }
  // Kept so that a test can tell which streams were ended and with what reason; it stays empty
  // while nobody has aborted the stream.
  void Abort(std::string reason) override { aborted = std::move(reason); }
  std::vector<Out> sent;
  std::string aborted;
};

// Returns the base pointer, which hides `sent` and `aborted`. A test that reads them has to create
// the KeepingSender itself and hold its concrete type.
template <StreamKind K>
SenderOf<K> NewSender() {
  return std::make_shared<KeepingSender<RequestOf<K>>>();
}

// Adds `stream` as a stream of connection `peer` and returns the entry it landed in.
template <StreamKind K>
ServicePtr Add(ProjectService& registry, const MetaData& meta, SenderOf<K> stream,
               const std::string& peer = "ipv4:127.0.0.1:1000") {
  // Drops the `replaced` half of the result, so a takeover cannot be observed through this helper.
  // With the default `peer`, repeated calls for one project and service come from the same
  // connection and therefore join one entry.
  return registry.AddStream<K>(meta, peer, std::move(stream)).entry;
}

TEST(RegistryTest, LookupsFindTheProcessesOfTheProject) {
  ProjectService registry;
  Add<StreamKind::kRun>(registry, Meta("P", "A"), NewSender<StreamKind::kRun>());
  Add<StreamKind::kRun>(registry, Meta("P", "B"), NewSender<StreamKind::kRun>());
  Add<StreamKind::kRun>(registry, Meta("Q", "C", "opcua"), NewSender<StreamKind::kRun>());

  // The list has one item per process, not per driver type: services A and B both run "modbus" and
  // yield two equal items.
  EXPECT_EQ(registry.Drivers("P"),
            (std::vector<DriverInfo>{{"modbus", "Modbus 驱动"}, {"modbus", "Modbus 驱动"}}));
  auto any = registry.GetService(Ctx(), "P", "modbus");
  ASSERT_TRUE(any);
  // Both processes match the driver type and the choice between them is not fixed, so the test
  // accepts either.
  EXPECT_TRUE((*any)->Meta().service_id == "A" || (*any)->Meta().service_id == "B");
  auto b = registry.GetServiceById("P", "B");
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->Meta().service_id, "B");
  EXPECT_EQ(registry.DriverServices(Ctx(), "P").size(), 2u);
  // Counts across projects: A and B in P plus C in Q.
  EXPECT_EQ(registry.ServiceCount(), 3u);

  struct Case {
    const char* name;
    Result<ServicePtr> got;
  };
  // The lookups run while this array is built. The different kinds of miss must end in one and the
  // same coded error; service "A", for example, exists in P, but asking for it in Q fails exactly
  // like an id that exists nowhere.
  Case misses[] = {
      {"unknown service id", registry.GetServiceById("P", "C")},
      {"service id of another project", registry.GetServiceById("Q", "A")},
      {"driver type of another project", registry.GetService(Ctx(), "P", "opcua")},
      {"unknown project", registry.GetService(Ctx(), "R", "modbus")},
  };
  for (const Case& c : misses) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().StatusCode(), 400);
    EXPECT_EQ(c.got.error().Code(), 130010012);
    EXPECT_EQ(c.got.error().Message(), "未找到运行的驱动服务");
  }
}

TEST(RegistryTest, StreamsOfOneProcessShareOneEntryWhoseIdentityNeverChanges) {
  ProjectService registry;
  auto first_run = NewSender<StreamKind::kRun>();
  auto second_run = NewSender<StreamKind::kRun>();
  ServicePtr a = Add<StreamKind::kRun>(registry, Meta("P", "A"), first_run);
  // Same project and service with another driver id. The entry is found by the first two, so these
  // streams still join it and the new driver id is ignored.
  MetaData other = Meta("P", "A", "renamed");
  ServicePtr b = Add<StreamKind::kDebug>(registry, other, NewSender<StreamKind::kDebug>());
  ServicePtr c = Add<StreamKind::kRun>(registry, other, second_run);

  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  EXPECT_EQ(a->Meta().driver_id, "modbus");
  EXPECT_EQ(a->Stream<StreamKind::kRun>(), second_run) << "a new stream replaces the old one";
  EXPECT_NE(a->Stream<StreamKind::kDebug>(), nullptr);
  EXPECT_EQ(a->Stream<StreamKind::kSchema>(), nullptr);
  EXPECT_EQ(a->Stream<StreamKind::kWriteTag>(), nullptr) << "run and tag write are separate";
}

TEST(RegistryTest, RemovalTakesTheWholeEntryButNeverANewerOne) {
  ProjectService registry;
  auto old_run = NewSender<StreamKind::kRun>();
  auto old_debug = NewSender<StreamKind::kDebug>();
  // Holding this pointer past the removal keeps the old entry's address occupied. `fresh` below
  // therefore cannot be allocated at the same address and be mistaken for the old entry when
  // pointers are compared.
  ServicePtr old_entry = Add<StreamKind::kRun>(registry, Meta("P", "A"), old_run);
  Add<StreamKind::kDebug>(registry, Meta("P", "A"), old_debug);

  // The debug stream ends: the entry goes with its run stream, and the project with its last one.
  EXPECT_TRUE(
      registry.DeleteService<StreamKind::kDebug>("P", "A", old_entry.get(), old_debug.get()));
  EXPECT_FALSE(registry.GetServiceById("P", "A"));
  EXPECT_EQ(registry.ProjectCount(), 0u);

  // The process opens a stream again: a new entry holding only that stream.
  auto fresh_debug = NewSender<StreamKind::kDebug>();
  ServicePtr fresh = Add<StreamKind::kDebug>(registry, Meta("P", "A"), fresh_debug);
  EXPECT_EQ(fresh->Stream<StreamKind::kRun>(), nullptr);

  // The old run stream ends later: the new entry stays.
  EXPECT_FALSE(registry.DeleteService<StreamKind::kRun>("P", "A", old_entry.get(), old_run.get()));
  EXPECT_TRUE(registry.GetServiceById("P", "A"));
  EXPECT_FALSE(registry.DeleteService<StreamKind::kDebug>("Q", "A", fresh.get(), fresh_debug.get()))
      << "absent project: nothing";

  // A debug stream replaced by a newer one of the same process ends: the entry stays.
  Add<StreamKind::kDebug>(registry, Meta("P", "A"), NewSender<StreamKind::kDebug>());
  // Here the entry pointer is the current one, but `fresh_debug` is no longer its debug stream.
  // Removal needs both to match; checking the entry alone would throw out a process that has just
  // reopened its stream.
  EXPECT_FALSE(
      registry.DeleteService<StreamKind::kDebug>("P", "A", fresh.get(), fresh_debug.get()));
  EXPECT_TRUE(registry.GetServiceById("P", "A"));
}

TEST(RegistryTest, AStreamFromAnotherConnectionTakesTheEntryOverWhole) {
  ProjectService registry;
  // Created with the concrete type because the test reads `aborted` at the end.
  auto old_run = std::make_shared<KeepingSender<driver::RunRequest>>();
  auto old_debug = std::make_shared<KeepingSender<driver::Debug>>();
  ServicePtr old_entry = Add<StreamKind::kRun>(registry, Meta("P", "A"), old_run, "conn-1");
  Add<StreamKind::kDebug>(registry, Meta("P", "A"), old_debug, "conn-1");

  // Project and service are the same but the peer differs, so the stream does not join the entry.
  // It gets a fresh one with its own metadata, unlike the renamed stream from the same connection
  // in the earlier test.
  auto admitted = registry.AddStream<StreamKind::kRun>(Meta("P", "A", "restarted"), "conn-2",
                                                       NewSender<StreamKind::kRun>());
  ASSERT_EQ(admitted.replaced, old_entry);
  EXPECT_NE(admitted.entry, old_entry);
  EXPECT_EQ(admitted.entry->Meta().driver_id, "restarted");
  EXPECT_EQ(admitted.entry->Stream<StreamKind::kDebug>(), nullptr) << "nothing of conn-1 kept";
  // Ending the streams of the displaced entry goes through the pointer that AddStream returned;
  // one call has to reach both the run and the debug stream.
  admitted.replaced->AbortStreams("taken over");
  EXPECT_EQ(old_run->aborted, "taken over");
  EXPECT_EQ(old_debug->aborted, "taken over");

  // The old connection's streams end afterwards: the new entry stays.
  EXPECT_FALSE(registry.DeleteService<StreamKind::kRun>("P", "A", old_entry.get(), old_run.get()));
  auto found = registry.GetServiceById("P", "A");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, admitted.entry);

  // A further stream of the new connection joins the new entry.
  auto joined = registry.AddStream<StreamKind::kDebug>(Meta("P", "A"), "conn-2",
                                                       NewSender<StreamKind::kDebug>());
  EXPECT_EQ(joined.entry, admitted.entry);
  // A null `replaced` tells the caller that there are no old streams to end.
  EXPECT_EQ(joined.replaced, nullptr);
}

TEST(RegistryTest, ServiceIdsAreLookedUpAcrossProjects) {
  ProjectService registry;
  Add<StreamKind::kRun>(registry, Meta("P", "A"), NewSender<StreamKind::kRun>());
  Add<StreamKind::kRun>(registry, Meta("Q", "A"), NewSender<StreamKind::kRun>());
  Add<StreamKind::kRun>(registry, Meta("Q", "B"), NewSender<StreamKind::kRun>());
  // With a service id alone the lookup spans projects, so "A" is found in P and in Q. An unknown
  // id gives an empty list here, where the lookups within a project give an error.
  EXPECT_EQ(registry.GetService("A").size(), 2u);
  EXPECT_EQ(registry.GetService("B").size(), 1u);
  EXPECT_EQ(registry.GetService("C").size(), 0u);
}

TEST(RegistryTest, LookupsOfUnknownProjectsCreateNothing) {
  ProjectService registry;
  Add<StreamKind::kRun>(registry, Meta("P", "A"), NewSender<StreamKind::kRun>());
  // Uses a different name each time, so a lookup that inserted an empty project as a side effect
  // would leave up to 51 projects instead of 1.
  for (int i = 0; i < 50; ++i) {
    std::string project = "unknown-" + std::to_string(i);
    EXPECT_FALSE(registry.GetServiceById(project, "A"));
    EXPECT_FALSE(registry.GetService(Ctx(), project, "modbus"));
    EXPECT_TRUE(registry.Drivers(project).empty());
    EXPECT_TRUE(registry.DriverServices(Ctx(), project).empty());
  }
  EXPECT_EQ(registry.ProjectCount(), 1u);
}

TEST(RegistryTest, PublicFormHasTheZeroDeadlineAndTheIdentity) {
  ServiceInfo entry{Meta("P", "65a1b2c3d4e5f60718293a4b")};
  // The comparison is on the text, so the order of the keys counts too. The ordered JSON type
  // keeps insertion order; the default one would sort the keys and put driverId before projectId.
  EXPECT_EQ(nlohmann::ordered_json(entry).dump(),
            R"({"Deadline":"0001-01-01T00:00:00Z","Meta":{"projectId":"P","driverId":"modbus",)"
            R"("driverName":"Modbus 驱动","serviceId":"65a1b2c3d4e5f60718293a4b"}})");
  EXPECT_EQ(nlohmann::ordered_json(DriverInfo{"modbus", "M"}).dump(),
            R"({"id":"modbus","name":"M"})");
}

// Runs `fn` as a coroutine on a private runtime and returns what it returns.
template <class T>
T RunCoroutine(std::function<asio::awaitable<T>()> fn) {
  Runtime runtime(1);
  runtime.Start();
  // The awaitable may refer to what `fn` captured, such as the slot whose Wait it runs. `fn` is a
  // parameter and lives until get() has returned, so those captures outlast the coroutine.
  auto future = asio::co_spawn(runtime.Executor(), fn(), asio::use_future);
  return future.get();
}

driver::RunResult RunResultOf(std::string id, std::string message) {
  driver::RunResult result;
  result.set_request(std::move(id));
  result.set_message(std::move(message));
  return result;
}

TEST(PendingTableTest, ResultsReachOnlyTheRequestWaitingUnderTheirId) {
  struct Case {
    const char* name;
    std::function<void(PendingTable<driver::RunResult>&)> before;  // after Add("r1")
    std::vector<std::pair<std::string, std::string>> results;      // request id, message
    std::vector<bool> delivered;
    std::string waiter_gets;  // message the waiter of "r1" receives; empty: nothing
  };
  // In the last row "a" fills the slot and "b" arrives for the same id: the first call reports
  // true, the second false, and the waiter still reads "a".
  const std::vector<Case> cases = {
      {"matching id", nullptr, {{"r1", "a"}}, {true}, "a"},
      {"unknown id is dropped", nullptr, {{"r2", "a"}}, {false}, ""},
      {"deleted id is dropped", [](auto& t) { t.Delete("r1"); }, {{"r1", "a"}}, {false}, ""},
      {"second result for one id is dropped",
       nullptr,
       {{"r1", "a"}, {"r1", "b"}},
       {true, false},
       "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PendingTable<driver::RunResult> table;
    // The null stream ties the request to no stream, which is enough here because this test never
    // fails a stream.
    auto slot = table.Add("r1", nullptr);
    if (c.before) c.before(table);
    for (std::size_t i = 0; i < c.results.size(); ++i) {
      EXPECT_EQ(table.Result(RunResultOf(c.results[i].first, c.results[i].second)), c.delivered[i]);
    }
    // The results came in before anyone waited, so the slot has to keep them. The outer Result
    // says whether the wait ended with an outcome at all, the inner one whether that outcome is a
    // message or a failure. The 20 ms bound ends the rows in which nothing arrives.
    auto got = RunCoroutine<Result<Result<driver::RunResult>>>(
        [slot]() { return slot.Wait(Ctx().WithTimeout(std::chrono::milliseconds(20))); });
    if (c.waiter_gets.empty()) {
      EXPECT_FALSE(got) << "the waiter ends at its deadline";
    } else {
      ASSERT_TRUE(got && *got);
      EXPECT_EQ((*got)->message(), c.waiter_gets);
    }
  }
}

TEST(PendingTableTest, AddUnderAnIdInUseReplacesTheWaitingSlot) {
  PendingTable<driver::RunResult> table;
  auto first = table.Add("r1", nullptr);
  auto second = table.Add("r1", nullptr);
  EXPECT_EQ(table.Size(), 1u);
  EXPECT_TRUE(table.Result(RunResultOf("r1", "x")));
  // Set succeeds only on a slot that is still empty, which makes it a probe: true here proves that
  // "x" did not go to the replaced slot, and false on the next line proves that the second slot
  // took it.
  EXPECT_TRUE(first.Set(RunResultOf("r1", "y"))) << "the replaced slot got nothing";
  EXPECT_FALSE(second.Set(RunResultOf("r1", "z"))) << "the stored slot got the result";
}

TEST(PendingTableTest, AnEndedStreamFailsTheRequestsSentOnItAndNoOthers) {
  PendingTable<driver::RunResult> table;
  // Only the addresses of these two variables matter: they serve as stream identities. Both hold
  // 0, so a comparison by value would confuse them.
  const int old_stream = 0;
  const int new_stream = 0;
  auto sent_before = table.Add("r1", &old_stream);
  auto answered = table.Add("r2", &old_stream);
  auto sent_after = table.Add("r3", &new_stream);
  EXPECT_TRUE(table.Result(RunResultOf("r2", "done")));

  // Two of the three requests were sent on the old stream, but r2 is already answered, so the
  // count covers r1 alone.
  EXPECT_EQ(table.FailStream(&old_stream, ErrDriverGone()), 1u) << "r2 had its result already";
  EXPECT_FALSE(sent_before.Set(RunResultOf("r1", "late"))) << "r1 holds the failure";
  EXPECT_TRUE(sent_after.Set(RunResultOf("r3", "x"))) << "r3 went out on another stream";
  auto got = RunCoroutine<Result<Result<driver::RunResult>>>(
      [sent_before]() { return sent_before.Wait(Ctx().WithTimeout(std::chrono::seconds(5))); });
  // The wait itself succeeds because the slot has an outcome; that outcome is the failure, so the
  // error sits in the inner Result. The slot was filled beforehand, so the 5 s are not used up.
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().Code(), 130010012);
  // Neither delivering a result nor failing a stream erases an entry, so r1, r2 and r3 are still
  // counted.
  EXPECT_EQ(table.Size(), 3u) << "the holders delete their own entries";
}

TEST(DriverErrorTest, ErrorsAreHandedOutOnce) {
  ProjectDriverError errors;
  errors.Set("P", "A", {DriverErrorCode::kStart, "push failed"});
  errors.Set("P", "A", {DriverErrorCode::kStart, "again"});
  errors.Set("Q", "A", {DriverErrorCode::kStart, "in Q"});
  errors.Set("P", "B", {DriverErrorCode::kStart, "other service"});

  // Items come back in the order they were set, and a second item with the same code is appended
  // rather than replacing the first.
  EXPECT_EQ(errors.Get("P", "A"),
            (std::vector<DriverErrorItem>{{DriverErrorCode::kStart, "push failed"},
                                          {DriverErrorCode::kStart, "again"}}));
  EXPECT_TRUE(errors.Get("P", "A").empty()) << "the list was emptied";
  // Reads service A across projects. The items of P were taken by the Get above, so just the one
  // from Q is left, and this read empties that list as well.
  EXPECT_EQ(errors.GetService("A"),
            (std::vector<DriverErrorItem>{{DriverErrorCode::kStart, "in Q"}}));
  EXPECT_TRUE(errors.GetService("A").empty());
  EXPECT_EQ(errors.ProjectCount(), 1u) << "Q went with its last list";
  // Takes the last list of P, which is why the project count below can drop to 0.
  EXPECT_EQ(errors.GetService("B").size(), 1u);
  EXPECT_TRUE(errors.Get("unknown", "A").empty());
  EXPECT_EQ(errors.ProjectCount(), 0u) << "reads leave nothing behind";
}

TEST(EnvelopeTest, DecodesTheDriversResult) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    int code = 0;
    std::string error;
    nlohmann::json result;
  };
  // A missing result decodes to JSON null. The text "null" is accepted and yields code 0, which
  // the round trips later treat as a failure because it is not 200.
  const std::vector<Case> cases = {
      {"success with a value", R"({"code":200,"result":{"v":1}})", true, 200, "", {{"v", 1.0}}},
      {"success without result is empty", R"({"code":200})", true, 200, "", nullptr},
      {"failure text", R"({"code":500,"error":"boom"})", true, 500, "boom", nullptr},
      {"code 200.0 is an integer", R"({"code":200.0,"result":"s"})", true, 200, "", "s"},
      {"null is the zero envelope", "null", true, 0, "", nullptr},
      {"not JSON", "{oops", false},
      {"an array", "[1]", false},
      {"fractional code", R"({"code":200.5})", false},
      {"code as text", R"({"code":"200"})", false},
      {"error not a text", R"({"code":500,"error":7})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeEnvelope(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->code, c.code);
    EXPECT_EQ(got->error, c.error);
    EXPECT_EQ(got->result, c.result);
    // The JSON library treats 1 and 1.0 as equal, so the comparison above cannot show that the
    // integer 1 in the text was decoded as a floating-point number; the type needs a check of its
    // own.
    if (got->result.is_object()) {
      EXPECT_TRUE(got->result["v"].is_number_float());
    }
  }
}

}  // namespace
}  // namespace zolvex::link
