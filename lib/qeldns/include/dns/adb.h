// The address database of a view: the addresses of name servers (and of any
// name a caller asks for) with what the resolver learned about each address
// (smoothed round-trip time, EDNS behaviour, lame marks). Names are looked up
// in the view (zones, cache, hints) and, on request, fetched.
//
//   dns_adbfind_t *find = nullptr;
//   dns_adb_createfind(adb, task, done, arg, name, dns_rootname, 0,
//                      DNS_ADBFIND_INET | DNS_ADBFIND_WANTEVENT | DNS_ADBFIND_FETCH,
//                      0, target, 53, &find);
//   for (dns_adbaddr_t *a = find->list.head; a != nullptr; a = a->link.next) ...
//   done() gets one DNS_EVENT_ADBMOREADDRESSES / _ADBNOMOREADDRESSES event when
//   the find could not complete at once; dns_adb_destroyfind(&find) after it.
#pragma once

#include <dns/name.h>
#include <dns/types.h>
#include <qel/event.h>
#include <qel/mem.h>
#include <qel/sockaddr.h>
#include <qel/stdtime.h>

#include <cstdint>
#include <cstdio>

struct dns_adb;
using dns_adb_t = struct dns_adb;
struct dns_adbfind;
using dns_adbfind_t = struct dns_adbfind;
struct dns_adbaddr;
using dns_adbaddr_t = struct dns_adbaddr;
struct dns_adbentry;
using dns_adbentry_t = struct dns_adbentry;
struct dns_view;
using dns_view_t = struct dns_view;
struct qel_task;
using qel_task_t = struct qel_task;
struct qel_taskmgr;
using qel_taskmgr_t = struct qel_taskmgr;
struct qel_timermgr;
using qel_timermgr_t = struct qel_timermgr;

#define DNS_ADBFIND_MAGIC QEL_MAGIC('a', 'd', 'b', 'H')
#define DNS_ADBFIND_VALID(f) QEL_MAGIC_VALID(f, DNS_ADBFIND_MAGIC)

// Options of dns_adb_createfind.
#define DNS_ADBFIND_INET 0x00000001u        // IPv4 addresses wanted
#define DNS_ADBFIND_INET6 0x00000002u       // IPv6 addresses wanted
#define DNS_ADBFIND_ADDRESSMASK 0x00000003u
#define DNS_ADBFIND_RETURNLAME 0x00000004u  // lame addresses too
#define DNS_ADBFIND_WANTEVENT 0x00000008u   // one event when the find could not complete at once
#define DNS_ADBFIND_FETCH 0x00000100u       // fetch the wanted families that are not known

// The one event of a find (its ev_sender is the find).
#define DNS_EVENT_ADBMOREADDRESSES (QEL_EVENTCLASS(4) + 8)     // 0x40008: a family got addresses, another is pending
#define DNS_EVENT_ADBNOMOREADDRESSES (QEL_EVENTCLASS(4) + 9)   // 0x40009: nothing more will come
#define DNS_EVENT_ADBCANCELED (QEL_EVENTCLASS(4) + 10)         // 0x4000A: dns_adb_cancelfind

// Flags of an address.
#define DNS_ADBADDR_LAME 0x0001u      // lame for the zone the find was made for
#define DNS_ADBADDR_NOEDNS 0x0002u    // answered only without EDNS lately
#define DNS_ADBADDR_EDNS512 0x0004u   // needs a small advertised size

// One address of a find: a copy of the address entry's state when the find
// was made, and the entry itself for dns_adb_note*.
struct dns_adbaddr {
  qel_sockaddr_t sockaddr;  // with the find's port
  unsigned int srtt;        // smoothed round-trip time, microseconds
  unsigned int flags;       // DNS_ADBADDR_*
  dns_adbentry_t *entry;    // the shared entry (held by the find)
  struct {
    dns_adbaddr_t *prev;
    dns_adbaddr_t *next;
  } link;
};

struct dns_adbfind {
  unsigned int magic;
  unsigned int options;         // DNS_ADBFIND_WANTEVENT cleared when nothing is pending
  unsigned int query_pending;   // DNS_ADBFIND_INET / _INET6 while that family is being fetched
  unsigned int pending_at_start;  // query_pending as the find was created; never changes after
  unsigned int partial_result;  // families that gave addresses
  qel_result_t result_v4;       // what the IPv4 look-up found (QEL_R_SUCCESS, DNS_R_NXDOMAIN, ...)
  qel_result_t result_v6;
  struct {
    dns_adbaddr_t *head;  // in smoothed round-trip order
    dns_adbaddr_t *tail;
  } list;
  void *priv;  // the database's own state
};

// A database for the view (weakly attached), with its own task. The view's
// resolver (when it has one) makes the fetches of DNS_ADBFIND_FETCH.
[[nodiscard]] qel_result_t dns_adb_create(qel_mem_t *mctx, dns_view_t *view, qel_timermgr_t *timermgr,
                                          qel_taskmgr_t *taskmgr, dns_adb_t **adbp);
void dns_adb_attach(dns_adb_t *adb, dns_adb_t **adbp);
void dns_adb_detach(dns_adb_t **adbp);
// Cancels every find (each with its promised event) and the fetches under way;
// later finds fail with QEL_R_SHUTTINGDOWN.
void dns_adb_shutdown(dns_adb_t *adb);

// The addresses of name (families and behaviour by options, port for every
// socket address). zone (null: none) is the zone the addresses serve, for the
// lame marks; qtype is kept for callers that pass it (0). now 0 means the
// current time. When name is an alias (CNAME or DNAME) the result is
// DNS_R_ALIAS and target (may be the same object as name) gets the alias's
// target. With DNS_ADBFIND_WANTEVENT and something pending, one event comes
// to task with action and arg, and the option stays set; otherwise it is
// cleared and no event comes. A name known not to exist: success, no
// addresses, nothing pending. Failures: QEL_R_NOMEMORY, QEL_R_SHUTTINGDOWN.
[[nodiscard]] qel_result_t dns_adb_createfind(dns_adb_t *adb, qel_task_t *task, qel_taskaction_t action, void *arg,
                                              const dns_name_t *name, const dns_name_t *zone, dns_rdatatype_t qtype,
                                              unsigned int options, qel_stdtime_t now, dns_name_t *target,
                                              in_port_t port, dns_adbfind_t **findp);
// Sends DNS_EVENT_ADBCANCELED when an event is still promised; nothing when it
// was sent already, never promised, or the find was cancelled before.
void dns_adb_cancelfind(dns_adbfind_t *find);
// After the find's event came, or when none was promised.
void dns_adb_destroyfind(dns_adbfind_t **findp);

// A find of the database's own for one socket address (forwarders, alternates,
// peers the resolver is told of): its entry, attached to the returned address.
[[nodiscard]] qel_result_t dns_adb_findaddrinfo(dns_adb_t *adb, const qel_sockaddr_t *sa, dns_adbaddr_t **addrp);
void dns_adb_freeaddrinfo(dns_adb_t *adb, dns_adbaddr_t **addrp);

// What the resolver learns of an address (times in microseconds). A reply:
// SRTT = 0.7 SRTT + 0.3 rtt. A time-out: SRTT grows by the try's time-out,
// up to 10 s. Passed over in a choice: SRTT shrinks by 2 %, so that a server
// once slow gets another turn.
void dns_adb_noteresponse(dns_adb_t *adb, dns_adbaddr_t *addr, unsigned int rtt);
void dns_adb_notetimeout(dns_adb_t *adb, dns_adbaddr_t *addr, unsigned int timeout);
void dns_adb_agesrtt(dns_adb_t *adb, dns_adbaddr_t *addr);
// Lame for zone until expire (seconds since the epoch).
[[nodiscard]] qel_result_t dns_adb_notelame(dns_adb_t *adb, dns_adbaddr_t *addr, const dns_name_t *zone,
                                            qel_stdtime_t expire);
bool dns_adb_islame(dns_adb_t *adb, dns_adbaddr_t *addr, const dns_name_t *zone, qel_stdtime_t now);
// The address answered without EDNS after failing with it (noedns true), for
// the given number of seconds; or it answered with EDNS again (false).
void dns_adb_noteedns(dns_adb_t *adb, dns_adbaddr_t *addr, bool noedns, qel_stdtime_t until);

// Bytes the database may hold (0: no limit).
void dns_adb_setadbsize(dns_adb_t *adb, std::size_t size);
// Forget every name and every address no find holds (a cache flush).
void dns_adb_flush(dns_adb_t *adb);
// Forget one name.
void dns_adb_flushname(dns_adb_t *adb, const dns_name_t *name);

// ";\n; Address database dump\n;\n", then "; NAME [v4 ...] [v6 ...]" per name
// and ";\tADDRESS srtt N ms[ edns off N s][ lame ZONE N s]" per address.
void dns_adb_dump(dns_adb_t *adb, FILE *f);
