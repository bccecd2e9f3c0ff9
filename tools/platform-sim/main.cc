// platform-sim: a stand-in for the platform's core, tenant, flow and flow-engine services, served
// from a JSON fixture and registered in etcd, and for the operations service over HTTP. See
// docs/platform-contract.md.

#include <signal.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "platform-sim/sim.h"

namespace {

// The development signing key of configs/config.yaml: tokens the stand-in issues pass the
// service's token check under `make run`.
constexpr const char* kDevSigningKey = "zolvex-development-signing-key-change-me";

// This type is what the language lets a signal handler write and normal code read; a plain int
// could be cached by the polling loop.
volatile std::sig_atomic_t g_stop = 0;

// A variable set to the empty string counts as unset. PLATFORM_SIM_ETCD="" therefore still gives
// the default endpoint; running without etcd takes an empty --etcd.
std::string EnvOr(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::move(fallback);
}

// Returns false, leaving `text` as it was, when the file cannot be opened. An empty file is a
// success with empty text.
bool ReadFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  text = content.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using zolvex::platform_sim::Options;
  CLI::App app{
      "platform-sim: stand-in for the platform's core, tenant, flow and flow-engine "
      "services and its operations service (test and development tool)"};
  Options options;
  std::string fixture_path = "configs/platform-fixture.json";
  std::string etcd = EnvOr("PLATFORM_SIM_ETCD", "127.0.0.1:12379");
  std::vector<std::string> metadata;
  // The options hold durations while the command line takes plain numbers. The defaults are read
  // out into ints here, and the parsed values are written back after the parse.
  int ttl = static_cast<int>(options.token_ttl.count());
  bool no_token_check = false;
  std::string operations_key_path = "configs/operation-dev.pub.pem";
  int stage_ms = static_cast<int>(options.install_stage_time.count());
  // These defaults must be set before the options are declared: capture_default_str copies the
  // value a variable has at that moment into the help text.
  options.grpc_port = 10090;
  options.admin_port = 10091;
  options.operations_port = 10088;
  options.signing_key = EnvOr("PLATFORM_SIM_SIGNING_KEY", kDevSigningKey);

  app.add_option("-f,--fixture", fixture_path, "JSON fixture file")->capture_default_str();
  app.add_option("--host", options.host, "address both servers listen on")->capture_default_str();
  app.add_option("--advertise-host", options.advertise_host,
                 "host written into the registry (default: --host)");
  app.add_option("--grpc-port", options.grpc_port, "gRPC port (0: a free one)")
      ->capture_default_str();
  app.add_option("--admin-port", options.admin_port, "HTTP admin port (0: a free one, -1: none)")
      ->capture_default_str();
  app.add_option("--etcd", etcd,
                 "etcd endpoints, comma-separated; empty: not registered (env PLATFORM_SIM_ETCD)")
      ->capture_default_str();
  app.add_option("--registry-root", options.registry_root, "root of the registry keys")
      ->capture_default_str();
  app.add_option("--service", options.services, "registry names to register under")
      ->capture_default_str();
  app.add_option("--metadata", metadata, "registry metadata key=value (repeatable)");
  app.add_option("--instance-id", options.instance_id, "registry instance id (default: new UUID)");
  app.add_option("--signing-method", options.signing_method, "HS256, HS384 or HS512")
      ->capture_default_str();
  app.add_option("--token-ttl", ttl, "lifetime of issued tokens in seconds")->capture_default_str();
  app.add_flag("--no-token-check", no_token_check, "accept calls without a valid token");
  app.add_option("--operations-port", options.operations_port,
                 "HTTP port of the operations service (0: a free one, -1: none)")
      ->capture_default_str();
  app.add_option("--operations-public-key", operations_key_path,
                 "PEM file of the RSA public key the operations-service request signatures are "
                 "checked with")
      ->capture_default_str();
  app.add_option("--install-stage-ms", stage_ms,
                 "milliseconds each stage (download, install, run) of an installation takes")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.footer(
      "The signing key comes from the environment variable PLATFORM_SIM_SIGNING_KEY (default: the "
      "development key of configs/config.yaml).\nAdmin endpoint: GET /admin/health, GET "
      "/admin/calls[?method=...], DELETE /admin/calls, POST /admin/faults, DELETE /admin/faults, "
      "GET /admin/token?user=...[&project=...], GET /admin/state.\nOperations service (every "
      "request signed: query plainText and signature): GET /api/backend/driver?projectId=..., "
      "POST /api/backend/driver/install, GET /api/backend/installInfo/{id}, GET "
      "/api/backend/service, DELETE /api/backend/driver/{container}. Its data is the fixture's "
      "\"operations\" section.");
  // The macro returns from main on a bad command line and also after --help, so nothing below runs
  // in either case.
  CLI11_PARSE(app, argc, argv);

  options.token_ttl = std::chrono::seconds(ttl);
  options.install_stage_time = std::chrono::milliseconds(stage_ms);
  // The key file is needed just when the operations service is on. With --operations-port -1 it is
  // not opened, so it may be missing; port 0 still needs it.
  if (options.operations_port >= 0 &&
      !ReadFile(operations_key_path, options.operations_public_key)) {
    std::fprintf(stderr, "--operations-public-key %s: cannot be read\n",
                 operations_key_path.c_str());
    return 1;
  }
  options.check_tokens = !no_token_check;
  for (const auto& item : metadata) {
    // The split is at the first '=', so "a=b=c" gives key "a" and value "b=c". A key given twice
    // keeps its last value.
    const auto eq = item.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "--metadata %s: expected key=value\n", item.c_str());
      return 2;
    }
    options.metadata[item.substr(0, eq)] = item.substr(eq + 1);
  }
  // Cuts the list at its commas and drops empty pieces: "a,,b," gives "a" and "b". An empty string
  // skips the loop and leaves no endpoints, which means the instance is not registered.
  std::string rest = etcd;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string endpoint = rest.substr(0, comma);
    if (!endpoint.empty()) options.etcd_endpoints.push_back(endpoint);
    // Without a comma the piece above was the whole rest, since substr clamps npos to the end.
    // Clearing `rest` then ends the loop; npos + 1 would wrap to 0 and repeat the same piece for
    // ever.
    rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
  }
  // The fixture is loaded after the command line has been checked, and a failure ends the program
  // before any port is opened.
  auto fixture = zolvex::platform_sim::LoadFixture(fixture_path);
  if (!fixture) {
    std::fprintf(stderr, "%s\n", fixture.error().Text().c_str());
    return 1;
  }
  options.fixture = std::move(*fixture);

  // `options` is moved from here on, so the log line below asks the running instance for its
  // values. That also shows the real port where 0 was asked for.
  auto sim = zolvex::platform_sim::Sim::Start(std::move(options));
  if (!sim) {
    std::fprintf(stderr, "%s\n", sim.error().Text().c_str());
    return 1;
  }
  zolvex::log::Info(zolvex::Ctx().With("module", "platform-sim"),
                    "platform-sim serving gRPC on port {}, admin on port {}, operations service on "
                    "port {}, instance {}",
                    (*sim)->GrpcPort(), (*sim)->AdminPort(), (*sim)->OperationsPort(),
                    (*sim)->InstanceId());
  // A flag polled here rather than sigwait: threads started before main (by libraries) would not
  // have the signals blocked.
  struct sigaction action = {};
  // The handler does nothing but set the flag, because very little may be called from a signal
  // handler. The loop below sees it within about 100 ms, and the shutdown runs on the main thread.
  action.sa_handler = [](int) { g_stop = 1; };
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGQUIT, &action, nullptr);
  while (g_stop == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  zolvex::log::Info(zolvex::Ctx().With("module", "platform-sim"), "platform-sim stopping");
  // Destroys the Sim here, after the stopping message and before main returns, rather than leaving
  // it to the end of the scope.
  sim->reset();
  return 0;
}
