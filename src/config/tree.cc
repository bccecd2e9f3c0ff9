/*
 * Looks up and merges JSON map entries whose keys may differ in ASCII case. MergeInto walks nested
 * maps recursively and finds each target through FindKey, whose two overloads share one linear
 * scan.
 */
#include "config/tree.h"

#include <nlohmann/json.hpp>

namespace zolvex::config {
namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

template <class Json>
Json* Find(Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  Json* found = nullptr;
  // The scan runs on past a hit: in nlohmann's default key order "App" sorts before "app", so
  // "app" is returned.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualsIgnoreCase(it.key(), key)) found = &it.value();
  }
  return found;
}

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

const nlohmann::json* FindKey(const nlohmann::json& object, std::string_view key) {
  return Find(object, key);
}

nlohmann::json* FindKey(nlohmann::json& object, std::string_view key) { return Find(object, key); }

void MergeInto(nlohmann::json& into, const nlohmann::json& from) {
  // A scalar or null here gives way to an empty map, even when `from` is no map itself.
  if (!into.is_object()) into = nlohmann::json::object();
  if (!from.is_object()) return;
  for (auto it = from.begin(); it != from.end(); ++it) {
    const nlohmann::json& value = it.value();
    if (value.is_null()) continue;
    nlohmann::json* target = FindKey(into, it.key());
    // operator[] inserts a null under this spelling; the recursive call turns it into a map.
    if (target == nullptr) target = &into[it.key()];
    if (value.is_object()) {
      // Merging into an empty map also folds keys of `from` that differ only in case.
      MergeInto(*target, value);
    } else {
      *target = value;
    }
  }
}

}  // namespace zolvex::config
