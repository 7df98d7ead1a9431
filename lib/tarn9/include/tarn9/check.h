// Configuration checks: refuse what the daemon would refuse, before any of
// it is applied. Every problem is logged at error level through cfg_obj_log,
// so each message carries its file and line; the check goes on after a
// problem and returns the first failure.
//
//   if (tarn9_check_tarnsrvconf(config, lctx, mctx) != QEL_R_SUCCESS) exit(1);
#pragma once

#include <cfg/cfg.h>
#include <qel/mem.h>
#include <qel/types.h>

// The whole daemon configuration (cfg_type_tarnsrvconf).
[[nodiscard]] qel_result_t tarn9_check_tarnsrvconf(const cfg_obj_t *config, qel_log_t *logctx, qel_mem_t *mctx);

// One key statement: both algorithm and secret, an algorithm of the HMAC
// table, a non-empty base64 secret.
[[nodiscard]] qel_result_t tarn9_check_key(const cfg_obj_t *key, qel_log_t *logctx);
