// The dispatch manager object.
#include "dispatch_p.h"

#include <qel/assertions.h>
#include <qel/magic.h>
#include <qel/netaddr.h>
#include <qel/portset.h>
#include <qel/random.h>
#include <qel/thread_annotations.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <vector>

// Holds what the dispatchers of one manager have in common: statistics, a blackhole ACL, the ports
// queries may use and the list of shareable UDP dispatchers. Setters replace a setting under a
// lock, and the dns__ functions consult it while dispatchers run. The port sets have a
// reader/writer lock of their own, so drawing a port does not contend with counting or list
// changes; no function here holds both locks. A reference count keeps the manager alive until its
// creator and every attached dispatcher have let go.
#define DISPATCHMGR_MAGIC QEL_MAGIC('D', 'M', 'g', 'r')
#define DISPATCHMGR_VALID(m) QEL_MAGIC_VALID(m, DISPATCHMGR_MAGIC)

struct dns_dispatchmgr {
  unsigned int magic = 0;
  qel_mem_t *mctx = nullptr;
  qel_entropy_t *entropy = nullptr;
  qel::mutex lock;
  qel_stats_t *stats QEL_GUARDED_BY(lock) = nullptr;
  dns_acl_t *blackhole QEL_GUARDED_BY(lock) = nullptr;
  std::atomic<bool> hasblackhole{false};  // read without the lock on every query and reply
  // Copies of the port sets, as bitmaps, and as lists to draw random ports
  // from, under portslock: every query with a port of its own reads them.
  qel::shared_mutex portslock;
  // A null bitmap means no set for that family, and its list is then empty.
  std::unique_ptr<std::bitset<65536>> v4ports QEL_GUARDED_BY(portslock), v6ports QEL_GUARDED_BY(portslock);
  std::vector<in_port_t> v4list QEL_GUARDED_BY(portslock), v6list QEL_GUARDED_BY(portslock);
  // Tells "never configured", where a default range applies, from "configured but empty", where no
  // port may be drawn.
  bool portsset QEL_GUARDED_BY(portslock) = false;
  // The creator's reference and one per dispatcher.
  unsigned int references QEL_GUARDED_BY(lock) = 1;
  // The UDP dispatchers, for sharing by local address.
  std::vector<dns_dispatch_t *> udp QEL_GUARDED_BY(lock);
};

static void mgr_free(dns_dispatchmgr_t *mgr) {
  {
    // The last reference is gone, so nobody contends for this lock; the inner scope releases it
    // before the object that contains it is destroyed.
    qel::lock_guard g(mgr->lock);
    if (mgr->stats != nullptr) qel_stats_detach(&mgr->stats);
    if (mgr->blackhole != nullptr) dns_acl_detach(&mgr->blackhole);
  }
  mgr->magic = 0;
  qel_mem_deleteanddetach(mgr);
}

qel_result_t dns_dispatchmgr_create(qel_mem_t *mctx, qel_entropy_t *entropy, dns_dispatchmgr_t **mgrp) {
  REQUIRE(mctx != nullptr);
  REQUIRE(mgrp != nullptr && *mgrp == nullptr);
  dns_dispatchmgr_t *mgr = qel_mem_new<dns_dispatchmgr_t>(mctx);
  if (mgr == nullptr) return QEL_R_NOMEMORY;
  qel_mem_attach(mctx, &mgr->mctx);
  mgr->entropy = entropy;
  mgr->magic = DISPATCHMGR_MAGIC;
  *mgrp = mgr;
  return QEL_R_SUCCESS;
}

void dns_dispatchmgr_destroy(dns_dispatchmgr_t **mgrp) {
  REQUIRE(mgrp != nullptr && DISPATCHMGR_VALID(*mgrp));
  dns_dispatchmgr_t *mgr = *mgrp;
  *mgrp = nullptr;
  // Only the creator's reference goes here; dispatchers still attached keep the manager alive, and
  // the last to detach frees it.
  dns__dispatchmgr_detach(&mgr);
}

void dns__dispatchmgr_attach(dns_dispatchmgr_t *mgr, dns_dispatchmgr_t **mgrp) {
  REQUIRE(DISPATCHMGR_VALID(mgr));
  qel::lock_guard g(mgr->lock);
  mgr->references++;
  *mgrp = mgr;
}

void dns__dispatchmgr_detach(dns_dispatchmgr_t **mgrp) {
  dns_dispatchmgr_t *mgr = *mgrp;
  *mgrp = nullptr;
  bool last;
  {
    qel::lock_guard g(mgr->lock);
    // Decided under the lock so that exactly one caller sees zero. The freeing waits until the
    // lock is released, since mgr_free takes it again and destroys it.
    last = --mgr->references == 0;
  }
  if (last) mgr_free(mgr);
}

void dns_dispatchmgr_setstats(dns_dispatchmgr_t *mgr, qel_stats_t *stats) {
  REQUIRE(DISPATCHMGR_VALID(mgr));
  qel::lock_guard g(mgr->lock);
  if (mgr->stats != nullptr) qel_stats_detach(&mgr->stats);
  if (stats != nullptr) qel_stats_attach(stats, &mgr->stats);
}

qel_stats_t *dns_dispatchmgr_getstats(dns_dispatchmgr_t *mgr) {
  REQUIRE(DISPATCHMGR_VALID(mgr));
  qel::lock_guard g(mgr->lock);
  return mgr->stats;
}

void dns_dispatchmgr_setblackhole(dns_dispatchmgr_t *mgr, dns_acl_t *blackhole) {
  REQUIRE(DISPATCHMGR_VALID(mgr));
  qel::lock_guard g(mgr->lock);
  if (mgr->blackhole != nullptr) dns_acl_detach(&mgr->blackhole);
  if (blackhole != nullptr) dns_acl_attach(blackhole, &mgr->blackhole);
  // Stored after the pointer and under the same lock, so the flag and the ACL agree whenever the
  // lock is free.
  mgr->hasblackhole.store(blackhole != nullptr, std::memory_order_release);
}

dns_acl_t *dns_dispatchmgr_getblackhole(dns_dispatchmgr_t *mgr) {
  REQUIRE(DISPATCHMGR_VALID(mgr));
  qel::lock_guard g(mgr->lock);
  return mgr->blackhole;
}

static std::unique_ptr<std::bitset<65536>> copyset(qel_portset_t *ps, std::vector<in_port_t> *list) {
  list->clear();
  if (ps == nullptr) return nullptr;
  auto bits = std::make_unique<std::bitset<65536>>();
  // The counter is wider than in_port_t: a 16-bit one would wrap from 65535 to 0 and never end the
  // loop.
  for (unsigned int p = 0; p < 65536; ++p)
    if (qel_portset_isset(ps, (in_port_t)p)) {
      bits->set(p);
      list->push_back((in_port_t)p);
    }
  return bits;
}

qel_result_t dns_dispatchmgr_setavailports(dns_dispatchmgr_t *mgr, qel_portset_t *v4portset,
                                           qel_portset_t *v6portset) {
  REQUIRE(DISPATCHMGR_VALID(mgr));
  try {
    // Everything that can throw happens before the lock is taken, so running out of memory leaves
    // the old sets whole and readers do not wait for the scan.
    std::vector<in_port_t> l4, l6;
    auto v4 = copyset(v4portset, &l4);
    auto v6 = copyset(v6portset, &l6);
    qel::lock_guard g(mgr->portslock);
    mgr->v4ports = std::move(v4);
    mgr->v6ports = std::move(v6);
    // The swap hands the old lists to l4 and l6, which were declared before the guard and so are
    // freed after it unlocks.
    mgr->v4list.swap(l4);
    mgr->v6list.swap(l6);
    mgr->portsset = true;
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  return QEL_R_SUCCESS;
}

bool dns_dispatchmgr_isavailport(dns_dispatchmgr_t *mgr, int family, in_port_t port) {
  REQUIRE(DISPATCHMGR_VALID(mgr));
  qel::shared_lock g(mgr->portslock);
  // Any family other than AF_INET6 is treated as IPv4.
  const auto &set = family == AF_INET6 ? mgr->v6ports : mgr->v4ports;
  return set != nullptr && set->test(port);
}

unsigned int dns_dispatchmgr_navailports(dns_dispatchmgr_t *mgr, int family) {
  REQUIRE(DISPATCHMGR_VALID(mgr));
  qel::shared_lock g(mgr->portslock);
  const auto &set = family == AF_INET6 ? mgr->v6ports : mgr->v4ports;
  return set != nullptr ? (unsigned int)set->count() : 0;
}

qel_mem_t *dns__dispatchmgr_mctx(dns_dispatchmgr_t *mgr) {
  REQUIRE(DISPATCHMGR_VALID(mgr));
  return mgr->mctx;
}

qel_result_t dns__dispatchmgr_randomport(dns_dispatchmgr_t *mgr, int family, in_port_t *portp) {
  qel::shared_lock g(mgr->portslock);
  // The draw is from 0 to 64511, which gives ports 1024 to 65535.
  if (!mgr->portsset) {
    // No port set configured: the unprivileged ports.
    *portp = (in_port_t)(1024 + qel_random_uniform(65536 - 1024));
    return QEL_R_SUCCESS;
  }
  const auto &list = family == AF_INET6 ? mgr->v6list : mgr->v4list;
  // Reached when the family's set was null or had no ports; there is no fallback to the default
  // range.
  if (list.empty()) return QEL_R_ADDRNOTAVAIL;
  *portp = list[qel_random_uniform((uint32_t)list.size())];
  return QEL_R_SUCCESS;
}

void dns__dispatchmgr_count(dns_dispatchmgr_t *mgr, unsigned int counter) {
  // Held across the increment so that dns_dispatchmgr_setstats cannot detach the counters in the
  // middle of it.
  qel::lock_guard g(mgr->lock);
  if (mgr->stats != nullptr) qel_stats_increment(mgr->stats, counter);
}

bool dns__dispatchmgr_blackholed(dns_dispatchmgr_t *mgr, const qel_sockaddr_t *addr) {
  // Without an ACL, queries and replies get past here without touching the lock.
  if (!mgr->hasblackhole.load(std::memory_order_acquire)) return false;
  qel::lock_guard g(mgr->lock);
  // The ACL may have been taken away between reading the flag and getting the lock.
  if (mgr->blackhole == nullptr) return false;
  qel_netaddr_t na;
  qel_netaddr_fromsockaddr(&na, addr);
  int match = 0;
  // Only a positive match blocks the address; no match, a negative one or a failed lookup lets it
  // through.
  return dns_acl_match(&na, nullptr, mgr->blackhole, nullptr, &match, nullptr) == QEL_R_SUCCESS && match > 0;
}

qel_result_t dns__dispatchmgr_addudp(dns_dispatchmgr_t *mgr, dns_dispatch_t *disp) {
  qel::lock_guard g(mgr->lock);
  try {
    // The list takes no reference, so a dispatcher must be removed from it before its memory goes.
    mgr->udp.push_back(disp);
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  return QEL_R_SUCCESS;
}

void dns__dispatchmgr_removeudp(dns_dispatchmgr_t *mgr, dns_dispatch_t *disp) {
  qel::lock_guard g(mgr->lock);
  mgr->udp.erase(std::remove(mgr->udp.begin(), mgr->udp.end(), disp), mgr->udp.end());
}

dns_dispatch_t *dns__dispatchmgr_findudp(dns_dispatchmgr_t *mgr, bool (*fits)(dns_dispatch_t *, const void *),
                                         const void *arg) {
  qel::lock_guard g(mgr->lock);
  // A listed dispatcher may already have lost its last reference; tryattach then refuses it and
  // the search goes on. The lock keeps entries from leaving the list meanwhile.
  for (dns_dispatch_t *d : mgr->udp)
    if (fits(d, arg) && dns__dispatch_tryattach(d)) return d;
  return nullptr;
}
