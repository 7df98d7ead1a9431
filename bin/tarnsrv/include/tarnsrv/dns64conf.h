// DNS64 in views: the view's prefixes (dns/dns64.h), and for each prefix a
// reverse zone under ip6.arpa whose names are CNAMEs into in-addr.arpa.
//
//   r = ns_dns64_configure(view, config, maps, mctx, actx);
#pragma once

#include <cfg/aclconf.h>
#include <cfg/cfg.h>
#include <dns/view.h>
#include <qel/mem.h>
#include <qel/result.h>

// Reads the view's `dns64` statements (`maps`: the view's, the global and
// the default options) into the view's DNS64 list and makes their reverse
// zones; to be called once the configured zones exist. Any failure fails
// the view.
[[nodiscard]] qel_result_t ns_dns64_configure(dns_view_t *view, const cfg_obj_t *config, const cfg_obj_t **maps,
                                              qel_mem_t *mctx, cfg_aclconfctx_t *actx);
