// The key library's one table of result texts.
#include <dst/result.h>

namespace {

// Supplies the texts for the key library's result codes. A text's place in the array is its code's
// offset within the class, so the order must follow the DST_R_ constants, and a new code needs its
// text at the same place. An excess entry fails to compile, but a shortfall leaves null pointers
// at the end. dst_result_register hands the table over together with its class and length.
constexpr const char *const dst_texts[DST_R_NRESULTS] = {
    "algorithm is unsupported",                        // 0 DST_R_UNSUPPORTEDALG
    "crypto failure",                                  // 1 DST_R_CRYPTOFAILURE
    "no crypto support",                               // 2 DST_R_NOCRYPTO
    "null key",                                        // 3 DST_R_NULLKEY
    "invalid public key",                              // 4 DST_R_INVALIDPUBLICKEY
    "invalid private key",                             // 5 DST_R_INVALIDPRIVATEKEY
    "error occurred writing key to disk",              // 6 DST_R_WRITEERROR
    "invalid algorithm parameters",                    // 7 DST_R_INVALIDPARAM
    "sign failure",                                    // 8 DST_R_SIGNFAILURE
    "verify failure",                                  // 9 DST_R_VERIFYFAILURE
    "not a public key",                                // 10 DST_R_NOTPUBLICKEY
    "not a private key",                               // 11 DST_R_NOTPRIVATEKEY
    "not a key that can compute a secret",             // 12 DST_R_KEYCANNOTCOMPUTESECRET
    "failure computing a shared secret",               // 13 DST_R_COMPUTESECRETFAILURE
    "no randomness available",                         // 14 DST_R_NORANDOMNESS
    "bad key type",                                    // 15 DST_R_BADKEYTYPE
    "no engine or provider of that name",              // 16 DST_R_NOENGINE
    "illegal operation for an external key",           // 17 DST_R_EXTERNALKEY
    "key name cannot be used in a file name",          // 18 DST_R_BADKEYNAME
    "GSS-API not supported",                           // 19 DST_R_NOGSSAPI
    "key size 0 or out of range for this algorithm",   // 20 DST_R_BADKEYSIZE
    "not a key file",                                  // 21 DST_R_BADKEYFILE
    "key file does not match the key asked for",       // 22 DST_R_KEYMISMATCH
};

}  // namespace

// Must run before these codes can be turned into text through the registered table. The array has
// static storage, so the pointer passed stays valid while the program runs; the call's own result
// is dropped.
void dst_result_register(void) {
  (void)qel_result_register(QEL_RESULTCLASS_DST, DST_R_NRESULTS, dst_texts);
}
