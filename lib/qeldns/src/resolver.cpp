// The resolver object: fetch contexts and their fetches, the settings, the
// bad cache, and the default query transport over the dispatchers.
#include "resolver_p.h"

#include <dns/db.h>
#include <dns/log.h>
#include <dns/rdata.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/validator.h>
#include <dst/dst.h>
#include <qel/assertions.h>
#include <qel/task.h>
#include <qel/thread_annotations.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

constexpr unsigned int kBadCacheTTL = 10;  // seconds a failed question fails at once
constexpr unsigned int kBogusTTL = 60;     // ... and one whose answer was bogus
constexpr unsigned int kValidatorKeys = 1024;  // parsed DNSKEYs kept for validation

// Marks a live fetch handle. dns_resolver_destroyfetch zeroes it before freeing, so the checks on
// entry can catch a handle that is stale or was never a fetch.
#define FETCH_MAGIC QEL_MAGIC('F', 't', 'c', 'h')

// Internal events of a context.
constexpr qel_eventtype_t kEventStart = QEL_EVENTCLASS(4) + 0x100;
constexpr qel_eventtype_t kEventStop = QEL_EVENTCLASS(4) + 0x101;

// Also cleans up a half-built resolver when dns_resolver_create fails, so each member is tested
// for null first and the magic number is not checked.
void free_resolver(dns_resolver_t *res) {
  std::map<std::string, dns_dispatch_t *> srcdisp;
  {
    qel::lock_guard g(res->lock);  // the last holder: taken for the analysis
    // Swapped out so that the dispatches are detached after the lock is released.
    srcdisp.swap(res->srcdisp);
  }
  for (auto &p : srcdisp) dns_dispatch_detach(&p.second);
  for (qel_task_t *&t : res->tasks)
    if (t != nullptr) qel_task_detach(&t);
  if (res->dispatchv4 != nullptr) dns_dispatch_detach(&res->dispatchv4);
  if (res->dispatchv6 != nullptr) dns_dispatch_detach(&res->dispatchv6);
  if (res->adb != nullptr) dns_adb_detach(&res->adb);
  if (res->view != nullptr) view_fetchdetach(&res->view);
  if (res->keycache != nullptr) dns_valkeycache_destroy(&res->keycache);
  // Cleared before the memory goes, so that DNS_RESOLVER_VALID fails on a leftover pointer. The
  // next call frees the object and also gives back its reference on the memory context.
  res->magic = 0;
  qel_mem_deleteanddetach(res);
}

// Contexts and fetches hold counted references like outside holders do, so a resolver its owner
// has detached lives on until the last of them is gone. Must not be called with res->lock held:
// the last call destroys the object that contains the lock.
void res_unref(dns_resolver_t *res) {
  if (res->refs.fetch_sub(1) == 1) free_resolver(res);
}

// Order matters here: the node is released while its database is still attached, and the resolver
// reference goes last because the context's memory comes from res->mctx.
void free_fctx(fctx *fc) {
  dns_resolver_t *res = fc->res;
  if (dns_rdataset_isassociated(&fc->rdataset)) dns_rdataset_disassociate(&fc->rdataset);
  if (dns_rdataset_isassociated(&fc->sigrdataset)) dns_rdataset_disassociate(&fc->sigrdataset);
  if (fc->node != nullptr) dns_db_detachnode(fc->db, &fc->node);
  if (fc->db != nullptr) dns_db_detach(&fc->db);
  if (fc->task != nullptr) qel_task_detach(&fc->task);
  qel_mem_delete(res->mctx, fc);
  res_unref(res);
}

// Out of the table, so that a new fetch for the question starts afresh.
void unlink_locked(fctx *fc) QEL_REQUIRES(fc->res->lock) {
  auto &contexts = fc->res->contexts;
  auto &unshared = fc->res->unshared;
  if (fc->shared) {
    auto it = contexts.find(fc->key);
    // The key may already belong to a newer context. wantstop_locked takes a context out early, a
    // new fetch can then enter the same key, and the later calls from fctx_done and fctx_unref
    // must not remove that newcomer.
    if (it != contexts.end() && it->second == fc) contexts.erase(it);
  } else {
    // Does nothing if the context was already taken out, so repeated calls do no harm.
    unshared.erase(std::remove(unshared.begin(), unshared.end(), fc), unshared.end());
  }
}

// Runs on the context's task. Both callers of wantstop_locked have emptied the fetch list and
// unlinked the context, so no fetch is left to be told here; fctx_done marks the context completed
// and stops its work. The last line drops the reference taken when the event was posted.
void stop_action(qel_task_t *, qel_event_t *event) {
  auto *fc = static_cast<fctx *>(event->ev_arg);
  qel_event_free(&event);
  fctx_done(fc, QEL_R_CANCELED);
  fctx_unref(fc);
}

void start_action(qel_task_t *, qel_event_t *event) {
  auto *fc = static_cast<fctx *>(event->ev_arg);
  qel_event_free(&event);
  // The last fetch may have been cancelled before this event ran. The work is then not begun at
  // all, and the stop event already queued ends the context.
  if (!fctx_stopwanted(fc)) fctx_startwork(fc);
  fctx_unref(fc);
}

// The work of a context that no fetch waits for any more ends.
void wantstop_locked(fctx *fc) QEL_REQUIRES(fc->res->lock) {
  // A completed context is past stopping, and the stopping flag keeps a second stop event from
  // being posted.
  if (fc->completed || fc->stopping) return;
  fc->wantstop = true;
  fc->stopping = true;
  // Unlinked now rather than when the event runs, so that a fetch created in between cannot join a
  // context that is about to end.
  unlink_locked(fc);
  // The queued event's own reference, dropped by stop_action. It keeps the context alive until
  // then.
  ++fc->refs;
  qel_event_t *ev = qel_event_allocate(fc->res->mctx, fc->res, kEventStop, stop_action, fc, sizeof(qel_event_t));
  RUNTIME_CHECK(ev != nullptr);
  qel_task_send(fc->task, &ev);
}

// Post a fetch's completion; under lock.
void send_fetchevent_locked(dns_fetch_t *fetch, qel_result_t result) {
  dns_fetchevent_t *ev = fetch->event;
  fetch->event = nullptr;
  fetch->ctx = nullptr;
  ev->result = result;
  qel_event_t *e = &ev->ev;
  qel_task_t *task = fetch->task;
  fetch->task = nullptr;
  // Hands over the event and gives up the fetch's reference on the caller's task in one step.
  qel_task_sendanddetach(&task, &e);
}

// The results that come with data to hand over: an answer, an alias, or a cached proof that the
// name or type does not exist. fctx_done also uses this to decide whether the client limit may
// grow.
bool positive_or_negative(qel_result_t r) {
  return r == QEL_R_SUCCESS || r == DNS_R_CNAME || r == DNS_R_DNAME || r == DNS_R_NCACHENXDOMAIN ||
         r == DNS_R_NCACHENXRRSET;
}

// Fetches share a context only if this key matches: the name, the type in two bytes, high byte
// first (type 257 gives 1, 1), and the three options that change how the question is asked or
// checked. Other options do not separate fetches, so a joining fetch gets the work started with
// the first one's options.
std::string fctxkey(const dns_name_t *name, dns_rdatatype_t type, unsigned int options) {
  std::string k = adb_namekey(name);
  k.push_back(static_cast<char>(type >> 8));
  k.push_back(static_cast<char>(type & 0xff));
  k.push_back(static_cast<char>(options & (DNS_FETCHOPT_TCP | DNS_FETCHOPT_NOEDNS0 | DNS_FETCHOPT_NOVALIDATE)));
  return k;
}

// visit(key) for name and each name above it, deepest first, until it returns true.
template <typename F>
void deepest_first(const dns_name_t *name, F visit) {
  unsigned int labels = dns_name_countlabels(name);
  for (unsigned int l = labels; l >= 1; --l) {
    dns_name_t suffix;
    dns_name_init(&suffix, nullptr);
    dns_name_getlabelsequence(name, labels - l, l, &suffix);
    if (visit(adb_namekey(&suffix))) return;
  }
}

// Unlike fctxkey it leaves the options out, so a failure seen over one transport counts for the
// question however it is asked next.
std::string badkey(const dns_name_t *name, dns_rdatatype_t type) {
  std::string k = adb_namekey(name);
  k.push_back(static_cast<char>(type >> 8));
  k.push_back(static_cast<char>(type & 0xff));
  return k;
}

// ---- the default transport: the dispatchers ----

struct dispquery {
  dns_dispentry_t *entry = nullptr;
  dns_dispatch_t *tcp = nullptr;
};

// Finds or makes the UDP dispatch for a configured source address. The table is keyed by the
// formatted address and keeps each dispatch until the resolver is freed, so the pointer returned
// is borrowed and the caller must not detach it.
qel_result_t source_dispatch(dns_resolver_t *res, const qel_sockaddr_t *source, dns_dispatch_t **dispp) {
  char text[QEL_SOCKADDR_FORMATSIZE];
  qel_sockaddr_format(source, text, sizeof(text));
  // Held across the creation too, so that two queries from the same new source cannot each make a
  // dispatch.
  qel::lock_guard g(res->lock);
  auto it = res->srcdisp.find(text);
  if (it != res->srcdisp.end()) {
    *dispp = it->second;
    return QEL_R_SUCCESS;
  }
  unsigned int attrs = DNS_DISPATCHATTR_UDP |
                       (qel_sockaddr_pf(source) == PF_INET6 ? DNS_DISPATCHATTR_IPV6 : DNS_DISPATCHATTR_IPV4);
  // Port 0 means that no fixed port was configured, so the dispatcher is asked to pick random
  // ones.
  if (qel_sockaddr_getport(source) == 0) attrs |= DNS_DISPATCHATTR_RANDOMPORT;
  dns_dispatch_t *disp = nullptr;
  qel_result_t r = dns_dispatch_getudp(res->dispatchmgr, res->socketmgr, res->taskmgr, source, 4096, 1000, 32768,
                                       16411, 16433, attrs, 30, &disp);
  if (r != QEL_R_SUCCESS) return r;
  res->srcdisp.emplace(text, disp);
  *dispp = disp;
  return QEL_R_SUCCESS;
}

// On success *entryp owns the query until disp_removequery frees it. On failure *entryp is
// untouched and nothing is left to release.
qel_result_t disp_addquery(void *, dns_resolver_t *res, bool tcp, const qel_sockaddr_t *source,
                           const qel_sockaddr_t *dest, qel_task_t *task, qel_taskaction_t action, void *evarg,
                           dns_messageid_t *idp, void **entryp) {
  bool v6 = qel_sockaddr_pf(dest) == PF_INET6;
  auto q = std::make_unique<dispquery>();
  dns_dispatch_t *disp = nullptr;
  qel_result_t r;
  if (tcp) {
    unsigned int attrs = DNS_DISPATCHATTR_TCP | (v6 ? DNS_DISPATCHATTR_IPV6 : DNS_DISPATCHATTR_IPV4);
    qel_sockaddr_t local;
    const qel_sockaddr_t *lp = nullptr;
    if (source != nullptr) {
      local = *source;
      // Only the address of the source applies to TCP. With port 0 the system chooses a free local
      // port, so that several connections do not compete for one configured port.
      qel_sockaddr_setport(&local, 0);
      lp = &local;
    }
    r = dns_dispatch_gettcp(res->dispatchmgr, res->socketmgr, res->taskmgr, lp, dest, 65535, 2, 1, attrs, &q->tcp);
    if (r != QEL_R_SUCCESS) return r;
    disp = q->tcp;
  } else if (source != nullptr) {
    r = source_dispatch(res, source, &disp);
    if (r != QEL_R_SUCCESS) return r;
  } else {
    disp = v6 ? res->dispatchv6 : res->dispatchv4;
    // No dispatcher for this family. disp_families reports the same condition beforehand.
    if (disp == nullptr) return QEL_R_FAMILYNOSUPPORT;
  }
  r = dns_dispatch_addquery(disp, dest, task, action, evarg, idp, &q->entry);
  if (r != QEL_R_SUCCESS) {
    // The unique_ptr frees only the struct, so the dispatch reference has to be given back by
    // hand.
    if (q->tcp != nullptr) dns_dispatch_detach(&q->tcp);
    return r;
  }
  *entryp = q.release();
  return QEL_R_SUCCESS;
}

qel_result_t disp_send(void *, void *entry, const qel_region_t *region) {
  return dns_dispatch_send(static_cast<dispquery *>(entry)->entry, region);
}

void disp_waitnext(void *, void *entry, dns_dispatchevent_t **eventp) {
  dns_dispatch_waitnext(static_cast<dispquery *>(entry)->entry, eventp);
}

void disp_removequery(void *, void **entryp, dns_dispatchevent_t **eventp) {
  auto *q = static_cast<dispquery *>(*entryp);
  *entryp = nullptr;
  // The entry lives on the dispatch, so it is removed first, and only then may the query's own TCP
  // dispatch be released.
  dns_dispatch_removequery(&q->entry, eventp);
  if (q->tcp != nullptr) dns_dispatch_detach(&q->tcp);
  delete q;
}

// The address families worth looking up, as a bit mask: with only an IPv4 dispatcher the result is
// DNS_ADBFIND_INET, and with neither it is 0.
unsigned int disp_families(void *, dns_resolver_t *res) {
  return (res->dispatchv4 != nullptr ? DNS_ADBFIND_INET : 0u) | (res->dispatchv6 != nullptr ? DNS_ADBFIND_INET6 : 0u);
}

// Filled by position, so the order must follow the fields of res_querymethods.
const res_querymethods dispatch_methods = {disp_families, disp_addquery, disp_send, disp_waitnext, disp_removequery};

}  // namespace

void res_name::set(const dns_name_t *src) {
  // A name never set (no labels) copies as one never set.
  if (dns_name_countlabels(src) == 0) {
    n = dns_fixedname_initname(&f);
    return;
  }
  RUNTIME_CHECK(dns_name_copy(src, n, nullptr) == QEL_R_SUCCESS);
}

// Copies the server names out of an NS set, so the result stays usable after the caller
// disassociates the set. An empty set gives an empty vector. Moves the set's cursor.
std::vector<res_name> res_nsnames(dns_rdataset_t *ns) {
  std::vector<res_name> out;
  for (qel_result_t r = dns_rdataset_first(ns); r == QEL_R_SUCCESS; r = dns_rdataset_next(ns)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(ns, &rd);
    // NS rdata is nothing but a name in wire form, so the whole region can be read as one. The
    // name n only points into the rdata until it is copied below.
    qel_region_t reg{rd.data, rd.length};
    dns_name_t n;
    dns_name_init(&n, nullptr);
    dns_name_fromregion(&n, &reg);
    out.emplace_back(&n);
  }
  return out;
}

std::string res_nametext(const dns_name_t *name) {
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(name, buf, sizeof(buf));
  return buf;
}

std::string res_typetext(dns_rdatatype_t type) {
  char buf[32];
  dns_rdatatype_format(type, buf, sizeof(buf));
  return buf;
}

// Passing null puts the dispatcher transport back. The argument is handed to each method as its
// first parameter; the dispatcher methods ignore it.
void res_setquerymethods(dns_resolver_t *res, const res_querymethods *methods, void *arg) {
  res->qmethods = methods != nullptr ? methods : &dispatch_methods;
  res->qarg = arg;
}

void res_incstats(dns_resolver_t *res, dns_resstatscounter_t counter) {
  if (res->view != nullptr && res->view->resolver_stats != nullptr)
    qel_stats_increment(res->view->resolver_stats, counter);
}

// ---- creation and life ----

qel_result_t dns_resolver_create(dns_view_t *view, qel_taskmgr_t *taskmgr, unsigned int ntasks, unsigned int ndisp,
                                 qel_socketmgr_t *socketmgr, qel_timermgr_t *timermgr, unsigned int options,
                                 dns_dispatchmgr_t *dispatchmgr, dns_dispatch_t *dispatchv4,
                                 dns_dispatch_t *dispatchv6, dns_resolver_t **resp) {
  // The magic number is set last, so DNS_RESOLVER_VALID holds only for a finished resolver. The
  // failure paths call free_resolver directly for that reason, since dns_resolver_detach would
  // reject the object.
  REQUIRE(DNS_VIEW_VALID(view));
  REQUIRE(resp != nullptr && *resp == nullptr);
  REQUIRE(ntasks > 0 && taskmgr != nullptr && timermgr != nullptr);
  auto *res = qel_mem_new<dns_resolver_t>(view->mctx);
  qel_mem_attach(view->mctx, &res->mctx);
  view_fetchattach(view, &res->view);
  res->taskmgr = taskmgr;
  res->timermgr = timermgr;
  res->socketmgr = socketmgr;
  res->dispatchmgr = dispatchmgr;
  res->ndisp = ndisp;
  res->options = options;
  res->qmethods = &dispatch_methods;
  if (dispatchv4 != nullptr) dns_dispatch_attach(dispatchv4, &res->dispatchv4);
  if (dispatchv6 != nullptr) dns_dispatch_attach(dispatchv6, &res->dispatchv6);
  // Nulls first, so that free_resolver can tell which tasks exist. If creating task 2 of 4 fails,
  // tasks 0 and 1 are detached and the other slots are skipped.
  res->tasks.assign(ntasks, nullptr);
  for (unsigned int i = 0; i < ntasks; ++i) {
    qel_result_t r = qel_task_create(taskmgr, 0, &res->tasks[i]);
    if (r != QEL_R_SUCCESS) {
      free_resolver(res);
      return r;
    }
    qel_task_setname(res->tasks[i], "res", res);
  }
  qel_result_t r = dns_valkeycache_create(res->mctx, kValidatorKeys, &res->keycache);
  if (r != QEL_R_SUCCESS) {
    free_resolver(res);
    return r;
  }
  res->magic = DNS_RESOLVER_MAGIC;
  *resp = res;
  return QEL_R_SUCCESS;
}

void dns_resolver_attach(dns_resolver_t *source, dns_resolver_t **targetp) {
  REQUIRE(DNS_RESOLVER_VALID(source) && targetp != nullptr && *targetp == nullptr);
  source->refs.fetch_add(1);
  *targetp = source;
}

void dns_resolver_detach(dns_resolver_t **resp) {
  dns_resolver_t *res = *resp;
  *resp = nullptr;
  REQUIRE(DNS_RESOLVER_VALID(res));
  res_unref(res);
}

// Cancels all fetches and asks their contexts to stop, but does not wait: the contexts end later
// on their tasks, each holding a reference on the resolver. A second call does nothing.
void dns_resolver_shutdown(dns_resolver_t *res) {
  REQUIRE(DNS_RESOLVER_VALID(res));
  qel::lock_guard g(res->lock);
  if (res->exiting) return;
  res->exiting = true;
  // wantstop_locked removes contexts from both containers, so the loop works on a copy of the
  // pointers.
  std::vector<fctx *> all;
  for (auto &p : res->contexts) all.push_back(p.second);
  for (fctx *fc : res->unshared) all.push_back(fc);
  for (fctx *fc : all) {
    fc->res->lock.assert_held();  // one of this resolver's contexts
    for (dns_fetch_t *f : fc->fetches) send_fetchevent_locked(f, QEL_R_CANCELED);
    // The completions are already sent, so the list is emptied to keep fctx_done from sending to
    // these fetches again.
    fc->fetches.clear();
    wantstop_locked(fc);
  }
}

// The view's adb, for the view to hand over (the resolver then uses it).
void res_setadb(dns_resolver_t *res, dns_adb_t *adb) {
  if (res->adb != nullptr) dns_adb_detach(&res->adb);
  if (adb != nullptr) dns_adb_attach(adb, &res->adb);
}

dns_dispatch_t *dns_resolver_dispatchv4(dns_resolver_t *res) { return res->dispatchv4; }
dns_dispatch_t *dns_resolver_dispatchv6(dns_resolver_t *res) { return res->dispatchv6; }
dns_dispatchmgr_t *dns_resolver_dispatchmgr(dns_resolver_t *res) { return res->dispatchmgr; }

// ---- fetches ----

qel_result_t res_createfetch_depth(dns_resolver_t *res, const dns_name_t *name, dns_rdatatype_t type,
                                   unsigned int options, unsigned int depth, qel_task_t *task,
                                   qel_taskaction_t action, void *arg, dns_rdataset_t *rdataset,
                                   dns_fetch_t **fetchp);

namespace {

// The common path of the three public variants. It builds the completion event and the handle,
// answers from the bad cache if it can, and otherwise joins the context already working on the
// question or starts a new one. When it returns success, the action will get one event, and the
// caller must destroy the fetch after that. Any other result means no event is sent and *fetchp
// stays null.
qel_result_t createfetch(dns_resolver_t *res, const dns_name_t *name, dns_rdatatype_t type, const dns_name_t *domain,
                         dns_rdataset_t *nameservers, dns_forwarders_t *forwarders, const qel_sockaddr_t *client,
                         dns_messageid_t id, unsigned int options, unsigned int depth, bool for_client,
                         qel_task_t *task, qel_taskaction_t action, void *arg, dns_rdataset_t *rdataset,
                         dns_rdataset_t *sigrdataset, dns_fetch_t **fetchp) {
  REQUIRE(DNS_RESOLVER_VALID(res));
  REQUIRE(fetchp != nullptr && *fetchp == nullptr);
  REQUIRE(rdataset != nullptr && !dns_rdataset_isassociated(rdataset));
  REQUIRE(sigrdataset == nullptr || !dns_rdataset_isassociated(sigrdataset));
  // A delegation is a zone name together with its server set; one without the other is refused.
  REQUIRE((domain == nullptr) == (nameservers == nullptr));

  auto *ev = reinterpret_cast<dns_fetchevent_t *>(
      qel_event_allocate(res->mctx, res, DNS_EVENT_FETCHDONE, action, arg, sizeof(dns_fetchevent_t)));
  if (ev == nullptr) return QEL_R_NOMEMORY;
  // A cautious default that send_fetchevent_locked overwrites with the real outcome.
  ev->result = DNS_R_SERVFAIL;
  ev->qtype = type;
  ev->db = nullptr;
  ev->node = nullptr;
  ev->rdataset = rdataset;
  ev->sigrdataset = sigrdataset;
  dns_fixedname_init(&ev->foundname);
  RUNTIME_CHECK(dns_name_copy(name, dns_fixedname_name(&ev->foundname), nullptr) == QEL_R_SUCCESS);

  auto *fetch = qel_mem_new<dns_fetch_t>(res->mctx);
  fetch->magic = FETCH_MAGIC;
  fetch->res = res;
  fetch->ctx = nullptr;
  fetch->event = ev;
  fetch->task = nullptr;
  fetch->has_client = client != nullptr;
  if (client != nullptr) fetch->client = *client;
  fetch->id = id;
  fetch->logged_ctx = false;
  ev->fetch = fetch;
  // Undoes the two allocations. It does not release fetch->task, so once the task is attached a
  // caller must detach it first. No resolver reference has been taken at this point.
  auto fail = [&](qel_result_t r) {
    qel_event_t *e = &ev->ev;
    qel_event_free(&e);
    fetch->magic = 0;
    qel_mem_delete(res->mctx, fetch);
    return r;
  };

  qel::unique_lock g(res->lock);
  // Tested under the lock that dns_resolver_shutdown holds, so no context can be added after
  // shutdown has gone through the tables.
  if (res->exiting) return fail(QEL_R_SHUTTINGDOWN);
  qel_task_attach(task, &fetch->task);

  // A question that failed moments ago fails again at once (a fetch without
  // validation, a CD client's, still gets the data).
  auto bit = res->badcache.find(badkey(name, type));
  if (bit != res->badcache.end() && (options & DNS_FETCHOPT_NOVALIDATE) == 0) {
    qel_stdtime_t now;
    qel_stdtime_get(&now);
    // An entry made at time 1000 with 10 seconds to live expires at 1010: it still answers at 1009
    // and no longer at 1010.
    if (bit->second.expire > now) {
      fetch->logline = "fetch " + res_nametext(name) + "/" + res_typetext(type) + ": in the bad cache";
      send_fetchevent_locked(fetch, bit->second.result);
      // Taking this reference after sending is fine, because destroying the fetch needs the lock
      // held here before it can drop one.
      res->refs.fetch_add(1);
      *fetchp = fetch;
      return QEL_R_SUCCESS;
    }
    // Expired entries are dropped when their question is asked again; no timer sweeps them.
    res->badcache.erase(bit);
  }

  std::string key = fctxkey(name, type, options);
  bool shared = (options & DNS_FETCHOPT_UNSHARED) == 0;
  fctx *fc = nullptr;
  if (shared) {
    auto it = res->contexts.find(key);
    if (it != res->contexts.end()) fc = it->second;
  }
  if (fc != nullptr) {
    fc->res->lock.assert_held();  // one of this resolver's contexts
    // The same client address, port and message id mean a retransmission. The first request is
    // still waiting and will be answered, so this one is refused.
    if (client != nullptr)
      for (dns_fetch_t *f : fc->fetches)
        if (f->has_client && f->id == id && qel_sockaddr_equal(&f->client, client)) {
          qel_task_detach(&fetch->task);
          return fail(DNS_R_DUPLICATE);
        }
    // clients-per-query bounds the requests waiting on one question; the
    // library's own fetches (key and DS sets of a validation, name-server
    // addresses) always join, or every request waiting on them would fail.
    if (for_client && res->spillat > 0 && fc->nclients >= res->spillat) {
      fc->spilled = true;
      qel_task_detach(&fetch->task);
      return fail(DNS_R_DROP);
    }
  } else {
    fc = qel_mem_new<fctx>(res->mctx);
    fc->res = res;
    fc->res->lock.assert_held();  // res, held
    fc->key = key;
    fc->shared = shared;
    fc->qname.set(name);
    fc->type = type;
    fc->options = options;
    fc->depth = depth;
    dns_rdataset_init(&fc->rdataset);
    dns_rdataset_init(&fc->sigrdataset);
    // Forwarders take precedence over a delegation passed along with them. The root as domain
    // means the forwarders serve for names anywhere in the tree.
    if (forwarders != nullptr) {
      fc->forwarding = true;
      fc->fwdfirst = forwarders->fwdpolicy == dns_fwdpolicy_first;
      fc->forwarders = forwarders->addrs;
      fc->domain.set(dns_rootname);
    } else if (domain != nullptr) {
      // The caller's delegation, copied now: the caller gives its set back.
      fc->domain.set(domain);
      fc->nsnames = res_nsnames(nameservers);
    }
    // The hash ignores case, so a name goes to the same task whatever its spelling. A hash of 10
    // with 4 tasks picks task 2.
    qel_task_attach(res->tasks[dns_name_hash(name, false) % res->tasks.size()], &fc->task);
    // The context's reference on the resolver, dropped by free_fctx.
    res->refs.fetch_add(1);
    if (shared)
      res->contexts.emplace(key, fc);
    else
      res->unshared.push_back(fc);
    fc->refs = 1;  // the start event
    qel_event_t *sev = qel_event_allocate(res->mctx, res, kEventStart, start_action, fc, sizeof(qel_event_t));
    RUNTIME_CHECK(sev != nullptr);
    // The event may run on another thread at once, but start_action first takes the lock through
    // fctx_stopwanted. It therefore waits until the fetch below has joined.
    qel_task_send(fc->task, &sev);
  }
  fetch->ctx = fc;
  fc->fetches.push_back(fetch);
  if (for_client) ++fc->nclients;
  res->refs.fetch_add(1);  // the fetch
  *fetchp = fetch;
  return QEL_R_SUCCESS;
}

}  // namespace

// The variant for requests from clients: these count towards clients-per-query and are checked for
// retransmissions when an address is given.
qel_result_t dns_resolver_createfetch2(dns_resolver_t *res, const dns_name_t *name, dns_rdatatype_t type,
                                       const dns_name_t *domain, dns_rdataset_t *nameservers,
                                       dns_forwarders_t *forwarders, const qel_sockaddr_t *client,
                                       dns_messageid_t id, unsigned int options, qel_task_t *task,
                                       qel_taskaction_t action, void *arg, dns_rdataset_t *rdataset,
                                       dns_rdataset_t *sigrdataset, dns_fetch_t **fetchp) {
  return createfetch(res, name, type, domain, nameservers, forwarders, client, id, options, 0, true, task, action,
                     arg, rdataset, sigrdataset, fetchp);
}

qel_result_t dns_resolver_createfetch(dns_resolver_t *res, const dns_name_t *name, dns_rdatatype_t type,
                                      const dns_name_t *domain, dns_rdataset_t *nameservers,
                                      dns_forwarders_t *forwarders, unsigned int options, qel_task_t *task,
                                      qel_taskaction_t action, void *arg, dns_rdataset_t *rdataset,
                                      dns_rdataset_t *sigrdataset, dns_fetch_t **fetchp) {
  return createfetch(res, name, type, domain, nameservers, forwarders, nullptr, 0, options, 0, false, task, action,
                     arg, rdataset, sigrdataset, fetchp);
}

// For fetches the resolver needs for its own work. The depth is stored in a newly started context;
// when the fetch joins an existing one, that context keeps its own depth.
qel_result_t res_createfetch_depth(dns_resolver_t *res, const dns_name_t *name, dns_rdatatype_t type,
                                   unsigned int options, unsigned int depth, qel_task_t *task,
                                   qel_taskaction_t action, void *arg, dns_rdataset_t *rdataset,
                                   dns_fetch_t **fetchp) {
  return createfetch(res, name, type, nullptr, nullptr, nullptr, nullptr, 0, options, depth, false, task, action,
                     arg, rdataset, nullptr, fetchp);
}

// The completion still arrives, with QEL_R_CANCELED unless another result was sent first. The
// caller has to wait for it before destroying the fetch.
void dns_resolver_cancelfetch(dns_fetch_t *fetch) {
  REQUIRE(fetch != nullptr && fetch->magic == FETCH_MAGIC);
  dns_resolver_t *res = fetch->res;
  qel::lock_guard g(res->lock);
  fctx *fc = fetch->ctx;
  if (fc == nullptr) return;  // its completion is already on its way
  fc->res->lock.assert_held();  // the fetch's resolver
  fc->fetches.erase(std::remove(fc->fetches.begin(), fc->fetches.end(), fetch), fc->fetches.end());
  send_fetchevent_locked(fetch, QEL_R_CANCELED);
  // Other fetches may still want the answer, so the work stops only when the last one leaves.
  if (fc->fetches.empty()) wantstop_locked(fc);
}

void dns_resolver_destroyfetch(dns_fetch_t **fetchp) {
  dns_fetch_t *fetch = *fetchp;
  *fetchp = nullptr;
  REQUIRE(fetch != nullptr && fetch->magic == FETCH_MAGIC);
  dns_resolver_t *res = fetch->res;
  {
    qel::lock_guard g(res->lock);
    // Only after the completion was sent (and so received).
    INSIST(fetch->ctx == nullptr && fetch->event == nullptr);
  }
  fetch->magic = 0;
  qel_mem_delete(res->mctx, fetch);
  // After the lock's scope has closed, because this may free the resolver together with its lock.
  res_unref(res);
}

void dns_resolver_logfetch(dns_fetch_t *fetch, qel_log_t *lctx, qel_logcategory_t *category, qel_logmodule_t *module,
                           int level, bool duplicateok) {
  REQUIRE(fetch != nullptr && fetch->magic == FETCH_MAGIC);
  // A fetch that was cancelled has no line and logs nothing. The line is written before the
  // completion is sent and not changed afterwards, so the receiver can read it without the lock.
  if (lctx == nullptr || fetch->logline.empty()) return;
  {
    qel::lock_guard g(fetch->res->lock);
    if (fetch->logged_ctx && !duplicateok) return;
    fetch->logged_ctx = true;
  }
  qel_log_write(lctx, category, module, level, "%s", fetch->logline.c_str());
}

// ---- completion ----

bool fctx_stopwanted(fctx *fc) {
  qel::lock_guard g(fc->res->lock);
  return fc->wantstop;
}

// Completes the context once: the first call sends the result to each waiting fetch, and later
// calls only reach fctx_stopwork. Must be called without res->lock. The caller needs a reference
// on the context, since it is still used after the events are sent.
void fctx_done(fctx *fc, qel_result_t result) {
  dns_resolver_t *res = fc->res;
  qel_time_t now;
  RUNTIME_CHECK(qel_time_now(&now) == QEL_R_SUCCESS);
  std::uint64_t us = qel_time_microdiff(&now, &fc->start);
  char line[2 * DNS_NAME_FORMATSIZE + 256];
  // The time is split into seconds and milliseconds: 1234567 microseconds gives 1 and 234, printed
  // as 1.234 s.
  std::snprintf(line, sizeof(line),
                "fetch %s/%s: %s, %u.%03u s, %u queries, %u time-outs, %u lame, %u bad replies, %u referrals, "
                "last server %s",
                res_nametext(fc->qname.n).c_str(), res_typetext(fc->type).c_str(), qel_result_totext(result),
                static_cast<unsigned int>(us / 1000000), static_cast<unsigned int>((us / 1000) % 1000),
                fc->nqueries, fc->ntimeouts, fc->nlame, fc->nbad, fc->nreferrals,
                fc->lastserver.empty() ? "none" : fc->lastserver.c_str());
  bool withdata = positive_or_negative(result);
  {
    qel::lock_guard g(res->lock);
    fc->res->lock.assert_held();  // the same lock
    if (!fc->completed) {
      fc->completed = true;
      // Unlinked under the same lock as the sending, so no fetch can join after the list has been
      // served and be left waiting.
      unlink_locked(fc);
      bool first = true;
      for (dns_fetch_t *f : fc->fetches) {
        dns_fetchevent_t *ev = f->event;
        f->logline = line;
        f->logged_ctx = !first;  // one line per context unless duplicates are asked for
        first = false;
        if (withdata && fc->db != nullptr) {
          // Each event gets its own references and clones, so the receivers can release them
          // independently and after the context is gone.
          dns_db_attach(fc->db, &ev->db);
          if (fc->node != nullptr) dns_db_attachnode(fc->db, fc->node, &ev->node);
          RUNTIME_CHECK(dns_name_copy(fc->foundname.n, dns_fixedname_name(&ev->foundname), nullptr) ==
                        QEL_R_SUCCESS);
          if (dns_rdataset_isassociated(&fc->rdataset)) dns_rdataset_clone(&fc->rdataset, ev->rdataset);
          if (ev->sigrdataset != nullptr && dns_rdataset_isassociated(&fc->sigrdataset))
            dns_rdataset_clone(&fc->sigrdataset, ev->sigrdataset);
        }
        send_fetchevent_locked(f, result);
      }
      fc->fetches.clear();
      // The clients-per-query limit follows what happens to busy questions.
      if (fc->spilled && res->spillatmin > 0) {
        if (withdata && res->spillat < res->spillatmax)
          ++res->spillat;
        else if (result == QEL_R_TIMEDOUT && res->spillat > res->spillatmin)
          --res->spillat;
      }
    }
  }
  fctx_stopwork(fc);
}

// Drops one reference; the caller must not touch the context afterwards.
void fctx_unref(fctx *fc) {
  bool last;
  {
    qel::lock_guard g(fc->res->lock);
    INSIST(fc->refs > 0);
    last = --fc->refs == 0;
    if (last) unlink_locked(fc);
  }
  // Outside the lock, because free_fctx may drop the last reference on the resolver, and
  // free_resolver takes that lock itself.
  if (last) free_fctx(fc);
}

// Replaces an earlier entry for the same name and type, so a repeated failure starts the time
// afresh.
void res_addbadcache(dns_resolver_t *res, const dns_name_t *name, dns_rdatatype_t type, qel_result_t result) {
  qel_stdtime_t now;
  qel_stdtime_get(&now);
  qel::lock_guard g(res->lock);
  unsigned int ttl = result == DNS_R_SERVFAIL ? kBadCacheTTL : kBogusTTL;
  res->badcache[badkey(name, type)] = dns_resolver::badentry{res_name(name), type, now + ttl, result};
}

void dns_resolver_printbadcache(dns_resolver_t *res, FILE *fp) {
  REQUIRE(DNS_RESOLVER_VALID(res));
  qel_stdtime_t now;
  qel_stdtime_get(&now);
  qel::lock_guard g(res->lock);
  std::fputs(";\n; Bad cache\n;\n", fp);
  for (auto &p : res->badcache) {
    // Expired entries are skipped but left in place, which also keeps the subtraction below from
    // wrapping.
    if (p.second.expire <= now) continue;
    std::fprintf(fp, "; %s/%s [ttl %u]\n", res_nametext(p.second.name.n).c_str(),
                 res_typetext(p.second.type).c_str(), p.second.expire - now);
  }
}

// Null empties the cache. Otherwise the entries of all types at exactly this name go, while names
// below it stay.
void dns_resolver_flushbadcache(dns_resolver_t *res, const dns_name_t *name) {
  qel::lock_guard g(res->lock);
  if (name == nullptr) {
    res->badcache.clear();
    return;
  }
  for (auto it = res->badcache.begin(); it != res->badcache.end();)
    if (dns_name_equal(it->second.name.n, name))
      it = res->badcache.erase(it);
    else
      ++it;
}

// ---- settings ----

void dns_resolver_setlamettl(dns_resolver_t *res, unsigned int lame_ttl) { res->lame_ttl = std::min(lame_ttl, 1800u); }
// Gives the value after the setter's cap: 7200 set reads back as 1800.
unsigned int dns_resolver_getlamettl(dns_resolver_t *res) { return res->lame_ttl; }

// Zero selects the default of 10 seconds, and larger values are cut to 30, so 45 becomes 30.
void dns_resolver_settimeout(dns_resolver_t *res, unsigned int seconds) {
  if (seconds == 0) seconds = 10;
  res->timeout = std::min(seconds, 30u);
}
unsigned int dns_resolver_gettimeout(dns_resolver_t *res) { return res->timeout; }

void dns_resolver_setzeronosoattl(dns_resolver_t *res, bool state) { res->zero_no_soa_ttl = state; }
bool dns_resolver_getzeronosoattl(dns_resolver_t *res) { return res->zero_no_soa_ttl; }

// Held between 512, the classic DNS limit for UDP, and 4096: a setting of 0 gives 512, and 65535
// gives 4096.
void dns_resolver_setudpsize(dns_resolver_t *res, std::uint16_t udpsize) {
  res->udpsize = std::clamp<std::uint16_t>(udpsize, 512, 4096);
}
std::uint16_t dns_resolver_getudpsize(dns_resolver_t *res) { return res->udpsize; }

// The working limit restarts at the minimum and moves within the range in fctx_done. A maximum
// below the minimum is raised to it, so 100 and 50 give 100 and 100. A minimum of 0 means no
// limit.
void dns_resolver_setclientsperquery(dns_resolver_t *res, std::uint32_t min, std::uint32_t max) {
  qel::lock_guard g(res->lock);
  res->spillatmin = res->spillat = min;
  res->spillatmax = std::max(max, min);
}

void dns_resolver_getclientsperquery(dns_resolver_t *res, std::uint32_t *cur, std::uint32_t *min,
                                     std::uint32_t *max) {
  qel::lock_guard g(res->lock);
  if (cur != nullptr) *cur = res->spillat;
  if (min != nullptr) *min = res->spillatmin;
  if (max != nullptr) *max = res->spillatmax;
}

qel_result_t dns_resolver_addalternate(dns_resolver_t *res, const qel_sockaddr_t *alt, const dns_name_t *name,
                                       in_port_t port) {
  REQUIRE(DNS_RESOLVER_VALID(res));
  // Exactly one of address and name must be given; byname records which one is valid.
  REQUIRE((alt == nullptr) != (name == nullptr));
  res_alternate a;
  a.byname = name != nullptr;
  if (alt != nullptr) a.addr = *alt;
  if (name != nullptr) a.name.set(name);
  a.port = port;
  res->alternates.push_back(a);
  return QEL_R_SUCCESS;
}

void dns_resolver_reset_algorithms(dns_resolver_t *res) { res->disabled_algs.clear(); }

qel_result_t dns_resolver_disable_algorithm(dns_resolver_t *res, const dns_name_t *name, unsigned int alg) {
  REQUIRE(DNS_RESOLVER_VALID(res));
  // DNSSEC algorithm numbers are one byte, so 255 is the highest accepted and 256 is refused.
  if (alg > 255) return QEL_R_RANGE;
  auto &v = res->disabled_algs[adb_namekey(name)];
  if (std::find(v.begin(), v.end(), alg) == v.end()) v.push_back(alg);
  return QEL_R_SUCCESS;
}

bool dns_resolver_algorithm_supported(dns_resolver_t *res, const dns_name_t *name, unsigned int alg) {
  REQUIRE(DNS_RESOLVER_VALID(res));
  // RSAMD5 is refused whatever the crypto library offers and whatever the settings say.
  if (alg == DST_ALG_RSAMD5 || !dst_algorithm_supported(alg)) return false;
  // Disabled at the name or any name above it.
  bool disabled = false;
  deepest_first(name, [&](const std::string &key) {
    auto it = res->disabled_algs.find(key);
    disabled = it != res->disabled_algs.end() && std::find(it->second.begin(), it->second.end(), alg) != it->second.end();
    return disabled;
  });
  return !disabled;
}

void dns_resolver_resetmustbesecure(dns_resolver_t *res) { res->mustbesecure.clear(); }

qel_result_t dns_resolver_setmustbesecure(dns_resolver_t *res, const dns_name_t *name, bool value) {
  REQUIRE(DNS_RESOLVER_VALID(res));
  res->mustbesecure[adb_namekey(name)] = value;
  return QEL_R_SUCCESS;
}

bool dns_resolver_getmustbesecure(dns_resolver_t *res, const dns_name_t *name) {
  REQUIRE(DNS_RESOLVER_VALID(res));
  // The deepest entry at or above the name decides.
  bool value = false;
  deepest_first(name, [&](const std::string &key) {
    auto it = res->mustbesecure.find(key);
    if (it == res->mustbesecure.end()) return false;
    value = it->second;
    return true;
  });
  return value;
}

void dns_resolver_setvalidator(dns_resolver_t *res, const dns_validatormethods_t *methods, void *arg) {
  REQUIRE(DNS_RESOLVER_VALID(res));
  res->vmethods = methods;
  res->varg = arg;
}

// Maps the trust that data had on arrival to the trust it is stored with. The comparisons rely on
// the order of dns_trust_t, in which values from dns_trust_answer up are answer data.
dns_trust_t dns_resolver_trust(dns_trust_t base, dns_valoutcome_t outcome, bool covered_unvalidated) {
  // Only what the validator checked becomes secure: addresses and glue that came beside it
  // stay unvalidated, so a validating request checks them before use.
  if (outcome == dns_valoutcome_secure) {
    if (base >= dns_trust_answer) return dns_trust_secure;
    return base == dns_trust_glue ? base : dns_trust_t{dns_trust_pending_additional};
  }
  // Data that should have been validated but was not is kept as pending, split by whether it was
  // answer data or came beside it. Any other combination keeps its trust.
  if (covered_unvalidated && outcome == dns_valoutcome_none)
    return base >= dns_trust_answer ? dns_trust_pending_answer : dns_trust_pending_additional;
  return base;
}

// ---- the view's resolver ----

qel_result_t dns_view_createresolver(dns_view_t *view, qel_taskmgr_t *taskmgr, unsigned int ntasks, unsigned int ndisp,
                                     qel_socketmgr_t *socketmgr, qel_timermgr_t *timermgr, unsigned int options,
                                     dns_dispatchmgr_t *dispatchmgr, dns_dispatch_t *dispatchv4,
                                     dns_dispatch_t *dispatchv6) {
  REQUIRE(DNS_VIEW_VALID(view));
  // Both must be absent, since they are created and installed as a pair.
  REQUIRE(dns_view_resolver(view) == nullptr && dns_view_adb(view) == nullptr);
  dns_resolver_t *res = nullptr;
  qel_result_t r = dns_resolver_create(view, taskmgr, ntasks, ndisp, socketmgr, timermgr, options, dispatchmgr,
                                       dispatchv4, dispatchv6, &res);
  if (r != QEL_R_SUCCESS) return r;
  dns_adb_t *adb = nullptr;
  r = dns_adb_create(view->mctx, view, timermgr, taskmgr, &adb);
  if (r != QEL_R_SUCCESS) {
    // The view does not point at the resolver yet, so dropping the one reference is all the
    // cleanup needed.
    dns_resolver_detach(&res);
    return r;
  }
  res_setadb(res, adb);
  adb_setresolver(adb, res);
  dns_resolver_setvalidator(res, &dns_validator_resolvermethods, nullptr);
  qel::lock_guard g(view->lock);
  // Published only now that the two are connected and the validator is set, so a reader under the
  // lock never sees one half ready. The view takes over both creation references; res_viewshutdown
  // gives them back.
  view->resolver = res;
  view->adb = adb;
  return QEL_R_SUCCESS;
}

void res_viewshutdown(dns_view_t *view) {
  // Zones read both through their weak references: cleared under the lock.
  dns_resolver_t *res = nullptr;
  dns_adb_t *adb = nullptr;
  {
    qel::lock_guard g(view->lock);
    // Swapping with null makes this thread the only one to release them, and a second call finds
    // nothing to do.
    std::swap(res, view->resolver);
    std::swap(adb, view->adb);
  }
  // Both are shut down before either is detached, because the resolver and the adb use each other
  // while their work winds down.
  if (res != nullptr) dns_resolver_shutdown(res);
  if (adb != nullptr) dns_adb_shutdown(adb);
  if (res != nullptr) dns_resolver_detach(&res);
  if (adb != nullptr) dns_adb_detach(&adb);
}
