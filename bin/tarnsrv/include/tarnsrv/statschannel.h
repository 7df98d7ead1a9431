// Statistics: the HTTP statistics channels of the server object and the
// text statistics dump, over the counters of <tarnsrv/statscounter.h>.
//
//   qel_stats_increment(ns_g_server->nsstats, ns_statscounter_response);
//   ns_stats_dump(server, fp);   // one "+++ Statistics Dump +++" block
#pragma once

#include <tarnsrv/statscounter.h>
#include <tarnsrv/types.h>

#include <cfg/aclconf.h>
#include <cfg/cfg.h>

#include <cstdio>

#include <libxml/xmlstring.h>

// Rebuilds the listener list from every "statistics-channels" statement; on
// the server task in exclusive mode. A listener that cannot be made is logged
// and skipped: always QEL_R_SUCCESS.
[[nodiscard]] qel_result_t ns_statschannels_configure(ns_server_t *server, const cfg_obj_t *config,
                                                      cfg_aclconfctx_t *aclconfctx);
// Stops every listener (each is freed once its HTTP server is done).
void ns_statschannels_shutdown(ns_server_t *server);
// Appends one statistics dump block to the stream; always QEL_R_SUCCESS.
[[nodiscard]] qel_result_t ns_stats_dump(ns_server_t *server, std::FILE *fp);

// The XML statistics document: UTF-8 text, released with xmlFree.
[[nodiscard]] qel_result_t generatexml(ns_server_t *server, int *buflen, xmlChar **buf);
