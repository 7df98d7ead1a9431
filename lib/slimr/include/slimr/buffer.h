// A buffer over caller memory: reads stop at `used`, writes at `length`.
//   slimr_buffer_t b; slimr_buffer_init(&b, data, size); slimr_buffer_add(&b, size);
// The get and put operations require the room they need (check SLIMR_BUFFER_REMAINING /
// SLIMR_BUFFER_AVAILABLECOUNT first); the packet decoders check every length themselves.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct slimr_buffer {
  unsigned char *base;
  unsigned int length;   // size of the memory
  unsigned int used;     // bytes that hold data
  unsigned int current;  // read position, at most used
} slimr_buffer_t;

#define SLIMR_BUFFER_REMAINING(b) ((b)->used - (b)->current)
#define SLIMR_BUFFER_AVAILABLECOUNT(b) ((b)->length - (b)->used)
#define SLIMR_BUFFER_CURRENT(b) ((b)->base + (b)->current)
#define SLIMR_BUFFER_USED(b) ((b)->base + (b)->used)

void slimr_buffer_init(slimr_buffer_t *b, void *base, unsigned int length);
void slimr_buffer_invalidate(slimr_buffer_t *b);
void slimr_buffer_add(slimr_buffer_t *b, unsigned int n);       // mark n more bytes used
void slimr_buffer_subtract(slimr_buffer_t *b, unsigned int n);  // forget the last n bytes
void slimr_buffer_clear(slimr_buffer_t *b);                     // nothing used, read at 0
void slimr_buffer_first(slimr_buffer_t *b);                     // read from the start again
void slimr_buffer_forward(slimr_buffer_t *b, unsigned int n);   // skip n bytes
void slimr_buffer_back(slimr_buffer_t *b, unsigned int n);

uint8_t slimr_buffer_getuint8(slimr_buffer_t *b);
uint16_t slimr_buffer_getuint16(slimr_buffer_t *b);  // network byte order
uint32_t slimr_buffer_getuint32(slimr_buffer_t *b);
void slimr_buffer_getmem(slimr_buffer_t *b, unsigned char *dst, unsigned int n);
void slimr_buffer_putuint8(slimr_buffer_t *b, uint8_t v);
void slimr_buffer_putuint16(slimr_buffer_t *b, uint16_t v);
void slimr_buffer_putuint32(slimr_buffer_t *b, uint32_t v);
void slimr_buffer_putmem(slimr_buffer_t *b, const unsigned char *src, unsigned int n);
