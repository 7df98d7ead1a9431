// Statistics channels: none are configured yet, so the list stays empty.

#include <tarnsrv/statschannel.h>

#include <tarnsrv/server.h>

qel_result_t ns_statschannels_configure(ns_server_t *, const cfg_obj_t *, cfg_aclconfctx_t *) {
  return QEL_R_SUCCESS;
}

void ns_statschannels_shutdown(ns_server_t *) {}
