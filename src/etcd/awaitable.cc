/*
 * Gives each callback-style Start call of the client a form that coroutines can await. A lambda
 * starts the call and AwaitCall suspends until its callback delivers the result. The two get forms
 * add no request of their own: they go through AsyncRange and reshape what it returns.
 */
#include "etcd/awaitable.h"

#include <utility>

namespace zolvex::etcd {

namespace asio = boost::asio;

asio::awaitable<Result<RangeResult>> AsyncRange(Client& client, Ctx ctx, std::string key,
                                                bool prefix) {
  // Capturing by reference works because the key and the Ctx live in this coroutine's frame, which
  // stays suspended until the call is done. The key may be moved out since AwaitCall runs the
  // lambda once.
  co_return co_await AwaitCall<RangeResult>([&](Client::Callback<RangeResult> done) {
    client.StartRange(ctx, std::move(key), prefix, std::move(done));
  });
}

asio::awaitable<Result<std::vector<KeyValue>>> AsyncGetPrefix(Client& client, Ctx ctx,
                                                              std::string prefix) {
  auto result = co_await AsyncRange(client, std::move(ctx), std::move(prefix), true);
  if (!result) co_return Fail(result.error());
  // The store revision is dropped here; a caller that wants to watch from this read on needs
  // AsyncRange.
  co_return std::move(result->kvs);
}

asio::awaitable<Result<std::optional<KeyValue>>> AsyncGet(Client& client, Ctx ctx,
                                                          std::string key) {
  auto result = co_await AsyncRange(client, std::move(ctx), std::move(key), false);
  if (!result) co_return Fail(result.error());
  // A missing key is a success with an empty optional, so callers must test both the result and
  // the optional.
  if (result->kvs.empty()) co_return std::optional<KeyValue>();
  co_return std::optional<KeyValue>(std::move(result->kvs.front()));
}

asio::awaitable<Status> AsyncPut(Client& client, Ctx ctx, std::string key, std::string value,
                                 std::int64_t lease) {
  co_return co_await AwaitCall<void>([&](Client::Callback<void> done) {
    client.StartPut(ctx, std::move(key), std::move(value), lease, std::move(done));
  });
}

asio::awaitable<Result<std::int64_t>> AsyncDelete(Client& client, Ctx ctx, std::string key,
                                                  bool prefix) {
  co_return co_await AwaitCall<std::int64_t>([&](Client::Callback<std::int64_t> done) {
    client.StartDelete(ctx, std::move(key), prefix, std::move(done));
  });
}

asio::awaitable<Result<Lease>> AsyncGrant(Client& client, Ctx ctx, std::chrono::seconds ttl) {
  co_return co_await AwaitCall<Lease>(
      [&](Client::Callback<Lease> done) { client.StartGrant(ctx, ttl, std::move(done)); });
}

asio::awaitable<Status> AsyncRevoke(Client& client, Ctx ctx, std::int64_t lease_id) {
  co_return co_await AwaitCall<void>(
      [&](Client::Callback<void> done) { client.StartRevoke(ctx, lease_id, std::move(done)); });
}

}  // namespace zolvex::etcd
