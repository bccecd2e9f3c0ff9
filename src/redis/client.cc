/*
 * Holds what the Redis clients have in common: defaults, script hashing, construction and the
 * typed helpers. The helpers build an argument list, pass it to the virtual Command and pick the
 * matching part of the reply, so connection handling stays in the concrete clients. Their errors
 * are those of Command, handed on unchanged. Create returns a client only after a successful PING.
 */
#include "redis/client.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <thread>

#include "common/cpus.h"
#include "log/log.h"
#include "redis/clients_impl.h"

namespace zolvex::redis {

namespace {

std::string HexSha1(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // SHA-1 of an in-memory buffer cannot fail short of memory exhaustion.
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha1(), nullptr) != 1) {
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // The high half of the byte comes first, so 0xa9 becomes "a9" and a digest gives two
    // characters per byte.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

}  // namespace

// The hash is taken from the member source_, since the parameter has been moved from by then. This
// relies on source_ being declared before sha1_, as members are initialised in declaration order.
Script::Script(std::string source) : source_(std::move(source)), sha1_(HexSha1(source_)) {}

std::size_t PoolSize(int configured) {
  if (configured > 0) return static_cast<std::size_t>(configured);
  // Zero and negative settings both fall back to this default; 4 usable CPUs give 40 connections.
  return 10 * UsableCpus();
}

ConnectionOptions ConnectionOptionsOf(const Options& options) {
  return ConnectionOptions{.password = options.password,
                           .db = options.db,
                           .dial_timeout = options.dial_timeout,
                           .io_timeout = options.io_timeout};
}

Result<Reply> ReplyOrError(Result<Reply> reply) {
  // Only the outermost reply is examined, so an error nested in an array stays part of a
  // successful result.
  if (reply && reply->IsError()) return Fail(Error(std::move(reply->str)));
  return reply;
}

Result<std::unique_ptr<Client>> Client::Create(const Options& options) {
  Result<std::unique_ptr<Client>> client =
      Upper(options.type) == "CLUSTER" ? NewClusterClient(options) : NewSingleClient(options);
  if (!client) return client;
  if (auto pong = (*client)->Ping(Ctx()); !pong) {
    // The client is closed before it is dropped, and a failure to close is ignored so that the
    // PING error is the one reported.
    IgnoreError((*client)->Close());
    return Fail(WrapText(pong.error(), fmt::format("Redis客户端Ping错误: {}", pong.error())));
  }
  return client;
}

Status Client::Ping(const Ctx& ctx) {
  auto reply = Command(ctx, {"PING"});
  if (!reply) return Fail(std::move(reply.error()));
  return {};
}

Result<std::optional<std::string>> Client::Get(const Ctx& ctx, std::string_view key) {
  auto reply = Command(ctx, {"GET", std::string(key)});
  if (!reply) return Fail(std::move(reply.error()));
  // Nil means there is no such key; a key holding an empty value returns an empty string instead.
  if (reply->IsNil()) return std::nullopt;
  return std::move(reply->str);
}

Status Client::Set(const Ctx& ctx, std::string_view key, std::string_view value,
                   std::chrono::milliseconds expiry) {
  std::vector<std::string> args = {"SET", std::string(key), std::string(value)};
  // A negative expiry is treated like zero and sends no PX; 1500 ms adds the words PX 1500.
  if (expiry.count() > 0) {
    args.push_back("PX");
    args.push_back(std::to_string(expiry.count()));
  }
  auto reply = Command(ctx, args);
  if (!reply) return Fail(std::move(reply.error()));
  return {};
}

Result<std::int64_t> Client::Exists(const Ctx& ctx, const std::vector<std::string>& keys) {
  std::vector<std::string> args = {"EXISTS"};
  args.insert(args.end(), keys.begin(), keys.end());
  auto reply = Command(ctx, args);
  if (!reply) return Fail(std::move(reply.error()));
  return reply->integer;
}

Result<std::int64_t> Client::Del(const Ctx& ctx, const std::vector<std::string>& keys) {
  std::vector<std::string> args = {"DEL"};
  args.insert(args.end(), keys.begin(), keys.end());
  auto reply = Command(ctx, args);
  if (!reply) return Fail(std::move(reply.error()));
  return reply->integer;
}

Result<Reply> Client::Eval(const Ctx& ctx, const Script& script,
                           const std::vector<std::string>& keys,
                           const std::vector<std::string>& args) {
  // The key count tells the server where KEYS ends and ARGV begins in the flat argument list.
  std::vector<std::string> command = {"EVALSHA", script.Sha1(), std::to_string(keys.size())};
  command.insert(command.end(), keys.begin(), keys.end());
  command.insert(command.end(), args.begin(), args.end());
  auto reply = Command(ctx, command);
  // NOSCRIPT means the script did not run, so sending it again cannot apply it twice. Other errors
  // go back to the caller without a retry.
  if (reply || !reply.error().Text().starts_with("NOSCRIPT")) return reply;
  // First use on this server (or after SCRIPT FLUSH): EVAL also loads the script for next time.
  command[0] = "EVAL";
  // Only the first two words change; the key count, keys and arguments keep their places.
  command[1] = script.Source();
  return Command(ctx, command);
}

void CloseAndLog(const Ctx& ctx, Client& client) {
  if (auto closed = client.Close(); !closed) log::Error(ctx, "关闭redis错误:{}", closed.error());
}

}  // namespace zolvex::redis
