// HMAC secrets for the key generators: the options they share, the
// algorithm table, generation as base64 text, and the key clause file.
#pragma once

#include <qel/buffer.h>
#include <qel/types.h>

// What the options both generators share set: -k and -y name the key, -r
// gives the source of randomness, -m prints memory use at the end. -M turns
// on memory debugging and -V sets `verbose`.
struct keygen_shared_t {
  const char *keyname = nullptr;
  const char *randomfile = nullptr;
  bool show_final_mem = false;
};

// The start of a generator: `progname` becomes the base name of argv[0]
// (`fallback` when it does not fit), and the result texts are registered.
// The module defines `progname` and `verbose` for the generators.
void keygen_start(char **argv, const char *fallback);

// The next option on the command line that is the program's own, or -1 at
// the end; the shared ones are taken into *shared on the way. -h and -? end
// in usage(0); an unknown option or a missing argument is named and ends in
// usage(1).
int keygen_option(int argc, char **argv, const char *optstring, keygen_shared_t *shared, void (*usage)(int));

// The end of a generator: fatal when standard output could not be written,
// then with -m the memory use on standard error, and the memory context goes.
void keygen_finish(const keygen_shared_t &shared, qel_mem_t **mctx);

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
