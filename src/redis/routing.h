#pragma once

// Which key a command is about, and the cluster slot of a key. Pure helpers shared by the cluster
// client and the ring.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zolvex::redis {

inline constexpr int kSlotCount = 16384;

// The part of the key that is hashed: the text between the first "{" and the next "}" when that is
// not empty, else the whole key.
std::string_view HashTag(std::string_view key);

// CRC16 (XMODEM) of the hash tag, modulo 16384.
int KeySlot(std::string_view key);

// The key that routes the command: the first key of EVAL/EVALSHA (none when numkeys is 0),
// nothing for commands that take no key (PING, INFO, SCRIPT...), else the first argument.
std::optional<std::string_view> RoutingKey(const std::vector<std::string>& args);

}  // namespace zolvex::redis
