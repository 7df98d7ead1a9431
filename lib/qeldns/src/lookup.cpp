// Lookups through a view: its zones, then its cache, then, when the view
// recurses, a fetch by its resolver. The outcome always comes as an event, so
// callers handle an answer found at once and one fetched alike.

#include <dns/lookup.h>

#include <qel/assertions.h>
#include <qel/magic.h>

#include <dns/rdata.h>
#include <dns/rdatatype.h>
#include <dns/resolver.h>
#include <dns/result.h>
#include <dns/zone.h>
#include <dns/zt.h>

// Drives one lookup from creation to its single event. dns_lookup_create fills in the state and
// gives the outcome of find_step to run, which follows aliases, one find_step per new name, until
// finish sends the event or a fetch is pending. In the latter case fetch_done picks up the fetched
// answer and enters run again. The event points into the lookup, so the caller destroys it only
// after the event has come and its contents are no longer needed.
#define LOOKUP_MAGIC QEL_MAGIC('l', 'o', 'o', 'k')

// Owns the answer as well as the search: db, node and the two sets stay held here after the event
// is sent, until dns_lookup_destroy lets them go.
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
  // The chain: the name being looked up and the links followed so far.
  dns_fixedname_t chain[2];
  unsigned int links;
  qel_task_t *task;
  dns_fetch_t *fetch;
  dns_lookupevent_t *event;  // until it is sent
};

namespace {

// Lets go of whatever part of an answer is held, so it also serves after a search that failed half
// way. The database goes last because the node and the version are given back through it.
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
  qel_result_t result = dns_view_zonetable(l->view) != nullptr
                            ? dns_zt_find(dns_view_zonetable(l->view), name, 0, nullptr, &zone)
                            : QEL_R_NOTFOUND;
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
        // The name exists but holds no records itself, which to the caller is the same as lacking
        // the type asked for.
        case DNS_R_EMPTYNAME:
        case DNS_R_EMPTYWILD:
          return DNS_R_NXRRSET;
        default:
          break;
      }
    }
    // The cache search below reuses db, node and both sets, so what the zone search left must go
    // first.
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
      // A cached denial settles the lookup too, so no fetch is made for it.
      case DNS_R_NCACHENXDOMAIN:
      case DNS_R_NCACHENXRRSET:
        return result;
      default:
        break;
    }
    release_answer(l);
  }
  // Reached only when neither zone nor cache settled the name; find_step takes this code as its
  // cue to fetch.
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
  // A CNAME's target replaces the whole name. It is copied because target merely points into the
  // rdata, which run releases next.
  if (found == DNS_R_CNAME) return dns_name_copy(&target, next, nullptr);
  dns_fixedname_t pfn;
  dns_name_t *prefix = dns_fixedname_initname(&pfn);
  const dns_name_t *owner = dns_fixedname_name(&l->fname);
  dns_name_split(name, dns_name_countlabels(owner), prefix, nullptr);
  return dns_name_concatenate(prefix, &target, next, nullptr);
}

bool wants_sigs(const dns_lookup_t *l) { return l->type == dns_rdatatype_rrsig || l->type == dns_rdatatype_sig; }

// The two chain slots take turns: with links at 3 the current name is in slot 1 and the next is
// built in slot 0, so a name is never overwritten while its successor is made from it.
dns_name_t *current_name(dns_lookup_t *l) { return dns_fixedname_name(&l->chain[l->links % 2]); }

void fetch_done(qel_task_t *task, qel_event_t *ev);

// The outcome at the current name, or DNS_R_WAIT when a fetch was started.
qel_result_t find_step(dns_lookup_t *l) {
  // Signatures are looked for as type ANY, so that success yields the node rather than one set.
  dns_rdatatype_t type = wants_sigs(l) ? (dns_rdatatype_t)dns_rdatatype_any : l->type;
  qel_result_t result = find_once(l, current_name(l), type);
  // Without a resolver or recursion the SERVFAIL stands as the final outcome.
  if (result != DNS_R_SERVFAIL || dns_view_resolver(l->view) == nullptr || !l->view->recursion) return result;
  result =
      dns_resolver_createfetch(dns_view_resolver(l->view), current_name(l), type, nullptr, nullptr, nullptr, 0, l->task,
                               fetch_done, l, &l->rdataset, wants_sigs(l) ? nullptr : &l->sigrdataset, &l->fetch);
  return result == QEL_R_SUCCESS ? DNS_R_WAIT : result;
}

void finish(dns_lookup_t *l, qel_result_t result) {
  // On failure the event carries null sets, database and node, though its name still points to
  // fname.
  if (result != QEL_R_SUCCESS) release_answer(l);
  if (result == QEL_R_SUCCESS && wants_sigs(l)) {
    // For a signature type the sets are dropped and the receiver gets the database and node to
    // read from.
    if (dns_rdataset_isassociated(&l->rdataset)) dns_rdataset_disassociate(&l->rdataset);
    if (dns_rdataset_isassociated(&l->sigrdataset)) dns_rdataset_disassociate(&l->sigrdataset);
  }
  dns_lookupevent_t *ev = l->event;
  // Cleared before sending, since dns_lookup_destroy insists on it and may be called as soon as
  // the event arrives. For the same reason nothing may touch l after the send.
  l->event = nullptr;
  ev->result = result;
  ev->name = dns_fixedname_name(&l->fname);
  ev->rdataset = dns_rdataset_isassociated(&l->rdataset) ? &l->rdataset : nullptr;
  ev->sigrdataset = dns_rdataset_isassociated(&l->sigrdataset) ? &l->sigrdataset : nullptr;
  ev->db = l->db;
  ev->node = l->node;
  qel_event_t *e = &ev->ev;
  qel_task_send(l->task, &e);
}

// Follows CNAME and DNAME answers from the outcome at the current name until
// an answer, a failure or a fetch.
void run(dns_lookup_t *l, qel_result_t result) {
  for (;;) {
    // The fetch now owns the next step; fetch_done comes back here with its result.
    if (result == DNS_R_WAIT) return;
    // A CNAME is not followed when CNAME itself was asked for.
    bool follow = (result == DNS_R_CNAME && l->type != dns_rdatatype_cname) || result == DNS_R_DNAME;
    if (!follow) {
      finish(l, result);
      return;
    }
    // Checked before following, so exactly DNS_LOOKUP_MAXLINKS links are allowed and an alias loop
    // ends here.
    if (l->links == DNS_LOOKUP_MAXLINKS) {
      finish(l, DNS_R_CNAMELOOP);
      return;
    }
    const dns_name_t *current = current_name(l);
    dns_name_t *next = dns_fixedname_initname(&l->chain[(l->links + 1) % 2]);
    result = chain_target(l, result, current, next);
    // Only after chain_target has read the alias from the set, and before the next search fills
    // the same fields.
    release_answer(l);
    if (result != QEL_R_SUCCESS) {
      finish(l, result);
      return;
    }
    l->links++;
    result = find_step(l);
  }
}

void fetch_done(qel_task_t *, qel_event_t *ev) {
  auto *fev = (dns_fetchevent_t *)ev;
  auto *l = (dns_lookup_t *)ev->ev_arg;
  REQUIRE(QEL_MAGIC_VALID(l, LOOKUP_MAGIC) && fev->fetch == l->fetch);
  qel_result_t result = fev->result;
  // The cached answer's database and node pass to the lookup; the sets are ours already.
  l->db = fev->db;
  l->node = fev->node;
  dns_name_t *fname = dns_fixedname_initname(&l->fname);
  // The found name lives in the event, which is freed next.
  RUNTIME_CHECK(dns_name_copy(dns_fixedname_name(&fev->foundname), fname, nullptr) == QEL_R_SUCCESS);
  qel_event_free(&ev);
  // Ended before run, which may start another fetch in the same field for the next link.
  dns_resolver_destroyfetch(&l->fetch);
  run(l, result);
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
  // Allocated up front, so that finish can report any outcome without needing memory.
  auto *ev = (dns_lookupevent_t *)qel_event_allocate(mctx, l, DNS_EVENT_LOOKUPDONE, action, arg,
                                                     sizeof(dns_lookupevent_t));
  if (ev == nullptr) {
    // Nothing is attached yet, so the memory alone is given back.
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
  l->links = 0;
  RUNTIME_CHECK(dns_name_copy(name, dns_fixedname_initname(&l->chain[0]), nullptr) == QEL_R_SUCCESS);
  dns_fixedname_initname(&l->chain[1]);
  l->task = nullptr;
  qel_task_attach(task, &l->task);
  l->fetch = nullptr;
  l->event = ev;
  dns_fixedname_initname(&l->fname);
  l->db = nullptr;
  l->version = nullptr;
  l->node = nullptr;
  dns_rdataset_init(&l->rdataset);
  dns_rdataset_init(&l->sigrdataset);
  l->magic = LOOKUP_MAGIC;

  *lookupp = l;
  // Comes last, with every field set and the handle stored, because an answer found at once is
  // sent before this returns. A failed lookup still returns success here; its result is in the
  // event.
  run(l, find_step(l));
  return QEL_R_SUCCESS;
}

void dns_lookup_destroy(dns_lookup_t **lookupp) {
  REQUIRE(lookupp != nullptr);
  dns_lookup_t *l = *lookupp;
  *lookupp = nullptr;
  REQUIRE(QEL_MAGIC_VALID(l, LOOKUP_MAGIC));
  // Only after its event came (the outcome of a fetch included).
  REQUIRE(l->fetch == nullptr && l->event == nullptr);
  release_answer(l);
  qel_task_detach(&l->task);
  dns_view_detach(&l->view);
  l->magic = 0;
  // The lookup's memory belongs to the context it holds a reference to, so both go together at the
  // very end.
  qel_mem_deleteanddetach(l);
}
