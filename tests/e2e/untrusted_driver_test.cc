// What an unauthenticated peer of the driver port can do to the service binary: heartbeats and
// identities with oversized ids, oversized unary requests, and, with client certificates on,
// connecting without one.

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver.grpc.pb.h"
#include "http/testing/client.h"
#include "tests/certificates.h"
#include "tests/e2e/service.h"
#include "tests/process.h"
#include "tests/test_env.h"

namespace zolvex {
namespace {

using std::chrono::seconds;
using testing::ConfigYaml;
using testing::GrpcPort;
using testing::HttpPort;
using testing::Process;
using testing::ProjectToken;
using testing::TempDir;
using testing::TestServers;

// The service binary on free ports, `extra` appended under App.
class Service {
 public:
  // The file is written into the caller's directory and only its path reaches the binary, so `dir`
  // has to outlive the service: the tests declare it first, and it is destroyed last.
  explicit Service(TempDir& dir, const std::string& extra = "")
      : driver_(DRIVER_BINARY,
                {"-c", dir.Write("config.yaml",
                                 ConfigYaml(TestServers(), "driver-e2e-untrusted-driver", extra))
                           .string()}) {}

  // Call this before GrpcTarget() or ServiceList(): both take their port from the start-up line
  // awaited here, and until it is written the port reads as 0.
  bool Started() { return driver_.WaitForOutput("HTTP服务监听", seconds(30)); }
  Process& Driver() { return driver_; }
  std::string GrpcTarget() const { return "127.0.0.1:" + std::to_string(GrpcPort(driver_)); }

  // The service ids that serviceList shows for project "default".
  std::string ServiceList() {
    auto answer = http::testing::Fetch(
        HttpPort(driver_), {.target = "/driver/driver/serviceList",
                            .headers = {{"Authorization", "Bearer " + ProjectToken("default")}}});
    // A failed fetch yields the error's text instead of a body, so a poll looking for an id finds
    // nothing and tries again, and a failing expectation prints the reason.
    return answer ? answer->body : answer.error().Text();
  }

  // Stopping is part of each test: the service must still exit with 0 after what the test sent it.
  // EXPECT is used because ASSERT returns from the function, which GoogleTest does not support in
  // a destructor.
  ~Service() {
    driver_.Signal(SIGTERM);
    EXPECT_EQ(driver_.Wait(seconds(30)), 0) << driver_.Output();
  }

 private:
  Process driver_;
};

// Polls `done` every 100 ms for at most `limit`.
template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // Only the sleeps are counted, not the time spent in `done`: the default 10 s means 100 calls
  // here plus the last one below, and longer in all when each call is a slow request.
  for (auto waited = std::chrono::milliseconds(0); waited < limit;
       waited += std::chrono::milliseconds(100)) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One more look after the final sleep, so that a condition met during it still counts.
  return done();
}

TEST(UntrustedDriverTest, OversizedIdsAndRequestsAreRefusedWithoutCost) {
  TempDir dir;
  Service service(dir);
  ASSERT_TRUE(service.Started()) << service.Driver().Output();
  auto stub = driver::DriverService::NewStub(
      grpc::CreateChannel(service.GrpcTarget(), grpc::InsecureChannelCredentials()));

  // Heartbeats for projects nobody connected, one with an id far longer than any real one: unknown,
  // and the id is not written out whole.
  const std::string huge(64 * 1024, 'p');
  for (const std::string& project : {std::string("nobody-here"), huge}) {
    // The size, not the id: a failure would otherwise print 65536 characters.
    SCOPED_TRACE(project.size());
    driver::HealthCheckRequest request;
    request.set_projectid(project);
    request.set_service("s");
    driver::HealthCheckResponse response;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + seconds(10));
    // The call itself succeeds; that the project is unknown is told in the response's status, not
    // as a gRPC error.
    ASSERT_TRUE(stub->HealthCheck(&context, request, &response).ok());
    EXPECT_EQ(response.status(), driver::HealthCheckResponse::SERVICE_UNKNOWN);
  }

  // A unary request over the limit (4 MiB) is refused before it is handled.
  driver::Request big;
  big.set_project("default");
  // 5 MiB is 5242880 bytes against a limit of 4194304, so this field alone exceeds it.
  big.set_data(std::string(5 * 1024 * 1024, 'x'));
  driver::Response answer;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + seconds(20));
  EXPECT_EQ(stub->CommandLog(&context, big, &answer).error_code(),
            grpc::StatusCode::RESOURCE_EXHAUSTED);

  // A process announcing an oversized service id is not let in; a normal one is.
  const std::string pid = std::to_string(::getpid());
  // The id is 205 characters long: "long-" and 200 times 's'.
  Process oversized(DRIVER_SIM_BINARY,
                    {"--target", service.GrpcTarget(), "--project", "default", "--service-id",
                     "long-" + std::string(200, 's'), "--streams", "run", "--heartbeat", "0"});
  Process normal(DRIVER_SIM_BINARY,
                 {"--target", service.GrpcTarget(), "--project", "default", "--service-id",
                  "e2e-normal-" + pid, "--streams", "run", "--heartbeat", "0"});
  // Seeing the normal driver first shows that connecting and listing work, so the other's absence
  // below is not just a list that is still empty.
  EXPECT_TRUE(Eventually([&] {
    return service.ServiceList().find("e2e-normal-" + pid) != std::string::npos;
  })) << service.ServiceList();
  // A short prefix is searched for, so an id listed in truncated form would be found too.
  EXPECT_EQ(service.ServiceList().find("long-sss"), std::string::npos) << service.ServiceList();

  // Searching for the first 200 characters also catches an id that was cut, but only after 200 or
  // more.
  EXPECT_EQ(service.Driver().Output().find(huge.substr(0, 200)), std::string::npos)
      << "an oversized id was logged whole";
  for (Process* sim : {&oversized, &normal}) {
    sim->Signal(SIGTERM);
    sim->Wait(seconds(20));
  }
}

// The list is read over HTTP, which has no TLS section here, so what the test observes does not
// depend on the certificates it checks.
TEST(UntrustedDriverTest, WithClientCertificatesOnlyDriversHoldingOneGetIn) {
  testing::Certificates certs;
  ASSERT_TRUE(certs.Ok()) << "openssl could not make the test certificates";
  TempDir dir;
  // HTTP and GRPC each set AnyPort because start-up refuses a port of 0 without it.
  Service service(dir,
                  "  Server:\n"
                  "    HTTP: {Host: 127.0.0.1, Port: 0, AnyPort: true}\n"
                  "    Admin: {Host: 127.0.0.1, Port: 0}\n"
                  "    GRPC:\n"
                  "      Host: 127.0.0.1\n"
                  "      Port: 0\n"
                  "      AnyPort: true\n"
                  "      TLS: {CertFile: \"" +
                      certs.Path("server.pem") + "\", KeyFile: \"" + certs.Path("server.key") +
                      "\", ClientCAFile: \"" + certs.Path("ca.pem") + "\"}\n");
  ASSERT_TRUE(service.Started()) << service.Driver().Output();

  const std::string pid = std::to_string(::getpid());
  // Both processes get the CA for checking the server, so the client certificate is the only
  // difference between them besides the id.
  const std::vector<std::string> common = {
      "--target", service.GrpcTarget(), "--project", "default",  "--streams",
      "run",      "--heartbeat",        "0",         "--tls-ca", certs.Path("ca.pem")};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = common;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  Process without_cert(DRIVER_SIM_BINARY, with({"--service-id", "e2e-nocert-" + pid}));
  Process with_cert(DRIVER_SIM_BINARY,
                    with({"--service-id", "e2e-cert-" + pid, "--tls-cert", certs.Path("driver.pem"),
                          "--tls-key", certs.Path("driver.key")}));
  EXPECT_TRUE(Eventually([&] {
    return service.ServiceList().find("e2e-cert-" + pid) != std::string::npos;
  })) << service.ServiceList()
      << with_cert.Output();
  // Checked only once the driver with a certificate is listed; the one without was started before
  // it.
  EXPECT_EQ(service.ServiceList().find("e2e-nocert-" + pid), std::string::npos)
      << service.ServiceList();
  for (Process* sim : {&without_cert, &with_cert}) {
    sim->Signal(SIGTERM);
    sim->Wait(seconds(20));
  }
}

}  // namespace
}  // namespace zolvex
