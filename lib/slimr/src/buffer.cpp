// A buffer over caller memory; the bounds are required, so a decoder checks before it reads.
#include <cstring>

#include "slimr_p.h"

// Attaches the memory without copying or clearing it, and the caller keeps ownership. Everything
// below relies on current <= used <= length. Since used starts at 0, a reader of existing data
// must call slimr_buffer_add before it can get anything.
void slimr_buffer_init(slimr_buffer_t *b, void *base, unsigned int length) {
  REQUIRE(b != nullptr);
  REQUIRE(base != nullptr || length == 0);
  b->base = static_cast<unsigned char *>(base);
  b->length = length;
  b->used = 0;
  b->current = 0;
}

// Detaches the buffer from its memory without freeing it. With all sizes 0, only zero-byte
// operations still meet their requirements.
void slimr_buffer_invalidate(slimr_buffer_t *b) {
  REQUIRE(b != nullptr);
  b->base = nullptr;
  b->length = 0;
  b->used = 0;
  b->current = 0;
}

void slimr_buffer_add(slimr_buffer_t *b, unsigned int n) {
  // Comparing n with the difference, not used + n with length, keeps a huge n from wrapping round
  // and passing.
  REQUIRE(b != nullptr && n <= b->length - b->used);
  b->used += n;
}

void slimr_buffer_subtract(slimr_buffer_t *b, unsigned int n) {
  REQUIRE(b != nullptr && n <= b->used);
  b->used -= n;
  // Keeps the read position within the data. With used 10 and current 8, subtracting 5 leaves both
  // at 5; otherwise SLIMR_BUFFER_REMAINING would wrap to a huge unsigned count.
  if (b->current > b->used) {
    b->current = b->used;
  }
}

void slimr_buffer_clear(slimr_buffer_t *b) {
  REQUIRE(b != nullptr);
  b->used = 0;
  b->current = 0;
}

void slimr_buffer_first(slimr_buffer_t *b) {
  REQUIRE(b != nullptr);
  b->current = 0;
}

void slimr_buffer_forward(slimr_buffer_t *b, unsigned int n) {
  REQUIRE(b != nullptr && n <= SLIMR_BUFFER_REMAINING(b));
  b->current += n;
}

void slimr_buffer_back(slimr_buffer_t *b, unsigned int n) {
  REQUIRE(b != nullptr && n <= b->current);
  b->current -= n;
}

uint8_t slimr_buffer_getuint8(slimr_buffer_t *b) {
  REQUIRE(b != nullptr && SLIMR_BUFFER_REMAINING(b) >= 1);
  return b->base[b->current++];
}

// Assembles the value byte by byte, so neither host byte order nor alignment matters: bytes 0x12
// 0x34 give 0x1234.
uint16_t slimr_buffer_getuint16(slimr_buffer_t *b) {
  REQUIRE(b != nullptr && SLIMR_BUFFER_REMAINING(b) >= 2);
  const unsigned char *p = b->base + b->current;
  b->current += 2;
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t slimr_buffer_getuint32(slimr_buffer_t *b) {
  REQUIRE(b != nullptr && SLIMR_BUFFER_REMAINING(b) >= 4);
  const unsigned char *p = b->base + b->current;
  b->current += 4;
  // Each byte is widened before the shift, because a byte of 0x80 or more shifted by 24 would not
  // fit a signed int.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void slimr_buffer_getmem(slimr_buffer_t *b, unsigned char *dst, unsigned int n) {
  REQUIRE(b != nullptr && SLIMR_BUFFER_REMAINING(b) >= n);
  // A zero count skips memcpy, so dst or base may be null then.
  if (n > 0) {
    std::memcpy(dst, b->base + b->current, n);
  }
  b->current += n;
}

void slimr_buffer_putuint8(slimr_buffer_t *b, uint8_t v) {
  REQUIRE(b != nullptr && SLIMR_BUFFER_AVAILABLECOUNT(b) >= 1);
  b->base[b->used++] = v;
}

// Appends at used, high byte first, and leaves the read position alone, so written data can then
// be read from current.
void slimr_buffer_putuint16(slimr_buffer_t *b, uint16_t v) {
  REQUIRE(b != nullptr && SLIMR_BUFFER_AVAILABLECOUNT(b) >= 2);
  unsigned char *p = b->base + b->used;
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
  b->used += 2;
}

void slimr_buffer_putuint32(slimr_buffer_t *b, uint32_t v) {
  REQUIRE(b != nullptr && SLIMR_BUFFER_AVAILABLECOUNT(b) >= 4);
  unsigned char *p = b->base + b->used;
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
  b->used += 4;
}

// Appends n raw bytes with no length prefix. With n 0, src may be null, which lets put_text and
// put_data write empty fields from null pointers.
void slimr_buffer_putmem(slimr_buffer_t *b, const unsigned char *src, unsigned int n) {
  REQUIRE(b != nullptr && SLIMR_BUFFER_AVAILABLECOUNT(b) >= n);
  if (n > 0) {
    std::memcpy(b->base + b->used, src, n);
  }
  b->used += n;
}
