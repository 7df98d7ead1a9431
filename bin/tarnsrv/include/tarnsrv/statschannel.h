// Statistics channels of the server object.
#pragma once

#include <tarnsrv/types.h>

#include <cfg/aclconf.h>
#include <cfg/cfg.h>

[[nodiscard]] qel_result_t ns_statschannels_configure(ns_server_t *server, const cfg_obj_t *config,
                                                      cfg_aclconfctx_t *aclconfctx);
void ns_statschannels_shutdown(ns_server_t *server);
