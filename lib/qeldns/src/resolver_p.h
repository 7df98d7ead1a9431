// The resolver's inside: the resolver object, fetch contexts and the query
// transport, shared by resolver.cpp (the object and its settings),
// resquery.cpp (servers, queries, time-outs) and resanswer.cpp (what a reply
// means and what of it is cached).
#pragma once

#include "adb_p.h"

#include <dns/adb.h>
#include <dns/dispatch.h>
#include <dns/fixedname.h>
#include <dns/message.h>
#include <dns/resolver.h>
#include <dns/result.h>
#include <dns/statscounter.h>
#include <dns/validator.h>
#include <dns/view.h>
#include <qel/stdtime.h>
#include <qel/thread_annotations.h>
#include <qel/time.h>
#include <qel/timer.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// ---- the query transport ----
// How the resolver sends queries; the dispatchers by default, a test double
// in unit tests. Replies come back as DNS_EVENT_DISPATCH events.
struct res_querymethods {
  // The address families it can reach (DNS_ADBFIND_INET, DNS_ADBFIND_INET6).
  unsigned int (*families)(void *arg, dns_resolver_t *res);
  // A query entry toward dest (over TCP when tcp), from source (null: the
  // resolver's dispatcher of the family). *idp is the query id to use.
  qel_result_t (*addquery)(void *arg, dns_resolver_t *res, bool tcp, const qel_sockaddr_t *source,
                           const qel_sockaddr_t *dest, qel_task_t *task, qel_taskaction_t action, void *evarg,
                           dns_messageid_t *idp, void **entryp);
  qel_result_t (*send)(void *arg, void *entry, const qel_region_t *region);
  void (*waitnext)(void *arg, void *entry, dns_dispatchevent_t **eventp);
  // No event of the entry arrives after this returns (on the entry's task).
  void (*removequery)(void *arg, void **entryp, dns_dispatchevent_t **eventp);
};
void res_setquerymethods(dns_resolver_t *res, const res_querymethods *methods, void *arg);

// A name with its own storage that can be copied and kept in containers.
struct res_name {
  dns_fixedname_t f;
  dns_name_t *n;
  res_name() { n = dns_fixedname_initname(&f); }
  explicit res_name(const dns_name_t *src) : res_name() { set(src); }
  res_name(const res_name &o) : res_name() { set(o.n); }
  res_name &operator=(const res_name &o) {
    if (this != &o) set(o.n);
    return *this;
  }
  void set(const dns_name_t *src);
};

// The target names of an NS set.
std::vector<res_name> res_nsnames(dns_rdataset_t *ns);
// Text of a name and of a type, for log lines.
std::string res_nametext(const dns_name_t *name);
std::string res_typetext(dns_rdatatype_t type);

struct fctx;

struct dns_fetch {
  unsigned int magic;
  dns_resolver_t *res;
  fctx *ctx;                 // null once the completion was sent
  dns_fetchevent_t *event;   // until sent
  qel_task_t *task;          // attached until the event is sent
  bool has_client;
  qel_sockaddr_t client;
  dns_messageid_t id;
  // For the log line after the completion.
  std::string logline;
  bool logged_ctx;
};

struct res_alternate {
  bool byname;
  qel_sockaddr_t addr;
  res_name name;
  in_port_t port;
};

struct dns_resolver {
  unsigned int magic;
  qel_mem_t *mctx = nullptr;
  dns_view_t *view = nullptr;  // weak: the view owns the resolver
  dns_adb_t *adb = nullptr;
  qel_taskmgr_t *taskmgr = nullptr;
  qel_timermgr_t *timermgr = nullptr;
  qel_socketmgr_t *socketmgr = nullptr;
  dns_dispatchmgr_t *dispatchmgr = nullptr;
  dns_dispatch_t *dispatchv4 = nullptr;
  dns_dispatch_t *dispatchv6 = nullptr;
  std::vector<qel_task_t *> tasks;
  unsigned int ndisp = 0;
  unsigned int options = 0;
  std::atomic<unsigned int> refs{1};

  const res_querymethods *qmethods = nullptr;
  void *qarg = nullptr;
  const dns_validatormethods_t *vmethods = nullptr;
  void *varg = nullptr;
  dns_valkeycache_t *keycache = nullptr;  // the keys of every validation of this resolver

  // Settings: configuration time, read by fetch tasks afterwards.
  QEL_WRITTEN_IN_EXCLUSIVE_MODE unsigned int lame_ttl = 600;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE unsigned int timeout = 10;  // seconds, already bounded
  QEL_WRITTEN_IN_EXCLUSIVE_MODE bool zero_no_soa_ttl = false;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE std::uint16_t udpsize = 4096;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE std::vector<res_alternate> alternates;
  // By name key: the algorithms disabled at and below the name.
  QEL_WRITTEN_IN_EXCLUSIVE_MODE std::map<std::string, std::vector<unsigned int>> disabled_algs;
  QEL_WRITTEN_IN_EXCLUSIVE_MODE std::map<std::string, bool> mustbesecure;

  // The contexts, their fetch lists, the limits, the bad cache.
  qel::mutex lock;
  bool exiting QEL_GUARDED_BY(lock) = false;
  std::unordered_map<std::string, fctx *> contexts QEL_GUARDED_BY(lock);
  std::vector<fctx *> unshared QEL_GUARDED_BY(lock);
  std::uint32_t spillatmin QEL_GUARDED_BY(lock) = 10;
  std::uint32_t spillatmax QEL_GUARDED_BY(lock) = 100;
  std::uint32_t spillat QEL_GUARDED_BY(lock) = 10;
  bool priming QEL_GUARDED_BY(lock) = false;
  struct badentry {
    res_name name;
    dns_rdatatype_t type;
    qel_stdtime_t expire;
    qel_result_t result;  // what a fetch then completes with
  };
  std::map<std::string, badentry> badcache QEL_GUARDED_BY(lock);
  // Dispatchers opened for a peer's query-source, by address text.
  std::map<std::string, dns_dispatch_t *> srcdisp QEL_GUARDED_BY(lock);
  // Addresses whose EDNS failure was logged (once per address).
  std::map<std::string, bool> ednslogged QEL_GUARDED_BY(lock);
};

// One server a context may ask.
struct res_server {
  dns_adbaddr_t *addr = nullptr;
  dns_adbfind_t *find = nullptr;  // owner of addr, or null for an address of our own
  bool forwarder = false;         // forwarder or alternate: RD set, answers taken without AA
  bool failed = false;
  bool lame = false;
  bool tcp = false;               // truncated over UDP: TCP from now on
  unsigned int tries = 0;
  unsigned int ednslevel = 0;     // 0 full size, 1 at 1232, 2 no EDNS
  unsigned int timeouts_inrow = 0;
  bool ednsfailed = false;        // failed with EDNS once
  bool hassource = false;
  qel_sockaddr_t source;
  std::uint16_t udpsize = 0;
  bool nsid = false;
};

enum class fstate { idle, running, waiting_addrs, querying, validating, done };

struct fctx {
  dns_resolver_t *res;
  std::string key;
  bool shared;
  qel_task_t *task = nullptr;
  res_name qname;
  dns_rdatatype_t type;
  unsigned int options;
  unsigned int depth;
  std::vector<dns_fetch_t *> fetches QEL_GUARDED_BY(res->lock);
  unsigned int nclients QEL_GUARDED_BY(res->lock) = 0;
  bool spilled QEL_GUARDED_BY(res->lock) = false;    // reached the clients-per-query limit
  bool completed QEL_GUARDED_BY(res->lock) = false;  // the completion was handed out
  bool wantstop QEL_GUARDED_BY(res->lock) = false;   // every fetch went: stop working
  bool stopping QEL_GUARDED_BY(res->lock) = false;   // the stop event was posted
  // Work items that keep it: start/stop events, find events, the timer event.
  unsigned int refs QEL_GUARDED_BY(res->lock) = 0;

  // On the context's task only.
  fstate state = fstate::idle;
  res_name domain;            // the current cut (or the forwarding entry's name)
  std::vector<res_name> nsnames;
  bool forwarding = false;
  bool fwdfirst = false;      // iterate when every forwarder failed
  std::vector<qel_sockaddr_t> forwarders;
  bool usedalternates = false;
  std::vector<res_server> servers;
  std::vector<dns_adbfind_t *> finds;        // of the current cut
  std::vector<dns_adbfind_t *> pendingfinds; // of those, an event still to come
  std::vector<dns_adbfind_t *> stalefinds;   // cancelled, destroyed when their event comes
  unsigned int gluefetches = 0;
  qel_timer_t *timer = nullptr;
  qel_time_t start;
  qel_time_t deadline;
  // The query in flight.
  void *entry = nullptr;
  int cur = -1;               // index into servers
  dns_messageid_t qid = 0;
  qel_time_t sent;
  bool qtcp = false;
  unsigned int qedns = 0;     // advertised size, 0 none
  res_name sentname;
  dns_rdatatype_t senttype = 0;
  bool sentmin = false;       // a minimised query
  // QNAME minimisation.
  bool qmin = true;
  unsigned int qminlabels = 0;  // labels of the minimised name asked next
  unsigned int qminsteps = 0;
  // Bounds and the log line.
  unsigned int nqueries = 0, ntimeouts = 0, nlame = 0, nbad = 0, nreferrals = 0;
  std::string lastserver;
  // The outcome.
  dns_db_t *db = nullptr;
  dns_dbnode_t *node = nullptr;
  res_name foundname;
  dns_rdataset_t rdataset;
  dns_rdataset_t sigrdataset;
  // Validation of the reply under way.
  dns_valrequest_t valreq{};
  dns_message_t *valmsg = nullptr;
  bool valpending = false;
};

// resolver.cpp
void res_setadb(dns_resolver_t *res, dns_adb_t *adb);
// The view's last detach: both shut down and released.
void res_viewshutdown(dns_view_t *view);
void res_incstats(dns_resolver_t *res, dns_resstatscounter_t counter);
// Hand the outcome to every fetch (result and fctx->db/node/rdataset).
void fctx_done(fctx *fc, qel_result_t result);
void fctx_unref(fctx *fc);  // under nothing; frees when the last work item goes
bool fctx_stopwanted(fctx *fc);
// The question fails at once with `result` for a while (longer for a bogus answer).
void res_addbadcache(dns_resolver_t *res, const dns_name_t *name, dns_rdatatype_t type,
                     qel_result_t result = DNS_R_SERVFAIL);

// resquery.cpp
void fctx_startwork(fctx *fc);   // the start event, on the task
void fctx_stopwork(fctx *fc);    // end queries, finds and timer; on the task
void fctx_nextserver(fctx *fc);  // the current try failed: the next one
void fctx_newcut(fctx *fc, const dns_name_t *cut, std::vector<res_name> nsnames);
void fctx_resend(fctx *fc);      // the same server again (EDNS fallback, TCP, full query)
void fctx_markfailed(fctx *fc, bool lame, const char *reason);
res_server *fctx_server(fctx *fc);

// resanswer.cpp
// A reply to the query in flight, already matched to it; on the task.
void fctx_reply(fctx *fc, dns_message_t *msg, bool truncated);
// The validator's verdict for fctx->valmsg.
void fctx_validated(fctx *fc, dns_valoutcome_t outcome, qel_result_t result);
