#pragma once

// Settings of the gRPC server (Server.GRPC and App.LocaleDir of the configuration), as plain values
// so that this module does not depend on the configuration record.

#include <chrono>
#include <string>

namespace zolvex::grpcsrv {

struct GrpcServerOptions {
  std::string host;   // empty: every interface
  int port = 0;       // 0: a free port, read back with Server::Port()
  int timeout_s = 0;  // time limit of a unary call in seconds; 0: none
  int limit_mib = 0;  // largest message received and sent, MiB; 0: 100
  // Directory of message bundles ("<language tag>.yaml"). Errors of unary calls are translated into
  // answers only when it exists.
  std::string locale_dir;
  // How long Stop() lets calls in flight finish before cancelling them.
  std::chrono::milliseconds shutdown_grace{5000};
};

// "host:port", the host in square brackets when it contains ':'; every interface for an empty host.
std::string ListenAddress(const std::string& host, int port);

// The message limit in bytes for `limit_mib` (0 means 100 MiB).
int MessageLimitBytes(int limit_mib);

}  // namespace zolvex::grpcsrv
