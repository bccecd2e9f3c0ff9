#pragma once

// The settings tree: a nlohmann::json map built from the sources. Keys are compared without regard
// to ASCII case everywhere, so "app.server" and "App.Server" name the same entry; an entry keeps
// the spelling under which it first arrived.

#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace zolvex::config {

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// The entry of the map `object` whose key equals `key` ignoring case (the last one when a map holds
// several spellings); null when there is none or `object` is not a map.
const nlohmann::json* FindKey(const nlohmann::json& object, std::string_view key);
nlohmann::json* FindKey(nlohmann::json& object, std::string_view key);

// Merges the map `from` into the map `into`, key by key: maps are merged deeply, any other value of
// `from` replaces the one in `into`, and a null in `from` leaves `into` as it is (a key written
// without a value says nothing).
void MergeInto(nlohmann::json& into, const nlohmann::json& from);

}  // namespace zolvex::config
