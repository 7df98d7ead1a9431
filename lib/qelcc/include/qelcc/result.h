// Results of the control-message library: class 5. qelcc_result_register (idempotent,
// thread-safe) makes their texts known to qel_result_totext; call it once at start.
#pragma once

#include <qel/result.h>

#define QELCC_R_UNKNOWNVERSION (QEL_RESULTCLASS_QELCC + 1)
#define QELCC_R_AUTHFAIL (QEL_RESULTCLASS_QELCC + 2)  // the signature does not verify
#define QELCC_R_EXPIRED (QEL_RESULTCLASS_QELCC + 3)
#define QELCC_R_TIMESKEW (QEL_RESULTCLASS_QELCC + 4)
#define QELCC_R_REPLAY (QEL_RESULTCLASS_QELCC + 5)
#define QELCC_R_BADFORMAT (QEL_RESULTCLASS_QELCC + 6)  // a signed message that does not decode
#define QELCC_R_BADTYPE (QEL_RESULTCLASS_QELCC + 7)    // a field of another type than asked
#define QELCC_R_NRESULTS 7

void qelcc_result_register(void);
