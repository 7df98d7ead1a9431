// Compression: the first names of a message are kept as where they were
// written, and a name looking for a suffix is compared with each from the
// root; past them, a fixed open-addressed table from suffix hash to the offset
// where that suffix was written, whose candidates are confirmed by comparing
// the name against the bytes already in the message (following our own
// pointers).
#include <dns/compress.h>
#include <dns/name.h>
#include <qel/assertions.h>

#include <bit>
#include <cstring>

#include "compress_p.h"
#include "fold_p.h"

namespace {

inline unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Up to 8 bytes of a label (n, 1 to 8) as one word, with A-Z folded to
// lower case. Where the name goes on for 8 bytes the word is one load with
// the bytes past the label masked off; copying a short label into a word
// through memory would stall the load that reads it back.
inline std::uint64_t folded_word(const unsigned char *p, unsigned int n, const unsigned char *start,
                                 const unsigned char *end) {
  std::uint64_t x = 0;
  if (end - p >= 8) {
    std::memcpy(&x, p, 8);
    if (n < 8) {
      const std::uint64_t keep = ~std::uint64_t{0} >> (64 - 8 * n);
      x &= std::endian::native == std::endian::little ? keep : ~(~std::uint64_t{0} >> (8 * n));
    }
  } else if (p + n - start >= 8 && std::endian::native == std::endian::little) {
    // Near the end of the name (its last labels): the word that ends with the
    // label, shifted down.
    std::memcpy(&x, p + n - 8, 8);
    x >>= 64 - 8 * n;
  } else {
    // The same word as the load would give.
    for (unsigned int k = 0; k < n; k++)
      x |= (std::uint64_t)p[k] << (std::endian::native == std::endian::little ? 8 * k : 56 - 8 * k);
  }
  return dns_foldimpl::fold8(x);
}

// Hashes of every suffix of a name whose n labels (the root excluded) begin
// at label(0..n-1), each its length byte: h[i] covers labels i..n-1.
// Case-blind; a word of the label at a time. Every byte between start and end
// may be read (the name's own bytes, or the message written so far), so that
// a name hashes the same from a dns_name_t as from the message.
template <class LabelAt>
void suffix_hashes(unsigned int n, LabelAt label, const unsigned char *start, const unsigned char *end,
                   std::uint32_t *h) {
  std::uint64_t acc = 0x9e3779b97f4a7c15u;
  for (int i = (int)n - 1; i >= 0; i--) {
    const unsigned char *p = label(i);
    const unsigned int len = p[0];
    std::uint64_t x = (acc ^ len) * 0xff51afd7ed558ccdu;
    for (unsigned int j = 0; j < len; j += 8) {
      x = (x ^ folded_word(p + 1 + j, len - j < 8 ? len - j : 8, start, end)) * 0xc4ceb9fe1a85ec53u;
      x ^= x >> 29;
    }
    acc = x ^ (x >> 32);
    const auto v = (std::uint32_t)acc;
    h[i] = v ? v : 1;
  }
}

bool same_label(const unsigned char *a, const unsigned char *b, bool sensitive) {
  const unsigned int len = a[0];
  if (b[0] != len) return false;
  // Names mostly repeat in the same case: the byte compare settles those.
  if (std::memcmp(a + 1, b + 1, len) == 0) return true;
  if (sensitive) return false;
  for (unsigned int i = 1; i <= len; i++)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Does the message name at `off` equal name's labels from `first` on?
bool matches(const unsigned char *msg, unsigned int off, const dns_name_t *name,
             const unsigned char *offs, unsigned int first, bool sensitive) {
  unsigned int pos = offs[first];
  unsigned int hops = 0;
  for (;;) {
    unsigned int c = msg[off];
    if (c >= 192) {
      if (++hops > DNS_NAME_MAXLABELS) return false;
      off = ((c & 0x3f) << 8) | msg[off + 1];
      continue;
    }
    if (c != name->ndata[pos]) return false;
    if (c == 0) return true;
    if (!same_label(msg + off, name->ndata + pos, sensitive)) return false;
    off += c + 1;
    pos += c + 1;
  }
}

void offsets_of(const unsigned char *ndata, unsigned int labels, unsigned char *offs) {
  unsigned int off = 0;
  for (unsigned int i = 0; i < labels; i++) {
    offs[i] = (unsigned char)off;
    off += ndata[off] + 1u;
  }
}

// Where the labels of the message name at `at` begin, through its pointers
// (our own, so well formed); how many there are, the root excluded.
unsigned int positions_of(const unsigned char *msg, unsigned int at, std::uint16_t *pos) {
  unsigned int n = 0, hops = 0;
  for (;;) {
    const unsigned int c = msg[at];
    if (c >= 192) {
      if (++hops > DNS_NAME_MAXLABELS) return n;
      at = ((c & 0x3f) << 8) | msg[at + 1];
      continue;
    }
    if (c == 0 || n == DNS_NAME_MAXLABELS - 1) return n;
    pos[n++] = (std::uint16_t)at;
    at += c + 1;
  }
}

void table_insert(dns_compress_t *cctx, std::uint32_t h, unsigned int offset) {
  unsigned int slot = h & (DNS_COMPRESS_TABLESIZE - 1);
  while (cctx->offset[slot] != 0) slot = (slot + 1) & (DNS_COMPRESS_TABLESIZE - 1);
  cctx->offset[slot] = (std::uint16_t)(offset + 1);
  cctx->hash[slot] = h;
  cctx->count++;
}

// Hints of one name in the table, its first `hints` labels at pos[].
void insert_hints(dns_compress_t *cctx, const std::uint16_t *pos, const std::uint32_t *h, unsigned int hints) {
  for (unsigned int i = 0; i < hints; i++) {
    if (pos[i] >= 0x4000 || cctx->count >= DNS_COMPRESS_MAXENTRIES) break;
    table_insert(cctx, h[i], pos[i]);
  }
}

// The unhashed names' hints go into the table in the order they came, so
// that the first of equal suffixes is still the one found; each is hashed
// from its bytes in the message, which lie before `end`.
void to_table(dns_compress_t *cctx, const unsigned char *msg, unsigned int end) {
  const unsigned int n = cctx->nnames;
  decltype(cctx->names) names;
  std::memcpy(names, cctx->names, sizeof(names));
  std::memset(cctx->offset, 0, sizeof(cctx->offset));
  cctx->hashed = true;
  cctx->nnames = 0;
  cctx->count = 0;
  for (unsigned int k = 0; k < n; k++) {
    std::uint16_t pos[DNS_NAME_MAXLABELS];
    std::uint32_t h[DNS_NAME_MAXLABELS];
    const unsigned int labels = positions_of(msg, names[k].at, pos);
    suffix_hashes(labels, [&](unsigned int i) { return msg + pos[i]; }, msg, msg + end, h);
    insert_hints(cctx, pos, h, names[k].hints < labels ? names[k].hints : labels);
  }
}

void hash_suffixes(const dns_name_t *name, dns_compressimpl::suffixes &s) {
  if (s.ready) return;
  offsets_of(name->ndata, name->labels, s.offs);
  suffix_hashes(name->labels - 1, [&](unsigned int i) { return name->ndata + s.offs[i]; }, name->ndata,
                name->ndata + name->length, s.h);
  s.ready = true;
}

// The first label of name's longest suffix among an unhashed name's hints,
// compared label by label from the root, and its offset; labels - 1 when none
// is shared.
unsigned int shared_with(const dns_compress_t *cctx, unsigned int which, const dns_name_t *name,
                         const unsigned char *msg, const unsigned char *offs, unsigned int *offsetp) {
  std::uint16_t pos[DNS_NAME_MAXLABELS];
  const unsigned int ql = positions_of(msg, cctx->names[which].at, pos), nl = name->labels - 1;
  unsigned int n = 0;  // labels shared, the root aside
  while (n < nl && n < ql && same_label(name->ndata + offs[nl - 1 - n], msg + pos[ql - 1 - n], cctx->sensitive))
    n++;
  // A suffix past the name's hints is one of an earlier name's, where its
  // pointer leads.
  if (n == 0 || ql - n >= cctx->names[which].hints || pos[ql - n] >= 0x4000) return nl;
  *offsetp = pos[ql - n];
  return nl - n;
}

}  // namespace

qel_result_t dns_compress_init(dns_compress_t *cctx, int edns, qel_mem_t *mctx) {
  REQUIRE(cctx != nullptr);
  cctx->magic = DNS_COMPRESS_MAGIC;
  cctx->allowed = DNS_COMPRESS_GLOBAL14;
  cctx->edns = edns;
  cctx->sensitive = false;
  cctx->mctx = mctx;
  cctx->count = 0;
  cctx->hashed = false;
  cctx->nnames = 0;
  return QEL_R_SUCCESS;
}

void dns_compress_invalidate(dns_compress_t *cctx) {
  REQUIRE(QEL_MAGIC_VALID(cctx, DNS_COMPRESS_MAGIC));
  cctx->magic = 0;
  cctx->count = 0;
  cctx->nnames = 0;
}

void dns_compress_setmethods(dns_compress_t *cctx, unsigned int allowed) {
  REQUIRE(QEL_MAGIC_VALID(cctx, DNS_COMPRESS_MAGIC));
  cctx->allowed = allowed;
}

unsigned int dns_compress_getmethods(const dns_compress_t *cctx) {
  REQUIRE(QEL_MAGIC_VALID(cctx, DNS_COMPRESS_MAGIC));
  return cctx->allowed;
}

void dns_compress_setsensitive(dns_compress_t *cctx, bool sensitive) {
  REQUIRE(QEL_MAGIC_VALID(cctx, DNS_COMPRESS_MAGIC));
  cctx->sensitive = sensitive;
}

bool dns_compress_getsensitive(const dns_compress_t *cctx) {
  REQUIRE(QEL_MAGIC_VALID(cctx, DNS_COMPRESS_MAGIC));
  return cctx->sensitive;
}

int dns_compress_getedns(const dns_compress_t *cctx) {
  REQUIRE(QEL_MAGIC_VALID(cctx, DNS_COMPRESS_MAGIC));
  return cctx->edns;
}

void dns_compress_rollback(dns_compress_t *cctx, unsigned int offset) {
  REQUIRE(QEL_MAGIC_VALID(cctx, DNS_COMPRESS_MAGIC));
  if (!cctx->hashed) {
    // A name written before offset has its hints there too.
    unsigned int n = 0;
    cctx->count = 0;
    for (unsigned int k = 0; k < cctx->nnames; k++) {
      if (cctx->names[k].at >= offset) break;
      cctx->count += cctx->names[k].hints;
      n++;
    }
    cctx->nnames = n;
    return;
  }
  std::uint16_t keep_off[DNS_COMPRESS_MAXENTRIES];
  std::uint32_t keep_hash[DNS_COMPRESS_MAXENTRIES];
  unsigned int n = 0;
  for (unsigned int i = 0; i < DNS_COMPRESS_TABLESIZE; i++) {
    if (cctx->offset[i] != 0 && (unsigned int)(cctx->offset[i] - 1) < offset) {
      keep_off[n] = (std::uint16_t)(cctx->offset[i] - 1);
      keep_hash[n] = cctx->hash[i];
      n++;
    }
  }
  std::memset(cctx->offset, 0, sizeof(cctx->offset));
  cctx->count = 0;
  for (unsigned int i = 0; i < n; i++) table_insert(cctx, keep_hash[i], keep_off[i]);
}

namespace dns_compressimpl {

bool compress_find(dns_compress_t *cctx, const dns_name_t *name, const unsigned char *msg, suffixes &s,
                   unsigned int *labelp, unsigned int *offsetp) {
  if (name->labels < 2 || cctx->count == 0) return false;
  if (!cctx->hashed) {
    // The same bytes as the first name where it was written whole: that is
    // what the comparisons below would find first.
    if (cctx->names[0].length == name->length &&
        std::memcmp(msg + cctx->names[0].at, name->ndata, name->length) == 0) {
      *labelp = 0;
      *offsetp = cctx->names[0].at;
      return true;
    }
    // The longest suffix; of equal ones, the first written.
    offsets_of(name->ndata, name->labels, s.offs);
    const unsigned int none = name->labels - 1;
    unsigned int best = none;
    for (unsigned int k = 0; k < cctx->nnames && best != 0; k++) {
      unsigned int offset;
      const unsigned int at = shared_with(cctx, k, name, msg, s.offs, &offset);
      if (at < best) {
        best = at;
        *offsetp = offset;
      }
    }
    *labelp = best;
    return best != none;
  }
  hash_suffixes(name, s);
  for (unsigned int i = 0; i + 1 < name->labels; i++) {
    const std::uint32_t h = s.h[i];
    unsigned int slot = h & (DNS_COMPRESS_TABLESIZE - 1);
    while (cctx->offset[slot] != 0) {
      if (cctx->hash[slot] == h && matches(msg, cctx->offset[slot] - 1u, name, s.offs, i, cctx->sensitive)) {
        *labelp = i;
        *offsetp = cctx->offset[slot] - 1u;
        return true;
      }
      slot = (slot + 1) & (DNS_COMPRESS_TABLESIZE - 1);
    }
  }
  return false;
}

void compress_add(dns_compress_t *cctx, const dns_name_t *name, const unsigned char *msg, suffixes &s,
                  unsigned int labels, unsigned int offset) {
  if (name->labels < 2 || labels == 0) return;
  if (!cctx->hashed) {
    if (cctx->nnames < DNS_COMPRESS_NAMES && cctx->count + labels <= DNS_COMPRESS_LISTSIZE) {
      auto &n = cctx->names[cctx->nnames++];
      n.at = (std::uint16_t)offset;
      n.length = labels + 1 == name->labels ? (std::uint16_t)name->length : 0;
      n.hints = labels;
      cctx->count += labels;
      return;
    }
    to_table(cctx, msg, offset);
  }
  hash_suffixes(name, s);
  std::uint16_t pos[DNS_NAME_MAXLABELS];
  const unsigned int n = labels < name->labels - 1 ? labels : name->labels - 1;
  for (unsigned int i = 0; i < n; i++) pos[i] = (std::uint16_t)(offset + s.offs[i]);
  insert_hints(cctx, pos, s.h, n);
}

}  // namespace dns_compressimpl

bool dns_compress_findglobal(dns_compress_t *cctx, const dns_name_t *name, const unsigned char *msg,
                             unsigned int *labelp, unsigned int *offsetp) {
  REQUIRE(QEL_MAGIC_VALID(cctx, DNS_COMPRESS_MAGIC));
  dns_compressimpl::suffixes s;
  return dns_compressimpl::compress_find(cctx, name, msg, s, labelp, offsetp);
}

void dns_compress_add(dns_compress_t *cctx, const dns_name_t *name, const unsigned char *msg, unsigned int labels,
                      unsigned int offset) {
  REQUIRE(QEL_MAGIC_VALID(cctx, DNS_COMPRESS_MAGIC));
  dns_compressimpl::suffixes s;
  dns_compressimpl::compress_add(cctx, name, msg, s, labels, offset);
}

void dns_decompress_init(dns_decompress_t *dctx, int edns, dns_decompresstype_t type) {
  REQUIRE(dctx != nullptr);
  dctx->magic = DNS_DECOMPRESS_MAGIC;
  dctx->edns = edns;
  dctx->type = type;
  dctx->allowed = type == DNS_DECOMPRESS_NONE ? DNS_COMPRESS_NONE : DNS_COMPRESS_GLOBAL14;
}

void dns_decompress_invalidate(dns_decompress_t *dctx) {
  REQUIRE(QEL_MAGIC_VALID(dctx, DNS_DECOMPRESS_MAGIC));
  dctx->magic = 0;
}

void dns_decompress_setmethods(dns_decompress_t *dctx, unsigned int allowed) {
  REQUIRE(QEL_MAGIC_VALID(dctx, DNS_DECOMPRESS_MAGIC));
  dctx->allowed = dctx->type == DNS_DECOMPRESS_ANY ? DNS_COMPRESS_GLOBAL14
                  : dctx->type == DNS_DECOMPRESS_NONE ? DNS_COMPRESS_NONE
                                                      : allowed;
}

unsigned int dns_decompress_getmethods(const dns_decompress_t *dctx) {
  REQUIRE(QEL_MAGIC_VALID(dctx, DNS_DECOMPRESS_MAGIC));
  return dctx->allowed;
}

int dns_decompress_edns(const dns_decompress_t *dctx) {
  REQUIRE(QEL_MAGIC_VALID(dctx, DNS_DECOMPRESS_MAGIC));
  return dctx->edns;
}

dns_decompresstype_t dns_decompress_type(const dns_decompress_t *dctx) {
  REQUIRE(QEL_MAGIC_VALID(dctx, DNS_DECOMPRESS_MAGIC));
  return dctx->type;
}
