// The lightweight resolver service of the daemon.
#pragma once

#include <cfg/cfg.h>
#include <qel/mem.h>

[[nodiscard]] qel_result_t ns_zavade_parseeresolvconf(qel_mem_t *mctx, cfg_parser_t *pctx, cfg_obj_t **configp);
[[nodiscard]] qel_result_t ns_zavade_configure(qel_mem_t *mctx, const cfg_obj_t *config);
void ns_zavade_shutdown(void);
