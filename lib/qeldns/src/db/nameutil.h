// Bridges between dns_name_t and the wire-form names of the database trees.
#pragma once

#include "wname.h"

#include <dns/name.h>
#include <qel/assertions.h>

namespace qeldb {

inline const std::uint8_t *wire_of(const dns_name_t *name) {
  REQUIRE(DNS_NAME_VALID(name) && dns_name_isabsolute(name));
  return name->ndata;
}

// Copies a wire name (len bytes; relative when it lacks the root label) into
// out, which has a buffer.
inline qel_result_t name_fromwire(const std::uint8_t *w, unsigned len, dns_name_t *out) {
  dns_name_t tmp;
  dns_name_init(&tmp, nullptr);
  qel_region_t r{const_cast<std::uint8_t *>(w), len};
  dns_name_fromregion(&tmp, &r);
  return dns_name_copy(&tmp, out, nullptr);
}

inline qel_result_t name_fromwire(const std::uint8_t *w, dns_name_t *out) {
  return name_fromwire(w, wname_length(w), out);
}

}  // namespace qeldb
