#pragma once

// driver.DriverService on the callback API. Each method is served by the handler given for it in
// DriverHandlers; a method without one answers UNIMPLEMENTED "<Method> is not available yet".
// Unary handlers run through the UnaryChain; stream handlers make the stream's reactor and pass no
// middleware.
//
// Pulls in gRPC and the generated code: for the wiring and the .cc files of the driver link only.

#include <functional>
#include <string_view>

#include "driver/driver.grpc.pb.h"
#include "grpc/unary_impl.h"

namespace zolvex::link {

// The generated messages (package "driver"), also where the business module zolvex::driver is
// declared before this header.
namespace driver = ::driver;

// Makes the reactor of one stream call; the reactor owns itself (deletes itself in OnDone).
// `In` is what the driver sends, `Out` what the service sends.
template <class In, class Out>
using StreamMethod = std::function<grpc::ServerBidiReactor<In, Out>*(grpc::CallbackServerContext*)>;

// The service's methods. Set before the server starts; read-only afterwards.
struct DriverHandlers {
  // Called by drivers.
  grpcsrv::UnaryMethod<driver::HealthCheckRequest, driver::HealthCheckResponse> health_check;
  grpcsrv::UnaryMethod<driver::Request, driver::Response> event;
  grpcsrv::UnaryMethod<driver::Request, driver::Response> command_log;
  grpcsrv::UnaryMethod<driver::Request, driver::Response> update_table_data;
  grpcsrv::UnaryMethod<driver::TableDataRequest, driver::Response> find_table_data;
  StreamMethod<driver::SchemaResult, driver::SchemaRequest> schema_stream;
  StreamMethod<driver::StartResult, driver::StartRequest> start_stream;
  StreamMethod<driver::RunResult, driver::RunRequest> run_stream;
  StreamMethod<driver::RunResult, driver::RunRequest> write_tag_stream;
  StreamMethod<driver::BatchRunResult, driver::BatchRunRequest> batch_run_stream;
  StreamMethod<driver::Debug, driver::Debug> debug_stream;
  StreamMethod<driver::HttpProxyResult, driver::HttpProxyRequest> http_proxy_stream;
  // Called by platform services.
  grpcsrv::UnaryMethod<::api::CreateRequest, ::api::Response> batch_command;
  grpcsrv::UnaryMethod<::api::UpdateRequest, ::api::Response> change_command;
  grpcsrv::UnaryMethod<driver::ClientHttpProxyRequest, ::api::Response> http_proxy;
};

// The full name of a method of the service, "/driver.DriverService/<name>".
std::string DriverMethod(std::string_view name);

class DriverGrpcService final : public driver::DriverService::CallbackService {
 public:
  // `chain` must outlive the service.
  DriverGrpcService(const grpcsrv::UnaryChain& chain, DriverHandlers handlers);

  grpc::ServerUnaryReactor* HealthCheck(grpc::CallbackServerContext* context,
                                        const driver::HealthCheckRequest* request,
                                        driver::HealthCheckResponse* response) override;
  grpc::ServerUnaryReactor* Event(grpc::CallbackServerContext* context,
                                  const driver::Request* request,
                                  driver::Response* response) override;
  grpc::ServerUnaryReactor* CommandLog(grpc::CallbackServerContext* context,
                                       const driver::Request* request,
                                       driver::Response* response) override;
  grpc::ServerUnaryReactor* UpdateTableData(grpc::CallbackServerContext* context,
                                            const driver::Request* request,
                                            driver::Response* response) override;
  grpc::ServerUnaryReactor* FindTableData(grpc::CallbackServerContext* context,
                                          const driver::TableDataRequest* request,
                                          driver::Response* response) override;

  grpc::ServerBidiReactor<driver::SchemaResult, driver::SchemaRequest>* SchemaStream(
      grpc::CallbackServerContext* context) override;
  grpc::ServerBidiReactor<driver::StartResult, driver::StartRequest>* StartStream(
      grpc::CallbackServerContext* context) override;
  grpc::ServerBidiReactor<driver::RunResult, driver::RunRequest>* RunStream(
      grpc::CallbackServerContext* context) override;
  grpc::ServerBidiReactor<driver::RunResult, driver::RunRequest>* WriteTagStream(
      grpc::CallbackServerContext* context) override;
  grpc::ServerBidiReactor<driver::BatchRunResult, driver::BatchRunRequest>* BatchRunStream(
      grpc::CallbackServerContext* context) override;
  grpc::ServerBidiReactor<driver::Debug, driver::Debug>* DebugStream(
      grpc::CallbackServerContext* context) override;
  grpc::ServerBidiReactor<driver::HttpProxyResult, driver::HttpProxyRequest>* HttpProxyStream(
      grpc::CallbackServerContext* context) override;

  grpc::ServerUnaryReactor* BatchCommand(grpc::CallbackServerContext* context,
                                         const ::api::CreateRequest* request,
                                         ::api::Response* response) override;
  grpc::ServerUnaryReactor* ChangeCommand(grpc::CallbackServerContext* context,
                                          const ::api::UpdateRequest* request,
                                          ::api::Response* response) override;
  grpc::ServerUnaryReactor* HttpProxy(grpc::CallbackServerContext* context,
                                      const driver::ClientHttpProxyRequest* request,
                                      ::api::Response* response) override;

 private:
  template <class Req, class Resp>
  grpc::ServerUnaryReactor* Unary(grpc::CallbackServerContext* context, std::string_view name,
                                  const grpcsrv::UnaryMethod<Req, Resp>& method, const Req* request,
                                  Resp* response);
  template <class In, class Out>
  grpc::ServerBidiReactor<In, Out>* Stream(grpc::CallbackServerContext* context,
                                           std::string_view name,
                                           const StreamMethod<In, Out>& method);

  const grpcsrv::UnaryChain& chain_;
  const DriverHandlers handlers_;
};

}  // namespace zolvex::link
