// The server's handlers of control-channel commands. Each takes the whole
// command text (command word first), which it splits in place, and those
// with a reply text append to it only what fits, NUL-terminated.
#pragma once

#include <tarnsrv/types.h>

#include <dns/tsig.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <qel/buffer.h>
#include <qel/result.h>

// The next non-empty token of *stringp (split at any of delim), or null.
char *next_token(char **stringp, const char *delim);
// Appends str without its NUL when it is shorter than the room left, else
// QEL_R_NOSPACE (a byte always stays for the NUL).
[[nodiscard]] qel_result_t putstr(qel_buffer_t *text, const char *str);
// A fixed reply, with its NUL, only when it fits.
void putreply(qel_buffer_t *text, const char *msg);
// The zone that "zone [class [view]]" names (after the command word when
// skip; zonetxt, when given, is the zone name already taken off). No zone
// name: success and no zone. Failures to find it put their text in text.
[[nodiscard]] qel_result_t zone_from_args(ns_server_t *server, char *args, const char *zonetxt, dns_zone_t **zonep,
                                          const char **zonename, qel_buffer_t *text, bool skip);

// reload: without a zone, the configuration and every zone.
[[nodiscard]] qel_result_t ns_server_reloadcommand(ns_server_t *server, char *args, qel_buffer_t *text);
// reload ZONE: *haszone tells whether a zone was named (and handled).
[[nodiscard]] qel_result_t ns_server_reloadzone(ns_server_t *server, char *args, qel_buffer_t *text, bool *haszone);
[[nodiscard]] qel_result_t ns_server_retransfercommand(ns_server_t *server, char *args, qel_buffer_t *text);
[[nodiscard]] qel_result_t ns_server_notifycommand(ns_server_t *server, char *args, qel_buffer_t *text);
[[nodiscard]] qel_result_t ns_server_refreshcommand(ns_server_t *server, char *args, qel_buffer_t *text);
// freeze (true), unfreeze and thaw (false), of one zone or of all.
[[nodiscard]] qel_result_t ns_server_freeze(ns_server_t *server, bool freeze, char *args, qel_buffer_t *text);
// sync [-clean] [zone [class [view]]]
[[nodiscard]] qel_result_t ns_server_sync(ns_server_t *server, char *args, qel_buffer_t *text);
// sign and loadkeys
[[nodiscard]] qel_result_t ns_server_rekey(ns_server_t *server, char *args, qel_buffer_t *text);
// signing -list | -clear KEY | -nsec3param (none | HASH FLAGS ITER SALT), then the zone
[[nodiscard]] qel_result_t ns_server_signing(ns_server_t *server, char *args, qel_buffer_t *text);
// dumpdb [-all|-cache|-zones] [view ...]: started here, written on the
// server task; QEL_R_ALREADYRUNNING while an earlier dump runs.
[[nodiscard]] qel_result_t ns_server_dumpdb(ns_server_t *server, char *args);
// secroots [view ...]: the trust anchors into the secroots file.
[[nodiscard]] qel_result_t ns_server_dumpsecroots(ns_server_t *server, char *args);
// recursing: the queries waiting for recursion into the recursing file.
[[nodiscard]] qel_result_t ns_server_dumprecursing(ns_server_t *server);
// validation on|off [view]
[[nodiscard]] qel_result_t ns_server_validation(ns_server_t *server, char *args);
// flush [view]
[[nodiscard]] qel_result_t ns_server_flushcache(ns_server_t *server, char *args);
// flushname (tree false) and flushtree (tree true): name [view]
[[nodiscard]] qel_result_t ns_server_flushnode(ns_server_t *server, char *args, bool tree);
[[nodiscard]] qel_result_t ns_server_tsiglist(ns_server_t *server, qel_buffer_t *text);
// One line per key of the ring in tree order ("(global)" without a view),
// counted; QEL_R_NOSPACE when a line does not fit.
[[nodiscard]] qel_result_t list_keynames(dns_view_t *view, dns_tsigkeyring_t *ring, qel_buffer_t *text,
                                         unsigned int *count);
// Deletes the generated keys whose name, as text, is keyname; counted.
[[nodiscard]] qel_result_t delete_keynames(dns_tsigkeyring_t *ring, const char *keyname, unsigned int *count);
// tsig-delete keyname [view]: the generated keys of that name.
[[nodiscard]] qel_result_t ns_server_tsigdelete(ns_server_t *server, char *args, qel_buffer_t *text);
// reconfig: the configuration and only the zones new in it; always success.
[[nodiscard]] qel_result_t ns_server_reconfigcommand(ns_server_t *server, char *args);
[[nodiscard]] qel_result_t ns_server_status(ns_server_t *server, qel_buffer_t *text);
// trace [level]: QEL_R_RANGE for a level that is not a whole number 0-99.
[[nodiscard]] qel_result_t ns_server_setdebuglevel(ns_server_t *server, char *args);
// querylog [on|yes|off|no]: QEL_R_NOTFOUND for another word.
[[nodiscard]] qel_result_t ns_server_togglequerylog(ns_server_t *server, char *args);
