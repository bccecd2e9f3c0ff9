#pragma once

// The sending side of one driver stream as the registry keeps it. The stream endpoint implements
// it on its reactor; tests put fakes in its place.

#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"

namespace zolvex::link {

template <class Out>
class StreamSender {
 public:
  // Called at most once, from any thread, when a queued message could not be written.
  using Failed = std::function<void(Error)>;
  // Names a queued message, for Withdraw.
  using Ticket = std::uint64_t;

  virtual ~StreamSender() = default;

  // Queues `message` for writing; sends on one stream go out one at a time, in the order queued.
  // Fails at once, without calling `failed`, when the stream has ended, or when its queue is full
  // (an error with code kCodeBusy: the driver does not read). A message that is queued but then
  // not written (the stream ended first, the write failed) is reported through `failed`. Never
  // blocks.
  virtual Result<Ticket> Send(Out message, Failed failed) = 0;

  // Drops the message of `ticket` if it still waits to be written (its caller stopped waiting);
  // `failed` is not called. A message being written or gone already is left alone.
  virtual void Withdraw(Ticket ticket) {}

  // Ends the stream with `reason` (its process's entry was taken over by another connection).
  // Idempotent; never blocks.
  virtual void Abort(std::string reason) {}
};

}  // namespace zolvex::link
