/*
 * Makes and reads ObjectIds and version-4 UUID texts. NewObjectId joins the current second with
 * the process bytes and the counter kept in one process-wide ObjectIdSource; ObjectIdHex lays them
 * out and ObjectIdTime reads the time back. NewUuid fills 16 bytes through FillRandom, which also
 * seeds the ObjectIdSource, and UuidFromBytes turns them into text.
 */
#include "common/ids.h"

#include <openssl/rand.h>

#include <atomic>
#include <ctime>
#include <random>
#include <span>

namespace zolvex {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendHex(std::string& out, std::uint8_t byte) {
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0x0f];
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Cryptographic randomness; should the system source ever fail, a per-thread generator seeded from
// std::random_device keeps ids unique (they are identifiers, not secrets).
void FillRandom(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return;
  thread_local std::mt19937_64 fallback = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(),
                       static_cast<unsigned>(std::time(nullptr))};
    return std::mt19937_64(seed);
  }();
  for (auto& byte : out) byte = static_cast<std::uint8_t>(fallback());
}

struct ObjectIdSource {
  std::array<std::uint8_t, 5> process{};
  std::atomic<std::uint32_t> counter{0};

  ObjectIdSource() {
    FillRandom(process);
    std::array<std::uint8_t, 3> start{};
    FillRandom(start);
    // Three bytes keep the start below 2^24: 0x12, 0x34, 0x56 give 0x123456. The counter may later
    // pass 2^24, since ObjectIdHex writes only its low 24 bits.
    counter.store(static_cast<std::uint32_t>(start[0]) << 16 |
                  static_cast<std::uint32_t>(start[1]) << 8 | start[2]);
  }
};

ObjectIdSource& Source() {
  // Built on the first call; the language lets one thread initialise it while others wait, so all
  // share the same process bytes and counter.
  static ObjectIdSource source;
  return source;
}

}  // namespace

std::string ObjectIdHex(std::uint32_t seconds, const std::array<std::uint8_t, 5>& process,
                        std::uint32_t counter) {
  std::string out;
  out.reserve(24);
  for (int shift = 24; shift >= 0; shift -= 8) AppendHex(out, (seconds >> shift) & 0xff);
  for (auto byte : process) AppendHex(out, byte);
  for (int shift = 16; shift >= 0; shift -= 8) AppendHex(out, (counter >> shift) & 0xff);
  return out;
}

std::string NewObjectId() {
  auto& source = Source();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Relaxed order is enough: the atomic add alone gives each caller the next value, and no other
  // data depends on its order. Ids of the same second differ until 2^24 have been drawn.
  std::uint32_t counter = source.counter.fetch_add(1, std::memory_order_relaxed);
  return ObjectIdHex(static_cast<std::uint32_t>(seconds.count()), source.process, counter);
}

bool IsObjectIdHex(std::string_view text) {
  if (text.size() != 24) return false;
  for (char c : text) {
    if (HexValue(c) < 0) return false;
  }
  return true;
}

Result<std::chrono::system_clock::time_point> ObjectIdTime(std::string_view hex) {
  if (!IsObjectIdHex(hex)) return Fail(Errorf("invalid ObjectId \"{}\"", hex));
  std::uint32_t seconds = 0;
  // The check above rules out a -1 from HexValue. Eight digits of four bits fill the 32-bit value:
  // "5f5e1000" gives 1600000000.
  for (char c : hex.substr(0, 8)) seconds = seconds << 4 | static_cast<std::uint32_t>(HexValue(c));
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

std::string UuidFromBytes(std::array<std::uint8_t, 16> bytes) {
  // Only the top four bits of byte 6 and the top two of byte 8 are replaced: 0xff becomes 0x4f and
  // 0xbf. The other 122 bits stay as given.
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    AppendHex(out, bytes[i]);
  }
  return out;
}

std::string NewUuid() {
  std::array<std::uint8_t, 16> bytes{};
  FillRandom(bytes);
  return UuidFromBytes(bytes);
}

}  // namespace zolvex
