#pragma once

// Ring: keys spread over several independent Redis servers (shards "0", "1", ... in the order of
// the addresses) by consistent hashing, so that adding a shard moves only a share of the keys. Used
// for the rate-limit counters. A command goes to the shard of its key (of the key's hash tag, as in
// a cluster); commands without a key go to shard "0".

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ctx.h"
#include "common/error.h"
#include "redis/client.h"

namespace zolvex::redis {

// Consistent hashing of keys onto named shards: each shard owns kPointsPerShard points of a 64-bit
// circle; a key belongs to the first point at or after its hash. Immutable, thread-safe.
class HashRing {
 public:
  static constexpr int kPointsPerShard = 100;

  explicit HashRing(const std::vector<std::string>& shards);
  // The index (in the constructor's list) of the shard of `key`; -1 without shards.
  int ShardOf(std::string_view key) const;

 private:
  std::vector<std::pair<std::uint64_t, int>> points_;  // sorted by hash
};

struct RingOptions {
  std::vector<std::string> addrs;  // one shard per address
  std::string password;
  int db = 0;
  int pool_size = 0;  // connections per shard; 0: 10 per hardware thread
  std::chrono::milliseconds dial_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds io_timeout = std::chrono::seconds(10);
};

class Ring final : public Client {
 public:
  // Builds the shards without contacting them (a shard that is down fails only its own commands).
  static Result<std::unique_ptr<Ring>> Create(const RingOptions& options);
  ~Ring() override;

  Result<Reply> Command(const Ctx& ctx, const std::vector<std::string>& args) override;
  Status Close() override;

  // The name ("0", "1", ...) of the shard that holds `key`.
  std::string ShardName(std::string_view key) const;

 private:
  Ring(std::vector<std::unique_ptr<Client>> shards, HashRing ring);

  std::vector<std::unique_ptr<Client>> shards_;
  HashRing ring_;
};

// Closes the ring, logging a failure as "关闭redis ring错误:<cause>".
void CloseRingAndLog(const Ctx& ctx, Ring& ring);

}  // namespace zolvex::redis
