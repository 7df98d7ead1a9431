// UDP dispatchers: a bound UDP socket with reference counting and attributes.

#include <dns/dispatch.h>
#include <qel/assertions.h>
#include <qel/magic.h>
#include <qel/sockaddr.h>
#include <qel/socket.h>

#include <atomic>
#include <mutex>
#include <sys/socket.h>

#define DISPATCH_MAGIC QEL_MAGIC('D', 'i', 's', 'p')
#define DISPATCH_VALID(d) QEL_MAGIC_VALID(d, DISPATCH_MAGIC)

struct dns_dispatch {
  unsigned int magic = 0;
  qel_mem_t *mctx = nullptr;
  dns_dispatchmgr_t *mgr = nullptr;
  qel_socket_t *socket = nullptr;
  qel_sockaddr_t local{};
  std::mutex lock;
  unsigned int attributes = 0;
  std::atomic<unsigned int> references{1};
  std::atomic<unsigned int> imported{0};
  unsigned int maxrequests = 0;
  unsigned int buckets = 0;
};

qel_mem_t *dns__dispatchmgr_mctx(dns_dispatchmgr_t *mgr);

qel_result_t dns_dispatch_getudp_dup(dns_dispatchmgr_t *mgr, qel_socketmgr_t *sockmgr, qel_taskmgr_t *,
                                     const qel_sockaddr_t *localaddr, unsigned int buffersize,
                                     unsigned int maxbuffers, unsigned int maxrequests, unsigned int buckets,
                                     unsigned int increment, unsigned int attributes, unsigned int,
                                     dns_dispatch_t **dispp, dns_dispatch_t *dup_dispatch) {
  REQUIRE(mgr != nullptr && sockmgr != nullptr && localaddr != nullptr);
  REQUIRE(dispp != nullptr && *dispp == nullptr);
  REQUIRE(buffersize >= 512 && buffersize < 65536 && maxbuffers > 0 && buckets > 0 && increment > 0);
  REQUIRE(dup_dispatch == nullptr || DISPATCH_VALID(dup_dispatch));
  if ((attributes & DNS_DISPATCHATTR_TCP) != 0) return QEL_R_NOTIMPLEMENTED;
  REQUIRE((attributes & DNS_DISPATCHATTR_UDP) != 0);
  int pf = qel_sockaddr_pf(localaddr);
  if (pf != AF_INET && pf != AF_INET6) return QEL_R_FAMILYNOSUPPORT;

  qel_mem_t *mctx = dns__dispatchmgr_mctx(mgr);
  auto *disp = qel_mem_new<dns_dispatch_t>(mctx);
  if (disp == nullptr) return QEL_R_NOMEMORY;
  qel_result_t result;
  if (dup_dispatch != nullptr) {
    result = qel_socket_dup(dup_dispatch->socket, &disp->socket);
  } else {
    result = qel_socket_create(sockmgr, pf, qel_sockettype_udp, &disp->socket);
    if (result == QEL_R_SUCCESS) {
      if (pf == AF_INET6) qel_socket_ipv6only(disp->socket, true);
      result = qel_socket_bind(disp->socket, localaddr, 0);
      if (result != QEL_R_SUCCESS) qel_socket_detach(&disp->socket);
    }
  }
  if (result != QEL_R_SUCCESS) {
    qel_mem_delete(mctx, disp);
    return result;
  }
  qel_socket_setname(disp->socket, "dispatcher", nullptr);
  qel_mem_attach(mctx, &disp->mctx);
  disp->mgr = mgr;
  disp->local = *localaddr;
  disp->attributes = attributes;
  disp->maxrequests = maxrequests;
  disp->buckets = buckets;
  disp->magic = DISPATCH_MAGIC;
  *dispp = disp;
  return QEL_R_SUCCESS;
}

void dns_dispatch_attach(dns_dispatch_t *disp, dns_dispatch_t **dispp) {
  REQUIRE(DISPATCH_VALID(disp));
  REQUIRE(dispp != nullptr && *dispp == nullptr);
  disp->references.fetch_add(1, std::memory_order_relaxed);
  *dispp = disp;
}

void dns_dispatch_detach(dns_dispatch_t **dispp) {
  REQUIRE(dispp != nullptr && DISPATCH_VALID(*dispp));
  dns_dispatch_t *disp = *dispp;
  *dispp = nullptr;
  if (disp->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  disp->magic = 0;
  qel_socket_detach(&disp->socket);
  qel_mem_t *mctx = disp->mctx;
  qel_mem_delete(mctx, disp);
  qel_mem_detach(&mctx);
}

qel_socket_t *dns_dispatch_getsocket(dns_dispatch_t *disp) {
  REQUIRE(DISPATCH_VALID(disp));
  return disp->socket;
}

unsigned int dns_dispatch_getattributes(dns_dispatch_t *disp) {
  REQUIRE(DISPATCH_VALID(disp));
  std::lock_guard<std::mutex> g(disp->lock);
  return disp->attributes;
}

void dns_dispatch_changeattributes(dns_dispatch_t *disp, unsigned int attributes, unsigned int mask) {
  REQUIRE(DISPATCH_VALID(disp));
  std::lock_guard<std::mutex> g(disp->lock);
  disp->attributes = (disp->attributes & ~mask) | (attributes & mask);
}

void dns_dispatch_importrecv(dns_dispatch_t *disp, qel_socketevent_t *event) {
  REQUIRE(DISPATCH_VALID(disp));
  REQUIRE(event != nullptr);
  disp->imported.fetch_add(1, std::memory_order_relaxed);
}

unsigned int dns_dispatch_importcount(dns_dispatch_t *disp) {
  REQUIRE(DISPATCH_VALID(disp));
  return disp->imported.load(std::memory_order_relaxed);
}
