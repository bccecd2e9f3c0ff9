#pragma once

// What the fault tests run the service against: private Redis, etcd and PostgreSQL servers (never
// the shared test servers, which other tests use at the same time), platform-sim, driver-sim and
// the service binary, each a child process that a test may stop, kill and start again; and a
// bounded load client that sends commands and keeps every answer.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/process.h"
#include "tests/test_env.h"

namespace zolvex::faults {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A port nothing listens on right now (bound once and closed).
int FreePort();
// Whether something accepts TCP connections on 127.0.0.1:port.
bool Listening(int port);

// Reads what the processes printed so that none blocks on a full pipe.
void Pump(const std::vector<testing::Process*>& processes);
// Polls `done` every 50 ms until it holds or `limit` passed, pumping meanwhile.
bool Await(const std::vector<testing::Process*>& processes, const std::function<bool()>& done,
           milliseconds limit);

// A server of our own in a directory of its own: Start, Stop (SIGTERM, waits), Kill (SIGKILL),
// Start again on the same ports.
class PrivateServer {
 public:
  virtual ~PrivateServer() = default;
  bool Start();
  void Stop();
  testing::Process* Proc() { return process_.get(); }

 protected:
  virtual std::unique_ptr<testing::Process> Launch() = 0;
  virtual bool Ready() = 0;
  // The signal that stops the server cleanly and soon.
  virtual int StopSignal() const { return SIGTERM; }
  std::unique_ptr<testing::Process> process_;
};

class PrivateRedis final : public PrivateServer {
 public:
  explicit PrivateRedis(const std::filesystem::path& dir);
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<testing::Process> Launch() override;
  bool Ready() override;
  std::filesystem::path dir_;
  int port_;
};

class PrivateEtcd final : public PrivateServer {
 public:
  explicit PrivateEtcd(const std::filesystem::path& dir);
  std::string Address() const { return "127.0.0.1:" + std::to_string(client_port_); }
  // Removes the data directory (call it stopped): the next Start begins empty.
  void WipeData();
  // The keys under `prefix` (etcdctl), or nullopt when etcd does not answer.
  std::optional<std::vector<std::string>> Keys(const std::string& prefix);

 private:
  std::unique_ptr<testing::Process> Launch() override;
  bool Ready() override;
  std::filesystem::path dir_;
  int client_port_;
  int peer_port_;
};

// PostgreSQL 15 as the postgres system user (the tests run as root), trusting loopback logins.
class PrivatePostgres final : public PrivateServer {
 public:
  explicit PrivatePostgres(const std::filesystem::path& dir);
  int Port() const { return port_; }
  bool Init();  // initdb; once, before the first Start

 private:
  std::unique_ptr<testing::Process> Launch() override;
  bool Ready() override;
  // Fast shutdown: sessions are ended, the data is written out (SIGTERM would wait for the
  // service's pooled sessions to go).
  int StopSignal() const override { return SIGINT; }
  std::filesystem::path dir_;
  int port_;
};

// The table "tanks" with the device "t1" served by the group "g1" of driver type "simdrv", whose
// command "ping" carries its parameters as they are; access key "e2e-ak"/"e2e-sk" of `project`.
std::string PlatformFixture(const std::string& project);

// platform-sim on fixed ports, registered in `etcd` with the metadata e2e=<tag>.
std::unique_ptr<testing::Process> StartPlatform(const std::filesystem::path& fixture,
                                                const std::string& etcd, const std::string& tag,
                                                int grpc_port, const std::string& instance_id);

struct ServiceConfig {
  std::string redis;
  std::string etcd;
  std::string platform_tag;
  std::string project;
  int http_port = 0;
  int grpc_port = 0;
  int http_timeout = 5;  // seconds: every request's time limit
  // The service's log (a file: a pipe could fill up while a dependency is down and errors pour
  // out, and block the logger).
  std::string log_file;
  // App.DB: SQLite at `sqlite_path`, or PostgreSQL on `postgres_port` when it is not 0.
  std::string sqlite_path;
  int postgres_port = 0;
};
std::string ServiceYaml(const ServiceConfig& config);

// A project token signed with the service's key, valid for ten minutes.
std::string Token(const std::string& project);

// driver-sim as the group's one instance, answering runs by `rule` ("echo", "delay", "never").
std::unique_ptr<testing::Process> StartDriver(int grpc_port, const std::string& project,
                                              const std::string& instance,
                                              const std::string& rule = "echo", int delay_ms = 0);

// One command sent by the load client and what became of it.
struct Outcome {
  int seq = 0;
  Clock::time_point sent;
  Clock::time_point answered;
  int status = 0;  // 0: no HTTP answer at all (connection refused or broken)
  int code = 0;    // the error envelope's code
  std::string body;
  double Seconds() const { return std::chrono::duration<double>(answered - sent).count(); }
};

// Sends the command "ping" on t1 with {"seq": n} from `threads` threads, each one after the other,
// until Stop or `max` commands or `duration` passed. The port is read at each send (a restarted
// service may listen elsewhere).
class Load {
 public:
  Load(std::function<int()> port, std::string project, int threads, int max, seconds duration,
       milliseconds pause = milliseconds(20));
  ~Load();
  void Stop();  // waits for the threads
  std::vector<Outcome> Outcomes();
  // The outcomes of commands sent at or after `from`.
  std::vector<Outcome> SentAfter(Clock::time_point from);

 private:
  void Run();
  std::function<int()> port_;
  std::string project_;
  std::string token_;
  int max_;
  Clock::time_point until_;
  milliseconds pause_;
  std::atomic<int> next_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Outcome> outcomes_;
  std::vector<std::thread> threads_;
};

// One command sent now (outside any load), with a client time-out of `limit`.
Outcome SendCommand(int port, const std::string& project, int seq, seconds limit = seconds(15));

// What the records say about the commands answered 200: every one has exactly one instruct whose
// params carry its seq, joined with a final status line "成功", and exactly one platform
// operation-log entry; texts of what is missing (empty: all there).
std::vector<std::string> MissingRecords(int http_port, int admin_port, const std::string& project,
                                        const std::vector<Outcome>& outcomes);

// Summary line of outcomes: count per status and code, slowest answer.
std::string Summary(const std::vector<Outcome>& outcomes);

}  // namespace zolvex::faults
