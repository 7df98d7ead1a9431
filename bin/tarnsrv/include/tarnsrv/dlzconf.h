// The loadable database of a view: its dlz statement.
#pragma once
#include <cfg/cfg.h>
#include <dns/view.h>
#include <qel/mem.h>

// The dlz statement of the view (voptions) or, without views, of the top
// level (config): the module is created for the view and may announce its
// writeable zones. No statement: success.
[[nodiscard]] qel_result_t ns_dlz_configure(dns_view_t *view, const cfg_obj_t *config, const cfg_obj_t *voptions,
                                            qel_mem_t *mctx);
