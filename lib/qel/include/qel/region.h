// Regions: (base, length) views of bytes or text owned by someone else.
#pragma once

#include <cstring>

struct qel_region_t {
  unsigned char *base;
  unsigned int length;
};

struct qel_textregion_t {
  char *base;
  unsigned int length;
};

struct qel_consttextregion_t {
  const char *base;
  unsigned int length;
};

// Drop the first n bytes (n <= length).
void qel_region_consume(qel_region_t *r, unsigned int n);
// memcmp order, shorter first on a common prefix.
int qel_region_compare(const qel_region_t *a, const qel_region_t *b);
