// ASCII case folding eight bytes at a time, for the keys and hashes that
// compare names case-blind.
#pragma once

#include <cstdint>

namespace dns_foldimpl {

// Each byte 'A'..'Z' of x gains 0x20; every other byte, those of 0x80 and up
// too, stays as it is. No carry crosses a byte: a byte's low seven bits plus
// at most 0x3f stay below 0x100.
constexpr std::uint64_t fold8(std::uint64_t x) {
  constexpr std::uint64_t ones = 0x0101010101010101u, high = ones * 0x80;
  const std::uint64_t low7 = x & ~high;
  const std::uint64_t ge_a = low7 + ones * (0x80 - 'A');      // high bit: low 7 bits >= 'A'
  const std::uint64_t gt_z = low7 + ones * (0x80 - 'Z' - 1);  // high bit: low 7 bits > 'Z'
  return x | (((ge_a ^ gt_z) & ~x & high) >> 2);
}

static_assert(fold8(0x405a41605b7adac1u) == 0x407a61605b7adac1u, "only A-Z fold, each byte alone");

}  // namespace dns_foldimpl
