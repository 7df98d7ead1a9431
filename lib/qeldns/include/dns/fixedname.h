// A name with its own storage (offsets and 255 data bytes), embedded in the
// caller: no allocation.
//
//   dns_fixedname_t fn;
//   dns_name_t *n = dns_fixedname_initname(&fn);
#pragma once

#include <dns/name.h>

struct dns_fixedname {
  dns_name_t name;
  unsigned char offsets[DNS_NAME_MAXLABELS];
  qel_buffer_t buffer;
  unsigned char data[DNS_NAME_MAXWIRE];
};

void dns_fixedname_init(dns_fixedname_t *fixed);
void dns_fixedname_invalidate(dns_fixedname_t *fixed);
dns_name_t *dns_fixedname_name(dns_fixedname_t *fixed);
dns_name_t *dns_fixedname_initname(dns_fixedname_t *fixed);
