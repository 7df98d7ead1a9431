// Results of the key library (class 2). One table of texts, registered by
// dst_result_register(); qel_result_totext() then gives them.
//
//   dst_result_register();
//   puts(qel_result_totext(DST_R_UNSUPPORTEDALG));   // "algorithm is unsupported"
#pragma once

#include <qel/result.h>

#define DST_R_UNSUPPORTEDALG (QEL_RESULTCLASS_DST + 0u)
#define DST_R_CRYPTOFAILURE (QEL_RESULTCLASS_DST + 1u)
// Kept for its number only: crypto is always there, nothing returns it.
#define DST_R_NOCRYPTO (QEL_RESULTCLASS_DST + 2u)
#define DST_R_NULLKEY (QEL_RESULTCLASS_DST + 3u)
#define DST_R_INVALIDPUBLICKEY (QEL_RESULTCLASS_DST + 4u)
#define DST_R_INVALIDPRIVATEKEY (QEL_RESULTCLASS_DST + 5u)
#define DST_R_WRITEERROR (QEL_RESULTCLASS_DST + 6u)
#define DST_R_INVALIDPARAM (QEL_RESULTCLASS_DST + 7u)
#define DST_R_SIGNFAILURE (QEL_RESULTCLASS_DST + 8u)
#define DST_R_VERIFYFAILURE (QEL_RESULTCLASS_DST + 9u)
#define DST_R_NOTPUBLICKEY (QEL_RESULTCLASS_DST + 10u)
#define DST_R_NOTPRIVATEKEY (QEL_RESULTCLASS_DST + 11u)
#define DST_R_KEYCANNOTCOMPUTESECRET (QEL_RESULTCLASS_DST + 12u)
#define DST_R_COMPUTESECRETFAILURE (QEL_RESULTCLASS_DST + 13u)
#define DST_R_NORANDOMNESS (QEL_RESULTCLASS_DST + 14u)
#define DST_R_BADKEYTYPE (QEL_RESULTCLASS_DST + 15u)
#define DST_R_NOENGINE (QEL_RESULTCLASS_DST + 16u)
#define DST_R_EXTERNALKEY (QEL_RESULTCLASS_DST + 17u)
#define DST_R_BADKEYNAME (QEL_RESULTCLASS_DST + 18u)
#define DST_R_NOGSSAPI (QEL_RESULTCLASS_DST + 19u)
#define DST_R_BADKEYSIZE (QEL_RESULTCLASS_DST + 20u)
#define DST_R_BADKEYFILE (QEL_RESULTCLASS_DST + 21u)
#define DST_R_KEYMISMATCH (QEL_RESULTCLASS_DST + 22u)
#define DST_R_NRESULTS 23u

// Register the table (idempotent, thread-safe).
void dst_result_register(void);
