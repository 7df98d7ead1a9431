// Compression: a fixed open-addressed table from suffix hash to the offset
// where that suffix was written. Candidates are confirmed by comparing the
// name against the bytes already in the message (following our own pointers).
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

// Hashes of every suffix of name: h[i] covers labels i..end (root excluded).
// Case-blind; a word of the label at a time, since every name written is
// hashed.
void suffix_hashes(const unsigned char *ndata, unsigned int length, unsigned int labels, const unsigned char *offs,
                   std::uint32_t *h) {
  const unsigned char *end = ndata + length;
  std::uint64_t acc = 0x9e3779b97f4a7c15u;
  for (int i = (int)labels - 2; i >= 0; i--) {
    const unsigned char *p = ndata + offs[i];
    const unsigned int len = p[0];
    std::uint64_t x = (acc ^ len) * 0xff51afd7ed558ccdu;
    for (unsigned int j = 0; j < len; j += 8) {
      x = (x ^ folded_word(p + 1 + j, len - j < 8 ? len - j : 8, ndata, end)) * 0xc4ceb9fe1a85ec53u;
      x ^= x >> 29;
    }
    acc = x ^ (x >> 32);
    const auto v = (std::uint32_t)acc;
    h[i] = v ? v : 1;
  }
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
    unsigned int len = name->ndata[pos];
    if (c != len) return false;
    if (len == 0) return true;
    const unsigned char *a = msg + off + 1;
    const unsigned char *b = name->ndata + pos + 1;
    // Names mostly repeat in the same case: the byte compare settles those.
    if (std::memcmp(a, b, len) != 0) {
      if (sensitive) return false;
      for (unsigned int i = 0; i < len; i++)
        if (lower(a[i]) != lower(b[i])) return false;
    }
    off += len + 1;
    pos += len + 1;
  }
}

void offsets_of(const unsigned char *ndata, unsigned int labels, unsigned char *offs) {
  unsigned int off = 0;
  for (unsigned int i = 0; i < labels; i++) {
    offs[i] = (unsigned char)off;
    off += ndata[off] + 1u;
  }
}

void table_insert(dns_compress_t *cctx, std::uint32_t h, unsigned int offset) {
  unsigned int slot = h & (DNS_COMPRESS_TABLESIZE - 1);
  while (cctx->offset[slot] != 0) slot = (slot + 1) & (DNS_COMPRESS_TABLESIZE - 1);
  cctx->offset[slot] = (std::uint16_t)(offset + 1);
  cctx->hash[slot] = h;
  cctx->count++;
}

// The list's hints go into the table in the order they came, so that the
// first of equal suffixes is still the one found.
void to_table(dns_compress_t *cctx) {
  std::uint16_t keep_off[DNS_COMPRESS_LISTSIZE];
  std::uint32_t keep_hash[DNS_COMPRESS_LISTSIZE];
  const unsigned int n = cctx->count;
  std::memcpy(keep_off, cctx->offset, n * sizeof(keep_off[0]));
  std::memcpy(keep_hash, cctx->hash, n * sizeof(keep_hash[0]));
  std::memset(cctx->offset, 0, sizeof(cctx->offset));
  cctx->hashed = true;
  cctx->firstlength = 0;
  cctx->count = 0;
  for (unsigned int i = 0; i < n; i++) table_insert(cctx, keep_hash[i], keep_off[i] - 1u);
}

void settle(dns_compress_t *cctx, const unsigned char *msg);

void insert(dns_compress_t *cctx, const unsigned char *msg, std::uint32_t h, unsigned int offset) {
  if (cctx->count >= DNS_COMPRESS_MAXENTRIES) return;
  if (!cctx->hashed) {
    if (cctx->count + cctx->pending < DNS_COMPRESS_LISTSIZE) {
      cctx->offset[cctx->count] = (std::uint16_t)(offset + 1);
      cctx->hash[cctx->count] = h;
      cctx->count++;
      return;
    }
    settle(cctx, msg);  // the first name's hints go ahead of the others
    if (!cctx->hashed) to_table(cctx);
  }
  table_insert(cctx, h, offset);
}

void hash_suffixes(const dns_name_t *name, dns_compressimpl::suffixes &s) {
  if (s.ready) return;
  offsets_of(name->ndata, name->labels, s.offs);
  suffix_hashes(name->ndata, name->length, name->labels, s.offs, s.h);
  s.ready = true;
}

// The hints of a first name left pending, hashed from its bytes in the
// message (written whole there), ahead of every later hint.
void settle(dns_compress_t *cctx, const unsigned char *msg) {
  if (cctx->pending == 0) return;
  const unsigned int at = cctx->first - 1u, labels = cctx->pending + 1;
  std::uint16_t later_off[DNS_COMPRESS_LISTSIZE];
  std::uint32_t later_hash[DNS_COMPRESS_LISTSIZE];
  const unsigned int n = cctx->count;
  std::memcpy(later_off, cctx->offset, n * sizeof(later_off[0]));
  std::memcpy(later_hash, cctx->hash, n * sizeof(later_hash[0]));
  cctx->pending = 0;
  cctx->count = 0;
  dns_compressimpl::suffixes s;
  offsets_of(msg + at, labels, s.offs);
  suffix_hashes(msg + at, cctx->firstlength, labels, s.offs, s.h);
  for (unsigned int i = 0; i + 1 < labels; i++) {
    if (at + s.offs[i] >= 0x4000) break;
    insert(cctx, msg, s.h[i], at + s.offs[i]);
  }
  for (unsigned int i = 0; i < n; i++) insert(cctx, msg, later_hash[i], later_off[i] - 1u);
}

// With the first name's hints pending: the first label of name's longest
// suffix that the first name shares, compared label by label from the root
// (a suffix there is one of its hints); labels - 1 when none is shared.
unsigned int shared_with_first(const dns_compress_t *cctx, const dns_name_t *name, const unsigned char *msg,
                               const unsigned char *offs, unsigned int *offsetp) {
  const unsigned char *q = msg + cctx->first - 1u;
  unsigned char qoffs[DNS_NAME_MAXLABELS];
  const unsigned int ql = cctx->pending + 1, nl = name->labels;
  offsets_of(q, ql, qoffs);
  unsigned int n = 0;  // labels shared, the root aside
  while (n + 1 < nl && n + 1 < ql) {
    const unsigned char *a = name->ndata + offs[nl - 2 - n], *b = q + qoffs[ql - 2 - n];
    const unsigned int len = a[0];
    if (b[0] != len) break;
    if (std::memcmp(a + 1, b + 1, len) != 0) {
      if (cctx->sensitive) break;
      unsigned int k = 0;
      while (k < len && lower(a[1 + k]) == lower(b[1 + k])) k++;
      if (k < len) break;
    }
    n++;
  }
  if (n == 0 || cctx->first - 1u + qoffs[ql - 1 - n] >= 0x4000) return nl - 1;
  *offsetp = cctx->first - 1u + qoffs[ql - 1 - n];
  return nl - 1 - n;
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
  cctx->firstlength = 0;
  cctx->first = 0;
  cctx->pending = 0;
  return QEL_R_SUCCESS;
}

void dns_compress_invalidate(dns_compress_t *cctx) {
  REQUIRE(QEL_MAGIC_VALID(cctx, DNS_COMPRESS_MAGIC));
  cctx->magic = 0;
  cctx->count = 0;
  cctx->pending = 0;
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
  if (cctx->first != 0 && cctx->first - 1u >= offset) {
    // The first name goes, and with it every hint after it.
    cctx->pending = 0;
    cctx->firstlength = 0;
    cctx->first = 0;
  }
  if (!cctx->hashed) {
    unsigned int n = 0;
    for (unsigned int i = 0; i < cctx->count; i++) {
      if ((unsigned int)(cctx->offset[i] - 1) < offset) {
        cctx->offset[n] = cctx->offset[i];
        cctx->hash[n] = cctx->hash[i];
        n++;
      }
    }
    cctx->count = n;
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
  if (name->labels < 2) return false;
  // The same bytes as the name written whole at the first hint: that hint is
  // what the search below would find first, without hashing the name.
  if (cctx->firstlength == name->length && !cctx->hashed &&
      std::memcmp(msg + cctx->first - 1u, name->ndata, name->length) == 0) {
    *labelp = 0;
    *offsetp = cctx->first - 1u;
    return true;
  }
  if (cctx->count == 0 && cctx->pending == 0) return false;
  // The first name's pending hints come first at each suffix; the name is
  // hashed only where later hints must be searched too.
  unsigned int first_at = name->labels - 1, first_offset = 0;
  if (cctx->pending != 0) {
    offsets_of(name->ndata, name->labels, s.offs);
    first_at = shared_with_first(cctx, name, msg, s.offs, &first_offset);
  }
  if (cctx->count != 0) hash_suffixes(name, s);
  for (unsigned int i = 0; i + 1 < name->labels; i++) {
    if (i == first_at) {
      *labelp = i;
      *offsetp = first_offset;
      return true;
    }
    if (cctx->count == 0) continue;
    const std::uint32_t h = s.h[i];
    if (!cctx->hashed) {
      for (unsigned int k = 0; k < cctx->count; k++) {
        if (cctx->hash[k] == h && matches(msg, cctx->offset[k] - 1u, name, s.offs, i, cctx->sensitive)) {
          *labelp = i;
          *offsetp = cctx->offset[k] - 1u;
          return true;
        }
      }
      continue;
    }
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
  if (name->labels < 2) return;
  if (cctx->count == 0 && cctx->pending == 0 && !cctx->hashed && labels + 1 == name->labels && offset < 0x4000) {
    // The first name, written whole: its hints are hashed only if the list
    // outgrows its size.
    cctx->first = offset + 1;
    cctx->pending = labels;
    cctx->firstlength = name->length;
    return;
  }
  hash_suffixes(name, s);
  for (unsigned int i = 0; i < labels && i + 1 < name->labels; i++) {
    unsigned int o = offset + s.offs[i];
    if (o >= 0x4000) break;
    insert(cctx, msg, s.h[i], o);
  }
}

}  // namespace dns_compressimpl

bool dns_compress_findglobal(dns_compress_t *cctx, const dns_name_t *name, const unsigned char *msg,
                             unsigned int *labelp, unsigned int *offsetp) {
  REQUIRE(QEL_MAGIC_VALID(cctx, DNS_COMPRESS_MAGIC));
  if (cctx->count == 0 && cctx->pending == 0) return false;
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
