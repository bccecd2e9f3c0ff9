#pragma once

// The two token middlewares of the service: one for HTTP requests, one for unary gRPC calls. Both
// turn a tenant-level token (kind "spm") into a project token for the requested project, issued in
// the name of the root user, so that handlers only ever see project tokens.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/ctx.h"
#include "grpc/call.h"
#include "http/handler.h"

namespace zolvex {
class BlockingPool;
}  // namespace zolvex

namespace zolvex::auth {
class Auther;
}  // namespace zolvex::auth

namespace zolvex::app {

struct HttpTokenOptions {
  // The user project tokens are issued for (Root.UserName).
  std::string root_user;
  // True (JWTAuth.Enable): a request without a token is refused with ErrNotToken(), except below
  // the `open_prefixes`. False: it passes on unchanged, for deployments behind a gateway that
  // authenticates.
  bool require_token = true;
  std::vector<std::string> open_prefixes;
  // How long a project token issued for a request without a time limit stays valid at least
  // (Service.DriverWaitLimit: the longest such a request waits for a driver).
  std::chrono::seconds untimed_lifetime{600};
};

// The least lifetime of a project token issued for the request of `ctx`: the time the request has
// left (rounded up to whole seconds), or `untimed` when it has no deadline. The token is checked
// again by the handlers, so it must not expire before the request does; JWTAuth.Expired may be
// shorter (its default is 0).
std::chrono::seconds IssuedLifetime(const Ctx& ctx, std::chrono::seconds untimed);

// HTTP: the token is GetToken's, the project GetProjectID's.
// - a project id that ValidateProjectId refuses: 400, before the token is looked at;
// - no token: refused or passed on, as `require_token` says;
// - a token that does not verify: its error (401) through the error envelope;
// - kind "spm": a project token is issued (valid for IssuedLifetime at least) and "Authorization"
//   becomes "Bearer <token>" (a tenant-level token is good for any project of the tenant: the
//   caller names the project);
// - kind "project" for another project than the request's: 401 "请求项目id与认证中项目id不一致";
// - any other kind (or none): 401 "未知token类型".
// `pool` runs the revocation check; it and `auther` outlive the middleware.
http::Middleware HttpTokenMiddleware(BlockingPool& pool, auth::Auther& auther,
                                     HttpTokenOptions options);

// The error of a project token used for another project (HTTP status 401, code 401).
const Error& ErrTokenProjectMismatch();
// The error of a token whose kind is neither "spm" nor "project" (HTTP status 401, code 401).
const Error& ErrUnknownTokenKind();

// gRPC (unary calls): token = first "authorization" value, project = first "x-request-project".
// Errors end the call with UNAUTHENTICATED and these texts: "元数据中无Token认证信息" (no token),
// the token service's text (does not verify), "元数据中无项目id信息" and
// "元数据中项目id与认证中项目id不一致" (project token without or for another project),
// "未知token类型"; a call without metadata fails with "无法获取元数据" (DATA_LOSS). A tenant token
// is replaced: the handler sees exactly "x-request-project" and "authorization" (the bare project
// token, valid for IssuedLifetime(call's Ctx, untimed_lifetime) at least). Guard it with
// grpcsrv::Skippable for the skip rule.
std::shared_ptr<grpcsrv::UnaryMiddleware> GrpcTokenMiddleware(
    BlockingPool& pool, auth::Auther& auther, std::string root_user,
    std::chrono::seconds untimed_lifetime = std::chrono::seconds(600));

// The full method names the gRPC token middleware lets pass untouched: the methods drivers call.
std::vector<std::string> DriverOperationPrefixes();

}  // namespace zolvex::app
