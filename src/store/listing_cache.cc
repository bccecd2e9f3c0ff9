/*
 * Rebuilds a listing's statements from stored text when the option's shape has been seen, and
 * otherwise lets the builder do the work and stores a recipe of the result. List first asks for
 * the key and the value nodes, then looks the key up; a miss builds, maps each bound value back to
 * its node and inserts. The lock covers lookup and insertion but not building, so two callers may
 * build one shape at once.
 */
#include "store/listing_cache.h"

#include <optional>
#include <utility>
#include <vector>

namespace zolvex::store {
namespace {

using nlohmann::json;
using NodeIndex = std::unordered_map<const void*, std::uint32_t>;

// The recipe of a built statement: each bound value's node as an index into the walk order. None
// when a value has no origin among the nodes.
template <class Param>
std::optional<std::vector<Param>> Recipe(const Statement& stmt, const NodeIndex& index) {
  std::vector<Param> params;
  params.reserve(stmt.params.size());
  if (stmt.origins.size() != stmt.params.size()) return std::nullopt;
  for (const Origin& origin : stmt.origins) {
    auto it = index.find(origin.node);
    // Values are matched by the node's address, so the walk and the build must have used the same
    // option.
    if (origin.derivation == Derivation::kNone || it == index.end()) return std::nullopt;
    params.push_back(Param{it->second, origin.derivation});
  }
  return params;
}

}  // namespace

std::size_t ListingCache::Entry::Bytes() const {
  std::size_t n = 0;
  for (const auto* text : {&count, &select}) {
    if (*text) n += (*text)->sql.size() + (*text)->params.size() * sizeof(Param);
  }
  return n;
}

Result<SqlBuilder::Listing> ListingCache::List(const SqlBuilder& builder,
                                               const QueryOption& option) {
  std::string key;
  std::vector<const json*> nodes;
  key.reserve(512);
  nodes.reserve(128);
  if (!builder.ListingShape(option, key, nodes)) return builder.List(option);

  if (auto entry = Find(key)) {
    // Equal keys stand for equal walks, so node 2 of the stored recipe names the third node of the
    // new option too.
    auto rebuild = [&](const Text& text) {
      Statement stmt;
      stmt.sql = text.sql;
      stmt.params.reserve(text.params.size());
      for (const Param& p : text.params)
        stmt.params.push_back(Derive(*nodes[p.node], p.derivation));
      return stmt;
    };
    SqlBuilder::Listing out;
    if (entry->count) out.count = rebuild(*entry->count);
    if (entry->select) out.select = rebuild(*entry->select);
    return out;
  }

  auto listing = builder.List(option);
  if (!listing) return listing;
  NodeIndex index;
  index.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    index.emplace(nodes[i], static_cast<std::uint32_t>(i));
  }
  auto entry = std::make_shared<Entry>();
  for (auto [built, text] :
       {std::pair{&listing->count, &entry->count}, std::pair{&listing->select, &entry->select}}) {
    if (!*built) continue;
    auto params = Recipe<Param>(**built, index);
    if (!params) return listing;  // a value the shape does not account for: not cached
    *text = Text{(*built)->sql, std::move(*params)};
  }
  Insert(std::move(key), std::move(entry));
  return listing;
}

std::shared_ptr<const ListingCache::Entry> ListingCache::Find(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  // Splicing moves the list node without copying it, so the iterator and the key view in index_
  // stay valid.
  lru_.splice(lru_.begin(), lru_, it->second);
  ++hits_;
  return it->second->second;
}

void ListingCache::Insert(std::string key, std::shared_ptr<const Entry> entry) {
  std::size_t bytes = key.size() + entry->Bytes();
  if (bytes > max_bytes_ / 4) return;  // one huge listing (a list of thousands) would evict all
  std::lock_guard lock(mu_);
  if (index_.contains(key)) return;  // built by a concurrent caller meanwhile
  lru_.emplace_front(std::move(key), std::move(entry));
  // The view must be taken from the key inside the list, since the parameter has been moved from.
  index_.emplace(lru_.front().first, lru_.begin());
  bytes_ += bytes;
  while (lru_.size() > capacity_ || bytes_ > max_bytes_) {
    auto& last = lru_.back();
    // Entries are const once stored, so this subtracts exactly what was added on insertion.
    bytes_ -= last.first.size() + last.second->Bytes();
    // The index goes first: its view points into the string that pop_back destroys.
    index_.erase(last.first);
    lru_.pop_back();
  }
}

std::size_t ListingCache::Size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

std::uint64_t ListingCache::Hits() const {
  std::lock_guard lock(mu_);
  return hits_;
}

}  // namespace zolvex::store
