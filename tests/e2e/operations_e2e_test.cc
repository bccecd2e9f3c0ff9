// The service as an operator runs it: readiness that follows its dependencies (a private Redis and
// a cut-able path to the database, never the shared servers), liveness, the standard gRPC health
// and reflection services, the service manager's notifications, and the unit file.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/testing/client.h"
#include "tests/e2e/service.h"
#include "tests/process.h"
#include "tests/test_env.h"

namespace zolvex {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Process;
using testing::RequireEnv;
using testing::TempDir;

// The address is zeroed and sin_port is left unset, so bind asks for port 0 and the kernel picks
// an unused port, which getsockname reads back. The socket is closed before returning so that a
// child process can bind the number itself.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The condition is tried before the clock is read, so it runs at least once even with a zero
// limit. A slow condition can overrun the limit, since the deadline is checked between tries.
bool Eventually(const std::function<bool()>& done, milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(100));
  }
  return true;
}

// Changes the first occurrence and returns the text as it came when `from` is not in it. The
// caller gets no sign of that, so a pattern has to match what ConfigYaml writes letter for letter.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A redis-server of this test alone, on a free port, keeping nothing on disk.
class PrivateRedis {
 public:
  // The port is picked once and kept, so a restarted server comes back at the address already
  // written into the driver's configuration.
  PrivateRedis(const TempDir& dir) : dir_(dir), port_(FreePort()) { Start(); }
  void Start() {
    process_ = std::make_unique<Process>(
        "/usr/bin/redis-server",
        std::vector<std::string>{"--port", std::to_string(port_), "--bind", "127.0.0.1", "--save",
                                 "", "--appendonly", "no", "--dir", dir_.Path().string()});
    EXPECT_TRUE(process_->WaitForOutput("Ready to accept connections", seconds(10)))
        << process_->Output();
  }
  // SIGKILL ends the server without an orderly shutdown, as a crash would. Waiting for the process
  // to end before dropping it lets the next Start bind the same port.
  void Stop() {
    process_->Signal(SIGKILL);
    process_->Wait(seconds(10));
    process_.reset();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // Held by reference, so the TempDir has to outlive this object; the test declares it first.
  const TempDir& dir_;
  int port_;
  std::unique_ptr<Process> process_;
};

// A TCP path to the shared PostgreSQL that the test can cut: socat in a session of its own, so that
// killing the session ends the connections it forwards too. The server itself is never touched.
class CutablePath {
 public:
  CutablePath(int target) : target_(target), port_(FreePort()) { Open(); }
  ~CutablePath() { Cut(); }
  // With "fork", socat serves each connection in a child while the parent goes on listening.
  // "reuseaddr" lets a second Open bind the same port while connections of the first are still in
  // TIME_WAIT.
  void Open() {
    process_ = std::make_unique<Process>(
        "/usr/bin/setsid", std::vector<std::string>{"/usr/bin/socat",
                                                    "TCP-LISTEN:" + std::to_string(port_) +
                                                        ",bind=127.0.0.1,reuseaddr,fork",
                                                    "TCP:127.0.0.1:" + std::to_string(target_)});
    // Listening once a connection is accepted.
    EXPECT_TRUE(Eventually(
        [&] {
          // Each try takes a fresh socket, because a socket whose connect failed cannot be relied
          // on for another attempt.
          int fd = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in addr{};
          addr.sin_family = AF_INET;
          addr.sin_port = htons(static_cast<uint16_t>(port_));
          addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
          ::close(fd);
          return ok;
        },
        seconds(10)));
  }
  // The negative pid signals the whole process group, so the children forked per connection die
  // with the listener and the driver loses its open database connections too. Killing the listener
  // alone would leave those forwarding. The early return lets the destructor follow a test's own
  // Cut.
  void Cut() {
    if (!process_) return;
    ::kill(-process_->Pid(), SIGKILL);
    process_->Wait(seconds(10));
    process_.reset();
  }
  int Port() const { return port_; }

 private:
  int target_;
  int port_;
  std::unique_ptr<Process> process_;
};

// No answer becomes status 0, which is no HTTP status, so a poll for 200 or 503 just tries again
// while the port does not reply.
http::testing::ClientResponse Get(int port, const std::string& target) {
  auto answer = http::testing::Fetch(port, {.method = "GET", .target = target});
  return answer ? *answer : http::testing::ClientResponse{.status = 0};
}

// Takes /readyz from 200 to 503 and back once per dependency, with /livez expected to stay at 200
// during each cut. The driver is declared last of the processes, so it is destroyed before the
// Redis and the path it uses.
TEST(OperationsE2E, ReadinessFollowsRedisAndTheDatabaseWhileLivenessStays) {
  TempDir dir;
  PrivateRedis redis(dir);
  CutablePath db(std::stoi(RequireEnv("ZOLVEX_TEST_PG_PORT")));
  const std::string postgres =
      "{DBType: postgres, Postgres: {Host: 127.0.0.1, Port: " + std::to_string(db.Port()) +
      ", User: " + RequireEnv("ZOLVEX_TEST_PG_USER") +
      ", Password: " + RequireEnv("ZOLVEX_TEST_PG_PASSWORD") +
      ", DBName: " + RequireEnv("ZOLVEX_TEST_PG_DB") + ", SSLMode: disable}}";
  std::string config = testing::ConfigYaml(
      {.etcd = RequireEnv("ZOLVEX_TEST_ETCD"), .redis = redis.Address()}, "driver-e2e-ready");
  // The pattern is the DB line that ConfigYaml writes for ":memory:". The new value is a YAML flow
  // mapping on one line as well, so the indentation around it still holds.
  config =
      Replace(config, "DB: {DBType: sqlite3, Sqlite3: {Path: \":memory:\"}}", "DB: " + postgres);
  Process driver(DRIVER_BINARY, {"-c", dir.Write("config.yaml", config).string()});
  ASSERT_TRUE(driver.WaitForOutput("管理服务监听", seconds(30))) << driver.Output();
  // Read after the wait above, since AdminPort returns 0 until the listening line has been
  // printed.
  const int admin = testing::AdminPort(driver);
  ASSERT_GT(admin, 0) << driver.Output();

  auto ready = [&] { return Get(admin, "/readyz"); };
  // Polls for up to ten seconds, because a request right after a cut or a restore may still get
  // the old status.
  auto status_becomes = [&](int status) {
    return Eventually([&] { return ready().status == status; }, seconds(10));
  };
  ASSERT_TRUE(status_becomes(200)) << ready().body << driver.Output();
  EXPECT_EQ(ready().body, "ok\n");
  EXPECT_EQ(Get(admin, "/readyz?verbose").body,
            "[+]store ok\n[+]redis ok\n[+]registry ok\n[+]shutdown ok\nreadyz check passed\n");

  // The name is what the answer must show: for the first case the body has to hold "[-]redis
  // failed: ". The lambdas capture by reference, so they act on the same objects the driver's
  // configuration points to.
  struct Case {
    const char* dependency;
    std::function<void()> cut;
    std::function<void()> restore;
  } cases[] = {
      {"redis", [&] { redis.Stop(); }, [&] { redis.Start(); }},
      {"store", [&] { db.Cut(); }, [&] { db.Open(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dependency);
    c.cut();
    // An ASSERT, as the checks of the body below make sense for a failed readiness answer alone.
    ASSERT_TRUE(status_becomes(503)) << ready().body;
    // Without "verbose" a failure still says which dependency and why; the others are not listed.
    std::string body = ready().body;
    EXPECT_NE(body.find(std::string("[-]") + c.dependency + " failed: "), std::string::npos)
        << body;
    EXPECT_EQ(body.find("[+]"), std::string::npos) << body;
    EXPECT_NE(body.find("readyz check failed"), std::string::npos) << body;
    EXPECT_EQ(Get(admin, "/livez").status, 200);
    c.restore();
    // Being ready again before the next pass keeps the cases apart: a Redis still down could
    // otherwise account for the 503 expected from the store.
    EXPECT_TRUE(status_becomes(200)) << ready().body;
  }
  EXPECT_EQ(Get(admin, "/livez?verbose").body, "[+]serving ok\nlivez check passed\n");

  // SIGTERM has to lead to an orderly end with exit code 0, not to death by the signal.
  driver.Signal(SIGTERM);
  EXPECT_EQ(driver.Wait(seconds(30)), 0) << driver.Output();
}

// The notify socket of a service manager: a datagram socket the test owns.
class NotifySocket {
 public:
  // Binds at once, so the path exists before a driver is started with it; a datagram sent to a
  // path without a socket would fail.
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // With this timeout recv gives up after 100 ms of silence, so Await gets back to its deadline
    // instead of blocking for good when nothing is sent.
    timeval wait{.tv_sec = 0, .tv_usec = 100'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~NotifySocket() { ::close(fd_); }
  // Reads datagrams until one holds `line` or the time is up.
  bool Await(const std::string& line, milliseconds limit) {
    return Eventually(
        [&] {
          char buffer[4096];
          ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
          // The added newline ends each datagram's last line, so the search below finds it too:
          // "READY=1" is kept as "READY=1\n". The text adds up over calls, so a line that arrived
          // during an earlier Await still counts.
          if (n > 0) received_ += std::string(buffer, static_cast<std::size_t>(n)) + "\n";
          return received_.find(line + "\n") != std::string::npos;
        },
        limit);
  }
  const std::string& Received() const { return received_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::string received_;
};

// One run of the service: READY=1 once it listens, watchdog pings, SERVING over grpc.health.v1 and
// reflection listing the driver service; then SIGTERM: STOPPING=1, and the health watch sees
// NOT_SERVING before the server goes.
TEST(OperationsE2E, TheStandardServicesAndTheServiceManagerFollowTheServiceLife) {
  TempDir dir;
  const std::string socket_path = (dir.Path() / "notify.sock").string();
  NotifySocket notify(socket_path);
  // Run mode debug: reflection is on by default there.
  std::string config = Replace(testing::ConfigYaml(testing::TestServers(), "driver-e2e-standard"),
                               "RunMode: release", "RunMode: debug");
  // 400000 microseconds are 0.4 s, so with a ping every 0.2 s the five seconds allowed below leave
  // room for about 25 of them.
  Process driver(DRIVER_BINARY, {"-c", dir.Write("config.yaml", config).string()},
                 {"NOTIFY_SOCKET=" + socket_path, "WATCHDOG_USEC=400000"});
  ASSERT_TRUE(notify.Await("READY=1", seconds(30))) << notify.Received() << driver.Output();
  // The watchdog's pings, every half of WATCHDOG_USEC.
  EXPECT_TRUE(notify.Await("WATCHDOG=1", seconds(5))) << notify.Received();
  // Ready is told once the servers listen and the service is registered.
  ASSERT_TRUE(driver.WaitForOutput("管理服务监听", seconds(5))) << driver.Output();
  const std::string address = "127.0.0.1:" + std::to_string(testing::GrpcPort(driver));

  Process services("/usr/bin/python3",
                   {SCRIPT_DIR "/grpc_standard_client.py", "services", address});
  EXPECT_EQ(services.Wait(seconds(20)), 0) << services.Output();
  // The newline in the pattern makes the name end there, so a longer service name with the same
  // beginning does not pass.
  EXPECT_NE(services.Output().find("service driver.DriverService\n"), std::string::npos)
      << services.Output();
  EXPECT_NE(services.Output().find("service grpc.health.v1.Health\n"), std::string::npos)
      << services.Output();

  // The watch must have reported SERVING before the signal goes out; otherwise the driver could be
  // stopping before the stream is open, and the change would not be seen.
  Process watch("/usr/bin/python3", {SCRIPT_DIR "/grpc_standard_client.py", "watch", address});
  ASSERT_TRUE(watch.WaitForOutput("status SERVING\n", seconds(20))) << watch.Output();
  driver.Signal(SIGTERM);
  EXPECT_TRUE(notify.Await("STOPPING=1", seconds(10))) << notify.Received();
  EXPECT_TRUE(watch.WaitForOutput("status NOT_SERVING\n", seconds(10))) << watch.Output();
  EXPECT_EQ(driver.Wait(seconds(30)), 0) << driver.Output();
  // The exit code is left unchecked, as the stream is cut off by the server going away.
  watch.Wait(seconds(10));
}

// Takes the configuration as ConfigYaml writes it, with RunMode release and no reflection setting.
// The client is expected to exit with 0 even though the call is refused, so the refusal is read
// from its output.
TEST(OperationsE2E, ReflectionIsOffInReleaseModeUnlessSwitchedOn) {
  TempDir dir;
  Process driver(DRIVER_BINARY,
                 {"-c", dir.Write("config.yaml", testing::ConfigYaml(testing::TestServers(),
                                                                     "driver-e2e-noreflect"))
                            .string()});
  ASSERT_TRUE(driver.WaitForOutput("管理服务监听", seconds(30))) << driver.Output();
  const std::string address = "127.0.0.1:" + std::to_string(testing::GrpcPort(driver));
  Process services("/usr/bin/python3",
                   {SCRIPT_DIR "/grpc_standard_client.py", "services", address});
  EXPECT_EQ(services.Wait(seconds(20)), 0) << services.Output();
  EXPECT_NE(services.Output().find("ended UNIMPLEMENTED"), std::string::npos) << services.Output();
  driver.Signal(SIGTERM);
  EXPECT_EQ(driver.Wait(seconds(30)), 0) << driver.Output();
}

// One access line per HTTP request and unary gRPC call, with its route or method, status and
// trace id; none with App.Log.Access false.
TEST(OperationsE2E, AccessLinesFollowTheSetting) {
  // log_lines is put in right after the Output line, and its four spaces make it a key of App.Log.
  // The empty string leaves the configuration as it was, which tests the default.
  struct Case {
    const char* name;
    const char* log_lines;
    bool logged;
  } cases[] = {{"on by default", "", true}, {"switched off", "    Access: false\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string config =
        Replace(testing::ConfigYaml(testing::TestServers(), "driver-e2e-access"),
                "    Output: stderr\n", std::string("    Output: stderr\n") + c.log_lines);
    Process driver(DRIVER_BINARY, {"-c", dir.Write("config.yaml", config).string()});
    ASSERT_TRUE(driver.WaitForOutput("管理服务监听", seconds(30))) << driver.Output();
    auto missing = Get(testing::HttpPort(driver), "/driver/no/such/route");
    EXPECT_EQ(missing.status, 401);  // no token: refused before any route
    const std::string address = "127.0.0.1:" + std::to_string(testing::GrpcPort(driver));
    Process call("/usr/bin/python3", {SCRIPT_DIR "/grpc_standard_client.py", "unary", address,
                                      "/driver.DriverService/HealthCheck"});
    EXPECT_EQ(call.Wait(seconds(20)), 0) << call.Output();
    // The driver is stopped before its output is searched, so lines written late in the run are
    // included.
    driver.Signal(SIGTERM);
    EXPECT_EQ(driver.Wait(seconds(30)), 0) << driver.Output();

    std::vector<std::string> lines;
    std::istringstream in(driver.Output());
    for (std::string line; std::getline(in, line);) {
      if (line.find("msg=access") != std::string::npos) lines.push_back(line);
    }
    if (!c.logged) {
      EXPECT_TRUE(lines.empty()) << driver.Output();
      continue;
    }
    // Exactly two, so a line logged twice fails as well. The HTTP request was answered before the
    // gRPC client started, so its line is expected first.
    ASSERT_EQ(lines.size(), 2u) << driver.Output();
    // Duration and trace id differ from run to run, so their keys alone are looked for.
    for (const char* field : {"kind=http", "method=GET", "route=unmatched", "status=401",
                              "code=401", "durationMs=", "traceId="}) {
      EXPECT_NE(lines[0].find(field), std::string::npos) << field << ": " << lines[0];
    }
    for (const char* field :
         {"kind=grpc", "HealthCheck", "status=", "durationMs=", "traceId=", "projectId=default"}) {
      EXPECT_NE(lines[1].find(field), std::string::npos) << field << ": " << lines[1];
    }
  }
}

// Skips where systemd-analyze is in neither place. Otherwise the script gets the built driver as
// its argument, and its exit code decides.
TEST(OperationsE2E, TheUnitFileVerifies) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0 &&
      ::access("/bin/systemd-analyze", X_OK) != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  Process verify("/bin/bash", {SOURCE_DIR "/deploy/systemd/verify.sh", DRIVER_BINARY});
  EXPECT_EQ(verify.Wait(seconds(30)), 0) << verify.Output();
}

}  // namespace
}  // namespace zolvex
