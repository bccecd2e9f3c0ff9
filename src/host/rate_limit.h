#pragma once

// The per-project request limit of the service host, for HTTP requests and for unary gRPC calls:
// at most `count` requests per second with a burst of `count`, counted in Redis (shared by every
// replica) under the key "<project>:rate".
//
// HTTP: every limited answer carries "X-RateLimit-Remaining"; a refused request also gets
// "X-RateLimit-Limit" (the count) and "X-RateLimit-Delay" (milliseconds until a retry can pass)
// and the error "请求过于频繁" (429). A failing limiter answers 400, code 100030006,
// "查询 Rate Limit 错误".
// gRPC: the project is the first "x-request-project" value ("default" without one); a refused call
// fails with "请求过于频繁", a failing limiter with the same 100030006 error as HTTP.

#include <memory>
#include <vector>

#include "grpc/call.h"
#include "http/handler.h"

namespace zolvex {
class BlockingPool;
}  // namespace zolvex

namespace zolvex::redis {
class RateLimiter;
}  // namespace zolvex::redis

namespace zolvex::host {

// The error of a limiter that could not be asked (Redis failing): 400, code 100030006.
Error RateLimitQueryError(const Error& cause);

// The Redis calls go over the client's pipelined connections, on `pool` only for a client without
// them (a cluster or ring); `pool` and `limiter` outlive the middleware.
http::Middleware HttpRateLimit(BlockingPool& pool, redis::RateLimiter& limiter, int count);

// Calls matched by one of `skippers` are not counted.
std::shared_ptr<grpcsrv::UnaryMiddleware> GrpcRateLimit(
    BlockingPool& pool, redis::RateLimiter& limiter, int count,
    std::vector<grpcsrv::Skipper> skippers = {});

}  // namespace zolvex::host
