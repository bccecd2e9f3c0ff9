/*
 * Admits unary gRPC calls by the token in their metadata. Handle parses the token and then goes by
 * its kind: an spm token is exchanged for a project token that replaces it in the call, a project
 * token must name the same project as the metadata, and other kinds are refused. Only an admitted
 * call reaches next; a refusal returns a gRPC status and ends there. A separate list names paths
 * of the driver service.
 */
#include <grpcpp/support/status_code_enum.h>

#include <string>

#include "app/token_middleware.h"
#include "auth/async.h"
#include "auth/auther.h"
#include "common/runtime.h"
#include "common/unavailable.h"
#include "grpc/status_error.h"
#include "log/log.h"

namespace zolvex::app {

namespace {

Error Unauthenticated(std::string text) {
  return grpcsrv::StatusError(grpc::StatusCode::UNAUTHENTICATED, std::move(text));
}

// Holds the pool and the auther by reference, so both must outlive it. Handle changes none of the
// members' bindings and keeps what belongs to a call in its own frame.
class GrpcTokenMiddlewareImpl final : public grpcsrv::UnaryMiddleware {
 public:
  GrpcTokenMiddlewareImpl(BlockingPool& pool, auth::Auther& auther, std::string root_user,
                          std::chrono::seconds untimed_lifetime)
      : pool_(pool),
        auther_(auther),
        root_user_(std::move(root_user)),
        untimed_lifetime_(untimed_lifetime) {}

  asio::awaitable<Status> Handle(Ctx ctx, grpcsrv::UnaryCall& call,
                                 const grpcsrv::UnaryNext& next) override {
    // The metadata is optional and is dereferenced just below, so its absence has to be settled
    // first.
    if (!call.metadata) {
      co_return Fail(grpcsrv::StatusError(grpc::StatusCode::DATA_LOSS, "无法获取元数据"));
    }
    auto token = grpcsrv::FirstValue(*call.metadata, "authorization");
    auto project_value = grpcsrv::FirstValue(*call.metadata, "x-request-project");
    // A missing project becomes an empty string and is not refused yet; the project branch below
    // does that with a message of its own.
    std::string project = project_value ? std::string(*project_value) : std::string();
    if (!token || token->empty()) co_return Fail(Unauthenticated("元数据中无Token认证信息"));
    log::Debug(ctx, "收到请求, 项目id: {}", project);

    Result<auth::TokenUser> user =
        co_await auth::AsyncParseUserID(pool_, auther_, ctx, std::string(*token));
    if (!user) {
      // Redis failing is no bad token.
      if (const Error* down = FindUnavailable(user.error())) {
        // UNAVAILABLE tells the client that its token was not judged, where UNAUTHENTICATED would
        // suggest getting a new one. Only the dependency's message is sent, not the chain's text.
        co_return Fail(grpcsrv::StatusError(grpc::StatusCode::UNAVAILABLE, down->Message()));
      }
      co_return Fail(Unauthenticated(user.error().Text()));
    }

    const std::string& kind = user->custom.token_type;
    if (kind == auth::kTokenTypeSpm) {
      Result<auth::TokenInfo> issued =
          auther_.GenerateToken(ctx, auth::kTokenTypeProject, project, root_user_,
                                IssuedLifetime(ctx, untimed_lifetime_));
      if (!issued) co_return Fail(Unauthenticated(issued.error().Text()));
      // The new metadata holds just these two keys; everything else the client sent is dropped.
      // From here on the call looks like one made with a project token.
      grpcsrv::Metadata replaced;
      replaced.emplace("x-request-project", project);
      replaced.emplace("authorization", issued->GetAccessToken());
      call.metadata = std::move(replaced);
      co_return co_await next(std::move(ctx), call);
    }
    if (kind == auth::kTokenTypeProject) {
      // Tested before the comparison so that a missing project gets its own message and is not
      // reported as a mismatch.
      if (project.empty()) co_return Fail(Unauthenticated("元数据中无项目id信息"));
      if (project != user->project_id) {
        co_return Fail(Unauthenticated("元数据中项目id与认证中项目id不一致"));
      }
      co_return co_await next(std::move(ctx), call);
    }
    co_return Fail(Unauthenticated("未知token类型"));
  }

 private:
  BlockingPool& pool_;
  auth::Auther& auther_;
  const std::string root_user_;
  const std::chrono::seconds untimed_lifetime_;
};

}  // namespace

std::shared_ptr<grpcsrv::UnaryMiddleware> GrpcTokenMiddleware(
    BlockingPool& pool, auth::Auther& auther, std::string root_user,
    std::chrono::seconds untimed_lifetime) {
  return std::make_shared<GrpcTokenMiddlewareImpl>(pool, auther, std::move(root_user),
                                                   untimed_lifetime);
}

// The form is /package.Service/Method. As a prefix, "RunStream" does not cover "BatchRunStream",
// which begins differently, so each has its own entry.
std::vector<std::string> DriverOperationPrefixes() {
  return {
      "/driver.DriverService/HealthCheck",     "/driver.DriverService/Event",
      "/driver.DriverService/CommandLog",      "/driver.DriverService/FindTableData",
      "/driver.DriverService/UpdateTableData", "/driver.DriverService/SchemaStream",
      "/driver.DriverService/StartStream",     "/driver.DriverService/RunStream",
      "/driver.DriverService/WriteTagStream",  "/driver.DriverService/BatchRunStream",
      "/driver.DriverService/DebugStream",
  };
}

}  // namespace zolvex::app
