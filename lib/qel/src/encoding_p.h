// The shared engine behind base64, base32 and hex.
#pragma once

#include <qel/buffer.h>
#include <qel/region.h>
#include <qel/types.h>

struct qel_encoding {
  const char *alphabet;
  const signed char *table;  // character -> value, -1 when not in the alphabet
  unsigned int bits;         // per character
  unsigned int group;        // characters per padded group
  bool pad_allowed;
  bool pad_required;
  qel_result_t bad;  // result for malformed text
};

extern const qel_encoding qel_encoding_base64;
extern const qel_encoding qel_encoding_base32;
extern const qel_encoding qel_encoding_base32hex;
extern const qel_encoding qel_encoding_base32hexnp;
extern const qel_encoding qel_encoding_hex;

qel_result_t qel_encoding_totext(const qel_encoding *enc, const qel_region_t *source, int wordlength,
                                 const char *wordbreak, qel_buffer_t *target);

// Incremental decoding, so that text split over several tokens decodes as one.
struct qel_decoder {
  const qel_encoding *enc;
  qel_buffer_t *target;
  unsigned long long acc;
  unsigned int nchars;
  unsigned int npad;
  bool done;
  unsigned int written;
};

void qel_decoder_init(qel_decoder *d, const qel_encoding *enc, qel_buffer_t *target);
qel_result_t qel_decoder_putchar(qel_decoder *d, int c);
qel_result_t qel_decoder_finish(qel_decoder *d);
