/*
 * Connects the driver link to the handler table of the gRPC service. One constant StreamDeps is
 * built and shared by the seven stream handlers, each of which makes a reactor of its own kind for
 * every call. The health check needs none of that and goes straight to the link.
 */
#include "link/provider.h"

#include <memory>

#include "link/driver_service.h"
#include "link/health_check.h"
#include "link/stream_endpoint.h"

namespace zolvex::link {
namespace {

// The kind is fixed at compile time, which ties the request and result types to it. The returned
// function owns a share of `deps`, so the object lives as long as any copy of a handler does.
template <StreamKind K>
StreamMethod<ResultOf<K>, RequestOf<K>> StreamMethodOf(std::shared_ptr<const StreamDeps> deps) {
  return [deps = std::move(deps)](grpc::CallbackServerContext* context) {
    return NewStreamReactor<K>(*deps, context);
  };
}

}  // namespace

void FillDriverHandlers(DriverHandlers& handlers, Link& link, Runtime& runtime,
                        InstanceLookup& instances, GroupReloader& reloader, Ctx root) {
  const LinkOptions& options = link.Options();
  // `root` is moved in here and must not be used further down.
  auto deps =
      std::make_shared<const StreamDeps>(StreamDeps{.registry = LinkParts::Registry(link),
                                                    .runtime = runtime,
                                                    .instances = instances,
                                                    .reloader = reloader,
                                                    .tasks = LinkParts::Tasks(link),
                                                    .root = std::move(root),
                                                    .admit_limit = options.admit_limit,
                                                    .queue_length = options.queue_length,
                                                    .queue_bytes = options.queue_bytes,
                                                    .write_timeout = options.write_timeout});
  // Each call copies the pointer, not the StreamDeps behind it.
  handlers.schema_stream = StreamMethodOf<StreamKind::kSchema>(deps);
  handlers.start_stream = StreamMethodOf<StreamKind::kStart>(deps);
  handlers.run_stream = StreamMethodOf<StreamKind::kRun>(deps);
  handlers.write_tag_stream = StreamMethodOf<StreamKind::kWriteTag>(deps);
  handlers.batch_run_stream = StreamMethodOf<StreamKind::kBatchRun>(deps);
  handlers.debug_stream = StreamMethodOf<StreamKind::kDebug>(deps);
  handlers.http_proxy_stream = StreamMethodOf<StreamKind::kHttpProxy>(deps);
  // Holds `link` by reference only, so this handler must not run once the link is gone.
  handlers.health_check = [&link](Ctx ctx, const grpcsrv::UnaryCall&,
                                  const driver::HealthCheckRequest& request) {
    return HealthCheck(link, std::move(ctx), request);
  };
}

}  // namespace zolvex::link
