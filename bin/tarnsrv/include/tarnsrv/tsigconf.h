// TSIG key rings from the `key` statements of tarnsrv.conf: one ring per
// view, from the top-level keys and then the view's own.
//
//   dns_tsigkeyring_t *ring = nullptr;
//   r = ns_tsigkeyring_fromconfig(config, vconfig, view->mctx, &ring);
#pragma once

#include <cfg/cfg.h>
#include <dns/tsig.h>
#include <qel/mem.h>
#include <qel/result.h>

// A new ring with the keys of `config` (when given) and then of the view
// statement's options (when given); the first failure and no ring otherwise.
[[nodiscard]] qel_result_t ns_tsigkeyring_fromconfig(const cfg_obj_t *config, const cfg_obj_t *vconfig,
                                                     qel_mem_t *mctx, dns_tsigkeyring_t **ringp);

// Every key statement of the list added to the ring, in order; the first
// failure is logged on its statement and returned (earlier keys stay).
[[nodiscard]] qel_result_t add_initial_keys(const cfg_obj_t *list, dns_tsigkeyring_t *ring, qel_mem_t *mctx);
