#pragma once

// The sending side of one driver stream as the registry keeps it. The stream endpoint implements
// it on its reactor; tests put fakes in its place.

#include <functional>

#include "common/error.h"

namespace zolvex::link {

template <class Out>
class StreamSender {
 public:
  // Called at most once, from any thread, when a queued message could not be written.
  using Failed = std::function<void(Error)>;

  virtual ~StreamSender() = default;

  // Queues `message` for writing; sends on one stream go out one at a time, in the order queued.
  // Fails at once, without calling `failed`, when the stream has ended. A message that is queued
  // but then not written (the stream ended first, the write failed) is reported through `failed`.
  // Never blocks.
  virtual Status Send(Out message, Failed failed) = 0;
};

}  // namespace zolvex::link
