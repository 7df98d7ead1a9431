// Stand-ins, kept inside the daemon, for DNS-library pieces that the server
// core drives but that are not part of the library yet: UDP dispatches for
// reserved ports and the queries-per-second value. Each
// does only what the server core relies on now; they go when the library's
// own arrive.
#pragma once

#include <dns/acl.h>
#include <dns/dispatch.h>
#include <dns/types.h>
#include <qel/mem.h>
#include <qel/portset.h>
#include <qel/sockaddr.h>
#include <qel/stats.h>

#include <cstdint>

// Dispatches for reserved ports cannot be made yet: QEL_R_NOTIMPLEMENTED.
[[nodiscard]] qel_result_t ns_seamdispatch_getudp(dns_dispatchmgr_t *mgr, const qel_sockaddr_t *addr,
                                                  unsigned int attributes, void **dispatchp);

// Queries per second, as the last queries-per-second tick measured them.
extern std::uint32_t ns_seam_pps;
