// DNSSEC algorithm numbers and mnemonics, and CERT types.
//
//   dns_secalg_t alg;
//   qel_textregion_t tr = {(char *)"RSASHA256", 9};
//   r = dns_secalg_fromtext(&alg, &tr);  // 8; "8" works too
#pragma once

#include <dns/types.h>
#include <qel/buffer.h>
#include <qel/region.h>

#define DNS_SECALG_FORMATSIZE 20

enum : dns_secalg_t {
  DNS_KEYALG_RSAMD5 = 1, DNS_KEYALG_DH = 2, DNS_KEYALG_DSA = 3, DNS_KEYALG_RSASHA1 = 5,
  DNS_KEYALG_NSEC3DSA = 6, DNS_KEYALG_NSEC3RSASHA1 = 7, DNS_KEYALG_RSASHA256 = 8,
  DNS_KEYALG_RSASHA512 = 10, DNS_KEYALG_ECCGOST = 12, DNS_KEYALG_ECDSA256 = 13,
  DNS_KEYALG_ECDSA384 = 14, DNS_KEYALG_INDIRECT = 252, DNS_KEYALG_PRIVATEDNS = 253,
  DNS_KEYALG_PRIVATEOID = 254,
};

[[nodiscard]] qel_result_t dns_secalg_fromtext(dns_secalg_t *secalgp, qel_textregion_t *source);
[[nodiscard]] qel_result_t dns_secalg_totext(dns_secalg_t secalg, qel_buffer_t *target);
void dns_secalg_format(dns_secalg_t alg, char *cp, unsigned int size);

// CERT types (PKIX 1 .. OID 254), mnemonic or number.
[[nodiscard]] qel_result_t dns_cert_fromtext(std::uint16_t *certp, qel_textregion_t *source);
[[nodiscard]] qel_result_t dns_cert_totext(std::uint16_t cert, qel_buffer_t *target);
