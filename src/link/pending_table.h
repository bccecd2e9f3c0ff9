#pragma once

// PendingTable: the requests of one stream kind of one driver process that wait for a result,
// keyed by request id. Each waiting request owns a one-slot queue (a OneShot); the stream's receive
// loop hands results in through Result, the sending side can fail a request through the same slot,
// and a stream that ends fails every request sent on it (FailStream): no result can come any more.
//
// Thread-safe. The table's lock guards the map only: delivery happens after it is released and
// never blocks.
//
// Pulls in Boost.Asio (OneShot): for the driver link's .cc files and the modules that wait on
// drivers.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/oneshot.h"

namespace zolvex::link {

template <class Msg>
class PendingTable {
 public:
  // A result, or the error that ended the request before one came (a failed send).
  using Slot = OneShot<zolvex::Result<Msg>>;

  // A fresh slot stored under `request_id`, replacing any slot stored under that id. `stream`
  // names the stream the request goes out on (only compared, never followed), for FailStream.
  Slot Add(const std::string& request_id, const void* stream) {
    Slot slot;
    std::lock_guard lock(mu_);
    requests_.insert_or_assign(request_id, Waiting{slot, stream});
    return slot;
  }

  // Hands `message` to the slot stored under its `request` field. Dropped (false) when no slot is
  // stored there or the slot already holds a result or has stopped waiting.
  bool Result(Msg message) {
    std::optional<Slot> slot;
    {
      std::lock_guard lock(mu_);
      auto it = requests_.find(message.request());
      if (it == requests_.end()) return false;
      slot = it->second.slot;
    }
    return slot->Set(zolvex::Result<Msg>(std::in_place, std::move(message)));
  }

  // Fails with `error` every request added for `stream` that still waits (the stream ended: its
  // results cannot come any more); requests of other streams stay. Returns how many it failed.
  // The slots stay stored until their holders Delete them.
  std::size_t FailStream(const void* stream, const Error& error) {
    std::vector<Slot> ended;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, waiting] : requests_) {
        if (waiting.stream == stream) ended.push_back(waiting.slot);
      }
    }
    std::size_t failed = 0;
    for (Slot& slot : ended) failed += slot.Set(Fail(error)) ? 1 : 0;
    return failed;
  }

  // Removes the slot of `request_id`; a slot already handed out stays usable by its holder.
  void Delete(const std::string& request_id) {
    std::lock_guard lock(mu_);
    requests_.erase(request_id);
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }

 private:
  struct Waiting {
    Slot slot;
    const void* stream;
  };

  mutable std::mutex mu_;
  std::unordered_map<std::string, Waiting> requests_;
};

}  // namespace zolvex::link
