// The TKEY context.

#include <dns/name.h>
#include <dns/tkey.h>
#include <dst/gssapi.h>
#include <qel/assertions.h>
#include <qel/mem.h>
#include <qel/result.h>

qel_result_t dns_tkeyctx_create(qel_mem_t *mctx, qel_entropy_t *ectx, dns_tkeyctx_t **tctxp) {
  REQUIRE(mctx != nullptr && tctxp != nullptr && *tctxp == nullptr);
  dns_tkeyctx_t *tctx = qel_mem_new<dns_tkeyctx_t>(mctx);
  if (tctx == nullptr)
    return QEL_R_NOMEMORY;
  tctx->mctx = nullptr;
  qel_mem_attach(mctx, &tctx->mctx);
  tctx->ectx = nullptr;
  if (ectx != nullptr)
    qel_entropy_attach(ectx, &tctx->ectx);
  *tctxp = tctx;
  return QEL_R_SUCCESS;
}

void dns_tkeyctx_destroy(dns_tkeyctx_t **tctxp) {
  REQUIRE(tctxp != nullptr && *tctxp != nullptr);
  dns_tkeyctx_t *tctx = *tctxp;
  *tctxp = nullptr;
  qel_mem_t *mctx = tctx->mctx;
  if (tctx->dhkey != nullptr)
    dst_key_free(&tctx->dhkey);
  if (tctx->domain != nullptr) {
    dns_name_free(tctx->domain, mctx);
    qel_mem_delete(mctx, tctx->domain);
  }
  if (tctx->gsscred != nullptr)
    dst_gssapi_releasecred(&tctx->gsscred);
  if (tctx->gssapi_keytab != nullptr)
    qel_mem_free(mctx, tctx->gssapi_keytab);
  if (tctx->ectx != nullptr)
    qel_entropy_detach(&tctx->ectx);
  qel_mem_delete(mctx, tctx);
  qel_mem_detach(&mctx);
}
