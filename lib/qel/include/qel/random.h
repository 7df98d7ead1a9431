// Random numbers from OpenSSL's system-seeded generator.  They are
// unpredictable (fit for query IDs, nonces and serials); a failing generator
// ends the program rather than hand out guessable values.
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t qel_random_get(void);
// Uniform in [0, upper_bound); 0 when upper_bound < 2.
uint32_t qel_random_uniform(uint32_t upper_bound);
void qel_random_buf(void *buf, size_t length);
// max reduced by a random amount below jitter (never below 0): max when
// jitter is 0, otherwise in (max - jitter, max].
uint32_t qel_random_jitter(uint32_t max, uint32_t jitter);
