#include "script/crc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace zolvex::script {
namespace {

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

constexpr std::string_view kCheck = "123456789";

TEST(CrcTest, StandardCheckValues) {
  struct Case {
    const char* name;
    std::uint64_t polynomial;
    std::uint64_t want;
  };
  const Case crc32[] = {
      {"CRC-32", 0xEDB88320, 0xCBF43926},
      {"CRC-32C", 0x82F63B78, 0xE3069283},
      {"CRC-32/JAMCRC is CRC-32 without the final inversion", 0xEDB88320, ~0x340BC6D9u},
  };
  for (const auto& c : crc32) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Checksum32(Bytes(kCheck), static_cast<std::uint32_t>(c.polynomial)), c.want);
  }
  const Case crc64[] = {
      {"CRC-64/XZ", 0xC96C5795D7870F42, 0x995DC9BBDF1939FA},
      {"CRC-64/GO-ISO", 0xD800000000000000, 0xB90956C775A41001},
  };
  for (const auto& c : crc64) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Checksum64(Bytes(kCheck), c.polynomial), c.want);
  }
  EXPECT_EQ(ChecksumModbus(Bytes(kCheck)), 0x4B37);
}

TEST(CrcTest, EmptyDataGivesTheInitialValue) {
  EXPECT_EQ(Checksum32({}, 0xEDB88320), 0u);
  EXPECT_EQ(Checksum64({}, 0xC96C5795D7870F42), 0u);
  EXPECT_EQ(ChecksumModbus({}), 0xFFFF);
  EXPECT_EQ(Checksum16({}, 0x8005), 0xFFFF);
}

TEST(CrcTest, Checksum16TablesDependOnThePolynomial) {
  // The 16-bit tables test every bit the value shares with the polynomial, so a polynomial whose
  // reflected twin is the Modbus one still gives a sum of its own, and tables of different
  // polynomials never mix.
  std::uint16_t a = Checksum16(Bytes(kCheck), 0xA001);
  std::uint16_t b = Checksum16(Bytes(kCheck), 0x8005);
  EXPECT_NE(a, b);
  EXPECT_NE(a, ChecksumModbus(Bytes(kCheck)));
  EXPECT_EQ(Checksum16(Bytes(kCheck), 0xA001), a);  // the cached table gives the same sum
}

}  // namespace
}  // namespace zolvex::script
