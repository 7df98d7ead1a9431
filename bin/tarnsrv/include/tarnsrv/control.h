// The control channel: signed commands on TCP and UNIX-domain listeners
// (the controls object, its listeners, keys and connections) and the
// dispatcher that runs a command word through the server's handlers.
//
//   ns_controls_create(server, &server->controls);
//   ns_controls_configure(server->controls, config, aclconfctx);  // every load
//   ns_controls_shutdown(server->controls);                       // at shutdown
//   ns_controls_destroy(&server->controls);
#pragma once

#include <tarnsrv/types.h>

#include <cfg/aclconf.h>
#include <cfg/cfg.h>
#include <qel/buffer.h>
#include <qelcc/types.h>

#define NS_CONTROL_PORT 953

[[nodiscard]] qel_result_t ns_controls_create(ns_server_t *server, ns_controls_t **ctrlsp);
// Never fails: a listener or key that cannot be set up is logged and left out.
[[nodiscard]] qel_result_t ns_controls_configure(ns_controls_t *controls, const cfg_obj_t *config,
                                                 cfg_aclconfctx_t *aclconfctx);
void ns_controls_shutdown(ns_controls_t *controls);
// Only once every listener has gone.
void ns_controls_destroy(ns_controls_t **ctrlsp);

// Runs the command of a verified request; reply text (1024 bytes) is left
// NUL-terminated by the handlers that write one.
[[nodiscard]] qel_result_t ns_control_docommand(qelcc_sexpr_t *message, qel_buffer_t *text);

// The command word of the dispatch table that text starts with (compared
// ignoring case, followed by the end, a blank or a tab), or null.
const char *ns_control_commandword(const char *text);
