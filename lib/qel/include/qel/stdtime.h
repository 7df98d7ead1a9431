// Seconds since the epoch as an unsigned 32-bit value (key times, serials).
#pragma once

#include <cstdint>

using qel_stdtime_t = std::uint32_t;

void qel_stdtime_get(qel_stdtime_t *t);
