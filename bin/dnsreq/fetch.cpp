// dnsreq-tool fetch: a view with a cache, root hints and a resolver, built
// from the command line; runs fetches one after the other and prints what
// each completed with, then the counters and (with -D) the dumps.
//
//   dnsreq-tool fetch [options] QUERY...
//
//   QUERY        NAME[/TYPE] (TYPE defaults to A), or +N to sleep N seconds
//   -H hintfile  root hints (required)      -p port   the servers' port (53)
//   -s source    query source address[#port] (IPv4)
//   -6           an IPv6 dispatch too (::, random ports)
//   -c NAME=N    resolver and view settings: lame-ttl, query-timeout,
//                max-cache-ttl, max-ncache-ttl, edns-udp-size,
//                clients-per-query, max-clients-per-query,
//                zero-no-soa-ttl (0|1), check-names (0 off, 1 warn, 2 fail)
//   -f ZONE=POLICY[@ADDR,...]  forwarding (POLICY first|only|none)
//   -a ADDR[#port]             a dual-stack alternate
//   -P ADDR=WHAT               a server statement: bogus, noedns, nsid,
//                              udpsize:N, source:ADDR[#port]
//   -D           print the cache, address database and bad cache dumps
//
// Output, per query: "fetch NAME/TYPE: RESULT" and the records bound to the
// caller's set and signature set; then "counter NAME VALUE" for every
// resolver counter. Exit status 0 when every fetch completed, 2 for bad usage.
#include "fetch.h"

#include <dns/adb.h>
#include <dns/cache.h>
#include <dns/dispatch.h>
#include <dns/fixedname.h>
#include <dns/fwd.h>
#include <dns/log.h>
#include <dns/masterdump.h>
#include <dns/masterdumpdb.h>
#include <dns/name.h>
#include <dns/peer.h>
#include <dns/rdataclass.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/resolver.h>
#include <dns/result.h>
#include <dns/rootns.h>
#include <dns/stats.h>
#include <dns/statscounter.h>
#include <dns/view.h>
#include <dst/dst.h>
#include <qel/buffer.h>
#include <qel/log.h>
#include <qel/mem.h>
#include <qel/netaddr.h>
#include <qel/sockaddr.h>
#include <qel/socket.h>
#include <qel/stats.h>
#include <qel/task.h>
#include <qel/taskmgr.h>
#include <qel/thread_annotations.h>
#include <qel/timer.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The resolver counters in their display order.
const struct {
  // Adding a row is enough to get another counter printed, since dnsreq_fetch walks this table and
  // looks each id up in the view's resolver statistics.
  dns_resstatscounter_t id;
  const char *name;
} counters[] = {
    {dns_resstatscounter_queryv4, "Queryv4"},         {dns_resstatscounter_queryv6, "Queryv6"},
    {dns_resstatscounter_responsev4, "Responsev4"},   {dns_resstatscounter_responsev6, "Responsev6"},
    {dns_resstatscounter_nxdomain, "NXDOMAIN"},       {dns_resstatscounter_servfail, "SERVFAIL"},
    {dns_resstatscounter_formerr, "FORMERR"},         {dns_resstatscounter_othererror, "OtherError"},
    {dns_resstatscounter_edns0fail, "EDNS0Fail"},     {dns_resstatscounter_mismatch, "Mismatch"},
    {dns_resstatscounter_truncated, "Truncated"},     {dns_resstatscounter_lame, "Lame"},
    {dns_resstatscounter_retry, "Retry"},             {dns_resstatscounter_queryabort, "QueryAbort"},
    {dns_resstatscounter_querysockfail, "QuerySockFail"}, {dns_resstatscounter_querytimeout, "QueryTimeout"},
    {dns_resstatscounter_gluefetchv4, "GlueFetchv4"}, {dns_resstatscounter_gluefetchv6, "GlueFetchv6"},
    {dns_resstatscounter_gluefetchv4fail, "GlueFetchv4Fail"},
    {dns_resstatscounter_gluefetchv6fail, "GlueFetchv6Fail"},
    {dns_resstatscounter_val, "ValAttempt"},          {dns_resstatscounter_valsuccess, "ValOk"},
    {dns_resstatscounter_valnegsuccess, "ValNegOk"},  {dns_resstatscounter_valfail, "ValFail"},
    {dns_resstatscounter_queryrtt0, "QryRTT10"},      {dns_resstatscounter_queryrtt1, "QryRTT100"},
    {dns_resstatscounter_queryrtt2, "QryRTT500"},     {dns_resstatscounter_queryrtt3, "QryRTT800"},
    {dns_resstatscounter_queryrtt4, "QryRTT1600"},    {dns_resstatscounter_queryrtt5, "QryRTT1600+"},
};

// Carries one fetch's outcome from the task that runs fetch_done to the thread waiting in
// dnsreq_fetch. It lives on the waiter's stack, so the waiter must not leave the loop body before
// done is set.
struct completion {
  qel::mutex lock;
  std::condition_variable_any cv;  // over a qel::unique_lock
  // The wait predicate; it is read and written under lock, and set only after result and found are
  // filled in.
  bool done = false;
  qel_result_t result = QEL_R_UNSET;
  // A copy of the name the answer was found under, needed because the event that holds the
  // original is freed inside the callback.
  dns_fixedname_t found;
};

// Runs on the task given to dns_resolver_createfetch2, not on the thread that started the fetch.
// It drops the database references the event carries, copies out what the waiter needs, frees the
// event and only then signals. The records are not handled here: they arrive in the set and
// signature set the caller passed in.
void fetch_done(qel_task_t *, qel_event_t *event) {
  auto *fev = reinterpret_cast<dns_fetchevent_t *>(event);
  auto *c = static_cast<completion *>(event->ev_arg);
  // The node goes first because detaching it needs fev->db, which the next line clears.
  if (fev->node != nullptr) dns_db_detachnode(fev->db, &fev->node);
  if (fev->db != nullptr) dns_db_detach(&fev->db);
  qel::lock_guard g(c->lock);
  c->result = fev->result;
  // The copy has to come before the event is freed, as foundname is a member of the event.
  dns_fixedname_init(&c->found);
  (void)dns_name_copy(dns_fixedname_name(&fev->foundname), dns_fixedname_name(&c->found), nullptr);
  qel_event_free(&event);
  // Set and signalled with the lock still held, so the waiter cannot wake, finish its loop body
  // and destroy the completion before notify_all has been called on it.
  c->done = true;
  c->cv.notify_all();
}

// Prints nothing for an unbound set, so the caller can pass both sets whatever the fetch's result
// was. A set also comes out whole or not at all, because the buffer is written only when the
// conversion succeeded.
void print_set(const dns_name_t *owner, dns_rdataset_t *set) {
  if (!dns_rdataset_isassociated(set)) return;
  // The buffer is on the heap to keep 64 KB off the stack. Its text is written by used length and
  // not as a C string, so no terminator is needed.
  std::vector<char> space(65536);
  qel_buffer_t b;
  qel_buffer_init(&b, space.data(), static_cast<unsigned int>(space.size()));
  if (dns_master_rdatasettotext(owner, set, &dns_master_style_debug, &b) == QEL_R_SUCCESS)
    std::fwrite(space.data(), 1, qel_buffer_usedlength(&b), stdout);
}

// The text region wants a non-const pointer, hence the cast; the region covers exactly the
// string's characters, without the terminator.
bool parse_type(const std::string &text, dns_rdatatype_t *type) {
  qel_textregion_t tr{const_cast<char *>(text.c_str()), static_cast<unsigned int>(text.size())};
  return dns_rdatatype_fromtext(type, &tr) == QEL_R_SUCCESS;
}

// The command line as given, before anything is built from it. The pointers refer to argv itself.
// Forwards, alternates and peers stay unparsed until getopt is through, so that -p applies to them
// even when it comes after them on the line.
struct setup {
  in_port_t port = 53;
  const char *hints = nullptr;
  const char *source = nullptr;
  bool v6 = false;
  bool dumps = false;
  // Name and value pairs for apply_setting, held back because that function needs a resolver to
  // work on.
  std::vector<std::pair<std::string, unsigned long>> settings;
  std::vector<std::string> forwards, alternates, peers;
};

// Returns the bad-usage exit status, so a caller can write "return usage()".
int usage() {
  std::fprintf(stderr,
               "usage: dnsreq-tool fetch -H hintfile [-p port] [-s source] [-6] [-D] [-c name=value]...\n"
               "                         [-f zone=policy[@addr,...]]... [-a addr]... [-P addr=what]... query...\n");
  return 2;
}

qel_result_t add_forward(dns_view_t *view, const std::string &spec, in_port_t port) {
  std::size_t eq = spec.find('=');
  if (eq == std::string::npos) return DNS_R_SYNTAX;
  std::string zone = spec.substr(0, eq), rest = spec.substr(eq + 1), addrs;
  std::size_t at = rest.find('@');
  if (at != std::string::npos) {
    addrs = rest.substr(at + 1);
    rest = rest.substr(0, at);
  }
  // An unknown word also lands on dns_fwdpolicy_none here, so the check below must stay to tell it
  // from a real "none".
  dns_fwdpolicy_t policy = rest == "first" ? dns_fwdpolicy_first
                           : rest == "only" ? dns_fwdpolicy_only
                                            : dns_fwdpolicy_none;
  if (rest != "first" && rest != "only" && rest != "none") return DNS_R_SYNTAX;
  std::vector<qel_sockaddr_t> list;
  std::size_t start = 0;
  while (!addrs.empty() && start <= addrs.size()) {
    std::size_t comma = addrs.find(',', start);
    std::string one = addrs.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    qel_sockaddr_t sa;
    qel_result_t r = qel_sockaddr_fromtext(&sa, one.c_str(), port);
    if (r != QEL_R_SUCCESS) return r;
    list.push_back(sa);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  dns_fixedname_t fn;
  dns_name_t *name = dns_fixedname_initname(&fn);
  qel_result_t r = dns_name_fromstring(name, zone.c_str(), 0, nullptr);
  if (r != QEL_R_SUCCESS) return r;
  return dns_fwdtable_add(view->fwdtable, name, list.data(), static_cast<unsigned int>(list.size()), policy);
}

qel_result_t add_peer(qel_mem_t *mctx, dns_view_t *view, const std::string &spec) {
  std::size_t eq = spec.find('=');
  if (eq == std::string::npos) return DNS_R_SYNTAX;
  std::string addr = spec.substr(0, eq), what = spec.substr(eq + 1);
  qel_netaddr_t na;
  qel_result_t r = qel_netaddr_fromtext(&na, addr.c_str());
  if (r != QEL_R_SUCCESS) return r;
  // The list is made by the first -P only; later ones add to it.
  if (view->peers == nullptr) {
    r = dns_peerlist_new(mctx, &view->peers);
    if (r != QEL_R_SUCCESS) return r;
  }
  dns_peer_t *peer = nullptr;
  r = dns_peer_new(mctx, &na, &peer);
  if (r != QEL_R_SUCCESS) return r;
  // rfind with position 0 can match only at the start, so the tests below are prefix tests. The
  // offsets 8 and 7 are the lengths of "udpsize:" and "source:" and must change with those words.
  if (what == "bogus") {
    r = dns_peer_setbogus(peer, true);
  } else if (what == "noedns") {
    r = dns_peer_setsupportedns(peer, false);
  } else if (what == "nsid") {
    r = dns_peer_setrequestnsid(peer, true);
  } else if (what.rfind("udpsize:", 0) == 0) {
    r = dns_peer_setudpsize(peer, static_cast<std::uint16_t>(std::strtoul(what.c_str() + 8, nullptr, 10)));
  } else if (what.rfind("source:", 0) == 0) {
    qel_sockaddr_t src;
    r = qel_sockaddr_fromtext(&src, what.c_str() + 7, 0);
    if (r == QEL_R_SUCCESS) r = dns_peer_setquerysource(peer, &src);
  } else {
    r = DNS_R_SYNTAX;
  }
  // A peer whose property was rejected never reaches the list. The detach below runs on both paths
  // and gives up only this function's own reference, so the list has to hold one of its own.
  if (r == QEL_R_SUCCESS) dns_peerlist_addpeer(view->peers, peer);
  dns_peer_detach(&peer);
  return r;
}

// Needs the resolver to exist already. check-names and the two clients-per-query names are taken
// out during option parsing and do not come here, because they go into other calls; a name unknown
// to both places ends as DNS_R_SYNTAX. An edns-udp-size above 16 bits is capped, so 70000 becomes
// 65535, not the 4464 a bare cast would give.
qel_result_t apply_setting(dns_view_t *view, const std::string &name, unsigned long value) {
  dns_resolver_t *res = dns_view_resolver(view);
  if (name == "lame-ttl") dns_resolver_setlamettl(res, static_cast<unsigned int>(value));
  else if (name == "query-timeout") dns_resolver_settimeout(res, static_cast<unsigned int>(value));
  else if (name == "max-cache-ttl") view->max_cache_ttl = static_cast<dns_ttl_t>(value);
  else if (name == "max-ncache-ttl") view->max_ncache_ttl = static_cast<dns_ttl_t>(value);
  else if (name == "edns-udp-size") dns_resolver_setudpsize(res, static_cast<std::uint16_t>(std::min(value, 65535ul)));
  else if (name == "zero-no-soa-ttl") dns_resolver_setzeronosoattl(res, value != 0);
  else return DNS_R_SYNTAX;
  return QEL_R_SUCCESS;
}

// Takes its own reference to the cache's database for the length of the dump and drops it at the
// end.
void dump_cache(qel_mem_t *mctx, dns_view_t *view) {
  dns_db_t *db = nullptr;
  dns_cache_attachdb(view->cache, &db);
  std::printf(";\n; Cache dump\n;\n");
  std::fflush(stdout);
  (void)dns_master_dumptostream(mctx, db, nullptr, &dns_master_style_cache, stdout);
  dns_db_detach(&db);
}

}  // namespace

// Parses the options, builds the managers, dispatches, view, cache and resolver in order of
// dependence, then handles the queries strictly one at a time, so a later query sees the cache
// left by the earlier ones. Everything after the memory context and crypto set-up falls through to
// a single teardown at the end, whether it succeeded or not.
int dnsreq_fetch(int argc, char **argv) {
  setup s;
  unsigned int checknames = 0;
  std::uint32_t cpq = 10, maxcpq = 100;
  int c;
  // Scanning starts after argv[0], which is the mode's name, wherever an earlier getopt scan may
  // have left the index.
  optind = 1;
  while ((c = getopt(argc, argv, "H:p:s:6Dc:f:a:P:")) != -1) {
    switch (c) {
      case 'H': s.hints = optarg; break;
      case 'p': s.port = static_cast<in_port_t>(std::strtoul(optarg, nullptr, 10)); break;
      case 's': s.source = optarg; break;
      case '6': s.v6 = true; break;
      case 'D': s.dumps = true; break;
      case 'c': {
        // Only a missing '=' is a usage error here. A misspelt name is stored with the rest and
        // found by apply_setting, so it shows up as a set-up failure with status 1, not 2.
        std::string kv = optarg;
        std::size_t eq = kv.find('=');
        if (eq == std::string::npos) return usage();
        std::string k = kv.substr(0, eq);
        unsigned long v = std::strtoul(kv.c_str() + eq + 1, nullptr, 10);
        if (k == "check-names") checknames = static_cast<unsigned int>(v);
        else if (k == "clients-per-query") cpq = static_cast<std::uint32_t>(v);
        else if (k == "max-clients-per-query") maxcpq = static_cast<std::uint32_t>(v);
        else s.settings.emplace_back(k, v);
        break;
      }
      case 'f': s.forwards.push_back(optarg); break;
      case 'a': s.alternates.push_back(optarg); break;
      case 'P': s.peers.push_back(optarg); break;
      default: return usage();
    }
  }
  // At least one QUERY must remain after the options.
  if (s.hints == nullptr || optind >= argc) return usage();

  dns_result_register();
  qel_mem_t *mctx = nullptr;
  if (qel_mem_create(0, 0, &mctx) != QEL_R_SUCCESS || dst_lib_init(mctx, nullptr, 0) != QEL_R_SUCCESS) return 1;
  // Log lines of the library (lame servers, EDNS, NSID) on standard error.
  qel_log_t *lctx = nullptr;
  qel_logconfig_t *lcfg = nullptr;
  if (qel_log_create(mctx, &lctx, &lcfg) == QEL_R_SUCCESS) {
    dns_log_init(lctx);
    (void)qel_log_usechannel(lcfg, "default_stderr", nullptr, nullptr);
    dns_log_setcontext(lctx);
  }

  // All handles start null, since the teardown tests each one to learn how far set-up got.
  qel_taskmgr_t *taskmgr = nullptr;
  qel_timermgr_t *timermgr = nullptr;
  qel_socketmgr_t *socketmgr = nullptr;
  qel_task_t *task = nullptr;
  dns_dispatchmgr_t *dispatchmgr = nullptr;
  dns_dispatch_t *disp4 = nullptr, *disp6 = nullptr;
  dns_view_t *view = nullptr;
  dns_cache_t *cache = nullptr;
  dns_db_t *hints = nullptr;
  int status = 0;
  // From here on r keeps the first failure: each step runs only while r is still success, so later
  // steps are skipped and their handles stay null. A new step must follow the same pattern.
  qel_result_t r = qel_taskmgr_create(mctx, 2, 0, &taskmgr);
  if (r == QEL_R_SUCCESS) r = qel_timermgr_create(mctx, &timermgr);
  if (r == QEL_R_SUCCESS) r = qel_socketmgr_create(mctx, &socketmgr);
  if (r == QEL_R_SUCCESS) r = qel_task_create(taskmgr, 0, &task);
  if (r == QEL_R_SUCCESS) r = dns_dispatchmgr_create(mctx, nullptr, &dispatchmgr);
  if (r == QEL_R_SUCCESS) {
    qel_sockaddr_t local;
    if (s.source != nullptr) {
      r = qel_sockaddr_fromtext(&local, s.source, 0);
    } else {
      qel_sockaddr_any(&local);
    }
    unsigned int attrs = DNS_DISPATCHATTR_UDP | DNS_DISPATCHATTR_IPV4;
    if (r == QEL_R_SUCCESS && qel_sockaddr_getport(&local) == 0) attrs |= DNS_DISPATCHATTR_RANDOMPORT;
    if (r == QEL_R_SUCCESS)
      r = dns_dispatch_getudp(dispatchmgr, socketmgr, taskmgr, &local, 4096, 4096, 32768, 16411, 16433, attrs, 30,
                              &disp4);
    if (r == QEL_R_SUCCESS && s.v6) {
      qel_sockaddr_any6(&local);
      r = dns_dispatch_getudp(dispatchmgr, socketmgr, taskmgr, &local, 4096, 4096, 32768, 16411, 16433,
                              DNS_DISPATCHATTR_UDP | DNS_DISPATCHATTR_IPV6 | DNS_DISPATCHATTR_RANDOMPORT, 30, &disp6);
    }
  }
  if (r == QEL_R_SUCCESS) r = dns_view_create(mctx, dns_rdataclass_in, "fetch", &view);
  if (r == QEL_R_SUCCESS) r = dns_cache_create3(mctx, mctx, taskmgr, timermgr, dns_rdataclass_in, "fetch", "rbt", 0,
                                                nullptr, &cache);
  if (r == QEL_R_SUCCESS) {
    dns_view_setcache(view, cache);
    // Defaults of 604800 and 10800 seconds. They are set before the -c settings are applied, so
    // max-cache-ttl and max-ncache-ttl can replace them.
    view->max_cache_ttl = 7 * 86400;
    view->max_ncache_ttl = 3 * 3600;
    dns_view_setdstport(view, s.port);
    r = qel_stats_create(mctx, &view->resolver_stats, dns_resstatscounter_max);
  }
  if (r == QEL_R_SUCCESS) r = dns_rdatatypestats_create(mctx, &view->query_type_stats);
  if (r == QEL_R_SUCCESS) r = dns_rootns_create(mctx, dns_rdataclass_in, s.hints, &hints);
  // The forwarding table has to be in place before the loop below, because add_forward uses
  // view->fwdtable without a test.
  if (r == QEL_R_SUCCESS) {
    dns_view_sethints(view, hints);
    r = dns_fwdtable_create(mctx, &view->fwdtable);
  }
  for (const std::string &f : s.forwards)
    if (r == QEL_R_SUCCESS) r = add_forward(view, f, s.port);
  for (const std::string &p : s.peers)
    if (r == QEL_R_SUCCESS) r = add_peer(mctx, view, p);
  if (r == QEL_R_SUCCESS) {
    // check-names is turned into options here because they are an argument of the resolver's
    // creation: 1 gives the check alone, 2 or more gives the check and the failure.
    unsigned int options = checknames == 1 ? DNS_RESOLVER_CHECKNAMES
                           : checknames >= 2 ? DNS_RESOLVER_CHECKNAMES | DNS_RESOLVER_CHECKNAMESFAIL
                                             : 0u;
    r = dns_view_createresolver(view, taskmgr, 31, 1, socketmgr, timermgr, options, dispatchmgr, disp4, disp6);
  }
  if (r == QEL_R_SUCCESS) {
    // Both limits go in with one call, which is why they are kept as variables with defaults 10
    // and 100 and not as separate settings.
    dns_resolver_setclientsperquery(dns_view_resolver(view), cpq, maxcpq);
    for (const auto &kv : s.settings)
      if (r == QEL_R_SUCCESS) r = apply_setting(view, kv.first, kv.second);
    for (const std::string &a : s.alternates) {
      qel_sockaddr_t sa;
      if (r == QEL_R_SUCCESS) r = qel_sockaddr_fromtext(&sa, a.c_str(), s.port);
      if (r == QEL_R_SUCCESS) r = dns_resolver_addalternate(dns_view_resolver(view), &sa, nullptr, 0);
    }
  }
  // A nonzero status keeps the query loop from starting, while the counters and the teardown below
  // still run on whatever was built.
  if (r != QEL_R_SUCCESS) {
    std::fprintf(stderr, "dnsreq-tool fetch: setting up: %s\n", qel_result_totext(r));
    status = 1;
  }
  // Any nonzero status ends the loop, so the first malformed query or failed creation is also the
  // last one tried.
  for (int i = optind; status == 0 && i < argc; ++i) {
    std::string q = argv[i];
    // "+2" sleeps 2000 milliseconds on this thread only; the task and timer managers keep running,
    // so cached records age meanwhile.
    if (q[0] == '+') {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoul(q.c_str() + 1, nullptr, 10) * 1000));
      continue;
    }
    // The last slash separates the type, so a name may contain slashes itself:
    // "0/25.2.0.192.in-addr.arpa/PTR" gives the name "0/25.2.0.192.in-addr.arpa" and type PTR.
    // With no slash, substr takes the whole argument and the type stays A.
    std::size_t slash = q.rfind('/');
    std::string name = q.substr(0, slash);
    dns_rdatatype_t type = dns_rdatatype_a;
    if (slash != std::string::npos && !parse_type(q.substr(slash + 1), &type)) {
      std::fprintf(stderr, "dnsreq-tool fetch: bad type in '%s'\n", q.c_str());
      status = 2;
      break;
    }
    dns_fixedname_t fn;
    dns_name_t *qname = dns_fixedname_initname(&fn);
    if (dns_name_fromstring(qname, name.c_str(), 0, nullptr) != QEL_R_SUCCESS) {
      std::fprintf(stderr, "dnsreq-tool fetch: bad name '%s'\n", name.c_str());
      status = 2;
      break;
    }
    completion done;
    dns_rdataset_t set, sig;
    // Both sets must be initialised before the fetch gets them, and they have to outlive it, since
    // the answer is bound to them directly.
    dns_rdataset_init(&set);
    dns_rdataset_init(&sig);
    dns_fetch_t *fetch = nullptr;
    r = dns_resolver_createfetch2(dns_view_resolver(view), qname, type, nullptr, nullptr, nullptr, nullptr, 0, 0, task,
                                  fetch_done, &done, &set, &sig, &fetch);
    char tbuf[32];
    dns_rdatatype_format(type, tbuf, sizeof(tbuf));
    // No fetch was started, so the wait is skipped; the continue then meets the nonzero status and
    // the loop ends.
    if (r != QEL_R_SUCCESS) {
      std::printf("fetch %s/%s: create %s\n", name.c_str(), tbuf, qel_result_totext(r));
      status = 1;
      continue;
    }
    {
      qel::unique_lock g(done.lock);
      // The callback may have run before this line is reached; the predicate then returns at once,
      // and it also absorbs spurious wakeups.
      done.cv.wait(g, [&] { return done.done; });
    }
    // A result such as a timeout or NXDOMAIN is output, not an error of the tool, so status stays
    // 0.
    std::printf("fetch %s/%s: %s\n", name.c_str(), tbuf, qel_result_totext(done.result));
    print_set(dns_fixedname_name(&done.found), &set);
    print_set(dns_fixedname_name(&done.found), &sig);
    std::fflush(stdout);
    dns_resolver_logfetch(fetch, lctx, DNS_LOGCATEGORY_RESOLVER, DNS_LOGMODULE_RESOLVER, QEL_LOG_INFO, false);
    // The sets are unbound before the fetch is destroyed and before they go out of scope, which
    // releases what they hold of the cached data.
    if (dns_rdataset_isassociated(&set)) dns_rdataset_disassociate(&set);
    if (dns_rdataset_isassociated(&sig)) dns_rdataset_disassociate(&sig);
    dns_resolver_destroyfetch(&fetch);
  }
  // Reached after failures too, so the test covers a view that was never made or got no
  // statistics.
  if (view != nullptr && view->resolver_stats != nullptr)
    for (const auto &ct : counters)
      std::printf("counter %s %llu\n", ct.name,
                  static_cast<unsigned long long>(qel_stats_get(view->resolver_stats, ct.id)));
  // The address database and the bad cache belong to the resolver's side of the view, so a view
  // without a resolver is not dumped.
  if (s.dumps && view != nullptr && dns_view_resolver(view) != nullptr) {
    dump_cache(mctx, view);
    std::fflush(stdout);
    dns_adb_dump(dns_view_adb(view), stdout);
    dns_resolver_printbadcache(dns_view_resolver(view), stdout);
  }
  std::fflush(stdout);
  // This function's references to the hints, view, cache, dispatches and task are dropped before
  // the managers that serve them are destroyed.
  if (hints != nullptr) dns_db_detach(&hints);
  if (view != nullptr) dns_view_detach(&view);
  if (cache != nullptr) dns_cache_detach(&cache);
  if (disp4 != nullptr) dns_dispatch_detach(&disp4);
  if (disp6 != nullptr) dns_dispatch_detach(&disp6);
  if (task != nullptr) qel_task_detach(&task);
  if (taskmgr != nullptr) qel_taskmgr_destroy(&taskmgr);
  if (dispatchmgr != nullptr) dns_dispatchmgr_destroy(&dispatchmgr);
  if (timermgr != nullptr) qel_timermgr_destroy(&timermgr);
  if (socketmgr != nullptr) qel_socketmgr_destroy(&socketmgr);
  if (lctx != nullptr) {
    // The library's pointer to the log context is cleared first, so that nothing logs through it
    // once it is destroyed.
    dns_log_setcontext(nullptr);
    qel_log_destroy(&lctx);
  }
  dst_lib_destroy();
  // Last, because the objects above were allocated from this context.
  qel_mem_destroy(&mctx);
  return status;
}
