// The texts of the class-5 results, as users see them in control replies and logs.
#include <qelcc/result.h>

namespace {
const char *const texts[QELCC_R_NRESULTS] = {
    "unknown version",         // QELCC_R_UNKNOWNVERSION
    "authentication failure",  // QELCC_R_AUTHFAIL
    "expired",                 // QELCC_R_EXPIRED
    "time skew",               // QELCC_R_TIMESKEW
    "replay",                  // QELCC_R_REPLAY
    "bad format",              // QELCC_R_BADFORMAT
    "bad type",                // QELCC_R_BADTYPE
};
}  // namespace

void qelcc_result_register(void) {
  (void)qel_result_register(QELCC_R_UNKNOWNVERSION, QELCC_R_NRESULTS, texts);
}
