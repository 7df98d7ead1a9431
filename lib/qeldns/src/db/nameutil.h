// Bridges between dns_name_t and the wire-form names of the database trees.
#pragma once

#include "wname.h"

#include <dns/name.h>
#include <qel/assertions.h>
#include <qel/buffer.h>

#include <cstring>

namespace qeldb {

inline const std::uint8_t *wire_of(const dns_name_t *name) {
  REQUIRE(DNS_NAME_VALID(name) && dns_name_isabsolute(name));
  return name->ndata;
}

// Copies a well-formed wire name (len bytes; relative when it lacks the root
// label) into out, which has a buffer: one walk over its labels, as the copy
// takes its offsets.
inline qel_result_t name_fromwire(const std::uint8_t *w, unsigned len, dns_name_t *out) {
  REQUIRE(DNS_NAME_VALID(out) && out->buffer != nullptr);
  qel_buffer_t *b = out->buffer;
  qel_buffer_clear(b);
  if (qel_buffer_availablelength(b) < len) return QEL_R_NOSPACE;
  std::uint8_t *dst = static_cast<std::uint8_t *>(qel_buffer_used(b));
  std::memmove(dst, w, len);
  qel_region_t r{dst, len};
  dns_name_fromregion(out, &r);
  qel_buffer_add(b, out->length);
  out->attributes &= ~(DNS_NAMEATTR_READONLY | DNS_NAMEATTR_DYNAMIC | DNS_NAMEATTR_DYNOFFSETS);
  return QEL_R_SUCCESS;
}

inline qel_result_t name_fromwire(const std::uint8_t *w, dns_name_t *out) {
  return name_fromwire(w, wname_length(w), out);
}

}  // namespace qeldb
