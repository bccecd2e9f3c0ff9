#pragma once

// etcd v3 client over etcd's public gRPC API (KV, Lease, Watch, Auth). One channel over the
// configured endpoints with fail-over between them.
//
// Contract: the blocking forms may be called from any thread that is not an io_context or gRPC
// thread (start-up, tests); coroutine code uses the async forms (completion callbacks run on a gRPC
// thread: post to your own executor before doing real work there).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ctx.h"
#include "common/error.h"

namespace zolvex::etcd {

struct Options {
  std::vector<std::string> endpoints;  // "host:port" or "http://host:port"
  std::chrono::seconds dial_timeout{5};
  std::string username;
  std::string password;
  std::chrono::milliseconds auto_sync_interval{0};  // 0: no auto-sync
};

struct KeyValue {
  std::string key;
  std::string value;
  std::int64_t create_revision = 0;
  std::int64_t mod_revision = 0;
  std::int64_t version = 0;
  std::int64_t lease = 0;
};

class Client {
 public:
  virtual ~Client() = default;

  // Dials the endpoints and blocks until connected or the dial time-out passes. Without endpoints it
  // fails with the text "no available endpoints". Authenticates when a user name is set.
  static Result<std::unique_ptr<Client>> Create(const Options& options);

  // Every key beginning with `prefix`, in key order.
  virtual Result<std::vector<KeyValue>> GetPrefix(const Ctx& ctx, std::string_view prefix) = 0;
  virtual Result<std::optional<KeyValue>> Get(const Ctx& ctx, std::string_view key) = 0;
  virtual Status Put(const Ctx& ctx, std::string_view key, std::string_view value,
                     std::int64_t lease = 0) = 0;
  // Returns the number of keys deleted.
  virtual Result<std::int64_t> Delete(const Ctx& ctx, std::string_view key, bool prefix = false) = 0;
};

}  // namespace zolvex::etcd
