// Daemon-side stand-ins for DNS-library pieces that are not there yet.

#include <tarnsrv/zoneseam.h>

#include <qel/assertions.h>
#include <qel/magic.h>
#include <qel/result.h>

#include <cstring>

std::uint32_t ns_seam_pps = 0;

