#pragma once

// Settings of the gRPC server (Server.GRPC and App.LocaleDir of the configuration), as plain values
// so that this module does not depend on the configuration record.

#include <chrono>
#include <cstddef>
#include <string>

namespace zolvex::grpcsrv {

struct GrpcServerOptions {
  std::string host;         // empty: every interface
  int port = 0;             // 0: a free port, read back with Server::Port()
  int timeout_s = 0;        // time limit of a unary call in seconds; 0: none
  int limit_mib = 0;        // largest message received and sent, MiB; 0: 100 (what streams need)
  int unary_limit_mib = 4;  // largest request of a unary call, MiB; 0 or less: 4
  // TLS: on when cert_file is set (PEM files). With client_ca_file every peer must present a
  // certificate signed by one of those CAs.
  std::string tls_cert_file;
  std::string tls_key_file;
  std::string tls_client_ca_file;
  // Directory of message bundles ("<language tag>.yaml"). Errors of unary calls are translated into
  // answers only when it exists.
  std::string locale_dir;
  // How long Stop() lets calls in flight finish before cancelling them.
  std::chrono::milliseconds shutdown_grace{5000};
  // The standard grpc.health.v1.Health service (SERVING until Server::NotServing) and server
  // reflection (grpc.reflection.v1alpha).
  bool health = true;
  bool reflection = false;
};

// "host:port", the host in square brackets when it contains ':'; every interface for an empty host.
std::string ListenAddress(const std::string& host, int port);

// The message limit in bytes for `limit_mib` (0 means 100 MiB).
int MessageLimitBytes(int limit_mib);
// The unary request limit in bytes for `limit_mib` (0 or less means 4 MiB).
std::size_t UnaryLimitBytes(int limit_mib);

}  // namespace zolvex::grpcsrv
