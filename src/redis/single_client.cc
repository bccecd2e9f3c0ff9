// The single-node client: one pool of connections to one server.

#include <atomic>

#include "redis/clients_impl.h"
#include "redis/pipeline.h"

namespace zolvex::redis {

namespace {

// Sends commands through pool_ on the calling thread and keeps optional pipelined connections
// beside it, which callers reach through GetPipelines.
class SingleClient final : public Client {
 public:
  // Members are initialized in declaration order, so endpoint_ and options_ are copied before
  // pool_ takes the arguments by move; declaring pool_ above them would leave them copying
  // moved-from values.
  SingleClient(Endpoint endpoint, ConnectionOptions options, std::size_t size)
      : endpoint_(endpoint),
        options_(options),
        pool_(std::move(endpoint), std::move(options), size) {}

  Result<Reply> Command(const Ctx& ctx, const std::vector<std::string>& args) override {
    if (closed_.load()) return Fail(Error("redis: client is closed"));
    return ReplyOrError(pool_.Command(ctx, args));
  }

  Status Close() override {
    // The exchange lets exactly one caller do the closing; a second Close gets the error.
    if (closed_.exchange(true)) return Fail(Error("redis: client is closed"));
    pool_.Close();
    if (pipelines_) pipelines_->Close();
    return {};
  }

  // Sets pipelines_ without a lock, so call it before other threads use the client.
  void UsePipelines(boost::asio::io_context& io, std::size_t connections) override {
    pipelines_ = std::make_unique<Pipelines>(io, endpoint_, options_, connections);
  }

  // Null until UsePipelines has been called; the client keeps ownership.
  Pipelines* GetPipelines() override { return pipelines_.get(); }

 private:
  const Endpoint endpoint_;
  const ConnectionOptions options_;
  std::atomic<bool> closed_ = false;
  Pool pool_;
  std::unique_ptr<Pipelines> pipelines_;
};

}  // namespace

Result<std::unique_ptr<Client>> NewSingleClient(const Options& options) {
  if (options.addrs.empty()) {
    return Fail(Error("Redis单节点配置没有地址(Redis.Addrs为空)"));
  }
  // Only the first address is used; further ones are ignored.
  auto endpoint = ParseEndpoint(options.addrs.front());
  if (!endpoint) return Fail(std::move(endpoint.error()));
  return std::make_unique<SingleClient>(std::move(*endpoint), ConnectionOptionsOf(options),
                                        PoolSize(options.pool_size));
}

}  // namespace zolvex::redis
