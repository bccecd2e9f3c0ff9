#pragma once

// Pipelined connections to one Redis node, driven by the runtime's io_context: the awaitable
// commands of async.h run on them without a blocking-pool thread. Each connection writes commands
// as they come and matches replies to waiters in order (Redis answers in order), so one connection
// carries many commands in flight. Internal to the module; pulls in Boost.Asio: include from .cc
// files only.
//
// Threading: Command from any thread, Close from any thread but an io thread. Each connection
// keeps its state on a strand of the io_context; its coroutines are tasks of the Pipelines' group,
// which Close awaits: the io_context must run until Close has returned.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/ctx.h"
#include "common/error.h"
#include "common/task_group.h"
#include "redis/connection.h"
#include "redis/reply.h"

namespace zolvex::redis {

class Pipelines {
 public:
  // `connections` connections (at least one), dialled on first use and again after a failure,
  // with the dial and command time-outs, password and database of `options`.
  Pipelines(boost::asio::io_context& io, Endpoint endpoint, ConnectionOptions options,
            std::size_t connections);
  ~Pipelines();
  Pipelines(const Pipelines&) = delete;
  Pipelines& operator=(const Pipelines&) = delete;

  // Sends one command on the next connection and waits for its reply, at most the command
  // time-out or the ctx's deadline (a ctx already done fails at once). Error replies come back as
  // replies. A reply that does not come in time ("redis <addr>: i/o timeout") also ends the
  // connection, failing what waits behind it: a server that stalls one command stalls them all,
  // and the next command dials afresh.
  boost::asio::awaitable<Result<Reply>> Command(Ctx ctx, std::vector<std::string> args);

  // Fails every waiting command with "redis: client is closed" (later commands fail the same way)
  // and waits until the connections' coroutines have ended. Idempotent.
  void Close();

  class Connection;

 private:
  const std::chrono::milliseconds io_timeout_;
  std::unique_ptr<TaskGroup> tasks_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace zolvex::redis
