// The dispatcher a view's resolver sends its queries from, per family, as
// `query-source` / `query-source-v6` name it: a random port per query for
// port 0 (or *), else the one socket on that address and port, shared with a
// listening interface or a reserved dispatch that is already there.
//
//   dns_dispatch_t *disp4 = nullptr;
//   result = get_view_querysource_dispatch(maps, AF_INET, &disp4, is_firstview);
#pragma once

#include <cfg/cfg.h>
#include <dns/dispatch.h>
#include <qel/result.h>

// Success without a dispatch when the host has no networking for the family
// or the wildcard address of the family cannot be had; a specific address
// that cannot be bound logs "could not get query source dispatcher (%s)" and
// fails (the view with it). The note about a fixed port is logged for the
// first view only.
[[nodiscard]] qel_result_t get_view_querysource_dispatch(const cfg_obj_t **maps, int af, dns_dispatch_t **dispatchp,
                                                         bool is_firstview);
