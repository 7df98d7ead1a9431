// Daemon-side stand-ins for DNS-library pieces that are not there yet.

#include <tarnsrv/zoneseam.h>

#include <qel/assertions.h>
#include <qel/magic.h>
#include <qel/result.h>

#include <cstring>

std::uint32_t ns_seam_pps = 0;

qel_result_t ns_seamdispatch_getudp(dns_dispatchmgr_t *, const qel_sockaddr_t *, unsigned int, void **) {
  return QEL_R_NOTIMPLEMENTED;
}
