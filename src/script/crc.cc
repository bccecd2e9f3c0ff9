/*
 * Computes checksums one byte at a time through 256-entry tables. Each checksum function gets its
 * table from CachedTable, which builds it on the first use of a polynomial, and then folds the
 * data into a running value: Checksum16 in its own loop, the others through Reflected. The table
 * caches are the only shared state.
 */
#include "script/crc.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>

namespace zolvex::script {
namespace {

template <class T>
using Table = std::array<T, 256>;

// Tables by kind and polynomial; a table once built is never changed or freed, so readers use it
// unlocked.
template <class T, Table<T> (*Build)(T)>
const Table<T>& CachedTable(T polynomial) {
  // These statics exist once per instantiation, and `Build` is part of it, so the two kinds of
  // 16-bit table stay apart even for the same polynomial.
  static std::mutex mu;
  static std::map<T, std::unique_ptr<const Table<T>>> tables;
  std::lock_guard lock(mu);
  auto& slot = tables[polynomial];
  if (!slot) slot = std::make_unique<const Table<T>>(Build(polynomial));
  return *slot;
}

Table<std::uint16_t> Build16(std::uint16_t polynomial) {
  Table<std::uint16_t> table{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t value = static_cast<std::uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      // For i = 1 and 0x8005, seven shifts reach 0x8000, which shares the top bit; the eighth
      // leaves 0, and the XOR makes the entry 0x8005.
      bool shares = (value & polynomial) != 0;
      value = static_cast<std::uint16_t>(value << 1);
      if (shares) value ^= polynomial;
    }
    table[i] = value;
  }
  return table;
}

template <class T>
Table<T> BuildReflected(T polynomial) {
  Table<T> table{};
  for (unsigned i = 0; i < 256; ++i) {
    T value = i;
    for (int bit = 0; bit < 8; ++bit) {
      // Entry 128 is the polynomial itself: seven shifts bring it to 1, and the eighth drops that
      // bit and applies the XOR.
      value = (value & 1) != 0 ? (value >> 1) ^ polynomial : value >> 1;
    }
    table[i] = value;
  }
  return table;
}

template <class T>
T Reflected(std::span<const std::uint8_t> data, const Table<T>& table, T initial) {
  T value = initial;
  for (std::uint8_t byte : data) value = table[(value ^ byte) & 0xFF] ^ (value >> 8);
  return value;
}

}  // namespace

std::uint16_t Checksum16(std::span<const std::uint8_t> data, std::uint16_t polynomial) {
  const auto& table = CachedTable<std::uint16_t, &Build16>(polynomial);
  std::uint16_t value = 0xFFFF;
  for (std::uint8_t byte : data) {
    value = static_cast<std::uint16_t>((value >> 8) ^ table[(byte ^ value) & 0xFF]);
  }
  return value;
}

std::uint32_t Checksum32(std::span<const std::uint8_t> data, std::uint32_t polynomial) {
  const auto& table = CachedTable<std::uint32_t, &BuildReflected<std::uint32_t>>(polynomial);
  // The inversion turns the untouched initial value into 0 for empty data.
  return ~Reflected<std::uint32_t>(data, table, 0xFFFFFFFFu);
}

std::uint64_t Checksum64(std::span<const std::uint8_t> data, std::uint64_t polynomial) {
  const auto& table = CachedTable<std::uint64_t, &BuildReflected<std::uint64_t>>(polynomial);
  return ~Reflected<std::uint64_t>(data, table, ~std::uint64_t{0});
}

std::uint16_t ChecksumModbus(std::span<const std::uint8_t> data) {
  const auto& table = CachedTable<std::uint16_t, &BuildReflected<std::uint16_t>>(0xA001);
  return Reflected<std::uint16_t>(data, table, 0xFFFF);
}

}  // namespace zolvex::script
