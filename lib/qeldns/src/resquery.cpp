// A fetch context at work: where it starts, which servers it asks, the
// queries it sends and what happens when they time out. Everything here
// runs on the context's task.
#include "resolver_p.h"

#include <dns/compress.h>
#include <dns/log.h>
#include <dns/message.h>
#include <dns/peer.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/stats.h>
#include <qel/assertions.h>
#include <qel/buffer.h>
#include <qel/log.h>
#include <qel/netaddr.h>
#include <qel/task.h>
#include <qel/thread_annotations.h>

#include <algorithm>

namespace {

// Drives one fetch from its start event to its outcome. fctx_startwork sets the deadline, tries
// the cache and settles on forwarders or a zone cut; getaddresses turns those into fc->servers,
// and fctx_nextserver picks one for sendquery. A reply, a time-out or a late address find returns
// as an event and leads to fctx_reply or back to fctx_nextserver, until an outcome or a limit ends
// the loop. Replacing the server list invalidates pointers into it, and each piece of outstanding
// work holds a reference in fc->refs, counted under res->lock.
constexpr unsigned int kMaxQueries = 32;
constexpr unsigned int kMaxNSNames = 20;
// Counted over the life of the context: moving to a new cut does not reset fc->gluefetches, so a
// long chain of glueless referrals cannot start more than this.
constexpr unsigned int kMaxGlueFetches = 3;
// A find or priming fetch started for a context runs at its depth + 1, which bounds chains of
// zones that need each other's server addresses.
constexpr unsigned int kMaxDepth = 6;
constexpr unsigned int kMaxTries = 2;
constexpr unsigned int kMaxQminSteps = 8;
constexpr std::uint16_t kSafeUDP = 1232;
constexpr std::uint64_t kMinTry = 300000, kMaxTry = 2000000;  // microseconds

unsigned int families(dns_resolver_t *res) { return res->qmethods->families(res->qarg, res); }

// Any family other than PF_INET6 is tested against the IPv4 bit.
bool usable_family(dns_resolver_t *res, const qel_sockaddr_t *sa) {
  return (families(res) & (qel_sockaddr_pf(sa) == PF_INET6 ? DNS_ADBFIND_INET6 : DNS_ADBFIND_INET)) != 0;
}

// Falls back to the standard DNS port 53 when there is no view or its dst_port is 0.
in_port_t dstport(dns_resolver_t *res) {
  return res->view != nullptr && res->view->dst_port != 0 ? res->view->dst_port : 53;
}

std::string addrtext(const qel_sockaddr_t *sa) {
  char buf[QEL_SOCKADDR_FORMATSIZE];
  qel_sockaddr_format(sa, buf, sizeof(buf));
  return buf;
}

// The peer statement for the address shapes the queries; bogus servers are never asked.
bool apply_peer(dns_resolver_t *res, res_server &s) {
  // Without a peer list, or without an entry for the address, the server keeps its defaults and
  // may be asked.
  if (res->view == nullptr || res->view->peers == nullptr) return true;
  qel_netaddr_t na;
  qel_netaddr_fromsockaddr(&na, &s.addr->sockaddr);
  dns_peer_t *peer = nullptr;
  if (dns_peerlist_peerbyaddr(res->view->peers, &na, &peer) != QEL_R_SUCCESS) return true;
  bool b = false;
  // Only a bogus setting that is present and true rejects the server. The function still runs on
  // to its end, because the peer reference has to be detached there.
  bool keep = !(dns_peer_getbogus(peer, &b) == QEL_R_SUCCESS && b);
  // Level 2 makes render leave out the OPT record. An explicit "yes" changes nothing, so a level
  // of 2 set earlier by add_server stays.
  if (dns_peer_getsupportedns(peer, &b) == QEL_R_SUCCESS && !b) s.ednslevel = 2;
  std::uint16_t size = 0;
  // A configured size of 100 becomes 512 and one of 9000 becomes 4096; s.udpsize therefore stays 0
  // only when no size was given, which render reads as "use the resolver's".
  if (dns_peer_getudpsize(peer, &size) == QEL_R_SUCCESS) s.udpsize = std::clamp<std::uint16_t>(size, 512, 4096);
  if (dns_peer_getrequestnsid(peer, &b) == QEL_R_SUCCESS) s.nsid = b;
  qel_sockaddr_t src;
  // A source address of the other family cannot be used toward this server, so it is ignored and
  // the query goes out from the default dispatcher.
  if (dns_peer_getquerysource(peer, &src) == QEL_R_SUCCESS &&
      qel_sockaddr_pf(&src) == qel_sockaddr_pf(&s.addr->sockaddr)) {
    s.hassource = true;
    s.source = src;
  }
  dns_peer_detach(&peer);
  return keep;
}

// A null find means the context itself holds addr, from dns_adb_findaddrinfo, and must give it
// back; otherwise addr belongs to find and lives as long as it does. Addresses of one find can be
// offered twice, at its creation and again when its event arrives, and the comparison below keeps
// such a server from being listed twice.
void add_server(fctx *fc, dns_adbaddr_t *addr, dns_adbfind_t *find, bool forwarder) {
  for (const res_server &s : fc->servers)
    if (s.addr == addr || (s.find != nullptr && find != nullptr && qel_sockaddr_equal(&s.addr->sockaddr,
                                                                                       &addr->sockaddr)))
      return;
  res_server s;
  s.addr = addr;
  s.find = find;
  s.forwarder = forwarder;
  s.lame = (addr->flags & DNS_ADBADDR_LAME) != 0;
  if ((addr->flags & DNS_ADBADDR_NOEDNS) != 0) s.ednslevel = 2;
  if ((fc->options & DNS_FETCHOPT_NOEDNS0) != 0) s.ednslevel = 2;
  if ((fc->options & DNS_FETCHOPT_TCP) != 0) s.tcp = true;
  // Family first, then the peer statement. A rejected address held by the context is freed here,
  // since no list entry remains through which clear_servers could free it.
  if (!usable_family(fc->res, &addr->sockaddr) || !apply_peer(fc->res, s)) {
    if (find == nullptr) dns_adb_freeaddrinfo(fc->res->adb, &s.addr);
    return;
  }
  // This can move the vector's storage. A res_server reference or pointer must not be kept across
  // it; fc->cur is an index and stays valid.
  fc->servers.push_back(s);
}

// Servers and finds of the cut go; a find whose event is still to come is
// cancelled and destroyed when that event arrives.
void clear_servers(fctx *fc) {
  // Only addresses without a find are freed one by one; the others go with their finds below. The
  // list is emptied before any find is destroyed, so no entry is left pointing into a destroyed
  // one.
  for (res_server &s : fc->servers)
    if (s.find == nullptr && s.addr != nullptr) dns_adb_freeaddrinfo(fc->res->adb, &s.addr);
  fc->servers.clear();
  // The index would point into the emptied list; with -1, fctx_server returns null.
  fc->cur = -1;
  for (dns_adbfind_t *f : fc->finds) {
    // A pending find still has an event on its way that names it as sender. Destroying it now
    // would leave find_action with a dangling pointer, so it moves to stalefinds and keeps its
    // reference on the context.
    if (std::find(fc->pendingfinds.begin(), fc->pendingfinds.end(), f) != fc->pendingfinds.end()) {
      dns_adb_cancelfind(f);
      fc->stalefinds.push_back(f);
    } else {
      dns_adb_destroyfind(&f);
    }
  }
  fc->finds.clear();
  fc->pendingfinds.clear();
}

void find_action(qel_task_t *task, qel_event_t *event);

void take_find_addrs(fctx *fc, dns_adbfind_t *find) {
  std::vector<dns_adbaddr_t *> addrs;
  adb_copyaddrs(find, addrs);
  for (dns_adbaddr_t *a : addrs) add_server(fc, a, find, false);
}

// The servers of the current cut (or the forwarders), with finds for the
// NS names whose addresses are not known yet.
void getaddresses(fctx *fc) {
  dns_resolver_t *res = fc->res;
  // The old servers and finds go first, so every address listed afterwards belongs to the present
  // cut or forwarders.
  clear_servers(fc);
  if (fc->forwarding) {
    // Forwarders are known by address, so no finds are started and there is nothing to wait for:
    // if none can be used, fctx_nextserver sees an empty list at once.
    for (const qel_sockaddr_t &sa : fc->forwarders) {
      dns_adbaddr_t *a = nullptr;
      if (res->adb != nullptr && dns_adb_findaddrinfo(res->adb, &sa, &a) == QEL_R_SUCCESS) add_server(fc, a, nullptr, true);
    }
    return;
  }
  if (res->adb == nullptr) return;
  unsigned int fam = families(res);
  unsigned int n = 0;
  for (const res_name &ns : fc->nsnames) {
    // The first 20 names are used and the 21st ends the loop, which bounds the work a very large
    // NS set can cause.
    if (++n > kMaxNSNames) break;
    // A glueless name inside the zone being resolved would need that zone.
    bool infetch = !dns_name_issubdomain(ns.n, fc->domain.n);
    // Lame addresses are requested too; add_server marks them and fctx_nextserver falls back on
    // them when no other server is left.
    unsigned int opts = fam | DNS_ADBFIND_WANTEVENT | DNS_ADBFIND_RETURNLAME;
    // A fetch for the server's address is allowed only within the limits: at depth 5 the new depth
    // 6 still passes, at depth 6 it does not. A server named like the question itself is excluded,
    // since its address fetch could end up waiting for this one.
    if (infetch && fc->gluefetches < kMaxGlueFetches && fc->depth + 1 <= kMaxDepth &&
        !dns_name_equal(ns.n, fc->qname.n))
      opts |= DNS_ADBFIND_FETCH;
    dns_adbfind_t *find = nullptr;
    qel_result_t r = adb_createfind_depth(res->adb, fc->task, find_action, fc, ns.n, fc->domain.n, opts, fc->depth + 1,
                                          dstport(res), nullptr, &find);
    if (r != QEL_R_SUCCESS && r != DNS_R_ALIAS) continue;
    // Kept in finds even for an alias, so that clear_servers destroys it later.
    fc->finds.push_back(find);
    if (r == DNS_R_ALIAS) continue;  // an NS naming an alias is not followed
    // The flag still being set on the find means an event will follow. The reference taken below
    // keeps the context alive until find_action has handled that event.
    if ((find->options & DNS_ADBFIND_WANTEVENT) != 0) {
      fc->pendingfinds.push_back(find);
      {
        qel::lock_guard g(fc->res->lock);
        ++fc->refs;
      }
      if ((opts & DNS_ADBFIND_FETCH) != 0) {
        ++fc->gluefetches;
        if ((find->pending_at_start & DNS_ADBFIND_INET) != 0) res_incstats(res, dns_resstatscounter_gluefetchv4);
        if ((find->pending_at_start & DNS_ADBFIND_INET6) != 0) res_incstats(res, dns_resstatscounter_gluefetchv6);
      }
    }
    // Addresses already known are usable now, even while the same find is still waiting for
    // others.
    take_find_addrs(fc, find);
  }
}

// dual-stack-servers: when none of the cut's servers can be reached.
bool use_alternates(fctx *fc) {
  dns_resolver_t *res = fc->res;
  // Alternates get one round per fetch. Setting the flag before anything else also stops
  // fctx_nextserver from coming back here endlessly when no alternate yields an address.
  if (fc->usedalternates || res->alternates.empty() || res->adb == nullptr) return false;
  fc->usedalternates = true;
  clear_servers(fc);
  for (const res_alternate &alt : res->alternates) {
    if (!alt.byname) {
      dns_adbaddr_t *a = nullptr;
      // The address is held by the context, hence the null find; it is passed as a forwarder, so
      // queries to it ask for recursion.
      if (dns_adb_findaddrinfo(res->adb, &alt.addr, &a) == QEL_R_SUCCESS) add_server(fc, a, nullptr, true);
      continue;
    }
    dns_adbfind_t *find = nullptr;
    qel_result_t r = adb_createfind_depth(res->adb, fc->task, find_action, fc, alt.name.n, nullptr,
                                          families(res) | DNS_ADBFIND_WANTEVENT | DNS_ADBFIND_FETCH, fc->depth + 1,
                                          alt.port, nullptr, &find);
    // Stricter than getaddresses: an alias result is dropped as well, and a find that was created
    // all the same is destroyed here because it is not in fc->finds yet.
    if (r != QEL_R_SUCCESS) {
      if (find != nullptr) dns_adb_destroyfind(&find);
      continue;
    }
    fc->finds.push_back(find);
    if ((find->options & DNS_ADBFIND_WANTEVENT) != 0) {
      fc->pendingfinds.push_back(find);
      qel::lock_guard g(fc->res->lock);
      ++fc->refs;
    }
    std::vector<dns_adbaddr_t *> addrs;
    adb_copyaddrs(find, addrs);
    for (dns_adbaddr_t *a : addrs) add_server(fc, a, find, true);
  }
  for (res_server &s : fc->servers) s.forwarder = true;
  // True means the round was made, not that a server was found; fctx_nextserver then sends, waits
  // for a pending find or fails.
  return true;
}

void prime_done(qel_task_t *, qel_event_t *event);

// State of one priming fetch. It has its own resolver reference and result set, so it does not
// depend on the context that started it, which may finish first.
struct primer {
  dns_resolver_t *res = nullptr;
  dns_fetch_t *fetch = nullptr;
  dns_rdataset_t rdataset;
};

// Without a root NS set in the cache, one ". NS" fetch at a time refreshes it.
void maybe_prime(fctx *fc) {
  dns_resolver_t *res = fc->res;
  // The fetch for the root NS set is the priming query itself; priming from it would start another
  // one for the same question.
  if (dns_name_equal(fc->qname.n, dns_rootname) && fc->type == dns_rdatatype_ns) return;
  {
    // Test and set happen under one lock, so of several contexts that find only hints at the same
    // time just one starts the fetch.
    qel::lock_guard g(res->lock);
    if (res->priming || res->exiting) return;
    res->priming = true;
  }
  auto *p = qel_mem_new<primer>(res->mctx);
  // Preset so that a failed allocation takes the same cleanup path as a refused fetch.
  qel_result_t r = QEL_R_NOMEMORY;
  if (p != nullptr) {
    dns_rdataset_init(&p->rdataset);
    dns_resolver_attach(res, &p->res);
    r = res_createfetch_depth(res, dns_rootname, dns_rdatatype_ns, 0, fc->depth + 1, fc->task, prime_done, p,
                              &p->rdataset, &p->fetch);
  }
  if (r != QEL_R_SUCCESS) {
    // No priming now: a later fetch that finds only the hints tries again.
    {
      qel::lock_guard g(res->lock);
      res->priming = false;
    }
    if (p != nullptr) {
      dns_resolver_detach(&p->res);
      qel_mem_delete(res->mctx, p);
    }
  }
}

void prime_done(qel_task_t *, qel_event_t *event) {
  auto *fev = reinterpret_cast<dns_fetchevent_t *>(event);
  auto *p = static_cast<primer *>(event->ev_arg);
  // The node is released before the database it belongs to, and both before the event that carries
  // the pointers is freed.
  if (fev->node != nullptr) dns_db_detachnode(fev->db, &fev->node);
  if (fev->db != nullptr) dns_db_detach(&fev->db);
  qel_event_free(&event);
  if (dns_rdataset_isassociated(&p->rdataset)) dns_rdataset_disassociate(&p->rdataset);
  // Copied out because p is deleted below while the resolver's lock and memory context are still
  // needed; the reference is therefore dropped last.
  dns_resolver_t *res = p->res;
  {
    qel::lock_guard g(res->lock);
    res->priming = false;
  }
  dns_resolver_destroyfetch(&p->fetch);
  qel_mem_delete(res->mctx, p);
  dns_resolver_detach(&res);
}

// Servers handed in for the root are the hints when the cache holds no root
// NS set (the query engine starts from them): prime as findcut does.
void prime_if_hinted(fctx *fc) {
  dns_fixedname_t ffound;
  dns_name_t *found = dns_fixedname_initname(&ffound);
  dns_rdataset_t ns;
  dns_rdataset_init(&ns);
  // Only the kind of result matters here. The NS set is released unread, since the caller's
  // servers are the ones being used.
  qel_result_t r = dns_view_findzonecut(fc->res->view, dns_rootname, found, 0, 0, true, &ns, nullptr);
  if (dns_rdataset_isassociated(&ns)) dns_rdataset_disassociate(&ns);
  if (r == DNS_R_HINT) maybe_prime(fc);
}

// The closest cut the view knows; false when there is none.
bool findcut(fctx *fc) {
  dns_resolver_t *res = fc->res;
  const dns_name_t *lookup = fc->qname.n;
  dns_name_t parent;
  dns_name_init(&parent, nullptr);
  // DS lives on the parent side of a cut: ask the parent's servers.
  if (fc->type == dns_rdatatype_ds && dns_name_countlabels(fc->qname.n) > 1) {
    // For a DS question on example.com. (three labels, counting the root) this takes two labels
    // from position 1 and looks up com. The root itself has one label and is looked up as it is.
    dns_name_getlabelsequence(fc->qname.n, 1, dns_name_countlabels(fc->qname.n) - 1, &parent);
    lookup = &parent;
  }
  dns_rdataset_t ns;
  dns_rdataset_init(&ns);
  qel_result_t r = dns_view_findzonecut(res->view, lookup, fc->domain.n, 0, 0, true, &ns, nullptr);
  // The root hints count as a usable cut; any other result is a failure and leaves fc->nsnames
  // untouched.
  if (r != QEL_R_SUCCESS && r != DNS_R_HINT) return false;
  fc->nsnames = res_nsnames(&ns);
  dns_rdataset_disassociate(&ns);
  if (r == DNS_R_HINT) maybe_prime(fc);
  // One label more than the cut: below com. (two labels) the first minimised name has three, such
  // as example.com.
  fc->qminlabels = dns_name_countlabels(fc->domain.n) + 1;
  fc->qminsteps = 0;
  return true;
}

void response_action(qel_task_t *task, qel_event_t *event);
void timeout_action(qel_task_t *task, qel_event_t *event);

// Builds the wire form of the question in fc->sentname and fc->senttype, so sendquery must set
// both beforehand. As a side effect it records the advertised size in fc->qedns, which
// timeout_action reads. The view is used without a null test because fctx_startwork ends a fetch
// that has none.
qel_result_t render(fctx *fc, res_server &s, dns_messageid_t id, std::vector<unsigned char> &wire) {
  dns_resolver_t *res = fc->res;
  dns_message_t *msg = nullptr;
  qel_result_t r = dns_message_create(res->mctx, DNS_MESSAGE_INTENTRENDER, &msg);
  if (r != QEL_R_SUCCESS) return r;
  msg->id = id;
  msg->opcode = 0;
  msg->rdclass = res->view->rdclass;
  if (s.forwarder) msg->flags |= DNS_MESSAGEFLAG_RD;
  // A validating view judges the data itself: an upstream validator is to
  // hand it over as it is.
  if (res->view->dnssec_validation && res->vmethods != nullptr) msg->flags |= DNS_MESSAGEFLAG_CD;
  dns_name_t *qn = nullptr;
  dns_rdataset_t *qs = nullptr;
  r = dns_message_gettempname(msg, &qn);
  if (r == QEL_R_SUCCESS) r = dns_message_gettemprdataset(msg, &qs);
  if (r == QEL_R_SUCCESS) {
    dns_name_clone(fc->sentname.n, qn);
    dns_rdataset_makequestion(qs, res->view->rdclass, fc->senttype);
    dns_message_appendset(qn, qs);
    dns_message_addname(msg, qn, DNS_SECTION_QUESTION);
  }
  // Reset first, so that a query without EDNS does not keep the size of the one before it.
  fc->qedns = 0;
  if (r == QEL_R_SUCCESS && s.ednslevel < 2) {
    std::uint16_t size = s.udpsize != 0 ? s.udpsize : res->udpsize;
    // Only lowers the size: 4096 becomes 1232, while a peer size of 512 stays 512.
    if (s.ednslevel == 1) size = std::min(size, kSafeUDP);
    dns_ednsopt_t nsid{DNS_OPT_NSID, 0, nullptr};
    dns_rdataset_t *opt = nullptr;
    r = dns_message_buildopt(msg, &opt, 0, size, DNS_MESSAGEEXTFLAG_DO, s.nsid ? &nsid : nullptr, s.nsid ? 1 : 0);
    if (r == QEL_R_SUCCESS) r = dns_message_setopt(msg, opt);
    fc->qedns = size;
  }
  if (r == QEL_R_SUCCESS) {
    // Sized for a query, which carries one question and at most the OPT record; the vector is cut
    // to the bytes really used after rendering.
    wire.assign(512 + DNS_NAME_MAXWIRE, 0);
    qel_buffer_t b;
    qel_buffer_init(&b, wire.data(), static_cast<unsigned int>(wire.size()));
    dns_compress_t cctx;
    r = dns_compress_init(&cctx, -1, res->mctx);
    if (r == QEL_R_SUCCESS) {
      r = dns_message_renderbegin(msg, &cctx, &b);
      for (int sec = 0; sec < DNS_SECTION_MAX && r == QEL_R_SUCCESS; ++sec) r = dns_message_rendersection(msg, sec, 0);
      if (r == QEL_R_SUCCESS) r = dns_message_renderend(msg);
      // Reached on a rendering failure too, so the compression context is released in either case.
      dns_compress_invalidate(&cctx);
      wire.resize(qel_buffer_usedlength(&b));
    }
  }
  dns_message_destroy(&msg);
  return r;
}

void arm_timer(fctx *fc, std::uint64_t pertry) {
  qel_interval_t i;
  // Splits microseconds into seconds and nanoseconds: 1200000 gives 1 s and 200000000 ns.
  qel_interval_set(&i, static_cast<unsigned int>(pertry / 1000000), static_cast<unsigned int>((pertry % 1000000) * 1000));
  qel_time_t due;
  RUNTIME_CHECK(qel_time_nowplusinterval(&due, &i) == QEL_R_SUCCESS);
  // A try may not outlast the fetch: with 0.5 s left until the deadline, a 2 s try is cut to 0.5
  // s.
  if (qel_time_compare(&due, &fc->deadline) > 0) due = fc->deadline;
  RUNTIME_CHECK(qel_timer_reset(fc->timer, qel_timertype_once, &due, nullptr, true) == QEL_R_SUCCESS);
}

void stop_timer(fctx *fc) {
  if (fc->timer != nullptr)
    RUNTIME_CHECK(qel_timer_reset(fc->timer, qel_timertype_inactive, nullptr, nullptr, true) == QEL_R_SUCCESS);
}

// Ends the query before the timer. Both steps tolerate having nothing to do, so fail can call this
// in any state.
void end_query(fctx *fc) {
  if (fc->entry != nullptr) fc->res->qmethods->removequery(fc->res->qarg, &fc->entry, nullptr);
  stop_timer(fc);
}

void fail(fctx *fc, qel_result_t result) {
  end_query(fc);
  // Every server failed with an answer (not silence): the question fails at once for a while.
  bool allanswered = !fc->servers.empty() &&
                     std::all_of(fc->servers.begin(), fc->servers.end(), [](const res_server &s) { return s.failed; });
  // A time-out, an empty server list or a server that is not marked failed keeps the question out
  // of the bad cache, so a later fetch may ask again.
  if (result == DNS_R_SERVFAIL && allanswered) res_addbadcache(fc->res, fc->qname.n, fc->type);
  fctx_done(fc, result);
}

// Forwarders get the full question because they resolve it themselves, and DS questions are not
// minimised.
bool qmin_applies(fctx *fc, const res_server &s) {
  if (!fc->qmin || fc->forwarding || s.forwarder || fc->type == dns_rdatatype_ds) return false;
  if (fc->qminsteps >= kMaxQminSteps) return false;
  return fc->qminlabels < dns_name_countlabels(fc->qname.n);
}

void sendquery(fctx *fc, int idx) {
  dns_resolver_t *res = fc->res;
  res_server &s = fc->servers[idx];
  if (s.tries > 0) res_incstats(res, dns_resstatscounter_retry);
  // Counted before anything is sent, so a send that fails also uses up a try.
  ++s.tries;
  fc->cur = idx;
  if (qmin_applies(fc, s)) {
    dns_name_t min;
    dns_name_init(&min, nullptr);
    unsigned int labels = dns_name_countlabels(fc->qname.n);
    dns_name_getlabelsequence(fc->qname.n, labels - fc->qminlabels, fc->qminlabels, &min);
    fc->sentname.set(&min);
    fc->senttype = dns_rdatatype_ns;
    fc->sentmin = true;
  } else {
    fc->sentname.set(fc->qname.n);
    fc->senttype = fc->type;
    fc->sentmin = false;
  }
  fc->qtcp = s.tcp;
  // The entry comes first because it chooses the query id that render then writes into the
  // message.
  qel_result_t r = res->qmethods->addquery(res->qarg, res, s.tcp, s.hassource ? &s.source : nullptr,
                                           &s.addr->sockaddr, fc->task, response_action, fc, &fc->qid, &fc->entry);
  std::vector<unsigned char> wire;
  if (r == QEL_R_SUCCESS) r = render(fc, s, fc->qid, wire);
  if (r == QEL_R_SUCCESS) {
    qel_region_t reg{wire.data(), static_cast<unsigned int>(wire.size())};
    r = res->qmethods->send(res->qarg, fc->entry, &reg);
  }
  // The entry may exist even though rendering or sending failed, so it is removed here. Marking
  // the server failed is what ends the mutual recursion with fctx_nextserver: each such round
  // leaves one server fewer to choose from.
  if (r != QEL_R_SUCCESS) {
    if (r == QEL_R_QUOTA) res_incstats(res, dns_resstatscounter_queryabort);
    if (fc->entry != nullptr) res->qmethods->removequery(res->qarg, &fc->entry, nullptr);
    s.failed = true;
    fctx_nextserver(fc);
    return;
  }
  ++fc->nqueries;
  fc->lastserver = addrtext(&s.addr->sockaddr);
  bool v6 = qel_sockaddr_pf(&s.addr->sockaddr) == PF_INET6;
  res_incstats(res, v6 ? dns_resstatscounter_queryv6 : dns_resstatscounter_queryv4);
  if (res->view->query_type_stats != nullptr) dns_rdatatypestats_increment(res->view->query_type_stats, fc->senttype);
  RUNTIME_CHECK(qel_time_now(&fc->sent) == QEL_R_SUCCESS);
  // Four smoothed round trips, within bounds: 50 ms gives 200 ms and is raised to 300 ms, 200 ms
  // gives 800 ms, and 1 s gives 4 s and is cut to 2 s.
  std::uint64_t pertry = std::clamp<std::uint64_t>(std::uint64_t{s.addr->srtt} * 4, kMinTry, kMaxTry);
  // TCP needs extra round trips for its connection, so it gets the longest try.
  if (s.tcp) pertry = kMaxTry;
  arm_timer(fc, pertry);
  fc->state = fstate::querying;
}

dns_resstatscounter_t rttbucket(std::uint64_t us) {
  // Whole milliseconds, rounded down, with exclusive upper bounds: 9999 us counts as 9 ms in the
  // first bucket, 10000 us falls into the second.
  std::uint64_t ms = us / 1000;
  if (ms < 10) return dns_resstatscounter_queryrtt0;
  if (ms < 100) return dns_resstatscounter_queryrtt1;
  if (ms < 500) return dns_resstatscounter_queryrtt2;
  if (ms < 800) return dns_resstatscounter_queryrtt3;
  if (ms < 1600) return dns_resstatscounter_queryrtt4;
  return dns_resstatscounter_queryrtt5;
}

// The question of a reply must be the one sent (RFC 5452): a reply that
// does not match is a forgery or a stray and the query keeps waiting.
bool matches(fctx *fc, dns_message_t *msg) {
  if ((msg->flags & DNS_MESSAGEFLAG_QR) == 0 || msg->opcode != 0) return false;
  if (msg->counts[DNS_SECTION_QUESTION] != 1) return false;
  if (dns_message_firstname(msg, DNS_SECTION_QUESTION) != QEL_R_SUCCESS) return false;
  dns_name_t *qn = nullptr;
  dns_message_currentname(msg, DNS_SECTION_QUESTION, &qn);
  dns_rdataset_t *qs = qn->list.head;
  // Compared with what was sent, not with fc->qname and fc->type, which differ from it for a
  // minimised query.
  return qs != nullptr && dns_name_equal(qn, fc->sentname.n) && qs->type == fc->senttype &&
         qs->rdclass == fc->res->view->rdclass;
}

void response_action(qel_task_t *, qel_event_t *event) {
  auto *dev = reinterpret_cast<dns_dispatchevent_t *>(event);
  auto *fc = static_cast<fctx *>(event->ev_arg);
  dns_resolver_t *res = fc->res;
  // An event that arrives after the query ended has no entry to go back to, so it is just freed.
  if (fc->state != fstate::querying || fc->entry == nullptr) {
    qel_event_free(&event);
    return;
  }
  auto server_failed = [fc]() {
    fc->servers[fc->cur].failed = true;
    ++fc->nbad;
    fctx_nextserver(fc);
  };
  if (dev->result != QEL_R_SUCCESS) {
    res->qmethods->removequery(res->qarg, &fc->entry, &dev);
    // The timer is stopped before server_failed runs, because that may send the next query and arm
    // the timer again; the other order would leave the new query without a time-out.
    stop_timer(fc);
    server_failed();
    return;
  }
  dns_message_t *msg = nullptr;
  RUNTIME_CHECK(dns_message_create(res->mctx, DNS_MESSAGE_INTENTPARSE, &msg) == QEL_R_SUCCESS);
  qel_region_t reg;
  qel_buffer_usedregion(&dev->buffer, &reg);
  qel_buffer_t b;
  qel_buffer_init(&b, reg.base, reg.length);
  qel_buffer_add(&b, reg.length);
  // Over UDP a cut-off message still parses, so a truncated reply can reach fctx_reply with its TC
  // flag; over TCP a cut-off message is an error.
  qel_result_t pr = dns_message_parse(msg, &b, fc->qtcp ? 0 : DNS_MESSAGEPARSE_IGNORETRUNCATION);
  if (pr == QEL_R_SUCCESS && !matches(fc, msg)) {
    res_incstats(res, dns_resstatscounter_mismatch);
    dns_message_destroy(&msg);
    // The entry stays open and the timer keeps running, so stray replies cannot lengthen the wait
    // for the real one.
    res->qmethods->waitnext(res->qarg, fc->entry, &dev);
    return;
  }
  res->qmethods->removequery(res->qarg, &fc->entry, &dev);
  stop_timer(fc);
  res_server &s = fc->servers[fc->cur];
  qel_time_t now;
  RUNTIME_CHECK(qel_time_now(&now) == QEL_R_SUCCESS);
  std::uint64_t rtt = qel_time_microdiff(&now, &fc->sent);
  // Capped at 10 s before narrowing to unsigned int.
  dns_adb_noteresponse(res->adb, s.addr, static_cast<unsigned int>(std::min<std::uint64_t>(rtt, 10000000)));
  bool v6 = qel_sockaddr_pf(&s.addr->sockaddr) == PF_INET6;
  res_incstats(res, v6 ? dns_resstatscounter_responsev6 : dns_resstatscounter_responsev4);
  res_incstats(res, rttbucket(rtt));
  // Any reply ends the run of silences, even one that failed to parse, which is why pr is only
  // tested afterwards.
  s.timeouts_inrow = 0;
  if (pr != QEL_R_SUCCESS) {
    dns_message_destroy(&msg);
    // A reply that does not parse is the server's FORMERR.
    res_incstats(res, dns_resstatscounter_formerr);
    server_failed();
    return;
  }
  // The message is not destroyed here: from this call on it is in the hands of fctx_reply.
  fctx_reply(fc, msg, (msg->flags & DNS_MESSAGEFLAG_TC) != 0);
}

void timeout_action(qel_task_t *, qel_event_t *event) {
  auto *fc = static_cast<fctx *>(event->ev_arg);
  qel_event_free(&event);
  // In this state the timer was set to the fetch's deadline, so there is no server to blame and
  // nothing left to try.
  if (fc->state == fstate::waiting_addrs) {
    fail(fc, QEL_R_TIMEDOUT);
    return;
  }
  // The query may have ended between the timer firing and this event running; the time-out then
  // concerns nothing in flight.
  if (fc->state != fstate::querying) return;
  dns_resolver_t *res = fc->res;
  qel_time_t now;
  RUNTIME_CHECK(qel_time_now(&now) == QEL_R_SUCCESS);
  std::uint64_t waited = qel_time_microdiff(&now, &fc->sent);
  res_incstats(res, dns_resstatscounter_querytimeout);
  ++fc->ntimeouts;
  res_server &s = fc->servers[fc->cur];
  dns_adb_notetimeout(res->adb, s.addr, static_cast<unsigned int>(std::min<std::uint64_t>(waited, kMaxTry)));
  // The entry goes before any new query starts, because sendquery stores the next one in the same
  // field.
  if (fc->entry != nullptr) res->qmethods->removequery(res->qarg, &fc->entry, nullptr);
  if (qel_time_compare(&now, &fc->deadline) >= 0) {
    fail(fc, QEL_R_TIMEDOUT);
    return;
  }
  // Two silences in a row with a large advertised size: try a small one.
  if (++s.timeouts_inrow >= 2 && fc->qedns > kSafeUDP && s.ednslevel == 0) s.ednslevel = 1;
  // A minimised query met silence: ask the full name once before giving up on the server.
  if (fc->sentmin) {
    // Holds for the rest of the fetch, not just this server: later servers get the full question
    // as well.
    fc->qmin = false;
    if (s.tries < kMaxTries) {
      fctx_resend(fc);
      return;
    }
  }
  fctx_nextserver(fc);
}

void find_action(qel_task_t *, qel_event_t *event) {
  auto *fc = static_cast<fctx *>(event->ev_arg);
  auto *find = static_cast<dns_adbfind_t *>(event->ev_sender);
  qel_event_free(&event);
  auto stale = std::find(fc->stalefinds.begin(), fc->stalefinds.end(), find);
  // The context may already be done here, so nothing of its work is touched: the find is destroyed
  // and its reference given back, which may free the context.
  if (stale != fc->stalefinds.end()) {
    // Of a cut left behind, or of work that ended.
    fc->stalefinds.erase(stale);
    dns_adb_destroyfind(&find);
    fctx_unref(fc);
    return;
  }
  fc->pendingfinds.erase(std::remove(fc->pendingfinds.begin(), fc->pendingfinds.end(), find), fc->pendingfinds.end());
  // Each requested family that brought no address counts as a failed glue fetch; one find can
  // count for both.
  if ((find->options & DNS_ADBFIND_FETCH) != 0) {
    if ((find->options & DNS_ADBFIND_INET) != 0 && (find->partial_result & DNS_ADBFIND_INET) == 0)
      res_incstats(fc->res, dns_resstatscounter_gluefetchv4fail);
    if ((find->options & DNS_ADBFIND_INET6) != 0 && (find->partial_result & DNS_ADBFIND_INET6) == 0)
      res_incstats(fc->res, dns_resstatscounter_gluefetchv6fail);
  }
  bool forwarder = fc->usedalternates;
  std::vector<dns_adbaddr_t *> addrs;
  adb_copyaddrs(find, addrs);
  for (dns_adbaddr_t *a : addrs) add_server(fc, a, find, forwarder);
  // While a query is in flight the new servers only join the list, and fctx_nextserver considers
  // them once that query fails.
  if (fc->state == fstate::waiting_addrs) fctx_nextserver(fc);
  // Must come last: fctx_nextserver may have finished the fetch, and this reference keeps fc valid
  // until here.
  fctx_unref(fc);
}

// An answer already in the cache (at answer trust: never glue or pending
// data) completes the fetch without a query.
bool from_cache(fctx *fc) {
  dns_db_t *db = nullptr;
  adb_cachedb(fc->res->view, &db);
  if (db == nullptr) return false;
  dns_dbnode_t *node = nullptr;
  qel_result_t r = dns_db_find(db, fc->qname.n, nullptr, fc->type, 0, 0, &node, fc->foundname.n, &fc->rdataset,
                               &fc->sigrdataset);
  switch (r) {
    // Cached negative answers and aliases are complete outcomes just like a positive one, and
    // their code is passed on as the fetch's result.
    case QEL_R_SUCCESS:
    case DNS_R_CNAME:
    case DNS_R_DNAME:
    case DNS_R_NCACHENXDOMAIN:
    case DNS_R_NCACHENXRRSET:
      // The database and node references move to the context, so they are not released on this
      // path.
      fc->db = db;
      fc->node = node;
      fctx_done(fc, r);
      return true;
    // Anything else, such as a delegation, is undone completely, so the result sets are free for
    // the reply to come. The node is detached before its database.
    default:
      if (dns_rdataset_isassociated(&fc->rdataset)) dns_rdataset_disassociate(&fc->rdataset);
      if (dns_rdataset_isassociated(&fc->sigrdataset)) dns_rdataset_disassociate(&fc->sigrdataset);
      if (node != nullptr) dns_db_detachnode(db, &node);
      dns_db_detach(&db);
      return false;
  }
}

}  // namespace

// The pointer is valid only until the server list changes, for instance through add_server or
// getaddresses.
res_server *fctx_server(fctx *fc) { return fc->cur >= 0 ? &fc->servers[fc->cur] : nullptr; }

void fctx_startwork(fctx *fc) {
  dns_resolver_t *res = fc->res;
  RUNTIME_CHECK(qel_time_now(&fc->start) == QEL_R_SUCCESS);
  qel_interval_t total;
  qel_interval_set(&total, res->timeout, 0);
  // One deadline for the whole fetch, by default 10 s after the start; new cuts, retries and
  // fallbacks do not extend it.
  RUNTIME_CHECK(qel_time_add(&fc->start, &total, &fc->deadline) == QEL_R_SUCCESS);
  {
    qel::lock_guard g(fc->res->lock);
    ++fc->refs;  // the work, until fctx_stopwork
  }
  // fctx_stopwork gives the reference above back only when the state is no longer idle, so this
  // has to be set before any path that ends the fetch.
  fc->state = fstate::running;
  // Created inactive: no time-out can arrive until a query or a wait for addresses sets it.
  if (qel_timer_create(res->timermgr, qel_timertype_inactive, nullptr, nullptr, fc->task, timeout_action, fc,
                       &fc->timer) != QEL_R_SUCCESS) {
    fctx_done(fc, DNS_R_SERVFAIL);
    return;
  }
  if (res->view == nullptr || res->adb == nullptr) {
    fctx_done(fc, DNS_R_SERVFAIL);
    return;
  }
  if (fc->depth > kMaxDepth) {
    fctx_done(fc, DNS_R_SERVFAIL);
    return;
  }
  // fctx_done has already been called when this returns true, so nothing more may be started.
  if (from_cache(fc)) return;
  // The forwarding table's closest entry decides, also over a delegation
  // the caller knows (the query engine passes the cache's closest one).
  if (!fc->forwarding && res->view->fwdtable != nullptr) {
    dns_fixedname_t ffound;
    dns_name_t *found = dns_fixedname_initname(&ffound);
    dns_forwarders_t *fwd = nullptr;
    qel_result_t r = dns_fwdtable_find2(res->view->fwdtable, fc->qname.n, found, &fwd);
    // An entry for a parent name counts too. Policy "none" or an empty address list means that
    // names below it are iterated as usual.
    if ((r == QEL_R_SUCCESS || r == DNS_R_PARTIALMATCH) && fwd->fwdpolicy != dns_fwdpolicy_none &&
        !fwd->addrs.empty()) {
      fc->forwarding = true;
      fc->fwdfirst = fwd->fwdpolicy == dns_fwdpolicy_first;
      fc->forwarders = fwd->addrs;
      fc->domain.set(found);
    }
  }
  // The caller's cut is the very name whose DS is wanted. Its servers are the child's, so findcut
  // is made to look again from the parent.
  bool dsself = fc->type == dns_rdatatype_ds && !fc->nsnames.empty() && dns_name_equal(fc->domain.n, fc->qname.n);
  if (!fc->forwarding && (fc->nsnames.empty() || dsself)) {
    if (!findcut(fc)) {
      fctx_done(fc, DNS_R_SERVFAIL);
      return;
    }
  } else if (!fc->forwarding && dns_name_equal(fc->domain.n, dns_rootname)) {
    prime_if_hinted(fc);
  }
  // Still 0 when the caller supplied the cut and findcut did not run.
  if (!fc->forwarding && fc->qminlabels == 0) fc->qminlabels = dns_name_countlabels(fc->domain.n) + 1;
  getaddresses(fc);
  fctx_nextserver(fc);
}

void fctx_nextserver(fctx *fc) {
  dns_resolver_t *res = fc->res;
  // Lets callers continue without checking whether the fetch has ended in the meantime.
  if (fc->state == fstate::done) return;
  if (fctx_stopwanted(fc)) {
    fctx_done(fc, QEL_R_CANCELED);
    return;
  }
  // Covers all servers and cuts of the fetch, so it also bounds chains of referrals and resends.
  if (fc->nqueries >= kMaxQueries) {
    fail(fc, DNS_R_SERVFAIL);
    return;
  }
  qel_time_t now;
  RUNTIME_CHECK(qel_time_now(&now) == QEL_R_SUCCESS);
  if (qel_time_compare(&now, &fc->deadline) >= 0) {
    fail(fc, QEL_R_TIMEDOUT);
    return;
  }
  // Lowest smoothed round-trip time first; lame servers only when nothing else is left.
  int best = -1;
  // The first pass skips lame servers, and the second runs only if the first found none. On equal
  // round-trip times the server listed first wins.
  for (int pass = 0; pass < 2 && best < 0; ++pass)
    for (int i = 0; i < static_cast<int>(fc->servers.size()); ++i) {
      res_server &s = fc->servers[i];
      if (s.failed || s.tries >= kMaxTries || (pass == 0 && s.lame)) continue;
      if (best < 0 || s.addr->srtt < fc->servers[best].addr->srtt) best = i;
    }
  if (best >= 0) {
    for (int i = 0; i < static_cast<int>(fc->servers.size()); ++i)
      if (i != best && !fc->servers[i].failed) dns_adb_agesrtt(res->adb, fc->servers[i].addr);
    sendquery(fc, best);
    return;
  }
  if (!fc->pendingfinds.empty()) {
    // The addresses may never come (zones whose servers are named only inside
    // each other wait on each other's fetches): the deadline still ends it.
    fc->state = fstate::waiting_addrs;
    // Replaces the per-try limit. find_action normally moves the fetch on earlier, when an address
    // arrives or the last find comes back without one.
    RUNTIME_CHECK(qel_timer_reset(fc->timer, qel_timertype_once, &fc->deadline, nullptr, true) == QEL_R_SUCCESS);
    return;
  }
  if (fc->forwarding && fc->fwdfirst) {
    // forward first: every forwarder failed, so iterate.
    fc->forwarding = false;
    // Replaces the forwarding entry's name and starts from the closest cut. With forwarding now
    // off this branch cannot be taken again, so the call to itself below ends.
    if (!findcut(fc)) {
      fail(fc, DNS_R_SERVFAIL);
      return;
    }
    getaddresses(fc);
    fctx_nextserver(fc);
    return;
  }
  // Requires an empty list: servers that were asked and failed do not lead to the alternates, but
  // a cut whose addresses are all of unusable families does.
  if (!fc->forwarding && fc->servers.empty() && use_alternates(fc)) {
    fctx_nextserver(fc);
    return;
  }
  // Servers that never answered ran out of tries: a time-out; any that failed otherwise: SERVFAIL.
  bool silent = !fc->servers.empty() &&
                std::none_of(fc->servers.begin(), fc->servers.end(), [](const res_server &s) { return s.failed; });
  fail(fc, silent ? QEL_R_TIMEDOUT : DNS_R_SERVFAIL);
}

// Needs a current server, so fc->cur must not be -1. Callers change that server's entry first, for
// example tcp or ednslevel, and sendquery picks the change up.
void fctx_resend(fctx *fc) {
  res_server &s = fc->servers[fc->cur];
  // Gives the try back, so a fallback does not cost the server one of its two: 1 drops to 0 and
  // sendquery makes it 1 again. fc->nqueries still grows, which keeps repeated resends finite.
  if (s.tries > 0) --s.tries;
  if (fc->nqueries >= kMaxQueries) {
    fail(fc, DNS_R_SERVFAIL);
    return;
  }
  sendquery(fc, fc->cur);
}

void fctx_markfailed(fctx *fc, bool lame, const char *reason) {
  dns_resolver_t *res = fc->res;
  res_server *s = fctx_server(fc);
  if (s == nullptr) return;
  s->failed = true;
  ++fc->nbad;
  // Lameness means not being authoritative for the zone, which is not expected of a forwarder, so
  // it is only marked failed.
  if (!lame || s->forwarder) return;
  ++fc->nlame;
  res_incstats(res, dns_resstatscounter_lame);
  // A lame time of 0 turns off both the note in the address database and the log line; the
  // counters above still move.
  if (res->lame_ttl == 0) return;
  qel_stdtime_t now;
  qel_stdtime_get(&now);
  (void)dns_adb_notelame(res->adb, s->addr, fc->domain.n, now + res->lame_ttl);
  qel_log_write(dns_lctx, DNS_LOGCATEGORY_LAME_SERVERS, DNS_LOGMODULE_RESOLVER, QEL_LOG_INFO,
                "lame server %s for zone '%s' resolving '%s/%s': %s", addrtext(&s->addr->sockaddr).c_str(),
                res_nametext(fc->domain.n).c_str(), res_nametext(fc->qname.n).c_str(),
                res_typetext(fc->type).c_str(), reason);
}

void fctx_newcut(fctx *fc, const dns_name_t *cut, std::vector<res_name> nsnames) {
  fc->domain.set(cut);
  fc->nsnames = std::move(nsnames);
  // Minimisation restarts one label below the new cut, but unlike in findcut fc->qminsteps is
  // kept, so its limit spans referrals.
  fc->qminlabels = dns_name_countlabels(cut) + 1;
  getaddresses(fc);
  fctx_nextserver(fc);
}

void fctx_stopwork(fctx *fc) {
  dns_resolver_t *res = fc->res;
  if (fc->state == fstate::done) return;
  // A context stopped before its start event ran has not taken the work reference, so there is
  // none to give back.
  bool started = fc->state != fstate::idle;
  // Set before the teardown: a second call returns at once, and events already on their way find a
  // state in which they do nothing.
  fc->state = fstate::done;
  if (fc->entry != nullptr) res->qmethods->removequery(res->qarg, &fc->entry, nullptr);
  if (fc->timer != nullptr) qel_timer_detach(&fc->timer);
  if (fc->valpending && res->vmethods != nullptr) res->vmethods->cancel(res->varg, &fc->valreq);
  // Pending finds become stale here. Each still holds its own reference, so the context outlives
  // this call until their events have come.
  clear_servers(fc);
  // Last, because it may free the context.
  if (started) fctx_unref(fc);
}
