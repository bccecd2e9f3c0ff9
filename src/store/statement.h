#pragma once

// A piece of SQL with the values bound to its placeholders. Placeholders are written as a marker
// byte while a statement is assembled, so that fragments can be built apart and joined; Finish()
// numbers them in text order (":p1", ":p2"...), which is also the order of `params`.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/value.h"

namespace zolvex::store {

inline constexpr char kPlaceholder = '\x01';

struct Fragment {
  std::string text;
  std::vector<Value> params;

  bool Empty() const { return text.empty(); }
  Fragment& Add(std::string_view sql) {
    text += sql;
    return *this;
  }
  Fragment& Bind(Value value) {
    text += kPlaceholder;
    params.push_back(std::move(value));
    return *this;
  }
  Fragment& Add(const Fragment& other) {
    text += other.text;
    params.insert(params.end(), other.params.begin(), other.params.end());
    return *this;
  }
  Fragment& Add(Fragment&& other) {
    text += other.text;
    if (params.empty()) {
      params = std::move(other.params);
    } else {
      params.insert(params.end(), std::make_move_iterator(other.params.begin()),
                    std::make_move_iterator(other.params.end()));
    }
    return *this;
  }
};

struct Statement {
  std::string sql;  // placeholders numbered ":p1", ":p2"... in text order
  std::vector<Value> params;
};

Statement Finish(Fragment fragment);

}  // namespace zolvex::store
