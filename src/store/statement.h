#pragma once

// A piece of SQL with the values bound to its placeholders. Placeholders are written as a marker
// byte while a statement is assembled, so that fragments can be built apart and joined; Finish()
// numbers them in text order (":p1", ":p2"...), which is also the order of `params`.
//
// Each bound value may carry its origin: the node of the request's JSON it was made from and how.
// A listing whose values all have an origin can be rebuilt from its shape with new values (see
// listing_cache.h); values without one (names, paths) tie a statement to its text.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/value.h"

namespace zolvex::store {

inline constexpr char kPlaceholder = '\x01';

// How a bound value was made from its JSON node.
enum class Derivation : std::uint8_t {
  kNone,          // not from a request value
  kValue,         // BindValue(node)
  kLikePrefix,    // "^abc": "abc%"
  kLikeSuffix,    // "abc$": "%abc"
  kLikeContains,  // "abc": "%abc%"
  kLikeJson,      // a non-text pattern: "%" + its JSON text + "%"
};

struct Origin {
  const void* node = nullptr;  // a nlohmann::json node of the request
  Derivation derivation = Derivation::kNone;
};

struct Fragment {
  std::string text;
  std::vector<Value> params;
  std::vector<Origin> origins;  // one per param

  bool Empty() const { return text.empty(); }
  Fragment& Add(std::string_view sql) {
    text += sql;
    return *this;
  }
  Fragment& Bind(Value value, Origin origin = {}) {
    text += kPlaceholder;
    params.push_back(std::move(value));
    origins.push_back(origin);
    return *this;
  }
  Fragment& Add(const Fragment& other) {
    text += other.text;
    params.insert(params.end(), other.params.begin(), other.params.end());
    origins.insert(origins.end(), other.origins.begin(), other.origins.end());
    return *this;
  }
  Fragment& Add(Fragment&& other) {
    text += other.text;
    if (params.empty()) {
      params = std::move(other.params);
      origins = std::move(other.origins);
    } else {
      params.insert(params.end(), std::make_move_iterator(other.params.begin()),
                    std::make_move_iterator(other.params.end()));
      origins.insert(origins.end(), other.origins.begin(), other.origins.end());
    }
    return *this;
  }
};

struct Statement {
  std::string sql;  // placeholders numbered ":p1", ":p2"... in text order
  std::vector<Value> params;
  std::vector<Origin> origins;  // one per param as the builder makes it, else empty (see Fragment)
};

Statement Finish(Fragment fragment);

}  // namespace zolvex::store
