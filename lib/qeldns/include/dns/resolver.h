// The iterative resolver of a view: fetches (name, type) from the servers
// that hold it, starting at the closest delegation known (or at the view's
// forwarders), caches what it learns in the view's cache and completes each
// fetch once with the cached answer.
//
//   dns_fetch_t *fetch = nullptr;
//   dns_resolver_createfetch2(dns_view_resolver(view), name, dns_rdatatype_a, nullptr, nullptr, nullptr,
//                             nullptr, 0, 0, task, done, arg, rdataset, sigrdataset, &fetch);
//   done(task, ev): a dns_fetchevent_t (DNS_EVENT_FETCHDONE); release its node
//   and database, then dns_resolver_destroyfetch(&fetch).
#pragma once

#include <dns/fixedname.h>
#include <dns/fwd.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/types.h>
#include <qel/event.h>
#include <qel/log.h>
#include <qel/mem.h>
#include <qel/sockaddr.h>
#include <qel/stats.h>

#include <cstdint>
#include <cstdio>

struct dns_resolver;
using dns_resolver_t = struct dns_resolver;
struct dns_fetch;
using dns_fetch_t = struct dns_fetch;
struct dns_view;
using dns_view_t = struct dns_view;
struct dns_dispatch;
using dns_dispatch_t = struct dns_dispatch;
struct dns_dispatchmgr;
using dns_dispatchmgr_t = struct dns_dispatchmgr;
struct qel_task;
using qel_task_t = struct qel_task;
struct qel_taskmgr;
using qel_taskmgr_t = struct qel_taskmgr;
struct qel_timermgr;
using qel_timermgr_t = struct qel_timermgr;
struct qel_socketmgr;
using qel_socketmgr_t = struct qel_socketmgr;
struct dns_stats;
using dns_stats_t = struct dns_stats;

#define DNS_RESOLVER_MAGIC QEL_MAGIC('R', 'e', 's', '!')
#define DNS_RESOLVER_VALID(r) QEL_MAGIC_VALID(r, DNS_RESOLVER_MAGIC)

// Options of dns_resolver_create / dns_view_createresolver (check-names response).
#define DNS_RESOLVER_CHECKNAMES 0x01u      // check host names in answers, log what fails
#define DNS_RESOLVER_CHECKNAMESFAIL 0x02u  // ... and treat such a reply as a FORMERR

// Options of a fetch.
#define DNS_FETCHOPT_TCP 0x01u       // TCP only
#define DNS_FETCHOPT_NOEDNS0 0x02u   // no OPT record
#define DNS_FETCHOPT_UNSHARED 0x08u  // never joins another fetch for the same question
#define DNS_FETCHOPT_NOVALIDATE 0x20u  // no validation (data stays pending where a validator would judge it)

// The completion of a fetch, to the fetch's task; ev_arg is the caller's
// argument, ev_sender the resolver.
#define DNS_EVENT_FETCHDONE (QEL_EVENTCLASS(4) + 1)  // 0x40001
struct dns_fetchevent {
  qel_event_t ev;  // first, so that the event converts
  dns_fetch_t *fetch;
  // QEL_R_SUCCESS, DNS_R_CNAME, DNS_R_DNAME, DNS_R_NCACHENXDOMAIN,
  // DNS_R_NCACHENXRRSET (those five with the cache as db), DNS_R_SERVFAIL,
  // QEL_R_TIMEDOUT, QEL_R_CANCELED, QEL_R_SHUTTINGDOWN (and, from a
  // validating fetch, the validator's bogus results).
  qel_result_t result;
  dns_rdatatype_t qtype;
  dns_db_t *db;          // attached, or null
  dns_dbnode_t *node;    // attached, or null
  dns_rdataset_t *rdataset;     // the caller's, bound to the cached set (negative entry for NCACHE*)
  dns_rdataset_t *sigrdataset;  // the caller's (may be null), bound to its signatures
  dns_fixedname_t foundname;    // owner of what db and node hold
};
using dns_fetchevent_t = struct dns_fetchevent;

// A resolver for view (weakly attached) with ntasks tasks and ndisp UDP
// dispatchers per family (the resolver's share of dispatchv4 / dispatchv6,
// either may be null: no queries of that family). options: DNS_RESOLVER_*.
// The view's cache, forwarding table, peer list, hints and resolver counters
// are read when fetches run.
[[nodiscard]] qel_result_t dns_resolver_create(dns_view_t *view, qel_taskmgr_t *taskmgr, unsigned int ntasks,
                                               unsigned int ndisp, qel_socketmgr_t *socketmgr,
                                               qel_timermgr_t *timermgr, unsigned int options,
                                               dns_dispatchmgr_t *dispatchmgr, dns_dispatch_t *dispatchv4,
                                               dns_dispatch_t *dispatchv6, dns_resolver_t **resp);
void dns_resolver_attach(dns_resolver_t *source, dns_resolver_t **targetp);
void dns_resolver_detach(dns_resolver_t **resp);
// Every fetch completes with QEL_R_CANCELED (those already completing keep
// their result); later fetches fail with QEL_R_SHUTTINGDOWN.
void dns_resolver_shutdown(dns_resolver_t *res);
// The view's dispatcher of each family (borrowed), or null.
dns_dispatch_t *dns_resolver_dispatchv4(dns_resolver_t *res);
dns_dispatch_t *dns_resolver_dispatchv6(dns_resolver_t *res);
dns_dispatchmgr_t *dns_resolver_dispatchmgr(dns_resolver_t *res);

// Start a fetch. domain and nameservers (both or neither; an NS set, copied
// at once) give the closest delegation the caller knows; forwarders (null:
// the view's table) replace both. client (null for TCP) and id refuse a
// second fetch of the same question from the same client and id with
// DNS_R_DUPLICATE; past the clients-per-query limit: DNS_R_DROP. The
// completion (DNS_EVENT_FETCHDONE, once, never inside this call) goes to
// task with action and arg. rdataset and sigrdataset (may be null) must be
// disassociated; they are the caller's and come back bound in the event.
// Other failures: QEL_R_SHUTTINGDOWN, QEL_R_NOMEMORY.
[[nodiscard]] qel_result_t dns_resolver_createfetch2(dns_resolver_t *res, const dns_name_t *name,
                                                     dns_rdatatype_t type, const dns_name_t *domain,
                                                     dns_rdataset_t *nameservers, dns_forwarders_t *forwarders,
                                                     const qel_sockaddr_t *client, dns_messageid_t id,
                                                     unsigned int options, qel_task_t *task, qel_taskaction_t action,
                                                     void *arg, dns_rdataset_t *rdataset,
                                                     dns_rdataset_t *sigrdataset, dns_fetch_t **fetchp);
// The same without a client and id, for the library's own fetches (a validation's key and DS sets, say):
// these always join a running fetch, whatever clients-per-query says.
[[nodiscard]] qel_result_t dns_resolver_createfetch(dns_resolver_t *res, const dns_name_t *name,
                                                    dns_rdatatype_t type, const dns_name_t *domain,
                                                    dns_rdataset_t *nameservers, dns_forwarders_t *forwarders,
                                                    unsigned int options, qel_task_t *task, qel_taskaction_t action,
                                                    void *arg, dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset,
                                                    dns_fetch_t **fetchp);
// The completion still comes, once: QEL_R_CANCELED unless it was already on
// its way. Safe from any task; never runs the completion and takes no lock a
// completion holds while calling out.
void dns_resolver_cancelfetch(dns_fetch_t *fetch);
// After the completion event was received.
void dns_resolver_destroyfetch(dns_fetch_t **fetchp);
// One line about the fetch's work (once per fetch context unless duplicateok).
void dns_resolver_logfetch(dns_fetch_t *fetch, qel_log_t *lctx, qel_logcategory_t *category,
                           qel_logmodule_t *module, int level, bool duplicateok);

// ---- settings (configuration time) ----
void dns_resolver_setlamettl(dns_resolver_t *res, unsigned int lame_ttl);  // seconds, 0 = never mark
unsigned int dns_resolver_getlamettl(dns_resolver_t *res);
// The whole-fetch bound in seconds as configured: 0 means 10, above 30 is 30.
void dns_resolver_settimeout(dns_resolver_t *res, unsigned int seconds);
unsigned int dns_resolver_gettimeout(dns_resolver_t *res);
void dns_resolver_setzeronosoattl(dns_resolver_t *res, bool state);
bool dns_resolver_getzeronosoattl(dns_resolver_t *res);
void dns_resolver_setudpsize(dns_resolver_t *res, std::uint16_t udpsize);  // 512..4096
std::uint16_t dns_resolver_getudpsize(dns_resolver_t *res);
// clients-per-query (0: no limit) and max-clients-per-query.
void dns_resolver_setclientsperquery(dns_resolver_t *res, std::uint32_t min, std::uint32_t max);
void dns_resolver_getclientsperquery(dns_resolver_t *res, std::uint32_t *cur, std::uint32_t *min,
                                     std::uint32_t *max);
// dual-stack-servers: an address (port taken from it) or a name and port.
[[nodiscard]] qel_result_t dns_resolver_addalternate(dns_resolver_t *res, const qel_sockaddr_t *alt,
                                                     const dns_name_t *name, in_port_t port);

// Algorithms disabled at and below a name (disable-algorithms).
void dns_resolver_reset_algorithms(dns_resolver_t *res);
[[nodiscard]] qel_result_t dns_resolver_disable_algorithm(dns_resolver_t *res, const dns_name_t *name,
                                                          unsigned int alg);
// The key library has alg, it is not disabled at or above name, and it is not RSAMD5.
bool dns_resolver_algorithm_supported(dns_resolver_t *res, const dns_name_t *name, unsigned int alg);
// dnssec-must-be-secure: the deepest entry at or above a name decides.
void dns_resolver_resetmustbesecure(dns_resolver_t *res);
[[nodiscard]] qel_result_t dns_resolver_setmustbesecure(dns_resolver_t *res, const dns_name_t *name, bool value);
bool dns_resolver_getmustbesecure(dns_resolver_t *res, const dns_name_t *name);

// ";\n; Bad cache\n;\n" and "; NAME/TYPE [ttl N]" per entry.
void dns_resolver_printbadcache(dns_resolver_t *res, FILE *fp);
// Drop every bad-cache entry (name null) or those of one name.
void dns_resolver_flushbadcache(dns_resolver_t *res, const dns_name_t *name);

// ---- the validator's place in the resolver ----
// A fetch that validates (no DNS_FETCHOPT_NOVALIDATE, the view validates and
// the validator covers the name) hands each response it would cache to the
// validator before anything of it is cached: the validator judges the data
// asynchronously (with fetches of its own on the same resolver for keys and
// DS sets) and reports once through done, on the fetch context's task. The
// resolver then caches at the trust that dns_resolver_trust gives for the
// outcome, or, for bogus data, caches nothing, puts (name, type) in the bad
// cache and completes the fetch with the validator's result.
enum dns_valoutcome_t : unsigned int {
  dns_valoutcome_none = 0,      // not validated (fetch with NOVALIDATE, or not covered)
  dns_valoutcome_secure = 1,    // cached at dns_trust_secure
  dns_valoutcome_insecure = 2,  // proven insecure: the usual trust
  dns_valoutcome_bogus = 3,     // not cached; the fetch fails with the result given
};
// What the resolver made of a response.
enum dns_respkind_t : unsigned int {
  dns_respkind_answer = 0,    // the qname's set (or a CNAME/DNAME chain, or ANY)
  dns_respkind_nxdomain = 1,
  dns_respkind_nodata = 2,
  dns_respkind_referral = 3,
};
struct dns_valrequest;
using dns_valrequest_t = struct dns_valrequest;
using dns_valdone_t = void (*)(dns_valrequest_t *req, dns_valoutcome_t outcome, qel_result_t result);
struct dns_valrequest {
  dns_resolver_t *res;
  dns_view_t *view;
  qel_task_t *task;            // the fetch context's task; done must be called on it
  const dns_name_t *qname;     // the name asked (the last link of a followed chain for answers)
  dns_rdatatype_t qtype;
  const dns_name_t *zone;      // the bailiwick: the zone cut the servers answered for
  dns_respkind_t kind;
  dns_message_t *message;      // the parsed reply; valid until done
  bool fromforwarder;          // the answer came from a forwarder or alternate
  dns_valdone_t done;          // once, also after cancel (then with QEL_R_CANCELED)
  void *resolver_private;      // the resolver's
  void *validator_private;     // the validator's
};
struct dns_validatormethods {
  // Whether data at name must be validated in view (a trust anchor at or
  // above it, or a look-aside zone). Also decides that unvalidated data
  // under it (NOVALIDATE fetches) is cached at pending trust.
  bool (*covers)(void *arg, dns_view_t *view, const dns_name_t *name);
  // Start; QEL_R_SUCCESS means done will come. Any failure: the response is
  // taken as bogus with that result.
  qel_result_t (*start)(void *arg, dns_valrequest_t *req);
  // The fetch was cancelled: stop the sub-fetches; done still comes once.
  void (*cancel)(void *arg, dns_valrequest_t *req);
};
using dns_validatormethods_t = struct dns_validatormethods;
// Installed once per resolver, at configuration time (null: no validation;
// methods stay valid while the resolver lives).
void dns_resolver_setvalidator(dns_resolver_t *res, const dns_validatormethods_t *methods, void *arg);
// The one choice of trust for what a fetch caches: section role (answer,
// authority, glue or additional as dns_trust_authanswer, _answer, _glue,
// _additional) and the validation outcome. Secure gives dns_trust_secure;
// covered but unvalidated gives pending (answer 2, additional 1).
dns_trust_t dns_resolver_trust(dns_trust_t base, dns_valoutcome_t outcome, bool covered_unvalidated);
