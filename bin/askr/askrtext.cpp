// Texts shared by the lookup front ends.
#include <cstdio>

#include "askrhost.h"

// Maps numeric codes to printable texts by array index, so the order of the entries is the
// protocol numbering and must not change.
const char *const rcodetext[17] = {
    "NOERROR",    "FORMERR",    "SERVFAIL",   "NXDOMAIN",   "NOTIMP",     "REFUSED",
    "YXDOMAIN",   "YXRRSET",    "NXRRSET",    "NOTAUTH",    "NOTZONE",    "RESERVED11",
    "RESERVED12", "RESERVED13", "RESERVED14", "RESERVED15", "BADVERS"};
const char *const opcodetext[16] = {
    "QUERY",     "IQUERY",     "STATUS",     "RESERVED3",  "NOTIFY",     "UPDATE",
    "RESERVED6", "RESERVED7",  "RESERVED8",  "RESERVED9",  "RESERVED10", "RESERVED11",
    "RESERVED12", "RESERVED13", "RESERVED14", "RESERVED15"};

const char *rcode_totext(dns_rcode_t rcode) {
  // Shared by all calls: a second unknown code overwrites the text returned for the first. Sized
  // for the largest 32-bit value.
  static char rcode_buf[sizeof("?4294967295")];
  if (rcode < (sizeof(rcodetext) / sizeof(rcodetext[0]))) return rcodetext[rcode];
  std::snprintf(rcode_buf, sizeof(rcode_buf), "?%u", static_cast<unsigned int>(rcode));
  return rcode_buf;
}
