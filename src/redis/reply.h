#pragma once

// Reply: one answer of the Redis server as a small value — nil, integer, bulk string, status, error
// or an array of replies.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zolvex::redis {

struct Reply {
  enum class Type { kNil, kInteger, kString, kStatus, kError, kArray };

  Type type = Type::kNil;
  std::int64_t integer = 0;
  // The bytes of a string, the text of a status or of an error.
  std::string str;
  std::vector<Reply> elements;

  static Reply Nil() { return {}; }
  static Reply Integer(std::int64_t n) { return {.type = Type::kInteger, .integer = n}; }
  static Reply String(std::string s) { return {.type = Type::kString, .str = std::move(s)}; }
  static Reply StatusText(std::string s) { return {.type = Type::kStatus, .str = std::move(s)}; }
  static Reply ErrorText(std::string s) { return {.type = Type::kError, .str = std::move(s)}; }
  static Reply Array(std::vector<Reply> items) {
    return {.type = Type::kArray, .elements = std::move(items)};
  }

  bool IsNil() const { return type == Type::kNil; }
  bool IsError() const { return type == Type::kError; }

  friend bool operator==(const Reply&, const Reply&) = default;
};

}  // namespace zolvex::redis
