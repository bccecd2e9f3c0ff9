#pragma once

// The gRPC server of the service: plain transport, or TLS with optional client certificates, on
// ListenAddress(host, port), the message limit in both directions, keep-alive pings so that the
// streams of a vanished peer end. Services use the callback API; their unary methods run through a
// UnaryChain.

#include <memory>
#include <vector>

#include "common/error.h"
#include "grpc/options.h"

namespace grpc {
class Service;
}  // namespace grpc

namespace zolvex::grpcsrv {

class Server {
 public:
  // Registers `services` (which must outlive the server) and starts listening. Fails when the
  // address cannot be bound or a TLS file cannot be read.
  static Result<std::unique_ptr<Server>> Create(const GrpcServerOptions& options,
                                                const std::vector<grpc::Service*>& services);
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port the server listens on (the chosen one when options.port was 0).
  int Port() const { return port_; }

  // From now on the health service answers NOT_SERVING, for every service name; calls go on.
  void NotServing();

  // Refuses new calls, lets calls in flight finish within options.shutdown_grace, then cancels the
  // rest (open streams included) and waits until every reactor is done. Idempotent. Blocks: never
  // call it from a Runtime thread, and keep the Runtime running until it returns (unary calls
  // finish from there).
  void Stop();

 private:
  struct Impl;
  Server(std::unique_ptr<Impl> impl, int port);

  std::unique_ptr<Impl> impl_;
  int port_;
};

}  // namespace zolvex::grpcsrv
