/*
 * Reads trace ids from "traceparent" values and makes new ones. Parsing cuts the value at fixed
 * positions and checks the pieces before copying the two ids out; the flags are checked but not
 * returned. New ids come from OpenSSL's random bytes, or from a per-thread generator when that
 * call fails.
 */
#include "common/trace_context.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>

namespace zolvex {
namespace {

bool IsLowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool AllZeros(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '0'; });
}

}  // namespace

std::optional<TraceContext> ParseTraceparent(std::string_view value) {
  // 2 + 1 + 32 + 1 + 16 + 1 + 2; later versions may append fields after another '-'.
  constexpr std::size_t kLength = 55;
  // This must come first: the fixed offsets used below are valid only once at least 55 characters
  // are known to be there.
  if (value.size() < kLength || (value.size() > kLength && value[kLength] != '-')) {
    return std::nullopt;
  }
  std::string_view version = value.substr(0, 2);
  std::string_view trace_id = value.substr(3, 32);
  std::string_view parent_id = value.substr(36, 16);
  std::string_view flags = value.substr(53, 2);
  if (value[2] != '-' || value[35] != '-' || value[52] != '-') return std::nullopt;
  if (!IsLowerHex(version) || version == "ff" || !IsLowerHex(trace_id) || !IsLowerHex(parent_id) ||
      !IsLowerHex(flags)) {
    return std::nullopt;
  }
  // The length check above lets a longer value through if a '-' follows; version 00 has no such
  // extension.
  if (version == "00" && value.size() != kLength) return std::nullopt;
  if (AllZeros(trace_id) || AllZeros(parent_id)) return std::nullopt;
  return TraceContext{std::string(trace_id), std::string(parent_id)};
}

std::optional<std::string> TraceIdFromTraceparent(std::string_view value) {
  auto context = ParseTraceparent(value);
  if (!context) return std::nullopt;
  return std::move(context->trace_id);
}

std::string NewTraceId() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    thread_local std::mt19937_64 fallback{std::random_device{}()};
    for (auto& byte : bytes) byte = static_cast<unsigned char>(fallback());
  }
  // Setting the lowest bit makes the last hex digit odd and leaves 127 bits to chance.
  bytes[15] |= 1;  // never all zeros, which would mean "no trace"
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char byte : bytes) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0f]);
  }
  return out;
}

}  // namespace zolvex
