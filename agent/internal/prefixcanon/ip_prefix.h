#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrook::prefixcanon {

// An IPv4 or IPv6 prefix as written in router configuration: address "/" length, no zone.
// An IPv4-mapped IPv6 address stays IPv6 (128 bits).
struct IPPrefix {
  std::array<uint8_t, 16> addr{};  // IPv4 uses the first 4 bytes
  bool v6 = false;
  int bits = 0;

  int MaxBits() const { return v6 ? 128 : 32; }
  // True when an address bit beyond the length is set.
  bool HasHostBits() const;
  // The same prefix with every bit beyond the length cleared.
  IPPrefix Masked() const;
  // Dotted quad, or the compressed lower-case IPv6 form ("::ffff:a.b.c.d" for a mapped
  // address), then "/" and the length.
  std::string String() const;
  // The longest String(): a full IPv6 text, "/" and three digits.
  static constexpr size_t kMaxText = 49;
  // Writes String() at buf (room for kMaxText bytes) and returns the end, for callers that
  // build many texts without a buffer each.
  char* Write(char* buf) const;
};

// Total and linear: any text that is not exactly address/length (strict dotted quad without
// leading zeros, IPv6 without a zone, decimal length without sign or leading zero and within
// the family's width) gives nothing.
std::optional<IPPrefix> ParseIPPrefix(std::string_view s);

}  // namespace nimbrook::prefixcanon
