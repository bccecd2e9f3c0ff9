#pragma once

// Pieces of the cluster client that are tested on their own.

#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "redis/client.h"
#include "redis/connection.h"
#include "redis/reply.h"

namespace zolvex::redis {

// Which master serves each slot.
struct SlotTable {
  std::vector<Endpoint> nodes;  // the masters
  std::vector<int> slots;       // kSlotCount entries: index into nodes, -1 when unserved
};

// The slot map of a CLUSTER SLOTS reply; `from` is the node that answered (its host stands in for
// an empty one).
Result<SlotTable> ParseClusterSlots(const Reply& reply, const Endpoint& from);

struct Redirect {
  bool ask = false;  // ASK (one command, preceded by ASKING) rather than MOVED
  int slot = 0;
  Endpoint endpoint;
};

// "MOVED <slot> <host:port>" or "ASK <slot> <host:port>"; nullopt for any other error.
std::optional<Redirect> ParseRedirect(std::string_view error, const Endpoint& from);

// Points every slot of a cluster client at one node, as a stale map after resharding would; the
// next commands for other nodes' keys then meet MOVED. False for other clients.
bool MapAllSlotsToForTesting(Client& client, const Endpoint& endpoint);

}  // namespace zolvex::redis
