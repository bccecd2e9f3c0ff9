#include "grpc/server.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "grpc/standard_services.h"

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

std::size_t UnaryLimitBytes(int limit_mib) {
  constexpr std::size_t kMiB = 1024 * 1024;
  return static_cast<std::size_t>(limit_mib <= 0 ? 4 : limit_mib) * kMiB;
}

namespace {

Result<std::string> ReadPem(const std::string& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("gRPC TLS: cannot read the {} file {}", what, path));
  std::ostringstream text;
  text << in.rdbuf();
  if (text.str().empty()) return Fail(Errorf("gRPC TLS: the {} file {} is empty", what, path));
  return text.str();
}

// Plain transport, or TLS from the PEM files of the options (asking every peer for a certificate
// signed by the client CA when one is given).
Result<std::shared_ptr<grpc::ServerCredentials>> Credentials(const GrpcServerOptions& options) {
  if (options.tls_cert_file.empty()) {
    if (!options.tls_key_file.empty() || !options.tls_client_ca_file.empty()) {
      return Fail(Error("gRPC TLS: a key or client CA file is set without a certificate file"));
    }
    return grpc::InsecureServerCredentials();
  }
  if (options.tls_key_file.empty()) return Fail(Error("gRPC TLS: the key file is not set"));
  auto cert = ReadPem(options.tls_cert_file, "certificate");
  if (!cert) return Fail(cert.error());
  auto key = ReadPem(options.tls_key_file, "key");
  if (!key) return Fail(key.error());
  grpc::SslServerCredentialsOptions ssl(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  ssl.pem_key_cert_pairs.push_back({std::move(*key), std::move(*cert)});
  if (!options.tls_client_ca_file.empty()) {
    auto ca = ReadPem(options.tls_client_ca_file, "client CA");
    if (!ca) return Fail(ca.error());
    ssl.pem_root_certs = std::move(*ca);
    ssl.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
  }
  return grpc::SslServerCredentials(ssl);
}

// Why `host`:`port` cannot be listened on, asked of the system with a socket of our own (gRPC does
// not tell): "Address already in use" for a port served by another process.
std::string ListenFailure(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc =
          ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
      rc != 0) {
    return ::gai_strerror(rc);
  }
  std::string reason = "cannot listen";
  int fd = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (fd < 0) {
    reason = std::strerror(errno);
  } else {
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) reason = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return reason;
}

}  // namespace

struct Server::Impl {
  std::unique_ptr<grpc::Server> server;
  std::chrono::milliseconds grace;
  std::once_flag stopped;
};

Result<std::unique_ptr<Server>> Server::Create(const GrpcServerOptions& options,
                                               const std::vector<grpc::Service*>& services) {
  auto credentials = Credentials(options);
  if (!credentials) return Fail(credentials.error());
  grpc::ServerBuilder builder;
  int port = 0;
  std::string address = ListenAddress(options.host, options.port);
  builder.AddListeningPort(address, *credentials, &port);
  // A port another process serves must fail here, not be shared with it (drivers would be split
  // between the two processes).
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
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
  AddStandardServices(builder, options);

  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    if (server) server->Shutdown();
    return Fail(
        Errorf("监听gRPC地址 {} 失败: {}", address, ListenFailure(options.host, options.port)));
  }
  auto impl = std::make_unique<Impl>();
  impl->server = std::move(server);
  impl->grace = options.shutdown_grace;
  return std::unique_ptr<Server>(new Server(std::move(impl), port));
}

Server::Server(std::unique_ptr<Impl> impl, int port) : impl_(std::move(impl)), port_(port) {}

Server::~Server() { Stop(); }

void Server::NotServing() { MarkNotServing(*impl_->server); }

void Server::Stop() {
  std::call_once(impl_->stopped, [this] {
    impl_->server->Shutdown(std::chrono::system_clock::now() + impl_->grace);
    impl_->server->Wait();
  });
}

}  // namespace zolvex::grpcsrv
