// Class mnemonics: IN, CH, HS, NONE, ANY and "CLASSnnn".
#pragma once

#include <dns/types.h>
#include <qel/buffer.h>
#include <qel/region.h>

#define DNS_RDATACLASS_FORMATSIZE 20

enum : dns_rdataclass_t {
  dns_rdataclass_reserved0 = 0,
  dns_rdataclass_in = 1,
  dns_rdataclass_chaos = 3,
  dns_rdataclass_hs = 4,
  dns_rdataclass_none = 254,
  dns_rdataclass_any = 255,
};

// Mnemonic (also "CHAOS", "HESIOD") or "CLASSnnn"; DNS_R_UNKNOWN otherwise.
[[nodiscard]] qel_result_t dns_rdataclass_fromtext(dns_rdataclass_t *classp,
                                                   qel_textregion_t *source);
[[nodiscard]] qel_result_t dns_rdataclass_totext(dns_rdataclass_t rdclass, qel_buffer_t *target);
void dns_rdataclass_format(dns_rdataclass_t rdclass, char *array, unsigned int size);
