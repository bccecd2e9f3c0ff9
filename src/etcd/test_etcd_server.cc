/*
 * Runs a private etcd process for a test and talks to it through etcdctl. Start chooses the ports,
 * builds one shell command and keeps it in command_, so that Restart can launch the identical
 * server on the same data. Launch polls through Ctl until the server answers, exits or runs out of
 * time. Stop clears process_, so the destructor can follow an explicit Stop without effect.
 */
#include "etcd/test_etcd_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace zolvex::etcd::testing {

namespace {

// Checked between polls: a health check begun just before the limit still runs to its own end.
constexpr auto kReadyLimit = std::chrono::seconds(30);
// Applied after SIGTERM and again after SIGKILL, so Stop can wait 2 x 15 = 30 seconds.
constexpr auto kStopLimit = std::chrono::seconds(15);
constexpr auto kCtlLimit = std::chrono::seconds(20);

// The full path of a program found on PATH (the test process starter does not search PATH).
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path == nullptr ? "/usr/bin:/bin" : path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

// Inside single quotes the shell expands nothing, but a quote cannot be escaped there either. Each
// one therefore closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

// Lets the kernel choose the port and reads the choice back with getsockname; 0 means that failed.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

std::unique_ptr<TestEtcdServer> TestEtcdServer::Start(const std::vector<std::string>& extra_flags) {
  std::unique_ptr<TestEtcdServer> server(new TestEtcdServer());
  int client_port = FreePort();
  int peer_port = FreePort();
  server->endpoint_ = fmt::format("127.0.0.1:{}", client_port);
  std::string client_url = "http://" + server->endpoint_;
  std::string peer_url = fmt::format("http://127.0.0.1:{}", peer_port);

  // Through a shell so that the server's log goes to a file: a pipe nobody reads would fill up
  // and stall the server.
  std::string command = "exec " + ShellQuote(FindProgram("etcd"));
  std::vector<std::string> flags = {
      "--name",
      "test",
      "--data-dir",
      (server->dir_.Path() / "data").string(),
      "--listen-client-urls",
      client_url,
      "--advertise-client-urls",
      client_url,
      "--listen-peer-urls",
      peer_url,
      "--initial-advertise-peer-urls",
      peer_url,
      "--initial-cluster",
      "test=" + peer_url,
  };
  flags.insert(flags.end(), extra_flags.begin(), extra_flags.end());
  for (const auto& flag : flags) command += " " + ShellQuote(flag);
  // Appends, so the log still holds the earlier run after a Restart.
  command += " >>" + ShellQuote((server->dir_.Path() / "etcd.log").string()) + " 2>&1";
  server->command_ = std::move(command);
  // Returning nullptr destroys the server object, whose destructor stops a process that runs but
  // never answered.
  if (!server->Launch()) return nullptr;
  return server;
}

bool TestEtcdServer::Launch() {
  // The exec in command_ replaces the shell with etcd, so Stop signals the server itself.
  process_ = std::make_unique<zolvex::testing::Process>("/bin/sh",
                                                        std::vector<std::string>{"-c", command_});
  auto end = std::chrono::steady_clock::now() + kReadyLimit;
  while (std::chrono::steady_clock::now() < end) {
    if (Ctl({"endpoint", "health", "--command-timeout=1s"})) return true;
    // Both the pause between polls and the exit check: a server that dies at startup fails at
    // once, not after kReadyLimit.
    if (process_->Wait(std::chrono::milliseconds(200))) break;  // exited
  }
  ADD_FAILURE() << "etcd on " << endpoint_ << " did not become ready:\n" << Log();
  return false;
}

bool TestEtcdServer::Restart() {
  Stop();
  return Launch();
}

TestEtcdServer::~TestEtcdServer() { Stop(); }

bool TestEtcdServer::Ctl(const std::vector<std::string>& args, std::string* output) const {
  std::vector<std::string> full = {"--endpoints=" + endpoint_, "--dial-timeout=2s"};
  full.insert(full.end(), args.begin(), args.end());
  zolvex::testing::Process ctl(FindProgram("etcdctl"), full, {"ETCDCTL_API=3"});
  auto status = ctl.Wait(kCtlLimit);
  // Filled on failure too, so a test can inspect the error text.
  if (output != nullptr) *output = ctl.Output();
  // An empty status means etcdctl did not finish within kCtlLimit.
  return status && *status == 0;
}

void TestEtcdServer::Stop() {
  if (!process_) return;
  process_->Signal(SIGTERM);
  if (!process_->Wait(kStopLimit)) {
    process_->Signal(SIGKILL);
    process_->Wait(kStopLimit);
  }
  process_.reset();
}

std::string TestEtcdServer::Log() const {
  std::ifstream in(dir_.Path() / "etcd.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace zolvex::etcd::testing
