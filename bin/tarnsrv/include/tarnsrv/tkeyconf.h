// The TKEY context from the global options.
#pragma once
#include <dns/tkey.h>

#include <cfg/cfg.h>
#include <qel/entropy.h>

[[nodiscard]] qel_result_t ns_tkeyctx_fromconfig(const cfg_obj_t *options, qel_mem_t *mctx, qel_entropy_t *ectx,
                                                 dns_tkeyctx_t **tctxp);
