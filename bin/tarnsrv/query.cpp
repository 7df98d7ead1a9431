// The query engine: the query state's pools, query start, the answering step
// (database choice, lookup, every lookup result, positive answers and
// completion), outcome counting and the query log lines. Answer assembly,
// additional data and DNSSEC proofs are in queryanswer.cpp and queryproof.cpp.

#include <tarnsrv/query.h>

#include <tarnsrv/client.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/queryanswer.h>
#include "queryanswer_p.h"
#include "queryrpz_p.h"
#include <tarnsrv/server.h>
#include <tarnsrv/statscounter.h>
#include <tarnsrv/xfrout.h>

#include <dns/db.h>
#include <dns/dlz.h>
#include <dns/fixedname.h>
#include <dns/log.h>
#include <dns/message.h>
#include <dns/ncache.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/resolver.h>
#include <dns/result.h>
#include <dns/rrl.h>
#include <dns/stats.h>
#include <dns/tkey.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zt.h>
#include <qel/assertions.h>
#include <qel/buffer.h>
#include <qel/event.h>
#include <qel/list.h>
#include <qel/log.h>
#include <qel/mem.h>
#include <qel/netaddr.h>
#include <qel/result.h>
#include <qel/stats.h>
#include <qel/stdtime.h>
#include <qel/thread_annotations.h>

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>

namespace {

// The engine's source file as the query-errors line names it.
constexpr const char *query_basename(const char *path) {
  // base moves to just past each slash, so "bin/tarnsrv/query.cpp" gives "query.cpp" and a path
  // without a slash comes back whole. Being constexpr, the scan is done at compile time for
  // query_srcfile.
  const char *base = path;
  for (const char *p = path; *p != '\0'; p++) {
    if (*p == '/') base = p + 1;
  }
  return base;
}
constexpr const char *query_srcfile = query_basename(__FILE__);


// Passed to query_addsoa as the ttl argument when no shorter life is wanted. The other values used
// here are 0, for SOA questions of zones set up that way, and 600, after a DNS64 exclusion.
constexpr unsigned int query_notrust_cap = 0xffffffffu;

bool query_attr(const ns_client_t *client, std::uint32_t bit) { return (client->query.attributes & bit) != 0; }
bool client_attr(const ns_client_t *client, unsigned int bit) { return (client->attributes & bit) != 0; }

// ---- outcome counting, ending a request ----

void inc_stats(ns_client_t *client, unsigned int counter) {
  // An outcome is counted for the server and, when the zone that answered the first question name
  // keeps request statistics, for that zone as well. authzone lives until query_reset, so counting
  // has to come before the client is given up.
  if (ns_g_server != nullptr && ns_g_server->nsstats != nullptr) {
    qel_stats_increment(ns_g_server->nsstats, counter);
  }
  dns_zone_t *zone = client->query.authzone;
  if (zone != nullptr) {
    qel_stats_t *zonestats = dns_zone_getrequeststats(zone);
    if (zonestats != nullptr) qel_stats_increment(zonestats, counter);
  }
}

// Cold: the error answers that log through it are laid out past the rest.
[[gnu::cold]] void log_queryerror(ns_client_t *client, qel_result_t result, int line, int level);

// AD stays only on answers whose every answer and authority set is secure:
// validated data, or a signed zone's own data; never on a referral.
void query_send(ns_client_t *client) {
  dns_message_t *msg = client->message;
  // The flag was set in ns_query_start in the hope of a secure answer. SECURE is taken away along
  // the way, for example by query_ncache for an entry that was not validated or by ns_query_start
  // for a CD question, and that is enough to strip AD here.
  if ((msg->flags & DNS_MESSAGEFLAG_AD) != 0 &&
      (!query_attr(client, NS_QUERYATTR_SECURE) || client->query.isreferral)) {
    msg->flags &= ~DNS_MESSAGEFLAG_AD;
  }
  // One answer moves two counters: this one for AA or not, and one below for its outcome. An empty
  // NOERROR answer is a referral only if query_referral marked it and counts as no data otherwise;
  // a CNAME alone in the answer section counts as success.
  inc_stats(client, (msg->flags & DNS_MESSAGEFLAG_AA) != 0 ? ns_statscounter_authans : ns_statscounter_nonauthans);
  if (msg->rcode == dns_rcode_noerror) {
    if (msg->sections[DNS_SECTION_ANSWER].head != nullptr) {
      inc_stats(client, ns_statscounter_success);
    } else if (client->query.isreferral) {
      inc_stats(client, ns_statscounter_referral);
    } else {
      inc_stats(client, ns_statscounter_nxrrset);
    }
  } else if (msg->rcode == dns_rcode_nxdomain) {
    inc_stats(client, ns_statscounter_nxdomain);
  } else {
    inc_stats(client, ns_statscounter_failure);
  }
  ns_client_send(client);
}

// Ends a request with an error answer. line is the place that gave up, which query_done takes from
// the context where QUERY_ERROR stored it, so the log does not name this function. SERVFAIL is
// logged at debug level 1 and other errors at 3, so a low debug level shows server failures alone.
void query_error(ns_client_t *client, qel_result_t result, int line) {
  int level = QEL_LOG_DEBUG(3);
  if (result == DNS_R_SERVFAIL) {
    inc_stats(client, ns_statscounter_servfail);
    level = QEL_LOG_DEBUG(1);
  } else if (result == DNS_R_FORMERR) {
    inc_stats(client, ns_statscounter_formerr);
  } else {
    inc_stats(client, ns_statscounter_failure);
  }
  log_queryerror(client, result, line, level);
  ns_client_error(client, result);
}

// Ends a request without building an answer: the client goes on to its next request. Duplicates
// and drops have counters of their own; other reasons, such as a shutdown while a fetch was out,
// count as failures.
void query_next(ns_client_t *client, qel_result_t result) {
  if (result == DNS_R_DUPLICATE) {
    inc_stats(client, ns_statscounter_duplicate);
  } else if (result == DNS_R_DROP) {
    inc_stats(client, ns_statscounter_dropped);
  } else {
    inc_stats(client, ns_statscounter_failure);
  }
  ns_client_next(client, result);
}

// ---- query logging ----

// Out of line: with query logging off it is never called.
[[gnu::noinline]] void log_query(ns_client_t *client, unsigned int flags, unsigned int extflags) {
  if (!qel_log_wouldlog(ns_g_lctx, QEL_LOG_INFO)) return;
  dns_rdataset_t *rdataset = client->query.qname->list.head;
  INSIST(rdataset != nullptr);
  char namebuf[DNS_NAME_FORMATSIZE];
  char classbuf[DNS_RDATACLASS_FORMATSIZE];
  char typebuf[DNS_RDATATYPE_FORMATSIZE];
  char onbuf[64];
  dns_name_format(client->query.qname, namebuf, sizeof(namebuf));
  dns_rdataclass_format(rdataset->rdclass, classbuf, sizeof(classbuf));
  dns_rdatatype_format(rdataset->type, typebuf, sizeof(typebuf));
  qel_netaddr_format(&client->destaddr, onbuf, sizeof(onbuf));
  // The marks after the type run in a fixed order. A recursive EDNS question over TCP with DO set
  // shows "+ETD", a plain one without recursion just "-". flags and extflags are the values as
  // received, since ns_query_start may clear CD and DO before the answer is made.
  ns_client_log(client, NS_LOGCATEGORY_QUERIES, NS_LOGMODULE_QUERY, QEL_LOG_INFO,
                "query: %s %s %s %s%s%s%s%s%s (%s)", namebuf, classbuf, typebuf,
                query_attr(client, NS_QUERYATTR_WANTRECURSION) ? "+" : "-",
                client->signer != nullptr ? "S" : "", client->opt != nullptr ? "E" : "",
                client_attr(client, NS_CLIENTATTR_TCP) ? "T" : "",
                (extflags & DNS_MESSAGEEXTFLAG_DO) != 0 ? "D" : "",
                (flags & DNS_MESSAGEFLAG_CD) != 0 ? "C" : "", onbuf);
}

void log_queryerror(ns_client_t *client, qel_result_t result, int line, int level) {
  if (!qel_log_wouldlog(ns_g_lctx, level)) return;
  char namebuf[DNS_NAME_FORMATSIZE] = "";
  char classbuf[DNS_RDATACLASS_FORMATSIZE] = "";
  char typebuf[DNS_RDATATYPE_FORMATSIZE] = "";
  const char *sep1 = "";
  const char *sep2 = "";
  // The name is origqname, so after a CNAME chain the line still shows what the client asked. The
  // separators stay empty until their part is known: without a question name the text goes
  // straight from the result to " at query.cpp:" and the line; with one it reads " for
  // name/class/type" in between.
  if (client->query.origqname != nullptr) {
    dns_name_format(client->query.origqname, namebuf, sizeof(namebuf));
    sep1 = " for ";
    dns_rdataset_t *rdataset = client->query.origqname->list.head;
    if (rdataset != nullptr) {
      dns_rdataclass_format(rdataset->rdclass, classbuf, sizeof(classbuf));
      dns_rdatatype_format(rdataset->type, typebuf, sizeof(typebuf));
      sep2 = "/";
    }
  }
  ns_client_log(client, NS_LOGCATEGORY_QUERY_ERRORS, NS_LOGMODULE_QUERY, level,
                "query failed (%s)%s%s%s%s%s%s at %s:%d", qel_result_totext(result), sep1, namebuf, sep2,
                classbuf, sep2, typebuf, query_srcfile, line);
}

// ---- version records ----

qel_result_t query_newdbversion(ns_client_t *client, unsigned int n) {
  // Success promises at least one new spare, not n: when memory runs out after the first record,
  // the ones already on the list are kept. query_getdbversion asks for one and may therefore take
  // the list's head without another test.
  for (unsigned int i = 0; i < n; i++) {
    auto *v = static_cast<ns_dbversion_t *>(qel_mem_get(client->mctx, sizeof(ns_dbversion_t)));
    if (v == nullptr) {
      // Some spares are better than none.
      return i == 0 ? QEL_R_NOMEMORY : QEL_R_SUCCESS;
    }
    *v = ns_dbversion_t{};
    qel_list_append(client->query.freeversions, v, &ns_dbversion_t::link);
  }
  return QEL_R_SUCCESS;
}

// Takes a spare off the free list, making one first if the list is empty; null means no memory.
// The record is on neither list until query_findversion puts it among the active ones, and
// query_reset brings it back from there.
ns_dbversion_t *query_getdbversion(ns_client_t *client) {
  if (client->query.freeversions.head == nullptr) {
    if (query_newdbversion(client, 1) != QEL_R_SUCCESS) return nullptr;
  }
  ns_dbversion_t *v = client->query.freeversions.head;
  qel_list_unlink(client->query.freeversions, v, &ns_dbversion_t::link);
  return v;
}

// Frees the spares beyond the first NS_QUERY_KEEPVERSIONS. With everything set, the skipping loop
// stops at once and the whole list goes. next is read before the record is freed, because the link
// is part of the record.
void query_freefreeversions(ns_client_t *client, bool everything) {
  ns_dbversion_t *v = client->query.freeversions.head;
  // The first few stay for the next request.
  for (unsigned int i = 0; i < NS_QUERY_KEEPVERSIONS && v != nullptr && !everything; i++) v = v->link.next;
  while (v != nullptr) {
    ns_dbversion_t *next = v->link.next;
    qel_list_unlink(client->query.freeversions, v, &ns_dbversion_t::link);
    qel_mem_put(client->mctx, v, sizeof(*v));
    v = next;
  }
}

// ---- name buffers ----

qel_result_t query_newnamebuf(ns_client_t *client) {
  // New buffers go to the tail, which is where query_getnamebuf looks, so the tail is the buffer
  // being filled and the earlier ones hold names already written.
  qel_buffer_t *dbuf = nullptr;
  qel_result_t r = qel_buffer_allocate(client->mctx, &dbuf, NS_QUERY_NAMEBUFSIZE);
  if (r != QEL_R_SUCCESS) return r;
  qel_bufferlist_append(&client->query.namebufs, dbuf);
  return QEL_R_SUCCESS;
}

// Response names point into these buffers, so they may be freed or cleared only when the request
// is over. The buffer without a successor is the newest one.
void query_freenamebufs(ns_client_t *client, bool everything) {
  qel_buffer_t *dbuf = qel_bufferlist_head(&client->query.namebufs);
  while (dbuf != nullptr) {
    qel_buffer_t *next = qel_bufferlist_next(dbuf);
    // The newest buffer stays, empty, for the next request.
    if (next != nullptr || everything) {
      qel_bufferlist_unlink(&client->query.namebufs, dbuf);
      qel_buffer_free(&dbuf);
    } else {
      qel_buffer_clear(dbuf);
    }
    dbuf = next;
  }
}

// ---- reset ----

void query_reset(ns_client_t *client, bool everything) {
  ns_query_t *q = &client->query;
  // fetched records that a fetch was started at some point, not that one is still out. Requests
  // that never recursed thereby skip the lock in ns_query_cancel.
  if (q->fetched) {
    ns_query_cancel(client);
    q->fetched = false;
  }

  for (ns_dbversion_t *v = q->activeversions.head; v != nullptr; v = q->activeversions.head) {
    qel_list_unlink(q->activeversions, v, &ns_dbversion_t::link);
    // A pinned record borrows its database and version from the reader's snapshot, so there is
    // nothing to close or detach. A referenced one closes the version first, while its database is
    // still held.
    if (!v->pinned) {
      dns_db_closeversion(v->db, &v->version, false);
      dns_db_detach(&v->db);
    }
    *v = ns_dbversion_t{};
    qel_list_append(q->freeversions, v, &ns_dbversion_t::link);
  }

  // authheld tells who owns authdb and authzone. After query_unpin they are references and must be
  // detached; before that they are borrowed pointers, which the two assignments below just forget.
  if (q->authheld) {
    if (q->authdb != nullptr) dns_db_detach(&q->authdb);
    if (q->authzone != nullptr) dns_zone_detach(&q->authzone);
    q->authheld = false;
  }
  q->authdb = nullptr;
  q->authzone = nullptr;

  // A request that ended between query_dns64_start and the end of the A lookup still holds the
  // AAAA sets that were put aside. They are temporaries of the message and have to go back to it.
  if (q->dns64_aaaa != nullptr) query_putrdataset(client, &q->dns64_aaaa);
  if (q->dns64_sigaaaa != nullptr) query_putrdataset(client, &q->dns64_sigaaaa);
  ns_answer::dns64_putaaaaok(client);

  query_freefreeversions(client, everything);
  query_freenamebufs(client, everything);

  // On the first pass qname is the question's own name and belongs to the message, so it is only
  // forgotten. restarts is what tells the two cases apart, so it must not be zeroed before this
  // test.
  if (q->restarts > 0 && q->qname != nullptr) {
    // After a restart qname is a temporary name of the message.
    dns_message_puttempname(client->message, &q->qname);
  }
  q->qname = nullptr;
  q->attributes = NS_QUERYATTR_RESET;
  q->restarts = 0;

  ns_rpz_st_clear(client, everything);

  q->origqname = nullptr;
  q->gluedb = nullptr;
  q->dboptions = 0;
  q->fetchoptions = 0;
  q->dns64_options = 0;
  q->authdbset = false;
  q->isreferral = false;
  // Start value for the largest lifetime of synthesized records; query_ncache falls back on it
  // when a negative entry is empty.
  q->dns64_ttl = 0xffffffffu;
  // Last: the request has let go of everything it pinned.
  if (q->reader != nullptr) dns_snapshot_leave(q->reader);
}

// ---- database choice and access ----

void query_aclmsg_log(ns_client_t *client, const char *opname, const dns_name_t *name, dns_rdatatype_t qtype,
                      bool allowed) {
  // Denials are logged at info level and approvals at debug level 3. The level is tested before
  // the text is put together, because this runs for ordinary queries too.
  int level = allowed ? QEL_LOG_DEBUG(3) : QEL_LOG_INFO;
  if (!qel_log_wouldlog(ns_g_lctx, level)) return;
  char msg[DNS_NAME_FORMATSIZE + DNS_RDATATYPE_FORMATSIZE + DNS_RDATACLASS_FORMATSIZE + 32];
  ns_client_aclmsg(opname, name, qtype, client->view->rdclass, msg, sizeof(msg));
  ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_QUERY, level, allowed ? "%s approved" : "%s denied",
                msg);
}

// The allow-query / allow-query-on decision for one database. zoneacl and
// zoneonacl are the zone's own lists (null: the view's are used); the view's
// allow-query result is cached for the request.
bool query_checkqueryacl(ns_client_t *client, const dns_name_t *name, dns_rdatatype_t qtype, unsigned int options,
                         dns_acl_t *zoneacl, dns_acl_t *zoneonacl) {
  ns_query_t *q = &client->query;
  dns_view_t *view = client->view;
  // QUERYOKVALID says that the view's list has been judged and QUERYOK how it came out. A request
  // that touches two zones without lists of their own thus evaluates and logs the view's list
  // once. A zone's own list says nothing about other zones, so its outcome is not put in the
  // attributes.
  dns_acl_t *acl = zoneacl != nullptr ? zoneacl : view->query_acl;
  bool viewlist = zoneacl == nullptr;
  bool allowed;
  if (viewlist && (q->attributes & NS_QUERYATTR_QUERYOKVALID) != 0) {
    allowed = (q->attributes & NS_QUERYATTR_QUERYOK) != 0;
  } else {
    allowed = ns_client_checkaclsilent(client, nullptr, acl, true) == QEL_R_SUCCESS;
    if ((options & DNS_GETDB_NOLOG) == 0) query_aclmsg_log(client, "query", name, qtype, allowed);
    if (viewlist) {
      q->attributes |= NS_QUERYATTR_QUERYOKVALID;
      if (allowed) q->attributes |= NS_QUERYATTR_QUERYOK;
    }
  }
  // The second list is matched against the address the query was sent to, not the one it came
  // from, and is looked at only when the first one let the client in. Its verdict is not kept in
  // the attributes; the callers store the joint result in the database's version record.
  if (allowed) {
    dns_acl_t *onacl = zoneonacl != nullptr ? zoneonacl : view->query_on_acl;
    if (ns_client_checkaclsilent(client, &client->destaddr, onacl, true) != QEL_R_SUCCESS) {
      allowed = false;
      if ((options & DNS_GETDB_NOLOG) == 0) {
        ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_QUERY, QEL_LOG_INFO, "query-on denied");
      }
    }
  }
  return allowed;
}

// Decides whether the request may read this zone database and gives back the version to read. The
// verdict is stored in the database's version record, so later lookups in the same database just
// read it. With DNS_GETDB_IGNOREACL it is neither read nor stored, so an ordinary call that comes
// later still makes the check.
qel_result_t query_validatezonedb(ns_client_t *client, const dns_name_t *name, dns_rdatatype_t qtype,
                                  unsigned int options, dns_zone_t *zone, dns_db_t *db,
                                  dns_dbversion_t **versionp) {
  REQUIRE(zone != nullptr);
  REQUIRE(db != nullptr);
  ns_query_t *q = &client->query;
  // A request stays within the zone that answered it first.
  if (!client->view->additional_from_auth && q->authdbset && db != q->authdb) return DNS_R_REFUSED;
  // Static-stub data are configuration, for recursive clients only.
  if (!query_attr(client, NS_QUERYATTR_RECURSIONOK) && dns_zone_gettype(zone) == dns_zone_staticstub) {
    return DNS_R_REFUSED;
  }
  // The record must exist before the access check, because it is where the verdict is kept. Null
  // means that no record could be allocated.
  ns_dbversion_t *dbversion = query_findversion(client, db, true);
  if (dbversion == nullptr) return DNS_R_SERVFAIL;
  if ((options & DNS_GETDB_IGNOREACL) == 0) {
    if (dbversion->acl_checked) {
      if (!dbversion->queryok) return DNS_R_REFUSED;
    } else {
      bool allowed = query_checkqueryacl(client, name, qtype, options, dns_zone_getqueryacl(zone),
                                         dns_zone_getqueryonacl(zone));
      dbversion->acl_checked = true;
      dbversion->queryok = allowed;
      if (!allowed) return DNS_R_REFUSED;
    }
  }
  if (versionp != nullptr) *versionp = dbversion->version;
  return QEL_R_SUCCESS;
}

// ---- the answering step ----

// Where query_find goes next.
enum class qstep { restart, lookup, gotanswer, respond, addauth, cleanup, done };

// The working state of one query_find call.
struct query_ctx {
  // The reference that query_find works on. query_done gives it up once an answer or an error has
  // gone out, and leaves it alone while a fetch is waiting, so that query_resume can use it.
  ns_client_t *client = nullptr;
  // The type being answered. It differs from the search type for RRSIG and SIG questions, which
  // search for ANY, and turns to A together with it while DNS64 looks for addresses.
  dns_rdatatype_t qtype = {};
  dns_rdatatype_t type = {};  // the search type
  unsigned int options = 0;   // database choice options
  // The owner name in the making, written through b into the free end of dbuf. query_addrrset gets
  // its address and may take it over, which is why the code tests it for null afterwards.
  dns_name_t *fname = nullptr;
  qel_buffer_t *dbuf = nullptr;
  qel_buffer_t b{};
  dns_rdataset_t *rdataset = nullptr;
  // Null when the client did not ask for DNSSEC or the zone is not secure. The steps read null or
  // an unbound set as an answer without signatures.
  dns_rdataset_t *sigrdataset = nullptr;
  dns_db_t *db = nullptr;
  dns_dbversion_t *version = nullptr;
  // Belongs to db, so it has to be detached before db is let go or replaced.
  dns_dbnode_t *node = nullptr;
  dns_zone_t *zone = nullptr;
  // db, zone and zdb held by the request (its pin, its view or its version
  // records) rather than by references of their own.
  bool dbpinned = false, zonepinned = false, zdbpinned = false;
  bool is_zone = false;
  // If this is false while the first question name is being answered, query_done takes AA off the
  // response. Later names of a chain do not change AA there.
  bool authoritative = false;
  bool is_staticstub_zone = false;
  // A zone's delegation kept while the cache is searched.
  dns_name_t *zfname = nullptr;
  dns_rdataset_t *zrdataset = nullptr;
  dns_rdataset_t *zsigrdataset = nullptr;
  dns_db_t *zdb = nullptr;
  dns_dbversion_t *zversion = nullptr;
  // Asks query_done for another round with the new question name. It is granted only while
  // restarts is below NS_QUERY_MAXRESTARTS; after that the chain collected so far is the answer.
  bool want_restart = false;
  bool need_wildcardproof = false;
  dns_fixedname_t wildcardname;
  bool dns64 = false;          // A records are being looked up for an AAAA question
  bool dns64_exclude = false;  // the AAAA set found held addresses that may not be given out
  bool resuming = false;       // this call continues a fetch
  // result is what the lookup found and picks the path in query_gotanswer. eresult is the failure
  // that ends the request, with line the place that recorded it, and is what query_find returns.
  qel_result_t result = {};    // the lookup's result
  qel_result_t eresult = {};
  int line = {};
  dns_clientinfomethods_t cm;
  dns_clientinfo_t ci;
};

// A macro, so that __LINE__ is the caller's line. It just records the failure: the step must still
// go to qstep::cleanup, where query_done decides between an error answer, no answer and the
// partial answer already built.
#define QUERY_ERROR(qctx, r) \
  do {                       \
    (qctx)->eresult = (r);   \
    (qctx)->line = __LINE__; \
  } while (0)

// The error rule of recursion and policy failures.
qel_result_t query_errorrule(qel_result_t r) {
  // A duplicate or a dropped query must stay unanswered, so these two codes are passed on for
  // query_done to hand to query_next. Other failures, such as a full quota or no memory, reach the
  // client as SERVFAIL.
  return (r == DNS_R_DUPLICATE || r == DNS_R_DROP) ? r : DNS_R_SERVFAIL;
}

// The second in which each recursive-clients warning was last logged,
// shared by every client task: a lost update costs or saves one line only.
std::atomic<qel_stdtime_t> recursion_softlogged{0};
std::atomic<qel_stdtime_t> recursion_hardlogged{0};

// True for one caller a second: workers race here, so the second is claimed
// by an exchange, never by a load and a store.
bool recursion_logdue(std::atomic<qel_stdtime_t> *last) {
  qel_stdtime_t now;
  qel_stdtime_get(&now);
  // Suppose the stored second is 100 and it is now 101. Two threads both load 100; the first
  // exchange stores 101 and returns true, the second finds 101 where it expected 100 and returns
  // false. Relaxed order will do, because no other data are published through this value.
  qel_stdtime_t seen = last->load(std::memory_order_relaxed);
  return seen != now && last->compare_exchange_strong(seen, now, std::memory_order_relaxed);
}

// Declared ahead because query_recurse hands it to the resolver as the fetch's completion
// callback, while its body needs query_find further down.
void query_resume(qel_task_t *task, qel_event_t *event);

// Once the request waits for a fetch (its context released), what it still
// holds pinned becomes referenced, so that a long wait holds back nobody's
// retired data.
void query_unpin(ns_client_t *client) {
  ns_query_t *q = &client->query;
  // Outside a snapshot there is nothing pinned to convert.
  if (q->reader == nullptr || !dns_snapshot_inside(q->reader)) return;
  for (ns_dbversion_t *v = q->activeversions.head; v != nullptr; v = v->link.next) {
    if (!v->pinned) continue;
    // The references are taken into locals because the record still holds the borrowed pointers
    // they are taken from. pinned is cleared with them, so that query_reset closes and detaches
    // what is now owned.
    dns_db_t *db = nullptr;
    dns_dbversion_t *version = nullptr;
    dns_db_attach(v->db, &db);
    dns_db_attachversion(db, v->version, &version);
    v->db = db;
    v->version = version;
    v->pinned = false;
  }
  if (!q->authheld) {
    // The borrowed pointers are moved out first, so that the attach calls write into emptied
    // members. authheld is set even when both are null, which records that whatever is stored
    // there from now on must be a reference.
    dns_db_t *db = std::exchange(q->authdb, nullptr);
    dns_zone_t *zone = std::exchange(q->authzone, nullptr);
    if (db != nullptr) dns_db_attach(db, &q->authdb);
    if (zone != nullptr) dns_zone_attach(zone, &q->authzone);
    q->authheld = true;
  }
  // The snapshot may be left only after the references above have been taken. Leaving earlier
  // would let the data be retired while the request still points to them.
  dns_snapshot_leave(q->reader);
}

// Admits the request to recursion (quota, replacement client, recursing
// list) on its first fetch and starts a fetch whose completion comes to
// query_resume.
qel_result_t query_recurse(ns_client_t *client, dns_rdatatype_t qtype, const dns_name_t *qname,
                           const dns_name_t *qdomain, dns_rdataset_t *nameservers, bool resuming) {
  REQUIRE(nameservers == nullptr || nameservers->type == dns_rdatatype_ns);
  // A request has one fetch out at a time: query_resume compares the event's fetch with this
  // single field.
  REQUIRE(client->query.fetch == nullptr);
  bool tcp = client_attr(client, NS_CLIENTATTR_TCP);
  // A resumed request was counted at its first fetch, so a chain that needs several fetches counts
  // as one recursion.
  if (!resuming) inc_stats(client, ns_statscounter_recursion);

  // A client that holds the quota was admitted by an earlier fetch of this request and keeps its
  // place, so quota, replacement and the recursing list are skipped.
  bool first = client->recursionquota == nullptr;
  if (first) {
    qel_quota_t *quota = &ns_g_server->recursionquota;
    qel_result_t r = qel_quota_attach(quota, &client->recursionquota);
    // At the soft limit the quota has been granted: the oldest query is ended and this one goes
    // on. At the hard limit the oldest is ended as well, but this request still fails with the
    // quota error.
    if (r == QEL_R_SOFTQUOTA) {
      if (recursion_logdue(&recursion_softlogged)) {
        ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_QUERY, QEL_LOG_WARNING,
                      "recursive-clients soft limit exceeded (%d/%d/%d), aborting oldest query",
                      (int)qel_quota_getused(quota), (int)qel_quota_getsoft(quota), (int)qel_quota_getmax(quota));
      }
      ns_client_killoldestquery(client);
      r = QEL_R_SUCCESS;
    } else if (r == QEL_R_QUOTA) {
      if (recursion_logdue(&recursion_hardlogged)) {
        ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_QUERY, QEL_LOG_WARNING,
                      "no more recursive clients (%d/%d/%d): %s", (int)qel_quota_getused(quota),
                      (int)qel_quota_getsoft(quota), (int)qel_quota_getmax(quota), qel_result_totext(r));
      }
      ns_client_killoldestquery(client);
    }
    // This client will be busy for an unknown time: another takes the
    // interface's next request (TCP clients were replaced at accept).
    if (r == QEL_R_SUCCESS && !client->mortal && !tcp) {
      r = ns_client_replace(client);
      if (r != QEL_R_SUCCESS) {
        ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_QUERY, QEL_LOG_WARNING,
                      "ns_client_replace() failed: %s", qel_result_totext(r));
        // The quota also serves as the mark of admission. Kept after a failed replacement, it
        // would make a later fetch of this request pass for already admitted and skip these steps.
        qel_quota_detach(&client->recursionquota);
      }
    }
    if (r != QEL_R_SUCCESS) return r;
    ns_client_recursing(client);
  }

  // The resolver fills these sets and the completion event brings them back. If the fetch cannot
  // be started, they are returned to the message at the end of this function.
  dns_rdataset_t *rdataset = query_newrdataset(client);
  dns_rdataset_t *sigrdataset = nullptr;
  if (rdataset == nullptr) return QEL_R_NOMEMORY;
  if (client_attr(client, NS_CLIENTATTR_WANTDNSSEC)) {
    sigrdataset = query_newrdataset(client);
    if (sigrdataset == nullptr) {
      query_putrdataset(client, &rdataset);
      return QEL_R_NOMEMORY;
    }
  }

  // The 60 seconds bound the whole request: armed once, before its first
  // recursion, unless a timer runs already; a TCP request's read time-out
  // covered only the wait for it and is replaced.
  if (!client->timerset || (first && tcp)) ns_client_settimeout(client, NS_CLIENT_REQTIMEOUT);

  qel_result_t r;
  {
    // Another client's task may cancel this fetch as soon as it is recorded.
    qel::lock_guard guard(client->query.fetchlock);
    client->query.fetched = true;
    r = dns_resolver_createfetch2(dns_view_resolver(client->view), qname, qtype, qdomain, nameservers, nullptr,
                                  tcp ? nullptr : &client->peeraddr, client->message->id,
                                  client->query.fetchoptions, client->task, query_resume, client, rdataset,
                                  sigrdataset, &client->query.fetch);
  }
  if (r != QEL_R_SUCCESS) {
    query_putrdataset(client, &rdataset);
    query_putrdataset(client, &sigrdataset);
  }
  return r;
}

// After a successful query_recurse: the request waits, carrying its DNS64
// state across the fetch.
void query_setrecursing(query_ctx *qctx) {
  // The context ends with this call of query_find, so the two DNS64 flags move into the
  // attributes, from where query_resumed takes them back. RECURSING keeps query_done from sending
  // the unfinished response.
  ns_query_t *q = &qctx->client->query;
  q->attributes |= NS_QUERYATTR_RECURSING;
  if (qctx->dns64) q->attributes |= NS_QUERYATTR_DNS64;
  if (qctx->dns64_exclude) q->attributes |= NS_QUERYATTR_DNS64EXCLUDE;
}

// Starts the recursion for a lookup that the view's data did not answer;
// the error rule on failure.
void query_recursefor(query_ctx *qctx, dns_rdatatype_t qtype, const dns_name_t *qdomain,
                      dns_rdataset_t *nameservers) {
  // Null for qdomain and nameservers leaves it to the resolver where to start. The outcome shows
  // in the state alone, RECURSING on success and eresult on failure, so the callers go to clean-up
  // either way.
  qel_result_t r = query_recurse(qctx->client, qtype, qctx->client->query.qname, qdomain, nameservers,
                                 qctx->resuming);
  if (r == QEL_R_SUCCESS) {
    query_setrecursing(qctx);
  } else {
    QUERY_ERROR(qctx, query_errorrule(r));
  }
}

// *dbp (or *zonep) let go: dropped when referenced, forgotten when pinned.
void qctx_dropdb(dns_db_t **dbp, bool *pinned) {
  // Detaching a pinned pointer would drop a reference that belongs to someone else. Setting it to
  // null first makes the next line skip the detach.
  if (*pinned) *dbp = nullptr;
  if (*dbp != nullptr) dns_db_detach(dbp);
  *pinned = false;
}

void qctx_dropzone(dns_zone_t **zonep, bool *pinned) {
  // The rule of qctx_dropdb for zones: a borrowed zone is forgotten, a referenced one detached.
  if (*pinned) *zonep = nullptr;
  if (*zonep != nullptr) dns_zone_detach(zonep);
  *pinned = false;
}

// db and zone become references of the context's own, for code that takes
// them over (policy rewriting, redirection).
void qctx_hold(query_ctx *qctx) {
  // exchange empties the member before the attach fills it again; the pin keeps the old pointer
  // valid meanwhile. With both flags cleared below, the drop functions detach what is held from
  // here on.
  if (qctx->dbpinned && qctx->db != nullptr) {
    dns_db_t *db = std::exchange(qctx->db, nullptr);
    dns_db_attach(db, &qctx->db);
  }
  if (qctx->zonepinned && qctx->zone != nullptr) {
    dns_zone_t *zone = std::exchange(qctx->zone, nullptr);
    dns_zone_attach(zone, &qctx->zone);
  }
  qctx->dbpinned = qctx->zonepinned = false;
}

// The view's redirect zone answers the name error when it has the data;
// signatures of the name error do not go with its answer.
[[gnu::noinline]] bool query_redirect_answer(query_ctx *qctx) {
  // The references come first because the redirection may put another database, node and version
  // in place of the current ones and has to be able to let go of those.
  qctx_hold(qctx);
  if (!ns_answer::redirect(qctx->client, qctx->fname, qctx->rdataset, &qctx->node, &qctx->db, &qctx->version,
                           qctx->type))
    return false;
  if (qctx->sigrdataset != nullptr && dns_rdataset_isassociated(qctx->sigrdataset))
    dns_rdataset_disassociate(qctx->sigrdataset);
  return true;
}

bool query_redirect(query_ctx *qctx) {
  // The null test keeps views without a redirect zone off the longer path. On true the caller goes
  // to the positive answer and skips the name error code, so the rcode is not turned to NXDOMAIN.
  return dns_view_redirectzone(qctx->client->view) != nullptr && query_redirect_answer(qctx);
}

// DNS64 may start for this AAAA question: the view has prefixes, the
// request holds no DNS64 answer yet, and no fetch of the AAAA filter waits
// (one fetch at a time).
bool query_dns64_wanted(const query_ctx *qctx) {
  const ns_client_t *client = qctx->client;
  return qctx->qtype == dns_rdatatype_aaaa && client->view->dns64 != nullptr &&
         client->message->rdclass == dns_rdataclass_in && client->query.dns64_aaaa == nullptr &&
         client->query.dns64_sigaaaa == nullptr && !query_attr(client, NS_QUERYATTR_RECURSING);
}

// Keeps the AAAA answer (or its absence) aside and looks the name up again
// for A records to synthesize from.
[[gnu::noinline]] qstep query_dns64_start(query_ctx *qctx, dns_ttl_t ttl, bool exclude) {
  ns_client_t *client = qctx->client;
  // The sets are moved, not copied: query_lookup fetches new ones for the A search without
  // returning these. ttl will bound the life of the synthesized records.
  client->query.dns64_aaaa = std::exchange(qctx->rdataset, nullptr);
  client->query.dns64_sigaaaa = std::exchange(qctx->sigrdataset, nullptr);
  client->query.dns64_ttl = ttl;
  // The name has to be released, since query_newname allows one open name at a time, and the node
  // detached, since the next lookup stores another one. Database and version stay: the A records
  // are sought where the AAAA question was.
  if (qctx->fname != nullptr) query_releasename(client, &qctx->fname);
  if (qctx->node != nullptr) dns_db_detachnode(qctx->db, &qctx->node);
  // qtype changes along with the search type, so a recursion started meanwhile asks for A.
  // query_nxrrset, query_ncache and query_dns64_answer turn both back to AAAA.
  qctx->qtype = qctx->type = dns_rdatatype_a;
  ns_rpz_dns64_lookup(client, &qctx->is_zone);
  qctx->dns64 = true;
  qctx->dns64_exclude = exclude;
  return qstep::lookup;
}

// The name has no A records either: the AAAA answer kept aside is the
// answer, under the question name. False (with SERVFAIL) when no name can
// be had.
bool query_dns64_takeback(query_ctx *qctx) {
  ns_client_t *client = qctx->client;
  ns_query_t *q = &client->query;
  // The A lookup's sets go back before the AAAA sets take their place. Clearing dns64 makes the
  // rest of the path treat this as an ordinary AAAA answer.
  query_putrdataset(client, &qctx->rdataset);
  query_putrdataset(client, &qctx->sigrdataset);
  qctx->rdataset = std::exchange(q->dns64_aaaa, nullptr);
  qctx->sigrdataset = std::exchange(q->dns64_sigaaaa, nullptr);
  qctx->dns64 = false;
  // The set put aside may have been null, and the name may have been released, so both are made
  // anew where missing. The question name is then copied in, because the name at hand came from
  // the A lookup.
  if (qctx->rdataset == nullptr) fixrdataset(client, &qctx->rdataset);
  if (qctx->fname == nullptr) fixfname(client, &qctx->fname, &qctx->dbuf, &qctx->b);
  if (qctx->rdataset == nullptr || qctx->fname == nullptr ||
      dns_name_copy(q->qname, qctx->fname, nullptr) != QEL_R_SUCCESS) {
    QUERY_ERROR(qctx, DNS_R_SERVFAIL);
    return false;
  }
  return true;
}

// An IPv4 client: an IPv4 peer, or an IPv4-mapped IPv6 one.
bool is_v4_client(ns_client_t *client) {
  const qel_sockaddr_t *sa = &client->peeraddr;
  if (sa->type.sa.sa_family == AF_INET) return true;
  // A socket that serves both families reports an IPv4 peer in this mapped form, so the family
  // alone would miss such clients.
  if (sa->type.sa.sa_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&sa->type.sin6.sin6_addr)) return true;
  return false;
}

// A set from query_newrdataset stays unbound until a lookup fills it, so a pointer that is not
// null does not yet mean data.
bool rdataset_inuse(const dns_rdataset_t *set) { return set != nullptr && dns_rdataset_isassociated(set); }

// A question name that check-names rejects: logged and refused.
[[gnu::cold, gnu::noinline]] qstep query_checknames_refuse(query_ctx *qctx) {
  ns_client_t *client = qctx->client;
  const dns_name_t *qname = client->query.qname;
  char namebuf[DNS_NAME_FORMATSIZE];
  char typebuf[DNS_RDATATYPE_FORMATSIZE];
  char classbuf[DNS_RDATACLASS_FORMATSIZE];
  dns_name_format(qname, namebuf, sizeof(namebuf));
  dns_rdatatype_format(qctx->qtype, typebuf, sizeof(typebuf));
  dns_rdataclass_format(client->message->rdclass, classbuf, sizeof(classbuf));
  ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_QUERY, QEL_LOG_ERROR, "check-names failure %s/%s/%s",
                namebuf, typebuf, classbuf);
  // The refusal reaches the client unless an earlier CNAME or DNAME already gave a partial answer
  // and recursion was not asked for; query_done then sends that chain.
  QUERY_ERROR(qctx, DNS_R_REFUSED);
  return qstep::cleanup;
}

// Everything the step holds of its answer and databases given back.
void query_release(query_ctx *qctx) {
  // The node goes before the database it belongs to. Pointers are null once released, so a second
  // call does no harm: query_dschild calls this in mid-request and query_done again at the end.
  ns_client_t *client = qctx->client;
  query_putrdataset(client, &qctx->rdataset);
  query_putrdataset(client, &qctx->sigrdataset);
  if (qctx->fname != nullptr) query_releasename(client, &qctx->fname);
  if (qctx->node != nullptr) dns_db_detachnode(qctx->db, &qctx->node);
  qctx_dropdb(&qctx->db, &qctx->dbpinned);
  qctx_dropzone(&qctx->zone, &qctx->zonepinned);
  // The z fields are filled together in query_delegation, so zdb stands for the group. If the
  // zone's delegation was chosen over the cache's, its name and sets have already moved back and
  // just the database is left to drop.
  if (qctx->zdb != nullptr) {
    query_putrdataset(client, &qctx->zrdataset);
    query_putrdataset(client, &qctx->zsigrdataset);
    if (qctx->zfname != nullptr) query_releasename(client, &qctx->zfname);
    qctx_dropdb(&qctx->zdb, &qctx->zdbpinned);
  }
  qctx->version = nullptr;
  qctx->zversion = nullptr;
  qctx->dbuf = nullptr;
  qctx->is_zone = false;
  qctx->is_staticstub_zone = false;
}

// A DS question for a zone served here whose parent is not (no zone above it
// here, or one that delegates it away): the child zone answers it from its
// parent side. True when the child zone was taken.
[[gnu::noinline]] bool query_dschild(query_ctx *qctx) {
  ns_client_t *client = qctx->client;
  dns_zone_t *tzone = nullptr;
  dns_db_t *tdb = nullptr;
  dns_dbversion_t *tversion = nullptr;
  // The first search passed over a zone named like the question; without DNS_GETDB_NOEXACT this
  // one finds it. With example.com served here but not com, a DS question for example.com finds no
  // zone above and is then answered by example.com itself.
  qel_result_t tr = query_pinzonedb(client, client->query.qname, qctx->qtype, DNS_GETDB_PARTIAL, &tzone, &tdb, &tversion);
  if (tr != QEL_R_SUCCESS && tr != DNS_R_PARTIALMATCH) return false;
  // Both callers test this option before they come here, so clearing it also stops the same
  // question from taking this turn twice.
  qctx->options &= ~DNS_GETDB_NOEXACT;
  // The old database and zone must be let go before the new ones are stored over them. The new
  // pointers outlive this call because the request's snapshot pins them.
  query_release(qctx);
  qctx->version = tversion;
  qctx->db = tdb;
  qctx->zone = tzone;
  qctx->dbpinned = qctx->zonepinned = true;
  qctx->is_zone = true;
  return true;
}

// The restart point: check-names, database choice, answering zone.
qstep query_restartpoint(query_ctx *qctx) {
  ns_client_t *client = qctx->client;
  ns_query_t *q = &client->query;
  // Only what belongs to one question name is reset. eresult, the DNS64 flags and resuming carry
  // over from one name of a chain to the next.
  qctx->want_restart = false;
  qctx->authoritative = false;
  qctx->version = nullptr;
  qctx->need_wildcardproof = false;

  if (client->view->check_names &&
      !dns_rdata_checkowner(q->qname, client->message->rdclass, qctx->qtype, false))
    return query_checknames_refuse(qctx);

  // NOLOG, set once a chain is followed for a client that did not ask for recursion, stays in
  // force; NOEXACT is decided anew for each name.
  qctx->options &= DNS_GETDB_NOLOG;
  // Records such as DS live on the parent's side of a zone cut, so the zone named exactly like the
  // question must be passed over. The root has no parent and is searched as it is.
  if (dns_rdatatype_atparent(qctx->qtype) && !dns_name_equal(q->qname, dns_rootname)) {
    qctx->options |= DNS_GETDB_NOEXACT;
  }
  qel_result_t r =
      query_pindb(client, q->qname, qctx->qtype, qctx->options, &qctx->zone, &qctx->db, &qctx->version, &qctx->is_zone);
  // Set whatever r says: query_pindb gives out borrowed pointers or leaves them null, and
  // forgetting a null pointer does no harm.
  qctx->dbpinned = qctx->zonepinned = true;
  if ((r != QEL_R_SUCCESS || !qctx->is_zone) && !query_attr(client, NS_QUERYATTR_RECURSIONOK) &&
      (qctx->options & DNS_GETDB_NOEXACT) != 0 && qctx->qtype == dns_rdatatype_ds && query_dschild(qctx))
    r = QEL_R_SUCCESS;
  if (r != QEL_R_SUCCESS) {
    if (r == DNS_R_REFUSED) {
      inc_stats(client, query_attr(client, NS_QUERYATTR_WANTRECURSION) ? ns_statscounter_recurserej : ns_statscounter_authrej);
      if (!query_attr(client, NS_QUERYATTR_PARTIALANSWER)) QUERY_ERROR(qctx, DNS_R_REFUSED);
    } else {
      QUERY_ERROR(qctx, DNS_R_SERVFAIL);
    }
    return qstep::cleanup;
  }
  if (qctx->is_zone) {
    qctx->authoritative = true;
    // zone may be null although is_zone is true, because databases found through a database module
    // come without a zone object.
    if (qctx->zone != nullptr && dns_zone_gettype(qctx->zone) == dns_zone_staticstub) {
      qctx->is_staticstub_zone = true;
    }
  }
  // The next queries of a batch are mostly for the same zone.
  if (qctx->is_zone && q->restarts == 0) query_lookahead(client, qctx->db);
  if (q->restarts == 0) {
    // authheld tells query_reset to detach these two, so with it set they must be references.
    // Otherwise the borrowed pointers are stored as they are.
    if (qctx->is_zone && q->authheld) {  // after a wait: kept by references
      if (qctx->zone != nullptr) dns_zone_attach(qctx->zone, &q->authzone);
      dns_db_attach(qctx->db, &q->authdb);
    } else if (qctx->is_zone) {
      q->authzone = qctx->zone;
      q->authdb = qctx->db;
    }
    // Set for answers from the cache too, where authdb stays null. With additional_from_auth off,
    // query_validatezonedb then refuses zone databases for the rest of the request.
    q->authdbset = true;
  }
  return qstep::lookup;
}

// The owner of the SOA a cached name error holds, into name; false without one.
bool ncache_soa_owner(dns_rdataset_t *ncache, dns_name_t *name) {
  for (qel_result_t r = dns_rdataset_first(ncache); r == QEL_R_SUCCESS; r = dns_rdataset_next(ncache)) {
    // Steps through the records packed in the negative entry until an SOA turns up. entry is bound
    // anew on each round and must be unbound before the next round or the return; type is read
    // first for that reason.
    dns_name_t owner;
    dns_name_init(&owner, nullptr);
    dns_rdataset_t entry;
    dns_rdataset_init(&entry);
    dns_ncache_current(ncache, &owner, &entry);
    bool soa = entry.type == dns_rdatatype_soa;
    dns_rdataset_disassociate(&entry);
    if (soa) return dns_name_copy(&owner, name, nullptr) == QEL_R_SUCCESS;
  }
  return false;
}

// Response-rate limiting, counted once per request. Entered after
// the lookup, and after a resumed fetch.
[[gnu::noinline]] qstep query_ratelimit_count(query_ctx *qctx) {
  ns_client_t *client = qctx->client;
  dns_view_t *view = client->view;
  bool recursionok = query_attr(client, NS_QUERYATTR_RECURSIONOK);
  // counted is the name the response is charged to and kind the sort of response. A positive
  // answer is charged to the name found; name errors for a.example.com and b.example.com in zone
  // example.com are both charged to example.com.
  const dns_name_t *counted = qctx->fname;
  qel_result_t kind = QEL_R_SUCCESS;
  dns_fixedname_t fixed;
  dns_name_t *scratch = dns_fixedname_initname(&fixed);
  switch (qctx->result) {
    case QEL_R_SUCCESS:
    case DNS_R_CNAME:
    case DNS_R_DNAME:
    case DNS_R_GLUE:
    case DNS_R_ZONECUT:
      break;
    case DNS_R_DELEGATION:
      // Followed by recursion from the cache: counted when the fetch returns.
      if (!qctx->is_zone && recursionok) return qstep::gotanswer;
      kind = DNS_R_DELEGATION;
      break;
    case DNS_R_NXRRSET:
    case DNS_R_EMPTYNAME:
    case DNS_R_EMPTYWILD:
    case DNS_R_NCACHENXRRSET:
      kind = DNS_R_NXRRSET;
      break;
    case DNS_R_NXDOMAIN:
      // Every missing name of a zone shares one account.
      if (qctx->db != nullptr) counted = dns_db_origin(qctx->db);
      kind = DNS_R_NXDOMAIN;
      break;
    case DNS_R_NCACHENXDOMAIN:
      // For a cached name error the owner of the SOA inside it takes the place of the zone's
      // origin, so random names below one zone share one account here as well. Without an SOA the
      // name found is used.
      if (rdataset_inuse(qctx->rdataset) && ncache_soa_owner(qctx->rdataset, scratch)) counted = scratch;
      kind = DNS_R_NXDOMAIN;
      break;
    case QEL_R_NOTFOUND:
      if (recursionok) return qstep::gotanswer;
      // Without recursion query_notfound answers from the root hints, so this counts as a referral
      // from the root.
      counted = dns_rootname;
      kind = DNS_R_DELEGATION;
      break;
    default:
      return qstep::gotanswer;  // a failed lookup is counted as an error answer
  }
  // Unsigned zones leave the found name empty for name errors and empty names.
  if (counted == nullptr || !dns_name_isabsolute(counted)) counted = client->query.qname;

  // Set before the verdict, so that the further names of a CNAME chain are not charged again.
  client->query.attributes |= NS_QUERYATTR_RRL_CHECKED;
  bool wouldlog = qel_log_wouldlog(ns_g_lctx, QEL_LOG_INFO);
  char text[DNS_RRL_LOG_BUF_LEN];
  dns_rrl_result_t rrl = dns_rrl(view, &client->peeraddr, client_attr(client, NS_CLIENTATTR_TCP),
                                 client->message->rdclass, qctx->qtype, counted, kind, client->now, wouldlog, text,
                                 sizeof(text));
  if (rrl == DNS_RRL_RESULT_OK) return qstep::gotanswer;
  if (wouldlog && text[0] != '\0')
    ns_client_log(client, NS_LOGCATEGORY_QUERY_ERRORS, NS_LOGMODULE_QUERY, QEL_LOG_INFO, "%s", text);
  // In log-only mode the verdict has been written to the log and the answer goes out as if there
  // were no limit.
  if (view->rrl->log_only) return qstep::gotanswer;
  if (rrl == DNS_RRL_RESULT_DROP) {
    inc_stats(client, ns_statscounter_ratedropped);
    // query_done lets DNS_R_DROP win even over a partial answer, so the client gets nothing at
    // all.
    QUERY_ERROR(qctx, DNS_R_DROP);
    return qstep::cleanup;
  }
  // A slip: an empty truncated answer, which sends a real client to TCP.
  inc_stats(client, ns_statscounter_rateslipped);
  // No error is recorded, so query_done sends the message as it stands, with TC set and no records
  // added for this name.
  client->message->flags |= DNS_MESSAGEFLAG_TC;
  if (kind == DNS_R_NXDOMAIN) client->message->rcode = dns_rcode_nxdomain;
  return qstep::cleanup;
}

qstep query_ratelimit(query_ctx *qctx) {
  ns_client_t *client = qctx->client;
  // The checks that need no work come first: a view without limits, a request already counted, an
  // answer made by a policy.
  if (client->view->rrl == nullptr || query_attr(client, NS_QUERYATTR_RRL_CHECKED) || ns_rpz_rewritten(client))
    return qstep::gotanswer;
  return query_ratelimit_count(qctx);
}

// A policy look-up's fetch, which comes back to query_resume like any other.
qel_result_t query_rpz_recurse(ns_client_t *client, dns_rdatatype_t qtype, const dns_name_t *qname, bool resuming) {
  return query_recurse(client, qtype, qname, nullptr, nullptr, resuming);
}

ns_rpz_lookup query_rpz_lookup(query_ctx *qctx) {
  // The policy code gets pointers to the context's own fields and may replace what they hold. It
  // needs real references for that, so pins are converted before the addresses are handed out.
  qctx_hold(qctx);
  return {qctx->qtype, qctx->resuming, &qctx->result, &qctx->is_zone, &qctx->authoritative, &qctx->zone,
          &qctx->db, &qctx->version, &qctx->node, &qctx->rdataset, &qctx->sigrdataset, &qctx->fname,
          &qctx->dbuf, query_rpz_recurse};
}

// Response-policy rewriting (queryrpz.cpp).
[[gnu::noinline]] qstep query_rpz_rewrite(query_ctx *qctx) {
  ns_rpz_lookup lk = query_rpz_lookup(qctx);
  qel_result_t eresult = QEL_R_SUCCESS;
  switch (ns_rpz_rewrite_answer(qctx->client, &lk, &eresult)) {
    case ns_rpz_next::answer:
      return qstep::gotanswer;
    case ns_rpz_next::restart:
      // The policy changed the question name; query_done sees the flag and starts the next round.
      qctx->want_restart = true;
      return qstep::cleanup;
    // Both end this pass without an error recorded. query_done then tells them apart by the
    // RECURSING attribute: it sends the response if that is not set and waits if it is.
    case ns_rpz_next::wait:
    case ns_rpz_next::respond:
      return qstep::cleanup;
    case ns_rpz_next::error:
      QUERY_ERROR(qctx, eresult);
      return qstep::cleanup;
  }
  return qstep::gotanswer;
}

qstep query_rpz(query_ctx *qctx) {
  if (qctx->client->view->rpz_zones.head == nullptr) return qstep::gotanswer;
  return query_rpz_rewrite(qctx);
}

// The lookup.
qstep query_lookup(query_ctx *qctx) {
  ns_client_t *client = qctx->client;
  // A failure on the way down leaves what was already obtained in the context, where query_release
  // finds it; there is no clean-up here.
  qctx->dbuf = query_getnamebuf(client);
  if (qctx->dbuf == nullptr) {
    QUERY_ERROR(qctx, DNS_R_SERVFAIL);
    return qstep::cleanup;
  }
  qctx->fname = query_newname(client, qctx->dbuf, &qctx->b);
  qctx->rdataset = query_newrdataset(client);
  if (qctx->fname == nullptr || qctx->rdataset == nullptr) {
    QUERY_ERROR(qctx, DNS_R_SERVFAIL);
    return qstep::cleanup;
  }
  // Signatures are looked up only for a client that wants them, from the cache or a secure zone.
  // The steps after this take a null sigrdataset to mean that there is nothing to sign the answer
  // with.
  if (client_attr(client, NS_CLIENTATTR_WANTDNSSEC) && (!qctx->is_zone || dns_db_issecure(qctx->db))) {
    qctx->sigrdataset = query_newrdataset(client);
    if (qctx->sigrdataset == nullptr) {
      QUERY_ERROR(qctx, DNS_R_SERVFAIL);
      return qstep::cleanup;
    }
  }
  // The search goes by type, not qtype: an RRSIG question searches for ANY and sorts out its sets
  // in query_respond_any.
  qctx->result = dns_db_findext(qctx->db, client->query.qname, qctx->version, qctx->type, client->query.dboptions,
                                client->now, &qctx->node, qctx->fname, &qctx->cm, &qctx->ci, qctx->rdataset,
                                qctx->sigrdataset);
  // Limits are applied before policies. When the limiter ends the request, the policy look-up,
  // which may need fetches of its own, is not started.
  qstep next = query_ratelimit(qctx);
  return next == qstep::gotanswer ? query_rpz(qctx) : next;
}

// A referral: the delegation's NS set (with glue) in the authority section,
// and for DNSSEC clients the DS set or its denial.
void query_referral(query_ctx *qctx, dns_db_t *gluedb, dns_db_t *dsdb) {
  ns_client_t *client = qctx->client;
  dns_fixedname_t fixed;
  dns_name_t *tname = dns_fixedname_initname(&fixed);
  (void)dns_name_copy(qctx->fname, tname, nullptr);
  // gluedb is set just around query_addrrset, so that addresses for this NS set may come from the
  // delegating database, and cleared so that later sets do not use it. NOADDITIONAL is lifted
  // because a referral without addresses may be of no use to the client.
  client->query.gluedb = gluedb;
  client->query.isreferral = true;
  client->query.attributes &= ~NS_QUERYATTR_NOADDITIONAL;
  dns_rdataset_t **sigp = rdataset_inuse(qctx->sigrdataset) ? &qctx->sigrdataset : nullptr;
  query_addrrset(client, &qctx->fname, &qctx->rdataset, sigp, qctx->dbuf, DNS_SECTION_AUTHORITY);
  client->query.gluedb = nullptr;
  // tname is the copy of the owner made above; query_addrrset may have taken fname over by now.
  if (client_attr(client, NS_CLIENTATTR_WANTDNSSEC)) query_addds(client, dsdb, qctx->node, qctx->version, tname);
}

// No data at an existing name (also the empty name): the NSEC3 closest
// encloser proof where needed, the SOA, the no-data proof.
qstep query_nodata(query_ctx *qctx) {
  ns_client_t *client = qctx->client;
  bool wantdnssec = client_attr(client, NS_CLIENTATTR_WANTDNSSEC);
  // An unbound set means that the lookup returned no NSEC record with its no-data result, so an
  // NSEC3 proof is tried instead.
  if (!rdataset_inuse(qctx->rdataset) && wantdnssec) {
    if (qctx->fname != nullptr && (qctx->fname->attributes & DNS_NAMEATTR_WILDCARD) == 0) {
      if (qctx->sigrdataset != nullptr) {
        dns_fixedname_t fixed;
        dns_name_t *found = dns_fixedname_initname(&fixed);
        query_findclosestnsec3(client->query.qname, qctx->db, qctx->version, client, qctx->rdataset,
                               qctx->sigrdataset, qctx->fname, true, found);
        // A found name other than the question name means that the question name has no NSEC3 of
        // its own. The closest existing name above it is then proved first, and the next closer
        // name after that. ns_g_nonearest leaves this out except for DS questions.
        if (rdataset_inuse(qctx->rdataset) && !dns_name_equal(client->query.qname, found) &&
            !(ns_g_nonearest && qctx->qtype != dns_rdatatype_ds)) {
          // Works out the next closer name, one label longer than the closest encloser. For
          // a.b.example.com (5 labels with the root) and a found name example.com (3), count is 4
          // and the sequence starts at label 5 - 4 = 1, which gives b.example.com. The cap keeps
          // the start from going below 0.
          unsigned int count = dns_name_countlabels(found) + 1;
          query_addrrset(client, &qctx->fname, &qctx->rdataset, &qctx->sigrdataset, qctx->dbuf,
                         DNS_SECTION_AUTHORITY);
          unsigned int qlabels = dns_name_countlabels(client->query.qname);
          if (count > qlabels) count = qlabels;
          dns_fixedname_t nfixed;
          dns_name_t *nextcloser = dns_fixedname_initname(&nfixed);
          dns_name_getlabelsequence(client->query.qname, qlabels - count, count, nextcloser);
          // query_addrrset may have taken the name and both sets into the message, so the second
          // proof gets new ones where they are missing.
          fixfname(client, &qctx->fname, &qctx->dbuf, &qctx->b);
          fixrdataset(client, &qctx->rdataset);
          fixrdataset(client, &qctx->sigrdataset);
          if (qctx->fname == nullptr || qctx->rdataset == nullptr || qctx->sigrdataset == nullptr) {
            QUERY_ERROR(qctx, DNS_R_SERVFAIL);
            return qstep::cleanup;
          }
          query_findclosestnsec3(nextcloser, qctx->db, qctx->version, client, qctx->rdataset,
                                 qctx->sigrdataset, qctx->fname, false, nullptr);
        }
      }
    } else if (qctx->fname != nullptr) {
      // The name came from a wildcard, so the proof concerns the wildcard instead. The name is
      // released first, because only one name at a time may be open in the name buffer.
      query_releasename(client, &qctx->fname);
      query_addwildcardproof(client, qctx->db, qctx->version, client->query.qname, false, true);
    }
  }
  if (rdataset_inuse(qctx->rdataset)) {
    // The proof's owner must survive query_addsoa's use of the name buffers.
    if (qctx->fname != nullptr && query_attr(client, NS_QUERYATTR_NAMEBUFUSED)) {
      query_keepname(client, qctx->fname, qctx->dbuf);
    }
  } else if (qctx->fname != nullptr) {
    query_releasename(client, &qctx->fname);
  }
  // After a DNS64 exclusion the empty answer is as short-lived as a
  // synthesized one would be.
  qel_result_t r = query_addsoa(client, qctx->db, qctx->version, qctx->dns64_exclude ? 600 : query_notrust_cap,
                                rdataset_inuse(qctx->rdataset));
  if (r != QEL_R_SUCCESS) {
    QUERY_ERROR(qctx, r);
    return qstep::cleanup;
  }
  // The SOA is in place by now; the denial record is added only if the lookup or the NSEC3 search
  // above left one bound.
  if (wantdnssec && rdataset_inuse(qctx->rdataset)) {
    query_addnxrrsetnsec(client, qctx->db, qctx->version, &qctx->fname, &qctx->rdataset, &qctx->sigrdataset);
  }
  return qstep::cleanup;
}

// No data, or an empty name, from a zone: an AAAA question of a DNS64
// view first looks for A records to synthesize from.
qstep query_nxrrset(query_ctx *qctx) {
  // dns64 set here means that the A lookup came up empty too. Normally the AAAA outcome put aside
  // is restored. After an exclusion it is not, because its records may not be given out, and
  // query_nodata then answers with a short-lived SOA.
  if (qctx->dns64) {
    qctx->qtype = qctx->type = dns_rdatatype_aaaa;
    if (!qctx->dns64_exclude && !query_dns64_takeback(qctx)) return qstep::cleanup;
  } else if (qctx->result == DNS_R_NXRRSET && query_dns64_wanted(qctx)) {
    return query_dns64_start(qctx, ns_answer::dns64_ttl(qctx->db, qctx->version), false);
  }
  return query_nodata(qctx);
}

// A name error or an empty wildcard from a zone.
qstep query_nxdomain(query_ctx *qctx, bool empty_wild) {
  ns_client_t *client = qctx->client;
  // A bound set here is the record that denies the name. Its owner has to be claimed in the name
  // buffer now, because query_addsoa opens a name there itself.
  if (rdataset_inuse(qctx->rdataset)) {
    if (qctx->fname != nullptr && query_attr(client, NS_QUERYATTR_NAMEBUFUSED)) {
      query_keepname(client, qctx->fname, qctx->dbuf);
    }
  } else if (qctx->fname != nullptr) {
    query_releasename(client, &qctx->fname);
  }
  std::uint32_t ttl = query_notrust_cap;
  // A zone may ask for a zero TTL on the SOA of a negative answer to an SOA question, so that
  // resolvers do not keep it. zone is null for a database module's data.
  if (qctx->qtype == dns_rdatatype_soa && qctx->zone != nullptr && dns_zone_getzeronosoattl(qctx->zone)) ttl = 0;
  qel_result_t r = query_addsoa(client, qctx->db, qctx->version, ttl, rdataset_inuse(qctx->rdataset));
  if (r != QEL_R_SUCCESS) {
    QUERY_ERROR(qctx, r);
    return qstep::cleanup;
  }
  if (client_attr(client, NS_CLIENTATTR_WANTDNSSEC)) {
    if (rdataset_inuse(qctx->rdataset)) {
      // The first record shows that the name does not exist, the proof below that no wildcard
      // could have matched it. dbuf is null because the owner name was claimed above.
      query_addrrset(client, &qctx->fname, &qctx->rdataset, &qctx->sigrdataset, nullptr, DNS_SECTION_AUTHORITY);
    }
    query_addwildcardproof(client, qctx->db, qctx->version, client->query.qname, false, false);
  }
  // An empty wildcard does match the name but has no data for it, so the answer is NOERROR with
  // nothing in it.
  client->message->rcode = empty_wild ? dns_rcode_noerror : dns_rcode_nxdomain;
  return qstep::cleanup;
}

void query_notewildcard(query_ctx *qctx) {
  // The wildcard's name is copied because fname is given to the response or released before
  // query_addauth adds the proof.
  if (client_attr(qctx->client, NS_CLIENTATTR_WANTDNSSEC) && qctx->fname != nullptr &&
      (qctx->fname->attributes & DNS_NAMEATTR_WILDCARD) != 0) {
    (void)dns_name_copy(qctx->fname, dns_fixedname_initname(&qctx->wildcardname), nullptr);
    qctx->need_wildcardproof = true;
  }
}

[[gnu::noinline]] qstep query_cname(query_ctx *qctx) {
  ns_client_t *client = qctx->client;
  // query_addrrset may take the set into the message and clear qctx->rdataset. This second pointer
  // lets the code below still read the CNAME's target.
  dns_rdataset_t *trdataset = qctx->rdataset;
  query_notewildcard(qctx);
  dns_rdataset_t *noqname = nullptr;
  if ((trdataset->attributes & DNS_RDATASETATTR_NOQNAME) != 0 && client_attr(client, NS_CLIENTATTR_WANTDNSSEC)) {
    noqname = trdataset;
  }
  dns_rdataset_t **sigp = rdataset_inuse(qctx->sigrdataset) ? &qctx->sigrdataset : nullptr;
  query_addrrset(client, &qctx->fname, &qctx->rdataset, sigp, qctx->dbuf, DNS_SECTION_ANSWER);
  if (noqname != nullptr) query_addnoqnameproof(client, noqname);
  // From here on a failure no longer loses the CNAME. The early returns below record no error, so
  // the chain so far is sent; and an error at a later name is ignored for a client that did not
  // ask for recursion.
  client->query.attributes |= NS_QUERYATTR_PARTIALANSWER;

  // The target becomes the question name; it lives in a name buffer, like
  // every owner name of the response, not on the heap.
  if (qctx->fname != nullptr) query_releasename(client, &qctx->fname);
  qctx->dbuf = query_getnamebuf(client);
  if (qctx->dbuf == nullptr) return qstep::cleanup;
  dns_name_t *tname = query_newname(client, qctx->dbuf, &qctx->b);
  if (tname == nullptr) return qstep::cleanup;
  dns_rdata_t rdata;
  dns_rdata_init(&rdata);
  dns_rdata_cname_t cname;
  qel_result_t r = dns_rdataset_first(trdataset);
  if (r == QEL_R_SUCCESS) {
    dns_rdataset_current(trdataset, &rdata);
    r = dns_rdata_tostruct(&rdata, &cname, nullptr);
  }
  if (r == QEL_R_SUCCESS) {
    r = dns_name_copy(&cname.cname, tname, nullptr);
    dns_rdata_freestruct(&cname);
  }
  if (r != QEL_R_SUCCESS) {
    query_releasename(client, &tname);
    return qstep::cleanup;
  }
  // Claims the target's bytes in the buffer before the next round opens another name there;
  // otherwise that name would be written over the question name.
  query_keepname(client, tname, qctx->dbuf);
  ns_client_qnamereplace(client, tname);
  qctx->want_restart = true;
  // This client did not ask for the target, so access denials met while following the chain are
  // not logged.
  if (!query_attr(client, NS_QUERYATTR_WANTRECURSION)) qctx->options |= DNS_GETDB_NOLOG;
  // Goes through query_addauth rather than straight to clean-up. want_restart keeps authority data
  // out for now, but the wildcard proof has to be added while this database is still held.
  return qstep::addauth;
}

[[gnu::noinline]] qstep query_dname(query_ctx *qctx) {
  ns_client_t *client = qctx->client;
  int order;
  unsigned int nlabels;
  // nlabels receives the number of labels the two names share at the end, which is the whole DNAME
  // owner once the relation is known to be subdomain. The split further down relies on it.
  dns_namereln_t reln = dns_name_fullcompare(client->query.qname, qctx->fname, &order, &nlabels);
  if (reln != dns_namereln_subdomain) {
    // A database that returns a DNAME not above the name is broken.
    QUERY_ERROR(qctx, DNS_R_SERVFAIL);
    return qstep::cleanup;
  }
  dns_rdataset_t *trdataset = qctx->rdataset;
  query_notewildcard(qctx);
  dns_rdataset_t **sigp = rdataset_inuse(qctx->sigrdataset) ? &qctx->sigrdataset : nullptr;
  query_addrrset(client, &qctx->fname, &qctx->rdataset, sigp, qctx->dbuf, DNS_SECTION_ANSWER);
  client->query.attributes |= NS_QUERYATTR_PARTIALANSWER;

  dns_name_t *tname = nullptr;
  // A name taken from the message must go back to it, so each early return from here on puts tname
  // back until the concatenation is done.
  if (dns_message_gettempname(client->message, &tname) != QEL_R_SUCCESS) return qstep::cleanup;
  if (dns_rdataset_first(trdataset) != QEL_R_SUCCESS) {
    dns_message_puttempname(client->message, &tname);
    return qstep::cleanup;
  }
  dns_rdata_t rdata;
  dns_rdata_init(&rdata);
  dns_rdataset_current(trdataset, &rdata);
  dns_rdata_dname_t dname;
  if (dns_rdata_tostruct(&rdata, &dname, nullptr) != QEL_R_SUCCESS) {
    dns_message_puttempname(client->message, &tname);
    return qstep::cleanup;
  }
  dns_name_clone(&dname.dname, tname);
  dns_rdata_freestruct(&dname);

  dns_fixedname_t fixed;
  dns_name_t *prefix = dns_fixedname_initname(&fixed);
  dns_name_split(client->query.qname, nlabels, prefix, nullptr);

  if (qctx->fname != nullptr) query_releasename(client, &qctx->fname);
  qctx->dbuf = query_getnamebuf(client);
  if (qctx->dbuf == nullptr) {
    dns_message_puttempname(client->message, &tname);
    return qstep::cleanup;
  }
  qctx->fname = query_newname(client, qctx->dbuf, &qctx->b);
  if (qctx->fname == nullptr) {
    dns_message_puttempname(client->message, &tname);
    return qstep::cleanup;
  }
  qel_result_t r = dns_name_concatenate(prefix, tname, qctx->fname, nullptr);
  dns_message_puttempname(client->message, &tname);
  // Putting a longer target under the prefix can exceed the length limit of a domain name. The
  // answer is then YXDOMAIN, with the DNAME already in the answer section.
  if (r == DNS_R_NAMETOOLONG) client->message->rcode = dns_rcode_yxdomain;
  if (r != QEL_R_SUCCESS) return qstep::cleanup;

  query_keepname(client, qctx->fname, qctx->dbuf);
  // The synthesized CNAME serves resolvers that do not follow a DNAME by themselves. It takes over
  // the trust and TTL of the DNAME set, since it is no better than its source.
  r = query_add_cname(client, client->query.qname, qctx->fname, trdataset->trust, trdataset->ttl);
  if (r != QEL_R_SUCCESS) return qstep::cleanup;
  ns_client_qnamereplace(client, qctx->fname);
  // The name is now the question name, which query_reset gives back after a restart. Left here,
  // query_release would return it while it is still in use.
  qctx->fname = nullptr;
  qctx->want_restart = true;
  if (!query_attr(client, NS_QUERYATTR_WANTRECURSION)) qctx->options |= DNS_GETDB_NOLOG;
  return qstep::addauth;
}

qstep query_delegation(query_ctx *qctx) {
  ns_client_t *client = qctx->client;
  qctx->authoritative = false;
  if (qctx->is_zone) {
    // A zone above the name delegates it away, while the name itself may be a zone served here.
    // For DS the child is tried first, and its answer is authoritative again.
    if (!query_attr(client, NS_QUERYATTR_RECURSIONOK) && (qctx->options & DNS_GETDB_NOEXACT) != 0 &&
        qctx->qtype == dns_rdatatype_ds && query_dschild(qctx)) {
      qctx->authoritative = true;
      return qstep::lookup;
    }
    // Without access to the cache, or without recursion, nothing better can be found and the
    // zone's own delegation is the answer.
    if (!query_attr(client, NS_QUERYATTR_CACHEOK) || !query_attr(client, NS_QUERYATTR_RECURSIONOK)) {
      query_referral(qctx, qctx->db, qctx->db);
      return qstep::cleanup;
    }
    // The cache may know a closer delegation, or the answer.
    query_keepname(client, qctx->fname, qctx->dbuf);
    // The name was claimed in its buffer just above, so the cache lookup can open another while
    // this one waits. The pin flag moves along with the database; otherwise clean-up would detach
    // a borrowed one or leak a reference.
    qctx->zfname = std::exchange(qctx->fname, nullptr);
    qctx->zrdataset = std::exchange(qctx->rdataset, nullptr);
    qctx->zsigrdataset = std::exchange(qctx->sigrdataset, nullptr);
    qctx->zdb = std::exchange(qctx->db, nullptr);
    qctx->zdbpinned = std::exchange(qctx->dbpinned, false);
    qctx->zversion = std::exchange(qctx->version, nullptr);
    // The node belongs to the zone's database, which is now called zdb.
    if (qctx->node != nullptr) dns_db_detachnode(qctx->zdb, &qctx->node);
    qctx->db = client->view->cache_db;  // the request holds its view
    qctx->dbpinned = true;
    qctx->is_zone = false;
    return qstep::lookup;
  }

  // If the zone delegates example.com and the cache knows only com, the cached name is not below
  // the zone's and the zone's servers are used. With sub.example.com in the cache, the cache is
  // closer and stays. For a static-stub zone a tie also goes to the zone, so its configured
  // servers win.
  if (qctx->zfname != nullptr &&
      (!dns_name_issubdomain(qctx->fname, qctx->zfname) ||
       (qctx->is_staticstub_zone && dns_name_equal(qctx->fname, qctx->zfname)))) {
    // The zone's delegation is closer than the cache's.
    query_releasename(client, &qctx->fname);
    qctx->fname = std::exchange(qctx->zfname, nullptr);
    // The name taken back was claimed in its buffer earlier and needs no further bookkeeping
    // there.
    qctx->dbuf = nullptr;
    query_putrdataset(client, &qctx->rdataset);
    query_putrdataset(client, &qctx->sigrdataset);
    qctx->rdataset = std::exchange(qctx->zrdataset, nullptr);
    qctx->sigrdataset = std::exchange(qctx->zsigrdataset, nullptr);
    qctx->version = qctx->zversion;
  }
  if (query_attr(client, NS_QUERYATTR_RECURSIONOK)) {
    // The delegation found names the child's servers, but a DS set is held by the parent. Passing
    // no delegation lets the resolver find its own starting point.
    if (dns_rdatatype_atparent(qctx->type)) {
      query_recursefor(qctx, qctx->qtype, nullptr, nullptr);
    } else if (qctx->dns64) {
      query_recursefor(qctx, dns_rdatatype_a, nullptr, nullptr);
    } else {
      // The best delegation known is handed over, so the resolver need not start again from the
      // root.
      query_recursefor(qctx, qctx->qtype, qctx->fname, qctx->rdataset);
    }
    return qstep::cleanup;
  }
  query_referral(qctx, qctx->zdb, qctx->db);
  return qstep::cleanup;
}

qstep query_notfound(query_ctx *qctx) {
  ns_client_t *client = qctx->client;
  // The cache has nothing for the name, not even the root's servers, so the view's root hints take
  // its place. The node goes first, because it belongs to the database dropped next.
  if (qctx->node != nullptr) dns_db_detachnode(qctx->db, &qctx->node);
  qctx_dropdb(&qctx->db, &qctx->dbpinned);
  qel_result_t r = QEL_R_FAILURE;
  if (client->view->hints != nullptr) {
    qctx->db = client->view->hints;  // the request holds its view
    qctx->dbpinned = true;
    // Asks the hints for the root's NS set. When it is there, the rest is an ordinary delegation
    // from the root with the hints as its database.
    r = dns_db_findext(qctx->db, dns_rootname, nullptr, dns_rdatatype_ns, 0, client->now, &qctx->node, qctx->fname,
                       &qctx->cm, &qctx->ci, qctx->rdataset, qctx->sigrdataset);
  }
  if (r != QEL_R_SUCCESS) {
    // A failed search may leave sets bound or a node held. They are let go here, before the
    // resolver is asked without a starting delegation.
    if (rdataset_inuse(qctx->rdataset)) dns_rdataset_disassociate(qctx->rdataset);
    if (rdataset_inuse(qctx->sigrdataset)) dns_rdataset_disassociate(qctx->sigrdataset);
    if (qctx->node != nullptr) dns_db_detachnode(qctx->db, &qctx->node);
    if (query_attr(client, NS_QUERYATTR_RECURSIONOK)) {
      query_recursefor(qctx, qctx->qtype, nullptr, nullptr);
    } else {
      QUERY_ERROR(qctx, DNS_R_SERVFAIL);
    }
    return qstep::cleanup;
  }
  return query_delegation(qctx);
}

[[gnu::noinline]] qstep query_ncache(query_ctx *qctx, qel_result_t result) {
  ns_client_t *client = qctx->client;
  qctx->authoritative = false;
  if (result == DNS_R_NCACHENXDOMAIN) {
    client->message->rcode = dns_rcode_nxdomain;
    // A full IPv4 reverse name has 7 labels: four for the address bytes, then in-addr, arpa and
    // the root. Other lengths cannot be the reverse name of a single IPv4 address, so the check
    // for private addresses is skipped.
    if (qctx->qtype == dns_rdatatype_ptr && client->message->rdclass == dns_rdataclass_in &&
        qctx->fname != nullptr && dns_name_countlabels(qctx->fname) == 7) {
      warn_rfc1918(client, qctx->fname, qctx->rdataset);
    }
  }
  // As for zones: the A lookup found nothing either, so the cached AAAA outcome is restored unless
  // its records were excluded.
  if (qctx->dns64) {
    qctx->qtype = qctx->type = dns_rdatatype_aaaa;
    if (!qctx->dns64_exclude && !query_dns64_takeback(qctx)) return qstep::cleanup;
  } else if (result == DNS_R_NCACHENXRRSET && query_dns64_wanted(qctx)) {
    // The negative entry's remaining lifetime bounds what is synthesized.
    dns_ttl_t ttl = client->query.dns64_ttl;
    if (rdataset_inuse(qctx->rdataset)) {
      // A TTL of 300 in the entry gives 300. A TTL of 0 gives 0 if the entry holds records; an
      // entry without records keeps the request's present limit.
      if (qctx->rdataset->ttl != 0)
        ttl = qctx->rdataset->ttl;
      else if (dns_rdataset_first(qctx->rdataset) == QEL_R_SUCCESS)
        ttl = 0;
    }
    return query_dns64_start(qctx, ttl, false);
  }
  if (rdataset_inuse(qctx->rdataset)) {
    // The entry goes in whole, past query_addrrset: only a validated one keeps AD.
    if (qctx->rdataset->trust != dns_trust_secure) client->query.attributes &= ~NS_QUERYATTR_SECURE;
    query_keepname(client, qctx->fname, qctx->dbuf);
    dns_message_addname(client->message, qctx->fname, DNS_SECTION_AUTHORITY);
    dns_message_appendset(qctx->fname, qctx->rdataset);
    // The response owns the name and the set now. Both are forgotten, so that query_release does
    // not return what is about to be sent.
    qctx->fname = nullptr;
    qctx->rdataset = nullptr;
  }
  return qstep::cleanup;
}

qstep query_gotanswer(query_ctx *qctx) {
  // Every result that hands back data must have bound the set (drivers can
  // get this wrong); an ANY search binds nothing.
  bool bound = rdataset_inuse(qctx->rdataset);
  // A missing set is turned into QEL_R_UNEXPECTED here, which the second switch answers with
  // SERVFAIL. Without this, the steps behind it would read an unbound set.
  switch (qctx->result) {
    case QEL_R_SUCCESS:
    case DNS_R_GLUE:
    case DNS_R_ZONECUT:
      if (!bound && qctx->type != dns_rdatatype_any) qctx->result = QEL_R_UNEXPECTED;
      break;
    case DNS_R_DELEGATION:
    case DNS_R_CNAME:
    case DNS_R_DNAME:
      if (!bound) qctx->result = QEL_R_UNEXPECTED;
      break;
    default:
      break;
  }
  // A break means that this kind of database cannot rightly give that result, and it ends in the
  // SERVFAIL below. NXDOMAIN, for example, is taken from a zone alone, while a cache reports a
  // missing name as DNS_R_NCACHENXDOMAIN.
  switch (qctx->result) {
    case QEL_R_SUCCESS:
      return qstep::respond;
    case DNS_R_GLUE:
    case DNS_R_ZONECUT:
      if (!qctx->is_zone) break;
      // Glue and data at a zone cut belong to the child zone, so this zone hands them out without
      // AA.
      qctx->authoritative = false;
      return qstep::respond;
    case QEL_R_NOTFOUND:
      if (qctx->is_zone) break;
      return query_notfound(qctx);
    case DNS_R_DELEGATION:
      return query_delegation(qctx);
    case DNS_R_EMPTYNAME:
    case DNS_R_NXRRSET:
      if (!qctx->is_zone) break;
      return query_nxrrset(qctx);
    case DNS_R_EMPTYWILD:
      if (!qctx->is_zone) break;
      return query_nxdomain(qctx, true);
    case DNS_R_NXDOMAIN:
      if (!qctx->is_zone) break;
      // The redirect zone gets its chance before the name error is written into the response.
      if (query_redirect(qctx)) return qstep::respond;
      return query_nxdomain(qctx, false);
    case DNS_R_NCACHENXDOMAIN:
    case DNS_R_NCACHENXRRSET:
      if (qctx->is_zone) break;
      if (qctx->result == DNS_R_NCACHENXDOMAIN && query_redirect(qctx)) return qstep::respond;
      return query_ncache(qctx, qctx->result);
    case DNS_R_CNAME:
      return query_cname(qctx);
    case DNS_R_DNAME:
      return query_dname(qctx);
    default:
      break;
  }
  // A result the lookup should not give from this kind of database (a
  // driver's doing), or an unexpected failure.
  QUERY_ERROR(qctx, DNS_R_SERVFAIL);
  return qstep::cleanup;
}

// The AAAA filter for IPv4 clients, as the view and the client decide it.
void query_filteraaaa_mode(query_ctx *qctx) {
  ns_client_t *client = qctx->client;
  dns_view_t *view = client->view;
  // Reset for each positive answer, since the client object and its last value outlive a request.
  // Mode 1 spares signed answers to DNSSEC clients, while mode 2 filters those too.
  client->filter_aaaa = 0;
  if (view->aaaa_filter_mode != 0 && is_v4_client(client) &&
      ns_client_checkaclsilent(client, nullptr, view->aaaa_filter_acl, true) == QEL_R_SUCCESS) {
    client->filter_aaaa = static_cast<int>(view->aaaa_filter_mode);
  }
}

[[gnu::noinline]] qstep query_respond_any(query_ctx *qctx) {
  ns_client_t *client = qctx->client;
  bool wantdnssec = client_attr(client, NS_CLIENTATTR_WANTDNSSEC);
  bool have_aaaa = false;
  // Without authority have_a starts true, so in mode 1 an AAAA set alone is enough for the filter.
  // With authority, an A set must turn up in the iteration.
  bool have_a = !qctx->authoritative;
  bool have_sig = false;
  unsigned int n = 0;
  dns_rdatasetiter_t *rdsiter = nullptr;
  qel_result_t r = dns_db_allrdatasets(qctx->db, qctx->node, qctx->version, 0, &rdsiter);
  if (r != QEL_R_SUCCESS) {
    QUERY_ERROR(qctx, DNS_R_SERVFAIL);
    return qstep::cleanup;
  }
  // Several sets hang on the found name: it is kept first.
  if (qctx->dbuf != nullptr && query_attr(client, NS_QUERYATTR_NAMEBUFUSED)) {
    query_keepname(client, qctx->fname, qctx->dbuf);
  }
  qctx->dbuf = nullptr;
  // The first query_addrrset may take qctx->fname over and clear it. tname still points to the
  // same name, so the later sets are hung on that one.
  dns_name_t *tname = qctx->fname;
  bool secure = qctx->is_zone && dns_db_issecure(qctx->db);
  // A set the previous step handed back has to go before the iteration binds one.
  if (rdataset_inuse(qctx->rdataset)) dns_rdataset_disassociate(qctx->rdataset);
  if (rdataset_inuse(qctx->sigrdataset)) dns_rdataset_disassociate(qctx->sigrdataset);
  r = dns_rdatasetiter_first(rdsiter);
  while (r == QEL_R_SUCCESS) {
    dns_rdatasetiter_current(rdsiter, qctx->rdataset);
    dns_rdatatype_t settype = qctx->rdataset->type;
    if (client->filter_aaaa != 0) {
      if (settype == dns_rdatatype_aaaa) have_aaaa = true;
      if (settype == dns_rdatatype_a) have_a = true;
    }
    // RRSIG and SIG questions come through this loop too, because their search type is ANY; the
    // next test then picks the sets of the asked type. Sets of type 0 are passed over.
    if (qctx->is_zone && qctx->qtype == dns_rdatatype_any && !secure && dns_rdatatype_isdnssec(settype)) {
      // A zone in the middle of being signed shows no DNSSEC records.
      dns_rdataset_disassociate(qctx->rdataset);
    } else if ((qctx->qtype == dns_rdatatype_any || settype == qctx->qtype) && settype != 0) {
      if (dns_rdatatype_isdnssec(settype)) have_sig = true;
      dns_rdataset_t *noqname = nullptr;
      if ((qctx->rdataset->attributes & DNS_RDATASETATTR_NOQNAME) != 0 && wantdnssec) noqname = qctx->rdataset;
      query_addrrset(client, qctx->fname != nullptr ? &qctx->fname : &tname, &qctx->rdataset, nullptr, nullptr,
                     DNS_SECTION_ANSWER);
      if (noqname != nullptr) query_addnoqnameproof(client, noqname);
      n++;
      if (qctx->rdataset != nullptr) query_putrdataset(client, &qctx->rdataset);
      // The set just added may belong to the response now, so the next round needs a new one. If
      // none can be had, the loop ends with r still QEL_R_SUCCESS, and the test for QEL_R_NOMORE
      // below turns that into SERVFAIL.
      qctx->rdataset = query_newrdataset(client);
      if (qctx->rdataset == nullptr) break;
    } else {
      dns_rdataset_disassociate(qctx->rdataset);
    }
    r = dns_rdatasetiter_next(rdsiter);
  }
  dns_rdatasetiter_destroy(&rdsiter);

  // In mode 1, with both A and AAAA seen, an answer without signatures is filtered. One with
  // signatures is filtered only if the client did not ask for DNSSEC, since removing a signed set
  // would be noticed.
  if (client->filter_aaaa == 2 ||
      (client->filter_aaaa == 1 && have_aaaa && have_a && (!have_sig || !wantdnssec))) {
    client->attributes |= NS_CLIENTATTR_FILTER_AAAA;
  }
  if (qctx->fname != nullptr) query_releasename(client, &qctx->fname);

  if (n == 0) {
    if ((qctx->qtype == dns_rdatatype_rrsig || qctx->qtype == dns_rdatatype_sig) && r == QEL_R_NOMORE) {
      // A cache without signatures proves nothing about the name, so the empty answer goes out
      // with neither AA nor RA.
      if (!qctx->is_zone) {
        qctx->authoritative = false;
        client->attributes &= ~NS_CLIENTATTR_RA;
        return qstep::addauth;
      }
      if (qctx->qtype == dns_rdatatype_rrsig && dns_db_issecure(qctx->db)) {
        char namebuf[DNS_NAME_FORMATSIZE];
        dns_name_format(client->query.qname, namebuf, sizeof(namebuf));
        ns_client_log(client, DNS_LOGCATEGORY_DNSSEC, NS_LOGMODULE_QUERY, QEL_LOG_WARNING,
                      "missing signature for %s", namebuf);
      }
      // The name was released and the set may be gone after the loop, while query_nodata needs
      // both to build its proof.
      fixfname(client, &qctx->fname, &qctx->dbuf, &qctx->b);
      fixrdataset(client, &qctx->rdataset);
      if (qctx->fname == nullptr || qctx->rdataset == nullptr) {
        QUERY_ERROR(qctx, DNS_R_SERVFAIL);
        return qstep::cleanup;
      }
      // The signature set is renewed only if the lookup had one; null keeps its meaning of no
      // signatures wanted.
      if (qctx->sigrdataset != nullptr) fixrdataset(client, &qctx->sigrdataset);
      return query_nodata(qctx);
    }
    QUERY_ERROR(qctx, DNS_R_SERVFAIL);
    return qstep::cleanup;
  }
  if (r != QEL_R_NOMORE) {
    QUERY_ERROR(qctx, DNS_R_SERVFAIL);
    return qstep::cleanup;
  }
  return qstep::addauth;
}

// The A records found for an AAAA question: the AAAA set synthesized from
// them answers it. With none made, an exclusion leaves the answer empty;
// otherwise the AAAA answer kept aside stands. Out of line: only DNS64 views
// come here.
[[gnu::noinline]] qstep query_dns64_answer(query_ctx *qctx) {
  ns_client_t *client = qctx->client;
  // The question is AAAA again from here on. query_addauth and query_done look at qtype and must
  // not see the A that was used for the search.
  qctx->qtype = qctx->type = dns_rdatatype_aaaa;
  qel_result_t r = ns_answer::query_dns64(client, &qctx->fname, qctx->rdataset, qctx->sigrdataset, qctx->dbuf,
                                          DNS_SECTION_ANSWER);
  query_putrdataset(client, &qctx->rdataset);
  if (qctx->sigrdataset != nullptr) ns_answer::disassociate(qctx->sigrdataset);
  if (r == QEL_R_SUCCESS) return qstep::addauth;
  // QEL_R_NOMORE means that no address could be synthesized, which leaves the cases below. Other
  // failures end the request.
  if (r != QEL_R_NOMORE) {
    QUERY_ERROR(qctx, r);
    return qstep::cleanup;
  }
  if (qctx->dns64_exclude) {
    if (qctx->is_zone) {
      if (qctx->fname != nullptr) query_releasename(client, &qctx->fname);
      (void)query_addsoa(client, qctx->db, qctx->version, 600, false);
    }
    return qstep::cleanup;
  }
  // The result is set to what the AAAA lookup would have given. dns64 is still true, so the
  // function called next takes the AAAA outcome back from the query state.
  qctx->result = qctx->is_zone ? DNS_R_NXRRSET : DNS_R_NCACHENXRRSET;
  return qctx->is_zone ? query_nxrrset(qctx) : query_ncache(qctx, DNS_R_NCACHENXRRSET);
}

// The AAAA filter of a positive answer: an AAAA set is filtered where the
// name has A records (which may need a fetch); the A answer of that fetch
// turns the filter on. True when the answer is done.
[[gnu::noinline]] bool query_filteraaaa(query_ctx *qctx) {
  ns_client_t *client = qctx->client;
  if (qctx->qtype == dns_rdatatype_aaaa) {
    dns_rdataset_t *trdataset = query_newrdataset(client);
    qel_result_t r = QEL_R_NOMEMORY;
    if (trdataset != nullptr) {
      // Only the existence of A records matters, so the set is returned right after the search and
      // no signatures are asked for.
      r = dns_db_findrdataset(qctx->db, qctx->node, qctx->version, dns_rdatatype_a, 0, client->now, trdataset,
                              nullptr);
      query_putrdataset(client, &trdataset);
    }
    if (r == QEL_R_SUCCESS) {
      client->attributes |= NS_CLIENTATTR_FILTER_AAAA;
    } else if (qctx->authoritative || !query_attr(client, NS_QUERYATTR_RECURSIONOK) ||
               (r != DNS_R_DELEGATION && r != QEL_R_NOTFOUND)) {
      client->attributes &= ~NS_CLIENTATTR_FILTER_AAAA;
    } else if (query_recurse(client, dns_rdatatype_a, client->query.qname, nullptr, nullptr, qctx->resuming) ==
               QEL_R_SUCCESS) {
      // The AAAA answer still goes into the response, because this function returns false.
      // RECURSING holds the response back until the A fetch is in, and this flag tells that fetch
      // apart from an ordinary A question.
      client->attributes |= NS_CLIENTATTR_FILTER_AAAA_RC;
      query_setrecursing(qctx);
    }
  } else if (qctx->qtype == dns_rdatatype_a && client_attr(client, NS_CLIENTATTR_FILTER_AAAA_RC)) {
    client->attributes &= ~NS_CLIENTATTR_FILTER_AAAA_RC;
    client->attributes |= NS_CLIENTATTR_FILTER_AAAA;
    // The fetch was made just to learn that A records exist. Its data are dropped, and the
    // response built before the wait is sent with the filter on.
    dns_rdataset_disassociate(qctx->rdataset);
    if (rdataset_inuse(qctx->sigrdataset)) dns_rdataset_disassociate(qctx->sigrdataset);
    return true;
  }
  return false;
}

// Positive answers.
qstep query_respond(query_ctx *qctx) {
  ns_client_t *client = qctx->client;
  bool wantdnssec = client_attr(client, NS_CLIENTATTR_WANTDNSSEC);
  // Must come before any step that gives fname away, because the wildcard mark is read from that
  // name.
  query_notewildcard(qctx);
  query_filteraaaa_mode(qctx);
  if (qctx->type == dns_rdatatype_any) return query_respond_any(qctx);

  if ((client->filter_aaaa == 2 ||
       (client->filter_aaaa == 1 && (!wantdnssec || !rdataset_inuse(qctx->sigrdataset)))) &&
      query_filteraaaa(qctx))
    return qstep::cleanup;

  // dns64_aaaaok below may leave a new list here, so an old one would be lost. The list is given
  // back as soon as the filtered set is built, and in query_reset at the latest.
  INSIST(client->query.dns64_aaaaok == nullptr);
  // AAAA records that may not be given out, all of them: synthesize instead.
  if (!qctx->dns64_exclude && query_dns64_wanted(qctx) &&
      !ns_answer::dns64_aaaaok(client, qctx->rdataset, qctx->sigrdataset))
    return query_dns64_start(qctx, qctx->rdataset->ttl, true);
  dns_rdataset_t *noqname = nullptr;
  // Noted before query_addrrset, which may clear qctx->rdataset; the proof is added after the set
  // it belongs to.
  if ((qctx->rdataset->attributes & DNS_RDATASETATTR_NOQNAME) != 0 && wantdnssec) noqname = qctx->rdataset;
  // Root priming: the root's NS set always carries its addresses.
  if (qctx->is_zone && qctx->qtype == dns_rdatatype_ns && dns_name_equal(client->query.qname, dns_rootname)) {
    client->query.attributes &= ~NS_QUERYATTR_NOADDITIONAL;
  }
  if (qctx->dns64) return query_dns64_answer(qctx);
  if (client->query.dns64_aaaaok != nullptr) {
    // Only the records that may be given out, in a copy of the set.
    ns_answer::query_filter64(client, &qctx->fname, qctx->rdataset, qctx->dbuf, DNS_SECTION_ANSWER);
    if (noqname != nullptr) query_addnoqnameproof(client, noqname);
    query_putrdataset(client, &qctx->rdataset);
    ns_answer::dns64_putaaaaok(client);
    return qstep::addauth;
  }
  // An unbound signature set is passed as none at all, so that no empty set gets into the
  // response.
  dns_rdataset_t **sigp = rdataset_inuse(qctx->sigrdataset) ? &qctx->sigrdataset : nullptr;
  query_addrrset(client, &qctx->fname, &qctx->rdataset, sigp, qctx->dbuf, DNS_SECTION_ANSWER);
  if (noqname != nullptr) query_addnoqnameproof(client, noqname);
  return qstep::addauth;
}

qstep query_addauth(query_ctx *qctx) {
  ns_client_t *client = qctx->client;
  // While a restart is due, authority data are left out: they should describe the zone of the last
  // name in the chain. query_respond and the CNAME steps both come through here.
  if (!qctx->want_restart && !query_attr(client, NS_QUERYATTR_NOAUTHORITY)) {
    if (qctx->is_zone) {
      if (!((qctx->qtype == dns_rdatatype_ns || qctx->qtype == dns_rdatatype_any) &&
            dns_name_equal(client->query.qname, dns_db_origin(qctx->db)))) {
        (void)query_addns(client, qctx->db, qctx->version);
      }
    } else if (qctx->qtype != dns_rdatatype_ns) {
      // query_addbestns opens names of its own, so the one at hand has to be released first.
      if (qctx->fname != nullptr) query_releasename(client, &qctx->fname);
      query_addbestns(client);
    }
  }
  // Done even when a restart is due, since the next round lets go of this database and its
  // version.
  if (qctx->need_wildcardproof && dns_db_issecure(qctx->db)) {
    query_addwildcardproof(client, qctx->db, qctx->version, dns_fixedname_name(&qctx->wildcardname), true, false);
  }
  return qstep::cleanup;
}

// Clean-up and completion; qstep::restart or qstep::done.
qstep query_done(query_ctx *qctx) {
  ns_client_t *client = qctx->client;
  // The context's borrowed pointers must be gone before query_unpin leaves the snapshot that keeps
  // them valid.
  query_release(qctx);
  if (query_attr(client, NS_QUERYATTR_RECURSING)) query_unpin(client);
  // AA speaks for the first name of a chain, so later rounds leave it as it is.
  if (client->query.restarts == 0 && !qctx->authoritative) client->message->flags &= ~DNS_MESSAGEFLAG_AA;
  if (qctx->want_restart && client->query.restarts < NS_QUERY_MAXRESTARTS) {
    client->query.restarts++;
    ns_rpz_restarted(client);
    return qstep::restart;
  }
  // An error is sent if there is no partial answer, if the client wanted recursion and so expects
  // a full one, or if the query is to be dropped. Otherwise the chain collected so far goes out as
  // a normal answer.
  if (qctx->eresult != QEL_R_SUCCESS &&
      (!query_attr(client, NS_QUERYATTR_PARTIALANSWER) || query_attr(client, NS_QUERYATTR_WANTRECURSION) ||
       qctx->eresult == DNS_R_DROP)) {
    if (qctx->eresult == DNS_R_DUPLICATE || qctx->eresult == DNS_R_DROP) {
      query_next(client, qctx->eresult);
    } else {
      query_error(client, qctx->eresult, qctx->line);
    }
    ns_client_detach(&qctx->client);
    return qstep::done;
  }
  // While a fetch is out nothing is sent and the client reference is kept; query_resume continues
  // with it.
  if (!query_attr(client, NS_QUERYATTR_RECURSING)) {
    dns_message_t *msg = client->message;
    setup_query_sortlist(client);
    if (msg->sections[DNS_SECTION_ANSWER].head == nullptr && msg->rcode == dns_rcode_noerror &&
        (qctx->qtype == dns_rdatatype_a || qctx->qtype == dns_rdatatype_aaaa)) {
      answer_in_glue(client, qctx->qtype);
    }
    // The view may ask for name errors to be marked authoritative, even those that come from the
    // cache.
    if (msg->rcode == dns_rcode_nxdomain && client->view->auth_nxdomain) msg->flags |= DNS_MESSAGEFLAG_AA;
    // Lets query_resume log the fetch of an answer that is not one.
    if (qctx->resuming && (msg->sections[DNS_SECTION_ANSWER].head == nullptr || msg->rcode != dns_rcode_noerror)) {
      qctx->eresult = QEL_R_FAILURE;
    }
    query_send(client);
    ns_client_detach(&qctx->client);
  }
  return qstep::done;
}

dns_rdatatype_t query_searchtype(dns_rdatatype_t qtype) {
  // Signatures are kept with the sets they cover, so the name is searched for all its sets and
  // query_respond_any picks out the ones asked for.
  return (qtype == dns_rdatatype_rrsig || qtype == dns_rdatatype_sig) ? static_cast<dns_rdatatype_t>(dns_rdatatype_any)
                                                                      : qtype;
}

// What a completed fetch may hand back: the data (or chain, or negative
// entry) in the cache, or a failure. Anything else comes from outside and
// is answered with SERVFAIL rather than trusted.
bool query_fetchresult_ok(const dns_fetchevent_t *event) {
  switch (event->result) {
    case QEL_R_SUCCESS:
    case DNS_R_CNAME:
    case DNS_R_DNAME:
    case DNS_R_NCACHENXDOMAIN:
    case DNS_R_NCACHENXRRSET:
      // These results promise data, so the event must carry a database and a node.
      return event->db != nullptr && event->node != nullptr;
    default:
      // Failure codes may pass, since query_gotanswer ends them in SERVFAIL. NOTFOUND and
      // DELEGATION may not, because there they would be taken as a reason to recurse again.
      return event->result != QEL_R_NOTFOUND && event->result != DNS_R_DELEGATION;
  }
}

// A fetch came back: the lookup's outcome is the fetch's; on to the result handling.
[[gnu::noinline]] qstep query_resumed(query_ctx *qctx, dns_fetchevent_t *event) {
  ns_client_t *client = qctx->client;
  ns_query_t *q = &client->query;
  // Judged first, because the exchanges below empty the event's pointers that this check reads.
  bool resultok = query_fetchresult_ok(event);
  qctx->authoritative = false;
  // A policy look-up's fetch: the main look-up waited in the policy state.
  bool policy = ns_rpz_recursing(client);
  if (!policy) {
    qctx->qtype = event->qtype;
    qctx->type = query_searchtype(qctx->qtype);
    // Taking the pointers out of the event makes them the context's own references, so the pin
    // flags stay false. What is left in the event, as in the policy case, is given back by
    // query_freefetchevent.
    qctx->db = std::exchange(event->db, nullptr);
    qctx->node = std::exchange(event->node, nullptr);
    qctx->rdataset = std::exchange(event->rdataset, nullptr);
    qctx->sigrdataset = std::exchange(event->sigrdataset, nullptr);
  }
  if ((q->attributes & NS_QUERYATTR_DNS64) != 0) {
    // The flags are cleared as they are taken back, so that a later fetch of the same request
    // starts without stale ones.
    q->attributes &= ~NS_QUERYATTR_DNS64;
    qctx->dns64 = true;
  }
  if ((q->attributes & NS_QUERYATTR_DNS64EXCLUDE) != 0) {
    q->attributes &= ~NS_QUERYATTR_DNS64EXCLUDE;
    qctx->dns64_exclude = true;
  }
  qctx->resuming = true;
  qctx->dbuf = query_getnamebuf(client);
  if (qctx->dbuf != nullptr) qctx->fname = query_newname(client, qctx->dbuf, &qctx->b);
  if (policy && qctx->fname != nullptr) {
    // ns_rpz_resume puts the waiting main look-up back into the context through lk. The question
    // type comes back by value, so it has to be copied out.
    ns_rpz_lookup lk = query_rpz_lookup(qctx);
    ns_rpz_resume(client, event, &lk);
    qctx->qtype = lk.qtype;
    qctx->type = query_searchtype(qctx->qtype);
    return query_rpz(qctx);
  }
  if (qctx->fname == nullptr ||
      dns_name_copy(dns_fixedname_name(&event->foundname), qctx->fname, nullptr) != QEL_R_SUCCESS) {
    QUERY_ERROR(qctx, DNS_R_SERVFAIL);
    return qstep::cleanup;
  }
  qctx->result = resultok ? event->result : QEL_R_UNEXPECTED;
  return query_rpz(qctx);
}

// The event's node, database and record sets go back; the event is freed.
void query_freefetchevent(ns_client_t *client, dns_fetchevent_t **eventp) {
  dns_fetchevent_t *event = *eventp;
  if (event == nullptr) return;
  // The node goes back while its database is still held. Parts that query_resumed took over are
  // null by now and are skipped.
  if (event->node != nullptr) dns_db_detachnode(event->db, &event->node);
  if (event->db != nullptr) dns_db_detach(&event->db);
  query_putrdataset(client, &event->rdataset);
  query_putrdataset(client, &event->sigrdataset);
  qel_event_t *ev = &event->ev;
  qel_event_free(&ev);
  *eventp = nullptr;
}

// The steps inline here; what a plain answer never does (ANY, CNAME and
// DNAME answers, the cache's negative answers, a resumed fetch, DNS64, the
// AAAA filter, rate limits, policies, proofs) stays in functions of its own,
// so that the code every query runs lies on fewer cache lines.
qel_result_t query_find(ns_client_t *client, dns_fetchevent_t *event, dns_rdatatype_t qtype) {
  // Not zeroed whole: the wildcard name's buffer is set up only when a
  // wildcard answer needs its proof.
  query_ctx qctx;
  qctx.client = client;
  qctx.eresult = QEL_R_SUCCESS;
  query_clientinfo_init(client, &qctx.cm, &qctx.ci);

  qstep step = qstep::restart;
  if (event != nullptr) {
    step = query_resumed(&qctx, event);
    // Freed after query_resumed has taken what it needs; the later steps do not look at the event.
    query_freefetchevent(client, &event);
  } else {
    qctx.qtype = qtype;
    qctx.type = query_searchtype(qtype);
  }
  // A step does its work and names its successor. Clean-up is the one way to the end: query_done
  // returns restart, at most NS_QUERY_MAXRESTARTS times for a request, or done.
  while (step != qstep::done) {
    switch (step) {
      case qstep::restart:
        step = query_restartpoint(&qctx);
        break;
      case qstep::lookup:
        step = query_lookup(&qctx);
        break;
      case qstep::gotanswer:
        step = query_gotanswer(&qctx);
        break;
      case qstep::respond:
        step = query_respond(&qctx);
        break;
      case qstep::addauth:
        step = query_addauth(&qctx);
        break;
      case qstep::cleanup:
        step = query_done(&qctx);
        break;
      case qstep::done:
        break;
    }
  }
  // Read from the context, because the client reference may have been given up in query_done.
  return qctx.eresult;
}

// A fetch's completion, on the client's task.
void query_resume(qel_task_t *task, qel_event_t *event) {
  REQUIRE(event->ev_type == DNS_EVENT_FETCHDONE);
  auto *devent = reinterpret_cast<dns_fetchevent_t *>(event);
  auto *client = static_cast<ns_client_t *>(event->ev_arg);
  REQUIRE(NS_CLIENT_VALID(client));
  REQUIRE(task == client->task);
  REQUIRE(query_attr(client, NS_QUERYATTR_RECURSING));

  bool canceled;
  {
    // Whoever cancels clears query.fetch under this lock, so an empty field means cancelled.
    // Otherwise the field is cleared here, and a cancellation that comes later finds nothing to
    // cancel. The clock is refreshed because the wait may have been long.
    qel::lock_guard guard(client->query.fetchlock);
    canceled = client->query.fetch == nullptr;
    if (!canceled) {
      INSIST(client->query.fetch == devent->fetch);
      client->query.fetch = nullptr;
      qel_stdtime_get(&client->now);
    }
  }
  INSIST(client->query.fetch == nullptr);
  // Must be cleared before query_find runs: with it set, query_done would not send the answer and
  // DNS64 could not start.
  client->query.attributes &= ~NS_QUERYATTR_RECURSING;
  // Taken out of the event because query_find frees that, while the fetch is still needed for
  // logging below.
  dns_fetch_t *fetch = devent->fetch;
  devent->fetch = nullptr;

  if (canceled || ns_client_shuttingdown(client)) {
    // The event's sets belong to the client's message, so they go back before the client reference
    // is dropped. A cancelled fetch is answered with SERVFAIL; a client that is shutting down gets
    // no answer.
    query_freefetchevent(client, &devent);
    if (canceled) {
      query_error(client, DNS_R_SERVFAIL, __LINE__);
    } else {
      query_next(client, QEL_R_CANCELED);
    }
    ns_client_detach(&client);
  } else {
    // The type 0 is not used, since the event carries the question type. query_find takes over the
    // event and the client reference, so neither may be touched after this call.
    qel_result_t r = query_find(client, devent, 0);
    if (r != QEL_R_SUCCESS) {
      int level = r == DNS_R_SERVFAIL ? QEL_LOG_DEBUG(2) : QEL_LOG_DEBUG(4);
      if (qel_log_wouldlog(ns_g_lctx, level)) {
        dns_resolver_logfetch(fetch, ns_g_lctx, NS_LOGCATEGORY_QUERY_ERRORS, NS_LOGMODULE_QUERY, level, false);
      }
    }
  }
  // Destroyed last and on both paths, after dns_resolver_logfetch has read from it.
  dns_resolver_destroyfetch(&fetch);
}

}  // namespace

// ---- life of the query state ----

qel_result_t ns_query_init(ns_client_t *client) {
  ns_query_t *q = &client->query;
  // query_reset below reads the lists, fetched, authheld, the DNS64 pointers, qname and reader, so
  // they need defined values before it runs for the first time.
  qel_bufferlist_init(&q->namebufs);
  q->activeversions = ns_dbversionlist_t{};
  q->freeversions = ns_dbversionlist_t{};
  q->fetch = nullptr;
  q->fetched = false;
  q->rpz_st = nullptr;
  q->authdb = nullptr;
  q->authzone = nullptr;
  q->reader = nullptr;
  q->authheld = false;
  q->authdbset = false;
  q->dns64_aaaa = nullptr;
  q->dns64_sigaaaa = nullptr;
  q->dns64_aaaaok = nullptr;
  q->dns64_aaaaoklen = 0;
  q->qname = nullptr;
  q->restarts = 0;
  query_reset(client, false);
  qel_result_t r = query_newdbversion(client, NS_QUERY_INITVERSIONS);
  if (r == QEL_R_SUCCESS) r = query_newnamebuf(client);
  if (r == QEL_R_SUCCESS) r = dns_snapshot_register(client->mctx, &q->reader);
  // Registering the reader is the last step, so a failure leaves just the spares and the name
  // buffer to free.
  if (r != QEL_R_SUCCESS) {
    query_freefreeversions(client, true);
    query_freenamebufs(client, true);
  }
  return r;
}

void ns_query_free(ns_client_t *client) {
  // The reset leaves the snapshot and frees the spares and buffers as well; the reader may be
  // unregistered only after that.
  query_reset(client, true);
  if (client->query.reader != nullptr) dns_snapshot_unregister(&client->query.reader);
}

// Installed as client->next by ns_query_start. It keeps some version records and one name buffer
// for the client's next request.
void query_next_callback(ns_client_t *client) { query_reset(client, false); }

void ns_query_cancel(ns_client_t *client) {
  // The lock orders this against query_resume and against query_recurse while it stores a new
  // fetch. Calling it with no fetch out does nothing.
  qel::lock_guard guard(client->query.fetchlock);
  // The completion still comes and, finding no fetch, answers SERVFAIL.
  if (client->query.fetch != nullptr) {
    dns_resolver_cancelfetch(client->query.fetch);
    client->query.fetch = nullptr;
  }
}

qel_buffer_t *query_getnamebuf(ns_client_t *client) {
  qel_bufferlist_t *list = &client->query.namebufs;
  if (qel_bufferlist_empty(list)) {
    if (query_newnamebuf(client) != QEL_R_SUCCESS) return nullptr;
    return list->tail;
  }
  qel_buffer_t *dbuf = list->tail;
  // A new buffer is started when the newest has less than NS_QUERY_NAMEBUFMIN bytes left. Names
  // already in the older one stay valid, because it remains on the list. The caller does not own
  // the buffer it gets.
  if (qel_buffer_availablelength(dbuf) < NS_QUERY_NAMEBUFMIN) {
    if (query_newnamebuf(client) != QEL_R_SUCCESS) return nullptr;
    dbuf = list->tail;
  }
  return dbuf;
}

dns_name_t *query_newname(ns_client_t *client, qel_buffer_t *dbuf, qel_buffer_t *nbuf) {
  // nbuf covers all the free space of dbuf, but dbuf is not advanced until query_keepname. Two
  // open names would therefore be written over each other; the attribute allows one at a time.
  // nbuf must live as long as the name is open, because the name writes through it.
  REQUIRE(!query_attr(client, NS_QUERYATTR_NAMEBUFUSED));
  dns_name_t *name = nullptr;
  if (dns_message_gettempname(client->message, &name) != QEL_R_SUCCESS) return nullptr;
  qel_region_t r;
  qel_buffer_availableregion(dbuf, &r);
  qel_buffer_init(nbuf, r.base, r.length);
  dns_name_init(name, nullptr);
  dns_name_setbuffer(name, nbuf);
  client->query.attributes |= NS_QUERYATTR_NAMEBUFUSED;
  return name;
}

void query_keepname(ns_client_t *client, dns_name_t *name, qel_buffer_t *dbuf) {
  REQUIRE(query_attr(client, NS_QUERYATTR_NAMEBUFUSED));
  qel_region_t r;
  dns_name_toregion(name, &r);
  // Claims just the bytes the name takes. With 100 bytes used and a name of 17, the next name
  // starts at 117. The name then lets go of nbuf, so it stays valid after the caller's buffer
  // variable is used again.
  qel_buffer_add(dbuf, r.length);
  dns_name_setbuffer(name, nullptr);
  client->query.attributes &= ~NS_QUERYATTR_NAMEBUFUSED;
}

void query_releasename(ns_client_t *client, dns_name_t **namep) {
  dns_name_t *name = *namep;
  // A name that still has its buffer was never kept: its space is free again and the attribute is
  // cleared. A kept name leaves its bytes claimed and does not touch the attribute, which may by
  // now belong to another open name.
  if (dns_name_hasbuffer(name)) {
    INSIST(query_attr(client, NS_QUERYATTR_NAMEBUFUSED));
    client->query.attributes &= ~NS_QUERYATTR_NAMEBUFUSED;
  }
  dns_message_puttempname(client->message, namep);
}

dns_rdataset_t *query_newrdataset(ns_client_t *client) {
  dns_rdataset_t *rdataset = nullptr;
  if (dns_message_gettemprdataset(client->message, &rdataset) != QEL_R_SUCCESS) return nullptr;
  dns_rdataset_init(rdataset);
  return rdataset;
}

void query_putrdataset(ns_client_t *client, dns_rdataset_t **rdatasetp) {
  dns_rdataset_t *rdataset = *rdatasetp;
  // Null is accepted, so clean-up code can call this for sets that were never made or were taken
  // over by the response.
  if (rdataset == nullptr) return;
  if (dns_rdataset_isassociated(rdataset)) dns_rdataset_disassociate(rdataset);
  dns_message_puttemprdataset(client->message, rdatasetp);
}

ns_dbversion_t *query_findversion(ns_client_t *client, dns_db_t *db, bool pinned) {
  // One record per database and request: further lookups read the same version, even if the zone
  // is updated while the answer is being put together.
  for (ns_dbversion_t *v = client->query.activeversions.head; v != nullptr; v = v->link.next) {
    if (v->db == db) return v;
  }
  ns_dbversion_t *v = query_getdbversion(client);
  if (v == nullptr) return nullptr;
  v->version = nullptr;
  // If the version cannot be pinned, or the caller did not ask for that, the record takes
  // references instead. query_reset goes by this flag when it decides what to close.
  v->pinned = pinned && dns_db_pinversion(db, client->query.reader, &v->version) == QEL_R_SUCCESS;
  if (v->pinned) {
    v->db = db;
  } else {
    dns_db_attach(db, &v->db);
    dns_db_currentversion(db, &v->version);
  }
  // No verdict yet: the first caller that checks access fills both fields.
  v->acl_checked = false;
  v->queryok = false;
  qel_list_append(client->query.activeversions, v, &ns_dbversion_t::link);
  return v;
}

void query_clientinfo_init(ns_client_t *client, dns_clientinfomethods_t *cm, dns_clientinfo_t *ci) {
  dns_clientinfomethods_init(cm, ns_client_sourceip);
  dns_clientinfo_init(ci, client);
}

qel_result_t query_pinzonedb(ns_client_t *client, const dns_name_t *name, dns_rdatatype_t qtype, unsigned int options,
                             dns_zone_t **zonep, dns_db_t **dbp, dns_dbversion_t **versionp) {
  // The pointers given out are borrowed from the request's snapshot and must not be detached by
  // the caller. On failure they are left untouched.
  REQUIRE(zonep != nullptr && *zonep == nullptr);
  REQUIRE(dbp != nullptr && *dbp == nullptr);
  unsigned int ztoptions = (options & DNS_GETDB_NOEXACT) != 0 ? DNS_ZTFIND_NOEXACT : 0;
  dns_zone_t *zone = nullptr;
  dns_db_t *db = nullptr;
  dns_dbversion_t *version = nullptr;
  bool partial = false;
  qel_result_t r = QEL_R_NOTFOUND;
  // The zone, its database and version stay pinned to the request's reset.
  dns_snapshot_enter(client->query.reader);
  if (dns_view_zonetable(client->view) != nullptr)
    r = dns_zt_findpinned(dns_view_zonetable(client->view), client->query.reader, name, ztoptions, nullptr, &zone);
  if (r == DNS_R_PARTIALMATCH) partial = true;
  if (r == QEL_R_SUCCESS || r == DNS_R_PARTIALMATCH) {
    db = dns_zone_pindb(zone, client->query.reader);
    // A zone without a loaded database gives NOTLOADED, not NOTFOUND. query_pindb therefore does
    // not turn to the cache for it, and the client gets SERVFAIL.
    r = db != nullptr ? QEL_R_SUCCESS : DNS_R_NOTLOADED;
  }
  if (r == QEL_R_SUCCESS) r = query_validatezonedb(client, name, qtype, options, zone, db, &version);
  if (r != QEL_R_SUCCESS) return r;
  *zonep = zone;
  *dbp = db;
  *versionp = version;
  if (partial && (options & DNS_GETDB_PARTIAL) != 0) return DNS_R_PARTIALMATCH;
  return QEL_R_SUCCESS;
}

qel_result_t query_getzonedb(ns_client_t *client, const dns_name_t *name, dns_rdatatype_t qtype, unsigned int options,
                             dns_zone_t **zonep, dns_db_t **dbp, dns_dbversion_t **versionp) {
  dns_zone_t *zone = nullptr;
  dns_db_t *db = nullptr;
  qel_result_t r = query_pinzonedb(client, name, qtype, options, &zone, &db, versionp);
  // A partial match counts as success here too and is returned as such. The version is not
  // referenced for the caller: it belongs to the request's version record and ends with it.
  if (r != QEL_R_SUCCESS && r != DNS_R_PARTIALMATCH) return r;
  dns_zone_attach(zone, zonep);
  dns_db_attach(db, dbp);
  return r;
}

// Whether the client may use the view's cache for name.
static qel_result_t query_cacheok(ns_client_t *client, const dns_name_t *name, dns_rdatatype_t qtype,
                                  unsigned int options) {
  ns_query_t *q = &client->query;
  if (!query_attr(client, NS_QUERYATTR_CACHEOK) || client->view->cache_db == nullptr) return DNS_R_REFUSED;
  bool allowed;
  // The cache list's verdict is kept for the request in the same way as the view's query list, so
  // it is evaluated and logged once.
  if ((q->attributes & NS_QUERYATTR_CACHEACLOKVALID) != 0) {
    allowed = (q->attributes & NS_QUERYATTR_CACHEACLOK) != 0;
  } else {
    allowed = ns_client_checkaclsilent(client, nullptr, client->view->cache_acl, true) == QEL_R_SUCCESS;
    if (allowed) q->attributes |= NS_QUERYATTR_CACHEACLOK;
    if ((options & DNS_GETDB_NOLOG) == 0) query_aclmsg_log(client, "query (cache)", name, qtype, allowed);
    q->attributes |= NS_QUERYATTR_CACHEACLOKVALID;
  }
  return allowed ? QEL_R_SUCCESS : DNS_R_REFUSED;
}

qel_result_t query_getcachedb(ns_client_t *client, const dns_name_t *name, dns_rdatatype_t qtype, dns_db_t **dbp,
                              unsigned int options) {
  REQUIRE(dbp != nullptr && *dbp == nullptr);
  qel_result_t r = query_cacheok(client, name, qtype, options);
  if (r == QEL_R_SUCCESS) dns_db_attach(client->view->cache_db, dbp);
  return r;
}

qel_result_t query_pindb(ns_client_t *client, const dns_name_t *name, dns_rdatatype_t qtype, unsigned int options,
                         dns_zone_t **zonep, dns_db_t **dbp, dns_dbversion_t **versionp, bool *is_zonep) {
  REQUIRE(zonep != nullptr && *zonep == nullptr);
  dns_zone_t *zone = nullptr;
  dns_db_t *db = nullptr;
  dns_dbversion_t *version = nullptr;
  // The zone table is asked first, then a database module if it can offer a deeper zone, and the
  // cache only when no zone was found.
  qel_result_t r = query_pinzonedb(client, name, qtype, options, &zone, &db, &version);
  unsigned int zonelabels = 0;
  if (r == QEL_R_SUCCESS || r == DNS_R_PARTIALMATCH) {
    r = QEL_R_SUCCESS;
    // Only a database module's zones, deeper than the table's, need the depth.
    if (client->view->dlz_db != nullptr) zonelabels = dns_name_countlabels(dns_zone_getorigin(zone));
  }
  if (client->view->dlz_db != nullptr && zonelabels < dns_name_countlabels(name)) {
    dns_db_t *tdb = nullptr;
    qel_result_t tr = dns_dlzfindzone(client->view, name, zonelabels, &tdb);
    if (tr == QEL_R_SUCCESS) {
      ns_dbversion_t *dbversion = query_findversion(client, tdb);
      dns_db_detach(&tdb);  // the version record holds it for the request
      if (dbversion == nullptr) return DNS_R_SERVFAIL;
      if ((options & DNS_GETDB_IGNOREACL) == 0) {
        if (!dbversion->acl_checked) {
          // A module's database has no zone object and so no lists of its own; null for both
          // selects the view's.
          dbversion->queryok = query_checkqueryacl(client, name, qtype, options, nullptr, nullptr);
          dbversion->acl_checked = true;
        }
        if (!dbversion->queryok) return DNS_R_REFUSED;
      }
      *zonep = nullptr;
      *dbp = dbversion->db;
      *versionp = dbversion->version;
      *is_zonep = true;
      return QEL_R_SUCCESS;
    }
  }
  if (r == QEL_R_SUCCESS) {
    *zonep = zone;
    *dbp = db;
    *versionp = version;
    *is_zonep = true;
    return QEL_R_SUCCESS;
  }
  // Only a missing zone leads to the cache. A refusal or an unloaded zone is returned as it is, so
  // the cache does not answer for a zone the client was denied.
  if (r == QEL_R_NOTFOUND) {
    r = query_cacheok(client, name, qtype, options);
    if (r == QEL_R_SUCCESS) *dbp = client->view->cache_db;  // the request holds its view
    *versionp = nullptr;
    *is_zonep = false;
  }
  return r;
}

qel_result_t query_getdb(ns_client_t *client, const dns_name_t *name, dns_rdatatype_t qtype, unsigned int options,
                         dns_zone_t **zonep, dns_db_t **dbp, dns_dbversion_t **versionp, bool *is_zonep) {
  REQUIRE(zonep != nullptr && *zonep == nullptr);
  dns_zone_t *zone = nullptr;
  dns_db_t *db = nullptr;
  qel_result_t r = query_pindb(client, name, qtype, options, &zone, &db, versionp, is_zonep);
  // Turns the borrowed pointers into references of the caller's own. zone may be null on success,
  // for the cache or a module's database, and the version stays with the request.
  if (zone != nullptr) dns_zone_attach(zone, zonep);
  if (db != nullptr) dns_db_attach(db, dbp);
  return r;
}

// ---- query start ----

void ns_query_start(ns_client_t *client) {
  dns_message_t *message = client->message;
  ns_query_t *q = &client->query;
  dns_view_t *view = client->view;

  // Kept for the query log, which should show CD and DO as the client sent them even if the view
  // clears them below.
  unsigned int saved_flags = message->flags;
  unsigned int saved_extflags = client->extflags;

  if (ns_g_clienttest && !client_attr(client, NS_CLIENTATTR_TCP)) {
    RUNTIME_CHECK(ns_client_replace(client) == QEL_R_SUCCESS);
  }
  // From here on, ending the request in any way resets the query state through this callback.
  client->next = query_next_callback;

  if (!view->dnssec_enable) {
    message->flags &= ~DNS_MESSAGEFLAG_CD;
    client->extflags &= static_cast<std::uint16_t>(~DNS_MESSAGEEXTFLAG_DO);
    dns_rdataset_t *opt = dns_message_getopt(message);
    // EDNS keeps its extended flags in the TTL field of the OPT record, so DO has to be cleared
    // there as well as in the client's copy.
    if (opt != nullptr) opt->ttl &= ~DNS_MESSAGEEXTFLAG_DO;
  }
  // WANTRECURSION is what the client asked for, RECURSIONOK what it may have. They are kept apart
  // because the first also decides how errors after a partial answer are treated.
  if ((message->flags & DNS_MESSAGEFLAG_RD) != 0) q->attributes |= NS_QUERYATTR_WANTRECURSION;
  if ((client->extflags & DNS_MESSAGEEXTFLAG_DO) != 0) client->attributes |= NS_CLIENTATTR_WANTDNSSEC;
  if (view->minimal_responses) q->attributes |= (NS_QUERYATTR_NOAUTHORITY | NS_QUERYATTR_NOADDITIONAL);
  // Without a usable cache both cache and recursion are off. With one, a client that may not
  // recurse, or did not ask to, loses recursion but can still be answered from cached data.
  if (view->cache_db == nullptr || !view->additional_from_cache) {
    q->attributes &= ~(NS_QUERYATTR_RECURSIONOK | NS_QUERYATTR_CACHEOK);
  } else if (!client_attr(client, NS_CLIENTATTR_RA) || (message->flags & DNS_MESSAGEFLAG_RD) == 0) {
    q->attributes &= ~NS_QUERYATTR_RECURSIONOK;
  }

  qel_result_t r = dns_message_firstname(message, DNS_SECTION_QUESTION);
  if (r != QEL_R_SUCCESS) {
    query_error(client, r, __LINE__);
    return;
  }
  dns_message_currentname(message, DNS_SECTION_QUESTION, &q->qname);
  // qname moves along a CNAME chain; origqname keeps the client's own name for the error log.
  q->origqname = q->qname;
  r = dns_message_nextname(message, DNS_SECTION_QUESTION);
  if (r != QEL_R_NOMORE) {
    if (r == QEL_R_SUCCESS) {
      // Several owner names in one question section.
      query_error(client, DNS_R_FORMERR, __LINE__);
    } else {
      query_error(client, r, __LINE__);
    }
    return;
  }

  if (ns_g_server->log_queries) log_query(client, saved_flags, saved_extflags);

  // One owner name may still carry several questions, for example A and AAAA, which the test for a
  // second name does not notice.
  if (message->counts[DNS_SECTION_QUESTION] > 1) {
    query_error(client, DNS_R_FORMERR, __LINE__);
    return;
  }

  dns_rdataset_t *qset = q->qname->list.head;
  if (qset == nullptr) {
    query_error(client, DNS_R_FORMERR, __LINE__);
    return;
  }
  dns_rdatatype_t qtype = qset->type;
  if (ns_g_server->rcvquerystats != nullptr) dns_rdatatypestats_increment(ns_g_server->rcvquerystats, qtype);

  // Of the meta types only ANY goes on as an ordinary lookup. The others end here: transfers and
  // TKEY have handlers of their own, and the rest are answered with an error.
  if (dns_rdatatype_ismeta(qtype)) {
    switch (qtype) {
      case dns_rdatatype_any:
        break;
      case dns_rdatatype_ixfr:
      case dns_rdatatype_axfr:
        // The transfer code takes the request over from here, so nothing below may touch it.
        ns_xfr_start(client, qtype);
        return;
      case dns_rdatatype_maila:
      case dns_rdatatype_mailb:
        query_error(client, DNS_R_NOTIMP, __LINE__);
        return;
      case dns_rdatatype_tkey:
        r = dns_tkey_processquery(message, ns_g_server->tkeyctx, view->dynamickeys);
        if (r == QEL_R_SUCCESS) {
          query_send(client);
        } else {
          query_error(client, r, __LINE__);
        }
        return;
      default:
        query_error(client, DNS_R_FORMERR, __LINE__);
        return;
    }
  }

  if (qtype == dns_rdatatype_dnskey || qtype == dns_rdatatype_ds) {
    // Answers of these types tend to be large, so they go out without the optional authority and
    // additional records.
    q->attributes |= (NS_QUERYATTR_NOAUTHORITY | NS_QUERYATTR_NOADDITIONAL);
  }
  // An EDNS client that offers no more than 512 bytes over UDP gets a minimal answer too, which
  // makes truncation less likely.
  if (client->opt != nullptr && client->udpsize <= 512u && !client_attr(client, NS_CLIENTATTR_TCP)) {
    q->attributes |= (NS_QUERYATTR_NOAUTHORITY | NS_QUERYATTR_NOADDITIONAL);
  }
  // With CD the client checks signatures itself, so data still waiting for validation may be used
  // and fetches are not validated. RRSIG questions are treated alike. A view without validation
  // only skips it for fetches.
  if ((message->flags & DNS_MESSAGEFLAG_CD) != 0 || qtype == dns_rdatatype_rrsig) {
    q->dboptions |= DNS_DBFIND_PENDINGOK;
    q->fetchoptions |= DNS_FETCHOPT_NOVALIDATE;
  } else if (!view->dnssec_validation) {
    q->fetchoptions |= DNS_FETCHOPT_NOVALIDATE;
  }
  if ((message->flags & DNS_MESSAGEFLAG_CD) != 0) q->attributes &= ~NS_QUERYATTR_SECURE;
  // The request's flags have to be read before dns_message_reply below turns the same message into
  // the response.
  if ((message->flags & DNS_MESSAGEFLAG_AD) != 0) client->attributes |= NS_CLIENTATTR_WANTAD;

  r = dns_message_reply(message, true);
  if (r != QEL_R_SUCCESS) {
    query_next(client, r);
    return;
  }
  if (!ns_g_noaa) message->flags |= DNS_MESSAGEFLAG_AA;
  // AD is set in advance for clients that can make use of it; query_send takes it off again if the
  // answer turns out not to be secure.
  if (client_attr(client, NS_CLIENTATTR_WANTDNSSEC) || client_attr(client, NS_CLIENTATTR_WANTAD)) {
    message->flags |= DNS_MESSAGEFLAG_AD;
  }

  ns_client_t *qclient = nullptr;
  // query_find gets a reference of its own. It is dropped in query_done when the answer goes out,
  // which after a recursion happens in a later call made from query_resume.
  ns_client_attach(client, &qclient);
  (void)query_find(qclient, nullptr, qtype);
}
