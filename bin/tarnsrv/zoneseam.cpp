// Daemon-side stand-ins for DNS-library pieces that are not there yet.

#include <tarnsrv/zoneseam.h>

#include <qel/assertions.h>
#include <qel/magic.h>
#include <qel/result.h>

#include <cstring>

std::uint32_t ns_seam_pps = 0;

qel_result_t ns_seamdispatch_getudp(dns_dispatchmgr_t *, const qel_sockaddr_t *, unsigned int, void **) {
  return QEL_R_NOTIMPLEMENTED;
}

qel_result_t ns_seamtkeyctx_create(qel_mem_t *mctx, ns_seamtkeyctx_t **tctxp) {
  REQUIRE(tctxp != nullptr && *tctxp == nullptr);
  auto *t = (ns_seamtkeyctx_t *)qel_mem_get(mctx, sizeof(ns_seamtkeyctx_t));
  if (t == nullptr) return QEL_R_NOMEMORY;
  t->mctx = nullptr;
  qel_mem_attach(mctx, &t->mctx);
  *tctxp = t;
  return QEL_R_SUCCESS;
}

void ns_seamtkeyctx_destroy(ns_seamtkeyctx_t **tctxp) {
  qel_mem_t *mctx = (*tctxp)->mctx;
  qel_mem_put(mctx, *tctxp, sizeof(ns_seamtkeyctx_t));
  qel_mem_detach(&mctx);
  *tctxp = nullptr;
}
