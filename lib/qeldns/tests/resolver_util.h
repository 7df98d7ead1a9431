// A scripted authority for the resolver tests: a query transport that hands
// each query to a handler per server address (no sockets), replies built
// from record texts, and a view with a cache, hints and counters.
#pragma once

#include "../src/resolver_p.h"
#include "dbtest_util.h"
#include "../../qel/tests/task_util.h"

#include <dns/adb.h>
#include <dns/cache.h>
#include <dns/message.h>
#include <dns/rdatatype.h>
#include <dns/resolver.h>
#include <dns/result.h>
#include <dns/rootns.h>
#include <dns/view.h>
#include <qel/buffer.h>
#include <qel/stats.h>
#include <qel/task.h>
#include <qel/taskmgr.h>
#include <qel/time.h>
#include <qel/timer.h>

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace restest {

using bytes = std::vector<unsigned char>;

// What a server was asked.
struct query {
  // Address text as qel_netaddr_format writes it, without a port; the same string is the key into
  // authority::servers, so handlers must be registered under that spelling.
  std::string server;  // "127.0.0.2"
  std::string name;    // "www.a.test."
  std::uint16_t type = 0;
  // Taken from the query's own bytes, so reply::wire can echo it; the default reply thus matches
  // the question it answers.
  std::uint16_t id = 0;
  bool rd = false;
  bool cd = false;
  bool tcp = false;
  bool edns = false;
  bool dobit = false;
  // Stays 0 when the query carries no OPT record, so check edns before reading anything into it.
  std::uint16_t udpsize = 0;
};

// Network byte order, high byte first: 1232 (0x04d0) goes out as 04 d0. Bits above the low 16 are
// dropped silently.
inline void put16(bytes &b, unsigned int v) {
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}
inline void put32(bytes &b, std::uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xffff);
}

// Appends the name in wire form, as length-prefixed labels ending in the root label.
inline void putname(bytes &b, const std::string &text) {
  dbtest::tname n(text);
  qel_region_t r;
  dns_name_toregion(n.n, &r);
  b.insert(b.end(), r.base, r.base + r.length);
}

// "owner ttl TYPE data" as wire (no compression).
inline void putrr(bytes &b, const std::string &line) {
  std::istringstream in(line);
  std::string owner, ttl, type;
  in >> owner >> ttl >> type;
  // The rest of the line is the record data, so data with several fields, such as an SOA, keeps
  // its inner blanks.
  std::string data;
  std::getline(in, data);
  dns_rdatatype_t t = 0;
  qel_textregion_t tr{const_cast<char *>(type.c_str()), static_cast<unsigned int>(type.size())};
  EXPECT_EQ(dns_rdatatype_fromtext(&t, &tr), QEL_R_SUCCESS) << type;
  // Holds the converted record data, which caps a single record at 4096 bytes of data; rd points
  // into this buffer until it is copied below.
  unsigned char buf[4096];
  qel_buffer_t tb;
  qel_buffer_init(&tb, buf, sizeof(buf));
  dns_rdata_t rd = DNS_RDATA_INIT;
  // Names in the data are completed with the root, and the text is converted before anything is
  // appended because the length field has to precede the data.
  EXPECT_EQ(dns_rdata_fromstring(&rd, 1, t, data.c_str(), dns_rootname, 0, nullptr, &tb), QEL_R_SUCCESS) << line;
  putname(b, owner);
  put16(b, t);
  put16(b, 1);
  put32(b, static_cast<std::uint32_t>(std::stoul(ttl)));
  put16(b, rd.length);
  b.insert(b.end(), rd.data, rd.data + rd.length);
}

struct reply {
  // May exceed 15: the low four bits go into the header and the rest into the OPT record, so an
  // extended code such as 16 needs edns on both sides.
  unsigned int rcode = 0;
  bool aa = true;
  bool tc = false;
  // Record texts in the form putrr reads, "owner ttl TYPE data", written out in the order given.
  std::vector<std::string> answer, authority, additional;
  bool edns = true;           // an OPT when the query had one
  std::string qname;          // overrides the question (forgeries)
  // Negative means that the query's own type is echoed; the same convention holds for id.
  int qtype = -1;
  int id = -1;                // overrides the id
  bool garbage = false;       // bytes that do not parse
  // Builds the reply bytes from the script and the query being answered: header, one question, the
  // three sections in order, then the OPT. The counts are written before the records, so they must
  // be worked out from the lists in advance.
  bytes wire(const query &q) const {
    bytes b;
    if (garbage) {
      // Keeps the right id and the response bit but stops after 8 bytes, short of the 12-byte DNS
      // header, so it can be matched to the query and still fails to parse.
      b = {static_cast<unsigned char>(q.id >> 8), static_cast<unsigned char>(q.id), 0x80, 0, 0, 1, 0, 9};
      return b;
    }
    put16(b, id >= 0 ? static_cast<unsigned int>(id) : q.id);
    // Response bit, then AA, TC and the query's RD echoed back. With the defaults, a query with RD
    // set gives 0x8500; with RD clear and rcode 3 it gives 0x8403.
    unsigned int flags = 0x8000 | (aa ? 0x0400 : 0) | (tc ? 0x0200 : 0) | (q.rd ? 0x0100 : 0) | (rcode & 0xf);
    put16(b, flags);
    // An OPT goes out just when the query had one and the script allows it; clearing edns plays a
    // server that ignores EDNS.
    bool opt = edns && q.edns;
    put16(b, 1);
    put16(b, static_cast<unsigned int>(answer.size()));
    put16(b, static_cast<unsigned int>(authority.size()));
    // The OPT is counted as an additional record: one glue address plus the OPT gives 2. A wrong
    // count here would make the whole reply unparsable.
    put16(b, static_cast<unsigned int>(additional.size() + (opt ? 1 : 0)));
    putname(b, qname.empty() ? q.name : qname);
    put16(b, qtype >= 0 ? static_cast<unsigned int>(qtype) : q.type);
    put16(b, 1);
    for (const auto &l : answer) putrr(b, l);
    for (const auto &l : authority) putrr(b, l);
    for (const auto &l : additional) putrr(b, l);
    if (opt) {
      // The OPT record reuses the ordinary record layout: a root owner (a single zero byte), type
      // 41, and the UDP payload size in the class field.
      b.push_back(0);
      put16(b, 41);
      put16(b, 1232);
      // The top byte of the TTL field carries the upper bits of the RCODE. For 16 the header holds
      // 0 and this holds 1, giving 0x01000000; for codes up to 15 it is 0.
      put32(b, (rcode >> 4) << 24);
      put16(b, 0);
    }
    return b;
  }
};

// Replies (possibly several, possibly none) to one query.
using handler = std::function<std::vector<reply>(const query &)>;

// Reads back what the resolver put on the wire, so that handlers and tests look at fields, not
// bytes. Failures are reported with EXPECT and do not stop the function.
inline query parse_query(qel_mem_t *mctx, const std::string &server, bool tcp, const qel_region_t *r) {
  query q;
  q.server = server;
  q.tcp = tcp;
  dns_message_t *m = nullptr;
  EXPECT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &m), QEL_R_SUCCESS);
  qel_buffer_t b;
  qel_buffer_init(&b, r->base, r->length);
  // Initialising the buffer marks no bytes as used; this makes the whole region readable to the
  // parser.
  qel_buffer_add(&b, r->length);
  EXPECT_EQ(dns_message_parse(m, &b, 0), QEL_R_SUCCESS);
  q.id = m->id;
  q.rd = (m->flags & DNS_MESSAGEFLAG_RD) != 0;
  q.cd = (m->flags & DNS_MESSAGEFLAG_CD) != 0;
  // Without a question the name stays empty and the type 0.
  if (dns_message_firstname(m, DNS_SECTION_QUESTION) == QEL_R_SUCCESS) {
    dns_name_t *n = nullptr;
    dns_message_currentname(m, DNS_SECTION_QUESTION, &n);
    char text[DNS_NAME_FORMATSIZE];
    dns_name_format(n, text, sizeof(text));
    // The formatted name has no final dot, so one is added to match the absolute names used in
    // scripts; the root is already "." and must not become "..".
    q.name = std::string(text) + (std::string(text) == "." ? "" : ".");
    q.type = n->list.head->type;
  }
  dns_rdataset_t *opt = dns_message_getopt(m);
  if (opt != nullptr) {
    q.edns = true;
    // OPT keeps the sender's UDP size in the class field and the DO bit as 0x8000 of the TTL
    // field.
    q.udpsize = opt->rdclass;
    q.dobit = (opt->ttl & 0x8000) != 0;
  }
  dns_message_destroy(&m);
  return q;
}

// The transport double. Thread-safe: fetch tasks run on the task manager's workers.
struct authority {
  struct entry {
    authority *auth;
    std::string server;
    qel_sockaddr_t dest;
    bool tcp;
    // A reference of the entry's own, taken in addquery and dropped in removequery, so the task
    // outlives the events sent to it.
    qel_task_t *task = nullptr;
    qel_taskaction_t action;
    void *arg;
    dns_messageid_t id;
    // Replies in wire form that wait their turn; deliver takes them from the front one at a time.
    std::deque<bytes> pending;
    // The event sent to the task and not yet given back through waitnext or removequery. While it
    // is set, nothing more is delivered for this query.
    qel_event_t *inflight = nullptr;
  };
  // Set by the fixture before any query is made; delivery events are allocated from it and queries
  // are parsed with it.
  qel_mem_t *mctx = nullptr;
  // Guards the handler table, the log and the counters, as well as the pending and inflight fields
  // of each entry.
  std::mutex lock;
  std::map<std::string, handler> servers;
  std::vector<query> log;
  unsigned int seq = 0;
  unsigned int open = 0;  // queries added and not yet removed

  // Installs or replaces the handler for an address. An address without a handler acts as a silent
  // server: its queries are logged but get no reply.
  void set(const std::string &addr, handler h) {
    std::lock_guard<std::mutex> g(lock);
    servers[addr] = std::move(h);
  }
  // Returns a copy, so the caller can walk it while workers go on logging.
  std::vector<query> asked() {
    std::lock_guard<std::mutex> g(lock);
    return log;
  }
  std::vector<query> asked(const std::string &server) {
    std::lock_guard<std::mutex> g(lock);
    std::vector<query> out;
    for (auto &q : log)
      if (q.server == server) out.push_back(q);
    return out;
  }
  void clearlog() {
    std::lock_guard<std::mutex> g(lock);
    log.clear();
  }

  // Under lock.
  void deliver(entry *e) {
    // One event at a time per query: send and waitnext both call this, and whichever finds the
    // line busy or the queue empty does nothing.
    if (e->inflight != nullptr || e->pending.empty()) return;
    bytes w = std::move(e->pending.front());
    e->pending.pop_front();
    // The reply bytes live in the same allocation, right behind the event structure, so freeing
    // the event frees them too.
    auto *ev = reinterpret_cast<dns_dispatchevent_t *>(qel_event_allocate(
        mctx, e, DNS_EVENT_DISPATCH, e->action, e->arg, sizeof(dns_dispatchevent_t) + w.size()));
    auto *data = reinterpret_cast<unsigned char *>(ev + 1);
    std::copy(w.begin(), w.end(), data);
    ev->result = QEL_R_SUCCESS;
    qel_buffer_init(&ev->buffer, data, static_cast<unsigned int>(w.size()));
    // Marks the copied bytes as used, so that the receiver sees a filled buffer.
    qel_buffer_add(&ev->buffer, static_cast<unsigned int>(w.size()));
    // The reply appears to come from the address the query was sent to.
    ev->addr = e->dest;
    ev->id = e->id;
    ev->attributes = 0;
    // Recorded before the send, since a worker may pick the event up at once; removequery needs it
    // to purge an event nobody has taken.
    e->inflight = &ev->ev;
    qel_event_t *p = &ev->ev;
    qel_task_send(e->task, &p);
  }

  // Claims both IPv4 and IPv6, so server addresses of either family can be scripted.
  static unsigned int families(void *, dns_resolver_t *) { return DNS_ADBFIND_INET | DNS_ADBFIND_INET6; }
  static qel_result_t addquery(void *arg, dns_resolver_t *, bool tcp, const qel_sockaddr_t *,
                               const qel_sockaddr_t *dest, qel_task_t *task, qel_taskaction_t action, void *evarg,
                               dns_messageid_t *idp, void **entryp) {
    auto *a = static_cast<authority *>(arg);
    // Owned by the resolver through *entryp until removequery deletes it.
    auto *e = new entry();
    e->auth = a;
    qel_netaddr_t na;
    qel_netaddr_fromsockaddr(&na, dest);
    char text[64];
    qel_netaddr_format(&na, text, sizeof(text));
    e->server = text;
    e->dest = *dest;
    e->tcp = tcp;
    qel_task_attach(task, &e->task);
    e->action = action;
    e->arg = evarg;
    {
      std::lock_guard<std::mutex> g(a->lock);
      // Ids are handed out in sequence, the first being 0x1001, so runs are repeatable. The cast
      // keeps 16 bits.
      e->id = static_cast<dns_messageid_t>(0x1000 + ++a->seq);
      ++a->open;
    }
    *idp = e->id;
    *entryp = e;
    return QEL_R_SUCCESS;
  }
  static qel_result_t send(void *arg, void *ep, const qel_region_t *region) {
    auto *a = static_cast<authority *>(arg);
    auto *e = static_cast<entry *>(ep);
    query q = parse_query(a->mctx, e->server, e->tcp, region);
    // The handler is copied out under the lock and run without it, so it may itself call set() or
    // asked(), which take the same non-recursive mutex.
    handler h;
    {
      std::lock_guard<std::mutex> g(a->lock);
      // Logged before the handler runs and whether or not one exists, so queries to silent servers
      // show up in asked() too.
      a->log.push_back(q);
      auto it = a->servers.find(e->server);
      if (it != a->servers.end()) h = it->second;
    }
    std::vector<reply> replies;
    if (h) replies = h(q);
    std::lock_guard<std::mutex> g(a->lock);
    // The handler may return several replies, such as a forgery followed by the genuine answer;
    // they are queued in order and the resolver asks for the next through waitnext.
    for (auto &r : replies) e->pending.push_back(r.wire(q));
    a->deliver(e);
    return QEL_R_SUCCESS;
  }
  // The resolver is done with one reply and wants another. The old event is given back first, then
  // the next pending reply, if there is one, goes out.
  static void waitnext(void *arg, void *ep, dns_dispatchevent_t **eventp) {
    auto *a = static_cast<authority *>(arg);
    auto *e = static_cast<entry *>(ep);
    qel_event_t *ev = &(*eventp)->ev;
    *eventp = nullptr;
    qel_event_free(&ev);
    std::lock_guard<std::mutex> g(a->lock);
    // Must be cleared before deliver, which otherwise returns at once and leaves the remaining
    // replies stuck.
    e->inflight = nullptr;
    a->deliver(e);
  }
  // Ends a query and frees its entry. The caller may hand back the event it is working on; replies
  // still pending are dropped with the entry.
  static void removequery(void *arg, void **ep, dns_dispatchevent_t **eventp) {
    auto *a = static_cast<authority *>(arg);
    auto *e = static_cast<entry *>(*ep);
    *ep = nullptr;
    std::lock_guard<std::mutex> g(a->lock);
    if (eventp != nullptr && *eventp != nullptr) {
      qel_event_t *ev = &(*eventp)->ev;
      *eventp = nullptr;
      // Once the event is freed here, inflight must not point at it, or the purge below would work
      // on freed memory.
      if (ev == e->inflight) e->inflight = nullptr;
      qel_event_free(&ev);
    }
    // An event was sent but not handed back, so it is taken off the task's queue before the entry
    // it names as sender is deleted.
    if (e->inflight != nullptr) qel_task_purgeevent(e->task, e->inflight);
    qel_task_detach(&e->task);
    delete e;
    // settle() waits for this to reach 0, so it is lowered after the entry is gone.
    --a->open;
  }
};

// Filled by position, so the order must follow the members of res_querymethods.
inline const res_querymethods authority_methods = {authority::families, authority::addquery, authority::send, authority::waitnext,
                                                   authority::removequery};

// One completion, waited for.
struct waiter {
  std::mutex lock;
  std::condition_variable cv;
  // Completions since construction or the last clear(); wait() compares against this total, so it
  // does not count afresh on each call.
  int count = 0;
  qel_result_t result = QEL_R_UNSET;
  dns_fetch_t *fetch = nullptr;
  // Handed to the resolver by fixture::fetch, so the waiter must stay in place until the fetch has
  // completed.
  dns_rdataset_t rdataset, sigrdataset;
  std::string found;
  bool hadnode = false;
  waiter() {
    dns_rdataset_init(&rdataset);
    dns_rdataset_init(&sigrdataset);
  }
  ~waiter() { clear(); }
  // Makes the waiter ready for another fetch by releasing the sets and the fetch handle. Until
  // this runs, the handle counts as held for fixture::settle.
  void clear() {
    if (dns_rdataset_isassociated(&rdataset)) dns_rdataset_disassociate(&rdataset);
    if (dns_rdataset_isassociated(&sigrdataset)) dns_rdataset_disassociate(&sigrdataset);
    if (fetch != nullptr) dns_resolver_destroyfetch(&fetch);
    count = 0;
    result = QEL_R_UNSET;
  }
  // Runs on a task manager worker. It copies what tests look at, then releases the references that
  // came with the event.
  static void done(qel_task_t *, qel_event_t *event) {
    auto *fev = reinterpret_cast<dns_fetchevent_t *>(event);
    auto *w = static_cast<waiter *>(event->ev_arg);
    std::lock_guard<std::mutex> g(w->lock);
    w->result = fev->result;
    w->hadnode = fev->node != nullptr;
    // The node belongs to the database, so it is released while the database reference is still
    // held.
    if (fev->node != nullptr) dns_db_detachnode(fev->db, &fev->node);
    if (fev->db != nullptr) dns_db_detach(&fev->db);
    w->found = dbtest::text(dns_fixedname_name(&fev->foundname));
    ++w->count;
    qel_event_free(&event);
    w->cv.notify_all();
  }
  bool wait(int n = 1, int ms = 15000) {
    std::unique_lock<std::mutex> g(lock);
    // The condition is tested before sleeping, so a completion that came before the call is not
    // missed. Returns false if the count is still short after the time limit.
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return count >= n; });
  }
  // The first datum of the bound set, as text.
  std::string first() {
    if (!dns_rdataset_isassociated(&rdataset) || dns_rdataset_first(&rdataset) != QEL_R_SUCCESS) return "";
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(&rdataset, &rd);
    char buf[1024];
    qel_buffer_t b;
    qel_buffer_init(&b, buf, sizeof(buf));
    if (dns_rdata_totext(&rd, nullptr, &b) != QEL_R_SUCCESS) return "";
    return std::string(buf, qel_buffer_usedlength(&b));
  }
};

inline qel_sockaddr_t sa(const char *addr, in_port_t port = 53) {
  qel_sockaddr_t s;
  EXPECT_EQ(qel_sockaddr_fromtext(&s, addr, port), QEL_R_SUCCESS);
  return s;
}

// A view with a cache, root hints naming 127.0.0.2 and the scripted authority.
struct fixture : ::testing::Test {
  qel_mem_t *mctx = nullptr;
  qel_taskmgr_t *taskmgr = nullptr;
  qel_timermgr_t *timermgr = nullptr;
  qel_task_t *task = nullptr;
  dns_view_t *view = nullptr;
  dns_cache_t *cache = nullptr;
  authority auth;
  std::string hintfile;
  // Timers on a clock that stands still: no try times out however slowly a
  // loaded machine runs the scripted authority (for tests with no silent server).
  bool still_clock = false;
  unsigned int resolver_refs = 0;  // the resolver's references with no fetch

  void SetUp() override {
    ASSERT_EQ(qel_mem_create(0, 0, &mctx), QEL_R_SUCCESS);
    auth.mctx = mctx;
    ASSERT_EQ(qel_taskmgr_create(mctx, 4, 0, &taskmgr), QEL_R_SUCCESS);
    // Read during SetUp, so a test class has to set it earlier, for instance in its constructor.
    if (still_clock) {
      qel_time_t start;
      ASSERT_EQ(qel_time_now(&start), QEL_R_SUCCESS);
      ASSERT_EQ(qel_timermgr_createvirtual(mctx, &start, &timermgr), QEL_R_SUCCESS);
    } else {
      ASSERT_EQ(qel_timermgr_create(mctx, &timermgr), QEL_R_SUCCESS);
    }
    ASSERT_EQ(qel_task_create(taskmgr, 0, &task), QEL_R_SUCCESS);
    ASSERT_EQ(dns_view_create(mctx, 1, "test", &view), QEL_R_SUCCESS);
    ASSERT_EQ(dns_cache_create3(mctx, mctx, taskmgr, timermgr, 1, "test", "rbt", 0, nullptr, &cache), QEL_R_SUCCESS);
    dns_view_setcache(view, cache);
    view->max_cache_ttl = 7 * 86400;
    view->max_ncache_ttl = 3 * 3600;
    ASSERT_EQ(qel_stats_create(mctx, &view->resolver_stats, dns_resstatscounter_max), QEL_R_SUCCESS);
    char tmpl[] = "/tmp/reshintsXXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    // mkstemp was needed just to reserve a unique name; the hints are written through a stream
    // below.
    close(fd);
    hintfile = tmpl;
    std::ofstream(hintfile) << ". 3600000 NS a.root.test.\na.root.test. 3600000 A 127.0.0.2\n";
    // An ASSERT inside a helper leaves the helper alone, so this macro is needed to stop SetUp
    // too.
    ASSERT_NO_FATAL_FAILURE(giveresolver(view));
    dns_resolver_settimeout(dns_view_resolver(view), 3);
    // Read before any fetch exists, which makes it the baseline that settle() compares with.
    resolver_refs = dns_view_resolver(view)->refs.load();
  }
  // The fixture's root hints and a resolver for `v`, querying through `auth`.
  void giveresolver(dns_view_t *v) {
    // Reads the hint file again on each call, which is why the file is kept until TearDown.
    dns_db_t *hints = nullptr;
    ASSERT_EQ(dns_rootns_create(mctx, 1, hintfile.c_str(), &hints), QEL_R_SUCCESS);
    dns_view_sethints(v, hints);
    dns_db_detach(&hints);
    ASSERT_EQ(dns_view_createresolver(v, taskmgr, 3, 1, nullptr, timermgr, 0, nullptr, nullptr, nullptr),
              QEL_R_SUCCESS);
    // Has to happen before the first fetch: the resolver was created without sockets or
    // dispatchers, and this routes its queries to the script.
    res_setquerymethods(dns_view_resolver(v), &authority_methods, &auth);
  }
  void TearDown() override {
    // SetUp can stop halfway, hence the null checks. The memory context goes last because the
    // other objects were allocated from it.
    if (view != nullptr) dns_view_detach(&view);
    if (cache != nullptr) dns_cache_detach(&cache);
    if (task != nullptr) qel_task_detach(&task);
    if (taskmgr != nullptr) qel_taskmgr_destroy(&taskmgr);
    if (timermgr != nullptr) qel_timermgr_destroy(&timermgr);
    std::remove(hintfile.c_str());
    if (mctx != nullptr) qel_mem_destroy(&mctx);
  }

  // Starts a fetch whose completion goes to waiter::done on the fixture's task. The waiter must be
  // fresh or cleared, since its sets and fetch handle are filled in here.
  qel_result_t fetch(waiter &w, const char *name, dns_rdatatype_t type, unsigned int options = 0,
                     const qel_sockaddr_t *client = nullptr, dns_messageid_t id = 0) {
    dbtest::tname n(name);
    return dns_resolver_createfetch2(dns_view_resolver(view), n.n, type, nullptr, nullptr, nullptr, client, id, options,
                                     task, waiter::done, &w, &w.rdataset, &w.sigrdataset, &w.fetch);
  }
  // Fetch and wait; the result.
  qel_result_t resolve(waiter &w, const char *name, dns_rdatatype_t type, unsigned int options = 0) {
    qel_result_t r = fetch(w, name, type, options);
    // A fetch that could not be started sends no completion, so waiting would just run into the
    // time limit.
    if (r != QEL_R_SUCCESS) return r;
    EXPECT_TRUE(w.wait());
    return w.result;
  }
  std::uint64_t counter(dns_resstatscounter_t c) { return qel_stats_get(view->resolver_stats, c); }
  // Wait until every fetch has ended and is gone, but the `held` ones the test
  // still holds, and every query sent was taken back: the address database's
  // own fetches for server addresses go on after the fetch that started them
  // has completed, and hold what they found until they are freed.
  void settle(unsigned int held = 0) {
    ASSERT_TRUE(qeltest::eventually([&] {
      // Both conditions must hold in the same poll: no extra resolver references, and no query
      // still open at the transport.
      if (dns_view_resolver(view)->refs.load() != resolver_refs + held) return false;
      std::lock_guard<std::mutex> g(auth.lock);
      return auth.open == 0;
    })) << "fetches still running";
  }
  // The cache's answer for (name, type): the find result.
  qel_result_t cached(const char *name, dns_rdatatype_t type, dns_ttl_t *ttl = nullptr) {
    dns_db_t *db = nullptr;
    dns_cache_attachdb(cache, &db);
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    dbtest::tname n(name);
    qel_result_t r = dns_db_find(db, n.n, nullptr, type, 0, 0, nullptr, nullptr, &set, nullptr);
    // *ttl is left untouched when the lookup binds no set, so callers should give it a starting
    // value.
    if (ttl != nullptr && dns_rdataset_isassociated(&set)) *ttl = set.ttl;
    if (dns_rdataset_isassociated(&set)) dns_rdataset_disassociate(&set);
    dns_db_detach(&db);
    return r;
  }
  std::string adbdump() {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    dns_adb_dump(dns_view_adb(view), f);
    // Closing the stream flushes it and settles buf and len, so the string is built afterwards;
    // the buffer then has to be released with free.
    std::fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
  }
};

// The hierarchy most tests use: the root on .2, test. on .3, a.test. and b.test. on .4.
inline reply referral(const std::string &zone, const std::string &ns, const std::string &addr) {
  reply r;
  r.aa = false;
  r.authority = {zone + " 86400 NS " + ns};
  r.additional = {ns + " 86400 A " + addr};
  return r;
}

}  // namespace restest
