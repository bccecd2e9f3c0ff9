#pragma once

// Listings built once per shape. Building a listing's SQL from its QueryOption (conditions,
// projection, sort, paging, the count beside the page) costs more than binding its values; clients
// repeat the same few shapes with new values (another page, other ids). The cache keeps, per shape
// (SqlBuilder::ListingShape), the statements' text and where each bound value comes from, and
// rebuilds a listing of a known shape by binding the new option's values.
//
// Threading: shared by every caller of the client; all members are safe to call concurrently.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "store/query_option.h"
#include "store/sql_builder.h"

namespace zolvex::store {

class ListingCache {
 public:
  // Keeps at most `capacity` shapes and about `max_bytes` of keys and SQL text, dropping the least
  // recently used beyond either.
  ListingCache(std::size_t capacity, std::size_t max_bytes)
      : capacity_(capacity), max_bytes_(max_bytes) {}

  // The same statements as builder.List(option).
  Result<SqlBuilder::Listing> List(const SqlBuilder& builder, const QueryOption& option);

  std::size_t Size() const;
  std::uint64_t Hits() const;

 private:
  struct Param {
    std::uint32_t node;  // index into the filter's nodes in walk order
    Derivation derivation;
  };
  struct Text {
    std::string sql;
    std::vector<Param> params;
  };
  struct Entry {
    std::optional<Text> count;
    std::optional<Text> select;
    std::size_t Bytes() const;
  };
  using Lru = std::list<std::pair<std::string, std::shared_ptr<const Entry>>>;

  std::shared_ptr<const Entry> Find(const std::string& key);
  void Insert(std::string key, std::shared_ptr<const Entry> entry);

  std::size_t capacity_;
  std::size_t max_bytes_;
  mutable std::mutex mu_;
  Lru lru_;                                                    // most recently used first
  std::unordered_map<std::string_view, Lru::iterator> index_;  // views into lru_ keys
  std::size_t bytes_ = 0;
  std::uint64_t hits_ = 0;
};

}  // namespace zolvex::store
