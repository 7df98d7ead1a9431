// Lookups through a view. The answer is worked out at once from the view's
// zones and cache, and delivered as an event so that callers handle every
// outcome on their own task, as they will when an answer needs a fetch.

#include <dns/lookup.h>

#include <qel/assertions.h>
#include <qel/magic.h>

#include <dns/rdata.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/zone.h>
#include <dns/zt.h>

#define LOOKUP_MAGIC QEL_MAGIC('l', 'o', 'o', 'k')

struct dns_lookup {
  unsigned int magic;
  qel_mem_t *mctx;
  dns_view_t *view;
  dns_rdatatype_t type;
  dns_fixedname_t name;   // the name asked for
  dns_fixedname_t fname;  // the owner of the answer
  dns_db_t *db;
  dns_dbversion_t *version;
  dns_dbnode_t *node;
  dns_rdataset_t rdataset;
  dns_rdataset_t sigrdataset;
};

namespace {

void release_answer(dns_lookup_t *l) {
  if (dns_rdataset_isassociated(&l->rdataset)) dns_rdataset_disassociate(&l->rdataset);
  if (dns_rdataset_isassociated(&l->sigrdataset)) dns_rdataset_disassociate(&l->sigrdataset);
  if (l->node != nullptr) dns_db_detachnode(l->db, &l->node);
  if (l->version != nullptr) dns_db_closeversion(l->db, &l->version, false);
  if (l->db != nullptr) dns_db_detach(&l->db);
}

// One name: its zone first; what the zone leaves to others (a delegation, no
// zone) is looked for in the cache.
qel_result_t find_once(dns_lookup_t *l, const dns_name_t *name, dns_rdatatype_t type) {
  dns_name_t *fname = dns_fixedname_initname(&l->fname);
  dns_zone_t *zone = nullptr;
  qel_result_t result =
      l->view->zonetable != nullptr ? dns_zt_find(l->view->zonetable, name, 0, nullptr, &zone) : QEL_R_NOTFOUND;
  if (result == QEL_R_SUCCESS || result == DNS_R_PARTIALMATCH) {
    result = dns_zone_getdb(zone, &l->db);
    dns_zone_detach(&zone);
    if (result == QEL_R_SUCCESS) {
      dns_db_currentversion(l->db, &l->version);
      result = dns_db_find(l->db, name, l->version, type, 0, 0, &l->node, fname, &l->rdataset, &l->sigrdataset);
      switch (result) {
        case QEL_R_SUCCESS:
        case DNS_R_CNAME:
        case DNS_R_DNAME:
        case DNS_R_NXDOMAIN:
        case DNS_R_NXRRSET:
          return result;
        case DNS_R_EMPTYNAME:
        case DNS_R_EMPTYWILD:
          return DNS_R_NXRRSET;
        default:
          break;
      }
    }
    release_answer(l);
  }
  if (l->view->cache_db != nullptr) {
    dns_db_attach(l->view->cache_db, &l->db);
    fname = dns_fixedname_initname(&l->fname);
    result = dns_db_find(l->db, name, nullptr, type, 0, 0, &l->node, fname, &l->rdataset, &l->sigrdataset);
    switch (result) {
      case QEL_R_SUCCESS:
      case DNS_R_CNAME:
      case DNS_R_DNAME:
      case DNS_R_NCACHENXDOMAIN:
      case DNS_R_NCACHENXRRSET:
        return result;
      default:
        break;
    }
    release_answer(l);
  }
  return DNS_R_SERVFAIL;
}

// The name a CNAME or DNAME answer leads to.
qel_result_t chain_target(dns_lookup_t *l, qel_result_t found, const dns_name_t *name, dns_name_t *next) {
  qel_result_t result = dns_rdataset_first(&l->rdataset);
  if (result != QEL_R_SUCCESS) return result;
  dns_rdata_t rd = DNS_RDATA_INIT;
  dns_rdataset_current(&l->rdataset, &rd);
  qel_region_t r{rd.data, rd.length};
  dns_name_t target;
  dns_name_init(&target, nullptr);
  dns_name_fromregion(&target, &r);
  if (found == DNS_R_CNAME) return dns_name_copy(&target, next, nullptr);
  dns_fixedname_t pfn;
  dns_name_t *prefix = dns_fixedname_initname(&pfn);
  const dns_name_t *owner = dns_fixedname_name(&l->fname);
  dns_name_split(name, dns_name_countlabels(owner), prefix, nullptr);
  return dns_name_concatenate(prefix, &target, next, nullptr);
}

qel_result_t lookup_find(dns_lookup_t *l) {
  bool sigs = l->type == dns_rdatatype_rrsig || l->type == dns_rdatatype_sig;
  dns_rdatatype_t type = sigs ? (dns_rdatatype_t)dns_rdatatype_any : l->type;
  dns_fixedname_t fn[2];
  dns_name_t *current = dns_fixedname_initname(&fn[0]);
  RUNTIME_CHECK(dns_name_copy(dns_fixedname_name(&l->name), current, nullptr) == QEL_R_SUCCESS);
  for (unsigned int links = 0;; links++) {
    qel_result_t result = find_once(l, current, type);
    bool follow = (result == DNS_R_CNAME && l->type != dns_rdatatype_cname) || result == DNS_R_DNAME;
    if (!follow) {
      if (result == QEL_R_SUCCESS && sigs) {
        if (dns_rdataset_isassociated(&l->rdataset)) dns_rdataset_disassociate(&l->rdataset);
        if (dns_rdataset_isassociated(&l->sigrdataset)) dns_rdataset_disassociate(&l->sigrdataset);
      }
      return result;
    }
    if (links == DNS_LOOKUP_MAXLINKS) {
      release_answer(l);
      return DNS_R_CNAMELOOP;
    }
    dns_name_t *next = dns_fixedname_initname(&fn[(links + 1) % 2]);
    result = chain_target(l, result, current, next);
    release_answer(l);
    if (result != QEL_R_SUCCESS) return result;
    current = next;
  }
}

}  // namespace

qel_result_t dns_lookup_create(qel_mem_t *mctx, const dns_name_t *name, dns_rdatatype_t type, dns_view_t *view,
                               unsigned int options, qel_task_t *task, qel_taskaction_t action, void *arg,
                               dns_lookup_t **lookupp) {
  REQUIRE(mctx != nullptr && name != nullptr && view != nullptr && task != nullptr && action != nullptr);
  REQUIRE(lookupp != nullptr && *lookupp == nullptr);
  (void)options;
  auto *l = qel_mem_new<dns_lookup_t>(mctx);
  if (l == nullptr) return QEL_R_NOMEMORY;
  auto *ev = (dns_lookupevent_t *)qel_event_allocate(mctx, l, DNS_EVENT_LOOKUPDONE, action, arg,
                                                     sizeof(dns_lookupevent_t));
  if (ev == nullptr) {
    qel_mem_delete(mctx, l);
    return QEL_R_NOMEMORY;
  }
  l->mctx = nullptr;
  qel_mem_attach(mctx, &l->mctx);
  l->view = nullptr;
  dns_view_attach(view, &l->view);
  l->type = type;
  dns_name_t *copy = dns_fixedname_initname(&l->name);
  RUNTIME_CHECK(dns_name_copy(name, copy, nullptr) == QEL_R_SUCCESS);
  dns_fixedname_initname(&l->fname);
  l->db = nullptr;
  l->version = nullptr;
  l->node = nullptr;
  dns_rdataset_init(&l->rdataset);
  dns_rdataset_init(&l->sigrdataset);
  l->magic = LOOKUP_MAGIC;

  ev->result = lookup_find(l);
  ev->name = dns_fixedname_name(&l->fname);
  ev->rdataset = dns_rdataset_isassociated(&l->rdataset) ? &l->rdataset : nullptr;
  ev->sigrdataset = dns_rdataset_isassociated(&l->sigrdataset) ? &l->sigrdataset : nullptr;
  ev->db = l->db;
  ev->node = l->node;
  *lookupp = l;
  qel_event_t *e = &ev->ev;
  qel_task_send(task, &e);
  return QEL_R_SUCCESS;
}

void dns_lookup_destroy(dns_lookup_t **lookupp) {
  REQUIRE(lookupp != nullptr);
  dns_lookup_t *l = *lookupp;
  *lookupp = nullptr;
  REQUIRE(QEL_MAGIC_VALID(l, LOOKUP_MAGIC));
  release_answer(l);
  dns_view_detach(&l->view);
  l->magic = 0;
  qel_mem_t *mctx = l->mctx;
  qel_mem_delete(mctx, l);
  qel_mem_detach(&mctx);
}
