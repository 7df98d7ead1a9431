// TKEY context from the options: an empty context until TKEY is served.

#include <tarnsrv/tkeyconf.h>

qel_result_t ns_tkeyctx_fromconfig(const cfg_obj_t *, qel_mem_t *mctx, qel_entropy_t *, ns_seamtkeyctx_t **tctxp) {
  return ns_seamtkeyctx_create(mctx, tctxp);
}
