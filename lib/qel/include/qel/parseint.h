// Whole-text unsigned number parsing: no sign, no white space, nothing after
// the digits. QEL_R_BADNUMBER for text that is not a number, QEL_R_RANGE for
// one that does not fit. Base 10, 16 (an "0x" prefix is allowed), or 0 for C-style prefixes.
//
//   uint16_t port;
//   if (qel_parse_uint16(&port, arg, 10) != QEL_R_SUCCESS) usage();
#pragma once

#include <qel/types.h>

#include <cstdint>

[[nodiscard]] qel_result_t qel_parse_uint32(std::uint32_t *uip, const char *string, int base);
[[nodiscard]] qel_result_t qel_parse_uint16(std::uint16_t *uip, const char *string, int base);
[[nodiscard]] qel_result_t qel_parse_uint8(std::uint8_t *uip, const char *string, int base);
[[nodiscard]] qel_result_t qel_parse_uint64(std::uint64_t *uip, const char *string, int base);
