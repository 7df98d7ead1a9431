// The dispatch manager object.
#include <dns/dispatch.h>
#include <qel/assertions.h>
#include <qel/magic.h>
#include <qel/portset.h>

#include <bitset>
#include <memory>
#include <mutex>
#include <sys/socket.h>

#define DISPATCHMGR_MAGIC QEL_MAGIC('D', 'M', 'g', 'r')
#define DISPATCHMGR_VALID(m) QEL_MAGIC_VALID(m, DISPATCHMGR_MAGIC)

struct dns_dispatchmgr {
  unsigned int magic = 0;
  qel_mem_t *mctx = nullptr;
  qel_entropy_t *entropy = nullptr;
  std::mutex lock;
  qel_stats_t *stats = nullptr;
  dns_acl_t *blackhole = nullptr;
  // Copies of the port sets, as bitmaps.
  std::unique_ptr<std::bitset<65536>> v4ports, v6ports;
};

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
  if (mgr->stats != nullptr) qel_stats_detach(&mgr->stats);
  if (mgr->blackhole != nullptr) dns_acl_detach(&mgr->blackhole);
  mgr->magic = 0;
  qel_mem_t *mctx = mgr->mctx;
  qel_mem_delete(mctx, mgr);
  qel_mem_detach(&mctx);
}

void dns_dispatchmgr_setstats(dns_dispatchmgr_t *mgr, qel_stats_t *stats) {
  REQUIRE(DISPATCHMGR_VALID(mgr));
  std::lock_guard<std::mutex> g(mgr->lock);
  if (mgr->stats != nullptr) qel_stats_detach(&mgr->stats);
  if (stats != nullptr) qel_stats_attach(stats, &mgr->stats);
}

qel_stats_t *dns_dispatchmgr_getstats(dns_dispatchmgr_t *mgr) {
  REQUIRE(DISPATCHMGR_VALID(mgr));
  return mgr->stats;
}

void dns_dispatchmgr_setblackhole(dns_dispatchmgr_t *mgr, dns_acl_t *blackhole) {
  REQUIRE(DISPATCHMGR_VALID(mgr));
  std::lock_guard<std::mutex> g(mgr->lock);
  if (mgr->blackhole != nullptr) dns_acl_detach(&mgr->blackhole);
  if (blackhole != nullptr) dns_acl_attach(blackhole, &mgr->blackhole);
}

dns_acl_t *dns_dispatchmgr_getblackhole(dns_dispatchmgr_t *mgr) {
  REQUIRE(DISPATCHMGR_VALID(mgr));
  return mgr->blackhole;
}

static std::unique_ptr<std::bitset<65536>> copyset(qel_portset_t *ps) {
  if (ps == nullptr) return nullptr;
  auto bits = std::make_unique<std::bitset<65536>>();
  for (unsigned int p = 0; p < 65536; ++p)
    if (qel_portset_isset(ps, (in_port_t)p)) bits->set(p);
  return bits;
}

qel_result_t dns_dispatchmgr_setavailports(dns_dispatchmgr_t *mgr, qel_portset_t *v4portset,
                                           qel_portset_t *v6portset) {
  REQUIRE(DISPATCHMGR_VALID(mgr));
  try {
    auto v4 = copyset(v4portset);
    auto v6 = copyset(v6portset);
    std::lock_guard<std::mutex> g(mgr->lock);
    mgr->v4ports = std::move(v4);
    mgr->v6ports = std::move(v6);
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  return QEL_R_SUCCESS;
}

bool dns_dispatchmgr_isavailport(dns_dispatchmgr_t *mgr, int family, in_port_t port) {
  REQUIRE(DISPATCHMGR_VALID(mgr));
  std::lock_guard<std::mutex> g(mgr->lock);
  const auto &set = family == AF_INET6 ? mgr->v6ports : mgr->v4ports;
  return set != nullptr && set->test(port);
}

unsigned int dns_dispatchmgr_navailports(dns_dispatchmgr_t *mgr, int family) {
  REQUIRE(DISPATCHMGR_VALID(mgr));
  std::lock_guard<std::mutex> g(mgr->lock);
  const auto &set = family == AF_INET6 ? mgr->v6ports : mgr->v4ports;
  return set != nullptr ? (unsigned int)set->count() : 0;
}

qel_mem_t *dns__dispatchmgr_mctx(dns_dispatchmgr_t *mgr) {
  REQUIRE(DISPATCHMGR_VALID(mgr));
  return mgr->mctx;
}
