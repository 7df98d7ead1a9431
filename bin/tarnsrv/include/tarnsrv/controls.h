// The control channels of the server object (listeners arrive with the
// control-channel work; until then the object holds no listener).
#pragma once

#include <tarnsrv/types.h>

#include <cfg/aclconf.h>
#include <cfg/cfg.h>

[[nodiscard]] qel_result_t ns_controls_create(ns_server_t *server, ns_controls_t **ctrlsp);
[[nodiscard]] qel_result_t ns_controls_configure(ns_controls_t *controls, const cfg_obj_t *config,
                                                 cfg_aclconfctx_t *aclconfctx);
void ns_controls_shutdown(ns_controls_t *controls);
void ns_controls_destroy(ns_controls_t **ctrlsp);
