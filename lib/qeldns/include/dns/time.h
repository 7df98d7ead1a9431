// Time stamps of DNSSEC records: "YYYYMMDDHHMMSS" (UTC) both ways, 64-bit, and
// the 32-bit wire value read with serial arithmetic around now.
#pragma once

#include <dns/types.h>
#include <qel/buffer.h>

#include <cstdint>

// Impossible dates (month 13, day 32, hour 24, Feb 30 ...) give DNS_R_SYNTAX.
[[nodiscard]] qel_result_t dns_time64_fromtext(const char *source, std::int64_t *target);
[[nodiscard]] qel_result_t dns_time64_totext(std::int64_t value, qel_buffer_t *target);
// 32-bit forms: the text is taken modulo 2^32; totext picks the date nearest now.
[[nodiscard]] qel_result_t dns_time32_fromtext(const char *source, std::uint32_t *target);
[[nodiscard]] qel_result_t dns_time32_totext(std::uint32_t value, qel_buffer_t *target);
// 64-bit time of a 32-bit value, chosen within 2^31 seconds of `now`.
std::int64_t dns_time64_from32(std::uint32_t value, std::int64_t now);
