// The server's handlers of control-channel commands. Each takes the whole
// command text (command word first), which it splits in place, and those
// with a reply text append to it only what fits, NUL-terminated.
#pragma once

#include <tarnsrv/types.h>

#include <qel/buffer.h>
#include <qel/result.h>

// The next non-empty token of *stringp (split at any of delim), or null.
char *next_token(char **stringp, const char *delim);

// reload: without a zone, the configuration and every zone.
[[nodiscard]] qel_result_t ns_server_reloadcommand(ns_server_t *server, char *args, qel_buffer_t *text);
// reconfig: the configuration and only the zones new in it; always success.
[[nodiscard]] qel_result_t ns_server_reconfigcommand(ns_server_t *server, char *args);
[[nodiscard]] qel_result_t ns_server_status(ns_server_t *server, qel_buffer_t *text);
// trace [level]: QEL_R_RANGE for a level that is not a whole number 0-99.
[[nodiscard]] qel_result_t ns_server_setdebuglevel(ns_server_t *server, char *args);
// querylog [on|yes|off|no]: QEL_R_NOTFOUND for another word.
[[nodiscard]] qel_result_t ns_server_togglequerylog(ns_server_t *server, char *args);
