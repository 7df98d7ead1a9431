// Syslog facility names ("daemon", "local0", ...) as the logging statement gives them.
#pragma once

#include <qel/types.h>

// Case-insensitive; QEL_R_NOTFOUND (and *facilityp untouched) for an unknown name.
qel_result_t qel_syslog_facilityfromstring(const char *str, int *facilityp);
