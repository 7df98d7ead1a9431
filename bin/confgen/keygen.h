// HMAC secrets for the key generators: the algorithm table, generation as
// base64 text, and the key clause file.
#pragma once

#include <qel/buffer.h>
#include <qel/types.h>

// The algorithm's name for the low 8 bits of code; "(unknown)" otherwise.
const char *alg_totext(unsigned int code);
// Exact, case-sensitive match of an algorithm name; 0 for none.
unsigned int alg_fromtext(const char *name);
// Default size in bits; 0 for an unknown code.
int alg_bits(unsigned int code);

// Fills `key_txtbuffer` with the base64 text of a new secret of `keysize`
// bits. Returns only on success; every failure is fatal.
void generate_key(qel_mem_t *mctx, const char *randomfile, unsigned int alg, int keysize,
                  qel_buffer_t *key_txtbuffer);

// Writes the key clause file at `keyfile`, owned by `user` when given. The
// file is written under a temporary name with mode 0600 and renamed into
// place, so it is never seen partial. Every failure is fatal.
void write_key_file(const char *keyfile, const char *user, const char *keyname, qel_buffer_t *secret,
                    unsigned int alg);
