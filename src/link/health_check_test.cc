#include "link/health_check.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/runtime.h"

namespace zolvex::link {
namespace {

class NoSender final : public StreamSender<driver::RunRequest> {
 public:
  Result<Ticket> Send(driver::RunRequest, Failed) override { return Fail(Error("unused")); }
};

void Connect(Link& link, const std::string& project, const std::string& service) {
  LinkParts::Registry(link).AddStream<StreamKind::kRun>(
      {.project_id = project, .driver_id = "d", .driver_name = "n", .service_id = service},
      "conn-" + project + "-" + service, std::make_shared<NoSender>());
}

driver::HealthCheckResponse Beat(Link& link, const std::string& project,
                                 const std::string& service) {
  driver::HealthCheckRequest request;
  request.set_projectid(project);
  request.set_service(service);
  request.set_driverid("ignored");
  // The runtime lives for this one call and get() blocks on the coroutine, so one beat has ended
  // before the next starts.
  Runtime runtime(1);
  runtime.Start();
  auto got =
      asio::co_spawn(runtime.Executor(), HealthCheck(link, Ctx(), request), asio::use_future).get();
  EXPECT_TRUE(got);
  return *got;
}

TEST(HealthCheckTest, AnswersByWhatTheRegistryKnows) {
  using R = driver::HealthCheckResponse;
  struct Case {
    const char* name;
    std::string project;
    std::string service;
    R::ServingStatus status;
    std::vector<std::string> errors;  // messages; Health errors when not serving
  };
  Link link;
  Connect(link, "P", "A");
  Connect(link, "P", "twice");
  Connect(link, "Q", "twice");
  link.AddDriverError("P", "A", {DriverErrorCode::kStart, "push failed"});
  // The rows run in order on one Link: the first beat takes "push failed", so the same request in
  // the second row gets an empty list.
  const std::vector<Case> cases = {
      {"known, with project: recorded errors", "P", "A", R::SERVING, {"push failed"}},
      {"the same again: errors were handed out", "P", "A", R::SERVING, {}},
      {"unknown in the project", "P", "B", R::SERVICE_UNKNOWN, {"未找到运行的驱动服务"}},
      {"known in another project only", "Q", "A", R::SERVICE_UNKNOWN, {"未找到运行的驱动服务"}},
      {"no project, one entry", "", "A", R::SERVING, {}},
      {"no project, two entries", "", "twice", R::SERVICE_UNKNOWN, {"找到服务大于1"}},
      {"no project, none", "", "B", R::SERVICE_UNKNOWN, {"未找到服务"}},
      {"oversized service id",
       "P",
       std::string(4096, 'A'),
       R::SERVICE_UNKNOWN,
       {"未找到运行的驱动服务"}},
      {"oversized project id",
       std::string(4096, 'P'),
       "A",
       R::SERVICE_UNKNOWN,
       {"未找到运行的驱动服务"}},
      {"oversized id, no project", "", std::string(4096, 'A'), R::SERVICE_UNKNOWN, {"未找到服务"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    R got = Beat(link, c.project, c.service);
    EXPECT_EQ(got.status(), c.status);
    // Must hold before the loop, which uses the answer's positions to index c.errors.
    ASSERT_EQ(got.errors_size(), static_cast<int>(c.errors.size()));
    for (int i = 0; i < got.errors_size(); ++i) {
      EXPECT_EQ(got.errors(i).message(), c.errors[i]);
      EXPECT_EQ(got.errors(i).code(),
                c.status == R::SERVING ? driver::Error::Start : driver::Error::Health);
    }
  }
}

TEST(HealthCheckTest, WithoutProjectErrorsOfEveryProjectAreHandedOut) {
  Link link;
  Connect(link, "P", "A");
  link.AddDriverError("P", "A", {DriverErrorCode::kStart, "in P"});
  // Nothing is connected in Q; it only has an error recorded for A. The beat without a project
  // finds the single A in P, yet collects from both projects: 1 + 1 = 2.
  link.AddDriverError("Q", "A", {DriverErrorCode::kStart, "in Q"});
  EXPECT_EQ(Beat(link, "", "A").errors_size(), 2);
  EXPECT_EQ(Beat(link, "", "A").errors_size(), 0);
}

TEST(HealthCheckTest, HeartbeatsOfUnknownProjectsLeaveNothingBehind) {
  Link link;
  Connect(link, "P", "A");
  // 50 beats name an unknown project and 50 an unknown service without a project. A lookup that
  // inserted what it did not find would raise the counts below.
  for (int i = 0; i < 50; ++i) {
    Beat(link, "unknown-" + std::to_string(i), "A");
    Beat(link, "", "unknown-" + std::to_string(i));
  }
  EXPECT_EQ(LinkParts::Registry(link).ProjectCount(), 1u);
  EXPECT_EQ(LinkParts::Errors(link).ProjectCount(), 0u);
}

}  // namespace
}  // namespace zolvex::link
