// Absolute names in wire form, as the database trees keep them: helpers that
// need nothing but the bytes (label walk, canonical DNSSEC order, ancestry).
// The trees compare millions of times, so these work on raw bytes with the
// label offsets on the stack and allocate nothing.
#pragma once

#include "../fold_p.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qeldb {

constexpr unsigned kMaxWire = 255;
constexpr unsigned kMaxLabels = 128;

constexpr std::uint8_t lower(std::uint8_t c) { return (c >= 'A' && c <= 'Z') ? (std::uint8_t)(c + 32) : c; }

// Length of a well-formed absolute wire name (root label included).
inline unsigned wname_length(const std::uint8_t *w) {
  unsigned n = 0;
  while (w[n] != 0) n += w[n] + 1u;
  return n + 1;
}

// Offsets of the labels, root excluded; returns their number.
inline unsigned wname_offsets(const std::uint8_t *w, std::uint8_t *off) {
  unsigned n = 0, p = 0;
  while (w[p] != 0) {
    off[n++] = (std::uint8_t)p;
    p += w[p] + 1u;
  }
  return n;
}

// Number of labels, root included (so "." has 1).
inline unsigned wname_countlabels(const std::uint8_t *w) {
  unsigned n = 1, p = 0;
  while (w[p] != 0) {
    ++n;
    p += w[p] + 1u;
  }
  return n;
}

// Canonical order (RFC 4034 section 6.1): labels from the root, each compared
// as lower-cased octets, a shorter label first when one is a prefix; an
// ancestor before its descendants.
inline int wname_compare(const std::uint8_t *a, const std::uint8_t *b) {
  std::uint8_t oa[kMaxLabels], ob[kMaxLabels];
  unsigned na = wname_offsets(a, oa), nb = wname_offsets(b, ob);
  while (na > 0 && nb > 0) {
    const std::uint8_t *la = a + oa[--na], *lb = b + ob[--nb];
    unsigned lena = la[0], lenb = lb[0], m = lena < lenb ? lena : lenb;
    // Names side by side in order mostly share their last labels byte for
    // byte: those need no folding.
    if (lena == lenb && std::memcmp(la + 1, lb + 1, lena) == 0) continue;
    for (unsigned i = 1; i <= m; ++i) {
      std::uint8_t ca = lower(la[i]), cb = lower(lb[i]);
      if (ca != cb) return ca < cb ? -1 : 1;
    }
    if (lena != lenb) return lena < lenb ? -1 : 1;
  }
  if (na != nb) return na < nb ? -1 : 1;
  return 0;
}

inline bool wname_equal(const std::uint8_t *a, const std::uint8_t *b) {
  unsigned la = wname_length(a);
  if (la != wname_length(b)) return false;
  for (unsigned i = 0; i < la; ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// True when a is b or lies below it.
inline bool wname_issub(const std::uint8_t *a, const std::uint8_t *b) {
  unsigned la = wname_length(a), lb = wname_length(b);
  if (lb > la) return false;
  // The suffix must start on a label boundary of a.
  unsigned p = 0;
  while (la - p > lb) p += a[p] + 1u;
  if (la - p != lb) return false;
  // Mostly in the same case: the byte compare settles it.
  if (std::memcmp(a + p, b, lb) == 0) return true;
  for (unsigned i = 0; i < lb; ++i)
    if (lower(a[p + i]) != lower(b[i])) return false;
  return true;
}

// The name without its first label (the root stays the root).
inline const std::uint8_t *wname_parent(const std::uint8_t *w) { return w[0] == 0 ? w : w + w[0] + 1; }

// The suffix of w with `labels` labels (root included).
inline const std::uint8_t *wname_suffix(const std::uint8_t *w, unsigned labels) {
  unsigned n = wname_countlabels(w);
  while (n > labels) {
    w += w[0] + 1;
    --n;
  }
  return w;
}

inline bool wname_iswild(const std::uint8_t *w) { return w[0] == 1 && w[1] == '*'; }

// "*." + w into out (at least 255 bytes); false when too long.
inline bool wname_wildcard(const std::uint8_t *w, std::uint8_t *out) {
  unsigned l = wname_length(w);
  if (l + 2 > kMaxWire) return false;
  out[0] = 1;
  out[1] = '*';
  std::memcpy(out + 2, w, l);
  return true;
}

// Checks that `len` bytes hold exactly one absolute wire name of at most 255
// bytes and labels of at most 63 (no compression pointers).
inline bool wname_valid(const std::uint8_t *w, std::size_t len) {
  std::size_t p = 0;
  while (p < len) {
    std::uint8_t l = w[p];
    if (l == 0) return p + 1 == len && len <= kMaxWire;
    if (l > 63) return false;
    p += l + 1u;
  }
  return false;
}

}  // namespace qeldb

namespace qeldb {

// Canonical keys: the labels from the root, lower-cased, each followed by a
// 0 byte, with 0 and 1 inside a label escaped as 1,1 and 1,2. Comparing keys
// as octet strings (a prefix first) is the canonical order of the names, and
// the key of an ancestor is a prefix of its descendants' keys.
struct keyview {
  const std::uint8_t *p;
  unsigned len;
};

inline int key_compare(keyview a, keyview b) {
  unsigned m = a.len < b.len ? a.len : b.len;
  int c = m == 0 ? 0 : std::memcmp(a.p, b.p, m);
  if (c != 0) return c;
  return a.len < b.len ? -1 : (a.len > b.len ? 1 : 0);
}

inline bool key_issub(keyview a, keyview b) { return a.len >= b.len && (b.len == 0 || std::memcmp(a.p, b.p, b.len) == 0); }

constexpr unsigned kMaxKey = 2 * kMaxWire;

struct wkey {
  std::uint8_t b[kMaxKey];
  std::uint16_t ends[kMaxLabels + 1];  // ends[i]: key length of the suffix with i labels below the root
  unsigned labels = 0;                 // labels below the root
  unsigned len = 0;
  // The suffix with `count` labels, root included.
  keyview suffix(unsigned count) const { return keyview{b, ends[count - 1]}; }
  keyview view() const { return keyview{b, len}; }
};

// Appends one label's key bytes; false past the key room.
inline bool key_addlabel(wkey &k, const std::uint8_t *label, unsigned llen) {
  // Room for the label even if every byte needs escaping (always so for a
  // name of at most 255 bytes): no check per byte.
  if (k.len + 2 * llen + 1 <= kMaxKey) {
    std::uint8_t *o = k.b + k.len;
    for (unsigned i = 0; i < llen; ++i) {
      std::uint8_t c = lower(label[i]);
      if (c <= 1) {
        *o++ = 1;
        c = (std::uint8_t)(c + 1);
      }
      *o++ = c;
    }
    *o++ = 0;
    k.len = (unsigned)(o - k.b);
    k.ends[++k.labels] = (std::uint16_t)k.len;
    return true;
  }
  for (unsigned i = 0; i < llen; ++i) {
    std::uint8_t c = lower(label[i]);
    if (k.len + 3 > kMaxKey) return false;
    if (c <= 1) {
      k.b[k.len++] = 1;
      k.b[k.len++] = (std::uint8_t)(c + 1);
    } else {
      k.b[k.len++] = c;
    }
  }
  if (k.len + 1 > kMaxKey) return false;
  k.b[k.len++] = 0;
  k.ends[++k.labels] = (std::uint16_t)k.len;
  return true;
}

inline void wname_tokey(const std::uint8_t *w, wkey &k) {
  std::uint8_t off[kMaxLabels];
  unsigned n = wname_offsets(w, off);
  const unsigned wl = n == 0 ? 1 : off[n - 1] + w[off[n - 1]] + 2u;
  // The common path: the name folded to lower case a word at a time, its
  // length bytes made letters, then one check of every word for a byte to
  // escape (0 and 1, which ordinary names lack); each label then goes into
  // the key as words from that copy, the bytes a word carries past the
  // label overwritten by what follows it. A short name, or one with a byte
  // to escape, goes a label at a time.
  constexpr std::uint64_t ones = 0x0101010101010101u, high = ones * 0x80;
  std::uint8_t f[kMaxWire + 8];
  bool plain = wl >= 8;
  if (plain) {
    for (unsigned j = 0;; j += 8) {
      if (j + 8 > wl) j = wl - 8;
      std::uint64_t x;
      std::memcpy(&x, w + j, 8);
      x = dns_foldimpl::fold8(x);
      std::memcpy(f + j, &x, 8);
      if (j + 8 == wl) break;
    }
    for (unsigned i = 0; i < n; ++i) f[off[i]] = 'a';
    f[wl - 1] = 'a';
    std::memset(f + wl, 'a', 8);
    std::uint64_t esc = 0;
    for (unsigned j = 0; j < wl; j += 8) {
      std::uint64_t x;
      std::memcpy(&x, f + j, 8);
      const std::uint64_t y = x & ~ones;
      esc |= (y - ones) & ~y & high;
    }
    plain = esc == 0;
  }
  unsigned len = 0, labels = 0;
  k.ends[0] = 0;
  if (plain) {
    // The length stays in a register while bytes go out (a byte store may
    // alias any field of k). A name of at most 255 bytes without escapes
    // has a key of as many, so the words past it stay in the key's room.
    while (n > 0) {
      const unsigned at = off[--n] + 1u, llen = w[at - 1];
      std::memcpy(k.b + len, f + at, 8);
      for (unsigned j = 8; j < llen; j += 8) std::memcpy(k.b + len + j, f + at + j, 8);
      len += llen;
      k.b[len++] = 0;
      k.ends[++labels] = (std::uint16_t)len;
    }
    k.len = len;
    k.labels = labels;
    return;
  }
  k.len = 0;
  k.labels = 0;
  while (n > 0) {
    const std::uint8_t *l = w + off[--n];
    (void)key_addlabel(k, l + 1, l[0]);
  }
}

}  // namespace qeldb
