#pragma once

// The checksums offered to scripts as `crc`. Lookup tables are built on the first use of a
// polynomial, under a lock, and kept for the life of the process (one set per polynomial).

#include <cstdint>
#include <span>

namespace zolvex::script {

// The table-driven 16-bit checksum of the scripts' `crc.checksum16`: table entries built by
// shifting left and XOR-ing the polynomial whenever the value shares a bit with it (not only the
// top bit), start 0xFFFF, value = (value >> 8) ^ T[(byte ^ value) & 0xFF], no final inversion.
std::uint16_t Checksum16(std::span<const std::uint8_t> data, std::uint16_t polynomial);

// Reflected CRC-32 with `polynomial` in reflected form, initial value and final XOR all ones
// (0xEDB88320 gives the common CRC-32).
std::uint32_t Checksum32(std::span<const std::uint8_t> data, std::uint32_t polynomial);

// Reflected CRC-64, same conventions (0xC96C5795D7870F42 gives CRC-64/XZ).
std::uint64_t Checksum64(std::span<const std::uint8_t> data, std::uint64_t polynomial);

// CRC-16/MODBUS: reflected polynomial 0xA001, initial value 0xFFFF, no final inversion.
std::uint16_t ChecksumModbus(std::span<const std::uint8_t> data);

}  // namespace zolvex::script
