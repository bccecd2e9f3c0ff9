#pragma once

// Identifiers of the service: ObjectIds (24 lowercase hexadecimal digits) for records, version-4
// UUID texts for request ids, serial numbers and batch ids. All functions are thread-safe.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zolvex {

// A fresh ObjectId: 4 bytes of seconds since the Unix epoch (big-endian), 5 random bytes chosen
// once per process, a 3-byte big-endian counter that starts at a random value and wraps.
std::string NewObjectId();

// The 24-digit text of the ObjectId made of these parts (only the low 24 bits of `counter` count).
std::string ObjectIdHex(std::uint32_t seconds, const std::array<std::uint8_t, 5>& process,
                        std::uint32_t counter);

// True for a text of exactly 24 hexadecimal digits (either case).
bool IsObjectIdHex(std::string_view text);

// The creation time (whole seconds) written into an ObjectId text.
Result<std::chrono::system_clock::time_point> ObjectIdTime(std::string_view hex);

// A random version-4 UUID in its 36-character lowercase text form.
std::string NewUuid();

// The UUID text of 16 bytes with the version (4) and variant (RFC 4122) bits set over them.
std::string UuidFromBytes(std::array<std::uint8_t, 16> bytes);

}  // namespace zolvex
