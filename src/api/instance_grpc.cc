/*
 * Lets a driver process read the configuration of one of its devices. The caller sends a service
 * id, which is looked up in the link; the project and driver ids of that registration, not the
 * request's own, then select the device. The device found is returned as JSON inside a Response.
 */
#include "api/instance_grpc.h"

#include "common/json.h"
#include "driver/driver.h"
#include "link/driver_link.h"

namespace zolvex::api {
namespace {

asio::awaitable<Result<::driver::Response>> FindTableData(link::DriverLink& link,
                                                          zolvex::driver::Driver& business, Ctx ctx,
                                                          ::driver::TableDataRequest request) {
  // The request is taken by value, so the coroutine's frame owns a copy that lasts across the
  // await.
  ctx = ctx.With("module", "查询设备");
  if (request.projectid().empty()) co_return Fail(Error("项目id为空"));
  auto service = link.GetServiceById(request.projectid(), request.service());
  if (!service) co_return Fail(std::move(service.error()));
  const link::MetaData& meta = service->meta;
  // A registration can be found and still lack its ids; without both of them the device lookup has
  // no scope.
  if (meta.project_id.empty() || meta.driver_id.empty()) {
    co_return Fail(Error("项目id和驱动id未找到,确认驱动已经注册"));
  }
  // From here on the announced project is used for logging and lookup; the request's project id
  // served only to find the service.
  ctx = ctx.With("projectId", meta.project_id);
  auto device =
      co_await business.FindDevice(std::move(ctx), meta.project_id, meta.driver_id,
                                   request.service(), request.tableid(), request.tabledataid());
  if (!device) co_return Fail(std::move(device.error()));
  auto encoded = EncodeJson(*device);
  if (!encoded) co_return Fail(std::move(encoded.error()));
  ::driver::Response response;
  response.set_status(true);
  response.set_code(200);
  response.set_result(std::move(*encoded));
  co_return response;
}

}  // namespace

void SetFindTableData(link::DriverHandlers& handlers, link::DriverLink& link,
                      driver::Driver& business) {
  handlers.find_table_data = [&link, &business](Ctx ctx, const grpcsrv::UnaryCall&,
                                                const ::driver::TableDataRequest& request) {
    return FindTableData(link, business, std::move(ctx), request);
  };
}

}  // namespace zolvex::api
