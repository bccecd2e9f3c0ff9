#pragma once

// PendingTable: the requests of one stream kind of one driver process that wait for a result,
// keyed by request id. Each waiting request owns a one-slot queue (a OneShot); the stream's receive
// loop hands results in through Deliver, the sending side can fail a request through the same slot.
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

#include "common/error.h"
#include "common/oneshot.h"

namespace zolvex::link {

template <class Msg>
class PendingTable {
 public:
  // A result, or the error that ended the request before one came (a failed send).
  using Slot = OneShot<zolvex::Result<Msg>>;

  // A fresh slot stored under `request_id`, replacing any slot stored under that id.
  Slot Add(const std::string& request_id) {
    Slot slot;
    std::lock_guard lock(mu_);
    requests_.insert_or_assign(request_id, slot);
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
      slot = it->second;
    }
    return slot->Set(zolvex::Result<Msg>(std::in_place, std::move(message)));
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
  mutable std::mutex mu_;
  std::unordered_map<std::string, Slot> requests_;
};

}  // namespace zolvex::link
