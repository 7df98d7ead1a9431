// TTL text: numbers with optional units, both ways.
#include <dns/result.h>
#include <dns/ttl.h>

#include <cstdio>
#include <cstring>

namespace {

// Digits gather in cur, and a unit letter adds cur times its seconds to total: "1h30m" gives 3600
// + 1800 = 5400, and "1h30" gives 3630. Units may repeat and come in any order. ttl is written
// only on success.
qel_result_t parse(qel_textregion_t *source, std::uint32_t *ttl) {
  const char *p = source->base, *end = source->base + source->length;
  if (p == end) return DNS_R_BADTTL;
  std::uint64_t total = 0, cur = 0;
  bool digits = false, units = false;
  while (p < end) {
    char c = *p++;
    if (c >= '0' && c <= '9') {
      cur = cur * 10 + (unsigned)(c - '0');
      // Checked at each digit, so cur fits 32 bits and its product with 604800 stays far inside 64
      // bits.
      if (cur > 0xffffffffull) return QEL_R_RANGE;
      digits = true;
      continue;
    }
    // A unit needs its own number: "h" and "1hh" both fail here.
    if (!digits) return DNS_R_BADTTL;
    std::uint64_t mult;
    switch (c) {
      case 'w': case 'W': mult = 604800; break;
      case 'd': case 'D': mult = 86400; break;
      case 'h': case 'H': mult = 3600; break;
      case 'm': case 'M': mult = 60; break;
      case 's': case 'S': mult = 1; break;
      default: return DNS_R_BADTTL;
    }
    total += cur * mult;
    if (total > 0xffffffffull) return QEL_R_RANGE;
    cur = 0;
    digits = false;
    units = true;
  }
  if (digits) {
    // A trailing number without a unit counts as seconds.
    total += cur;
    if (total > 0xffffffffull) return QEL_R_RANGE;
  } else if (!units) {
    return DNS_R_BADTTL;
  }
  *ttl = (std::uint32_t)total;
  return QEL_R_SUCCESS;
}

}  // namespace

qel_result_t dns_ttl_fromtext(qel_textregion_t *source, std::uint32_t *ttl) {
  return parse(source, ttl);
}

qel_result_t dns_counter_fromtext(qel_textregion_t *source, std::uint32_t *ttl) {
  return parse(source, ttl);
}

qel_result_t dns_ttl_totext(std::uint32_t src, bool verbose, bool upcase, qel_buffer_t *target) {
  static const struct {
    std::uint32_t secs;
    const char *word;
    char unit;
  } parts[] = {{604800, "week", 'w'}, {86400, "day", 'd'}, {3600, "hour", 'h'},
               {60, "minute", 'm'},   {1, "second", 's'}};
  char tmp[128];
  unsigned int n = 0;
  std::uint32_t left = src;
  bool any = false;
  for (auto &pt : parts) {
    std::uint32_t v = left / pt.secs;
    left %= pt.secs;
    // Zero parts are left out, but a src of 0 still prints its seconds: 0 gives "0s", 3600 gives
    // just "1h".
    if (v == 0 && !(pt.secs == 1 && !any)) continue;
    if (verbose)
      n += (unsigned)std::snprintf(tmp + n, sizeof(tmp) - n, "%s%u %s%s", any ? " " : "", v,
                                   pt.word, v == 1 ? "" : "s");
    else
      n += (unsigned)std::snprintf(tmp + n, sizeof(tmp) - n, "%u%c", v,
                                   upcase ? (char)(pt.unit - 32) : pt.unit);
    any = true;
  }
  // The text is complete in tmp before the space is checked, so target gets the whole of it or
  // nothing. No terminating NUL is added.
  if (qel_buffer_availablelength(target) < n) return QEL_R_NOSPACE;
  qel_buffer_putmem(target, tmp, n);
  return QEL_R_SUCCESS;
}
