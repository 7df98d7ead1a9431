// Fuzz target: the address-trigger encoding of policy-zone owner names (zone
// files, transfers and updates carry them). The input is a wire-form name
// below "rpz-ip."; every owner must parse or be refused, and a parsed
// prefix must be in range with no host bits set.
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rpz.h>
#include <qel/buffer.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static dns_fixedname_t basef;
  static dns_name_t *base = [] {
    dns_name_t *n = dns_fixedname_initname(&basef);
    if (dns_name_fromstring(n, "rpz-ip.", 0, nullptr) != QEL_R_SUCCESS) std::abort();
    return n;
  }();
  dns_fixedname_t prefixf, ownerf;
  dns_name_t *prefix = dns_fixedname_initname(&prefixf);
  dns_name_t *owner = dns_fixedname_initname(&ownerf);
  qel_buffer_t b;
  qel_buffer_init(&b, const_cast<std::uint8_t *>(data), (unsigned int)size);
  qel_buffer_add(&b, (unsigned int)size);
  if (dns_name_fromwire(prefix, &b, nullptr, 0, nullptr) != QEL_R_SUCCESS) return 0;
  // The name read is absolute: drop its root label to put it below the base.
  dns_name_getlabelsequence(prefix, 0, dns_name_countlabels(prefix) - 1, prefix);
  if (dns_name_concatenate(prefix, base, owner, nullptr) != QEL_R_SUCCESS) return 0;
  std::uint8_t addr[16];
  int len = -1;
  if (dns_rpz_parse_ip(owner, base, addr, &len) == QEL_R_SUCCESS) {
    if (len < 1 || len > 128) std::abort();
    for (int bit = len; bit < 128; bit++)
      if ((addr[bit / 8] & (0x80u >> (bit % 8))) != 0) std::abort();
  }
  return 0;
}
