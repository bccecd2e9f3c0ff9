/*
 * Places every shard at many hashed points of a circle, sends a command with a key to the shard
 * owning the next point, and closes the shards together. Create names shards by their position in
 * the address list, not by address: putting a new address in an old one's place moves no keys,
 * while reordering the list does. ShardOf's result indexes shards_ directly, so the names and the
 * clients must stay in the same order.
 */
#include "redis/ring.h"

#include <algorithm>

#include "log/log.h"
#include "redis/clients_impl.h"
#include "redis/routing.h"

namespace zolvex::redis {

namespace {

// FNV-1a spreads short, similar texts ("0-1", "0-2") poorly on its own; the final mix of splitmix64
// fixes that.
std::uint64_t Hash(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h;
}

}  // namespace

HashRing::HashRing(const std::vector<std::string>& shards) {
  points_.reserve(shards.size() * kPointsPerShard);
  for (int shard = 0; shard < static_cast<int>(shards.size()); ++shard) {
    for (int i = 0; i < kPointsPerShard; ++i) {
      points_.emplace_back(Hash(shards[shard] + "-" + std::to_string(i)), shard);
    }
  }
  // ShardOf's binary search needs this order; points with equal hashes are ordered by shard index.
  std::sort(points_.begin(), points_.end());
}

int HashRing::ShardOf(std::string_view key) const {
  if (points_.empty()) return -1;
  auto h = Hash(HashTag(key));
  // The -1 sorts before every shard index, so a point whose hash equals h is still found, not
  // skipped.
  auto it = std::lower_bound(points_.begin(), points_.end(), std::make_pair(h, -1));
  // A hash beyond the last point wraps round to the first one.
  if (it == points_.end()) it = points_.begin();
  return it->second;
}

Ring::Ring(std::vector<std::unique_ptr<Client>> shards, HashRing ring)
    : shards_(std::move(shards)), ring_(std::move(ring)) {}

Ring::~Ring() = default;

Result<std::unique_ptr<Ring>> Ring::Create(const RingOptions& options) {
  std::vector<std::unique_ptr<Client>> shards;
  std::vector<std::string> names;
  for (const auto& addr : options.addrs) {
    auto shard = NewSingleClient(Options{.addrs = {addr},
                                         .password = options.password,
                                         .pool_size = options.pool_size,
                                         .db = options.db,
                                         .dial_timeout = options.dial_timeout,
                                         .io_timeout = options.io_timeout});
    if (!shard) return Fail(std::move(shard.error()));
    // Taken before the push, so the first shard is named "0".
    names.push_back(std::to_string(shards.size()));
    shards.push_back(std::move(*shard));
  }
  return std::unique_ptr<Ring>(new Ring(std::move(shards), HashRing(names)));
}

Result<Reply> Ring::Command(const Ctx& ctx, const std::vector<std::string>& args) {
  // Must come first: without shards ShardOf gives -1 and a keyless command would index 0, both out
  // of range.
  if (shards_.empty()) return Fail(Error("redis: the ring has no shards"));
  auto key = RoutingKey(args);
  int shard = key ? ring_.ShardOf(*key) : 0;
  return shards_[shard]->Command(ctx, args);
}

Status Ring::Close() {
  Status result;
  for (auto& shard : shards_) {
    // A failure doesn't stop the loop: the remaining shards are still closed, and the first error
    // is the one returned.
    if (auto closed = shard->Close(); !closed && result) result = std::move(closed);
  }
  return result;
}

std::string Ring::ShardName(std::string_view key) const {
  return std::to_string(std::max(ring_.ShardOf(key), 0));
}

void CloseRingAndLog(const Ctx& ctx, Ring& ring) {
  if (auto closed = ring.Close(); !closed) log::Error(ctx, "关闭redis ring错误:{}", closed.error());
}

}  // namespace zolvex::redis
