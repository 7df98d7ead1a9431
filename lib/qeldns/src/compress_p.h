// Between the compression context and dns_name_towire: a name's label
// offsets and suffix hashes, worked out once for both the look-up and the
// hints that follow it.
#pragma once

#include <dns/compress.h>
#include <dns/name.h>

#include <cstdint>

namespace dns_compressimpl {

struct suffixes {
  bool ready = false;
  unsigned char offs[DNS_NAME_MAXLABELS];
  std::uint32_t h[DNS_NAME_MAXLABELS];
};

// The longest suffix of name already in msg (its first label and offset).
// Fills s.offs whenever there are hints to search and the name has a label
// besides the root and is not found whole; s.h and s.ready only where the
// hints are in the table.
bool compress_find(dns_compress_t *cctx, const dns_name_t *name, const unsigned char *msg, suffixes &s,
                   unsigned int *labelp, unsigned int *offsetp);
// Remembers name's suffixes from its first `labels` labels, written at offset
// in msg.
void compress_add(dns_compress_t *cctx, const dns_name_t *name, const unsigned char *msg, suffixes &s,
                  unsigned int labels, unsigned int offset);
// The hints kept so far, those still to be hashed included: it grows when a
// write leaves hints of its name.
inline unsigned int compress_hints(const dns_compress_t *cctx) { return cctx->count; }

}  // namespace dns_compressimpl
