#pragma once

// ExpiringCache: an in-memory map whose entries expire a time after they were stored. An expired
// entry is invisible at once (Get, Len) and its memory is released by the next sweep: Sweep() by
// hand, or every sweep interval once StartSweeper has been called.
//
// Thread-safe. Values are copied out by Get, so V is usually small or a shared_ptr. Values are
// destroyed outside the cache's lock.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/periodic_task.h"

namespace zolvex {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class ExpiringCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = Clock::duration;

  struct Options {
    // Lifetime of an entry stored without its own; zero or less: entries never expire.
    Duration default_ttl = Duration::zero();
    // Period of the background sweep started by StartSweeper.
    Duration sweep_interval = std::chrono::minutes(10);
    // The time source; steady_clock::now when empty (tests inject their own).
    std::function<Clock::time_point()> now;
  };

  explicit ExpiringCache(Options options) : options_(std::move(options)) {
    if (!options_.now) options_.now = [] { return Clock::now(); };
  }
  ExpiringCache(const ExpiringCache&) = delete;
  ExpiringCache& operator=(const ExpiringCache&) = delete;

  // Stores `value` under `key`, replacing any entry, with the default lifetime or `ttl`
  // (zero or less: never expires).
  void Set(const K& key, V value, std::optional<Duration> ttl = std::nullopt) {
    Duration lifetime = ttl.value_or(options_.default_ttl);
    std::optional<Clock::time_point> expires;
    if (lifetime > Duration::zero()) expires = options_.now() + lifetime;
    std::optional<Entry> replaced;  // destroyed after the lock is released
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      entries_.emplace(key, Entry{std::move(value), expires});
    } else {
      replaced.emplace(std::exchange(it->second, Entry{std::move(value), expires}));
    }
  }

  // The value under `key`, unless absent or expired.
  std::optional<V> Get(const K& key) const {
    auto now = options_.now();
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.Expired(now)) return std::nullopt;
    return it->second.value;
  }

  // Removes the entry; true when a live one was there.
  bool Delete(const K& key) {
    auto now = options_.now();
    std::optional<Entry> removed;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(key);
      if (it == entries_.end()) return false;
      removed.emplace(std::move(it->second));
      entries_.erase(it);
    }
    return !removed->Expired(now);
  }

  // The number of live entries.
  std::size_t Len() const {
    auto now = options_.now();
    std::lock_guard lock(mu_);
    std::size_t live = 0;
    for (const auto& [key, entry] : entries_) {
      if (!entry.Expired(now)) ++live;
    }
    return live;
  }

  // Removes the expired entries; returns how many.
  std::size_t Sweep() {
    auto now = options_.now();
    std::vector<Entry> expired;
    {
      std::lock_guard lock(mu_);
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.Expired(now)) {
          expired.push_back(std::move(it->second));
          it = entries_.erase(it);
        } else {
          ++it;
        }
      }
    }
    return expired.size();
  }

  // Sweeps every sweep interval on the io_context's threads until the cache is destroyed (the
  // io_context must outlive the cache). Called by the owner, once, before the cache is shared;
  // unlike the other methods it is not thread-safe.
  void StartSweeper(boost::asio::io_context& io) {
    sweeper_.reset();
    sweeper_ = std::make_unique<PeriodicTask>(io, options_.sweep_interval, [this] { Sweep(); });
  }

 private:
  struct Entry {
    V value;
    std::optional<Clock::time_point> expires;
    bool Expired(Clock::time_point now) const { return expires && now >= *expires; }
  };

  Options options_;
  mutable std::mutex mu_;
  std::unordered_map<K, Entry, Hash, Eq> entries_;
  // Last: stopped (and any sweep in progress finished) before the entries go away.
  std::unique_ptr<PeriodicTask> sweeper_;
};

}  // namespace zolvex
