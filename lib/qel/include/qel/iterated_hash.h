// The iterated hash of NSEC3 (RFC 5155 section 5):
//   IH(salt, x, 0) = H(x || salt);  IH(salt, x, k) = H(IH(salt, x, k-1) || salt)
// The result is IH(salt, in, iterations).
#pragma once

#define QEL_ITERATEDHASH_SHA1 1  // NSEC3 hash algorithm 1
#define QEL_ITERATEDHASH_MAXLENGTH 20

// Writes the hash into out (QEL_ITERATEDHASH_MAXLENGTH bytes suffice) and
// returns its length; 0 for an unknown algorithm or a negative count/length.
int qel_iterated_hash(unsigned char out[], unsigned int hashalg, int iterations, const unsigned char *salt,
                      int saltlength, const unsigned char *in, int inlength);
