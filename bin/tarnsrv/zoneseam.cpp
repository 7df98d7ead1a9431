// Daemon-side stand-ins for DNS-library objects that are not there yet.

#include <tarnsrv/zoneseam.h>

#include <qel/assertions.h>
#include <qel/magic.h>
#include <qel/result.h>

#include <cstring>

#define SEAMVIEW_MAGIC QEL_MAGIC('V', 'i', 'e', 'w')

std::uint32_t ns_seam_pps = 0;

qel_result_t ns_seamview_create(qel_mem_t *mctx, dns_rdataclass_t rdclass, const char *name, ns_seamview_t **viewp) {
  REQUIRE(viewp != nullptr && *viewp == nullptr);
  auto *view = (ns_seamview_t *)qel_mem_get(mctx, sizeof(ns_seamview_t));
  if (view == nullptr) return QEL_R_NOMEMORY;
  view->name = qel_mem_strdup(mctx, name);
  if (view->name == nullptr) {
    qel_mem_put(mctx, view, sizeof(*view));
    return QEL_R_NOMEMORY;
  }
  view->mctx = nullptr;
  qel_mem_attach(mctx, &view->mctx);
  view->rdclass = rdclass;
  view->references = 1;
  view->frozen = false;
  view->prev = view->next = nullptr;
  view->viewlist = nullptr;
  view->magic = SEAMVIEW_MAGIC;
  *viewp = view;
  return QEL_R_SUCCESS;
}

void ns_seamview_attach(ns_seamview_t *view, ns_seamview_t **targetp) {
  REQUIRE(QEL_MAGIC_VALID(view, SEAMVIEW_MAGIC));
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  view->references++;
  *targetp = view;
}

void ns_seamview_detach(ns_seamview_t **viewp) {
  REQUIRE(viewp != nullptr && QEL_MAGIC_VALID(*viewp, SEAMVIEW_MAGIC));
  ns_seamview_t *view = *viewp;
  *viewp = nullptr;
  INSIST(view->references > 0);
  if (--view->references > 0) return;
  qel_mem_t *mctx = view->mctx;
  view->magic = 0;
  qel_mem_free(mctx, view->name);
  qel_mem_put(mctx, view, sizeof(*view));
  qel_mem_detach(&mctx);
}

void ns_seamview_freeze(ns_seamview_t *view) {
  REQUIRE(QEL_MAGIC_VALID(view, SEAMVIEW_MAGIC));
  view->frozen = true;
}

void ns_seamviewlist_append(ns_seamviewlist_t *list, ns_seamview_t *view) {
  view->prev = list->tail;
  view->next = nullptr;
  if (list->tail != nullptr)
    list->tail->next = view;
  else
    list->head = view;
  list->tail = view;
}

void ns_seamviewlist_unlink(ns_seamviewlist_t *list, ns_seamview_t *view) {
  if (view->prev != nullptr)
    view->prev->next = view->next;
  else
    list->head = view->next;
  if (view->next != nullptr)
    view->next->prev = view->prev;
  else
    list->tail = view->prev;
  view->prev = view->next = nullptr;
}

qel_result_t ns_seamviewlist_find(ns_seamviewlist_t *list, const char *name, dns_rdataclass_t rdclass,
                                  ns_seamview_t **viewp) {
  for (ns_seamview_t *v = list->head; v != nullptr; v = v->next) {
    if (std::strcmp(v->name, name) == 0 && v->rdclass == rdclass) {
      ns_seamview_attach(v, viewp);
      return QEL_R_SUCCESS;
    }
  }
  return QEL_R_NOTFOUND;
}

qel_result_t ns_seamzonemgr_create(qel_mem_t *mctx, ns_seamzonemgr_t **zmgrp) {
  REQUIRE(zmgrp != nullptr && *zmgrp == nullptr);
  auto *z = (ns_seamzonemgr_t *)qel_mem_get(mctx, sizeof(ns_seamzonemgr_t));
  if (z == nullptr) return QEL_R_NOMEMORY;
  *z = ns_seamzonemgr_t{nullptr, 0, 10, 2, 20};
  qel_mem_attach(mctx, &z->mctx);
  *zmgrp = z;
  return QEL_R_SUCCESS;
}

qel_result_t ns_seamzonemgr_setsize(ns_seamzonemgr_t *zmgr, unsigned int size) {
  zmgr->size = size;
  return QEL_R_SUCCESS;
}

qel_result_t ns_seamzonemgr_forcemaint(ns_seamzonemgr_t *) { return QEL_R_SUCCESS; }

void ns_seamzonemgr_shutdown(ns_seamzonemgr_t *) {}

void ns_seamzonemgr_detach(ns_seamzonemgr_t **zmgrp) {
  qel_mem_t *mctx = (*zmgrp)->mctx;
  qel_mem_put(mctx, *zmgrp, sizeof(ns_seamzonemgr_t));
  qel_mem_detach(&mctx);
  *zmgrp = nullptr;
}

qel_result_t ns_seamdispatchmgr_create(qel_mem_t *mctx, ns_seamdispatchmgr_t **mgrp) {
  REQUIRE(mgrp != nullptr && *mgrp == nullptr);
  auto *m = (ns_seamdispatchmgr_t *)qel_mem_get(mctx, sizeof(ns_seamdispatchmgr_t));
  if (m == nullptr) return QEL_R_NOMEMORY;
  *m = ns_seamdispatchmgr_t{nullptr, nullptr, nullptr, 0, 0};
  qel_mem_attach(mctx, &m->mctx);
  *mgrp = m;
  return QEL_R_SUCCESS;
}

void ns_seamdispatchmgr_setstats(ns_seamdispatchmgr_t *mgr, qel_stats_t *stats) {
  REQUIRE(mgr->stats == nullptr);
  qel_stats_attach(stats, &mgr->stats);
}

void ns_seamdispatchmgr_setblackhole(ns_seamdispatchmgr_t *mgr, dns_acl_t *blackhole) {
  if (mgr->blackhole != nullptr) dns_acl_detach(&mgr->blackhole);
  dns_acl_attach(blackhole, &mgr->blackhole);
}

qel_result_t ns_seamdispatchmgr_setavailports(ns_seamdispatchmgr_t *mgr, qel_portset_t *v4, qel_portset_t *v6) {
  mgr->nports4 = qel_portset_nports(v4);
  mgr->nports6 = qel_portset_nports(v6);
  return QEL_R_SUCCESS;
}

void ns_seamdispatchmgr_destroy(ns_seamdispatchmgr_t **mgrp) {
  ns_seamdispatchmgr_t *m = *mgrp;
  *mgrp = nullptr;
  if (m->stats != nullptr) qel_stats_detach(&m->stats);
  if (m->blackhole != nullptr) dns_acl_detach(&m->blackhole);
  qel_mem_t *mctx = m->mctx;
  qel_mem_put(mctx, m, sizeof(*m));
  qel_mem_detach(&mctx);
}

qel_result_t ns_seamdispatch_getudp(ns_seamdispatchmgr_t *, const qel_sockaddr_t *, unsigned int, void **) {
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
