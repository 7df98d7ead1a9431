// Serial number arithmetic on 32-bit values (RFC 1982): comparisons that
// survive wrap-around. Values exactly 2^31 apart are not ordered (all false
// except ne).
#pragma once

#include <cstdint>

bool qel_serial_lt(std::uint32_t a, std::uint32_t b);
bool qel_serial_gt(std::uint32_t a, std::uint32_t b);
bool qel_serial_le(std::uint32_t a, std::uint32_t b);
bool qel_serial_ge(std::uint32_t a, std::uint32_t b);
bool qel_serial_eq(std::uint32_t a, std::uint32_t b);
bool qel_serial_ne(std::uint32_t a, std::uint32_t b);
