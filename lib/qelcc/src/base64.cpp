// Base64 secrets into caller memory.
#include <qel/assertions.h>
#include <qel/base64.h>
#include <qel/buffer.h>
#include <qelcc/base64.h>

// Decodes base64 text straight into the caller's region and, on success only, moves target->start
// past the decoded bytes, so the caller gets the length from how far it moved.
qel_result_t qelcc_base64_decode(const char *text, qelcc_region_t *target) {
  REQUIRE(text != nullptr);
  REQUIRE(target != nullptr && target->start != nullptr && target->end >= target->start);
  qel_buffer_t b;
  qel_buffer_init(&b, target->start, QELCC_REGION_LENGTH(*target));
  qel_result_t r = qel_base64_decodestring(text, &b);
  if (r == QEL_R_SUCCESS) {
    qel_region_t used;
    qel_buffer_usedregion(&b, &used);
    target->start += used.length;
  }
  return r;
}
