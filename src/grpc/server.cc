#include "grpc/server.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>

#include <climits>
#include <mutex>

namespace zolvex::grpcsrv {
namespace {

// Keep-alive: the server pings an idle connection every 30 s and drops it when the ping is not
// answered within 10 s, calls or no calls, so that a driver whose host vanished (no FIN, no RST)
// loses its streams within about 40 s and is unregistered. Drivers may ping us too, as often as
// every 10 s, also without calls, without being told "too many pings". The server keeps pinging a
// connection that carries no data (open streams with nothing to say), which gRPC stops after two
// pings by default.
constexpr int kKeepAliveTimeMs = 30'000;
constexpr int kKeepAliveTimeoutMs = 10'000;
constexpr int kMinClientPingIntervalMs = 10'000;

}  // namespace

std::string ListenAddress(const std::string& host, int port) {
  if (host.empty()) return "0.0.0.0:" + std::to_string(port);
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

int MessageLimitBytes(int limit_mib) {
  constexpr long long kMiB = 1024 * 1024;
  long long mib = limit_mib <= 0 ? 100 : limit_mib;
  return static_cast<int>(std::min<long long>(mib * kMiB, INT_MAX));
}

struct Server::Impl {
  std::unique_ptr<grpc::Server> server;
  std::chrono::milliseconds grace;
  std::once_flag stopped;
};

Result<std::unique_ptr<Server>> Server::Create(const GrpcServerOptions& options,
                                               const std::vector<grpc::Service*>& services) {
  grpc::ServerBuilder builder;
  int port = 0;
  std::string address = ListenAddress(options.host, options.port);
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  int limit = MessageLimitBytes(options.limit_mib);
  builder.SetMaxReceiveMessageSize(limit);
  builder.SetMaxSendMessageSize(limit);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepAliveTimeMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepAliveTimeoutMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                             kMinClientPingIntervalMs);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  for (grpc::Service* service : services) builder.RegisterService(service);

  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    if (server) server->Shutdown();
    return Fail(Errorf("gRPC服务无法监听 {}", address));
  }
  auto impl = std::make_unique<Impl>();
  impl->server = std::move(server);
  impl->grace = options.shutdown_grace;
  return std::unique_ptr<Server>(new Server(std::move(impl), port));
}

Server::Server(std::unique_ptr<Impl> impl, int port) : impl_(std::move(impl)), port_(port) {}

Server::~Server() { Stop(); }

void Server::Stop() {
  std::call_once(impl_->stopped, [this] {
    impl_->server->Shutdown(std::chrono::system_clock::now() + impl_->grace);
    impl_->server->Wait();
  });
}

}  // namespace zolvex::grpcsrv
