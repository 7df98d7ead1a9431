// TKEY context from the options: the negotiation settings (Diffie-Hellman
// key, key-name domain, GSS-API credential) are read once TKEY is served;
// until then the context is empty.

#include <tarnsrv/tkeyconf.h>

qel_result_t ns_tkeyctx_fromconfig(const cfg_obj_t *, qel_mem_t *mctx, qel_entropy_t *ectx, dns_tkeyctx_t **tctxp) {
  return dns_tkeyctx_create(mctx, ectx, tctxp);
}
