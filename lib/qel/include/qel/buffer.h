// Byte buffers laid over caller memory (qel_buffer_init) or allocated from a
// memory context (qel_buffer_allocate). Offsets, all <= length:
//
//   base ....... current ...... active ...... used ...... length
//   |-consumed--|--remaining (active part)--|           |
//   |----------------- used ------------------|-available-|
//
// Every access is bounds-checked: the put/get primitives REQUIRE room (check
// availablelength/remaininglength first); the "copy" forms return QEL_R_NOSPACE.
// Buffers carry an intrusive link so that lists of them can be handed around.
#pragma once

#include <qel/assertions.h>
#include <qel/magic.h>
#include <qel/region.h>
#include <qel/types.h>

#include <cstdint>
#include <cstring>

#define QEL_BUFFER_MAGIC QEL_MAGIC('B', 'u', 'f', '!')

struct qel_buffer {
  unsigned int magic;
  void *base;
  unsigned int length;
  unsigned int used;
  unsigned int current;
  unsigned int active;
  struct {
    qel_buffer_t *prev;
    qel_buffer_t *next;
    bool linked;
  } link;
  qel_mem_t *mctx;  // set for allocated buffers
};

// A list of buffers linked through their `link` field (not owned).
struct qel_bufferlist_t {
  qel_buffer_t *head;
  qel_buffer_t *tail;
};

#define QEL_BUFFER_VALID(b) QEL_MAGIC_VALID(b, QEL_BUFFER_MAGIC)

// Inline, as the few below: a query sets up and moves through several.
inline void qel_buffer_init(qel_buffer_t *b, void *base, unsigned int length) {
  REQUIRE(b != nullptr);
  REQUIRE(base != nullptr || length == 0);
  b->magic = QEL_BUFFER_MAGIC;
  b->base = base;
  b->length = length;
  b->used = b->current = b->active = 0;
  b->link.prev = b->link.next = nullptr;
  b->link.linked = false;
  b->mctx = nullptr;
}
void qel_buffer_invalidate(qel_buffer_t *b);
// Re-point an initialised buffer at new memory, keeping its offsets (length grows only).
void qel_buffer_reinit(qel_buffer_t *b, void *base, unsigned int length);
[[nodiscard]] qel_result_t qel_buffer_allocate(qel_mem_t *mctx, qel_buffer_t **bp, unsigned int length);
void qel_buffer_free(qel_buffer_t **bp);

inline void qel_buffer_clear(qel_buffer_t *b) {
  REQUIRE(QEL_BUFFER_VALID(b));
  b->used = b->current = b->active = 0;
}

inline unsigned char *qel_buffer_base(const qel_buffer_t *b) { return (unsigned char *)b->base; }
inline unsigned char *qel_buffer_current(const qel_buffer_t *b) { return qel_buffer_base(b) + b->current; }
inline unsigned char *qel_buffer_used(const qel_buffer_t *b) { return qel_buffer_base(b) + b->used; }
inline unsigned char *qel_buffer_active(const qel_buffer_t *b) { return qel_buffer_base(b) + b->active; }

inline unsigned int qel_buffer_usedlength(const qel_buffer_t *b) { return b->used; }
inline unsigned int qel_buffer_availablelength(const qel_buffer_t *b) { return b->length - b->used; }
inline unsigned int qel_buffer_remaininglength(const qel_buffer_t *b) { return b->used - b->current; }
inline unsigned int qel_buffer_consumedlength(const qel_buffer_t *b) { return b->current; }
inline unsigned int qel_buffer_activelength(const qel_buffer_t *b) {
  return b->active > b->current ? b->active - b->current : 0;
}

void qel_buffer_region(const qel_buffer_t *b, qel_region_t *r);           // all of it
void qel_buffer_usedregion(const qel_buffer_t *b, qel_region_t *r);       // [0, used)
void qel_buffer_availableregion(const qel_buffer_t *b, qel_region_t *r);  // [used, length)
void qel_buffer_consumedregion(const qel_buffer_t *b, qel_region_t *r);   // [0, current)
void qel_buffer_remainingregion(const qel_buffer_t *b, qel_region_t *r);  // [current, used)
void qel_buffer_activeregion(const qel_buffer_t *b, qel_region_t *r);     // [current, active)

inline void qel_buffer_add(qel_buffer_t *b, unsigned int n) {  // used += n
  REQUIRE(QEL_BUFFER_VALID(b));
  REQUIRE(n <= b->length - b->used);
  b->used += n;
}
void qel_buffer_subtract(qel_buffer_t *b, unsigned int n);  // used -= n
void qel_buffer_first(qel_buffer_t *b);                     // current = 0
inline void qel_buffer_forward(qel_buffer_t *b, unsigned int n) {  // current += n
  REQUIRE(QEL_BUFFER_VALID(b));
  REQUIRE(n <= b->used - b->current);
  b->current += n;
}
void qel_buffer_back(qel_buffer_t *b, unsigned int n);      // current -= n
void qel_buffer_setactive(qel_buffer_t *b, unsigned int n); // active = current + n
void qel_buffer_setcurrent(qel_buffer_t *b, unsigned int offset);
void qel_buffer_setused(qel_buffer_t *b, unsigned int offset);
// Move the remaining bytes to the start (consumed bytes are dropped).
void qel_buffer_compact(qel_buffer_t *b);

// Reads from current (REQUIRE remaininglength >= size), network byte order.
std::uint8_t qel_buffer_getuint8(qel_buffer_t *b);
std::uint16_t qel_buffer_getuint16(qel_buffer_t *b);
std::uint32_t qel_buffer_getuint32(qel_buffer_t *b);
std::uint64_t qel_buffer_getuint48(qel_buffer_t *b);
void qel_buffer_getmem(qel_buffer_t *b, void *out, unsigned int n);

// Writes at used (REQUIRE availablelength >= size), network byte order.
void qel_buffer_putuint8(qel_buffer_t *b, std::uint8_t v);
void qel_buffer_putuint16(qel_buffer_t *b, std::uint16_t v);
void qel_buffer_putuint24(qel_buffer_t *b, std::uint32_t v);
void qel_buffer_putuint32(qel_buffer_t *b, std::uint32_t v);
void qel_buffer_putuint48(qel_buffer_t *b, std::uint64_t v);
void qel_buffer_putmem(qel_buffer_t *b, const void *p, unsigned int n);
void qel_buffer_putstr(qel_buffer_t *b, const char *s);  // without the NUL

// Checked forms: QEL_R_NOSPACE (and nothing written) when it does not fit.
[[nodiscard]] qel_result_t qel_buffer_copyregion(qel_buffer_t *b, const qel_region_t *r);
[[nodiscard]] qel_result_t qel_buffer_copymem(qel_buffer_t *b, const void *p, unsigned int n);
[[nodiscard]] qel_result_t qel_buffer_copystr(qel_buffer_t *b, const char *s);
// printf into the available part; the NUL is written when there is room but not counted.
[[nodiscard]] qel_result_t qel_buffer_printf(qel_buffer_t *b, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Buffer lists.
void qel_bufferlist_init(qel_bufferlist_t *l);
void qel_bufferlist_append(qel_bufferlist_t *l, qel_buffer_t *b);
void qel_bufferlist_prepend(qel_bufferlist_t *l, qel_buffer_t *b);
void qel_bufferlist_unlink(qel_bufferlist_t *l, qel_buffer_t *b);
inline bool qel_bufferlist_empty(const qel_bufferlist_t *l) { return l->head == nullptr; }
inline qel_buffer_t *qel_bufferlist_head(const qel_bufferlist_t *l) { return l->head; }
inline qel_buffer_t *qel_bufferlist_next(const qel_buffer_t *b) { return b->link.next; }
unsigned int qel_bufferlist_usedcount(const qel_bufferlist_t *l);       // sum of used lengths
unsigned int qel_bufferlist_availablecount(const qel_bufferlist_t *l);  // sum of available lengths
