// Entropy pools.  Randomness always comes from OpenSSL's system-seeded
// generator; sources only add to it: a file source (a device such as
// /dev/random, or a random data file) is read and mixed in without being
// credited as entropy, so a weak or predictable file can never make the
// output weaker.  "Keyboard" sources are accepted and never prompt: the
// system source needs no typing.
//
//   qel_entropy_t *ectx = nullptr;
//   qel_entropysource_t *src = nullptr;
//   qel_entropy_create(mctx, &ectx);
//   qel_entropy_usebestsource(ectx, &src, randomfile, QEL_ENTROPY_KEYBOARDMAYBE);
#pragma once

#include <cstddef>

#include <qel/types.h>

// Keyboard modes of qel_entropy_usebestsource.
#define QEL_ENTROPY_KEYBOARDYES 1
#define QEL_ENTROPY_KEYBOARDNO 2
#define QEL_ENTROPY_KEYBOARDMAYBE 3

// Flags of qel_entropy_getdata (accepted for compatibility; all data are good).
#define QEL_ENTROPY_GOODONLY 0x01u
#define QEL_ENTROPY_PARTIAL 0x02u
#define QEL_ENTROPY_BLOCKING 0x04u

struct qel_entropy;
using qel_entropy_t = struct qel_entropy;
struct qel_entropysource;
using qel_entropysource_t = struct qel_entropysource;

[[nodiscard]] qel_result_t qel_entropy_create(qel_mem_t *mctx, qel_entropy_t **entp);
void qel_entropy_attach(qel_entropy_t *ent, qel_entropy_t **entp);
// The last reference destroys the pool and any sources still on it.
void qel_entropy_detach(qel_entropy_t **entp);

// Mixes up to 4096 bytes of the file into the generator.  QEL_R_FILENOTFOUND,
// QEL_R_NOPERM or QEL_R_IOERROR when it cannot be read, QEL_R_NOENTROPY when
// it holds nothing.  The source stays on the pool until the pool goes.
[[nodiscard]] qel_result_t qel_entropy_createfilesource(qel_entropy_t *ent, const char *fname);
// With a file: a file source on it (its failure is returned).  Without:
// the system source, or a keyboard source for QEL_ENTROPY_KEYBOARDYES (any
// other mode is taken as "no keyboard").
// *sourcep receives the source, which the caller destroys.
[[nodiscard]] qel_result_t qel_entropy_usebestsource(qel_entropy_t *ent, qel_entropysource_t **sourcep,
                                                     const char *randomfile, int use_keyboard);
void qel_entropy_destroysource(qel_entropysource_t **sourcep);
// Keyboard-style sources stop collecting; nothing else changes.
void qel_entropy_stopcallbacksources(qel_entropy_t *ent);

// length random bytes into data; *returned (when not null) gets length.
[[nodiscard]] qel_result_t qel_entropy_getdata(qel_entropy_t *ent, void *data, unsigned int length,
                                               unsigned int *returned, unsigned int flags);
