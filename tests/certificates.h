#pragma once

// Test certificates made with the openssl command line in a temporary directory: a CA ("ca.pem",
// "ca.key"), the service's certificate for 127.0.0.1 ("server.pem", "server.key") and a driver's
// client certificate ("driver.pem", "driver.key"), each valid for a day.

#include <string>

#include "tests/test_env.h"

namespace zolvex::testing {

class Certificates {
 public:
  Certificates();
  // False when openssl failed: the test cannot run.
  bool Ok() const { return ok_; }
  std::string Path(const std::string& name) const { return (dir_.Path() / name).string(); }
  std::string Read(const std::string& name) const;

 private:
  TempDir dir_;
  bool ok_ = false;
};

}  // namespace zolvex::testing
