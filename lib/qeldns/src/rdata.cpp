// Record data: the wire, struct and comparison engine driven by the type table.
#include <dns/compress.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <qel/mem.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "rdata/rdata_p.h"

using namespace dns_rd;

namespace dns_rd {

// Reads, writes, checks and compares DNS record data by following a per-type row of field
// descriptions. field_len measures one field in stored form and walk chains it along a row;
// validation, lower-casing, wire output and filling a struct are built on that pair. Wire input
// steps through the fields itself, because names may arrive compressed and are expanded into the
// target buffer. A type with a spec is checked by that spec and otherwise read, written and
// compared as plain bytes. A dns_rdata_t only points at its bytes, so the buffer behind them must
// outlive it. Functions that append to a buffer put its used mark back on failure.
unsigned int wire_namelen(const unsigned char *p, unsigned int n) {
  unsigned int off = 0;
  while (off < n && off < DNS_NAME_MAXWIRE) {
    unsigned int len = p[off];
    // A byte above 63 here is a compression pointer or a reserved label type. Stored names are
    // already expanded, so neither may appear.
    if (len > 63) return 0;
    // The length byte counts towards the limit of 255: at offset 250 a label of 4 bytes passes,
    // one of 5 is refused.
    if (off + len + 1 > DNS_NAME_MAXWIRE) return 0;
    off += len + 1;
    // The root label ends the name and is counted in its length. The bytes 3 'w' 'w' 'w' 0 move
    // off from 0 to 4 to 5, and 5 is returned; with n = 4 the loop ends without a root label and
    // the result is 0.
    if (len == 0) return off <= n ? off : 0;
  }
  return 0;
}

// The row for data of (class, type): class-specific rows apply only in their
// class (and in the update classes NONE and ANY); elsewhere the data is opaque.
const typeinfo *find_for(dns_rdataclass_t rdclass, dns_rdatatype_t type) {
  const typeinfo *ti = find(type);
  if (ti == nullptr) return nullptr;
  // A negative class_only marks a row that holds in every class.
  if (ti->class_only >= 0 && rdclass != (dns_rdataclass_t)ti->class_only &&
      rdclass != dns_rdataclass_none && rdclass != dns_rdataclass_any)
    return nullptr;
  return ti;
}

bool is_name(fk k) { return k == fk::name || k == fk::name_c || k == fk::name_d; }

// Checks a type bitmap made of blocks: window number, byte count, then that many bytes of bits. An
// empty bitmap passes. Starting last at -1 lets window 0 come first.
qel_result_t check_bitmap(const unsigned char *p, unsigned int n) {
  int last = -1;
  unsigned int off = 0;
  while (off < n) {
    if (n - off < 2) return DNS_R_BADBITMAP;
    unsigned int window = p[off], len = p[off + 1];
    // Windows must strictly ascend, so a repeated one is refused. A window covers 256 types, hence
    // at most 32 bytes. The test for two bytes above keeps n - off - 2 from wrapping below zero.
    if ((int)window <= last || len < 1 || len > 32 || n - off - 2 < len) return DNS_R_BADBITMAP;
    last = (int)window;
    off += 2 + len;
  }
  return QEL_R_SUCCESS;
}

// Length of field `f` at p (n bytes left) in stored (uncompressed) form;
// 0 with *r set when malformed.
unsigned int field_len(const field &f, const unsigned char *p, unsigned int n, bool last,
                       qel_result_t *r) {
  *r = QEL_R_SUCCESS;
  // For kinds of constant size: gives k if that many bytes remain, otherwise flags the data as
  // truncated.
  auto fixed = [&](unsigned int k) -> unsigned int {
    if (n < k) {
      *r = QEL_R_UNEXPECTEDEND;
      return 0;
    }
    return k;
  };
  switch (f.kind) {
    case fk::name:
    case fk::name_c:
    case fk::name_d: {
      unsigned int l = wire_namelen(p, n);
      // wire_namelen answers 0 for every kind of failure. Only empty input is reported as
      // truncation; a name cut off in the middle also counts as a bad label.
      if (l == 0) *r = n == 0 ? QEL_R_UNEXPECTEDEND : DNS_R_BADLABELTYPE;
      return l;
    }
    case fk::u8:
    case fk::alg:
      return fixed(1);
    case fk::u16:
    case fk::type:
    case fk::certtype:
    case fk::rcode:
      return fixed(2);
    case fk::u32:
    case fk::ttl:
    case fk::time:
    case fk::inaddr:
      return fixed(4);
    case fk::u48:
    case fk::eui48:
      return fixed(6);
    case fk::eui64:
      return fixed(8);
    case fk::in6addr:
      return fixed(16);
    case fk::string:
    case fk::tag:
    case fk::hexlen8:
    case fk::b32len8:
      if (n < 1 || n < 1u + p[0]) {
        *r = QEL_R_UNEXPECTEDEND;
        return 0;
      }
      // An empty string is legal for string and hexlen8, but tag and b32len8 need at least one
      // byte of content.
      if ((f.kind == fk::tag || f.kind == fk::b32len8) && p[0] == 0) {
        *r = DNS_R_BADRDATA;
        return 0;
      }
      return 1u + p[0];
    case fk::optstring:
      // An absent optional string is valid and has length 0, which is why callers must test *r and
      // not the returned length.
      if (n == 0) return 0;
      // When present, the string must fill the rest exactly. With n = 5, a length byte of 4 fits,
      // 5 means missing bytes and 3 means extra ones.
      if (n != 1u + p[0]) {
        *r = n < 1u + p[0] ? QEL_R_UNEXPECTEDEND : DNS_R_EXTRADATA;
        return 0;
      }
      return n;
    case fk::strings: {
      if (n == 0) {
        *r = QEL_R_UNEXPECTEDEND;
        return 0;
      }
      unsigned int off = 0;
      while (off < n) {
        // Each string must end within the data, so off lands exactly on n when the loop finishes.
        // At least one string is required, though it may be empty.
        if (off + 1u + p[off] > n) {
          *r = QEL_R_UNEXPECTEDEND;
          return 0;
        }
        off += 1u + p[off];
      }
      return n;
    }
    case fk::b64len16: {
      if (n < 2) {
        *r = QEL_R_UNEXPECTEDEND;
        return 0;
      }
      // The length is big-endian and excludes itself: the bytes 01 02 announce 258 bytes, making a
      // field of 260.
      unsigned int l = (p[0] << 8) | p[1];
      if (n - 2 < l) {
        *r = QEL_R_UNEXPECTEDEND;
        return 0;
      }
      return 2 + l;
    }
    case fk::bitmap:
      *r = check_bitmap(p, n);
      return *r == QEL_R_SUCCESS ? n : 0;
    case fk::nxtbits:
      // At most types 0-127; bit 0 set would announce another bitmap format.
      if (n > 16 || (n > 0 && (p[0] & 0x80) != 0)) {
        *r = DNS_R_BADBITMAP;
        return 0;
      }
      return n;
    case fk::id64:
      return fixed(8);
    // These kinds have no length of their own and take whatever is left, even nothing. A field
    // placed after one of them in a row would find zero bytes.
    case fk::b64dash:
    case fk::qtext:
    case fk::b64:
    case fk::hex:
    case fk::opaque:
      (void)last;
      return n;
  }
  *r = QEL_R_UNEXPECTEDEND;
  return 0;
}

// Walk the fields of stored data, calling fn(field, offset, length) for each.
template <class Fn>
qel_result_t walk(const typeinfo *ti, const unsigned char *p, unsigned int n, Fn fn) {
  // Offsets handed to fn count from the start of the data. fn runs as each field is measured, so
  // it may already have acted on early fields when a later one proves malformed; callers have to
  // undo that work.
  unsigned int off = 0;
  for (unsigned int i = 0; i < ti->nfields; i++) {
    qel_result_t r;
    unsigned int l = field_len(ti->fields[i], p + off, n - off, i + 1 == ti->nfields, &r);
    if (r != QEL_R_SUCCESS) return r;
    r = fn(ti->fields[i], off, l);
    if (r != QEL_R_SUCCESS) return r;
    off += l;
  }
  // A row must account for all the bytes; leftovers make the data invalid even if each field was
  // well formed.
  return off == n ? QEL_R_SUCCESS : DNS_R_EXTRADATA;
}

}  // namespace dns_rd

namespace {

// Can be run over a whole wire name, length bytes included: those are at most 63, below 'A' (65),
// so only letters change.
inline unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

qel_result_t validate_data(dns_rdataclass_t rdclass, dns_rdatatype_t type, const unsigned char *p,
                           unsigned int n) {
  const typeinfo *ti = find_for(rdclass, type);
  // Without a row that applies to this class the data is opaque, and any bytes are accepted.
  if (ti == nullptr) return QEL_R_SUCCESS;
  if (ti->spec != nullptr) return ti->spec->validate(p, n);
  return walk(ti, p, n, [](const field &, unsigned int, unsigned int) { return QEL_R_SUCCESS; });
}

bool has_names(const typeinfo *ti) {
  // Types with a spec answer false even if their data holds names, so wire conversion and
  // comparison treat them as plain bytes. The null case lets callers pass the result of find_for
  // directly.
  if (ti == nullptr || ti->spec != nullptr) return false;
  for (unsigned int i = 0; i < ti->nfields; i++)
    if (is_name(ti->fields[i].kind)) return true;
  return false;
}

// Copy of the data with the names lower-cased (all names, or only for the
// types whose canonical form asks for it).
void lowered(const dns_rdata_t *rd, bool all, unsigned char *out) {
  // An update's empty datum has no data pointer.
  if (rd->length == 0) return;
  // The copy comes first and the walk then lowers names in place. If the walk meets malformed data
  // it stops, and the remaining bytes stay as they were.
  std::memcpy(out, rd->data, rd->length);
  const typeinfo *ti = find_for(rd->rdclass, rd->type);
  if (!has_names(ti)) return;
  if (!all && (ti->attr & DNS_RDATATYPEATTR_CANONLOWER) == 0) return;
  (void)walk(ti, rd->data, rd->length, [&](const field &f, unsigned int off, unsigned int l) {
    if (is_name(f.kind))
      for (unsigned int i = 0; i < l; i++) out[off + i] = lower(out[off + i]);
    return QEL_R_SUCCESS;
  });
}

// Orders by class, then type, then data bytes as unsigned values, then length. The result is
// exactly -1, 0 or 1. With all set, letter case is ignored in the names of each type whose row has
// name fields; otherwise only where the row asks for canonical lower case.
int compare_impl(const dns_rdata_t *a, const dns_rdata_t *b, bool all) {
  REQUIRE(a != nullptr && b != nullptr);
  if (a->rdclass != b->rdclass) return a->rdclass < b->rdclass ? -1 : 1;
  if (a->type != b->type) return a->type < b->type ? -1 : 1;
  const typeinfo *ti = find_for(a->rdclass, a->type);
  int d;
  unsigned int l = a->length < b->length ? a->length : b->length;
  if (!has_names(ti) || (!all && (ti->attr & DNS_RDATATYPEATTR_CANONLOWER) == 0)) {
    // The length test keeps memcmp away from the null pointer that empty data may have.
    d = l > 0 ? std::memcmp(a->data, b->data, l) : 0;
  } else {
    // Data up to 1024 bytes is lowered on the stack; only longer data costs an allocation. Each
    // side is decided separately.
    unsigned char sa[1024], sb[1024];
    std::vector<unsigned char> va, vb;
    unsigned char *pa = sa, *pb = sb;
    if (a->length > sizeof(sa)) {
      va.resize(a->length);
      pa = va.data();
    }
    if (b->length > sizeof(sb)) {
      vb.resize(b->length);
      pb = vb.data();
    }
    lowered(a, all, pa);
    lowered(b, all, pb);
    d = l > 0 ? std::memcmp(pa, pb, l) : 0;
  }
  if (d != 0) return d < 0 ? -1 : 1;
  // The common part is equal, so the shorter datum sorts first: 01 02 comes before 01 02 00.
  if (a->length != b->length) return a->length < b->length ? -1 : 1;
  return 0;
}

qel_result_t need(qel_buffer_t *target, unsigned int n) {
  return qel_buffer_availablelength(target) < n ? QEL_R_NOSPACE : QEL_R_SUCCESS;
}

std::uint32_t get32(const unsigned char *p) {
  return ((std::uint32_t)p[0] << 24) | ((std::uint32_t)p[1] << 16) | ((std::uint32_t)p[2] << 8) |
         p[3];
}

}  // namespace

void dns_rdata_init(dns_rdata_t *rdata) {
  rdata->data = nullptr;
  rdata->length = 0;
  rdata->rdclass = 0;
  rdata->type = 0;
  rdata->flags = 0;
  rdata->link.prev = rdata->link.next = nullptr;
}

// The list links are cleared too, so an rdata must be taken off its list before it is reset.
void dns_rdata_reset(dns_rdata_t *rdata) {
  REQUIRE(rdata != nullptr);
  dns_rdata_init(rdata);
}

// Both sides share the same bytes afterwards. The target's list links are left alone, so it keeps
// its place in any list it is on.
void dns_rdata_clone(const dns_rdata_t *src, dns_rdata_t *target) {
  REQUIRE(src != nullptr && target != nullptr);
  target->data = src->data;
  target->length = src->length;
  target->rdclass = src->rdclass;
  target->type = src->type;
  target->flags = src->flags;
}

// Tests for the state dns_rdata_init leaves, apart from the list links, which are not looked at.
bool dns_rdata_isinitialized(const dns_rdata_t *rdata) {
  return rdata->data == nullptr && rdata->length == 0 && rdata->rdclass == 0 && rdata->type == 0 &&
         rdata->flags == 0;
}

// The bytes are neither copied nor checked; use dns_rdata_validate first where their form is in
// doubt.
void dns_rdata_fromregion(dns_rdata_t *rdata, dns_rdataclass_t rdclass, dns_rdatatype_t type,
                          const qel_region_t *r) {
  REQUIRE(rdata != nullptr && r != nullptr);
  rdata->data = r->base;
  rdata->length = r->length;
  rdata->rdclass = rdclass;
  rdata->type = type;
  rdata->flags = 0;
}

void dns_rdata_toregion(const dns_rdata_t *rdata, qel_region_t *r) {
  REQUIRE(rdata != nullptr && r != nullptr);
  r->base = rdata->data;
  r->length = rdata->length;
}

qel_result_t dns_rdata_validate(dns_rdataclass_t rdclass, dns_rdatatype_t type,
                                const qel_region_t *r) {
  // The length of record data travels in 16 bits, so nothing longer could be sent.
  if (r->length > 65535) return DNS_R_BADRDATA;
  return validate_data(rdclass, type, r->base, r->length);
}

qel_result_t dns_rdata_fromwire(dns_rdata_t *rdata, dns_rdataclass_t rdclass, dns_rdatatype_t type,
                                qel_buffer_t *source, dns_decompress_t *dctx, unsigned int options,
                                qel_buffer_t *target) {
  REQUIRE(source != nullptr && target != nullptr);
  unsigned int start = source->current;
  unsigned int end = source->active;
  // The datum runs from current to active. The caller must therefore set active to the end of this
  // record's data, not to the end of the message.
  if (end < start || end > source->used) return QEL_R_UNEXPECTEDEND;
  unsigned int tstart = target->used;
  const typeinfo *ti = find_for(rdclass, type);
  qel_result_t r = QEL_R_SUCCESS;
  // Puts both buffers back to where they were on entry. rdata is only written at the very end, so
  // it is unchanged on failure.
  auto fail = [&](qel_result_t res) {
    source->current = start;
    target->used = tstart;
    return res;
  };
  if (ti == nullptr || ti->spec != nullptr || !has_names(ti)) {
    // No names: the bytes are the datum.
    const unsigned char *p = qel_buffer_base(source) + start;
    unsigned int n = end - start;
    r = validate_data(rdclass, type, p, n);
    // The extent of the datum is already known, so running out of bytes inside it means bad data
    // and is reported as such.
    if (r != QEL_R_SUCCESS) return fail(r == QEL_R_UNEXPECTEDEND ? DNS_R_BADRDATA : r);
    if ((r = need(target, n)) != QEL_R_SUCCESS) return fail(r);
    qel_buffer_putmem(target, p, n);
    qel_buffer_forward(source, n);
  } else {
    // Each name gets its own copy of the decompression context with its own limits, so the
    // caller's allowed value is never altered here.
    unsigned int saved = dctx != nullptr ? dctx->allowed : 0;
    for (unsigned int i = 0; i < ti->nfields; i++) {
      const field &f = ti->fields[i];
      if (is_name(f.kind)) {
        dns_decompress_t local;
        dns_decompress_t *dc = dctx;
        if (dctx != nullptr) {
          local = *dctx;
          // ANY accepts pointers in every name field. STRICT accepts them in name_c and name_d
          // fields but not in plain name fields. Other modes accept none.
          bool allowed = dctx->type == DNS_DECOMPRESS_ANY ||
                         (dctx->type == DNS_DECOMPRESS_STRICT && f.kind != fk::name);
          local.allowed = allowed ? (saved & DNS_COMPRESS_GLOBAL14) : DNS_COMPRESS_NONE;
          dc = &local;
        }
        dns_name_t name;
        dns_name_init(&name, nullptr);
        // Read with the active limit as the end of data for the label bytes.
        unsigned int used = source->used;
        source->used = end;
        r = dns_name_fromwire(&name, source, dc, options & DNS_NAME_DOWNCASE, target);
        // Restored before the result is tested, so that the error return does not leave the source
        // buffer cut short.
        source->used = used;
        if (r != QEL_R_SUCCESS) return fail(r);
      } else {
        const unsigned char *p = qel_buffer_current(source);
        unsigned int n = end - source->current;
        // Measured against what is left of the datum, not of the message, so a rest-of-data field
        // stops at the record's end.
        unsigned int l = field_len(f, p, n, i + 1 == ti->nfields, &r);
        if (r != QEL_R_SUCCESS) return fail(r == QEL_R_UNEXPECTEDEND ? DNS_R_BADRDATA : r);
        if ((r = need(target, l)) != QEL_R_SUCCESS) return fail(r);
        qel_buffer_putmem(target, p, l);
        qel_buffer_forward(source, l);
      }
    }
    // Names consume as many source bytes as their compressed form has, so the end can only be
    // checked against the source position, not the length written.
    if (source->current != end) return fail(DNS_R_EXTRADATA);
  }
  unsigned int len = target->used - tstart;
  // Expanding compressed names can make the stored form longer than the received one, so the limit
  // is tested on the result.
  if (len > 65535) return fail(DNS_R_BADRDATA);
  rdata->data = qel_buffer_base(target) + tstart;
  rdata->length = len;
  rdata->rdclass = rdclass;
  rdata->type = type;
  rdata->flags = 0;
  return QEL_R_SUCCESS;
}

qel_result_t dns_rdata_towire(const dns_rdata_t *rdata, dns_compress_t *cctx, qel_buffer_t *target) {
  REQUIRE(rdata != nullptr && target != nullptr);
  // An rdata flagged as an update datum has no content to send, so success without output is
  // correct.
  if ((rdata->flags & DNS_RDATA_UPDATE) != 0) return QEL_R_SUCCESS;
  const typeinfo *ti = find_for(rdata->rdclass, rdata->type);
  unsigned int start = target->used;
  // Stored data is already valid uncompressed wire form, so it can be copied whole when there is
  // no name to compress or no context to do it with.
  if (!has_names(ti) || cctx == nullptr) {
    if (need(target, rdata->length) != QEL_R_SUCCESS) return QEL_R_NOSPACE;
    qel_buffer_putmem(target, rdata->data, rdata->length);
    return QEL_R_SUCCESS;
  }
  unsigned int saved = cctx->allowed;
  qel_result_t r = walk(ti, rdata->data, rdata->length,
                        [&](const field &f, unsigned int off, unsigned int l) -> qel_result_t {
                          if (is_name(f.kind)) {
                            dns_name_t name;
                            dns_name_init(&name, nullptr);
                            qel_region_t reg = {rdata->data + off, l};
                            dns_name_fromregion(&name, &reg);
                            // Only name_c fields may be compressed on output. A name_d field is
                            // thus accepted compressed by strict reading but always written in
                            // full.
                            cctx->allowed = f.kind == fk::name_c ? saved : DNS_COMPRESS_NONE;
                            qel_result_t rr = dns_name_towire(&name, cctx, target);
                            cctx->allowed = saved;
                            return rr;
                          }
                          if (need(target, l) != QEL_R_SUCCESS) return QEL_R_NOSPACE;
                          qel_buffer_putmem(target, rdata->data + off, l);
                          return QEL_R_SUCCESS;
                        });
  cctx->allowed = saved;
  if (r != QEL_R_SUCCESS) {
    target->used = start;
    // Lack of room is passed on as it is; every other error from the walk is reported as bad data.
    return r == QEL_R_NOSPACE ? r : DNS_R_BADRDATA;
  }
  return QEL_R_SUCCESS;
}

// Canonical comparison: names differing only in case are equal just for types whose row has the
// CANONLOWER attribute.
int dns_rdata_compare(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2) {
  return compare_impl(rdata1, rdata2, false);
}

// Despite its name, this ignores case in the names of all types that have name fields in their
// row. Bytes outside names still compare exactly.
int dns_rdata_casecompare(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2) {
  return compare_impl(rdata1, rdata2, true);
}

qel_result_t dns_rdata_tocanonical(const dns_rdata_t *rdata, qel_buffer_t *target) {
  if (need(target, rdata->length) != QEL_R_SUCCESS) return QEL_R_NOSPACE;
  // The bytes are written straight into the free space, so room has to be checked before and the
  // used mark moved after.
  lowered(rdata, false, qel_buffer_used(target));
  qel_buffer_add(target, rdata->length);
  return QEL_R_SUCCESS;
}

// Gives the type a signature record applies to, or 0 for other types and for data too short to
// hold it.
dns_rdatatype_t dns_rdata_covers(const dns_rdata_t *rdata) {
  REQUIRE(rdata != nullptr);
  if ((rdata->type != dns_rdatatype_rrsig && rdata->type != dns_rdatatype_sig) ||
      rdata->length < 2)
    return 0;
  // The covered type is the first field, big-endian: 00 1c gives 28, which is AAAA.
  return (dns_rdatatype_t)((rdata->data[0] << 8) | rdata->data[1]);
}

// Structs.
namespace {

// Reaches a struct member through its byte offset from the type table. T must match the member's
// real type, as nothing here can check it.
template <class T>
T &member(void *s, std::uint16_t off) {
  return *reinterpret_cast<T *>(static_cast<unsigned char *>(s) + off);
}

void setlen(void *s, const field &f, unsigned int v) {
  // A field without a length member is skipped here and read back as 0 by getlen.
  if (f.loff == NOOFF) return;
  if (f.lsz == 1)
    member<std::uint8_t>(s, f.loff) = (std::uint8_t)v;
  else
    member<std::uint16_t>(s, f.loff) = (std::uint16_t)v;
}

unsigned int getlen(const void *s, const field &f) {
  if (f.loff == NOOFF) return 0;
  if (f.lsz == 1) return member<std::uint8_t>(const_cast<void *>(s), f.loff);
  return member<std::uint16_t>(const_cast<void *>(s), f.loff);
}

// The common start of every struct handled here. dns_rdata_freestruct relies on it to learn the
// type and the allocator, and a null mctx means that the struct owns no memory.
struct structhead {
  dns_rdatacommon_t common;
  qel_mem_t *mctx;
};

// Data part of a variable field: skip the length prefix of the kinds that have one.
unsigned int prefix_of(fk k) {
  switch (k) {
    case fk::hexlen8:
    case fk::b32len8:
    case fk::string:
    case fk::tag:
      return 1;
    case fk::b64len16:
      return 2;
    default:
      return 0;
  }
}

}  // namespace

qel_result_t dns_rdata_tostruct(const dns_rdata_t *rdata, void *target, qel_mem_t *mctx) {
  REQUIRE(rdata != nullptr && target != nullptr);
  const typeinfo *ti = find_for(rdata->rdclass, rdata->type);
  if (ti == nullptr || ti->ssize == 0) return QEL_R_NOTIMPLEMENTED;
  if ((rdata->flags & DNS_RDATA_UPDATE) != 0 || rdata->length == 0) return QEL_R_UNEXPECTEDEND;
  // Zeroing lets the failure path free a half-filled struct, since pointers not reached yet are
  // still null.
  std::memset(target, 0, ti->ssize);
  auto *h = static_cast<structhead *>(target);
  h->common.rdclass = rdata->rdclass;
  h->common.rdtype = rdata->type;
  h->mctx = mctx;
  qel_result_t r = walk(ti, rdata->data, rdata->length,
                        [&](const field &f, unsigned int off, unsigned int l) -> qel_result_t {
                          // A field without a struct member is still measured by the walk but not
                          // kept.
                          if (f.soff == NOOFF) return QEL_R_SUCCESS;
                          const unsigned char *p = rdata->data + off;
                          switch (f.kind) {
                            case fk::name:
                            case fk::name_c:
                            case fk::name_d: {
                              dns_name_t &n = member<dns_name_t>(target, f.soff);
                              dns_name_init(&n, nullptr);
                              qel_region_t reg = {const_cast<unsigned char *>(p), l};
                              // Without an allocator the name points into the rdata's bytes, so
                              // the struct must not outlive them. With one it gets a duplicate of
                              // its own.
                              if (mctx == nullptr) {
                                dns_name_fromregion(&n, &reg);
                                return QEL_R_SUCCESS;
                              }
                              dns_name_t tmp;
                              dns_name_init(&tmp, nullptr);
                              dns_name_fromregion(&tmp, &reg);
                              return dns_name_dup(&tmp, mctx, &n);
                            }
                            case fk::u8:
                            case fk::alg:
                              member<std::uint8_t>(target, f.soff) = p[0];
                              return QEL_R_SUCCESS;
                            case fk::u16:
                            case fk::type:
                            case fk::certtype:
                            case fk::rcode:
                              member<std::uint16_t>(target, f.soff) = (std::uint16_t)((p[0] << 8) | p[1]);
                              return QEL_R_SUCCESS;
                            case fk::u32:
                            case fk::ttl:
                            case fk::time:
                              member<std::uint32_t>(target, f.soff) = get32(p);
                              return QEL_R_SUCCESS;
                            case fk::u48: {
                              std::uint64_t v = 0;
                              // Big-endian, one byte per round: 00 00 00 00 01 02 becomes 1 and
                              // then 258 in the last two rounds.
                              for (int i = 0; i < 6; i++) v = (v << 8) | p[i];
                              member<std::uint64_t>(target, f.soff) = v;
                              return QEL_R_SUCCESS;
                            }
                            case fk::inaddr:
                            case fk::in6addr:
                            case fk::eui48:
                            case fk::eui64:
                              std::memcpy(&member<unsigned char>(target, f.soff), p, l);
                              return QEL_R_SUCCESS;
                            default: {
                              // The struct holds content and length separately, so a string stored
                              // as 03 'a' 'b' 'c' becomes a pointer to 'a' and a length of 3.
                              unsigned int pre = prefix_of(f.kind);
                              const unsigned char *d = p + pre;
                              unsigned int dl = l - pre;
                              unsigned char *out = const_cast<unsigned char *>(d);
                              if (mctx != nullptr && dl > 0) {
                                out = (unsigned char *)qel_mem_allocate(mctx, dl);
                                // The member has not been set yet and stays null, so the cleanup
                                // has nothing to free for it.
                                if (out == nullptr) return QEL_R_NOMEMORY;
                                std::memcpy(out, d, dl);
                              } else if (dl == 0) {
                                // Empty content is always a null pointer, whether or not there is
                                // an allocator.
                                out = nullptr;
                              }
                              member<unsigned char *>(target, f.soff) = out;
                              setlen(target, f, dl);
                              return QEL_R_SUCCESS;
                            }
                          }
                        });
  if (r != QEL_R_SUCCESS) {
    if (mctx != nullptr) dns_rdata_freestruct(target);
    return r;
  }
  return QEL_R_SUCCESS;
}

// Frees what dns_rdata_tostruct allocated, also when that stopped halfway. A struct filled without
// an allocator is left untouched.
void dns_rdata_freestruct(void *source) {
  REQUIRE(source != nullptr);
  auto *h = static_cast<structhead *>(source);
  if (h->mctx == nullptr) return;
  const typeinfo *ti = find(h->common.rdtype);
  if (ti == nullptr) return;
  for (unsigned int i = 0; i < ti->nfields; i++) {
    const field &f = ti->fields[i];
    if (f.soff == NOOFF) continue;
    if (is_name(f.kind)) {
      dns_name_t &n = member<dns_name_t>(source, f.soff);
      // Only a name that owns its memory is freed; one left zeroed by an early failure has no such
      // flag.
      if (DNS_NAME_VALID(&n) && (n.attributes & DNS_NAMEATTR_DYNAMIC) != 0) dns_name_free(&n, h->mctx);
    } else if (f.loff != NOOFF) {
      // A field with a length member is taken to hold a pointer to its data, from the same
      // allocator.
      unsigned char *&p = member<unsigned char *>(source, f.soff);
      if (p != nullptr) qel_mem_free(h->mctx, p);
      p = nullptr;
    }
  }
  // Marks the struct as owning nothing, so a second call returns at once.
  h->mctx = nullptr;
}

// Writes the fields in row order to target, validates the bytes and only then points rdata at
// them. Class and type come from the arguments; those in the struct's common part are not
// consulted.
qel_result_t dns_rdata_fromstruct(dns_rdata_t *rdata, dns_rdataclass_t rdclass,
                                  dns_rdatatype_t type, void *source, qel_buffer_t *target) {
  REQUIRE(source != nullptr && target != nullptr);
  const typeinfo *ti = find_for(rdclass, type);
  if (ti == nullptr || ti->ssize == 0) return QEL_R_NOTIMPLEMENTED;
  unsigned int start = target->used;
  auto put = [&](const void *p, unsigned int n) -> qel_result_t {
    if (need(target, n) != QEL_R_SUCCESS) return QEL_R_NOSPACE;
    qel_buffer_putmem(target, p, n);
    return QEL_R_SUCCESS;
  };
  qel_result_t r = QEL_R_SUCCESS;
  for (unsigned int i = 0; i < ti->nfields && r == QEL_R_SUCCESS; i++) {
    const field &f = ti->fields[i];
    // Unlike reading, writing cannot skip a field that has no member, because its bytes would be
    // missing from the output.
    if (f.soff == NOOFF) {
      r = QEL_R_NOTIMPLEMENTED;
      break;
    }
    unsigned char b[8];
    switch (f.kind) {
      case fk::name:
      case fk::name_c:
      case fk::name_d: {
        const dns_name_t &n = member<dns_name_t>(source, f.soff);
        // Record data holds complete names, so a relative one cannot be written.
        if (!DNS_NAME_VALID(&n) || !dns_name_isabsolute(&n)) {
          r = DNS_R_BADRDATA;
          break;
        }
        r = put(n.ndata, n.length);
        break;
      }
      case fk::u8:
      case fk::alg:
        r = put(&member<std::uint8_t>(source, f.soff), 1);
        break;
      case fk::u16:
      case fk::type:
      case fk::certtype:
      case fk::rcode: {
        std::uint16_t v = member<std::uint16_t>(source, f.soff);
        b[0] = (unsigned char)(v >> 8);
        b[1] = (unsigned char)v;
        r = put(b, 2);
        break;
      }
      case fk::u32:
      case fk::ttl:
      case fk::time: {
        std::uint32_t v = member<std::uint32_t>(source, f.soff);
        for (int k = 0; k < 4; k++) b[k] = (unsigned char)(v >> (24 - 8 * k));
        r = put(b, 4);
        break;
      }
      case fk::u48: {
        std::uint64_t v = member<std::uint64_t>(source, f.soff);
        // Shifts of 40 down to 0 write the low 48 bits, highest byte first; the top 16 bits of the
        // member are dropped.
        for (int k = 0; k < 6; k++) b[k] = (unsigned char)(v >> (40 - 8 * k));
        r = put(b, 6);
        break;
      }
      case fk::inaddr:
        r = put(&member<unsigned char>(source, f.soff), 4);
        break;
      case fk::in6addr:
        r = put(&member<unsigned char>(source, f.soff), 16);
        break;
      case fk::eui48:
        r = put(&member<unsigned char>(source, f.soff), 6);
        break;
      case fk::eui64:
        r = put(&member<unsigned char>(source, f.soff), 8);
        break;
      default: {
        unsigned int len = getlen(source, f);
        const unsigned char *p = member<unsigned char *>(source, f.soff);
        unsigned int pre = prefix_of(f.kind);
        // One length byte can announce 255 bytes at most. A two-byte prefix needs no such test,
        // since getlen reads no more than 16 bits.
        if ((pre == 1 && len > 255) || (len > 0 && p == nullptr)) {
          r = DNS_R_BADRDATA;
          break;
        }
        if (pre == 1) {
          b[0] = (unsigned char)len;
          r = put(b, 1);
        } else if (pre == 2) {
          b[0] = (unsigned char)(len >> 8);
          b[1] = (unsigned char)len;
          r = put(b, 2);
        }
        if (r == QEL_R_SUCCESS && len > 0) r = put(p, len);
        break;
      }
    }
  }
  if (r == QEL_R_SUCCESS) {
    qel_region_t reg = {qel_buffer_base(target) + start, target->used - start};
    // Catches what the single steps above let through, such as an empty tag, bitmap windows out of
    // order or data over 65535 bytes.
    r = dns_rdata_validate(rdclass, type, &reg);
  }
  if (r != QEL_R_SUCCESS) {
    target->used = start;
    return r;
  }
  rdata->data = qel_buffer_base(target) + start;
  rdata->length = target->used - start;
  rdata->rdclass = rdclass;
  rdata->type = type;
  rdata->flags = 0;
  return QEL_R_SUCCESS;
}

namespace {

// Calls fn(field, data, length) for each field of rdata that has a role, in
// wire order, while fn returns true. The fields are the type's, or the ones a
// special type's data starts with; the walk stops quietly at malformed data.
template <class Fn>
void walk_roles(const dns_rdata_t *rdata, Fn fn) {
  const typeinfo *ti = find(rdata->type);
  if (ti == nullptr) return;
  // The lead fields may cover only the beginning of the data, so bytes left over after the last
  // field are not an error here.
  const field *fields = ti->spec != nullptr ? ti->spec->lead : ti->fields;
  unsigned int nfields = ti->spec != nullptr ? ti->spec->nlead : ti->nfields;
  const unsigned char *p = rdata->data;
  unsigned int n = rdata->length, off = 0;
  for (unsigned int i = 0; i < nfields; i++) {
    qel_result_t r;
    unsigned int l = field_len(fields[i], p + off, n - off, i + 1 == nfields, &r);
    if (r != QEL_R_SUCCESS) return;
    if (fields[i].role != 0 && !fn(fields[i], p + off, l)) return;
    off += l;
  }
}

void name_of(const unsigned char *p, unsigned int len, dns_name_t *name) {
  dns_name_init(name, nullptr);
  qel_region_t reg = {const_cast<unsigned char *>(p), len};
  dns_name_fromregion(name, &reg);
}

}  // namespace

// Names the additional section wants addresses (or services) for.
qel_result_t dns_rdata_additionaldata(const dns_rdata_t *rdata, dns_additionaldatafunc_t add,
                                      void *arg) {
  REQUIRE(rdata != nullptr && add != nullptr);
  qel_result_t result = QEL_R_SUCCESS;
  dns_rdatatype_t want = dns_rdatatype_a;
  walk_roles(rdata, [&](const field &f, const unsigned char *p, unsigned int len) {
    if ((f.role & role::svcflags) != 0) {
      // A flags field decides what is wanted for the names after it, so it has to precede them in
      // wire order. Without a known letter nothing is looked up.
      want = 0;
      // Starts at 1 to skip the length byte. The bytes 01 'S' select SRV, 01 'A' selects addresses
      // and 01 'U' selects nothing; if both letters occur, the last one wins.
      for (unsigned int i = 1; i < len; i++) {
        if (p[i] == 's' || p[i] == 'S') want = dns_rdatatype_srv;
        if (p[i] == 'a' || p[i] == 'A') want = dns_rdatatype_a;
      }
    }
    if ((f.role & role::addresses) == 0) return true;
    dns_name_t name;
    name_of(p, len, &name);
    // The label count includes the root, so 1 means the name is just ".", which some types use to
    // say that there is no target.
    if (want == 0 || ((f.role & role::notroot) != 0 && name.labels <= 1)) return true;
    result = add(arg, &name, want);
    return result == QEL_R_SUCCESS;
  });
  return result;
}

bool dns_rdata_checkowner(const dns_name_t *name, dns_rdataclass_t rdclass, dns_rdatatype_t type,
                          bool wildcard) {
  // Host name rules are applied to owners in class IN only; all other classes pass.
  if (rdclass != dns_rdataclass_in) return true;
  const typeinfo *ti = find(type);
  return ti == nullptr || (ti->owner & role::host) == 0 || dns_name_ishostname(name, wildcard);
}

bool dns_rdata_checknames(const dns_rdata_t *rdata, const dns_name_t *owner, dns_name_t *bad) {
  (void)owner;
  // Most records carry no name to check: no walk for them.
  const typeinfo *ti = find(rdata->type);
  if (ti == nullptr) return true;
  const field *fields = ti->spec != nullptr ? ti->spec->lead : ti->fields;
  const unsigned int nfields = ti->spec != nullptr ? ti->spec->nlead : ti->nfields;
  if (std::none_of(fields, fields + nfields, [](const field &f) { return (f.role & (role::host | role::mailbox)) != 0; }))
    return true;
  bool ok = true;
  // Stops at the first bad name, which is the one handed back through bad. Data too malformed to
  // walk leaves ok true, so this does not replace validation.
  walk_roles(rdata, [&](const field &f, const unsigned char *p, unsigned int len) {
    if ((f.role & (role::host | role::mailbox)) == 0) return true;
    dns_name_t name;
    name_of(p, len, &name);
    // The host rule wins if a field has both roles. Wildcards are refused here, while
    // dns_rdata_checkowner leaves that to its caller.
    ok = (f.role & role::host) != 0 ? dns_name_ishostname(&name, false) : dns_name_ismailbox(&name);
    if (!ok && bad != nullptr) {
      if (bad->buffer != nullptr)
        (void)dns_name_copy(&name, bad, nullptr);
      else
        dns_name_clone(&name, bad);
    }
    return ok;
  });
  return ok;
}
