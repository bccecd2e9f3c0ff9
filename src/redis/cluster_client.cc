// The cluster client: routes each command to the master that serves its key's slot, following
// MOVED (which also reloads the slot map) and ASK (one command with ASKING) redirections.

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>

#include "redis/clients_impl.h"
#include "redis/cluster_internal.h"
#include "redis/routing.h"

namespace zolvex::redis {

namespace {

// A redirection is followed at most this many times for one command.
constexpr int kMaxRedirects = 8;

Error ClosedError() { return Error("redis: client is closed"); }

// Routing reads an immutable SlotTable snapshot. Changes build a new table and swap table_ under
// table_mu_, so a command keeps a consistent map while another thread replaces it. refresh_mu_ may
// be held while table_mu_ or pools_mu_ is taken, but not the other way round.
class ClusterClient final : public Client {
 public:
  ClusterClient(std::vector<Endpoint> seeds, ConnectionOptions options, std::size_t size)
      : seeds_(std::move(seeds)), options_(std::move(options)), size_(size) {
    // A cluster has only database 0.
    options_.db = 0;
  }

  ~ClusterClient() override { IgnoreError(Close()); }

  // Picks a target from the map, then sends and follows redirections until there is a reply, an
  // error or the hop limit. A top-level error reply that is no redirection becomes a failed
  // Result, so a returned reply is never IsError().
  Result<Reply> Command(const Ctx& ctx, const std::vector<std::string>& args) override {
    if (closed_.load()) return Fail(ClosedError());
    if (auto loaded = EnsureSlots(ctx); !loaded) return Fail(std::move(loaded.error()));

    auto key = RoutingKey(args);
    auto table = Table();
    Endpoint target;
    if (key) {
      int slot = KeySlot(*key);
      int node = table->slots[slot];
      // -1 marks a slot that no range of the loaded map covered. The command fails at once, and
      // the flag makes a later command reload the map, as the slot may have gained a master since.
      if (node < 0) {
        stale_ = true;
        return Fail(Error("redis: slot " + std::to_string(slot) + " is not served by any node"));
      }
      target = table->nodes[node];
    } else {
      target = table->nodes.empty() ? seeds_.front() : table->nodes.front();
    }

    bool asking = false;
    // Hop 0 is the first send, so with kMaxRedirects at 8 a command goes out at most nine times.
    for (int hop = 0; hop <= kMaxRedirects; ++hop) {
      auto reply = Send(ctx, target, args, asking);
      if (!reply) {
        // The node may have failed over: look again before the next command.
        stale_ = true;
        return Fail(std::move(reply.error()));
      }
      if (!reply->IsError()) return reply;
      auto redirect = ParseRedirect(reply->str, target);
      if (!redirect) return Fail(Error(std::move(reply->str)));
      // Set afresh on each redirection: ASK covers just the next send, and a MOVED that follows it
      // must go out without ASKING.
      asking = redirect->ask;
      if (!redirect->ask) {
        // MOVED means the slot has a new owner, so it is corrected at once for other commands, and
        // the reload picks up whatever else has moved. ASK leaves the map alone because the source
        // still owns the slot.
        MoveSlot(redirect->slot, redirect->endpoint);
        stale_ = true;
      }
      target = redirect->endpoint;
    }
    return Fail(Error("redis: too many cluster redirections"));
  }

  // The first call wins the exchange and later calls fail, which is why the destructor ignores the
  // result. closed_ is set before pools_mu_ is taken, so a pool added after this loop is closed by
  // PoolFor.
  Status Close() override {
    if (closed_.exchange(true)) return Fail(ClosedError());
    std::lock_guard lock(pools_mu_);
    for (auto& [address, pool] : pools_) pool->Close();
    return {};
  }

  // Installing a table also keeps EnsureSlots from loading the real one until something sets
  // stale_.
  void MapAllSlotsTo(const Endpoint& endpoint) {
    auto table = std::make_shared<SlotTable>();
    table->nodes.push_back(endpoint);
    table->slots.assign(kSlotCount, 0);
    std::lock_guard lock(table_mu_);
    table_ = std::move(table);
  }

 private:
  std::shared_ptr<const SlotTable> Table() const {
    std::lock_guard lock(table_mu_);
    return table_;
  }

  // The reference stays valid after the lock is released: the map holds pointers, and its entries
  // are not erased while the client lives.
  Pool& PoolFor(const Endpoint& endpoint) {
    std::lock_guard lock(pools_mu_);
    auto& pool = pools_[endpoint.Address()];
    if (!pool) pool = std::make_unique<Pool>(endpoint, options_, size_);
    // Catches a pool created once Close has begun, so that Acquire on it fails. Closing a pool
    // twice does no harm.
    if (closed_.load()) pool->Close();
    return *pool;
  }

  Result<Reply> Send(const Ctx& ctx, const Endpoint& target, const std::vector<std::string>& args,
                     bool asking) {
    auto lease = PoolFor(target).Acquire(ctx);
    if (!lease) return Fail(std::move(lease.error()));
    // Worked out after Acquire, so the time spent waiting for a connection counts against the
    // deadline of ctx.
    auto timeout = CommandTimeout(ctx, options_.io_timeout);
    if (!timeout) return Fail(std::move(timeout.error()));
    // ASKING and the command must share one lease, since the server keeps that flag per connection
    // and drops it after the next command.
    if (asking) {
      auto ok = (*lease)->Command({"ASKING"}, *timeout);
      if (!ok) return ok;
      if (ok->IsError()) return Fail(Error(std::move(ok->str)));
    }
    return (*lease)->Command(args, *timeout);
  }

  // Loads the slot map before the first command, and again after a MOVED or a failed node. One
  // thread reloads; the others keep routing with the map they have.
  Status EnsureSlots(const Ctx& ctx) {
    if (Table()) {
      if (!stale_.load()) return {};
      std::unique_lock lock(refresh_mu_, std::try_to_lock);
      // The flag is cleared before loading, not after, so that a MOVED met by another thread
      // during the reload sets it again and is not lost.
      if (!lock.owns_lock() || !stale_.exchange(false)) return {};
      if (!LoadSlots(ctx)) stale_ = true;  // keep the old map; try again next time
      return {};
    }
    std::lock_guard lock(refresh_mu_);
    // Threads that arrive before the first map wait on the lock. Those that get it later find the
    // table and skip the load, or try it themselves if the earlier attempt failed.
    if (Table()) return {};
    return LoadSlots(ctx);
  }

  // Asks the known masters first, then the seeds not among them, and keeps the first map that
  // parses. It goes through Pool::Command because ClusterClient::Command would enter EnsureSlots
  // again while refresh_mu_ is held. If no node gives a usable map, table_ is unchanged and the
  // last error is returned.
  Status LoadSlots(const Ctx& ctx) {
    std::vector<Endpoint> candidates;
    if (auto table = Table()) candidates = table->nodes;
    for (const auto& seed : seeds_) {
      if (std::find(candidates.begin(), candidates.end(), seed) == candidates.end()) {
        candidates.push_back(seed);
      }
    }
    std::optional<Error> last;
    for (const auto& node : candidates) {
      auto reply = ReplyOrError(PoolFor(node).Command(ctx, {"CLUSTER", "SLOTS"}));
      if (!reply) {
        last = std::move(reply.error());
        continue;
      }
      auto table = ParseClusterSlots(*reply, node);
      if (!table) {
        last = std::move(table.error());
        continue;
      }
      std::lock_guard lock(table_mu_);
      table_ = std::make_shared<const SlotTable>(std::move(*table));
      return {};
    }
    return Fail(last ? std::move(*last) : Error("redis: no cluster nodes"));
  }

  // Copies and swaps under one lock, so two concurrent moves cannot overwrite each other and
  // snapshots held by other commands stay as they were. It needs a loaded table_, which
  // EnsureSlots ensures in Command, and a slot in range, which ParseRedirect has checked.
  void MoveSlot(int slot, const Endpoint& endpoint) {
    std::lock_guard lock(table_mu_);
    auto table = std::make_shared<SlotTable>(*table_);
    auto found = std::find(table->nodes.begin(), table->nodes.end(), endpoint);
    if (found == table->nodes.end()) {
      table->nodes.push_back(endpoint);
      // push_back may have moved the elements, so the iterator is taken anew.
      found = table->nodes.end() - 1;
    }
    table->slots[slot] = static_cast<int>(found - table->nodes.begin());
    table_ = std::move(table);
  }

  // Not empty, as Command may call front(): NewClusterClient refuses an empty list.
  const std::vector<Endpoint> seeds_;
  ConnectionOptions options_;
  const std::size_t size_;
  std::atomic<bool> closed_ = false;
  std::atomic<bool> stale_ = false;

  std::mutex refresh_mu_;  // one reload at a time
  mutable std::mutex table_mu_;
  // Null until the first successful load, which is how EnsureSlots tells the first load from a
  // reload.
  std::shared_ptr<const SlotTable> table_;

  std::mutex pools_mu_;
  std::map<std::string, std::unique_ptr<Pool>> pools_;  // by address; kept until Close
};

}  // namespace

std::optional<Redirect> ParseRedirect(std::string_view error, const Endpoint& from) {
  bool ask = error.starts_with("ASK ");
  if (!ask && !error.starts_with("MOVED ")) return std::nullopt;
  auto rest = error.substr(ask ? 4 : 6);
  auto space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  int slot = -1;
  auto slot_text = rest.substr(0, space);
  auto [end, ec] = std::from_chars(slot_text.data(), slot_text.data() + slot_text.size(), slot);
  // The whole field must be a number, so "12x" is refused. The range check matters because
  // MoveSlot indexes the table with this value.
  if (ec != std::errc() || end != slot_text.data() + slot_text.size() || slot < 0 ||
      slot >= kSlotCount) {
    return std::nullopt;
  }
  auto address = rest.substr(space + 1);
  // ":port" means the host of the node that answered.
  std::string full(address);
  if (address.starts_with(':')) {
    // Address() puts brackets round an IPv6 host. With host "::1" and address ":6390", cutting the
    // port leaves "[::1]" and the result is "[::1]:6390", which ParseEndpoint can read.
    Endpoint same_host{.host = from.host};
    full = same_host.Address();
    full.resize(full.rfind(':'));
    full += address;
  }
  auto endpoint = ParseEndpoint(full);
  if (!endpoint) return std::nullopt;
  return Redirect{.ask = ask, .slot = slot, .endpoint = std::move(*endpoint)};
}

Result<SlotTable> ParseClusterSlots(const Reply& reply, const Endpoint& from) {
  auto malformed = [] { return Fail(Error("redis: malformed CLUSTER SLOTS reply")); };
  if (reply.type != Reply::Type::kArray) return malformed();
  SlotTable table;
  table.slots.assign(kSlotCount, -1);
  for (const auto& range : reply.elements) {
    // Start, stop and master are required; further elements, such as replicas, are ignored.
    if (range.type != Reply::Type::kArray || range.elements.size() < 3) return malformed();
    const auto& start = range.elements[0];
    const auto& stop = range.elements[1];
    const auto& master = range.elements[2];
    // The bounds and the order of start and stop keep the fill below inside the table.
    if (start.type != Reply::Type::kInteger || stop.type != Reply::Type::kInteger ||
        start.integer < 0 || stop.integer >= kSlotCount || start.integer > stop.integer ||
        master.type != Reply::Type::kArray || master.elements.size() < 2 ||
        master.elements[0].type != Reply::Type::kString ||
        master.elements[1].type != Reply::Type::kInteger) {
      return malformed();
    }
    Endpoint endpoint{.host = master.elements[0].str,
                      .port = static_cast<int>(master.elements[1].integer)};
    // An empty host (or "?") means the node that answered.
    if (endpoint.host.empty() || endpoint.host == "?") endpoint.host = from.host;
    // A master with several ranges is stored once, so its ranges share one index.
    auto found = std::find(table.nodes.begin(), table.nodes.end(), endpoint);
    if (found == table.nodes.end()) {
      table.nodes.push_back(endpoint);
      found = table.nodes.end() - 1;
    }
    int node = static_cast<int>(found - table.nodes.begin());
    // stop is inclusive, hence the + 1: a range of 0 to 99 fills 100 entries.
    std::fill(table.slots.begin() + start.integer, table.slots.begin() + stop.integer + 1, node);
  }
  if (table.nodes.empty()) return Fail(Error("redis: the cluster serves no slots"));
  return table;
}

Result<std::unique_ptr<Client>> NewClusterClient(const Options& options) {
  if (options.addrs.empty()) return Fail(Error("redis: cluster has no addresses"));
  std::vector<Endpoint> seeds;
  for (const auto& addr : options.addrs) {
    auto endpoint = ParseEndpoint(addr);
    // One unreadable address fails the whole client, even if the others are good.
    if (!endpoint) return Fail(std::move(endpoint.error()));
    seeds.push_back(std::move(*endpoint));
  }
  return std::make_unique<ClusterClient>(std::move(seeds), ConnectionOptionsOf(options),
                                         PoolSize(options.pool_size));
}

// Defined in this file because ClusterClient, in the unnamed namespace, cannot be named elsewhere.
bool MapAllSlotsToForTesting(Client& client, const Endpoint& endpoint) {
  auto* cluster = dynamic_cast<ClusterClient*>(&client);
  if (cluster == nullptr) return false;
  cluster->MapAllSlotsTo(endpoint);
  return true;
}

}  // namespace zolvex::redis
