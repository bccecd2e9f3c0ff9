#pragma once

// The server side of the seven driver streams. Each stream call gets a reactor that:
//   1. reads the identity from the call metadata (GetMetaData); on failure ends the call with that
//      status and registers nothing;
//   2. logs "<kind> stream连接信息: {identity}" at debug level under the kind's module;
//   3. (start stream) reads the instance record, within StreamDeps::admit_limit and cancelled
//      when the call is; on failure ends the call with "查询实例错误,<cause>" (also logged) and
//      registers nothing;
//   4. registers its sending side in the project's registry (the kind's slot of the process's
//      entry). The streams of an entry belong to one connection: a stream from another connection
//      replaces the entry whole and the old connection's streams are ended (ABORTED). (start
//      stream) reloads the instance's group in the background;
//   5. reads results and hands each to the entry's pending table of its kind;
//   6. when the stream ends (normally or with an error): logs the close line, removes the whole
//      entry of the process while it is still its own (not replaced, its slot not taken by a newer
//      stream) and (start stream) reloads the group again in the background.
// Sends are queued on the reactor and written one at a time; a send to a stream that has ended or
// whose queue is full fails at once. A write that does not complete in time ends the stream. No
// reaction blocks: admission of a start stream runs on the Runtime.
//
// Pulls in gRPC: for the link's .cc files.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/runtime.h"
#include "common/task_group.h"
#include "link/registry.h"
#include "link/start_hooks.h"

namespace zolvex::link {

// What every stream reactor uses; must outlive every stream.
struct StreamDeps {
  ProjectService& registry;
  Runtime& runtime;
  InstanceLookup& instances;
  GroupReloader& reloader;
  // The link's group: a start stream's admission and its reloads are its tasks, under Ctxs derived
  // from its Ctx.
  TaskGroup& tasks;
  // Every stream's Ctx derives from it; the service cancels it first when it stops.
  Ctx root;
  // How long a start stream's instance lookup may take before the stream is refused.
  std::chrono::milliseconds admit_limit{std::chrono::seconds(30)};
  // Each stream's send queue: at most this many messages and bytes (a send beyond either fails
  // at once with kCodeBusy); a write not done within write_timeout ends the stream.
  std::size_t queue_length = 256;
  std::size_t queue_bytes = 16 * 1024 * 1024;
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
};

template <StreamKind K>
using StreamReactorOf = grpc::ServerBidiReactor<ResultOf<K>, RequestOf<K>>;

// A reactor for one call of the stream method of kind K; it deletes itself when done.
template <StreamKind K>
StreamReactorOf<K>* NewStreamReactor(const StreamDeps& deps, grpc::CallbackServerContext* context);

// Stream reactors alive in the process (for leak counts in tests and benchmarks).
std::int64_t LiveStreams();

}  // namespace zolvex::link
