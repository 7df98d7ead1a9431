// The dispatchers' shared internals: the dispatcher, its query entries and
// the entry table a dispatcher shares with its duplicates.
#pragma once

#include <dns/dispatch.h>
#include <dns/tcpmsg.h>
#include <qel/magic.h>
#include <qel/socket.h>
#include <qel/thread_annotations.h>

#include <atomic>
#include <memory>
#include <vector>

#define DISPATCH_MAGIC QEL_MAGIC('D', 'i', 's', 'p')
#define DISPATCH_VALID(d) QEL_MAGIC_VALID(d, DISPATCH_MAGIC)
#define DISPENTRY_MAGIC QEL_MAGIC('D', 'E', 'n', 't')
#define DISPENTRY_VALID(e) QEL_MAGIC_VALID(e, DISPENTRY_MAGIC)

constexpr unsigned int kDispShards = 64;
// At most this many sending descriptors and entry caches, however many workers.
constexpr unsigned int kDispSlots = 32;

// One shard of a group's entry table: the entries whose ids fall in it, under
// its own lock, so that queries of several workers (adding, removing, and the
// reader matching replies) seldom wait for each other. Its entries hang in
// chains by id through their idnext (a power of two of chains), so adding
// and removing one allocates nothing.
struct dispshard {
  qel::mutex lock;
  std::vector<dns_dispentry_t *> chains QEL_GUARDED_BY(lock);
  // Two cache lines a shard: the group comes from the heap, at no line's
  // start, and neighbouring shards (whose ids any worker draws) then share none.
  unsigned char pad[128 - sizeof(qel::mutex) - sizeof(std::vector<dns_dispentry_t *>)];
  dns_dispentry_t *&chain(dns_messageid_t id) QEL_REQUIRES(lock) {
    return chains[(id / kDispShards) & (chains.size() - 1)];
  }
};

// What a dispatcher and its duplicates share. Its lock guards the
// dispatchers' reading (and TCP) state; the entries waiting on the group's
// sockets (or a TCP connection) are in the shards by id. Lock order: the
// group's, then a shard's, then an entry's. On a UDP query's way nothing slow
// (a system call, an event posted) happens under a shard's lock, and the
// group's is not taken at all.
struct dispgroup {
  static constexpr unsigned int kShards = kDispShards;
  qel::mutex lock;
  dispshard shards[kShards];
  unsigned int refs QEL_GUARDED_BY(lock) = 1;  // dispatchers of the group
  std::atomic<unsigned int> nentries{0};   // outstanding entries, per-query ones too
  std::atomic<unsigned int> nbuffers{0};   // replies held in events
  unsigned int maxrequests = 0;
  unsigned int maxbuffers = 0;

  dispshard &shard(dns_messageid_t id) { return shards[id % kShards]; }
};

// Replies waiting behind an entry's outstanding one, in order, chained
// through their events' ev_next (unused until an event is sent): an entry
// costs no allocation for them.
struct heldreplies {
  dns_dispatchevent_t *head = nullptr, *tail = nullptr;
  void push_back(dns_dispatchevent_t *ev) {
    ev->ev.ev_next = nullptr;
    if (tail == nullptr)
      head = ev;
    else
      tail->ev.ev_next = &ev->ev;
    tail = ev;
  }
  dns_dispatchevent_t *pop_front() {
    dns_dispatchevent_t *ev = head;
    if (ev == nullptr) return nullptr;
    head = reinterpret_cast<dns_dispatchevent_t *>(ev->ev.ev_next);
    if (head == nullptr) tail = nullptr;
    ev->ev.ev_next = nullptr;
    return ev;
  }
};

struct dns_dispentry {
  unsigned int magic = 0;
  // Set before the entry is published, then only read:
  dns_dispatch_t *disp = nullptr;  // referenced
  qel_sockaddr_t dest{};
  dns_messageid_t id = 0;
  qel_socket_t *sock = nullptr;    // a socket of its own, or null: the dispatcher's
  unsigned char *rbuf = nullptr;   // receive space of its own socket
  qel_socketevent_t rev{};         // the receive event of its own socket, the entry's storage
  qel_task_t *task = nullptr;      // attached
  qel_taskaction_t action = nullptr;
  void *arg = nullptr;
  bool intable = false;            // in its shard's table (under the shard's lock)
  dns_dispentry_t *idnext = nullptr;  // its chain in the shard (under the shard's lock)
  qel::mutex lock;
  // The event for its first reply through a shared socket, made on the
  // owner's thread with the entry and freed there: the reader's thread then
  // allocates nothing, and no heap is handed between the two.
  dns_dispatchevent_t *spare QEL_GUARDED_BY(lock) = nullptr;
  bool removed QEL_GUARDED_BY(lock) = false;
  bool outstanding QEL_GUARDED_BY(lock) = false;  // an event was posted and not given back
  bool outdata QEL_GUARDED_BY(lock) = false;      // ... and it holds a reply
  bool recving QEL_GUARDED_BY(lock) = false;      // a receive is pending on sock
  heldreplies held QEL_GUARDED_BY(lock);  // replies behind the outstanding one
  // Replies made outstanding under the lock and posted after it goes (the
  // owner's worker, woken, then does not find the lock still held): the
  // entry is not removed while one is on its way.
  std::atomic<unsigned int> posting{0};
};

// Entries of a shared socket once removed, kept with their spare events for
// the next queries of the threads that removed them: a query then allocates
// nothing. One list per sending slot (see dns__dispatch_slot), under a lock
// that other threads seldom want.
struct entrycache {
  qel::mutex lock;
  dns_dispentry_t *head QEL_GUARDED_BY(lock) = nullptr;  // chained through idnext
  unsigned int count QEL_GUARDED_BY(lock) = 0;
};

enum class tcpstate { connecting, connected, failed };

struct dns_dispatch {
  // Set before the dispatcher is published (closing once, at the end), read
  // on every query: kept apart from what queries write (the references), so
  // that those writes do not take this part from every other worker's cache.
  unsigned int magic = 0;
  qel_mem_t *mctx = nullptr;
  dns_dispatchmgr_t *mgr = nullptr;  // referenced
  qel_socketmgr_t *sockmgr = nullptr;
  qel_taskmgr_t *taskmgr = nullptr;
  qel_task_t *task = nullptr;        // receives of its own sockets, TCP
  dispgroup *group = nullptr;
  qel_socket_t *socket = nullptr;    // null: a socket per query
  // Descriptors of socket (dup), one per worker, that queries send through:
  // workers sending at once then do not queue on one socket's lock. They
  // share the kernel's socket: the port, and where replies come, are the same.
  std::vector<qel_socket_t *> senders;
  // Removed entries to reuse (a UDP dispatcher with a shared socket; else none).
  std::unique_ptr<entrycache[]> caches;
  unsigned int ncaches = 0;
  unsigned int buffersize = 0;
  unsigned char *rbuf = nullptr;  // the pending receive's
  bool perquery = false;
  bool tcp = false;
  // The socket is the dispatcher's alone (not a listener's): a worker whose
  // tasks wait on it may read it too (dns__dispatch_drainlater), one at a time.
  bool ownsocket = false;
  std::atomic<bool> closing{false};  // the last reference went (set under the group's lock)
  qel_sockaddr_t local{};            // as asked
  qel_sockaddr_t bound{};            // as bound (port 0 with a socket per query)
  qel_sockaddr_t peer{};             // TCP
  // Written by queries and readers.
  std::atomic<unsigned int> references{1};
  std::atomic<unsigned int> imported{0};
  std::atomic<bool> draining{false};
  qel::mutex lock;
  unsigned int attributes QEL_GUARDED_BY(lock) = 0;
  bool reading QEL_GUARDED_BY(group->lock) = false;      // a receive is pending on socket
  unsigned int pending QEL_GUARDED_BY(group->lock) = 0;  // TCP operations whose completion is due
  tcpstate state QEL_GUARDED_BY(group->lock) = tcpstate::connecting;
  qel_result_t failure QEL_GUARDED_BY(group->lock) = QEL_R_SUCCESS;
  dns_tcpmsg_t tcpmsg QEL_GUARDED_BY(group->lock){};
  bool tcpmsg_valid QEL_GUARDED_BY(group->lock) = false;
  bool readpaused QEL_GUARDED_BY(group->lock) = false;  // every buffer is out: the next read waits for one
  std::vector<std::vector<unsigned char>> queued QEL_GUARDED_BY(group->lock);  // sends waiting for the connection
};

// A TCP dispatcher whose reading paused for want of buffers reads on once
// one came back (nothing for other dispatchers).
void dns__dispatch_tcpresume_locked(dns_dispatch_t *disp) QEL_REQUIRES(disp->group->lock);

// Manager internals (dispatch.cpp).
qel_mem_t *dns__dispatchmgr_mctx(dns_dispatchmgr_t *mgr);
void dns__dispatchmgr_attach(dns_dispatchmgr_t *mgr, dns_dispatchmgr_t **mgrp);
void dns__dispatchmgr_detach(dns_dispatchmgr_t **mgrp);
[[nodiscard]] qel_result_t dns__dispatchmgr_randomport(dns_dispatchmgr_t *mgr, int family, in_port_t *portp);
void dns__dispatchmgr_count(dns_dispatchmgr_t *mgr, unsigned int counter);
bool dns__dispatchmgr_blackholed(dns_dispatchmgr_t *mgr, const qel_sockaddr_t *addr);
[[nodiscard]] qel_result_t dns__dispatchmgr_addudp(dns_dispatchmgr_t *mgr, dns_dispatch_t *disp);
void dns__dispatchmgr_removeudp(dns_dispatchmgr_t *mgr, dns_dispatch_t *disp);
// The first listed UDP dispatcher that fits and is still referenced, attached.
dns_dispatch_t *dns__dispatchmgr_findudp(dns_dispatchmgr_t *mgr, bool (*fits)(dns_dispatch_t *, const void *),
                                         const void *arg);

// Dispatcher internals.
// The calling thread's slot: which of a dispatcher's senders and entry
// caches it uses (modulo their number).
unsigned int dns__dispatch_slot();
// Caches for the dispatcher's removed entries, one per sender (or one).
void dns__dispatch_addcaches(dns_dispatch_t *disp);
// Frees the cached entries (the dispatcher is being freed).
void dns__dispatch_freecaches(dns_dispatch_t *disp);
// A new reference unless the last one already went (under the manager's lock).
bool dns__dispatch_tryattach(dns_dispatch_t *disp);
// A new dispatcher with its group (dup: join that one's), not yet listed.
[[nodiscard]] qel_result_t dns__dispatch_new(dns_dispatchmgr_t *mgr, qel_socketmgr_t *sockmgr,
                                             qel_taskmgr_t *taskmgr, unsigned int buffersize,
                                             unsigned int maxbuffers, unsigned int maxrequests,
                                             unsigned int buckets, unsigned int attributes, dns_dispatch_t *dup,
                                             dns_dispatch_t **dispp);
// Frees a dispatcher whose last reference went and whose operations completed.
void dns__dispatch_free(dns_dispatch_t *disp);
// Whether a closing dispatcher can be freed now.
bool dns__dispatch_done_locked(dns_dispatch_t *disp) QEL_REQUIRES(disp->group->lock);
// A reply that arrived on a socket of the group (or its TCP connection): the
// entry with its id waiting for `from` gets it; anything else is counted as
// a mismatch and dropped. A TCP reader calls it under the group's lock.
void dns__dispatch_match(dns_dispatch_t *disp, const unsigned char *data, unsigned int length,
                         const qel_sockaddr_t *from, unsigned int attributes);
// Hand the entry a reply the caller matched: the event to post with
// dns__dispatch_postreply once the entry's lock is released, or null (held
// behind the outstanding one, or dropped).
[[nodiscard]] dns_dispatchevent_t *dns__dispatch_reply_locked(dns_dispentry_t *entry, const unsigned char *data,
                                                              unsigned int length, const qel_sockaddr_t *from,
                                                              unsigned int attributes) QEL_REQUIRES(entry->lock);
void dns__dispatch_postreply(dns_dispentry_t *entry, dns_dispatchevent_t *event) QEL_EXCLUDES(entry->lock);
// Give the entry a failure event.
void dns__dispatch_fail_locked(dns_dispentry_t *entry, qel_result_t result) QEL_REQUIRES(entry->lock);
// dns_dispatch_addquery with the id given (QEL_R_EXISTS when it is taken for
// that destination): a query moved to a fresh connection keeps its id.
[[nodiscard]] qel_result_t dns__dispatch_addqueryid(dns_dispatch_t *disp, const qel_sockaddr_t *destaddr,
                                                    qel_task_t *task, qel_taskaction_t action, void *arg,
                                                    dns_messageid_t id, dns_dispentry_t **entryp);
// The calling worker sent through the dispatcher's own shared socket in the
// turn of `task` (running): before it next waits, it reads the replies that
// came there itself (those of its own tasks then need no other thread's
// hand-over and no wake-up).
void dns__dispatch_drainlater(dns_dispatch_t *disp, qel_task_t *task);
// TCP (dispatch_tcp.cpp): send on the connection, close it.
[[nodiscard]] qel_result_t dns__dispatch_tcpsend(dns_dispentry_t *entry, const qel_region_t *region);
void dns__dispatch_tcpclose_locked(dns_dispatch_t *disp) QEL_REQUIRES(disp->group->lock);
