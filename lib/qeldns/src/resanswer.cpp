// What a reply means (RFC 1034 section 5.3.3, RFC 2308 section 2) and what
// of it is cached. Only data inside the bailiwick (the cut the servers
// answered for, or the forwarding entry's name) is cached or followed, glue
// never becomes an answer, and TTLs are capped (RFC 2181 section 5.4.1; one
// above 2^31-1 was made 0 by the message parser).
#include "resolver_p.h"

#include <dns/db.h>
#include <dns/log.h>
#include <dns/message.h>
#include <dns/ncache.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <qel/assertions.h>
#include <qel/log.h>
#include <qel/thread_annotations.h>

#include <algorithm>

namespace {

// Each pass of answer_chain follows at most one link and the loop runs 17 times (0 to 16), so a
// chain of 16 links still gets a last pass to find its set, while a 17th link makes the answer
// broken.
constexpr unsigned int kMaxChain = 16;
constexpr unsigned int kMaxReferrals = 16;
// Half an hour: how long the address book is told that an address does without EDNS.
constexpr unsigned int kNoEDNSSeconds = 1800;
// Stands in as the limit for negative entries when the view's max_ncache_ttl is 0, so that 0 means
// no limit there.
constexpr dns_ttl_t kMaxTTL = 0x7fffffffu;

// One step of an answer. The owner is a copy, because the walk goes on to change its current name,
// but set and sig point into the reply, so the message must outlive the chain. sig is null for an
// unsigned set.
struct link {
  res_name owner;
  dns_rdataset_t *set;
  dns_rdataset_t *sig;
};

std::string addrtext(const qel_sockaddr_t *sa) {
  char buf[QEL_SOCKADDR_FORMATSIZE];
  qel_sockaddr_format(sa, buf, sizeof(buf));
  return buf;
}

dns_rdataset_t *findset(dns_message_t *msg, int section, const dns_name_t *name, dns_rdatatype_t type,
                        dns_rdatatype_t covers = 0) {
  dns_name_t *found = nullptr;
  dns_rdataset_t *set = nullptr;
  if (dns_message_findname(msg, section, name, type, covers, &found, &set) != QEL_R_SUCCESS) return nullptr;
  return set;
}

// An RRSIG set is looked up by the type it covers, so signatures over A and AAAA at one name are
// separate sets.
dns_rdataset_t *sigof(dns_message_t *msg, int section, const dns_name_t *name, dns_rdatatype_t type) {
  return findset(msg, section, name, dns_rdatatype_rrsig, type);
}

// Writes into the view's cache for one reply.
struct cacher {
  fctx *fc;
  // Stays null when adb_cachedb gives no database; add, add_negative and bind_result each test for
  // this and then write nothing.
  dns_db_t *db = nullptr;
  qel_stdtime_t now;
  dns_valoutcome_t outcome;
  bool covered_unvalidated;
  cacher(fctx *f, dns_valoutcome_t o, bool cu) : fc(f), outcome(o), covered_unvalidated(cu) {
    qel_stdtime_get(&now);
    adb_cachedb(fc->res->view, &db);
  }
  ~cacher() {
    if (db != nullptr) dns_db_detach(&db);
  }
  cacher(const cacher &) = delete;
  cacher &operator=(const cacher &) = delete;

  // A max of 0 means no cap. With a max of 3600, a TTL of 86400 becomes 3600 and one of 300 stays
  // 300.
  dns_ttl_t cap(dns_ttl_t ttl, dns_ttl_t max) const { return max != 0 ? std::min(ttl, max) : ttl; }

  // One set (and its signatures) at owner; added/addedsig (may be null) are
  // bound to what the cache holds afterwards.
  qel_result_t add(const dns_name_t *owner, dns_rdataset_t *set, dns_rdataset_t *sig, dns_trust_t base,
                   dns_rdataset_t *added = nullptr, dns_rdataset_t *addedsig = nullptr, dns_dbnode_t **nodep = nullptr) {
    if (db == nullptr) return QEL_R_NOTFOUND;
    dns_dbnode_t *node = nullptr;
    // The node is created if missing and comes with a reference, which is either passed to the
    // caller through nodep or dropped at the end. When this call fails, nodep is left untouched,
    // so callers start it at null.
    qel_result_t r = dns_db_findnode(db, owner, true, &node);
    if (r != QEL_R_SUCCESS) return r;
    dns_trust_t trust = dns_resolver_trust(base, outcome, covered_unvalidated);
    // The TTL and trust are written into the message's own set before the add, because the
    // database takes both from the set it is given.
    set->ttl = cap(set->ttl, fc->res->view->max_cache_ttl);
    set->trust = trust;
    r = dns_db_addrdataset(db, node, nullptr, now, set, 0, added);
    // Unchanged means that the cache kept what it already had, which is no failure for the fetch.
    if (r == DNS_R_UNCHANGED) r = QEL_R_SUCCESS;
    // If the add left the caller's set unbound, it is looked up, so that the fetch still returns
    // what the cache holds for this type.
    if (added != nullptr && !dns_rdataset_isassociated(added))
      (void)dns_db_findrdataset(db, node, nullptr, set->type, 0, now, added, nullptr);
    // Signatures go in only after their set was accepted, with the same trust. A failure to store
    // them doesn't change the result.
    if (r == QEL_R_SUCCESS && sig != nullptr) {
      sig->ttl = cap(sig->ttl, fc->res->view->max_cache_ttl);
      sig->trust = trust;
      qel_result_t sr = dns_db_addrdataset(db, node, nullptr, now, sig, 0, addedsig);
      (void)sr;
    }
    if (nodep != nullptr)
      *nodep = node;
    else
      dns_db_detachnode(db, &node);
    return r;
  }

  // The addresses of a name from a section, if the name lies inside the bailiwick.
  void add_addresses(dns_message_t *msg, const dns_name_t *name, const dns_name_t *bailiwick, dns_trust_t base) {
    // With a bailiwick of com, an address for ns.example.com is taken and one for ns.example.net
    // is dropped, since servers for com have no say over net.
    if (!dns_name_issubdomain(name, bailiwick)) return;
    for (dns_rdatatype_t t : {dns_rdatatype_a, dns_rdatatype_aaaa}) {
      dns_rdataset_t *set = findset(msg, DNS_SECTION_ADDITIONAL, name, t);
      if (set != nullptr) (void)add(name, set, sigof(msg, DNS_SECTION_ADDITIONAL, name, t), base);
    }
  }
};

// Whether a reply must go through the validator before it is cached. It needs a validator,
// validation turned on in the view, a question name the validator covers, and a fetch that didn't
// opt out.
bool validating(fctx *fc) {
  dns_resolver_t *res = fc->res;
  return res->vmethods != nullptr && (fc->options & DNS_FETCHOPT_NOVALIDATE) == 0 && res->view->dnssec_validation &&
         res->vmethods->covers(res->varg, res->view, fc->qname.n);
}

// Differs from validating only in the NOVALIDATE test, so the two are never both true for a fetch.
// It marks data that would have been validated but for the fetch's option, and the flag goes into
// dns_resolver_trust to set the trust of what is cached.
bool covered_unvalidated(fctx *fc) {
  dns_resolver_t *res = fc->res;
  return res->vmethods != nullptr && (fc->options & DNS_FETCHOPT_NOVALIDATE) != 0 && res->view->dnssec_validation &&
         res->vmethods->covers(res->varg, res->view, fc->qname.n);
}

// Drops the reference that start_validation took, so fc must not be touched after the last line.
// If the fetch ended while the validator was at work, only the message kept for it is left to
// free.
void val_done(dns_valrequest_t *req, dns_valoutcome_t outcome, qel_result_t result) {
  auto *fc = static_cast<fctx *>(req->resolver_private);
  fc->valpending = false;
  if (fc->state == fstate::done) {
    if (fc->valmsg != nullptr) dns_message_destroy(&fc->valmsg);
  } else {
    fctx_validated(fc, outcome, result);
  }
  fctx_unref(fc);
}

// Hand the reply to the validator, which answers through val_done.
void start_validation(fctx *fc, dns_message_t *msg, dns_respkind_t kind, const dns_name_t *qname) {
  dns_resolver_t *res = fc->res;
  dns_valrequest_t &v = fc->valreq;
  // The request lives inside the fetch and is reset for each use, so one fetch can have only one
  // validation running at a time.
  v = dns_valrequest_t{};
  v.res = res;
  v.view = res->view;
  v.task = fc->task;
  v.qname = qname;
  v.qtype = fc->type;
  v.zone = fc->domain.n;
  v.kind = kind;
  v.message = msg;
  v.fromforwarder = fctx_server(fc)->forwarder;
  v.done = val_done;
  v.resolver_private = fc;
  // The fetch keeps the message from here on: the validator reads it, and process needs it again
  // afterwards to cache from.
  fc->valmsg = msg;
  fc->valpending = true;
  {
    // The reference keeps the fetch alive until val_done. It, valpending and the state are all set
    // before start is called, so a validator that answers at once finds them in place.
    qel::lock_guard g(fc->res->lock);
    ++fc->refs;
  }
  fc->state = fstate::validating;
  qel_result_t r = res->vmethods->start(res->varg, &v);
  // On failure this path does the work of val_done itself, including the unref. A validator whose
  // start fails must therefore not call done as well, or the reference would be dropped twice.
  if (r != QEL_R_SUCCESS) {
    // Data the validator cannot judge is not taken.
    fc->valpending = false;
    fctx_validated(fc, dns_valoutcome_bogus, r);
    fctx_unref(fc);
  }
}

// Gives the fetch the database, name and node it hands back with its result. A node passed in is
// taken over with its reference; for a null node, one is looked up or created here. Without a
// cache database the fetch gets none of them.
void bind_result(fctx *fc, cacher &c, const dns_name_t *owner, dns_dbnode_t *node) {
  if (c.db == nullptr) return;
  if (fc->db == nullptr) dns_db_attach(c.db, &fc->db);
  fc->foundname.set(owner);
  if (node != nullptr) {
    fc->node = node;
  } else if (dns_db_findnode(c.db, owner, true, &fc->node) != QEL_R_SUCCESS) {
    fc->node = nullptr;
  }
}

// Negative entry for qname (covers 0: name error) from the authority section.
qel_result_t add_negative(fctx *fc, cacher &c, dns_message_t *msg, const dns_name_t *bailiwick, dns_rdatatype_t covers,
                          dns_trust_t base) {
  if (c.db == nullptr) return QEL_R_NOTFOUND;
  // Two parallel arrays: the owner is pushed once for each set, so an SOA and its RRSIG at one
  // name make two entries with the same owner. Only the SOA, the NSEC and NSEC3 proofs and their
  // signatures are kept.
  std::vector<const dns_name_t *> owners;
  std::vector<dns_rdataset_t *> sets;
  for (qel_result_t r = dns_message_firstname(msg, DNS_SECTION_AUTHORITY); r == QEL_R_SUCCESS;
       r = dns_message_nextname(msg, DNS_SECTION_AUTHORITY)) {
    dns_name_t *n = nullptr;
    dns_message_currentname(msg, DNS_SECTION_AUTHORITY, &n);
    if (!dns_name_issubdomain(n, bailiwick)) continue;
    for (dns_rdataset_t *s = n->list.head; s != nullptr; s = s->link.next) {
      if (s->type == dns_rdatatype_soa || s->type == dns_rdatatype_nsec || s->type == dns_rdatatype_nsec3 ||
          (s->type == dns_rdatatype_rrsig &&
           (s->covers == dns_rdatatype_soa || s->covers == dns_rdatatype_nsec || s->covers == dns_rdatatype_nsec3))) {
        owners.push_back(n);
        sets.push_back(s);
      }
    }
  }
  dns_dbnode_t *node = nullptr;
  qel_result_t r = dns_db_findnode(c.db, fc->qname.n, true, &node);
  if (r != QEL_R_SUCCESS) return r;
  // Upper limit for the negative entry's TTL. It becomes 0 when an SOA was asked for and the
  // resolver's zero_no_soa_ttl is on.
  dns_ttl_t maxttl = fc->res->view->max_ncache_ttl != 0 ? fc->res->view->max_ncache_ttl : kMaxTTL;
  if (fc->type == dns_rdatatype_soa && fc->res->zero_no_soa_ttl) maxttl = 0;
  dns_trust_t trust = dns_resolver_trust(base, c.outcome, c.covered_unvalidated);
  // The entry is bound straight to the fetch's rdataset, so a negative result carries its proof to
  // the caller.
  r = dns_ncache_addsets(c.db, node, covers, c.now, maxttl, trust, static_cast<unsigned int>(owners.size()),
                         owners.data(), sets.data(), &fc->rdataset);
  if (r == DNS_R_UNCHANGED) r = QEL_R_SUCCESS;
  // Done even when the add failed, since this also hands over the node's reference, which would
  // otherwise leak.
  bind_result(fc, c, fc->qname.n, node);
  return r;
}

// Host names in an answer (check-names response): owners of addresses and
// the targets of NS, MX and SRV.
bool check_names(fctx *fc, const dns_name_t *owner, dns_rdataset_t *set) {
  dns_resolver_t *res = fc->res;
  // With neither option set nothing is checked. With only the warning option, bad names are logged
  // and the answer passes; with the fail option, the first bad name rejects it.
  if ((res->options & (DNS_RESOLVER_CHECKNAMES | DNS_RESOLVER_CHECKNAMESFAIL)) == 0) return true;
  auto bad = [&](const dns_name_t *n) {
    qel_log_write(dns_lctx, DNS_LOGCATEGORY_RESOLVER, DNS_LOGMODULE_RESOLVER, QEL_LOG_INFO,
                  "check-names %s %s/%s/%s from %s",
                  (res->options & DNS_RESOLVER_CHECKNAMESFAIL) != 0 ? "failure" : "warning",
                  res_nametext(n).c_str(), res_typetext(set->type).c_str(), "IN",
                  addrtext(&fctx_server(fc)->addr->sockaddr).c_str());
    // The return value is the verdict: true lets the caller go on after a warning, false fails the
    // answer.
    return (res->options & DNS_RESOLVER_CHECKNAMESFAIL) == 0;
  };
  if ((set->type == dns_rdatatype_a || set->type == dns_rdatatype_aaaa) && !dns_name_ishostname(owner, false))
    return bad(owner);
  // Bytes before the name in the record data: MX starts with a 2-byte preference, SRV with 2 bytes
  // each of priority, weight and port. NS data is just the name.
  unsigned int skip = set->type == dns_rdatatype_mx ? 2 : set->type == dns_rdatatype_srv ? 6 : 0;
  if (set->type != dns_rdatatype_ns && set->type != dns_rdatatype_mx && set->type != dns_rdatatype_srv) return true;
  for (qel_result_t r = dns_rdataset_first(set); r == QEL_R_SUCCESS; r = dns_rdataset_next(set)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(set, &rd);
    // Data with nothing after the fixed part holds no name, and the subtraction below would
    // otherwise give zero or wrap around.
    if (rd.length <= skip) continue;
    qel_region_t reg{rd.data + skip, rd.length - skip};
    dns_name_t n;
    dns_name_init(&n, nullptr);
    dns_name_fromregion(&n, &reg);
    if (!dns_name_ishostname(&n, false) && !bad(&n)) return false;
  }
  return true;
}

// The EDNS side of a reply: fallback after a failure, the address marked
// when it answered only without EDNS, the NSID logged.
bool edns_handled(fctx *fc, dns_message_t *msg) {
  dns_resolver_t *res = fc->res;
  res_server &s = *fctx_server(fc);
  dns_rcode_t rcode = msg->rcode;
  bool ednsfail = rcode == dns_rcode_formerr || rcode == dns_rcode_notimp || rcode == dns_rcode_badvers;
  // Each such failure raises the server's level by one and asks again, until the level is 2. A
  // failure after that, or one to a query sent without EDNS, falls through and counts against the
  // server like any other rcode.
  if (ednsfail && fc->qedns != 0 && s.ednslevel < 2) {
    s.ednsfailed = true;
    ++s.ednslevel;
    fctx_resend(fc);
    return true;
  }
  // Reached when an earlier query with EDNS failed and this one without it didn't, which puts the
  // blame on EDNS. Clearing the flag keeps later replies from noting the address again.
  if (!ednsfail && fc->qedns == 0 && s.ednsfailed) {
    s.ednsfailed = false;
    qel_stdtime_t now;
    qel_stdtime_get(&now);
    dns_adb_noteedns(res->adb, s.addr, true, now + kNoEDNSSeconds);
    res_incstats(res, dns_resstatscounter_edns0fail);
    std::string a = addrtext(&s.addr->sockaddr);
    bool first;
    {
      qel::lock_guard g(res->lock);
      // emplace reports whether the address is new to the map, so each address is logged only
      // once. The lock covers just the map, not the logging.
      first = res->ednslogged.emplace(a, true).second;
    }
    if (first)
      qel_log_write(dns_lctx, DNS_LOGCATEGORY_EDNS_DISABLED, DNS_LOGMODULE_RESOLVER, QEL_LOG_INFO,
                    "disabling EDNS to %s: %s", a.c_str(), "answered only without EDNS");
  }
  if (s.nsid) {
    dns_rdataset_t *opt = dns_message_getopt(msg);
    if (opt != nullptr && dns_rdataset_first(opt) == QEL_R_SUCCESS) {
      dns_rdata_t rd = DNS_RDATA_INIT;
      dns_rdataset_current(opt, &rd);
      // Options are packed as a 2-byte code, a 2-byte length and the data. An option of length 3
      // at offset 0 takes 7 bytes, so the next starts at 7. One that claims more than is left ends
      // the walk.
      for (unsigned int i = 0; i + 4 <= rd.length;) {
        unsigned int code = rd.data[i] << 8 | rd.data[i + 1];
        unsigned int len = rd.data[i + 2] << 8 | rd.data[i + 3];
        if (i + 4 + len > rd.length) break;
        if (code == DNS_OPT_NSID) {
          std::string text;
          for (unsigned int k = 0; k < len; ++k) {
            unsigned char c = rd.data[i + 4 + k];
            // The server chooses these bytes, so anything that isn't printable ASCII, and the
            // quote and backslash used in the log line, is written as a decimal escape: byte 10
            // becomes \010. This keeps one identifier on one log line.
            if (c >= 0x20 && c < 0x7f && c != '\\' && c != '\'') {
              text.push_back(static_cast<char>(c));
            } else {
              char esc[8];
              std::snprintf(esc, sizeof(esc), "\\%03u", c);
              text += esc;
            }
          }
          qel_log_write(dns_lctx, DNS_LOGCATEGORY_RESOLVER, DNS_LOGMODULE_RESOLVER, QEL_LOG_INFO,
                        "received NSID '%s' from %s", text.c_str(), addrtext(&s.addr->sockaddr).c_str());
        }
        i += 4 + len;
      }
    }
  }
  return false;
}

// The answer chain from qname: links (CNAME, DNAME) then, when present, the
// set asked for. Stops at the bailiwick, at a loop and after kMaxChain links.
bool answer_chain(fctx *fc, dns_message_t *msg, const dns_name_t *bailiwick, std::vector<link> &chain,
                  bool &final) {
  final = false;
  res_name cur(fc->qname.n);
  std::vector<std::string> seen;
  for (unsigned int i = 0; i <= kMaxChain; ++i) {
    if (!dns_name_issubdomain(cur.n, bailiwick)) return true;
    // Names are compared by their cache key; a name met twice would send the walk round forever.
    std::string k = adb_namekey(cur.n);
    if (std::find(seen.begin(), seen.end(), k) != seen.end()) return false;  // a loop
    seen.push_back(k);
    // For ANY, each set at the name except the signatures becomes a link of its own with the same
    // owner, and signatures travel in sig.
    if (fc->type == dns_rdatatype_any) {
      dns_name_t *found = nullptr;
      for (qel_result_t r = dns_message_firstname(msg, DNS_SECTION_ANSWER); r == QEL_R_SUCCESS;
           r = dns_message_nextname(msg, DNS_SECTION_ANSWER)) {
        dns_name_t *an = nullptr;
        dns_message_currentname(msg, DNS_SECTION_ANSWER, &an);
        if (dns_name_equal(an, cur.n)) found = an;
      }
      if (found != nullptr && found->list.head != nullptr) {
        for (dns_rdataset_t *s = found->list.head; s != nullptr; s = s->link.next)
          if (s->type != dns_rdatatype_rrsig)
            chain.push_back(link{cur, s, sigof(msg, DNS_SECTION_ANSWER, cur.n, s->type)});
        final = true;
        return true;
      }
    }
    dns_rdataset_t *set = fc->type == dns_rdatatype_any ? nullptr : findset(msg, DNS_SECTION_ANSWER, cur.n, fc->type);
    if (set != nullptr) {
      chain.push_back(link{cur, set, sigof(msg, DNS_SECTION_ANSWER, cur.n, fc->type)});
      final = true;
      return true;
    }
    // A DNAME above the name (inside the bailiwick) rewrites it.
    bool moved = false;
    unsigned int labels = dns_name_countlabels(cur.n);
    // Tries the ancestors from the nearest up to the root, but not the name itself, as a DNAME
    // redirects only names below its owner. For a.b.example.com there are 5 labels with the root,
    // so l = 4 gives b.example.com and l = 3 gives example.com.
    for (unsigned int l = labels - 1; l >= 1 && !moved; --l) {
      dns_name_t owner;
      dns_name_init(&owner, nullptr);
      dns_name_getlabelsequence(cur.n, labels - l, l, &owner);
      // Shorter ancestors lie outside the bailiwick too, so the search can stop.
      if (!dns_name_issubdomain(&owner, bailiwick)) break;
      dns_rdataset_t *d = findset(msg, DNS_SECTION_ANSWER, &owner, dns_rdatatype_dname);
      if (d == nullptr) continue;
      dns_name_t target;
      dns_name_init(&target, nullptr);
      if (!adb_rdataname(d, &target)) return false;
      dns_fixedname_t fprefix;
      dns_name_t *prefix = dns_fixedname_initname(&fprefix);
      // The l labels of the owner are replaced by the target: with a DNAME from example.com to
      // example.net, a.b.example.com gives the prefix a.b and the new name a.b.example.net.
      dns_name_split(cur.n, l, prefix, nullptr);
      res_name next;
      // Fails when the joined name would exceed the length limit for names, and the whole answer
      // is then rejected.
      if (dns_name_concatenate(prefix, &target, next.n, nullptr) != QEL_R_SUCCESS) return false;
      chain.push_back(link{res_name(&owner), d, sigof(msg, DNS_SECTION_ANSWER, &owner, dns_rdatatype_dname)});
      cur = next;
      moved = true;
    }
    // The DNAME wins over a CNAME at the same name, so one the server synthesised from it is
    // neither followed nor cached, unless CNAME was the type asked for.
    if (moved) continue;
    dns_rdataset_t *c = findset(msg, DNS_SECTION_ANSWER, cur.n, dns_rdatatype_cname);
    if (c == nullptr || fc->type == dns_rdatatype_cname) return true;
    dns_name_t target;
    dns_name_init(&target, nullptr);
    if (!adb_rdataname(c, &target)) return false;
    chain.push_back(link{cur, c, sigof(msg, DNS_SECTION_ANSWER, cur.n, dns_rdatatype_cname)});
    cur.set(&target);
  }
  return false;  // too long
}

// The verdict on a reply; outcome is the validator's when it already ran.
void process(fctx *fc, dns_message_t *msg, bool validated, dns_valoutcome_t outcome, qel_result_t valresult) {
  // Owns msg: each path destroys it or hands it to the validator. An answer that needs validation
  // passes through twice, the second time from the top with validated set, so the chain is rebuilt
  // from the same message.
  dns_resolver_t *res = fc->res;
  res_server &s = *fctx_server(fc);
  const dns_name_t *bailiwick = fc->domain.n;
  bool aa = (msg->flags & DNS_MESSAGEFLAG_AA) != 0;
  bool trusted = aa || s.forwarder;
  dns_trust_t answertrust = aa && !s.forwarder ? dns_trust_authanswer : dns_trust_answer;
  // Gives up on this server. The message is gone afterwards, and with it all that chain, authns
  // and soa point to, so each use must be followed by a return.
  auto next = [&](bool lame, const char *why) {
    dns_message_destroy(&msg);
    fctx_markfailed(fc, lame, why);
    fctx_nextserver(fc);
  };
  // Bogus data is never cached; the failure itself goes into the bad cache for this name and type,
  // and the fetch ends without asking another server.
  if (validated && outcome == dns_valoutcome_bogus) {
    dns_message_destroy(&msg);
    res_addbadcache(res, fc->qname.n, fc->type, valresult);
    fctx_done(fc, valresult);
    return;
  }

  std::vector<link> chain;
  bool final = false;
  if (!answer_chain(fc, msg, bailiwick, chain, final)) {
    next(false, "broken answer chain");
    return;
  }

  // Delegation-only zones answer only with referrals below their apex.
  bool below_apex = dns_name_issubdomain(fc->qname.n, bailiwick) && !dns_name_equal(fc->qname.n, bailiwick);
  bool apex_exempt = dns_name_equal(fc->qname.n, bailiwick) &&
                     (fc->type == dns_rdatatype_soa || fc->type == dns_rdatatype_ns ||
                      fc->type == dns_rdatatype_dnskey || fc->type == dns_rdatatype_ds);
  dns_rdataset_t *authns = nullptr;
  dns_name_t *authnsname = nullptr;
  dns_rdataset_t *soa = nullptr;
  dns_name_t *soaname = nullptr;
  for (qel_result_t r = dns_message_firstname(msg, DNS_SECTION_AUTHORITY); r == QEL_R_SUCCESS;
       r = dns_message_nextname(msg, DNS_SECTION_AUTHORITY)) {
    dns_name_t *n = nullptr;
    dns_message_currentname(msg, DNS_SECTION_AUTHORITY, &n);
    for (dns_rdataset_t *set = n->list.head; set != nullptr; set = set->link.next) {
      if (set->type == dns_rdatatype_ns && authns == nullptr) {
        authns = set;
        authnsname = n;
      }
      if (set->type == dns_rdatatype_soa && soa == nullptr) {
        soa = set;
        soaname = n;
      }
    }
  }
  bool referral = !aa && chain.empty() && msg->rcode == dns_rcode_noerror && authns != nullptr &&
                  dns_name_issubdomain(authnsname, bailiwick) && !dns_name_equal(authnsname, bailiwick) &&
                  dns_name_issubdomain(fc->qname.n, authnsname);
  // Anything but a referral from a delegation-only zone is turned into a name error. Forwarders, a
  // real NXDOMAIN without a chain, and questions for SOA, NS, DNSKEY or DS at the apex are let
  // through.
  if (!referral && !s.forwarder && !apex_exempt && res->view != nullptr &&
      (below_apex || dns_name_equal(fc->qname.n, bailiwick)) && dns_view_isdelegationonly(res->view, bailiwick) &&
      !(chain.empty() && msg->rcode == dns_rcode_nxdomain)) {
    qel_log_write(dns_lctx, DNS_LOGCATEGORY_DELEGATION_ONLY, DNS_LOGMODULE_RESOLVER, QEL_LOG_INFO,
                  "enforced delegation-only for '%s' from %s", res_nametext(bailiwick).c_str(),
                  addrtext(&s.addr->sockaddr).c_str());
    dns_message_destroy(&msg);
    // Nothing is written here; the cacher only supplies the database for bind_result.
    cacher c(fc, dns_valoutcome_none, false);
    bind_result(fc, c, fc->qname.n, nullptr);
    fctx_done(fc, DNS_R_NCACHENXDOMAIN);
    return;
  }

  // ---- an answer ----
  if (!chain.empty()) {
    // A server that isn't authoritative may be answering from its own cache, so it counts as lame
    // for the zone. Forwarders are expected to answer that way.
    if (!trusted) {
      next(true, "non-authoritative answer");
      return;
    }
    for (const link &l : chain)
      if (!check_names(fc, l.owner.n, l.set)) {
        res_incstats(res, dns_resstatscounter_formerr);
        next(false, "check-names failure");
        return;
      }
    if (!validated && validating(fc)) {
      // Nothing may touch msg or fc after this call: when the validator can't be started, the
      // fetch is carried on, and perhaps ended, before it returns.
      start_validation(fc, msg, dns_respkind_answer, fc->qname.n);
      return;
    }
    cacher c(fc, validated ? outcome : dns_valoutcome_none, covered_unvalidated(fc));
    dns_dbnode_t *node = nullptr;
    for (std::size_t i = 0; i < chain.size(); ++i) {
      link &l = chain[i];
      // The addresses of names the answer's data wants in the additional section (name
      // servers of priming and NS questions, mail exchangers, services), as additional
      // data, and before the set: a fetch that finds an NS set must find its addresses.
      struct wanted {
        cacher *c;
        dns_message_t *msg;
        const dns_name_t *bailiwick;
      } w{&c, msg, bailiwick};
      (void)dns_rdataset_additionaldata(
          l.set,
          [](void *arg, const dns_name_t *name, dns_rdatatype_t) {
            auto *w = static_cast<wanted *>(arg);
            w->c->add_addresses(w->msg, name, w->bailiwick, dns_trust_additional);
            return QEL_R_SUCCESS;
          },
          &w);
      // Only the first link is bound to the fetch, and the result below is named after it. An A
      // question answered by a CNAME and its target's addresses caches both sets but ends with
      // DNS_R_CNAME.
      if (i == 0)
        (void)c.add(l.owner.n, l.set, l.sig, answertrust, &fc->rdataset, &fc->sigrdataset, &node);
      else
        (void)c.add(l.owner.n, l.set, l.sig, answertrust);
    }
    qel_result_t result = QEL_R_SUCCESS;
    dns_rdatatype_t first = chain[0].set->type;
    if (first == dns_rdatatype_cname && fc->type != dns_rdatatype_cname && fc->type != dns_rdatatype_any)
      result = DNS_R_CNAME;
    else if (first == dns_rdatatype_dname && fc->type != dns_rdatatype_dname && fc->type != dns_rdatatype_any)
      result = DNS_R_DNAME;
    // The node taken with the first link passes to the fetch here. If that add failed, node is
    // still null and bind_result looks one up.
    bind_result(fc, c, chain[0].owner.n, node);
    dns_message_destroy(&msg);
    fctx_done(fc, result);
    return;
  }

  // ---- a referral ----
  if (referral) {
    if (s.forwarder) {
      next(false, "referral from a forwarder");
      return;
    }
    // Sixteen referrals are followed; the next one ends the fetch with SERVFAIL, which stops a
    // delegation that never reaches an answer.
    if (fc->nreferrals >= kMaxReferrals) {
      dns_message_destroy(&msg);
      fctx_done(fc, DNS_R_SERVFAIL);
      return;
    }
    ++fc->nreferrals;
    // The glue goes in first: a fetch that finds the NS set in the cache
    // must find the addresses beside it.
    cacher c(fc, dns_valoutcome_none, covered_unvalidated(fc));
    // Copies of the server names, needed after the message is destroyed, when they move into
    // fctx_newcut.
    std::vector<res_name> names = res_nsnames(authns);
    for (const res_name &n : names) c.add_addresses(msg, n.n, bailiwick, dns_trust_glue);
    (void)c.add(authnsname, authns, nullptr, dns_trust_glue);
    dns_rdataset_t *ds = findset(msg, DNS_SECTION_AUTHORITY, authnsname, dns_rdatatype_ds);
    if (ds != nullptr)
      (void)c.add(authnsname, ds, sigof(msg, DNS_SECTION_AUTHORITY, authnsname, dns_rdatatype_ds),
                  dns_trust_additional);
    // authnsname points into the message, so the cut's name is copied before the message goes.
    res_name cut(authnsname);
    dns_message_destroy(&msg);
    fctx_newcut(fc, cut.n, std::move(names));
    return;
  }

  // ---- negative answers ----
  if (msg->rcode != dns_rcode_noerror && msg->rcode != dns_rcode_nxdomain) {
    next(false, "unexpected rcode");
    return;
  }
  if (!trusted) {
    next(true, authns != nullptr ? "lame referral" : "non-authoritative answer");
    return;
  }
  if (soa != nullptr && !s.forwarder &&
      (!dns_name_issubdomain(soaname, bailiwick) || !dns_name_issubdomain(fc->qname.n, soaname))) {
    next(true, "SOA record above the zone cut");
    return;
  }
  bool nxdomain = msg->rcode == dns_rcode_nxdomain;
  if (nxdomain) res_incstats(res, dns_resstatscounter_nxdomain);
  if (!validated && validating(fc)) {
    start_validation(fc, msg, nxdomain ? dns_respkind_nxdomain : dns_respkind_nodata, fc->qname.n);
    return;
  }
  cacher c(fc, validated ? outcome : dns_valoutcome_none, covered_unvalidated(fc));
  // Without an SOA there is no negative TTL: nothing is cached (RFC 2308 section 5).
  if (soa != nullptr)
    (void)add_negative(fc, c, msg, s.forwarder ? dns_rootname : bailiwick, nxdomain ? 0 : fc->type, answertrust);
  else
    bind_result(fc, c, fc->qname.n, nullptr);
  dns_message_destroy(&msg);
  fctx_done(fc, nxdomain ? DNS_R_NCACHENXDOMAIN : DNS_R_NCACHENXRRSET);
}

// A reply to a minimised query (NS for a name between the cut and the
// question): it only moves the cut or the minimised name.
bool minimised(fctx *fc, dns_message_t *msg) {
  // True means the reply was used up here and the message destroyed; false leaves msg untouched
  // for process, either because the full question was sent or because this is a referral.
  if (!fc->sentmin) return false;
  bool aa = (msg->flags & DNS_MESSAGEFLAG_AA) != 0;
  const dns_name_t *min = fc->sentname.n;
  auto full = [&]() {
    // Ask the full name before believing a failure (or anything odd).
    fc->qmin = false;
    dns_message_destroy(&msg);
    fctx_resend(fc);
    return true;
  };
  if (msg->rcode != dns_rcode_noerror) return full();
  dns_rdataset_t *ns = findset(msg, DNS_SECTION_ANSWER, min, dns_rdatatype_ns);
  if (ns != nullptr && aa) {
    // The servers are authoritative for a zone at the minimised name.
    std::vector<res_name> names = res_nsnames(ns);
    // Servers named only inside the new zone and given without addresses
    // (a minimal answer from a server of both zones) could not be reached:
    // the same servers are asked the full name instead.
    bool reachable = false;
    // For a new zone example.com, ns1.example.com counts only if the reply carries its A or AAAA,
    // while ns1.example.net counts without one, as it can be looked up elsewhere. With no names at
    // all, nothing is reachable.
    for (const res_name &n : names) {
      if (!dns_name_issubdomain(n.n, min) || findset(msg, DNS_SECTION_ADDITIONAL, n.n, dns_rdatatype_a) != nullptr ||
          findset(msg, DNS_SECTION_ADDITIONAL, n.n, dns_rdatatype_aaaa) != nullptr)
        reachable = true;
    }
    if (!reachable) return full();
    cacher c(fc, dns_valoutcome_none, covered_unvalidated(fc));
    for (const res_name &n : names) c.add_addresses(msg, n.n, fc->domain.n, dns_trust_additional);
    (void)c.add(min, ns, sigof(msg, DNS_SECTION_ANSWER, min, dns_rdatatype_ns), dns_trust_authanswer);
    res_name cut(min);
    dns_message_destroy(&msg);
    fctx_newcut(fc, cut.n, std::move(names));
    return true;
  }
  // Something other than an authoritative NS set was answered, such as a CNAME at the minimised
  // name; only the full question can settle what it means.
  if (msg->counts[DNS_SECTION_ANSWER] != 0) return full();
  // A referral is handled as for a full query.
  for (qel_result_t r = dns_message_firstname(msg, DNS_SECTION_AUTHORITY); r == QEL_R_SUCCESS;
       r = dns_message_nextname(msg, DNS_SECTION_AUTHORITY)) {
    dns_name_t *n = nullptr;
    dns_message_currentname(msg, DNS_SECTION_AUTHORITY, &n);
    // The same tests as for a referral in process, which then takes the message and moves the cut.
    if (!aa && findset(msg, DNS_SECTION_AUTHORITY, n, dns_rdatatype_ns) != nullptr &&
        dns_name_issubdomain(n, fc->domain.n) && !dns_name_equal(n, fc->domain.n) &&
        dns_name_issubdomain(fc->qname.n, n))
      return false;
  }
  if (!aa) return full();
  // No data at the minimised name (an empty non-terminal or a name
  // without a cut): one label deeper, same servers.
  ++fc->qminlabels;
  ++fc->qminsteps;
  dns_message_destroy(&msg);
  fctx_resend(fc);
  return true;
}

}  // namespace

// Takes over msg. The order matters: truncation first, as the content is incomplete, then the EDNS
// fallback, so that a FORMERR caused by EDNS gets its retry before the rcode is held against the
// server.
void fctx_reply(fctx *fc, dns_message_t *msg, bool truncated) {
  dns_resolver_t *res = fc->res;
  res_server &s = *fctx_server(fc);
  if (truncated) {
    dns_message_destroy(&msg);
    if (!fc->qtcp) {
      res_incstats(res, dns_resstatscounter_truncated);
      // The same server is asked again over TCP; a reply truncated even there marks it as failed.
      s.tcp = true;
      fctx_resend(fc);
    } else {
      fctx_markfailed(fc, false, "truncated over TCP");
      fctx_nextserver(fc);
    }
    return;
  }
  if (edns_handled(fc, msg)) {
    dns_message_destroy(&msg);
    return;
  }
  if (msg->rcode != dns_rcode_noerror && msg->rcode != dns_rcode_nxdomain) {
    // A failure of this server (REFUSED: lame for the zone); a minimised
    // query asks the full name first.
    dns_rcode_t rcode = msg->rcode;
    res_incstats(res, rcode == dns_rcode_formerr || rcode == dns_rcode_badvers ? dns_resstatscounter_formerr
                      : rcode == dns_rcode_servfail                           ? dns_resstatscounter_servfail
                                                                              : dns_resstatscounter_othererror);
    // For a minimised query the message is kept and falls through to minimised, whose first test
    // turns any such rcode into a retry with the full name, so process doesn't see it.
    if (!fc->sentmin) {
      dns_message_destroy(&msg);
      fctx_markfailed(fc, rcode == dns_rcode_refused,
                      rcode == dns_rcode_refused    ? "REFUSED"
                      : rcode == dns_rcode_servfail ? "SERVFAIL"
                      : rcode == dns_rcode_formerr || rcode == dns_rcode_badvers ? "FORMERR"
                                                                                 : "unexpected rcode");
      fctx_nextserver(fc);
      return;
    }
  }
  if (minimised(fc, msg)) return;
  process(fc, msg, false, dns_valoutcome_none, QEL_R_SUCCESS);
}

// Second half of a validated reply, reached from val_done or from a failed start. The message is
// taken back from the fetch first, so that only process owns it, and the state returns to running
// before process moves the fetch on.
void fctx_validated(fctx *fc, dns_valoutcome_t outcome, qel_result_t result) {
  dns_message_t *msg = fc->valmsg;
  fc->valmsg = nullptr;
  fc->state = fstate::running;
  process(fc, msg, true, outcome, result);
}
