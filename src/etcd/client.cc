// The blocking forms: each starts the async form and waits for its callback.

#include "etcd/client.h"

#include <future>
#include <memory>

namespace zolvex::etcd {

namespace {

// The promise is shared with the callback so that it outlives set_value on the callback's thread.
template <class T, class StartFn>
Result<T> Wait(StartFn start) {
  // A std::promise can't be copied but a std::function requires a copyable callable, so the lambda
  // holds it through a shared pointer.
  auto promise = std::make_shared<std::promise<Result<T>>>();
  // The future is taken before the start because the callback may run at once on this thread when
  // the Ctx is already done.
  auto future = promise->get_future();
  start([promise](Result<T> result) { promise->set_value(std::move(result)); });
  // Blocks with no time limit of its own; only the Ctx bounds it. On a gRPC thread it could hold
  // up the very thread that has to run the callback.
  return future.get();
}

}  // namespace

Result<RangeResult> Client::Range(const Ctx& ctx, std::string_view key, bool prefix) {
  // The view is copied into a string the call can own. The reference captures hold because Wait
  // does not return before the callback has run.
  return Wait<RangeResult>(
      [&](auto done) { StartRange(ctx, std::string(key), prefix, std::move(done)); });
}

Result<std::vector<KeyValue>> Client::GetPrefix(const Ctx& ctx, std::string_view prefix) {
  auto result = Range(ctx, prefix, /*prefix=*/true);
  if (!result) return Fail(result.error());
  return std::move(result->kvs);
}

Result<std::optional<KeyValue>> Client::Get(const Ctx& ctx, std::string_view key) {
  auto result = Range(ctx, key, /*prefix=*/false);
  if (!result) return Fail(result.error());
  // No key found is not an error: the result then holds an empty optional.
  if (result->kvs.empty()) return std::optional<KeyValue>();
  return std::optional<KeyValue>(std::move(result->kvs.front()));
}

Status Client::Put(const Ctx& ctx, std::string_view key, std::string_view value,
                   std::int64_t lease) {
  return Wait<void>([&](auto done) {
    StartPut(ctx, std::string(key), std::string(value), lease, std::move(done));
  });
}

Result<std::int64_t> Client::Delete(const Ctx& ctx, std::string_view key, bool prefix) {
  return Wait<std::int64_t>(
      [&](auto done) { StartDelete(ctx, std::string(key), prefix, std::move(done)); });
}

Result<Lease> Client::Grant(const Ctx& ctx, std::chrono::seconds ttl) {
  return Wait<Lease>([&](auto done) { StartGrant(ctx, ttl, std::move(done)); });
}

Status Client::Revoke(const Ctx& ctx, std::int64_t lease_id) {
  return Wait<void>([&](auto done) { StartRevoke(ctx, lease_id, std::move(done)); });
}

}  // namespace zolvex::etcd
