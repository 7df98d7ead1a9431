// The validator in the resolver: each response a validating fetch would
// cache is judged here before anything of it is cached. The chain's DNSKEY
// and DS sets come from fetches of the same resolver without validation (so
// they arrive pending), are validated by the validator itself, and are
// raised to secure in the cache, so that later validations take them as
// checked.
#include "resolver_p.h"

#include <dns/cache.h>
#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/ncache.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/resolver.h>
#include <dns/result.h>
#include <dns/validator.h>
#include <dns/view.h>
#include <qel/assertions.h>
#include <qel/event.h>
#include <qel/stats.h>
#include <qel/stdtime.h>
#include <qel/task.h>

#include <list>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

// Resolver counters of the view.
constexpr qel_statscounter_t kValAttempt = 17, kValOk = 18, kValNegOk = 19, kValFail = 20;

struct job;

// One sub-fetch and what it gave, in the validator's terms.
struct subfetch {
  // Back pointer for fetch_done, whose event argument is the subfetch and not the job.
  job *owner = nullptr;
  dns_fetch_t *fetch = nullptr;
  bool done = false;
  dns_fixedname_t name;
  dns_rdataset_t rdataset, sigrdataset;
  std::list<dns_rdataset_t> sets;  // the proof sets of a negative answer (bound to the cache)
  std::vector<dns_valset_t> answer, authority;
  // Lists hold sets and owners because authority keeps pointers to their elements, and a list does
  // not move elements as it grows.
  std::list<dns_fixedname_t> owners;
  // Points into answer or authority above, so it is good for as long as this subfetch lives and
  // those vectors stay unchanged.
  dns_valanswer_t result{};
  dns_db_t *db = nullptr;  // where a positive answer is cached
  dns_dbnode_t *node = nullptr;
  bool wassecure = false;  // cached as secure already: nothing to store back
  subfetch() {
    dns_rdataset_init(&rdataset);
    dns_rdataset_init(&sigrdataset);
  }
  ~subfetch() {
    // The node goes first: detaching it needs the db pointer, which the next line clears.
    if (node != nullptr) dns_db_detachnode(db, &node);
    if (db != nullptr) dns_db_detach(&db);
    for (auto &s : sets)
      if (dns_rdataset_isassociated(&s)) dns_rdataset_disassociate(&s);
    if (dns_rdataset_isassociated(&rdataset)) dns_rdataset_disassociate(&rdataset);
    if (dns_rdataset_isassociated(&sigrdataset)) dns_rdataset_disassociate(&sigrdataset);
  }
};

// State of one validation, from start to done_event, which deletes it. outstanding counts fetches
// whose event has not run yet; the job must outlive them, since their events carry pointers into
// fetches. finished means the outcome is fixed, though events may still be due.
struct job {
  dns_valrequest_t *req = nullptr;
  dns_validator_t *val = nullptr;
  std::map<std::string, std::unique_ptr<subfetch>> fetches;
  unsigned int outstanding = 0;
  bool canceled = false, finished = false;
  dns_valoutcome_t outcome = dns_valoutcome_none;
  qel_result_t result = QEL_R_SUCCESS;

  ~job() {
    // The destructor body runs before the members are destroyed, so the validator goes while the
    // sets handed to it by fetch still exist.
    if (val != nullptr) dns_validator_destroy(&val);
  }
};

// The type goes in front of the name, so DNSKEY (48) and DS (43) at one name get separate entries,
// starting "48/" and "43/".
std::string fetchkey(const dns_name_t *name, dns_rdatatype_t type) {
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(name, buf, sizeof(buf));
  return std::to_string(type) + "/" + buf;
}

// The negative entry's NSEC and NSEC3 sets, each with its signatures.
void negative_sets(subfetch *f) {
  dns_rdataset_t *nc = &f->rdataset;
  // Collected in a first pass because an RRSIG may come after the set it covers; pairing them
  // needs the whole list.
  std::vector<std::pair<const dns_name_t *, dns_rdataset_t *>> all;
  for (qel_result_t r = dns_rdataset_first(nc); r == QEL_R_SUCCESS; r = dns_rdataset_next(nc)) {
    dns_name_t *owner = dns_fixedname_initname(&f->owners.emplace_back());
    dns_rdataset_t *set = &f->sets.emplace_back();
    dns_rdataset_init(set);
    dns_name_t found;
    dns_name_init(&found, nullptr);
    // found has no storage of its own, so the owner name is copied into f->owners, where it stays
    // for authority to point at.
    dns_ncache_current(nc, &found, set);
    (void)dns_name_copy(&found, owner, nullptr);
    all.emplace_back(owner, set);
  }
  for (auto &[owner, set] : all) {
    if (set->type != dns_rdatatype_nsec && set->type != dns_rdatatype_nsec3) continue;
    // Signatures match on both the covered type and the owner, since one proof can hold NSEC sets
    // at several names. With no match sigs stays null and the set is passed on unsigned.
    dns_rdataset_t *sigs = nullptr;
    for (auto &[o2, s2] : all)
      if (s2->type == dns_rdatatype_rrsig && s2->covers == set->type && dns_name_equal(o2, owner)) sigs = s2;
    f->authority.push_back({owner, set, sigs});
  }
}

void finish(job *j);
void post(job *j);

// What the cache or a fetch gave for the sub-fetch, in the validator's terms.
void take(subfetch *f, qel_result_t r) {
  f->done = true;
  const dns_name_t *name = dns_fixedname_name(&f->name);
  // Three cases: a bound set is a positive answer, a negative cache entry becomes NXDOMAIN or
  // NXRRSET with its proof sets, and the rest carries the error. Success without a bound set turns
  // into SERVFAIL, so the validator never sees success with no data.
  if (r == QEL_R_SUCCESS && dns_rdataset_isassociated(&f->rdataset)) {
    // Read now, before the validator sees the set: finish compares this with the trust found later
    // to tell which sets the validation itself raised.
    f->wassecure = f->rdataset.trust == dns_trust_secure;
    f->answer.push_back({name, &f->rdataset, dns_rdataset_isassociated(&f->sigrdataset) ? &f->sigrdataset : nullptr});
    f->result = {QEL_R_SUCCESS, f->answer.data(), 1, nullptr, 0};
  } else if ((r == DNS_R_NCACHENXDOMAIN || r == DNS_R_NCACHENXRRSET) && dns_rdataset_isassociated(&f->rdataset)) {
    negative_sets(f);
    f->result = {r == DNS_R_NCACHENXDOMAIN ? DNS_R_NXDOMAIN : DNS_R_NXRRSET, nullptr, 0, f->authority.data(),
                 static_cast<unsigned int>(f->authority.size())};
  } else {
    f->result = {r == QEL_R_SUCCESS ? DNS_R_SERVFAIL : r, nullptr, 0, nullptr, 0};
  }
}

// The view's cache may hold the set already (pending or secure): then no
// query is sent for it.
bool from_cache(job *j, subfetch *f, dns_rdatatype_t type) {
  dns_view_t *view = j->req->view;
  if (view->cache == nullptr) return false;
  dns_cache_attachdb(view->cache, &f->db);
  if (f->db == nullptr) return false;
  qel_result_t r = dns_db_find(f->db, dns_fixedname_name(&f->name), nullptr, type, DNS_DBFIND_PENDINGOK, 0,
                               &f->node, nullptr, &f->rdataset, &f->sigrdataset);
  if (r == QEL_R_SUCCESS || r == DNS_R_NCACHENXDOMAIN || r == DNS_R_NCACHENXRRSET) {
    take(f, r);
    return true;
  }
  // A find that gave no usable answer may still have bound the sets, the node and the database.
  // They are released because the same sets are next handed to the resolver's fetch, and
  // fetch_done overwrites db and node without detaching.
  if (dns_rdataset_isassociated(&f->rdataset)) dns_rdataset_disassociate(&f->rdataset);
  if (dns_rdataset_isassociated(&f->sigrdataset)) dns_rdataset_disassociate(&f->sigrdataset);
  if (f->node != nullptr) dns_db_detachnode(f->db, &f->node);
  dns_db_detach(&f->db);
  return false;
}

void fetch_done(qel_task_t *, qel_event_t *event) {
  auto *fev = reinterpret_cast<dns_fetchevent_t *>(event);
  auto *f = static_cast<subfetch *>(event->ev_arg);
  job *j = f->owner;
  j->outstanding--;
  qel_result_t r = fev->result;
  // Taking over the event's references and clearing its pointers leaves the subfetch as the one
  // that detaches them, in its destructor.
  f->db = fev->db;  // kept: a set validated here is raised to secure in the cache
  f->node = fev->node;
  fev->db = nullptr;
  fev->node = nullptr;
  dns_resolver_destroyfetch(&f->fetch);
  qel_event_free(&event);
  take(f, r);
  // The outcome is already fixed, so this event just counts down. If a validation fails with two
  // fetches open, the first event takes outstanding from 2 to 1 and calls finish, which cancels
  // the other; that one's event brings it to 0 and posts here.
  if (j->finished) {
    if (j->outstanding == 0) post(j);
    return;
  }
  if (j->canceled) {
    if (j->outstanding == 0) finish(j);
    return;
  }
  qel_result_t vr = dns_validator_run(j->val);
  // Waiting makes sense only while an event is still due. With none outstanding nothing would run
  // the validator again, so the job is finished instead.
  if (vr == DNS_R_WAIT && j->outstanding > 0) return;
  finish(j);
}

// The validator's source of chain sets. It answers from the job's own fetches, then the cache,
// then starts a fetch and returns DNS_R_WAIT; fetch_done runs the validator again, which asks once
// more and finds the stored result.
qel_result_t fetch(void *arg, const dns_name_t *name, dns_rdatatype_t type, dns_valanswer_t *answer) {
  auto *j = static_cast<job *>(arg);
  std::string key = fetchkey(name, type);
  auto it = j->fetches.find(key);
  if (it != j->fetches.end()) {
    // A second request for a set already on its way waits for the same fetch.
    if (!it->second->done) return DNS_R_WAIT;
    *answer = it->second->result;
    return QEL_R_SUCCESS;
  }
  // After a cancel, results already in hand are still served, but no new work begins.
  if (j->canceled) return QEL_R_CANCELED;
  auto f = std::make_unique<subfetch>();
  f->owner = j;
  (void)dns_name_copy(name, dns_fixedname_initname(&f->name), nullptr);
  if (from_cache(j, f.get(), type)) {
    *answer = f->result;
    j->fetches[key] = std::move(f);
    return QEL_R_SUCCESS;
  }
  // The resolver gets raw pointers into f. Moving the unique_ptr into the map below leaves the
  // object where it is, so they stay valid. If the fetch cannot be started, f is freed on return
  // and no entry is left behind.
  qel_result_t r = dns_resolver_createfetch(j->req->res, dns_fixedname_name(&f->name), type, nullptr, nullptr,
                                            nullptr, DNS_FETCHOPT_NOVALIDATE, j->req->task, fetch_done, f.get(),
                                            &f->rdataset, &f->sigrdataset, &f->fetch);
  if (r != QEL_R_SUCCESS) return r;
  j->outstanding++;
  j->fetches[key] = std::move(f);
  return DNS_R_WAIT;
}

bool algorithm_supported(void *arg, const dns_name_t *name, unsigned int alg) {
  return dns_resolver_algorithm_supported(static_cast<job *>(arg)->req->res, name, alg);
}

bool mustbesecure(void *arg, const dns_name_t *name) {
  return dns_resolver_getmustbesecure(static_cast<job *>(arg)->req->res, name);
}

void done_event(qel_task_t *, qel_event_t *event) {
  auto *j = static_cast<job *>(event->ev_arg);
  qel_event_free(&event);
  // Everything needed from the job is copied out before it is deleted, and req drops its pointer
  // before done is called, so a cancel made from done finds null and returns.
  dns_valrequest_t *req = j->req;
  dns_valoutcome_t outcome = j->outcome;
  qel_result_t result = j->result;
  req->validator_private = nullptr;
  delete j;
  req->done(req, outcome, result);
}

// Reports once, from an event of its own so that done never runs inside
// the resolver's call to start or cancel, and only once no sub-fetch of the
// job is left.
void post(job *j) {
  qel_event_t *ev = qel_event_allocate(j->req->view->mctx, j, DNS_EVENT_VALIDATORDONE, done_event, j,
                                       sizeof(qel_event_t));
  // Without this event done would never be called and the job never freed, so there is no error
  // path here.
  RUNTIME_CHECK(ev != nullptr);
  // done_event deletes the job, so callers return after post without touching it.
  qel_task_send(j->req->task, &ev);
}

// The outcome, decided once.
void finish(job *j) {
  if (j->finished) return;
  j->finished = true;
  // Key and DS sets the validation proved secure go back to the cache as such.
  for (auto &[k, f] : j->fetches) {
    // Skipped are fetches without a database node or bound set, sets that did not end up secure,
    // and those that were secure when taken.
    if (f->db == nullptr || f->node == nullptr || !dns_rdataset_isassociated(&f->rdataset) ||
        f->rdataset.trust != dns_trust_secure || f->wassecure)
      continue;
    (void)dns_db_addrdataset(f->db, f->node, nullptr, 0, &f->rdataset, 0, nullptr);
    if (dns_rdataset_isassociated(&f->sigrdataset))
      (void)dns_db_addrdataset(f->db, f->node, nullptr, 0, &f->sigrdataset, 0, nullptr);
  }
  // A canceled job reports no verdict and adds nothing to the counters, but sets proved secure
  // before the cancel have been stored above.
  if (j->canceled) {
    j->outcome = dns_valoutcome_none;
    j->result = QEL_R_CANCELED;
  } else {
    switch (dns_validator_status(j->val)) {
      case dns_valstatus_secure:
        j->outcome = dns_valoutcome_secure;
        j->result = QEL_R_SUCCESS;
        break;
      case dns_valstatus_insecure:
        j->outcome = dns_valoutcome_insecure;
        j->result = QEL_R_SUCCESS;
        break;
      default:
        j->outcome = dns_valoutcome_bogus;
        // The status says only that validation did not succeed; the validator is run again for the
        // result code that says why.
        j->result = dns_validator_run(j->val);
        if (j->result == DNS_R_WAIT) j->result = DNS_R_BROKENCHAIN;  // a sub-fetch could not be started
        break;
    }
    if (qel_stats_t *stats = j->req->view->resolver_stats) {
      const dns_valcounters_t *c = dns_validator_counters(j->val);
      for (unsigned int i = 0; i < c->attempts; i++) qel_stats_increment(stats, kValAttempt);
      for (unsigned int i = 0; i < c->ok; i++) qel_stats_increment(stats, kValOk);
      for (unsigned int i = 0; i < c->negok; i++) qel_stats_increment(stats, kValNegOk);
      for (unsigned int i = 0; i < c->fail; i++) qel_stats_increment(stats, kValFail);
    }
  }
  // With fetches still open the post is left to fetch_done, when the last canceled one reports.
  if (j->outstanding == 0) {
    post(j);
    return;
  }
  for (auto &[k, f] : j->fetches)
    if (!f->done && f->fetch != nullptr) dns_resolver_cancelfetch(f->fetch);
}

// With lookaside configured, every name counts as covered; otherwise the name must lie under a
// secure root in the key table. A failed lookup counts as not covered.
bool covers(void *, dns_view_t *view, const dns_name_t *name) {
  if (!view->dnssec_validation) return false;
  if (view->lookaside != nullptr) return true;
  bool secure = false;
  return view->secroots != nullptr && dns_keytable_issecuredomain(view->secroots, name, &secure) == QEL_R_SUCCESS &&
         secure;
}

qel_result_t start(void *, dns_valrequest_t *req) {
  job *j = nullptr;
  try {
    j = new job;
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  // Set before the validator is created, because the callbacks below reach the resolver and view
  // through j->req.
  j->req = req;
  dns_view_t *view = req->view;
  dns_valsettings_t s{};
  s.mctx = view->mctx;
  s.secroots = view->secroots;
  s.lookaside = view->lookaside;
  qel_stdtime_get(&s.now);
  s.accept_expired = view->accept_expired;
  s.max_rsa_exponent = view->max_rsa_exponent_bits;
  s.trust_secure = true;
  s.algorithm_supported = algorithm_supported;
  s.mustbesecure = mustbesecure;
  s.arg = j;
  s.fetch = fetch;
  s.fetcharg = j;
  s.keycache = req->res->keycache;
  // Response kinds not listed in the switch are validated as positive answers.
  qel_result_t kind = QEL_R_SUCCESS;
  switch (req->kind) {
    case dns_respkind_nxdomain:
      kind = DNS_R_NXDOMAIN;
      break;
    case dns_respkind_nodata:
      kind = DNS_R_NXRRSET;
      break;
    case dns_respkind_referral:
      kind = DNS_R_DELEGATION;
      break;
    default:
      break;
  }
  qel_result_t r = dns_validator_createfrommessage(&s, req->qname, req->qtype, kind, req->message, &j->val);
  // An error returned from start means done will not be called; once success is returned, the
  // result comes through done.
  if (r != QEL_R_SUCCESS) {
    delete j;
    return r;
  }
  req->validator_private = j;
  r = dns_validator_run(j->val);
  // If the cache supplied the whole chain, the verdict is ready here; finish still reports it by
  // event, after start has returned or from the task.
  if (r != DNS_R_WAIT || j->outstanding == 0) finish(j);
  return QEL_R_SUCCESS;
}

void cancel(void *, dns_valrequest_t *req) {
  auto *j = static_cast<job *>(req->validator_private);
  // Once finished, the verdict stands and is still reported; a repeated cancel does nothing.
  if (j == nullptr || j->finished || j->canceled) return;
  j->canceled = true;
  // Canceling does not drop the job: its open fetches still send their events, and the last one
  // leads to finish and then to done with QEL_R_CANCELED.
  for (auto &[k, f] : j->fetches)
    if (!f->done && f->fetch != nullptr) dns_resolver_cancelfetch(f->fetch);
  if (j->outstanding == 0) finish(j);
}

}  // namespace

const dns_validatormethods_t dns_validator_resolvermethods = {covers, start, cancel};
