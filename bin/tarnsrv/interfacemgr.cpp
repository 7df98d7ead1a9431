// Interface manager: keeps the listen-on lists and an empty ACL environment;
// listeners come with request processing.

#include <tarnsrv/interfacemgr.h>

#include <tarnsrv/listenlist.h>

#include <qel/assertions.h>

struct ns_interfacemgr {
  qel_mem_t *mctx;
  unsigned int references;
  ns_listenlist_t *listenon4;
  ns_listenlist_t *listenon6;
  dns_aclenv_t aclenv;
};

qel_result_t ns_interfacemgr_create(qel_mem_t *mctx, qel_taskmgr_t *, qel_socketmgr_t *, dns_dispatchmgr_t *,
                                    ns_interfacemgr_t **mgrp) {
  REQUIRE(mgrp != nullptr && *mgrp == nullptr);
  auto *mgr = (ns_interfacemgr_t *)qel_mem_get(mctx, sizeof(ns_interfacemgr_t));
  if (mgr == nullptr) return QEL_R_NOMEMORY;
  mgr->mctx = nullptr;
  mgr->references = 1;
  mgr->listenon4 = mgr->listenon6 = nullptr;
  qel_result_t result = dns_aclenv_init(mctx, &mgr->aclenv);
  if (result != QEL_R_SUCCESS) {
    qel_mem_put(mctx, mgr, sizeof(*mgr));
    return result;
  }
  qel_mem_attach(mctx, &mgr->mctx);
  *mgrp = mgr;
  return QEL_R_SUCCESS;
}

void ns_interfacemgr_shutdown(ns_interfacemgr_t *mgr) {
  if (mgr->listenon4 != nullptr) ns_listenlist_detach(&mgr->listenon4);
  if (mgr->listenon6 != nullptr) ns_listenlist_detach(&mgr->listenon6);
}

void ns_interfacemgr_detach(ns_interfacemgr_t **mgrp) {
  ns_interfacemgr_t *mgr = *mgrp;
  *mgrp = nullptr;
  if (--mgr->references > 0) return;
  ns_interfacemgr_shutdown(mgr);
  dns_aclenv_destroy(&mgr->aclenv);
  qel_mem_t *mctx = mgr->mctx;
  qel_mem_put(mctx, mgr, sizeof(*mgr));
  qel_mem_detach(&mctx);
}

void ns_interfacemgr_setlistenon4(ns_interfacemgr_t *mgr, ns_listenlist_t *value) {
  if (mgr->listenon4 != nullptr) ns_listenlist_detach(&mgr->listenon4);
  ns_listenlist_attach(value, &mgr->listenon4);
}

void ns_interfacemgr_setlistenon6(ns_interfacemgr_t *mgr, ns_listenlist_t *value) {
  if (mgr->listenon6 != nullptr) ns_listenlist_detach(&mgr->listenon6);
  ns_listenlist_attach(value, &mgr->listenon6);
}

ns_listenlist_t *ns_interfacemgr_getlistenon4(ns_interfacemgr_t *mgr) { return mgr->listenon4; }
ns_listenlist_t *ns_interfacemgr_getlistenon6(ns_interfacemgr_t *mgr) { return mgr->listenon6; }

void ns_interfacemgr_scan(ns_interfacemgr_t *, bool) {}

void ns_interfacemgr_adjust(ns_interfacemgr_t *, ns_listenlist_t *, bool) {}

dns_aclenv_t *ns_interfacemgr_getaclenv(ns_interfacemgr_t *mgr) { return &mgr->aclenv; }
