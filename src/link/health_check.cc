/*
 * Answers a driver's heartbeat by looking its process up in the link's registry, by project and
 * service id or, without a project, by service id alone. A process that is found gets SERVING
 * together with the errors recorded for it, which are thereby removed from the store. Any other
 * outcome gives SERVICE_UNKNOWN with one explaining error, and leaves the recorded errors where
 * they are.
 */
#include "link/health_check.h"

#include <fmt/format.h>

#include "link/metadata.h"
#include "log/log.h"

namespace zolvex::link {
namespace {

void AddErrors(driver::HealthCheckResponse& response, const std::vector<DriverErrorItem>& errors) {
  for (const DriverErrorItem& item : errors) {
    driver::Error* error = response.add_errors();
    // The cast carries the number over unchanged, so DriverErrorCode must keep the same values as
    // the protobuf enum.
    error->set_code(static_cast<driver::Error::ErrorCode>(item.code));
    error->set_message(item.message);
  }
}

// A failed check is still a normal response: the reason travels as a kHealth item in the error
// list, not as a gRPC status.
driver::HealthCheckResponse Unknown(std::string message) {
  driver::HealthCheckResponse response;
  response.set_status(driver::HealthCheckResponse::SERVICE_UNKNOWN);
  AddErrors(response, {{DriverErrorCode::kHealth, std::move(message)}});
  return response;
}

driver::HealthCheckResponse Serving(const std::vector<DriverErrorItem>& errors) {
  driver::HealthCheckResponse response;
  response.set_status(driver::HealthCheckResponse::SERVING);
  AddErrors(response, errors);
  return response;
}

// Builds log text such as "[{Deadline:... Meta:...} {Deadline:... Meta:...}]", with entries
// separated by a space; the doubled braces are fmt's escape for single ones.
std::string ListText(const std::vector<ServicePtr>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += " ";
    out += fmt::format("{{Deadline:0001-01-01 00:00:00 +0000 UTC Meta:{}}}",
                       MetaText(entries[i]->Meta()));
  }
  return out + "]";
}

driver::HealthCheckResponse Check(Link& link, Ctx ctx, const driver::HealthCheckRequest& request) {
  const std::string& project = request.projectid();
  const std::string& service = request.service();
  // Ids come from callers that showed no token: logged cut short, and ids longer than any
  // registered one are unknown without a lookup.
  const std::string project_text = ShortId(project);
  const std::string service_text = ShortId(service);
  // An id of exactly kMaxIdBytes is still looked up; one byte more is not.
  const bool oversized = project.size() > kMaxIdBytes || service.size() > kMaxIdBytes;
  ctx = ctx.With("module", "健康检查");
  log::Debug(ctx, "收到服务健康检查心跳,项目:{},服务:{}", project_text, service_text);

  if (!project.empty()) {
    ctx = ctx.With("projectId", project_text);
    // An oversized id takes the same error path as an unregistered one, so both are logged and
    // answered alike.
    auto entry = oversized ? Result<ServicePtr>(Fail(ErrServiceNotFound()))
                           : LinkParts::Registry(link).GetServiceById(project, service);
    if (!entry) {
      log::Error(ctx, "健康检查服务失败,项目:{},服务:{},错误:{}", project_text, service_text,
                 entry.error().Text());
      return Unknown(entry.error().Text());
    }
    log::Debug(ctx, "收到服务健康检查心跳正常,项目:{},服务:{},元数据:{}", project_text,
               service_text, MetaText((*entry)->Meta()));
    // Get empties the list, so these errors appear in this response and not in the next
    // heartbeat's.
    return Serving(LinkParts::Errors(link).Get(project, service));
  }

  std::vector<ServicePtr> entries;
  // When the id is oversized the list stays empty and the call ends in the not-found answer at the
  // bottom.
  if (!oversized) entries = LinkParts::Registry(link).GetService(service);
  if (entries.size() == 1) {
    const MetaData& meta = entries.front()->Meta();
    log::Debug(ctx.With("projectId", meta.project_id), "收到服务健康检查心跳正常,服务:{},元数据:{}",
               service_text, MetaText(meta));
    // With no project in the request, the errors are gathered for this service id across projects.
    return Serving(LinkParts::Errors(link).GetService(service));
  }
  // The same service id can be registered more than once, and without a project nothing tells
  // which process is calling, so none is chosen.
  if (entries.size() > 1) {
    log::Error(ctx, "健康检查服务错误,找到服务大于1,服务:{},查询到的列表:{}", service_text,
               ListText(entries));
    return Unknown("找到服务大于1");
  }
  log::Error(ctx, "健康检查服务失败,未找到服务:{}", service_text);
  return Unknown("未找到服务");
}

}  // namespace

// The body has no suspension point, but an asio awaitable starts only when awaited, so link and
// request must stay alive until then.
asio::awaitable<Result<driver::HealthCheckResponse>> HealthCheck(
    Link& link, Ctx ctx, const driver::HealthCheckRequest& request) {
  co_return Check(link, std::move(ctx), request);
}

}  // namespace zolvex::link
