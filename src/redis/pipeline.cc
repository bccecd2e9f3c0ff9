/*
 * Carries Redis commands over shared asynchronous connections, each a small state machine confined
 * to a strand. A command is encoded, posted to a connection picked in rotation and queued there
 * twice: as bytes to write and as a waiter. The write loop drains the bytes, while the read loop
 * hands each parsed reply to the front waiter, so both queues must keep the same order. Failures
 * of the dial, the socket or the protocol go through Reset, which fails the waiters and raises the
 * generation number, so that coroutines suspended on the old socket stop when they resume.
 */
#include "redis/pipeline.h"

#include <hiredis/hiredis.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <optional>

#include "common/ctx_error.h"
#include "common/exception_text.h"
#include "common/oneshot.h"
#include "common/task_group.h"
#include "log/log.h"

namespace zolvex::redis {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The command in the protocol's request form: an array of bulk strings.
std::string Encode(const std::vector<std::string>& args) {
  // For example, {"GET", "k"} becomes *2, $3, GET, $1, k, each followed by CRLF. The lengths count
  // bytes, so an argument may itself hold CRLF or zero bytes without escaping.
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const auto& arg : args) {
    out += "$" + std::to_string(arg.size()) + "\r\n";
    out += arg;
    out += "\r\n";
  }
  return out;
}

struct ReaderDeleter {
  void operator()(redisReader* reader) const { redisReaderFree(reader); }
};
using ReaderPtr = std::unique_ptr<redisReader, ReaderDeleter>;

}  // namespace

// One connection. Everything below runs on the strand; Submit and Abandon post onto it.
class Pipelines::Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Slot = OneShot<Result<Reply>>;

  Connection(asio::io_context& io, Endpoint endpoint, ConnectionOptions options, TaskGroup& tasks)
      : tasks_(tasks),
        strand_(asio::make_strand(io)),
        socket_(strand_),
        resolver_(strand_),
        dial_timer_(strand_),
        endpoint_(std::move(endpoint)),
        options_(std::move(options)) {}

  const Endpoint& GetEndpoint() const { return endpoint_; }

  void Submit(std::uint64_t id, std::string command, Slot slot) {
    // The captured shared_ptr keeps the connection alive until the handler has run.
    asio::post(strand_, [self = shared_from_this(), id, command = std::move(command),
                         slot = std::move(slot)]() mutable {
      self->Enqueue(id, std::move(command), std::move(slot));
    });
  }

  // The waiter of command `id` gave up: when its reply is still due, the server is stalled.
  void Abandon(std::uint64_t id) {
    asio::post(strand_, [self = shared_from_this(), id] {
      // An id no longer queued means that the reply or a reset got here first, and the connection
      // is left alone. Handshake entries have id 0, which no command uses.
      for (const auto& waiter : self->waiting_) {
        if (waiter.id == id) {
          self->Reset(Error("redis " + self->endpoint_.Address() + ": i/o timeout"));
          return;
        }
      }
    });
  }

  void Close() {
    asio::post(strand_, [self = shared_from_this()] {
      // Set in the same handler as the reset, so a command enqueued later is refused instead of
      // dialling again.
      self->closed_ = true;
      self->Reset(Error("redis: client is closed"));
    });
  }

 private:
  // In kDown the next command starts a dial, in kDialling commands only pile up, and in kUp they
  // are flushed at once.
  enum class State { kDown, kDialling, kUp };

  struct Waiter {
    std::uint64_t id = 0;
    std::optional<Slot> slot;  // none: a reply of the connection's own handshake
  };

  void Enqueue(std::uint64_t id, std::string command, Slot slot) {
    if (closed_) {
      slot.Set(Fail(Error("redis: client is closed")));
      return;
    }
    // The waiter and its bytes are queued without a suspension in between, which keeps replies
    // matched to commands. While dialling nothing more is needed, as DialLoop flushes once
    // connected.
    waiting_.push_back({id, std::move(slot)});
    out_ += command;
    if (state_ == State::kDown) {
      Dial();
    } else if (state_ == State::kUp) {
      Flush();
    }
  }

  void Dial() {
    // Set before the coroutine is spawned, so that a second command arriving meanwhile does not
    // dial again.
    state_ = State::kDialling;
    Spawn(DialLoop(shared_from_this(), generation_));
  }

  // Taking self by value lets the coroutine frame hold the connection alive across suspensions.
  // The generation is the one current at the start and is compared again after each co_await.
  static asio::awaitable<void> DialLoop(std::shared_ptr<Connection> self,
                                        std::uint64_t generation) {
    // The dial time-out closes whatever is in progress (resolving or connecting).
    self->dial_timer_.expires_after(self->options_.dial_timeout);
    self->dial_timed_out_ = false;
    self->dial_timer_.async_wait([self, generation](const error_code& ec) {
      // Cancelling a timer does not recall a handler that is already queued, so a late one must
      // also find its own generation still dialling before it closes the socket.
      if (ec || generation != self->generation_ || self->state_ != State::kDialling) return;
      self->dial_timed_out_ = true;
      self->resolver_.cancel();
      error_code ignored;
      self->socket_.close(ignored);
    });
    error_code ec;
    tcp::resolver::results_type addresses = co_await self->resolver_.async_resolve(
        self->endpoint_.host, std::to_string(self->endpoint_.port),
        asio::redirect_error(asio::use_awaitable, ec));
    if (generation != self->generation_) co_return;
    if (!ec) {
      co_await asio::async_connect(self->socket_, addresses,
                                   asio::redirect_error(asio::use_awaitable, ec));
      if (generation != self->generation_) co_return;
    }
    if (ec) {
      // A time-out surfaces here as a cancelled operation, so the flag set by the timer supplies
      // the more useful text.
      self->Reset(Error("redis " + self->endpoint_.Address() + ": " +
                        (self->dial_timed_out_ ? std::string("dial timeout") : ec.message())));
      co_return;
    }
    self->dial_timer_.cancel();
    self->socket_.set_option(tcp::no_delay(true), ec);
    self->state_ = State::kUp;
    self->reader_.reset(redisReaderCreate());
    // There is no suspension between kUp and the Flush below, so no command can be written ahead
    // of the handshake.
    self->Handshake();
    self->Spawn(ReadLoop(self, generation));
    self->Flush();
  }

  // AUTH and SELECT go ahead of every queued command; their replies are checked, not handed out.
  void Handshake() {
    std::vector<std::vector<std::string>> commands;
    if (!options_.password.empty()) commands.push_back({"AUTH", options_.password});
    if (options_.db != 0) commands.push_back({"SELECT", std::to_string(options_.db)});
    std::string prefix;
    for (const auto& command : commands) prefix += Encode(command);
    // With a password and db 2, the bytes of AUTH and SELECT 2 go in front and two entries without
    // a slot go to the head of the waiters. Those entries are identical, so pushing them in
    // reverse does no harm. Queued commands follow without waiting for the handshake's replies.
    out_.insert(0, prefix);
    for (std::size_t i = 0; i < commands.size(); ++i) waiting_.push_front({0, std::nullopt});
  }

  void Flush() {
    // Only one write loop may run per connection, since overlapping async_write calls could
    // interleave their bytes. A loop already running picks up whatever was appended to out_.
    if (writing_ || out_.empty()) return;
    writing_ = true;
    Spawn(WriteLoop(shared_from_this(), generation_));
  }

  static asio::awaitable<void> WriteLoop(std::shared_ptr<Connection> self,
                                         std::uint64_t generation) {
    while (generation == self->generation_ && !self->out_.empty()) {
      std::string chunk;
      // The bytes move into the coroutine's frame because the buffer must stay unchanged during
      // the write, while new commands keep appending to out_. Whatever gathers meanwhile goes out
      // as the next chunk.
      chunk.swap(self->out_);
      error_code ec;
      co_await asio::async_write(self->socket_, asio::buffer(chunk),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (generation != self->generation_) co_return;
      if (ec) {
        self->Reset(Error("redis " + self->endpoint_.Address() + ": " + ec.message()));
        co_return;
      }
    }
    // After a reset the flag may belong to a newer loop, so only the current generation clears it.
    if (generation == self->generation_) self->writing_ = false;
  }

  static asio::awaitable<void> ReadLoop(std::shared_ptr<Connection> self,
                                        std::uint64_t generation) {
    std::vector<char> buffer(16 * 1024);
    while (true) {
      error_code ec;
      std::size_t got = co_await self->socket_.async_read_some(
          asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (generation != self->generation_) co_return;
      // The server closing the connection also arrives here, as an end-of-file error.
      if (ec) {
        self->Reset(Error("redis " + self->endpoint_.Address() + ": " + ec.message()));
        co_return;
      }
      if (redisReaderFeed(self->reader_.get(), buffer.data(), got) != REDIS_OK ||
          !self->DeliverReplies()) {
        co_return;
      }
    }
  }

  // Hands every complete reply to its waiter; false when the connection was reset.
  bool DeliverReplies() {
    // One read may complete several replies or only part of one. A null reply with REDIS_OK means
    // that the reader needs more bytes, and it keeps the partial data for the next feed.
    while (true) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK) {
        Reset(Error("redis " + endpoint_.Address() + ": protocol error"));
        return false;
      }
      if (raw == nullptr) return true;
      Reply reply = ReplyOf(static_cast<const redisReply*>(raw));
      freeReplyObject(raw);
      // With no waiter left the pairing of replies and commands is lost, so the connection cannot
      // go on.
      if (waiting_.empty()) {
        Reset(Error("redis " + endpoint_.Address() + ": reply without a command"));
        return false;
      }
      Waiter waiter = std::move(waiting_.front());
      waiting_.pop_front();
      if (waiter.slot) {
        waiter.slot->Set(std::move(reply));
      } else if (reply.IsError()) {
        // A refused AUTH or SELECT fails all the commands queued behind it, whereas an error reply
        // to a command goes to its waiter as an ordinary reply.
        Reset(Error("redis " + endpoint_.Address() + ": " + reply.str));
        return false;
      }
    }
  }

  // Ends the connection: every waiter fails with `error`; the next command dials again.
  void Reset(const Error& error) {
    // Raised first, because the cancels and the close below complete pending operations with
    // errors. Their coroutines then see a foreign generation and leave without resetting the next
    // connection.
    ++generation_;
    state_ = State::kDown;
    writing_ = false;
    out_.clear();
    reader_.reset();
    resolver_.cancel();
    dial_timer_.cancel();
    error_code ignored;
    socket_.close(ignored);
    std::deque<Waiter> failed;
    // The queue is emptied before the first waiter is told. A failed command may still have run on
    // the server, as its bytes may already have been sent.
    failed.swap(waiting_);
    for (auto& waiter : failed) {
      if (waiter.slot) waiter.slot->Set(Fail(error));
    }
  }

  // Every coroutine of a connection runs on its strand, the executor of its socket and timers, as
  // a task of the Pipelines' group (a failure is logged as "redis连接异常: ...").
  void Spawn(asio::awaitable<void> task) {
    zolvex::Spawn(tasks_, strand_, tasks_.Context(), std::move(task), "redis连接异常");
  }

  TaskGroup& tasks_;
  // Must stay declared before the socket, resolver and timer, which are constructed from it.
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::socket socket_;
  tcp::resolver resolver_;
  asio::steady_timer dial_timer_;
  const Endpoint endpoint_;
  const ConnectionOptions options_;

  State state_ = State::kDown;
  bool closed_ = false;
  bool writing_ = false;
  bool dial_timed_out_ = false;
  // Bumped by every reset: a coroutine of an earlier connection sees it and stops.
  std::uint64_t generation_ = 0;
  std::string out_;  // encoded commands not yet written
  std::deque<Waiter> waiting_;
  ReaderPtr reader_;
};

Pipelines::Pipelines(asio::io_context& io, Endpoint endpoint, ConnectionOptions options,
                     std::size_t connections)
    : io_timeout_(options.io_timeout),
      tasks_(std::make_unique<TaskGroup>("redis pipelines", Ctx().With("module", "redis"))) {
  // At least one connection is needed because Command takes its index modulo their number.
  for (std::size_t i = 0; i < std::max<std::size_t>(connections, 1); ++i) {
    connections_.push_back(std::make_shared<Connection>(io, endpoint, options, *tasks_));
  }
}

Pipelines::~Pipelines() { Close(); }

void Pipelines::Close() {
  for (const auto& connection : connections_) connection->Close();
  // Each connection's reset ends its dialling, reading and writing coroutines.
  tasks_->CloseAndWait();
}

asio::awaitable<Result<Reply>> Pipelines::Command(Ctx ctx, std::vector<std::string> args) {
  if (args.empty()) co_return Fail(Error("redis: empty command"));
  auto timeout = CommandTimeout(ctx, io_timeout_);
  if (!timeout) co_return Fail(std::move(timeout.error()));
  // Counts from 1 across all Pipelines of the process, leaving 0 to the handshake entries.
  static std::atomic<std::uint64_t> next_id{0};
  const std::uint64_t id = ++next_id;
  const auto& connection = connections_[next_.fetch_add(1) % connections_.size()];
  Connection::Slot slot;
  connection->Submit(id, Encode(args), slot);
  // The outer Result tells whether the slot was set in time, the inner one how the command itself
  // ended.
  Result<Result<Reply>> reply = co_await slot.Wait(ctx.WithTimeout(*timeout));
  if (reply) co_return std::move(*reply);
  // The wait ended first. The caller's own end is reported as such; the time-out as the
  // connection's, which it also ends.
  if (auto done = CtxError(ctx)) co_return Fail(std::move(*done));
  // Reached when the ctx itself is not done. A caller whose ctx ended leaves its waiter queued
  // instead, so the late reply is still consumed in order and later ones keep their match.
  connection->Abandon(id);
  co_return Fail(Error("redis " + connection->GetEndpoint().Address() + ": i/o timeout"));
}

}  // namespace zolvex::redis
