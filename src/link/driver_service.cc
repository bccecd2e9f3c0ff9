/*
 * Connects the generated gRPC service to a table of handlers. Each override passes its call, its
 * method name and its handler to one of two helpers: Unary, which starts the handler through the
 * middleware chain, or Stream, which asks the handler for a reactor. Both helpers test for an
 * empty handler first and end such a call with UNIMPLEMENTED, so the service can run with part of
 * its methods wired. The chain and the handler table are set in the constructor and shared by all
 * calls.
 */
#include "link/driver_service.h"

#include <fmt/format.h>

namespace zolvex::link {
namespace {

// The shared refusal for unary and stream methods; for "RunStream" the text is "RunStream is not
// available yet".
grpc::Status NotAvailable(std::string_view name) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                      fmt::format("{} is not available yet", name));
}

// Ends a stream at once with a status.
template <class In, class Out>
class RejectedStream final : public grpc::ServerBidiReactor<In, Out> {
 public:
  // Finish is called before gRPC has seen the reactor. The library holds the operation back and
  // carries it out once the reactor has been returned from the method.
  explicit RejectedStream(const grpc::Status& status) { this->Finish(status); }
  // OnDone is the last callback gRPC makes on a reactor, so the object can go here. It must
  // therefore be created with new.
  void OnDone() override { delete this; }
};

}  // namespace

// DriverMethod("Event") gives "/driver.DriverService/Event", the form in which gRPC names a method
// on the wire.
std::string DriverMethod(std::string_view name) {
  return fmt::format("/driver.DriverService/{}", name);
}

// Only a reference to the chain is kept, while the handlers are moved into a const member, so
// concurrent calls can read them without a lock.
DriverGrpcService::DriverGrpcService(const grpcsrv::UnaryChain& chain, DriverHandlers handlers)
    : chain_(chain), handlers_(std::move(handlers)) {}

// The template is defined in this source file because its callers are all here. Req and Resp are
// deduced from the handler and the message pointers, so a handler wired to a method with other
// message types does not compile.
template <class Req, class Resp>
grpc::ServerUnaryReactor* DriverGrpcService::Unary(grpc::CallbackServerContext* context,
                                                   std::string_view name,
                                                   const grpcsrv::UnaryMethod<Req, Resp>& method,
                                                   const Req* request, Resp* response) {
  // Calling an empty std::function would throw, so the missing handler has to be caught before the
  // chain is started.
  if (!method) {
    // The default reactor belongs to the call context, so unlike RejectedStream it needs no
    // cleanup of its own.
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(NotAvailable(name));
    return reactor;
  }
  return grpcsrv::StartUnary<Req, Resp>(chain_, context, DriverMethod(name), request, response,
                                        method);
}

// The handler gets just the call context, without the method name, so anything it needs to know
// about the caller has to come from there.
template <class In, class Out>
grpc::ServerBidiReactor<In, Out>* DriverGrpcService::Stream(grpc::CallbackServerContext* context,
                                                            std::string_view name,
                                                            const StreamMethod<In, Out>& method) {
  // A stream method must return a reactor even to refuse the call, hence an object whose whole job
  // is to finish.
  if (!method) return new RejectedStream<In, Out>(NotAvailable(name));
  return method(context);
}

grpc::ServerUnaryReactor* DriverGrpcService::HealthCheck(grpc::CallbackServerContext* context,
                                                         const driver::HealthCheckRequest* request,
                                                         driver::HealthCheckResponse* response) {
  // The name must match the method in the service definition: it ends up in the refusal text and
  // in the full method name given to the chain.
  return Unary(context, "HealthCheck", handlers_.health_check, request, response);
}

grpc::ServerUnaryReactor* DriverGrpcService::Event(grpc::CallbackServerContext* context,
                                                   const driver::Request* request,
                                                   driver::Response* response) {
  return Unary(context, "Event", handlers_.event, request, response);
}

grpc::ServerUnaryReactor* DriverGrpcService::CommandLog(grpc::CallbackServerContext* context,
                                                        const driver::Request* request,
                                                        driver::Response* response) {
  return Unary(context, "CommandLog", handlers_.command_log, request, response);
}

grpc::ServerUnaryReactor* DriverGrpcService::UpdateTableData(grpc::CallbackServerContext* context,
                                                             const driver::Request* request,
                                                             driver::Response* response) {
  return Unary(context, "UpdateTableData", handlers_.update_table_data, request, response);
}

grpc::ServerUnaryReactor* DriverGrpcService::FindTableData(grpc::CallbackServerContext* context,
                                                           const driver::TableDataRequest* request,
                                                           driver::Response* response) {
  return Unary(context, "FindTableData", handlers_.find_table_data, request, response);
}

grpc::ServerBidiReactor<driver::SchemaResult, driver::SchemaRequest>*
DriverGrpcService::SchemaStream(grpc::CallbackServerContext* context) {
  // In is the result and Out the request, because the driver opens the stream and the service then
  // sends requests down it.
  return Stream(context, "SchemaStream", handlers_.schema_stream);
}

grpc::ServerBidiReactor<driver::StartResult, driver::StartRequest>* DriverGrpcService::StartStream(
    grpc::CallbackServerContext* context) {
  return Stream(context, "StartStream", handlers_.start_stream);
}

grpc::ServerBidiReactor<driver::RunResult, driver::RunRequest>* DriverGrpcService::RunStream(
    grpc::CallbackServerContext* context) {
  return Stream(context, "RunStream", handlers_.run_stream);
}

grpc::ServerBidiReactor<driver::RunResult, driver::RunRequest>* DriverGrpcService::WriteTagStream(
    grpc::CallbackServerContext* context) {
  // Shares its message types with RunStream, so the compiler would not notice the two handlers
  // being swapped; the field name is what tells them apart.
  return Stream(context, "WriteTagStream", handlers_.write_tag_stream);
}

grpc::ServerBidiReactor<driver::BatchRunResult, driver::BatchRunRequest>*
DriverGrpcService::BatchRunStream(grpc::CallbackServerContext* context) {
  return Stream(context, "BatchRunStream", handlers_.batch_run_stream);
}

grpc::ServerBidiReactor<driver::Debug, driver::Debug>* DriverGrpcService::DebugStream(
    grpc::CallbackServerContext* context) {
  // Debug uses one message type in both directions, so the types do not show which side is asking
  // and which is answering.
  return Stream(context, "DebugStream", handlers_.debug_stream);
}

grpc::ServerBidiReactor<driver::HttpProxyResult, driver::HttpProxyRequest>*
DriverGrpcService::HttpProxyStream(grpc::CallbackServerContext* context) {
  return Stream(context, "HttpProxyStream", handlers_.http_proxy_stream);
}

grpc::ServerUnaryReactor* DriverGrpcService::BatchCommand(grpc::CallbackServerContext* context,
                                                          const ::api::CreateRequest* request,
                                                          ::api::Response* response) {
  // This method and ChangeCommand take their messages from the api package; the leading :: makes
  // the lookup start at the global namespace.
  return Unary(context, "BatchCommand", handlers_.batch_command, request, response);
}

grpc::ServerUnaryReactor* DriverGrpcService::ChangeCommand(grpc::CallbackServerContext* context,
                                                           const ::api::UpdateRequest* request,
                                                           ::api::Response* response) {
  return Unary(context, "ChangeCommand", handlers_.change_command, request, response);
}

grpc::ServerUnaryReactor* DriverGrpcService::HttpProxy(
    grpc::CallbackServerContext* context, const driver::ClientHttpProxyRequest* request,
    ::api::Response* response) {
  // Takes a driver message but answers with an api one, and is a single call, unlike
  // HttpProxyStream, which carries driver results in and requests out.
  return Unary(context, "HttpProxy", handlers_.http_proxy, request, response);
}

}  // namespace zolvex::link
