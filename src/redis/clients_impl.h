#pragma once

// Constructors of the Client implementations, for Client::Create and the ring. None of them talks
// to the server; the caller pings.

#include <cstddef>
#include <memory>

#include "common/error.h"
#include "redis/client.h"
#include "redis/connection.h"

namespace zolvex::redis {

// Connections per node for a configured pool size (0: 10 per hardware thread).
std::size_t PoolSize(int configured);

ConnectionOptions ConnectionOptionsOf(const Options& options);

// A client of the first address of options.addrs.
Result<std::unique_ptr<Client>> NewSingleClient(const Options& options);

// A cluster client seeded with all of options.addrs; the slot map is loaded by the first command.
Result<std::unique_ptr<Client>> NewClusterClient(const Options& options);

// The error of a top-level error reply, the reply otherwise.
Result<Reply> ReplyOrError(Result<Reply> reply);

}  // namespace zolvex::redis
