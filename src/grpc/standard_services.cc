#include "grpc/standard_services.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/impl/server_builder_option.h>

namespace zolvex::grpcsrv {
namespace {

// Reflection on one builder as asked. Linking the reflection library registers its plugin for every
// builder of the process (a static initialiser), so "off" must take it out again; "on" adds it when
// it is not there.
class ReflectionOption final : public grpc::ServerBuilderOption {
 public:
  explicit ReflectionOption(bool on) : on_(on) {}
  void UpdateArguments(grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    const std::string name = grpc::reflection::ProtoServerReflectionPlugin().name();
    std::erase_if(*plugins, [&](const auto& plugin) { return plugin->name() == name; });
    if (on_) plugins->push_back(std::make_unique<grpc::reflection::ProtoServerReflectionPlugin>());
  }

 private:
  const bool on_;
};

}  // namespace

void AddStandardServices(grpc::ServerBuilder& builder, const GrpcServerOptions& options) {
  // The default health service is switched on process-wide and taken by the builders made after;
  // the one made here has not been built yet.
  grpc::EnableDefaultHealthCheckService(options.health);
  builder.SetOption(std::make_unique<ReflectionOption>(options.reflection));
}

void MarkNotServing(grpc::Server& server) {
  if (grpc::HealthCheckServiceInterface* health = server.GetHealthCheckService()) {
    health->Shutdown();
  }
}

}  // namespace zolvex::grpcsrv
