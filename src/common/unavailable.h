#pragma once

// A dependency of the service that does not answer (or cannot take a write) is answered 503 with
// the dependency's own code and a message naming it, whatever code the operation that met it wraps
// it with: the HTTP error envelope and the gRPC error translation look for it in the error's chain.
// Its cause (the dependency's own text) is kept for the logs and never shown to callers.

#include <string>

#include "common/error.h"

namespace zolvex {

inline constexpr int kCodeRedisUnavailable = 100010003;       // "store错误,Redis不可用"
inline constexpr int kCodeDatabaseUnavailable = 100030007;    // "数据库不可用"
inline constexpr int kCodeDatabaseFull = 100030008;           // "数据库存储空间已满"
inline constexpr int kCodePlatformUnavailable = 100030009;    // "平台服务不可用: <service>"
inline constexpr int kCodeOperationsUnavailable = 100030010;  // "运维服务不可用"

// Status 503, `code`, `message`, `cause` kept.
Error Unavailable(int code, std::string message, const Error& cause);

// The first error of `error`'s chain (itself and its causes) with status 503; null when none.
const Error* FindUnavailable(const Error& error);

}  // namespace zolvex
