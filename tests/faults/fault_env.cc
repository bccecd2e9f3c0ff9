/*
 * Runs the surroundings of the service under test as child processes on loopback ports, puts a
 * numbered command load on the service, and checks what the commands left behind. A private server
 * picks its ports when it is constructed, so they can go into the configuration before it starts
 * and stay the same over a stop and start. The platform fixture, the service's YAML and the
 * commands sent share names, a key pair and a signing key, and have to be changed together. The
 * sequence number in a command's parameters ties its answer to the records later read from the
 * service and the platform.
 */
#include "tests/faults/fault_env.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <set>

#include "http/testing/client.h"
#include "tests/e2e/service.h"

namespace zolvex::faults {

using nlohmann::json;

namespace {

using testing::kSigningKey;
// initdb, postgres and pg_isready are all run from here: a data directory can be opened only by a
// server of the major version that initialised it.
constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin";

// Runs a short command to its end (bounded); its exit status.
int RunToEnd(const std::string& program, const std::vector<std::string>& args,
             std::string* output = nullptr, seconds limit = seconds(60)) {
  // A program that yields no status within the limit gives -1000, outside the 0 to 255 of an
  // ordinary exit, so callers testing for 0 treat a time-out as a failure. The output is handed
  // over in both cases, which lets Init print what initdb said.
  testing::Process p(program, args);
  auto status = p.Wait(limit);
  if (output != nullptr) *output = p.Output();
  return status.value_or(-1000);
}

}  // namespace

// Binding to port 0 makes the kernel choose an unused port, and getsockname reads back which one.
// The socket is closed before returning because the server that gets the number has to bind it
// itself.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// Tells only that something accepts connections on the loopback port; whether it can already serve
// requests is a stricter question, which etcd and PostgreSQL answer with their own client tools.
// With no listener the connect is refused at once, so this is cheap to poll.
bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Null entries are skipped, so a caller can pass its whole set of processes, started or not.
void Pump(const std::vector<testing::Process*>& processes) {
  for (testing::Process* p : processes) {
    if (p != nullptr) p->Drain();
  }
}

// Drains the children before each check, so a condition that searches their output sees the latest
// of it. The condition is tested before the clock, hence at least once even with a limit of zero.
// The wait can overrun the limit by one 50 ms sleep plus the time the condition itself takes.
bool Await(const std::vector<testing::Process*>& processes, const std::function<bool()>& done,
           milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (true) {
    Pump(processes);
    if (done()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
}

// ---- servers ----------------------------------------------------------------------------------

bool PrivateServer::Start() {
  // Launch, Ready and StopSignal come from the concrete server; this part only orders them. On
  // false the process is still held in process_, so Stop can end it. A later Start replaces
  // process_ with a new child on the same ports.
  process_ = Launch();
  return Await(
      {process_.get()}, [&] { return Ready(); }, seconds(30));
}

// Does nothing before the first Start. The server gets 20 s to end by its own stop signal and is
// then killed, so a stuck one costs at most about 25 s. Waiting for the end matters: a following
// Start needs the port, and WipeData the data directory, to be out of use.
void PrivateServer::Stop() {
  if (!process_) return;
  process_->Signal(StopSignal());
  if (!process_->Wait(seconds(20))) {
    process_->Signal(SIGKILL);
    (void)process_->Wait(seconds(5));
  }
}

PrivateRedis::PrivateRedis(const std::filesystem::path& dir) : dir_(dir), port_(FreePort()) {
  std::filesystem::create_directories(dir_);
}

// Snapshots and the append-only file are both off, so a restarted Redis comes back empty. It stays
// in the foreground because Stop signals the child started here; a daemon would have forked away
// from it.
std::unique_ptr<testing::Process> PrivateRedis::Launch() {
  return std::make_unique<testing::Process>(
      "/usr/bin/redis-server",
      std::vector<std::string>{"--bind", "127.0.0.1", "--port", std::to_string(port_), "--dir",
                               dir_.string(), "--save", "", "--appendonly", "no", "--daemonize",
                               "no"});
}

bool PrivateRedis::Ready() { return Listening(port_); }

PrivateEtcd::PrivateEtcd(const std::filesystem::path& dir)
    : dir_(dir), client_port_(FreePort()), peer_port_(FreePort()) {}

// A cluster of one member: the name in --initial-cluster must equal --name, and its URL the
// advertised peer URL, or etcd refuses to start. The initial-cluster settings count only while the
// data directory is empty, so a plain restart keeps the keys and a start after WipeData forms a
// new, empty cluster.
std::unique_ptr<testing::Process> PrivateEtcd::Launch() {
  const std::string peer = "http://127.0.0.1:" + std::to_string(peer_port_);
  const std::string client = "http://127.0.0.1:" + std::to_string(client_port_);
  return std::make_unique<testing::Process>(
      "/usr/bin/etcd",
      std::vector<std::string>{"--name", "faults", "--data-dir", (dir_ / "data").string(),
                               "--listen-client-urls", client, "--advertise-client-urls", client,
                               "--listen-peer-urls", peer, "--initial-advertise-peer-urls", peer,
                               "--initial-cluster", "faults=" + peer, "--initial-cluster-state",
                               "new", "--log-level", "error"});
}

// A completed read is asked for, not just an open port. An empty key list counts as ready, since a
// fresh etcd has no keys.
bool PrivateEtcd::Ready() { return Keys("/").has_value(); }

// To be called between Stop and Start, as a running etcd has these files open. Removing a
// directory that is not there is no error.
void PrivateEtcd::WipeData() { std::filesystem::remove_all(dir_ / "data"); }

// An empty list means that etcd answered and has no such keys; nullopt means that it could not be
// asked. Callers waiting for a registration have to tell the two apart. The etcdctl time-outs keep
// one call short while etcd is down, so that polling goes on.
std::optional<std::vector<std::string>> PrivateEtcd::Keys(const std::string& prefix) {
  std::string out;
  int status = RunToEnd("/usr/bin/etcdctl",
                        {"--endpoints", Address(), "--dial-timeout", "1s", "--command-timeout",
                         "2s", "get", "--prefix", "--keys-only", prefix},
                        &out, seconds(10));
  if (status != 0) return std::nullopt;
  std::vector<std::string> keys;
  std::size_t at = 0;
  // etcdctl prints an empty line after each key, and empty lines are dropped here. For
  // "/a\n\n/b\n" the first pass takes "/a" and moves to 3, where the line end is at 3 too and
  // nothing is added; the next pass starts at 4 and takes "/b".
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    if (end > at) keys.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  return keys;
}

PrivatePostgres::PrivatePostgres(const std::filesystem::path& dir) : dir_(dir), port_(FreePort()) {}

// Has to succeed once before the first Start, and needs root, as it changes owners and switches
// user. The run directory is made before the chown so that it is covered as well; initdb then
// creates the data directory as postgres. Trust authentication is why ServiceYaml can leave the
// password empty.
bool PrivatePostgres::Init() {
  std::filesystem::create_directories(dir_ / "run");
  // The server runs as postgres: it must own its directories.
  if (RunToEnd("/usr/bin/chown", {"-R", "postgres:postgres", dir_.string()}) != 0) return false;
  std::string out;
  int status =
      RunToEnd("/usr/bin/setpriv",
               {"--reuid=postgres", "--regid=postgres", "--clear-groups", "--",
                std::string(kPgBin) + "/initdb", "-D", (dir_ / "data").string(), "-U", "postgres",
                "-E", "UTF8", "--no-locale", "--auth=trust", "--no-sync", "--no-instructions"},
               &out);
  if (status != 0) fmt::print(stderr, "initdb failed: {}\n", out);
  return status == 0;
}

// PostgreSQL refuses to run as root, hence setpriv, which replaces itself with the server so that
// signals to this child reach postgres. With fsync off, committed rows still survive a stop and
// start of the server, because the written pages stay with the kernel; only a crash of the machine
// could lose them.
std::unique_ptr<testing::Process> PrivatePostgres::Launch() {
  return std::make_unique<testing::Process>(
      "/usr/bin/setpriv",
      std::vector<std::string>{"--reuid=postgres", "--regid=postgres", "--clear-groups", "--",
                               std::string(kPgBin) + "/postgres", "-D", (dir_ / "data").string(),
                               "-p", std::to_string(port_), "-c", "listen_addresses=127.0.0.1",
                               "-c", "unix_socket_directories=" + (dir_ / "run").string(), "-c",
                               "fsync=off", "-c", "full_page_writes=off"});
}

// pg_isready exits with 0 only when the server accepts connections. An open port would be too
// early a sign, since the server already listens while it is still starting up or recovering.
bool PrivatePostgres::Ready() {
  return RunToEnd(std::string(kPgBin) + "/pg_isready",
                  {"-q", "-h", "127.0.0.1", "-p", std::to_string(port_), "-t", "1"}, nullptr,
                  seconds(5)) == 0;
}

// ---- platform, service, driver ----------------------------------------------------------------

std::string PlatformFixture(const std::string& project) {
  // The driver and group named here must be those of the driver process and of the driver
  // instance. "ping" declares no parameters of its own; SendCommand adds the sequence number.
  const json device = {
      {"driver", "simdrv"},
      {"groupId", "g1"},
      {"settings", json::object()},
      {"tags", json::array()},
      {"commands",
       json::array({{{"name", "ping"}, {"tableId", "tanks"}, {"params", json::object()}}})},
      {"events", json::array()}};
  // SendCommand addresses table "tanks", device "t1" and command "ping" literally, so renaming one
  // here makes the load's commands miss their target.
  const json table = {
      {"id", "tanks"},
      {"name", "Tanks"},
      {"properties", {{"name", {{"type", "string"}}}}},
      {"device", device},
      {"devices", json::array({{{"id", "t1"},
                                {"name", "Tank t1"},
                                {"disable", false},
                                {"off", false},
                                {"device", {{"driver", "simdrv"}, {"groupId", "g1"}}}}})}};
  // The key pair and the project must match those ServiceYaml writes under API.
  const json fixture = {{"accessKeys", json::array({{{"ak", "e2e-ak"},
                                                     {"sk", "e2e-sk"},
                                                     {"type", "project"},
                                                     {"projectId", project},
                                                     {"user", "u1"}}})},
                        {"projects", {{project, {{"tables", json::array({table})}}}}}};
  return fixture.dump();
}

std::unique_ptr<testing::Process> StartPlatform(const std::filesystem::path& fixture,
                                                const std::string& etcd, const std::string& tag,
                                                int grpc_port, const std::string& instance_id) {
  // The gRPC port is the caller's choice, so that a restarted platform can come back at the
  // address the service already knows. The signing key is the one ServiceYaml puts under JWTAuth.
  return std::make_unique<testing::Process>(
      PLATFORM_SIM_BINARY,
      std::vector<std::string>{"--fixture", fixture.string(), "--etcd", etcd, "--grpc-port",
                               std::to_string(grpc_port), "--admin-port", "0", "--operations-port",
                               "-1", "--metadata", "e2e=" + tag, "--instance-id", instance_id},
      std::vector<std::string>{std::string("PLATFORM_SIM_SIGNING_KEY=") + kSigningKey});
}

std::string ServiceYaml(const ServiceConfig& c) {
  std::string db;
  // Port 0 stands for no PostgreSQL and selects the SQLite file. Either fragment is indented by
  // two spaces and ends its line, because it is pasted as a child of App between Log and API.
  if (c.postgres_port != 0) {
    db = fmt::format(
        "  DB: {{DBType: postgres, Postgres: {{Host: 127.0.0.1, Port: {}, User: postgres, "
        "Password: \"\", DBName: postgres, SSLMode: disable}}}}\n",
        c.postgres_port);
  } else {
    db = fmt::format("  DB: {{DBType: sqlite3, Sqlite3: {{Path: \"{}\"}}}}\n", c.sqlite_path);
  }
  // Doubled braces come out as single ones; a lone pair takes the next argument. The arguments are
  // matched by position, so a new placeholder needs its value at the same place in the list. The
  // HTTP time-out is passed twice because the gRPC server gets the same limit.
  return fmt::format(
      "App:\n"
      "  ServerName: driver-faults\n"
      "  RunMode: release\n"
      "  Etcd: {{Endpoints: [\"{}\"], DialTimeout: 3}}\n"
      "  Redis: {{Addrs: [\"{}\"], Timeout: 1s}}\n"
      "  JWTAuth: {{Enable: true, SigningKey: {}, Expired: 600, RedisPrefix: \"faults:token:\"}}\n"
      "  Server:\n"
      "    HTTP: {{Host: 127.0.0.1, Port: {}, Timeout: {}}}\n"
      "    GRPC: {{Host: 127.0.0.1, Port: {}, Timeout: {}}}\n"
      "    Admin: {{Host: 127.0.0.1, Port: 0}}\n"
      "  Log: {{Level: 4, Output: file, OutputFile: \"{}\"}}\n"
      "{}"
      "  API:\n"
      "    EtcdConfig: /zolvex-faults/none/api\n"
      "    Type: project\n"
      "    ProjectId: {}\n"
      "    AK: e2e-ak\n"
      "    SK: e2e-sk\n"
      "    Timeout: 10\n"
      "    Metadata: {{e2e: \"{}\"}}\n"
      "Service:\n"
      "  Timeout: 0\n",
      c.etcd, c.redis, kSigningKey, c.http_port, c.http_timeout, c.grpc_port, c.http_timeout,
      c.log_file, db, c.project, c.platform_tag);
}

std::string Token(const std::string& project) { return testing::ProjectToken(project); }

std::unique_ptr<testing::Process> StartDriver(int grpc_port, const std::string& project,
                                              const std::string& instance, const std::string& rule,
                                              int delay_ms) {
  // The instance id is the one the service gave out when the driver instance was created, so that
  // must come first. The driver id has to be the "simdrv" of PlatformFixture.
  return std::make_unique<testing::Process>(
      DRIVER_SIM_BINARY,
      std::vector<std::string>{"--target", "127.0.0.1:" + std::to_string(grpc_port), "--project",
                               project, "--driver-id", "simdrv", "--service-id", instance,
                               "--streams", "start,run", "--heartbeat", "0", "--rule", rule,
                               "--delay", std::to_string(delay_ms), "--quiet"});
}

// ---- load ---------------------------------------------------------------------------------------

Outcome SendCommand(int port, const std::string& project, int seq, seconds limit) {
  // The clock starts before connecting, so the time for the connection counts towards the answer.
  // When connecting or sending fails, status and code keep their initial values and only the times
  // are filled in, so each call still gives one outcome.
  Outcome out;
  out.seq = seq;
  out.sent = Clock::now();
  const json command = {
      {"table", "tanks"}, {"tableData", "t1"}, {"name", "ping"}, {"params", {{"seq", seq}}}};
  http::testing::Client client(limit);
  if (client.Connect("127.0.0.1", port)) {
    auto answer = client.Send({.method = "POST",
                               .target = "/driver/driver/command",
                               .headers = {{"x-request-project", project},
                                           {"Authorization", "Bearer " + Token(project)},
                                           {"Content-Type", "application/json"}},
                               .body = command.dump()});
    if (answer) {
      out.status = answer->status;
      out.body = answer->body;
      // Parsing without exceptions turns a body that is not JSON into a discarded value, which is
      // no object; the code then stays unset instead of ending the load thread.
      json body = json::parse(answer->body, nullptr, false);
      if (answer->status != 200 && body.is_object()) out.code = body.value("code", 0);
    }
  }
  out.answered = Clock::now();
  return out;
}

// The port is a function because it is asked again before each command, which lets the load follow
// a service that changes its port. The load threads call it concurrently, so it must allow that.
Load::Load(std::function<int()> port, std::string project, int threads, int max, seconds duration,
           milliseconds pause)
    : port_(std::move(port)),
      project_(std::move(project)),
      max_(max),
      until_(Clock::now() + duration),
      pause_(pause) {
  // Started in the body, after the members are initialised, since Run uses them at once.
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

Load::~Load() { Stop(); }

// Returns when each thread has finished its current command and the pause after it, so no outcome
// is added afterwards. The joinable check lets a test stop the load itself and the destructor call
// this again.
void Load::Stop() {
  stop_ = true;
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void Load::Run() {
  while (!stop_ && Clock::now() < until_) {
    // Each pass claims a number before sending. With 4 threads and a maximum of 3000, commands 0
    // to 2999 are sent, and each thread ends on drawing 3000 or more, leaving the counter at 3004
    // at most.
    int seq = next_++;
    if (seq >= max_) return;
    Outcome outcome = SendCommand(port_(), project_, seq);
    {
      // The lock covers only the append, not the command, so a slow answer holds up neither the
      // other threads nor a reader. Outcomes are therefore in the order of their answers, not of
      // their numbers.
      std::lock_guard lock(mu_);
      outcomes_.push_back(outcome);
    }
    std::this_thread::sleep_for(pause_);
  }
}

// Returns a copy, so it can be called while the load runs; commands still waiting for an answer
// are not in it.
std::vector<Outcome> Load::Outcomes() {
  std::lock_guard lock(mu_);
  return outcomes_;
}

// Selects by the time of sending: a command sent before `from` is left out even if it was answered
// later. The elements can be moved because the loop runs over a copy of its own.
std::vector<Outcome> Load::SentAfter(Clock::time_point from) {
  std::vector<Outcome> out;
  for (Outcome& o : Outcomes()) {
    if (o.sent >= from) out.push_back(std::move(o));
  }
  return out;
}

// ---- records ------------------------------------------------------------------------------------

std::vector<std::string> MissingRecords(int http_port, int admin_port, const std::string& project,
                                        const std::vector<Outcome>& outcomes) {
  // Takes one snapshot of both sides and does not wait, so a caller expecting records written
  // after the answer has to allow for that. The limit must stay above the number of commands in
  // the project, or those beyond it would be reported as missing.
  std::vector<std::string> missing;
  const json query = {{"limit", 10000}, {"project", {{"command", 1}, {"tableData", 1}}}};
  auto listing = http::testing::Fetch(
      http_port,
      {.method = "GET",
       .target = "/driver/instruct?query=" + testing::UrlEncode(query.dump()),
       .headers = {{"x-request-project", project}, {"Authorization", "Bearer " + Token(project)}}});
  // Without the listing each command would look lost, so the failure itself is reported as the
  // single entry.
  if (!listing || listing->status != 200) {
    return {"the instruct listing failed: " + (listing ? listing->body : listing.error().Text())};
  }
  json instructs = json::parse(listing->body, nullptr, false);
  std::map<int, int> instructs_of;  // seq -> instructs
  std::map<int, int> successes_of;  // seq -> final status lines "成功"
  for (const json& instruct : instructs.is_array() ? instructs : json::array()) {
    const json& params =
        instruct.contains("command") ? instruct["command"].value("params", json()) : json();
    // Instructs without a sequence number did not come from the load and are passed over.
    if (!params.is_object() || !params.contains("seq")) continue;
    int seq = params["seq"].get<int>();
    ++instructs_of[seq];
    for (const json& line : instruct.value("logs", json::array())) {
      if (line.value("status", "") == "成功") ++successes_of[seq];
    }
  }
  std::map<int, int> entries_of;  // seq -> operation-log entries
  auto state = http::testing::Fetch(admin_port, {.method = "GET", .target = "/admin/state"});
  // Stays empty when the platform's state cannot be read; each command answered 200 is then
  // reported with 0 log entries.
  json logs = json::array();
  if (state && state->status == 200) {
    json all = json::parse(state->body, nullptr, false);
    if (all.is_object() && all.contains(project)) logs = all[project].value("logs", json::array());
  }
  for (const json& entry : logs) {
    const json& data = entry.value("data", json());
    if (data.is_object() && data.contains("params") && data["params"].contains("seq")) {
      ++entries_of[data["params"]["seq"].get<int>()];
    }
  }
  // Exactly one of each record is required, so duplicates are reported as well as gaps. Looking up
  // a number that was not seen gives 0: a command 7 with its instruct and success line but no
  // entry yields just "seq 7: 0 log entries". Commands not answered 200 carry no promise here and
  // are skipped.
  for (const Outcome& o : outcomes) {
    if (o.status != 200) continue;
    if (instructs_of[o.seq] != 1) {
      missing.push_back(fmt::format("seq {}: {} instructs", o.seq, instructs_of[o.seq]));
    }
    if (successes_of[o.seq] != 1) {
      missing.push_back(fmt::format("seq {}: {} final status lines", o.seq, successes_of[o.seq]));
    }
    if (entries_of[o.seq] != 1) {
      missing.push_back(fmt::format("seq {}: {} log entries", o.seq, entries_of[o.seq]));
    }
  }
  return missing;
}

// Groups by status and code: two commands refused with 503 and code 100010003 show as
// "503/100010003x2". The groups are sorted as text, and an empty list gives "0 commands, slowest
// 0.00 s:".
std::string Summary(const std::vector<Outcome>& outcomes) {
  std::map<std::string, int> counts;
  double slowest = 0;
  for (const Outcome& o : outcomes) {
    ++counts[fmt::format("{}/{}", o.status, o.code)];
    slowest = std::max(slowest, o.Seconds());
  }
  std::string out = fmt::format("{} commands, slowest {:.2f} s:", outcomes.size(), slowest);
  for (const auto& [key, n] : counts) out += fmt::format(" {}x{}", key, n);
  return out;
}

}  // namespace zolvex::faults
