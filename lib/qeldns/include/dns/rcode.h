// Response codes and TSIG error codes as text.
#pragma once

#include <dns/types.h>
#include <qel/buffer.h>
#include <qel/region.h>

enum : dns_rcode_t {
  dns_rcode_noerror = 0, dns_rcode_formerr = 1, dns_rcode_servfail = 2, dns_rcode_nxdomain = 3,
  dns_rcode_notimp = 4, dns_rcode_refused = 5, dns_rcode_yxdomain = 6, dns_rcode_yxrrset = 7,
  dns_rcode_nxrrset = 8, dns_rcode_notauth = 9, dns_rcode_notzone = 10, dns_rcode_badvers = 16,
};

enum : dns_rcode_t {
  dns_tsigerror_badsig = 16, dns_tsigerror_badkey = 17, dns_tsigerror_badtime = 18,
  dns_tsigerror_badmode = 19, dns_tsigerror_badname = 20, dns_tsigerror_badalg = 21,
  dns_tsigerror_badtrunc = 22,
};

// "NOERROR" ... "NOTZONE", "BADVERS"; other codes as decimal numbers.
[[nodiscard]] qel_result_t dns_rcode_totext(dns_rcode_t rcode, qel_buffer_t *target);
[[nodiscard]] qel_result_t dns_rcode_fromtext(dns_rcode_t *rcodep, qel_textregion_t *source);
// The RCODE names below 16, then BADSIG .. BADTRUNC; others as numbers.
[[nodiscard]] qel_result_t dns_tsigrcode_totext(dns_rcode_t rcode, qel_buffer_t *target);
[[nodiscard]] qel_result_t dns_tsigrcode_fromtext(dns_rcode_t *rcodep, qel_textregion_t *source);
