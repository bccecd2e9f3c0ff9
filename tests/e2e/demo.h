#pragma once

// `make run`'s set-up for end-to-end tests, on free ports: platform-sim serving
// configs/platform-fixture.json (with its operations service), the service in debug mode with the
// API document, the fixture's admin as the root user, records in a SQLite file, and the fixture's
// driver instance stored (scripts/run.sh). The driver process is the test's own.

#include <memory>
#include <string>

#include "http/testing/client.h"
#include "tests/process.h"
#include "tests/test_env.h"

namespace zolvex::testing {

inline constexpr const char* kDemoInstance = "64a0000000000000000000b1";  // of the fixture's group
inline constexpr const char* kDemoGroup = "64a0000000000000000000c1";
inline constexpr const char* kDemoAdmin = "64a000000000000000000001";  // the fixture's admin user

class Demo {
 public:
  // Starts platform-sim and the service under `dir`, stores the instance; Ok() says whether all
  // went well (the outputs tell why not).
  Demo(TempDir& dir, const std::string& name);
  ~Demo();  // stops the service, then platform-sim

  bool Ok() const { return ok_; }
  std::string Outputs() const;
  Process& Driver() { return *driver_; }
  int HttpPort() const { return http_port_; }
  std::string GrpcTarget() const;
  // A tenant token for the fixture's admin, from platform-sim's admin endpoint (the README's).
  const std::string& Token() const { return token_; }
  // `request` to the service, with Token() unless it carries a token or `with_token` is false; a
  // failure to reach the service fails the test.
  http::testing::ClientResponse Send(http::testing::ClientRequest request, bool with_token = true);

 private:
  std::unique_ptr<Process> sim_;
  std::unique_ptr<Process> driver_;
  int http_port_ = 0;
  std::string token_;
  bool ok_ = false;
};

}  // namespace zolvex::testing
