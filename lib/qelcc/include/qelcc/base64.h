// Shared secrets are configured as base64 text.
//   unsigned char raw[1024]; qelcc_region_t r = {raw, raw + sizeof(raw)};
//   qelcc_base64_decode(text, &r);  // the secret is raw .. r.start
#pragma once

#include <qel/result.h>
#include <qelcc/types.h>

// Decodes base64 text at target->start and advances it. QEL_R_BADBASE64, or QEL_R_NOSPACE
// when the data do not fit (target unchanged).
[[nodiscard]] qel_result_t qelcc_base64_decode(const char *text, qelcc_region_t *target);
