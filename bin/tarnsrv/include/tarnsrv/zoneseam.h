// Stand-ins, kept inside the daemon, for DNS-library pieces that the server
// core drives but that are not part of the library yet: the queries-per-second
// value. It does only what the server core relies on now; it goes when the
// library's own arrives.
#pragma once

#include <dns/acl.h>
#include <dns/dispatch.h>
#include <dns/types.h>
#include <qel/mem.h>
#include <qel/portset.h>
#include <qel/sockaddr.h>
#include <qel/stats.h>

#include <cstdint>

// Queries per second, as the last queries-per-second tick measured them.
extern std::uint32_t ns_seam_pps;
