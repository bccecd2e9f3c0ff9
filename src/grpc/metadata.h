#pragma once

// Call metadata as this service reads it.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zolvex::grpcsrv {

// Lower-case keys, the values of a key in the order they arrived.
using Metadata = std::multimap<std::string, std::string, std::less<>>;

// The first value of `key` in `metadata`, nullopt when the key is absent.
std::optional<std::string_view> FirstValue(const Metadata& metadata, std::string_view key);

}  // namespace zolvex::grpcsrv
