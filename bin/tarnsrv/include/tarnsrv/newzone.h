// Zones added and deleted at run time (addzone, delzone): each view that
// allows new zones keeps them in its new-zone file, read back at every load.
#pragma once

#include <tarnsrv/types.h>

#include <cfg/aclconf.h>
#include <cfg/cfg.h>
#include <dns/view.h>
#include <qel/buffer.h>
#include <qel/result.h>

// At each load, for every view before it is configured: switches new zones
// on or off for the view and reads its new-zone file.
[[nodiscard]] qel_result_t setup_newzones(dns_view_t *view, const cfg_obj_t *config, const cfg_obj_t *vconfig,
                                          cfg_parser_t *parser, cfg_aclconfctx_t *actx);
// The zone statements of the view's parsed new-zone file (a list), or null.
const cfg_obj_t *ns_newzone_zones(dns_view_t *view);

// addzone zone [class [view]] { options };
[[nodiscard]] qel_result_t ns_server_add_zone(ns_server_t *server, char *args);
// delzone zone [class [view]]
[[nodiscard]] qel_result_t ns_server_del_zone(ns_server_t *server, char *args, qel_buffer_t *text);
