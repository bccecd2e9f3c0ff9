/*
 * Checks the token of an HTTP request before its handler runs and answers refusals through
 * api::ResError. The project id is validated first, then a request without a token is either let
 * through or refused, and then a parsed token is exchanged or matched by its kind. Each refusal
 * returns before next is awaited. IssuedLifetime, which sizes the exchanged tokens, also serves
 * the gRPC middleware.
 */
#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "api/request.h"
#include "api/response.h"
#include "app/token_middleware.h"
#include "auth/async.h"
#include "auth/auther.h"
#include "common/runtime.h"

namespace zolvex::app {

// Built on first use and shared afterwards; initialisation of a local static is thread-safe.
const Error& ErrTokenProjectMismatch() {
  static const Error error = NewResponse(401, 401, EmptyData(), "请求项目id与认证中项目id不一致");
  return error;
}

const Error& ErrUnknownTokenKind() {
  static const Error error = NewResponse(401, 401, EmptyData(), "未知token类型");
  return error;
}

std::chrono::seconds IssuedLifetime(const Ctx& ctx, std::chrono::seconds untimed) {
  auto left = ctx.Remaining();
  if (!left) return untimed;
  // Rounding up keeps the token from expiring before the request does: 2.3 s left gives 3 s. The
  // lower bound of one second covers a deadline that has already passed.
  return std::max(std::chrono::ceil<std::chrono::seconds>(*left), std::chrono::seconds(1));
}

http::Middleware HttpTokenMiddleware(BlockingPool& pool, auth::Auther& auther,
                                     HttpTokenOptions options) {
  // Copies of the middleware share one constant set of options. The pool and the auther are
  // captured by reference and must outlive it.
  auto shared = std::make_shared<const HttpTokenOptions>(std::move(options));
  return [&pool, &auther, shared](http::Request& request, http::Response& response,
                                  http::Next next) -> asio::awaitable<void> {
    const HttpTokenOptions& o = *shared;
    std::string project = api::GetProjectID(request);
    // The project id names a database or schema further on: refuse a bad one before anything.
    if (Status valid = ValidateProjectId(project); !valid) {
      api::ResError(request, response, valid.error());
      co_return;
    }
    std::string token = api::GetToken(request);
    if (token.empty()) {
      // The prefixes can only open paths: with require_token off, the list changes nothing. A
      // token that is sent is checked even on an open path.
      bool open = !o.require_token;
      for (const auto& prefix : o.open_prefixes) {
        if (request.Path().starts_with(prefix)) open = true;
      }
      if (!open) {
        api::ResError(request, response, ErrNotToken());
        co_return;
      }
      co_await next();
      co_return;
    }
    Result<auth::TokenUser> user =
        co_await auth::AsyncParseUserID(pool, auther, request.Context(), std::move(token));
    if (!user) {
      api::ResError(request, response, user.error());
      co_return;
    }
    const std::string& kind = user->custom.token_type;
    if (kind == auth::kTokenTypeSpm) {
      Result<auth::TokenInfo> issued =
          auther.GenerateToken(request.Context(), auth::kTokenTypeProject, project, o.root_user,
                               IssuedLifetime(request.Context(), o.untimed_lifetime));
      if (!issued) {
        api::ResError(request, response, issued.error());
        co_return;
      }
      // Overwrites the spm token, so whatever runs after this reads a project token issued for the
      // requested project.
      request.SetHeader("Authorization", issued->GetTokenType() + " " + issued->GetAccessToken());
    } else if (kind == auth::kTokenTypeProject) {
      if (user->project_id != project) {
        api::ResError(request, response, ErrTokenProjectMismatch());
        co_return;
      }
    } else {
      // A token of no known kind would otherwise pass for any project.
      api::ResError(request, response, ErrUnknownTokenKind());
      co_return;
    }
    // Reached by both accepted kinds, with the exchanged header already in place for an spm token.
    co_await next();
  };
}

}  // namespace zolvex::app
