// Statistics: the name-server counter identifiers, the HTTP statistics
// channels of the server object, and the text statistics dump.
//
//   qel_stats_increment(ns_g_server->nsstats, ns_statscounter_response);
//   ns_stats_dump(server, fp);   // one "+++ Statistics Dump +++" block
#pragma once

#include <tarnsrv/types.h>

#include <cfg/aclconf.h>
#include <cfg/cfg.h>
#include <dns/statscounter.h>

#include <cstdio>

#include <libxml/xmlstring.h>

// The name-server counters, in the server object and in the request counters
// of zones with full statistics. The description and XML-name tables of
// statschannel.cpp are indexed by these.
enum ns_statscounter_t : int {
  ns_statscounter_requestv4 = 0,
  ns_statscounter_requestv6 = 1,
  ns_statscounter_edns0in = 2,
  ns_statscounter_badednsver = 3,
  ns_statscounter_tsigin = 4,
  ns_statscounter_sig0in = 5,
  ns_statscounter_invalidsig = 6,
  ns_statscounter_tcp = 7,
  ns_statscounter_authrej = 8,
  ns_statscounter_recurserej = 9,
  ns_statscounter_xfrrej = 10,
  ns_statscounter_updaterej = 11,
  ns_statscounter_response = 12,
  ns_statscounter_truncatedresp = 13,
  ns_statscounter_edns0out = 14,
  ns_statscounter_tsigout = 15,
  ns_statscounter_sig0out = 16,
  ns_statscounter_success = 17,
  ns_statscounter_authans = 18,
  ns_statscounter_nonauthans = 19,
  ns_statscounter_referral = 20,
  ns_statscounter_nxrrset = 21,
  ns_statscounter_servfail = 22,
  ns_statscounter_formerr = 23,
  ns_statscounter_nxdomain = 24,
  ns_statscounter_recursion = 25,
  ns_statscounter_duplicate = 26,
  ns_statscounter_dropped = 27,
  ns_statscounter_failure = 28,
  ns_statscounter_xfrdone = 29,
  ns_statscounter_updatereqfwd = 30,
  ns_statscounter_updaterespfwd = 31,
  ns_statscounter_updatefwdfail = 32,
  ns_statscounter_updatedone = 33,
  ns_statscounter_updatefail = 34,
  ns_statscounter_updatebadprereq = 35,
  ns_statscounter_rpz_rewrites = 36,
  ns_statscounter_ratedropped = 37,
  ns_statscounter_rateslipped = 38,
  ns_statscounter_max = 39,
};
static_assert(ns_statscounter_max == dns_nsstatscounter_max, "one size for the name-server counters");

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
