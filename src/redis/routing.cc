/*
 * Finds the key that decides where a command goes and reduces it to the part that is hashed.
 * RoutingKey picks the key out of the arguments; HashTag then narrows it, either for KeySlot or
 * for a caller with its own hash. Both return views into their input, so the arguments must
 * outlive the result.
 */
#include "redis/routing.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace zolvex::redis {

namespace {

std::uint16_t Crc16(std::string_view data) {
  std::uint16_t crc = 0;
  for (unsigned char byte : data) {
    // The byte enters at the top because bits are shifted out from the high end; each 1 shifted
    // out folds in the polynomial.
    crc ^= static_cast<std::uint16_t>(byte) << 8;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  // Taking unsigned char matters: std::toupper is undefined for negative char values.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// Commands whose first argument is not a key; they go to any node.
constexpr std::array<std::string_view, 20> kKeyless = {
    "PING",   "ECHO",   "INFO",     "DBSIZE",    "TIME",     "SCRIPT",   "CLUSTER",
    "CONFIG", "CLIENT", "COMMAND",  "FLUSHDB",   "FLUSHALL", "LASTSAVE", "RANDOMKEY",
    "AUTH",   "SELECT", "READONLY", "READWRITE", "ASKING",   "MEMORY"};

}  // namespace

std::string_view HashTag(std::string_view key) {
  auto open = key.find('{');
  if (open == std::string_view::npos) return key;
  // Searching from after the "{" ignores an earlier "}": in "x}y{z}" open is 3, close is 5, and
  // the tag is "z".
  auto close = key.find('}', open + 1);
  if (close == std::string_view::npos || close == open + 1) return key;
  return key.substr(open + 1, close - open - 1);
}

int KeySlot(std::string_view key) { return Crc16(HashTag(key)) % kSlotCount; }

std::optional<std::string_view> RoutingKey(const std::vector<std::string>& args) {
  if (args.size() < 2) return std::nullopt;
  std::string name = Upper(args[0]);
  if (std::find(kKeyless.begin(), kKeyless.end(), name) != kKeyless.end()) return std::nullopt;
  if (name == "EVAL" || name == "EVALSHA" || name == "EVAL_RO" || name == "EVALSHA_RO") {
    // The layout is name, script, numkeys, first key, so args[3] exists only from four arguments
    // up.
    if (args.size() < 4) return std::nullopt;
    long long numkeys = 0;
    const std::string& text = args[2];
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), numkeys);
    // The end check rejects text with a numeric start, such as "2x", which from_chars alone would
    // accept as 2.
    if (ec != std::errc() || end != text.data() + text.size() || numkeys < 1) return std::nullopt;
    return std::string_view(args[3]);
  }
  return std::string_view(args[1]);
}

}  // namespace zolvex::redis
