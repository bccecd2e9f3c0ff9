#pragma once

// An etcd server of a test's own, for what the shared test server must not see (authentication
// switched on, a server that stops and comes back): one member on free loopback ports with its data
// in a temporary directory, killed when destroyed.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/process.h"
#include "tests/test_env.h"

namespace zolvex::etcd::testing {

// A loopback port that was free a moment ago (bound to port 0, then closed).
int FreePort();

class TestEtcdServer {
 public:
  // Starts the server and waits (bounded) until it answers; records a test failure and returns
  // nullptr when it does not. `extra_flags` go to etcd as they are.
  static std::unique_ptr<TestEtcdServer> Start(const std::vector<std::string>& extra_flags = {});
  ~TestEtcdServer();

  // "127.0.0.1:port"
  const std::string& Endpoint() const { return endpoint_; }
  // Runs etcdctl against this server; returns whether it exited with 0 (its output in `output`).
  bool Ctl(const std::vector<std::string>& args, std::string* output = nullptr) const;
  // Stops the server (SIGTERM; SIGKILL when it has not stopped within a bound).
  void Stop();
  // Starts the stopped server again on the same ports with the same data, and waits (bounded)
  // until it answers; records a test failure and returns false when it does not.
  bool Restart();
  // The server's own log, for failure messages.
  std::string Log() const;

 private:
  TestEtcdServer() = default;
  // Starts the process and waits until it answers.
  bool Launch();

  zolvex::testing::TempDir dir_;
  std::string endpoint_;
  std::string command_;  // the shell command that runs the server
  std::unique_ptr<zolvex::testing::Process> process_;
};

}  // namespace zolvex::etcd::testing
