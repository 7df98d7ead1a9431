// A zone's own DNSSEC upkeep, on the zone's task: keys read from the key
// directory and published or removed as their timing says, signatures made
// and renewed in passes of bounded size, NSEC and NSEC3 chains built and
// removed as the private records of the zone's private type ask, and those
// records marked complete once the work is done.
//
// The private records are the work queue: a restart, or a pass that failed,
// finds the pending work where the records say. Each pass is one new
// version and one journal transaction with a raised serial.
#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/diff.h>
#include <dns/dnssec.h>
#include <dns/dnsseckey.h>
#include <dns/journal.h>
#include <dns/log.h>
#include <dns/nsec3.h>
#include <dns/private.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/secalg.h>
#include <dns/soa.h>
#include <dns/update.h>
#include <qel/assertions.h>
#include <qel/buffer.h>
#include <qel/file.h>
#include <qel/log.h>
#include <qel/task.h>
#include <qel/thread_annotations.h>
#include <qel/time.h>
#include <qel/timer.h>
#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <utility>

#include "signer_p.h"
#include "zone_p.h"

using namespace dns_signer;

namespace {

// User-visible texts of this module.
constexpr const char *kReconfiguring = "reconfiguring zone keys";
constexpr const char *kNextKeyEvent = "next key event: %s";
constexpr const char *kSignFailed = "signing %s failed: %s";
constexpr const char *kIgnoreRemoval = "ignoring removal of signatures for published key %u/%s";
constexpr const char *kKeyChange = "%s";

// A failed item is tried again after this long, and at every rekey.
constexpr unsigned int kRetry = 300;
// An unloaded zone is looked at again after this long.
constexpr unsigned int kNotLoaded = 5;

// A change of the private records asked for by a control command.
struct controlop {
  enum { keydone, nsec3param } kind;
  bool all = false;  // keydone: every complete record
  unsigned int tag = 0, alg = 0;
  bytes param;  // nsec3param: the NSEC3PARAM datum (hash 0: remove every chain)
  bool replace = false;
  bool remove = false;  // nsec3param: only this chain goes
};

struct keyrequest {
  unsigned int alg, tag;
  bool remove;
};

}  // namespace

struct zone_signing {
  bool queued = false;     // a pass event is on the task
  bool rekey = false;      // read the key directory at the next pass
  bool walk = false;       // a walk over the zone is wanted
  bool renewall = false;   // and it renews every signature
  bool walking = false;    // a walk is under way
  bool walkagain = false;  // new work came while it ran
  bool walkrenewall = false;
  bool unsynced = false;                   // the journal holds passes not yet synced
  bool reloadkeys = false;                 // read the key directory again at the next pass
  keycache keys;                           // the key directory, kept while a walk goes on
  std::set<std::uint32_t> signers;         // the keys that signed at the last key check
  bool signersknown = false;               // (none yet since the zone was loaded)
  int phase = 0;                           // 0 the ordinary tree, 1 the NSEC3 tree
  bytes cursor;                            // the last name done (wire form; empty: none yet)
  std::vector<bytes> walkitems;            // signing records the running walk completes
  std::uint64_t walksoonest = UINT64_MAX;  // the earliest expiry the running walk saw
  std::vector<keyrequest> requests;
  std::vector<controlop> ops;
  std::map<bytes, qel_stdtime_t> failed;  // record -> not before
  qel_time_t keytime{}, resigntime{}, retrytime{};
  dns_journal_t *journal = nullptr;  // open between back-to-back passes (the zone's task only)

  ~zone_signing() {
    if (journal != nullptr) dns_journal_destroy(&journal);
  }
};

namespace {

bool nsec3capable(unsigned int alg) { return alg != 1 && alg != 3 && alg != 4 && alg != 5; }

// The re-signing interval in use (0: never). A fresh signature lives at
// least three quarters of the validity (its expiry is spread over the last
// quarter); an interval not below that would renew signatures as soon as
// they are made, pass after pass without end, and one of 0 would renew none
// before it expired, so those count as a quarter of the validity, as when
// none is given.
std::uint32_t renewal(const dns_zone_t *zone, bool noresign) {
  if (noresign) return 0;
  std::uint64_t fresh = (std::uint64_t)zone->sigvalidity - zone->sigvalidity / 4;
  return zone->sigresign != 0 && zone->sigresign < fresh ? zone->sigresign : zone->sigvalidity / 4;
}

zone_signing *state(dns_zone_t *zone) {
  if (zone->signing == nullptr) zone->signing = new zone_signing();
  return zone->signing;
}

void settimer(qel_time_t *t, const qel_time_t *now, std::uint32_t seconds) {
  qel_interval_t iv;
  qel_interval_set(&iv, seconds, 0);
  if (qel_time_add(now, &iv, t) != QEL_R_SUCCESS) *t = *now;
}

// The maintenance timer falls due at the earliest signing event.
// With zone->lock held.
void armlocked(dns_zone_t *zone) QEL_REQUIRES(zone->lock) {
  zone_signing *s = state(zone);
  qel_time_settoepoch(&zone->signtime);
  for (const qel_time_t *t : {&s->keytime, &s->resigntime, &s->retrytime})
    if (!qel_time_isepoch(t) && (qel_time_isepoch(&zone->signtime) || qel_time_compare(t, &zone->signtime) < 0))
      zone->signtime = *t;
  dns__zone_armlocked(zone);
}

void pass_action(qel_task_t *, qel_event_t *event);

// A pass at once, on the zone's task. With zone->lock held.
void queuelocked(dns_zone_t *zone) QEL_REQUIRES(zone->lock) {
  zone_signing *s = state(zone);
  if (s->queued || zone->exiting || zone->task == nullptr) return;
  dns_zone_t *ref = nullptr;
  dns_zone_iattach(zone, &ref);
  qel_event_t *ev = qel_event_allocate(zone->mctx, zone, QEL_EVENTCLASS(16) + 5, pass_action, ref, sizeof(qel_event_t));
  if (ev == nullptr) {
    dns_zone_idetach(&ref);  // never the last: the caller holds one
    return;
  }
  s->queued = true;
  qel_task_send(zone->task, &ev);
}

qel_result_t privaterecords(signer &sg, unsigned int type, std::vector<bytes> *out) {
  dns_dbnode_t *apex = nullptr;
  qel_result_t r = dns_db_getoriginnode(sg.db, &apex);
  if (r != QEL_R_SUCCESS) return r;
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  if (dns_db_findrdataset(sg.db, apex, sg.ver, (dns_rdatatype_t)type, 0, 0, &set, nullptr) == QEL_R_SUCCESS) {
    for (qel_result_t i = dns_rdataset_first(&set); i == QEL_R_SUCCESS; i = dns_rdataset_next(&set)) {
      dns_rdata_t rd = DNS_RDATA_INIT;
      dns_rdataset_current(&set, &rd);
      out->emplace_back(rd.data, rd.data + rd.length);
    }
    dns_rdataset_disassociate(&set);
  }
  dns_db_detachnode(sg.db, &apex);
  return QEL_R_SUCCESS;
}

qel_result_t record(signer &sg, dns_diff_t *changes, dns_diffop_t op, unsigned int type, const bytes &data,
                    dns_ttl_t ttl = 0) {
  dns_rdata_t rd = DNS_RDATA_INIT;
  qel_region_t reg{const_cast<unsigned char *>(data.data()), (unsigned int)data.size()};
  dns_rdata_fromregion(&rd, dns_db_class(sg.db), (dns_rdatatype_t)type, &reg);
  return signer::add(changes, op, sg.origin, ttl, &rd);
}

std::string itemtext(const bytes &data, unsigned int type) {
  dns_rdata_t rd = DNS_RDATA_INIT;
  qel_region_t reg{const_cast<unsigned char *>(data.data()), (unsigned int)data.size()};
  dns_rdata_fromregion(&rd, 1, (dns_rdatatype_t)type, &reg);
  char text[1024];
  qel_buffer_t b;
  qel_buffer_init(&b, text, sizeof(text));
  if (dns_private_totext(&rd, &b) != QEL_R_SUCCESS) return "?";
  return text;
}

bool issigning(const bytes &p) { return p.size() == 5 && p[0] != 0; }

// The NSEC3PARAM datum of a private record (empty when it is not one).
bytes paramof(const bytes &p) {
  if (p.size() < 6 || p[0] != 0) return {};
  return bytes(p.begin() + 1, p.end());
}

chain chainof(const bytes &param) {
  chain c;
  c.hash = param[0];
  c.iterations = (unsigned int)(param[2] << 8 | param[3]);
  c.salt.assign(param.begin() + 5, param.begin() + 5 + std::min<std::size_t>(param[4], param.size() - 5));
  c.optout = param[1] & DNS_NSEC3FLAG_OPTOUT;
  return c;
}

// Same hash, iterations and salt.
bool samechain(const bytes &a, const bytes &b) {
  return a.size() == b.size() && a.size() >= 5 && a[0] == b[0] && a[2] == b[2] && a[3] == b[3] &&
         std::equal(a.begin() + 4, a.end(), b.begin() + 4);
}

// --- control commands and requests ---

qel_result_t applyops(signer &sg, const std::vector<controlop> &ops, const std::vector<keyrequest> &reqs,
                      dns_diff_t *changes) {
  unsigned int ptype = dns_zone_getprivatetype(sg.zone);
  std::vector<bytes> priv;
  qel_result_t r = privaterecords(sg, ptype, &priv);
  if (r != QEL_R_SUCCESS) return r;
  std::vector<bytes> complete;  // NSEC3PARAM data of the complete chains
  {
    std::vector<chain> cs;
    r = sg.chains(&cs);
    if (r != QEL_R_SUCCESS) return r;
    for (const chain &c : cs) {
      bytes p{(unsigned char)c.hash, 0, (unsigned char)(c.iterations >> 8), (unsigned char)c.iterations,
              (unsigned char)c.salt.size()};
      p.insert(p.end(), c.salt.begin(), c.salt.end());
      complete.push_back(p);
    }
  }
  bool zskcapable = false;
  for (const bytes &k : sg.published())
    if (k.size() >= 4 && nsec3capable(k[3])) zskcapable = true;
  auto removal = [&](const bytes &param) {
    bytes p{0};
    p.insert(p.end(), param.begin(), param.end());
    p[2] = DNS_NSEC3FLAG_REMOVE;
    for (const bytes &q : priv)
      if (q == p) return QEL_R_SUCCESS;
    priv.push_back(p);
    return record(sg, changes, DNS_DIFFOP_ADD, ptype, p);
  };
  for (const controlop &op : ops) {
    if (r != QEL_R_SUCCESS) break;
    if (op.kind == controlop::keydone) {
      for (const bytes &p : priv) {
        if (r != QEL_R_SUCCESS) break;
        if (!issigning(p) || p[4] == 0) continue;
        if (!op.all && (p[0] != op.alg || (unsigned int)(p[1] << 8 | p[2]) != op.tag)) continue;
        r = record(sg, changes, DNS_DIFFOP_DEL, ptype, p);
      }
      continue;
    }
    // NSEC3PARAM: pending builds of the chains that go are dropped, and
    // removals of the complete ones asked for.
    bool none = op.param[0] == 0;
    auto goes = [&](const bytes &param) {
      return none || (op.remove ? samechain(param, op.param) : op.replace && !samechain(param, op.param));
    };
    for (const bytes &p : priv) {
      if (r != QEL_R_SUCCESS) break;
      bytes pp = paramof(p);
      if (pp.empty() || (pp[1] & DNS_NSEC3FLAG_CREATE) == 0) continue;
      if (goes(pp)) r = record(sg, changes, DNS_DIFFOP_DEL, ptype, p);
    }
    for (const bytes &c : complete)
      if (r == QEL_R_SUCCESS && goes(c)) r = removal(c);
    if (none || op.remove || r != QEL_R_SUCCESS) continue;
    bool have = false;
    for (const bytes &c : complete) have = have || samechain(c, op.param);
    for (const bytes &p : priv) {
      bytes pp = paramof(p);
      have = have || (!pp.empty() && (pp[1] & DNS_NSEC3FLAG_CREATE) != 0 && samechain(pp, op.param));
    }
    if (have) continue;
    bytes p{0};
    p.insert(p.end(), op.param.begin(), op.param.end());
    p[2] = (unsigned char)(DNS_NSEC3FLAG_CREATE | (op.param[1] & DNS_NSEC3FLAG_OPTOUT) |
                           (zskcapable ? 0 : DNS_NSEC3FLAG_INITIAL));
    priv.push_back(p);
    r = record(sg, changes, DNS_DIFFOP_ADD, ptype, p);
  }
  // Signing requests without a record of their own get one; a removal for a
  // key still published is dropped, its record marked complete.
  std::vector<bytes> pub = sg.published();
  for (const keyrequest &k : reqs) {
    if (r != QEL_R_SUCCESS) break;
    bool published = false;
    for (const bytes &d : pub) {
      if (d.size() < 4 || d[3] != k.alg) continue;
      qel_region_t reg{const_cast<unsigned char *>(d.data()), (unsigned int)d.size()};
      published = published || dst_region_computeid(&reg, k.alg) == k.tag;
    }
    bytes pending{(unsigned char)k.alg, (unsigned char)(k.tag >> 8), (unsigned char)k.tag,
                  (unsigned char)(k.remove ? 1 : 0), 0};
    bytes done = pending;
    done[4] = 1;
    bool haspending = std::find(priv.begin(), priv.end(), pending) != priv.end();
    bool hasdone = std::find(priv.begin(), priv.end(), done) != priv.end();
    if (k.remove && published) {
      char alg[DNS_SECALG_FORMATSIZE];
      dns_secalg_format((dns_secalg_t)k.alg, alg, sizeof(alg));
      dns_zone_logc(sg.zone, DNS_LOGCATEGORY_DNSSEC, QEL_LOG_INFO, kIgnoreRemoval, k.tag, alg);
      if (haspending) r = record(sg, changes, DNS_DIFFOP_DEL, ptype, pending);
      if (r == QEL_R_SUCCESS && !hasdone) r = record(sg, changes, DNS_DIFFOP_ADD, ptype, done);
      continue;
    }
    if (!haspending) {
      if (hasdone) r = record(sg, changes, DNS_DIFFOP_DEL, ptype, done);
      if (r == QEL_R_SUCCESS) r = record(sg, changes, DNS_DIFFOP_ADD, ptype, pending);
      priv.push_back(pending);
    }
  }
  return r;
}

// --- keys ---

void reportchange(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
thread_local dns_zone_t *tl_reportzone = nullptr;
void reportchange(const char *fmt, ...) {
  if (tl_reportzone == nullptr) return;
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  dns_zone_logc(tl_reportzone, DNS_LOGCATEGORY_DNSSEC, QEL_LOG_INFO, kKeyChange, text);
}

// The key directory merged with the DNSKEY set: the changes that timing
// calls for, signing records for keys that newly sign, and the time of the
// next key event (0: none). *signers: the keys that signed at the previous
// check, the keys that sign now on return; null (none since the load): the
// keys that signed before the changes.
qel_result_t rekey(signer &sg, dns_diff_t *changes, qel_stdtime_t *nextevent, bool *activechanged,
                   const std::set<std::uint32_t> *signers, std::set<std::uint32_t> *after) {
  dns_zone_logc(sg.zone, DNS_LOGCATEGORY_DNSSEC, QEL_LOG_INFO, "%s", kReconfiguring);
  *nextevent = 0;
  *activechanged = false;
  dns_dbnode_t *apex = nullptr;
  qel_result_t r = dns_db_getoriginnode(sg.db, &apex);
  if (r != QEL_R_SUCCESS) return r;
  dns_rdataset_t keyset, keysigs, soaset, soasigs;
  for (dns_rdataset_t *x : {&keyset, &keysigs, &soaset, &soasigs}) dns_rdataset_init(x);
  (void)dns_db_findrdataset(sg.db, apex, sg.ver, dns_rdatatype_dnskey, 0, 0, &keyset, &keysigs);
  (void)dns_db_findrdataset(sg.db, apex, sg.ver, dns_rdatatype_soa, 0, 0, &soaset, &soasigs);
  dns_db_detachnode(sg.db, &apex);
  dns_dnsseckeylist_t keys, dirkeys;
  dns_dnsseckeylist_init(&keys);
  dns_dnsseckeylist_init(&dirkeys);
  const char *dir = dns_zone_getkeydirectory(sg.zone);
  if (dns_rdataset_isassociated(&keyset))
    r = dns_dnssec_keylistfromrdataset(sg.origin, dir, sg.mctx, &keyset,
                                       dns_rdataset_isassociated(&keysigs) ? &keysigs : nullptr,
                                       dns_rdataset_isassociated(&soasigs) ? &soasigs : nullptr, false, true, &keys);
  dns_ttl_t ttl = dns_rdataset_isassociated(&keyset)   ? keyset.ttl
                  : dns_rdataset_isassociated(&soaset) ? soaset.ttl
                                                       : 3600;
  for (dns_rdataset_t *x : {&keyset, &keysigs, &soaset, &soasigs})
    if (dns_rdataset_isassociated(x)) dns_rdataset_disassociate(x);
  std::set<std::uint32_t> before;
  if (r == QEL_R_SUCCESS) {
    (void)sg.loadkeys();
    // A key activated or retired by its timing alone leaves the DNSKEY set
    // as it was: only the keys of the last check tell that it changed.
    if (signers != nullptr)
      before = *signers;
    else
      for (const auto &k : sg.keys) before.insert(dst_key_alg(k.get()) << 16 | dst_key_id(k.get()));
    r = dns_dnssec_findmatchingkeys(sg.origin, dir, sg.mctx, &dirkeys);
    if (r == QEL_R_NOTFOUND) r = QEL_R_SUCCESS;
  }
  // Times of the directory's keys: the earliest still to come.
  for (dns_dnsseckey_t *e = dirkeys.head; r == QEL_R_SUCCESS && e != nullptr; e = e->link.next)
    for (int t : {DST_TIME_PUBLISH, DST_TIME_ACTIVATE, DST_TIME_REVOKE, DST_TIME_INACTIVE, DST_TIME_DELETE}) {
      std::uint32_t when = 0;
      if (dst_key_gettime(e->key, t, &when) == QEL_R_SUCCESS && when > sg.now && (*nextevent == 0 || when < *nextevent))
        *nextevent = when;
    }
  dns_diff_t keydiff;
  dns_diff_init(sg.mctx, &keydiff);
  if (r == QEL_R_SUCCESS) {
    tl_reportzone = sg.zone;
    r = dns_dnssec_updatekeys(&keys, &dirkeys, nullptr, sg.origin, ttl, &keydiff, false, sg.mctx, reportchange);
    tl_reportzone = nullptr;
  }
  dns_dnsseckeylist_clear(&keys, sg.mctx);
  dns_dnsseckeylist_clear(&dirkeys, sg.mctx);
  // A DNSKEY set that changed needs a walk as well: the signatures of a
  // key that left it go.
  bool keyschanged = keydiff.tuples.head != nullptr;
  if (r == QEL_R_SUCCESS) r = sg.commit(&keydiff);
  dns_diff_clear(&keydiff);
  if (r != QEL_R_SUCCESS) return r;
  // Keys that sign now and did not before get a signing record.
  (void)sg.loadkeys();
  after->clear();
  unsigned int ptype = dns_zone_getprivatetype(sg.zone);
  std::vector<bytes> priv;
  r = privaterecords(sg, ptype, &priv);
  for (const auto &k : sg.keys) {
    std::uint32_t id = dst_key_alg(k.get()) << 16 | dst_key_id(k.get());
    after->insert(id);
    if (r != QEL_R_SUCCESS || before.count(id) != 0) continue;
    bytes p{(unsigned char)dst_key_alg(k.get()), (unsigned char)(dst_key_id(k.get()) >> 8),
            (unsigned char)dst_key_id(k.get()), 0, 0};
    if (std::find(priv.begin(), priv.end(), p) == priv.end()) r = record(sg, changes, DNS_DIFFOP_ADD, ptype, p);
  }
  *activechanged = keyschanged || before != *after;
  return r;
}

// --- chains ---

// One chain change, when one is due: an NSEC3 chain built or removed, the
// NSEC chain built for a signed zone without chains, or removed from a zone
// left without keys. *did tells whether one ran.
qel_result_t chainstep(signer &sg, dns_diff_t *changes, bool *did) {
  *did = false;
  unsigned int ptype = dns_zone_getprivatetype(sg.zone);
  std::vector<bytes> priv;
  std::vector<chain> complete;
  qel_result_t r = privaterecords(sg, ptype, &priv);
  if (r == QEL_R_SUCCESS) r = sg.chains(&complete);
  if (r != QEL_R_SUCCESS) return r;
  std::vector<bytes> pub = sg.published();
  bool capable = false;
  for (const bytes &k : pub)
    if (k.size() >= 4 && nsec3capable(k[3])) capable = true;
  bool hasnsec = sg.nametype(sg.origin, dns_rdatatype_nsec);

  const bytes *request = nullptr;
  for (const bytes &p : priv) {
    bytes pp = paramof(p);
    if (pp.empty() || !dns_nsec3_supportedhash(pp[0])) continue;
    if ((pp[1] & DNS_NSEC3FLAG_REMOVE) != 0 ||
        ((pp[1] & DNS_NSEC3FLAG_CREATE) != 0 && ((pp[1] & DNS_NSEC3FLAG_INITIAL) == 0 || capable) &&
         !sg.keys.empty())) {
      request = &p;
      break;
    }
  }
  bool pendingbuild = false;
  for (const bytes &p : priv) {
    bytes pp = paramof(p);
    if (!pp.empty() && (pp[1] & DNS_NSEC3FLAG_CREATE) != 0) pendingbuild = true;
  }
  std::vector<nodeinfo> nodes;
  std::vector<bool> insecure;
  std::vector<ownedname> nsectouched, nsec3touched;
  auto scanned = [&]() { return nodes.empty() ? sg.scan(&nodes, &insecure) : QEL_R_SUCCESS; };

  if (request != nullptr) {
    *did = true;
    bytes param = paramof(*request);
    chain c = chainof(param);
    bytes plain = param;  // the NSEC3PARAM the zone serves for the chain: flags 0
    plain[1] = 0;
    bool listed = false, others = false;
    for (const chain &o : complete) {
      bool same = o.hash == c.hash && o.iterations == c.iterations && o.salt == c.salt;
      listed = listed || same;
      others = others || !same;
    }
    bool remove = (param[1] & DNS_NSEC3FLAG_REMOVE) != 0;
    // The apex records first, so that the chains see the apex as it ends.
    r = record(sg, changes, DNS_DIFFOP_DEL, ptype, *request);
    if (r == QEL_R_SUCCESS && remove && listed)
      r = record(sg, changes, DNS_DIFFOP_DEL, dns_rdatatype_nsec3param, plain);
    if (r == QEL_R_SUCCESS && !remove && !listed)
      r = record(sg, changes, DNS_DIFFOP_ADD, dns_rdatatype_nsec3param, plain);
    if (r == QEL_R_SUCCESS) r = sg.commit(changes);
    if (r == QEL_R_SUCCESS) r = scanned();
    if (remove) {
      // NSEC takes over unless asked not to or another chain stays.
      if (r == QEL_R_SUCCESS && !others && !hasnsec && (param[1] & DNS_NSEC3FLAG_NONSEC) == 0 && !pub.empty())
        r = sg.fixnsec(nodes, true, changes, &nsectouched);
      c.optout = -1;
      if (r == QEL_R_SUCCESS) r = sg.fixnsec3(c, false, nodes, insecure, changes, &nsec3touched);
    } else {
      if (r == QEL_R_SUCCESS) r = sg.fixnsec3(c, true, nodes, insecure, changes, &nsec3touched);
      // NSEC goes when it was the zone's only chain.
      if (r == QEL_R_SUCCESS && hasnsec && complete.empty()) r = sg.fixnsec(nodes, false, changes, &nsectouched);
    }
  } else if (!sg.keys.empty() && complete.empty() && !hasnsec && !pendingbuild) {
    *did = true;
    r = scanned();
    if (r == QEL_R_SUCCESS) r = sg.fixnsec(nodes, true, changes, &nsectouched);
  } else if (pub.empty() && hasnsec) {
    *did = true;
    r = scanned();
    if (r == QEL_R_SUCCESS) r = sg.fixnsec(nodes, false, changes, &nsectouched);
  }
  if (!*did || r != QEL_R_SUCCESS) return r;
  r = sg.commit(changes);
  if (r == QEL_R_SUCCESS) r = sg.signtouched(nsectouched, nsec3touched, changes);
  return r;
}

// --- the walk ---

// Up to the zone's node and signature limits from the saved position.
// *finished when both trees are done.
qel_result_t walkstep(dns_zone_t *zone, zone_signing *s, signer &sg, dns_diff_t *changes, bool *finished) {
  *finished = false;
  unsigned int nodes = 0, made = 0;
  std::uint32_t maxnodes = std::max<std::uint32_t>(zone->nodes, 1),
                maxsigs = std::max<std::uint32_t>(zone->signatures, 1);
  qel_result_t r = QEL_R_SUCCESS;
  while (s->phase < 2) {
    dns_dbiterator_t *it = nullptr;
    r = dns_db_createiterator(sg.db, s->phase == 0 ? DNS_DB_NONSEC3 : DNS_DB_NSEC3ONLY, &it);
    if (r != QEL_R_SUCCESS) return r;
    if (s->cursor.empty()) {
      r = dns_dbiterator_first(it);
    } else {
      dns_name_t from;
      dns_name_init(&from, nullptr);
      qel_region_t reg{s->cursor.data(), (unsigned int)s->cursor.size()};
      dns_name_fromregion(&from, &reg);
      r = dns_dbiterator_seek(it, &from);
      if (r == QEL_R_SUCCESS)
        r = dns_dbiterator_next(it);
      else if (r == QEL_R_NOTFOUND)
        r = QEL_R_SUCCESS;
    }
    while (r == QEL_R_SUCCESS && nodes < maxnodes && made < maxsigs) {
      dns_fixedname_t fn;
      dns_name_t *name = dns_fixedname_initname(&fn);
      r = dns_dbiterator_current(it, nullptr, name);
      if (r == DNS_R_NEWORIGIN) r = QEL_R_SUCCESS;
      if (r != QEL_R_SUCCESS) break;
      r = dns_dbiterator_pause(it);
      if (r == QEL_R_SUCCESS) r = sg.fixnode(name, s->phase == 1, changes, &made);
      if (r != QEL_R_SUCCESS) break;
      qel_region_t reg;
      dns_name_toregion(name, &reg);
      s->cursor.assign(reg.base, reg.base + reg.length);
      ++nodes;
      r = dns_dbiterator_next(it);
    }
    dns_dbiterator_destroy(&it);
    if (r == QEL_R_NOMORE) {
      r = QEL_R_SUCCESS;
      s->phase++;
      s->cursor.clear();
      continue;
    }
    break;
  }
  if (r == QEL_R_SUCCESS) r = sg.commit(changes);
  *finished = r == QEL_R_SUCCESS && s->phase >= 2;
  return r;
}

// --- the transaction ---

bool datachanged(dns_diff_t *txn) {
  for (dns_difftuple_t *t = txn->tuples.head; t != nullptr; t = t->link.next) {
    dns_rdatatype_t type = t->rdata.type;
    if (type != dns_rdatatype_rrsig && type != dns_rdatatype_nsec && type != dns_rdatatype_nsec3) return true;
  }
  return false;
}

qel_result_t raiseserial(dns_zone_t *zone, signer &sg, dns_diff_t *changes) {
  qel_result_t r = dns__zone_raiseserial(zone, sg.db, sg.ver, changes);
  if (r == QEL_R_SUCCESS) r = sg.commit(changes);
  if (r == QEL_R_SUCCESS) r = sg.resign(sg.origin, dns_rdatatype_soa, false, changes);
  if (r == QEL_R_SUCCESS) r = sg.commit(changes);
  return r;
}

zone_signing *signingof(dns_zone_t *zone) {
  qel::lock_guard g(zone->lock);
  return zone->signing;
}

// The journal handle the last pass kept, when it can still append (on the
// zone's task); else none.
dns_journal_t *keptjournal(dns_zone_t *zone, const std::string &path) {
  zone_signing *s = signingof(zone);
  if (s == nullptr) return nullptr;
  dns_journal_t *j = s->journal;
  s->journal = nullptr;
  if (j != nullptr && !dns_journal_current(j, path.c_str())) dns_journal_destroy(&j);
  return j;
}

}  // namespace

qel_result_t dns__zone_raiseserial(dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *out) {
  dns_difftuple_t *del = nullptr, *add = nullptr;
  qel_result_t r = dns_db_createsoatuple(db, ver, zone->mctx, DNS_DIFFOP_DEL, &del);
  if (r != QEL_R_SUCCESS) return r;
  r = dns_difftuple_copy(del, &add);
  if (r != QEL_R_SUCCESS) {
    dns_difftuple_free(&del);
    return r;
  }
  add->op = DNS_DIFFOP_ADD;
  dns_updatemethod_t m = zone->serialupdatemethod == 1 ? dns_updatemethod_unixtime : dns_updatemethod_increment;
  dns_soa_setserial(dns_update_soaserial(dns_soa_getserial(&add->rdata), m), &add->rdata);
  dns_diff_append(out, &del);
  dns_diff_append(out, &add);
  return QEL_R_SUCCESS;
}

qel_result_t dns__zone_writejournal(dns_zone_t *zone, dns_diff_t *txn, bool durable) {
  std::string journal = dns__zone_journalpath(zone);
  if (journal.empty()) return QEL_R_SUCCESS;
  dns_journal_t *j = keptjournal(zone, journal);
  qel_result_t r = j != nullptr ? QEL_R_SUCCESS : dns_journal_open(zone->mctx, journal.c_str(), DNS_JOURNAL_CREATE, &j);
  if (r == QEL_R_SUCCESS) r = dns_journal_write_recomputable(j, txn, durable);
  // Kept for the next pass, which then need not read the header and tail again.
  zone_signing *s = r == QEL_R_SUCCESS && !durable ? signingof(zone) : nullptr;
  if (s != nullptr)
    s->journal = j;
  else if (j != nullptr)
    dns_journal_destroy(&j);
  return r;
}

qel_result_t dns__zone_syncjournal(dns_zone_t *zone) {
  zone_signing *s = signingof(zone);
  {
    qel::lock_guard g(zone->lock);
    if (s == nullptr || !s->unsynced) return QEL_R_SUCCESS;
    s->unsynced = false;
  }
  std::string journal = dns__zone_journalpath(zone);
  if (journal.empty()) return QEL_R_SUCCESS;
  dns_journal_t *j = keptjournal(zone, journal);
  qel_result_t r = j != nullptr ? QEL_R_SUCCESS : dns_journal_open(zone->mctx, journal.c_str(), DNS_JOURNAL_WRITE, &j);
  if (r == QEL_R_NOTFOUND) return QEL_R_SUCCESS;
  if (r == QEL_R_SUCCESS) r = dns_journal_sync(j);
  if (j != nullptr) dns_journal_destroy(&j);
  if (r != QEL_R_SUCCESS) {
    qel::lock_guard g(zone->lock);
    s->unsynced = true;  // tried again later
  }
  return r;
}

namespace {

void logfailure(dns_zone_t *zone, const std::vector<bytes> &items, qel_result_t r) {
  unsigned int ptype = dns_zone_getprivatetype(zone);
  if (items.empty()) {
    dns_zone_logc(zone, DNS_LOGCATEGORY_DNSSEC, QEL_LOG_ERROR, kSignFailed, "zone", qel_result_totext(r));
    return;
  }
  for (const bytes &p : items)
    dns_zone_logc(zone, DNS_LOGCATEGORY_DNSSEC, QEL_LOG_ERROR, kSignFailed, itemtext(p, ptype).c_str(),
                  qel_result_totext(r));
}

void schedule_after(dns_zone_t *zone, qel_time_t *slot, std::uint32_t seconds) {
  if (zone->timermgr == nullptr) return;  // maintenance starts later and looks again
  qel_time_t now;
  dns__zone_now(zone, &now);
  qel_time_t due;
  settimer(&due, &now, seconds);
  if (qel_time_isepoch(slot) || qel_time_compare(&due, slot) < 0) *slot = due;
}

void pass(dns_zone_t *zone) {
  zone_signing *s = nullptr;
  bool rekeynow = false, reload = false;
  std::vector<controlop> ops;
  std::vector<keyrequest> reqs;
  {
    qel::lock_guard g(zone->lock);
    if (zone->exiting) return;
    s = state(zone);
    s->queued = false;
    if (zone->db == nullptr) {
      schedule_after(zone, &s->retrytime, kNotLoaded);
      armlocked(zone);
      return;
    }
    rekeynow = s->rekey;
    s->rekey = false;
    reload = s->reloadkeys || !s->walking;
    s->reloadkeys = false;
    ops.swap(s->ops);
    reqs.swap(s->requests);
  }
  // The key files are read again unless this pass only carries on a walk
  // (a key added by an update or a command brings its request with it).
  if (reload || rekeynow || !ops.empty() || !reqs.empty()) s->keys.loaded = false;
  dns_db_t *db = nullptr;
  if (dns_zone_getdb(zone, &db) != QEL_R_SUCCESS) return;
  dns_dbversion_t *ver = nullptr;
  qel_result_t r = dns_db_newversion(db, &ver);
  if (r != QEL_R_SUCCESS) {
    dns_db_detach(&db);
    logfailure(zone, {}, r);
    return;
  }
  dns_diff_t txn, changes;
  dns_diff_init(zone->mctx, &txn);
  dns_diff_init(zone->mctx, &changes);
  signer sg;
  sg.zone = zone;
  sg.db = db;
  sg.ver = ver;
  sg.diff = &txn;
  sg.mctx = zone->mctx;
  sg.cache = &s->keys;
  sg.begin(zone->sigvalidity);
  unsigned int opts = zone->options.load(), keyopts = zone->keyopts.load();
  sg.checkksk = (opts & DNS_ZONEOPT_UPDATECHECKKSK) != 0;
  sg.kskonly = (opts & DNS_ZONEOPT_DNSKEYKSKONLY) != 0;
  sg.spread = true;
  bool noresign = (keyopts & DNS_ZONEKEY_NORESIGN) != 0;
  sg.resigning = renewal(zone, noresign);

  qel_stdtime_t nextkey = 0;
  bool activechanged = false, more = false;
  std::set<std::uint32_t> signers;
  if (rekeynow) r = rekey(sg, &changes, &nextkey, &activechanged, s->signersknown ? &s->signers : nullptr, &signers);
  if (r == QEL_R_SUCCESS) r = sg.commit(&changes);
  if (r == QEL_R_SUCCESS && (!ops.empty() || !reqs.empty())) r = applyops(sg, ops, reqs, &changes);
  if (r == QEL_R_SUCCESS) r = sg.commit(&changes);
  if (r == QEL_R_SUCCESS) (void)sg.loadkeys();

  // The pending signing records: those whose key cannot sign wait (and
  // are retried); the rest start, or join, a walk.
  std::vector<bytes> ready, failing;
  if (r == QEL_R_SUCCESS) {
    std::vector<bytes> priv;
    r = privaterecords(sg, dns_zone_getprivatetype(zone), &priv);
    for (const bytes &p : priv) {
      if (!issigning(p) || p[4] != 0) continue;
      std::uint32_t id = (std::uint32_t)p[0] << 16 | p[1] << 8 | p[2];
      bool signs = false;
      for (const auto &k : sg.keys) signs = signs || (dst_key_alg(k.get()) << 16 | dst_key_id(k.get())) == id;
      bool superseded = false;  // a removal of the same key came after it
      for (const bytes &q : priv)
        superseded = superseded || (issigning(q) && q[3] != 0 && std::equal(q.begin(), q.begin() + 3, p.begin()));
      if (p[3] == 0 && !signs && superseded) {
        // The key left the DNSKEY set before it signed: nothing is left to do.
        if (r == QEL_R_SUCCESS) r = record(sg, &changes, DNS_DIFFOP_DEL, dns_zone_getprivatetype(zone), p);
      } else if (p[3] == 0 && !signs) {
        failing.push_back(p);
      } else {
        ready.push_back(p);
      }
    }
    if (r == QEL_R_SUCCESS) r = sg.commit(&changes);
  }
  std::vector<bytes> walkitems;
  bool walkdone = false, chained = false;
  {
    qel::lock_guard g(zone->lock);
    for (const bytes &p : ready) {
      s->failed.erase(p);
      if (std::find(s->walkitems.begin(), s->walkitems.end(), p) != s->walkitems.end()) continue;
      if (s->walking)
        s->walkagain = true;
      else
        s->walk = true;
    }
    if (activechanged) {
      if (s->walking)
        s->walkagain = true;
      else
        s->walk = true;
    }
    // No renewal scheduled yet (a zone just loaded): one walk finds when.
    if (rekeynow && !s->walking && qel_time_isepoch(&s->resigntime)) s->walk = true;
    if (!s->walking && s->walk) {
      s->walking = true;
      s->walk = false;
      s->walkrenewall = s->renewall;
      s->renewall = false;
      s->phase = 0;
      s->cursor.clear();
      s->walkitems = ready;
      s->walksoonest = UINT64_MAX;
    }
    walkitems = s->walkitems;
  }
  // Keys that cannot sign: logged when due, retried later.
  for (const bytes &p : failing) {
    bool due;
    {
      qel::lock_guard g(zone->lock);
      auto f = s->failed.find(p);
      due = f == s->failed.end() || f->second <= sg.now || rekeynow;
      if (due) s->failed[p] = sg.now + kRetry;
      schedule_after(zone, &s->retrytime, kRetry);
    }
    // Published without its private file, or not published at all.
    std::uint32_t id = (std::uint32_t)p[0] << 16 | p[1] << 8 | p[2];
    if (due) logfailure(zone, {p}, sg.pubids.count(id) != 0 ? QEL_R_FILENOTFOUND : QEL_R_NOTFOUND);
  }

  if (r == QEL_R_SUCCESS) r = chainstep(sg, &changes, &chained);
  if (r == QEL_R_SUCCESS) r = sg.commit(&changes);
  bool walking;
  {
    qel::lock_guard g(zone->lock);
    walking = s->walking;
  }
  if (r == QEL_R_SUCCESS && walking && !chained) {
    if (s->walkrenewall) sg.resigning = 0x7fffffff;  // every signature is renewed
    r = walkstep(zone, s, sg, &changes, &walkdone);
    sg.resigning = renewal(zone, noresign);
    s->walksoonest = std::min(s->walksoonest, sg.soonest);
    if (r == QEL_R_SUCCESS && walkdone) {
      unsigned int ptype = dns_zone_getprivatetype(zone);
      for (const bytes &p : walkitems) {
        bytes done = p;
        done[4] = 1;
        if (r == QEL_R_SUCCESS) r = record(sg, &changes, DNS_DIFFOP_DEL, ptype, p);
        if (r == QEL_R_SUCCESS) r = record(sg, &changes, DNS_DIFFOP_ADD, ptype, done);
      }
      if (r == QEL_R_SUCCESS) r = sg.commit(&changes);
    }
  }
  bool changed = r == QEL_R_SUCCESS && txn.tuples.head != nullptr;
  // What the pass changed itself is signed, and the chains follow it.
  if (changed) r = sg.resignsets(&txn, &changes);
  if (changed && r == QEL_R_SUCCESS && datachanged(&txn)) r = sg.fixchainsaround(&txn, false, &changes);
  if (changed && r == QEL_R_SUCCESS) r = raiseserial(zone, sg, &changes);
  // A pass of nothing but the zone's own signatures and chains can be made
  // again after a crash: it joins the journal's unsynced tail, so that
  // back-to-back passes share one sync among many. A command, a request or
  // a key change is made durable at once, with the tail before it.
  bool recomputable = !rekeynow && ops.empty() && reqs.empty();
  if (changed && r == QEL_R_SUCCESS) r = dns__zone_writejournal(zone, &txn, !recomputable);
  dns_diff_clear(&changes);
  dns_diff_clear(&txn);
  dns_db_closeversion(db, &ver, changed && r == QEL_R_SUCCESS);
  dns_db_detach(&db);
  if (changed && r == QEL_R_SUCCESS) {
    {
      qel::lock_guard g(zone->lock);
      s->unsynced = recomputable;
    }
    dns_zone_markdirty(zone);
    dns_zone_notify(zone);
  }

  qel::lock_guard g(zone->lock);
  if (r != QEL_R_SUCCESS) {
    // Nothing of this pass stays; the records stay pending and the work
    // starts again later.
    s->walking = false;
    s->walk = true;
    if (rekeynow) s->rekey = true;
    s->ops.insert(s->ops.begin(), ops.begin(), ops.end());
    s->requests.insert(s->requests.begin(), reqs.begin(), reqs.end());
    schedule_after(zone, &s->retrytime, kRetry);
    armlocked(zone);
    zone->lock.unlock();
    logfailure(zone, walkitems, r);
    zone->lock.lock();
    return;
  }
  if (rekeynow) {
    s->signers = std::move(signers);
    s->signersknown = true;
  }
  if (walkdone) {
    s->walking = false;
    s->walkitems.clear();
    if (s->walkagain) s->walk = true;
    s->walkagain = false;
    // The next renewal: when the earliest signature comes within the
    // re-signing interval of its expiry.
    qel_time_settoepoch(&s->resigntime);
    if (sg.resigning != 0 && s->walksoonest != UINT64_MAX) {
      std::uint64_t at = s->walksoonest > sg.resigning ? s->walksoonest - sg.resigning : 0;
      schedule_after(zone, &s->resigntime, at > sg.now ? (std::uint32_t)(at - sg.now) : 0);
    }
  }
  if (rekeynow && ((keyopts & DNS_ZONEKEY_MAINTAIN) != 0 || zone->raw != nullptr)) {
    qel_time_settoepoch(&s->keytime);
    std::uint32_t interval = zone->refreshkeyinterval * 60;
    if (nextkey != 0 && nextkey - sg.now < interval) interval = nextkey - sg.now;
    schedule_after(zone, &s->keytime, interval);
    if (nextkey != 0) {
      // In the local time of every other log line.
      char text[64];
      qel_time_t t;
      qel_time_set(&t, nextkey, 0);
      qel_time_formattimestamp(&t, text, sizeof(text));
      zone->lock.unlock();
      dns_zone_logc(zone, DNS_LOGCATEGORY_DNSSEC, QEL_LOG_INFO, kNextKeyEvent, text);
      zone->lock.lock();
    }
  }
  more = s->walking || s->walk || chained || !s->ops.empty() || !s->requests.empty() || s->rekey;
  if (more) queuelocked(zone);
  armlocked(zone);
}

void pass_action(qel_task_t *, qel_event_t *event) {
  auto *zone = static_cast<dns_zone_t *>(event->ev_arg);
  qel_event_free(&event);
  try {
    pass(zone);
  } catch (const std::bad_alloc &) {
    dns_zone_logc(zone, DNS_LOGCATEGORY_DNSSEC, QEL_LOG_ERROR, kSignFailed, "zone", qel_result_totext(QEL_R_NOMEMORY));
  }
  // No pass follows at once: the last ones are made durable now.
  bool idle;
  {
    qel::lock_guard g(zone->lock);
    idle = zone->signing != nullptr && !zone->signing->queued;
  }
  qel_result_t r = idle ? dns__zone_syncjournal(zone) : QEL_R_SUCCESS;
  if (r != QEL_R_SUCCESS)
    dns_zone_logc(zone, DNS_LOGCATEGORY_DNSSEC, QEL_LOG_ERROR, kSignFailed, "zone", qel_result_totext(r));
  dns_zone_idetach(&zone);
}

// The raw zone of an inline pair is signed only in its signed copy.
bool signs_itselflocked(dns_zone_t *zone) QEL_REQUIRES(zone->lock) { return zone->type == dns_zone_master && zone->secure == nullptr; }

bool signs_itself(dns_zone_t *zone) {
  qel::lock_guard g(zone->lock);
  return signs_itselflocked(zone);
}

// A command for the next pass; success once it is queued.
qel_result_t queueop(dns_zone_t *zone, controlop op) {
  try {
    qel::lock_guard g(zone->lock);
    zone_signing *s = state(zone);
    s->ops.push_back(std::move(op));
    queuelocked(zone);
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  return QEL_R_SUCCESS;
}

// A change of the NSEC3 chains for the next pass (hash 0: every chain goes;
// `remove`: only this one), checked as the control command checks it.
qel_result_t queuechain(dns_zone_t *zone, std::uint8_t hash, std::uint8_t flags, std::uint16_t iter,
                        std::uint8_t saltlen, unsigned char *salt, bool replace, bool remove) {
  if (hash != 0 && hash != 1) return DNS_R_BADALG;
  if ((flags & ~DNS_NSEC3FLAG_OPTOUT) != 0) return DNS_R_SYNTAX;
  if (hash != 0 && !remove) {
    dns_db_t *db = nullptr;
    qel_result_t r = dns_zone_getdb(zone, &db);
    if (r != QEL_R_SUCCESS) return r;
    dns_dbversion_t *ver = nullptr;
    dns_db_currentversion(db, &ver);
    unsigned int maxiter = 0;
    r = dns_nsec3_maxiterations(db, ver, zone->mctx, &maxiter);
    dns_db_closeversion(db, &ver, false);
    dns_db_detach(&db);
    if (r != QEL_R_SUCCESS) return r;
    if (iter > maxiter) return QEL_R_RANGE;
  }
  controlop op;
  op.kind = controlop::nsec3param;
  op.replace = replace;
  op.remove = remove;
  try {
    op.param = {hash, flags, (unsigned char)(iter >> 8), (unsigned char)iter, saltlen};
    op.param.insert(op.param.end(), salt, salt + saltlen);
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  return queueop(zone, std::move(op));
}

}  // namespace

// ---- for zone maintenance ----

void dns__zone_signtimer(dns_zone_t *zone) {
  qel_time_t now;
  dns__zone_now(zone, &now);
  qel::lock_guard g(zone->lock);
  if (zone->signing == nullptr || zone->exiting) return;
  zone_signing *s = zone->signing;
  auto due = [&](qel_time_t *t) {
    if (qel_time_isepoch(t) || qel_time_compare(t, &now) > 0) return false;
    qel_time_settoepoch(t);
    return true;
  };
  if (due(&s->keytime)) s->rekey = true;
  if (due(&s->resigntime) && !s->walking) s->walk = true;
  if (due(&s->retrytime)) {
    s->failed.clear();
    s->reloadkeys = true;
  }
  queuelocked(zone);
  armlocked(zone);
}

void dns__zone_signstart(dns_zone_t *zone) {
  bool waiting = false;
  {
    qel::lock_guard g(zone->lock);
    waiting = zone->signing != nullptr;
  }
  // Work the private records say is pending (a restart, a failed pass)
  // resumes with maintenance.
  dns_db_t *db = nullptr;
  if (!waiting && signs_itself(zone) && dns_zone_getdb(zone, &db) == QEL_R_SUCCESS) {
    signer sg;
    sg.db = db;
    dns_db_currentversion(db, &sg.ver);
    std::vector<bytes> priv;
    if (privaterecords(sg, dns_zone_getprivatetype(zone), &priv) == QEL_R_SUCCESS)
      for (const bytes &p : priv) waiting = waiting || (issigning(p) ? p[4] == 0 : !paramof(p).empty());
    dns_db_closeversion(db, &sg.ver, false);
    dns_db_detach(&db);
  }
  if (!waiting) return;
  qel::lock_guard g(zone->lock);
  (void)state(zone);
  queuelocked(zone);
}

void dns__zone_freesigning(dns_zone_t *zone) {
  delete zone->signing;
  zone->signing = nullptr;
}

// ---- the operations ----

void dns_zone_rekey(dns_zone_t *zone, bool fullsign) {
  REQUIRE(DNS_ZONE_VALID(zone));
  qel::lock_guard g(zone->lock);
  if (!signs_itselflocked(zone)) return;
  zone_signing *s = state(zone);
  s->rekey = true;
  s->failed.clear();
  if (fullsign) {
    s->renewall = true;
    if (s->walking)
      s->walkagain = true;
    else
      s->walk = true;
  }
  queuelocked(zone);
}

qel_result_t dns_zone_signwithkey(dns_zone_t *zone, dns_secalg_t algorithm, std::uint16_t keyid, bool deleteit) {
  REQUIRE(DNS_ZONE_VALID(zone));
  dns_zone_t *secure = nullptr;
  {
    qel::lock_guard g(zone->lock);
    if (zone->secure != nullptr) dns_zone_iattach(zone->secure, &secure);
  }
  if (secure != nullptr) {
    // A key added to a raw zone signs its copy, after the change reached it;
    // the raw zone keeps no request of its own.
    qel_result_t r = dns_zone_signwithkey(secure, algorithm, keyid, deleteit);
    dns_zone_idetach(&secure);
    if (r == QEL_R_SUCCESS) r = dns__zone_inlinesettle(zone);
    return r;
  }
  if (!signs_itself(zone)) return DNS_R_NOTMASTER;
  try {
    qel::lock_guard g(zone->lock);
    zone_signing *s = state(zone);
    s->requests.push_back(keyrequest{algorithm, keyid, deleteit});
    queuelocked(zone);
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  return QEL_R_SUCCESS;
}

qel_result_t dns_zone_addnsec3chain(dns_zone_t *zone, dns_rdata_t *nsec3param) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(nsec3param != nullptr);
  // The request is the private record the update wrote: build (0x80) or
  // removal (0x40) alike; a pass reads it from there.
  if (nsec3param->type != dns_rdatatype_nsec3param || nsec3param->length < 5) return DNS_R_BADRDATA;
  if (!dns_nsec3_supportedhash(nsec3param->data[0])) return DNS_R_BADALG;
  bool rawzone;
  {
    qel::lock_guard g(zone->lock);
    rawzone = zone->secure != nullptr;
  }
  // A raw zone's request becomes its NSEC3PARAM data, which its copy follows.
  if (rawzone) return dns__zone_inlinesettle(zone);
  if (!signs_itself(zone)) return DNS_R_NOTMASTER;
  try {
    qel::lock_guard g(zone->lock);
    (void)state(zone);
    queuelocked(zone);
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  return QEL_R_SUCCESS;
}

qel_result_t dns_zone_keydone(dns_zone_t *zone, const char *keystr) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(keystr != nullptr);
  controlop op;
  op.kind = controlop::keydone;
  if (strcasecmp(keystr, "all") == 0) {
    op.all = true;
  } else {
    // TAG/ALG, the algorithm as a mnemonic or a number.
    const char *slash = std::strchr(keystr, '/');
    if (slash == nullptr || slash == keystr || slash[1] == '\0') return DNS_R_SYNTAX;
    unsigned long tag = 0;
    for (const char *p = keystr; p < slash; ++p) {
      if (*p < '0' || *p > '9') return DNS_R_SYNTAX;
      tag = tag * 10 + (unsigned long)(*p - '0');
      if (tag > 0xffff) return DNS_R_SYNTAX;
    }
    char algtext[32];
    std::size_t n = std::strlen(slash + 1);
    if (n >= sizeof(algtext)) return DNS_R_SYNTAX;
    std::memcpy(algtext, slash + 1, n + 1);
    qel_textregion_t tr{algtext, (unsigned int)n};
    dns_secalg_t alg = 0;
    if (dns_secalg_fromtext(&alg, &tr) != QEL_R_SUCCESS || alg == 0) return DNS_R_SYNTAX;
    op.tag = (unsigned int)tag;
    op.alg = alg;
  }
  return queueop(zone, std::move(op));
}

qel_result_t dns_zone_setnsec3param(dns_zone_t *zone, std::uint8_t hash, std::uint8_t flags, std::uint16_t iter,
                                    std::uint8_t saltlen, unsigned char *salt, bool replace) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(saltlen == 0 || salt != nullptr);
  return queuechain(zone, hash, flags, iter, saltlen, salt, replace, false);
}

qel_result_t dns__zone_nsec3request(dns_zone_t *zone, const dns_rdata_t *param, bool remove) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(param != nullptr);
  if (param->type != dns_rdatatype_nsec3param || param->length < 5 || param->length != 5u + param->data[4])
    return DNS_R_BADRDATA;
  const unsigned char *d = param->data;
  // Only the opt-out choice of the flags asks for anything.
  return queuechain(zone, d[0], d[1] & DNS_NSEC3FLAG_OPTOUT, (std::uint16_t)(d[2] << 8 | d[3]), d[4],
                    const_cast<unsigned char *>(d + 5), false, remove);
}

