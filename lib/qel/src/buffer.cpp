// Byte buffers and buffer lists.
#include <qel/buffer.h>
#include <qel/list.h>
#include <qel/mem.h>
#include <qel/result.h>

#include <cstdarg>
#include <cstdio>

// Manages a memory area through offsets that keep current <= used <= length: writers append at
// used, readers take from current, and integers are stored most significant byte first. The
// fixed-size put and get calls assert that the room or data is there, so callers check first,
// while the copy calls return QEL_R_NOSPACE and change nothing. Each buffer carries a single link,
// so it can be in one list at a time, and a linked buffer may not be invalidated.
void qel_buffer_invalidate(qel_buffer_t *b) {
  REQUIRE(QEL_BUFFER_VALID(b));
  REQUIRE(!b->link.linked);
  b->magic = 0;
  b->base = nullptr;
  b->length = b->used = b->current = b->active = 0;
}

void qel_buffer_reinit(qel_buffer_t *b, void *base, unsigned int length) {
  REQUIRE(QEL_BUFFER_VALID(b));
  // The new area may not be smaller, so the existing offsets stay valid. Only the used bytes are
  // moved, and memmove lets the two areas overlap. The old area is not released here.
  REQUIRE(length >= b->length);
  REQUIRE(base != nullptr);
  if (b->used > 0) std::memmove(base, b->base, b->used);
  b->base = base;
  b->length = length;
}

qel_result_t qel_buffer_allocate(qel_mem_t *mctx, qel_buffer_t **bp, unsigned int length) {
  REQUIRE(mctx != nullptr && bp != nullptr && *bp == nullptr);
  // Header and data share one block, with the data right behind the header, so a single release
  // returns both.
  auto *raw = static_cast<unsigned char *>(qel_mem_get(mctx, sizeof(qel_buffer_t) + length));
  if (raw == nullptr) return QEL_R_NOMEMORY;
  auto *b = reinterpret_cast<qel_buffer_t *>(raw);
  qel_buffer_init(b, raw + sizeof(qel_buffer_t), length);
  // The buffer holds its own reference to the context, which qel_buffer_free needs to give the
  // block back.
  qel_mem_attach(mctx, &b->mctx);
  *bp = b;
  return QEL_R_SUCCESS;
}

void qel_buffer_free(qel_buffer_t **bp) {
  REQUIRE(bp != nullptr && QEL_BUFFER_VALID(*bp));
  qel_buffer_t *b = *bp;
  *bp = nullptr;
  REQUIRE(b->mctx != nullptr);
  // Context and length are saved first because qel_buffer_invalidate zeroes the length, and the
  // size given back must equal the size taken in qel_buffer_allocate.
  qel_mem_t *mctx = b->mctx;
  unsigned int length = b->length;
  qel_buffer_invalidate(b);
  b->mctx = nullptr;
  qel_mem_putanddetach(&mctx, b, sizeof(qel_buffer_t) + length);
}

void qel_buffer_region(const qel_buffer_t *b, qel_region_t *r) {
  REQUIRE(QEL_BUFFER_VALID(b) && r != nullptr);
  r->base = qel_buffer_base(b);
  r->length = b->length;
}

void qel_buffer_usedregion(const qel_buffer_t *b, qel_region_t *r) {
  REQUIRE(QEL_BUFFER_VALID(b) && r != nullptr);
  r->base = qel_buffer_base(b);
  r->length = b->used;
}

void qel_buffer_availableregion(const qel_buffer_t *b, qel_region_t *r) {
  REQUIRE(QEL_BUFFER_VALID(b) && r != nullptr);
  r->base = qel_buffer_used(b);
  r->length = b->length - b->used;
}

void qel_buffer_consumedregion(const qel_buffer_t *b, qel_region_t *r) {
  REQUIRE(QEL_BUFFER_VALID(b) && r != nullptr);
  r->base = qel_buffer_base(b);
  r->length = b->current;
}

void qel_buffer_remainingregion(const qel_buffer_t *b, qel_region_t *r) {
  REQUIRE(QEL_BUFFER_VALID(b) && r != nullptr);
  r->base = qel_buffer_current(b);
  r->length = b->used - b->current;
}

void qel_buffer_activeregion(const qel_buffer_t *b, qel_region_t *r) {
  REQUIRE(QEL_BUFFER_VALID(b) && r != nullptr);
  r->base = qel_buffer_current(b);
  r->length = qel_buffer_activelength(b);
}

void qel_buffer_subtract(qel_buffer_t *b, unsigned int n) {
  REQUIRE(QEL_BUFFER_VALID(b));
  REQUIRE(n <= b->used);
  b->used -= n;
  // Offsets beyond the new end are pulled back to it. With used 10 and current 8, subtracting 4
  // leaves both at 6.
  if (b->current > b->used) b->current = b->used;
  if (b->active > b->used) b->active = b->used;
}

void qel_buffer_first(qel_buffer_t *b) {
  REQUIRE(QEL_BUFFER_VALID(b));
  b->current = 0;
}

void qel_buffer_back(qel_buffer_t *b, unsigned int n) {
  REQUIRE(QEL_BUFFER_VALID(b));
  REQUIRE(n <= b->current);
  b->current -= n;
}

void qel_buffer_setactive(qel_buffer_t *b, unsigned int n) {
  REQUIRE(QEL_BUFFER_VALID(b));
  REQUIRE(n <= b->used - b->current);
  // The caller counts n from current, but active is stored as an offset from the base: current 4
  // and n 3 give 7.
  b->active = b->current + n;
}

void qel_buffer_setcurrent(qel_buffer_t *b, unsigned int offset) {
  REQUIRE(QEL_BUFFER_VALID(b));
  REQUIRE(offset <= b->used);
  b->current = offset;
}

void qel_buffer_setused(qel_buffer_t *b, unsigned int offset) {
  REQUIRE(QEL_BUFFER_VALID(b));
  REQUIRE(offset <= b->length);
  b->used = offset;
  // Shrinking pulls current and active back as in qel_buffer_subtract. Growing exposes whatever
  // bytes are already in the area.
  if (b->current > b->used) b->current = b->used;
  if (b->active > b->used) b->active = b->used;
}

void qel_buffer_compact(qel_buffer_t *b) {
  REQUIRE(QEL_BUFFER_VALID(b));
  // Drops the consumed bytes and slides the unread ones to the base. With current 4, active 7 and
  // used 10, the result is current 0, active 3 and used 6.
  unsigned int n = b->used - b->current;
  if (n > 0 && b->current > 0) std::memmove(b->base, qel_buffer_current(b), n);
  // Must run before current is cleared. An active end at or before current becomes 0 instead of
  // wrapping below zero.
  b->active = b->active > b->current ? b->active - b->current : 0;
  b->current = 0;
  b->used = n;
}

std::uint8_t qel_buffer_getuint8(qel_buffer_t *b) {
  REQUIRE(QEL_BUFFER_VALID(b) && b->used - b->current >= 1);
  return qel_buffer_base(b)[b->current++];
}

std::uint16_t qel_buffer_getuint16(qel_buffer_t *b) {
  // The subtraction cannot wrap because current never exceeds used, whereas adding to current
  // could overflow.
  REQUIRE(QEL_BUFFER_VALID(b) && b->used - b->current >= 2);
  const unsigned char *p = qel_buffer_current(b);
  b->current += 2;
  // The first byte is the high one: 0x12 0x34 reads as 0x1234.
  return (std::uint16_t)((p[0] << 8) | p[1]);
}

std::uint32_t qel_buffer_getuint32(qel_buffer_t *b) {
  REQUIRE(QEL_BUFFER_VALID(b) && b->used - b->current >= 4);
  const unsigned char *p = qel_buffer_current(b);
  b->current += 4;
  // The casts come before the shifts, since a top byte of 0x80 or more shifted by 24 would not fit
  // an int.
  return ((std::uint32_t)p[0] << 24) | ((std::uint32_t)p[1] << 16) | ((std::uint32_t)p[2] << 8) | p[3];
}

std::uint64_t qel_buffer_getuint48(qel_buffer_t *b) {
  REQUIRE(QEL_BUFFER_VALID(b) && b->used - b->current >= 6);
  const unsigned char *p = qel_buffer_current(b);
  b->current += 6;
  std::uint64_t v = 0;
  for (int i = 0; i < 6; i++) v = (v << 8) | p[i];
  return v;
}

void qel_buffer_getmem(qel_buffer_t *b, void *out, unsigned int n) {
  REQUIRE(QEL_BUFFER_VALID(b) && b->used - b->current >= n);
  // A count of 0 skips memcpy, so out may then be null.
  if (n > 0) std::memcpy(out, qel_buffer_current(b), n);
  b->current += n;
}

namespace {

// Claims n bytes at the end of the used part and returns where they start. They count as used at
// once, so the caller must fill all of them.
inline unsigned char *reserve(qel_buffer_t *b, unsigned int n) {
  REQUIRE(QEL_BUFFER_VALID(b));
  REQUIRE(b->length - b->used >= n);
  unsigned char *p = qel_buffer_used(b);
  b->used += n;
  return p;
}

}  // namespace

void qel_buffer_putuint8(qel_buffer_t *b, std::uint8_t v) { *reserve(b, 1) = v; }

void qel_buffer_putuint16(qel_buffer_t *b, std::uint16_t v) {
  unsigned char *p = reserve(b, 2);
  p[0] = (unsigned char)(v >> 8);
  p[1] = (unsigned char)v;
}

void qel_buffer_putuint24(qel_buffer_t *b, std::uint32_t v) {
  // A value wider than 24 bits is refused, as it would otherwise lose its top byte silently.
  REQUIRE(v <= 0xffffffu);
  unsigned char *p = reserve(b, 3);
  p[0] = (unsigned char)(v >> 16);
  p[1] = (unsigned char)(v >> 8);
  p[2] = (unsigned char)v;
}

void qel_buffer_putuint32(qel_buffer_t *b, std::uint32_t v) {
  unsigned char *p = reserve(b, 4);
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}

void qel_buffer_putuint48(qel_buffer_t *b, std::uint64_t v) {
  REQUIRE(v <= 0xffffffffffffull);
  unsigned char *p = reserve(b, 6);
  // Filled from the last byte backwards, taking the low byte of v each time.
  for (int i = 5; i >= 0; i--) {
    p[i] = (unsigned char)v;
    v >>= 8;
  }
}

void qel_buffer_putmem(qel_buffer_t *b, const void *src, unsigned int n) {
  unsigned char *p = reserve(b, n);
  // memmove allows src to lie in the same memory as the buffer.
  if (n > 0) std::memmove(p, src, n);
}

void qel_buffer_putstr(qel_buffer_t *b, const char *s) {
  REQUIRE(s != nullptr);
  std::size_t n = std::strlen(s);
  // Guards the narrowing cast below. The terminating NUL is not counted and so not stored.
  REQUIRE(n <= 0xffffffffu);
  qel_buffer_putmem(b, s, (unsigned int)n);
}

qel_result_t qel_buffer_copymem(qel_buffer_t *b, const void *src, unsigned int n) {
  REQUIRE(QEL_BUFFER_VALID(b));
  // Tested here because qel_buffer_putmem would assert on a lack of room.
  if (b->length - b->used < n) return QEL_R_NOSPACE;
  qel_buffer_putmem(b, src, n);
  return QEL_R_SUCCESS;
}

qel_result_t qel_buffer_copyregion(qel_buffer_t *b, const qel_region_t *r) {
  REQUIRE(r != nullptr);
  return qel_buffer_copymem(b, r->base, r->length);
}

qel_result_t qel_buffer_copystr(qel_buffer_t *b, const char *s) {
  REQUIRE(s != nullptr);
  std::size_t n = std::strlen(s);
  if (n > 0xffffffffu) return QEL_R_NOSPACE;
  return qel_buffer_copymem(b, s, (unsigned int)n);
}

qel_result_t qel_buffer_printf(qel_buffer_t *b, const char *fmt, ...) {
  REQUIRE(QEL_BUFFER_VALID(b));
  unsigned int avail = b->length - b->used;
  va_list ap;
  va_start(ap, fmt);
  // With no room left, a null destination and size 0 make vsnprintf only measure the text.
  char *dst = avail > 0 ? reinterpret_cast<char *>(qel_buffer_used(b)) : nullptr;
  int n = std::vsnprintf(dst, avail, fmt, ap);
  va_end(ap);
  if (n < 0) return QEL_R_FAILURE;
  if ((unsigned int)n > avail) return QEL_R_NOSPACE;  // n == avail: fits, no room for NUL
  b->used += (unsigned int)n;
  return QEL_R_SUCCESS;
}

void qel_bufferlist_init(qel_bufferlist_t *l) { qel_list_init(*l); }

void qel_bufferlist_append(qel_bufferlist_t *l, qel_buffer_t *b) {
  // A second insertion would overwrite the links of the list the buffer is already in.
  REQUIRE(QEL_BUFFER_VALID(b) && !b->link.linked);
  qel_list_append(*l, b, &qel_buffer_t::link);
  b->link.linked = true;
}

void qel_bufferlist_prepend(qel_bufferlist_t *l, qel_buffer_t *b) {
  REQUIRE(QEL_BUFFER_VALID(b) && !b->link.linked);
  qel_list_prepend(*l, b, &qel_buffer_t::link);
  b->link.linked = true;
}

void qel_bufferlist_unlink(qel_bufferlist_t *l, qel_buffer_t *b) {
  // This proves the buffer is in some list, not that it is in this one; the caller must pass the
  // right list.
  REQUIRE(QEL_BUFFER_VALID(b) && b->link.linked);
  qel_list_unlink(*l, b, &qel_buffer_t::link);
  b->link.linked = false;
}

unsigned int qel_bufferlist_usedcount(const qel_bufferlist_t *l) {
  unsigned int n = 0;
  for (qel_buffer_t *b = l->head; b != nullptr; b = b->link.next) n += b->used;
  return n;
}

unsigned int qel_bufferlist_availablecount(const qel_bufferlist_t *l) {
  unsigned int n = 0;
  for (qel_buffer_t *b = l->head; b != nullptr; b = b->link.next) n += b->length - b->used;
  return n;
}
