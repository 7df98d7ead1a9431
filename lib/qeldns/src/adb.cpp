// The address database. One lock guards the tables: finds are made when a
// fetch needs servers, not per cached answer, so the lock is not on the
// query path. Events are posted, never run inside a call.
#include "adb_p.h"

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/view.h>
#include <qel/assertions.h>
#include <qel/list.h>
#include <qel/random.h>
#include <qel/stdtime.h>
#include <qel/task.h>
#include <qel/thread_annotations.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include <netinet/in.h>

namespace {

constexpr unsigned int kFailTTL = 10;      // a failed look-up is not retried for this long
constexpr unsigned int kHintTTL = 60;      // addresses taken from the hints
constexpr unsigned int kMaxSRTT = 10000000;  // 10 s
constexpr std::size_t kNameBytes = 600;    // accounting of one name (entry, key, lists)
constexpr std::size_t kEntryBytes = 200;   // accounting of one address

enum class famstate { unknown, pending, have, nxdomain, nxrrset, failed };

struct lame {
  std::string zonekey;
  std::string zonetext;
  qel_stdtime_t expire;
};

struct adbname;

struct fetchctx {
  dns_adb_t *adb;
  adbname *name;  // null once the name went
  int fam;  // 0 v4, 1 v6
  dns_fetch_t *fetch = nullptr;
  dns_rdataset_t rdataset;
};

struct family {
  famstate state = famstate::unknown;
  std::vector<dns_adbentry_t *> addrs;
  qel_stdtime_t expire = 0;
  fetchctx *fetch = nullptr;
};

struct findpriv;

struct adbname {
  std::string key;
  dns_fixedname_t fname;
  dns_name_t *name;
  family fam[2];
  bool alias = false;
  dns_fixedname_t ftarget;
  dns_name_t *target;
  qel_stdtime_t alias_expire = 0;
  std::vector<findpriv *> waiters;
  std::uint64_t lastuse = 0;  // the database's use counter
  explicit adbname(const dns_name_t *n) {
    name = dns_fixedname_initname(&fname);
    target = dns_fixedname_initname(&ftarget);
    RUNTIME_CHECK(dns_name_copy(n, name, nullptr) == QEL_R_SUCCESS);
    key = adb_namekey(n);
  }
};

struct findpriv {
  dns_adbfind_t pub{};
  dns_adb_t *adb = nullptr;
  adbname *name = nullptr;
  qel_task_t *task = nullptr;
  qel_event_t *event = nullptr;  // the promised one, until sent
  bool canceled = false;
  std::string zonekey;
  in_port_t port = 0;
  unsigned int wanted = 0;
};

}  // namespace

struct dns_adbentry {
  qel_sockaddr_t addr;  // port 0
  std::string key;
  unsigned int srtt;
  qel_stdtime_t noedns_until = 0;
  std::vector<lame> lames;
  unsigned int refs = 0;  // names and find addresses
  std::uint64_t lastuse = 0;
};

struct dns_adb {
  unsigned int magic;
  qel_mem_t *mctx = nullptr;
  dns_view_t *view = nullptr;  // weak
  qel_task_t *task = nullptr;
  std::atomic<unsigned int> refs{1};  // external
  std::atomic<unsigned int> live{1};  // external as one, plus the fetches under way
  // Guards the tables and what they reach: the names, the entries and the
  // private half of each find.
  qel::mutex lock;
  dns_resolver_t *res QEL_GUARDED_BY(lock) = nullptr;
  bool shutting QEL_GUARDED_BY(lock) = false;
  std::unordered_map<std::string, std::unique_ptr<adbname>> names QEL_GUARDED_BY(lock);
  std::unordered_map<std::string, dns_adbentry_t *> entries QEL_GUARDED_BY(lock);
  std::vector<findpriv *> finds QEL_GUARDED_BY(lock);
  std::size_t maxsize QEL_GUARDED_BY(lock) = 0;
  std::uint64_t uses QEL_GUARDED_BY(lock) = 0;  // orders names and entries by their last use
};

#define ADB_MAGIC QEL_MAGIC('A', 'd', 'b', '!')

std::string adb_namekey(const dns_name_t *name) {
  qel_region_t r;
  dns_name_toregion(name, &r);
  std::string k(reinterpret_cast<const char *>(r.base), r.length);
  for (char &c : k)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return k;
}

bool adb_rdataname(dns_rdataset_t *set, dns_name_t *out, unsigned int skip) {
  if (dns_rdataset_first(set) != QEL_R_SUCCESS) return false;
  dns_rdata_t rd = DNS_RDATA_INIT;
  dns_rdataset_current(set, &rd);
  if (rd.length <= skip) return false;
  qel_region_t reg{rd.data + skip, rd.length - skip};
  dns_name_fromregion(out, &reg);
  return true;
}

void adb_cachedb(dns_view_t *view, dns_db_t **dbp) {
  // A flush replaces the cache's database: always take the current one.
  if (view->cache != nullptr)
    dns_cache_attachdb(view->cache, dbp);
  else if (view->cache_db != nullptr)
    dns_db_attach(view->cache_db, dbp);
}

namespace {

qel_stdtime_t now_or(qel_stdtime_t now) {
  if (now != 0) return now;
  qel_stdtime_get(&now);
  return now;
}

std::string addrkey(const qel_sockaddr_t *sa) {
  qel_sockaddr_t a = *sa;
  qel_sockaddr_setport(&a, 0);
  char buf[QEL_SOCKADDR_FORMATSIZE];
  qel_sockaddr_format(&a, buf, sizeof(buf));
  return buf;
}

void free_adb(dns_adb_t *adb) {
  {
    qel::lock_guard g(adb->lock);  // the last holder: taken for the analysis
    for (auto &e : adb->entries) qel_mem_delete(adb->mctx, e.second);
    adb->entries.clear();
    adb->names.clear();
  }
  if (adb->task != nullptr) qel_task_detach(&adb->task);
  if (adb->view != nullptr) view_fetchdetach(&adb->view);
  adb->magic = 0;
  qel_mem_deleteanddetach(adb);
}

void adb_unref(dns_adb_t *adb) {
  if (adb->live.fetch_sub(1) == 1) free_adb(adb);
}

dns_adbentry_t *get_entry(dns_adb_t *adb, const qel_sockaddr_t *sa) QEL_REQUIRES(adb->lock) {
  std::string k = addrkey(sa);
  auto it = adb->entries.find(k);
  if (it != adb->entries.end()) return it->second;
  auto *e = qel_mem_new<dns_adbentry_t>(adb->mctx);
  e->addr = *sa;
  qel_sockaddr_setport(&e->addr, 0);
  e->key = k;
  // Never tried: a random start, so that every server gets its turn.
  e->srtt = (1 + qel_random_uniform(32)) * 1000;
  adb->entries.emplace(k, e);
  return e;
}

void family_clear(family &f) {
  for (dns_adbentry_t *e : f.addrs) --e->refs;
  f.addrs.clear();
}

bool entry_islame(const dns_adbentry_t *e, const std::string &zonekey, qel_stdtime_t now) {
  for (const lame &l : e->lames)
    if (l.zonekey == zonekey && l.expire > now) return true;
  return false;
}

void copy_addrs(dns_adb_t *adb, findpriv *fp, const family &f, qel_stdtime_t now) QEL_REQUIRES(adb->lock) {
  dns_adbfind_t *find = &fp->pub;
  for (dns_adbentry_t *e : f.addrs) {
    bool islame = !fp->zonekey.empty() && entry_islame(e, fp->zonekey, now);
    if (islame && (find->options & DNS_ADBFIND_RETURNLAME) == 0) continue;
    auto *a = qel_mem_new<dns_adbaddr_t>(adb->mctx);
    a->sockaddr = e->addr;
    qel_sockaddr_setport(&a->sockaddr, fp->port);
    a->srtt = e->srtt;
    a->flags = (islame ? DNS_ADBADDR_LAME : 0u) | (e->noedns_until > now ? DNS_ADBADDR_NOEDNS : 0u);
    a->entry = e;
    ++e->refs;
    e->lastuse = ++adb->uses;
    // Keep the list in smoothed round-trip order.
    dns_adbaddr_t *at = find->list.head;
    while (at != nullptr && at->srtt <= a->srtt) at = at->link.next;
    qel_list_insertbefore(find->list, at, a, &dns_adbaddr_t::link);
  }
}

// Addresses of a set into the family (the set's TTL sets the expiry).
void import_set(dns_adb_t *adb, family &f, dns_rdataset_t *set, qel_stdtime_t now, unsigned int maxttl)
    QEL_REQUIRES(adb->lock) {
  family_clear(f);
  for (qel_result_t r = dns_rdataset_first(set); r == QEL_R_SUCCESS; r = dns_rdataset_next(set)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(set, &rd);
    qel_sockaddr_t sa;
    if (rd.type == dns_rdatatype_a && rd.length == 4) {
      struct in_addr in;
      std::memcpy(&in, rd.data, 4);
      qel_sockaddr_fromin(&sa, &in, 0);
    } else if (rd.type == dns_rdatatype_aaaa && rd.length == 16) {
      struct in6_addr in6;
      std::memcpy(&in6, rd.data, 16);
      qel_sockaddr_fromin6(&sa, &in6, 0);
    } else {
      continue;
    }
    dns_adbentry_t *e = get_entry(adb, &sa);
    if (std::find(f.addrs.begin(), f.addrs.end(), e) != f.addrs.end()) continue;
    ++e->refs;
    f.addrs.push_back(e);
  }
  unsigned int ttl = std::min<unsigned int>(set->ttl, maxttl);
  f.expire = now + ttl;
  f.state = famstate::have;
}

void post_event(findpriv *fp, qel_eventtype_t type) {
  qel_event_t *ev = fp->event;
  fp->event = nullptr;
  ev->ev_type = type;
  ev->ev_sender = &fp->pub;
  qel_task_t *task = fp->task;
  qel_task_sendanddetach(&task, &ev);
  fp->task = nullptr;
}

std::size_t adb_size(const dns_adb_t *adb) QEL_REQUIRES(adb->lock) {
  return adb->names.size() * kNameBytes + adb->entries.size() * kEntryBytes;
}

void drop_name(dns_adb_t *adb, adbname *n) QEL_REQUIRES(adb->lock);

std::size_t unused_entries(const dns_adb_t *adb) QEL_REQUIRES(adb->lock) {
  std::size_t n = 0;
  for (auto &p : adb->entries) n += p.second->refs == 0 ? 1 : 0;
  return n;
}

// Least recently used names that nothing holds go first, then addresses no
// name or find uses.
void enforce_size(dns_adb_t *adb) QEL_REQUIRES(adb->lock) {
  if (adb->maxsize == 0 || adb_size(adb) <= adb->maxsize) return;
  std::vector<adbname *> cand;
  for (auto &p : adb->names) {
    adbname *n = p.second.get();
    if (n->waiters.empty() && n->fam[0].fetch == nullptr && n->fam[1].fetch == nullptr) cand.push_back(n);
  }
  std::sort(cand.begin(), cand.end(), [](adbname *a, adbname *b) { return a->lastuse < b->lastuse; });
  // Names go until dropping the addresses nothing uses would be enough.
  for (adbname *n : cand) {
    if (adb_size(adb) - unused_entries(adb) * kEntryBytes <= adb->maxsize) break;
    drop_name(adb, n);
  }
  if (adb_size(adb) <= adb->maxsize) return;
  std::vector<dns_adbentry_t *> ecand;
  for (auto &p : adb->entries)
    if (p.second->refs == 0) ecand.push_back(p.second);
  std::sort(ecand.begin(), ecand.end(),
            [](dns_adbentry_t *a, dns_adbentry_t *b) { return a->lastuse < b->lastuse; });
  for (dns_adbentry_t *e : ecand) {
    if (adb_size(adb) <= adb->maxsize) break;
    adb->entries.erase(e->key);
    qel_mem_delete(adb->mctx, e);
  }
}

void drop_name(dns_adb_t *adb, adbname *n) QEL_REQUIRES(adb->lock) {
  for (family &f : n->fam) family_clear(f);
  adb->names.erase(n->key);
}

bool family_known(const family &f, qel_stdtime_t now) {
  if (f.state == famstate::pending) return true;
  if (f.state == famstate::unknown) return false;
  return f.expire > now;
}

// No addresses for the family (no such name, no data, a failed look-up) until expire.
void set_negative(family &f, famstate state, qel_stdtime_t expire) {
  family_clear(f);
  f.state = state;
  f.expire = expire;
}

constexpr dns_rdatatype_t famtype(int fam) { return fam == 0 ? dns_rdatatype_a : dns_rdatatype_aaaa; }

void fetch_done(qel_task_t *task, qel_event_t *event);

// Looks the family up in the view; starts a fetch when asked to and the view
// has nothing.
void lookup_family(dns_adb_t *adb, adbname *n, int fam, bool dofetch, unsigned int depth, qel_stdtime_t now)
    QEL_REQUIRES(adb->lock) {
  family &f = n->fam[fam];
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  dns_fixedname_t ffound;
  dns_name_t *found = dns_fixedname_initname(&ffound);
  qel_result_t r = dns_view_find(adb->view, n->name, famtype(fam), now, DNS_DBFIND_GLUEOK | DNS_DBFIND_PENDINGOK,
                                 true, found, &set, nullptr);
  switch (r) {
    case QEL_R_SUCCESS:
    case DNS_R_GLUE:
      import_set(adb, f, &set, now, UINT32_MAX);
      break;
    case DNS_R_HINT:
      import_set(adb, f, &set, now, kHintTTL);
      break;
    case DNS_R_CNAME:
    case DNS_R_DNAME: {
      dns_name_t t;
      dns_name_init(&t, nullptr);
      if (adb_rdataname(&set, &t)) {
        if (r == DNS_R_CNAME) {
          n->alias = dns_name_copy(&t, n->target, nullptr) == QEL_R_SUCCESS;
        } else {
          // The target is the name with the DNAME owner replaced by its target.
          dns_fixedname_t fprefix;
          dns_name_t *prefix = dns_fixedname_initname(&fprefix);
          dns_name_split(n->name, dns_name_countlabels(found), prefix, nullptr);
          n->alias = dns_name_concatenate(prefix, &t, n->target, nullptr) == QEL_R_SUCCESS;
        }
      }
      n->alias_expire = now + set.ttl;
      break;
    }
    case DNS_R_NXDOMAIN:
    case DNS_R_NCACHENXDOMAIN:
      set_negative(f, famstate::nxdomain, now + (r == DNS_R_NXDOMAIN ? kFailTTL : set.ttl));
      break;
    case DNS_R_NXRRSET:
    case DNS_R_NCACHENXRRSET:
      set_negative(f, famstate::nxrrset, now + (r == DNS_R_NXRRSET ? kFailTTL : set.ttl));
      break;
    default:
      if (dofetch && adb->res != nullptr) {
        auto *fc = qel_mem_new<fetchctx>(adb->mctx);
        fc->adb = adb;
        fc->name = n;
        fc->fam = fam;
        dns_rdataset_init(&fc->rdataset);
        adb->live.fetch_add(1);
        qel_result_t fr = res_createfetch_depth(adb->res, n->name, famtype(fam), DNS_FETCHOPT_NOVALIDATE, depth,
                                                adb->task, fetch_done, fc, &fc->rdataset, &fc->fetch);
        if (fr == QEL_R_SUCCESS) {
          f.fetch = fc;
          f.state = famstate::pending;
        } else {
          qel_mem_delete(adb->mctx, fc);
          adb->live.fetch_sub(1);
          set_negative(f, famstate::failed, now + kFailTTL);
        }
      }
      break;
  }
  if (dns_rdataset_isassociated(&set)) dns_rdataset_disassociate(&set);
}

unsigned int pending_of(const adbname *n, unsigned int wanted) {
  unsigned int p = 0;
  if ((wanted & DNS_ADBFIND_INET) != 0 && n->fam[0].state == famstate::pending) p |= DNS_ADBFIND_INET;
  if ((wanted & DNS_ADBFIND_INET6) != 0 && n->fam[1].state == famstate::pending) p |= DNS_ADBFIND_INET6;
  return p;
}

qel_result_t famresult(const family &f) {
  switch (f.state) {
    case famstate::have: return QEL_R_SUCCESS;
    case famstate::nxdomain: return DNS_R_NXDOMAIN;
    case famstate::nxrrset: return DNS_R_NXRRSET;
    case famstate::pending: return DNS_R_WAIT;
    case famstate::failed: return QEL_R_FAILURE;
    default: return QEL_R_NOTFOUND;
  }
}

// A family's look-up ended: the finds waiting on the name learn of it.
void family_done(dns_adb_t *adb, adbname *n, int fam, qel_stdtime_t now) QEL_REQUIRES(adb->lock) {
  unsigned int bit = fam == 0 ? DNS_ADBFIND_INET : DNS_ADBFIND_INET6;
  std::vector<findpriv *> still;
  for (findpriv *fp : n->waiters) {
    dns_adbfind_t *find = &fp->pub;
    if ((find->query_pending & bit) == 0) {
      still.push_back(fp);
      continue;
    }
    find->query_pending &= ~bit;
    bool got = false;
    if (n->fam[fam].state == famstate::have) {
      dns_adbaddr_t *before = find->list.tail;
      copy_addrs(adb, fp, n->fam[fam], now);
      got = find->list.tail != before || (before == nullptr && find->list.head != nullptr);
      if (got) find->partial_result |= bit;
    }
    if (fam == 0)
      find->result_v4 = famresult(n->fam[0]);
    else
      find->result_v6 = famresult(n->fam[1]);
    if (find->query_pending == 0) {
      post_event(fp, DNS_EVENT_ADBNOMOREADDRESSES);
      fp->name = nullptr;
    } else if (got) {
      post_event(fp, DNS_EVENT_ADBMOREADDRESSES);
      fp->name = nullptr;
    } else {
      still.push_back(fp);
    }
  }
  n->waiters.swap(still);
}

void fetch_done(qel_task_t *, qel_event_t *event) {
  auto *fev = reinterpret_cast<dns_fetchevent_t *>(event);
  auto *fc = static_cast<fetchctx *>(event->ev_arg);
  dns_adb_t *adb = fc->adb;
  qel_result_t result = fev->result;
  if (fev->node != nullptr) dns_db_detachnode(fev->db, &fev->node);
  if (fev->db != nullptr) dns_db_detach(&fev->db);
  dns_fetch_t *fetch = fc->fetch;
  qel_event_free(&event);
  {
    qel::lock_guard g(adb->lock);
    adbname *n = fc->name;
    if (n != nullptr) {
      family &f = n->fam[fc->fam];
      f.fetch = nullptr;
      qel_stdtime_t now = now_or(0);
      switch (result) {
        case QEL_R_SUCCESS:
          import_set(adb, f, &fc->rdataset, now, UINT32_MAX);
          break;
        case DNS_R_NCACHENXDOMAIN:
        case DNS_R_NCACHENXRRSET:
          set_negative(f, result == DNS_R_NCACHENXDOMAIN ? famstate::nxdomain : famstate::nxrrset,
                       now + (dns_rdataset_isassociated(&fc->rdataset) ? fc->rdataset.ttl : kFailTTL));
          break;
        case DNS_R_CNAME:
        case DNS_R_DNAME:
          // The view now holds the alias: look again (without fetching).
          f.state = famstate::unknown;
          lookup_family(adb, n, fc->fam, false, 0, now);
          if (f.state == famstate::unknown) set_negative(f, famstate::failed, now + kFailTTL);
          break;
        default:
          set_negative(f, famstate::failed, now + kFailTTL);
          break;
      }
      family_done(adb, n, fc->fam, now);
      enforce_size(adb);
    }
  }
  if (dns_rdataset_isassociated(&fc->rdataset)) dns_rdataset_disassociate(&fc->rdataset);
  dns_resolver_destroyfetch(&fetch);
  qel_mem_delete(adb->mctx, fc);
  adb_unref(adb);
}

void free_find_addrs(dns_adbfind_t *find, qel_mem_t *mctx) {
  dns_adbaddr_t *a = find->list.head;
  while (a != nullptr) {
    dns_adbaddr_t *next = a->link.next;
    --a->entry->refs;
    qel_mem_delete(mctx, a);
    a = next;
  }
  find->list.head = find->list.tail = nullptr;
}

void unwait(dns_adb_t *adb, findpriv *fp) QEL_REQUIRES(adb->lock) {
  if (fp->name == nullptr) return;
  auto &w = fp->name->waiters;
  w.erase(std::remove(w.begin(), w.end(), fp), w.end());
}

}  // namespace

qel_result_t dns_adb_create(qel_mem_t *mctx, dns_view_t *view, qel_timermgr_t *, qel_taskmgr_t *taskmgr,
                            dns_adb_t **adbp) {
  REQUIRE(adbp != nullptr && *adbp == nullptr);
  auto *adb = qel_mem_new<dns_adb_t>(mctx);
  qel_mem_attach(mctx, &adb->mctx);
  view_fetchattach(view, &adb->view);
  if (taskmgr != nullptr) {
    qel_result_t r = qel_task_create(taskmgr, 0, &adb->task);
    if (r != QEL_R_SUCCESS) {
      free_adb(adb);
      return r;
    }
    qel_task_setname(adb->task, "adb", adb);
  }
  adb->magic = ADB_MAGIC;
  *adbp = adb;
  return QEL_R_SUCCESS;
}

void dns_adb_attach(dns_adb_t *adb, dns_adb_t **adbp) {
  REQUIRE(adb->magic == ADB_MAGIC && adbp != nullptr && *adbp == nullptr);
  adb->refs.fetch_add(1);
  *adbp = adb;
}

void dns_adb_detach(dns_adb_t **adbp) {
  dns_adb_t *adb = *adbp;
  *adbp = nullptr;
  REQUIRE(adb->magic == ADB_MAGIC);
  if (adb->refs.fetch_sub(1) != 1) return;
  dns_adb_shutdown(adb);
  adb_unref(adb);
}

void dns_adb_shutdown(dns_adb_t *adb) {
  REQUIRE(adb->magic == ADB_MAGIC);
  dns_resolver_t *res = nullptr;
  {
    qel::lock_guard g(adb->lock);
    if (adb->shutting) return;
    adb->shutting = true;
    for (findpriv *fp : adb->finds) {
      if (fp->event != nullptr) post_event(fp, DNS_EVENT_ADBCANCELED);
      fp->canceled = true;
      unwait(adb, fp);
      fp->name = nullptr;
    }
    for (auto &p : adb->names)
      for (family &f : p.second->fam)
        if (f.fetch != nullptr) {
          // Under the lock: the fetch's completion frees it once it has
          // the lock (the resolver's lock comes after this one).
          f.fetch->name = nullptr;
          dns_resolver_cancelfetch(f.fetch->fetch);
          f.fetch = nullptr;
        }
    for (auto &p : adb->names)
      for (family &f : p.second->fam) family_clear(f);
    adb->names.clear();
    res = adb->res;
    adb->res = nullptr;
  }
  if (res != nullptr) dns_resolver_detach(&res);
}

void adb_setresolver(dns_adb_t *adb, dns_resolver_t *res) {
  dns_resolver_t *old = nullptr;
  {
    qel::lock_guard g(adb->lock);
    old = adb->res;
    adb->res = nullptr;
    if (res != nullptr && !adb->shutting) dns_resolver_attach(res, &adb->res);
  }
  if (old != nullptr) dns_resolver_detach(&old);
}

qel_result_t dns_adb_createfind(dns_adb_t *adb, qel_task_t *task, qel_taskaction_t action, void *arg,
                                const dns_name_t *name, const dns_name_t *zone, dns_rdatatype_t,
                                unsigned int options, qel_stdtime_t now, dns_name_t *target, in_port_t port,
                                dns_adbfind_t **findp) {
  (void)now;
  return adb_createfind_depth(adb, task, action, arg, name, zone, options, 0, port, target, findp);
}

qel_result_t adb_createfind_depth(dns_adb_t *adb, qel_task_t *task, qel_taskaction_t action, void *arg,
                                  const dns_name_t *name, const dns_name_t *zone, unsigned int options,
                                  unsigned int depth, in_port_t port, dns_name_t *target, dns_adbfind_t **findp) {
  REQUIRE(adb->magic == ADB_MAGIC);
  REQUIRE(findp != nullptr && *findp == nullptr);
  REQUIRE((options & DNS_ADBFIND_WANTEVENT) == 0 || (task != nullptr && action != nullptr));
  qel_stdtime_t now = now_or(0);
  auto *fp = qel_mem_new<findpriv>(adb->mctx);
  fp->adb = adb;
  fp->port = port;
  fp->wanted = options & DNS_ADBFIND_ADDRESSMASK;
  if (zone != nullptr) fp->zonekey = adb_namekey(zone);
  dns_adbfind_t *find = &fp->pub;
  find->magic = DNS_ADBFIND_MAGIC;
  find->options = options;
  find->result_v4 = find->result_v6 = QEL_R_NOTFOUND;
  find->priv = fp;
  if ((options & DNS_ADBFIND_WANTEVENT) != 0) {
    fp->event = qel_event_allocate(adb->mctx, find, DNS_EVENT_ADBNOMOREADDRESSES, action, arg, sizeof(qel_event_t));
    if (fp->event == nullptr) {
      qel_mem_delete(adb->mctx, fp);
      return QEL_R_NOMEMORY;
    }
  }

  qel::lock_guard g(adb->lock);
  if (adb->shutting) {
    if (fp->event != nullptr) qel_event_free(&fp->event);
    qel_mem_delete(adb->mctx, fp);
    return QEL_R_SHUTTINGDOWN;
  }
  std::string key = adb_namekey(name);
  auto it = adb->names.find(key);
  adbname *n;
  if (it == adb->names.end()) {
    auto owned = std::make_unique<adbname>(name);
    n = owned.get();
    adb->names.emplace(key, std::move(owned));
  } else {
    n = it->second.get();
  }
  n->lastuse = ++adb->uses;
  fp->name = n;
  adb->finds.push_back(fp);

  bool dofetch = (options & DNS_ADBFIND_FETCH) != 0;
  qel_result_t result = QEL_R_SUCCESS;
  if (n->alias && n->alias_expire <= now) n->alias = false;
  if (!n->alias) {
    for (int fam = 0; fam < 2; ++fam) {
      unsigned int bit = fam == 0 ? DNS_ADBFIND_INET : DNS_ADBFIND_INET6;
      if ((options & bit) == 0) continue;
      if (!family_known(n->fam[fam], now)) {
        family_clear(n->fam[fam]);
        n->fam[fam].state = famstate::unknown;
        lookup_family(adb, n, fam, dofetch, depth, now);
        if (n->alias) break;
      } else if (n->fam[fam].state == famstate::pending) {
        // The view may have learned the addresses meanwhile (glue of a
        // referral the fetch itself followed): waiting would be waiting
        // for oneself.
        lookup_family(adb, n, fam, false, depth, now);
        if (n->alias) break;
      }
    }
  }
  if (n->alias) {
    result = DNS_R_ALIAS;
    if (target != nullptr) RUNTIME_CHECK(dns_name_copy(n->target, target, nullptr) == QEL_R_SUCCESS);
  } else {
    for (int fam = 0; fam < 2; ++fam) {
      unsigned int bit = fam == 0 ? DNS_ADBFIND_INET : DNS_ADBFIND_INET6;
      if ((options & bit) == 0) continue;
      if (n->fam[fam].state == famstate::have) {
        dns_adbaddr_t *before = find->list.tail;
        copy_addrs(adb, fp, n->fam[fam], now);
        if (find->list.tail != before) find->partial_result |= bit;
      }
    }
    find->result_v4 = famresult(n->fam[0]);
    find->result_v6 = famresult(n->fam[1]);
    find->query_pending = pending_of(n, options);
  }
  // The caller may read this after the fetch has ended on another thread.
  find->pending_at_start = find->query_pending;
  if (find->query_pending != 0 && fp->event != nullptr) {
    qel_task_attach(task, &fp->task);
    n->waiters.push_back(fp);
  } else {
    // Not waiting: the name may go (size limit, flush) while the find lives.
    fp->name = nullptr;
    find->options &= ~DNS_ADBFIND_WANTEVENT;
    if (fp->event != nullptr) qel_event_free(&fp->event);
  }
  enforce_size(adb);
  *findp = find;
  return result;
}

void dns_adb_cancelfind(dns_adbfind_t *find) {
  REQUIRE(DNS_ADBFIND_VALID(find));
  auto *fp = static_cast<findpriv *>(find->priv);
  dns_adb_t *adb = fp->adb;
  qel::lock_guard g(adb->lock);
  if (fp->canceled) return;
  fp->canceled = true;
  unwait(adb, fp);
  fp->name = nullptr;
  if (fp->event != nullptr) post_event(fp, DNS_EVENT_ADBCANCELED);
}

void dns_adb_destroyfind(dns_adbfind_t **findp) {
  dns_adbfind_t *find = *findp;
  *findp = nullptr;
  REQUIRE(DNS_ADBFIND_VALID(find));
  auto *fp = static_cast<findpriv *>(find->priv);
  dns_adb_t *adb = fp->adb;
  qel::lock_guard g(adb->lock);
  // An event still promised here means the caller broke the contract; the
  // find must not be freed under a pending delivery.
  INSIST(fp->event == nullptr);
  unwait(adb, fp);
  adb->finds.erase(std::remove(adb->finds.begin(), adb->finds.end(), fp), adb->finds.end());
  free_find_addrs(find, adb->mctx);
  find->magic = 0;
  qel_mem_delete(adb->mctx, fp);
}

void adb_copyaddrs(dns_adbfind_t *find, std::vector<dns_adbaddr_t *> &out) {
  auto *fp = static_cast<findpriv *>(find->priv);
  qel::lock_guard g(fp->adb->lock);
  for (dns_adbaddr_t *a = find->list.head; a != nullptr; a = a->link.next) out.push_back(a);
}

qel_result_t dns_adb_findaddrinfo(dns_adb_t *adb, const qel_sockaddr_t *sa, dns_adbaddr_t **addrp) {
  REQUIRE(adb->magic == ADB_MAGIC && addrp != nullptr && *addrp == nullptr);
  qel::lock_guard g(adb->lock);
  if (adb->shutting) return QEL_R_SHUTTINGDOWN;
  qel_stdtime_t now = now_or(0);
  dns_adbentry_t *e = get_entry(adb, sa);
  auto *a = qel_mem_new<dns_adbaddr_t>(adb->mctx);
  a->sockaddr = *sa;
  a->srtt = e->srtt;
  a->flags = e->noedns_until > now ? DNS_ADBADDR_NOEDNS : 0u;
  a->entry = e;
  ++e->refs;
  e->lastuse = ++adb->uses;
  *addrp = a;
  return QEL_R_SUCCESS;
}

void dns_adb_freeaddrinfo(dns_adb_t *adb, dns_adbaddr_t **addrp) {
  dns_adbaddr_t *a = *addrp;
  *addrp = nullptr;
  qel::lock_guard g(adb->lock);
  --a->entry->refs;
  qel_mem_delete(adb->mctx, a);
}

void dns_adb_noteresponse(dns_adb_t *adb, dns_adbaddr_t *addr, unsigned int rtt) {
  qel::lock_guard g(adb->lock);
  dns_adbentry_t *e = addr->entry;
  e->srtt = static_cast<unsigned int>((std::uint64_t{e->srtt} * 7 + std::uint64_t{rtt} * 3) / 10);
  addr->srtt = e->srtt;
}

void dns_adb_notetimeout(dns_adb_t *adb, dns_adbaddr_t *addr, unsigned int timeout) {
  qel::lock_guard g(adb->lock);
  dns_adbentry_t *e = addr->entry;
  e->srtt = static_cast<unsigned int>(std::min<std::uint64_t>(std::uint64_t{e->srtt} + timeout, kMaxSRTT));
  addr->srtt = e->srtt;
}

void dns_adb_agesrtt(dns_adb_t *adb, dns_adbaddr_t *addr) {
  qel::lock_guard g(adb->lock);
  dns_adbentry_t *e = addr->entry;
  e->srtt = static_cast<unsigned int>(std::uint64_t{e->srtt} * 98 / 100);
  addr->srtt = e->srtt;
}

qel_result_t dns_adb_notelame(dns_adb_t *adb, dns_adbaddr_t *addr, const dns_name_t *zone, qel_stdtime_t expire) {
  qel::lock_guard g(adb->lock);
  dns_adbentry_t *e = addr->entry;
  std::string k = adb_namekey(zone);
  for (lame &l : e->lames)
    if (l.zonekey == k) {
      l.expire = expire;
      addr->flags |= DNS_ADBADDR_LAME;
      return QEL_R_SUCCESS;
    }
  char text[DNS_NAME_FORMATSIZE];
  dns_name_format(zone, text, sizeof(text));
  e->lames.push_back(lame{k, text, expire});
  addr->flags |= DNS_ADBADDR_LAME;
  return QEL_R_SUCCESS;
}

bool dns_adb_islame(dns_adb_t *adb, dns_adbaddr_t *addr, const dns_name_t *zone, qel_stdtime_t now) {
  qel::lock_guard g(adb->lock);
  return entry_islame(addr->entry, adb_namekey(zone), now_or(now));
}

void dns_adb_noteedns(dns_adb_t *adb, dns_adbaddr_t *addr, bool noedns, qel_stdtime_t until) {
  qel::lock_guard g(adb->lock);
  addr->entry->noedns_until = noedns ? until : 0;
  if (noedns)
    addr->flags |= DNS_ADBADDR_NOEDNS;
  else
    addr->flags &= ~DNS_ADBADDR_NOEDNS;
}

void dns_adb_setadbsize(dns_adb_t *adb, std::size_t size) {
  qel::lock_guard g(adb->lock);
  adb->maxsize = size;
  enforce_size(adb);
}

void dns_adb_flush(dns_adb_t *adb) {
  qel::lock_guard g(adb->lock);
  std::vector<adbname *> drop;
  for (auto &p : adb->names) {
    adbname *n = p.second.get();
    if (n->waiters.empty() && n->fam[0].fetch == nullptr && n->fam[1].fetch == nullptr) drop.push_back(n);
  }
  for (adbname *n : drop) drop_name(adb, n);
  for (auto it = adb->entries.begin(); it != adb->entries.end();) {
    if (it->second->refs == 0) {
      qel_mem_delete(adb->mctx, it->second);
      it = adb->entries.erase(it);
    } else {
      ++it;
    }
  }
}

void dns_adb_flushname(dns_adb_t *adb, const dns_name_t *name) {
  qel::lock_guard g(adb->lock);
  auto it = adb->names.find(adb_namekey(name));
  if (it == adb->names.end()) return;
  adbname *n = it->second.get();
  if (n->waiters.empty() && n->fam[0].fetch == nullptr && n->fam[1].fetch == nullptr) drop_name(adb, n);
}

void dns_adb_dump(dns_adb_t *adb, FILE *f) {
  qel::lock_guard g(adb->lock);
  qel_stdtime_t now = now_or(0);
  std::fputs(";\n; Address database dump\n;\n", f);
  std::map<std::string, adbname *> sorted;
  for (auto &p : adb->names) {
    char text[DNS_NAME_FORMATSIZE];
    dns_name_format(p.second->name, text, sizeof(text));
    sorted.emplace(text, p.second.get());
  }
  auto famtext = [now](const family &fa, const char *label) -> std::string {
    switch (fa.state) {
      case famstate::pending: return std::string(" [") + label + " pending]";
      case famstate::have:
        if (fa.expire > now) return std::string(" [") + label + " TTL " + std::to_string(fa.expire - now) + "]";
        return "";
      case famstate::nxdomain:
      case famstate::nxrrset:
      case famstate::failed:
        if (fa.expire > now) return std::string(" [") + label + " no data]";
        return "";
      default: return "";
    }
  };
  for (auto &p : sorted) {
    adbname *n = p.second;
    std::string line = "; " + p.first;
    if (n->alias && n->alias_expire > now) {
      char t[DNS_NAME_FORMATSIZE];
      dns_name_format(n->target, t, sizeof(t));
      line += std::string(" [alias ") + t + "]";
    }
    line += famtext(n->fam[0], "v4") + famtext(n->fam[1], "v6");
    std::fprintf(f, "%s\n", line.c_str());
    for (const family &fa : n->fam) {
      if (fa.state != famstate::have) continue;
      for (dns_adbentry_t *e : fa.addrs) {
        char a[QEL_SOCKADDR_FORMATSIZE];
        qel_netaddr_t na;
        qel_netaddr_fromsockaddr(&na, &e->addr);
        qel_netaddr_format(&na, a, sizeof(a));
        std::string al = std::string(";\t") + a + " srtt " + std::to_string(e->srtt / 1000) + " ms";
        if (e->noedns_until > now) al += " edns off " + std::to_string(e->noedns_until - now) + " s";
        for (const lame &l : e->lames)
          if (l.expire > now) al += " lame " + l.zonetext + " " + std::to_string(l.expire - now) + " s";
        std::fprintf(f, "%s\n", al.c_str());
      }
    }
  }
}
