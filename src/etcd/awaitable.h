#pragma once

// The etcd client's calls as Boost.Asio awaitables for coroutine code. Each starts the async form
// and resumes the coroutine on its own executor with the result (never on a gRPC thread).
//
// The Ctx is taken by value so that a coroutine handed to co_spawn keeps it; the client must
// outlive the call. This header pulls in Boost.Asio; include it from .cc files and *_impl.h
// headers only.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/ctx.h"
#include "common/error.h"
#include "etcd/client.h"

namespace zolvex::etcd {

boost::asio::awaitable<Result<RangeResult>> AsyncRange(Client& client, Ctx ctx, std::string key,
                                                       bool prefix);
boost::asio::awaitable<Result<std::vector<KeyValue>>> AsyncGetPrefix(Client& client, Ctx ctx,
                                                                     std::string prefix);
boost::asio::awaitable<Result<std::optional<KeyValue>>> AsyncGet(Client& client, Ctx ctx,
                                                                 std::string key);
boost::asio::awaitable<Status> AsyncPut(Client& client, Ctx ctx, std::string key, std::string value,
                                        std::int64_t lease = 0);
// Returns the number of keys deleted.
boost::asio::awaitable<Result<std::int64_t>> AsyncDelete(Client& client, Ctx ctx, std::string key,
                                                         bool prefix = false);
boost::asio::awaitable<Result<Lease>> AsyncGrant(Client& client, Ctx ctx, std::chrono::seconds ttl);
boost::asio::awaitable<Status> AsyncRevoke(Client& client, Ctx ctx, std::int64_t lease_id);

}  // namespace zolvex::etcd
