// TTL text: a number, or units w d h m s in any case ("1h30m"); and back,
// plain ("5400") or verbose ("1 hour 30 minutes").
#pragma once

#include <dns/types.h>
#include <qel/buffer.h>
#include <qel/region.h>

[[nodiscard]] qel_result_t dns_ttl_fromtext(qel_textregion_t *source, std::uint32_t *ttl);
// Like fromtext, but a bare number may run to 2^32-1 (serials, counters).
[[nodiscard]] qel_result_t dns_counter_fromtext(qel_textregion_t *source, std::uint32_t *ttl);
// verbose: "1 hour 30 minutes"; upcase: "1H30M" in short form; otherwise units as "1h30m".
[[nodiscard]] qel_result_t dns_ttl_totext(std::uint32_t src, bool verbose, bool upcase,
                                          qel_buffer_t *target);
