// Interface addresses from getifaddrs(), copied at creation so that the
// iteration never sees a list that changes under it.
#include <qel/interfaceiter.h>

#include <qel/assertions.h>
#include <qel/magic.h>
#include <qel/mem.h>
#include <qel/result.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <vector>

// Lists the addresses of the interfaces that are up, IPv4 and IPv6 only. Creation does all the
// system work and fills a vector; the other calls only move an index over it and copy entries out.
// qel_interfaceiter_first must be called before the first entry can be read.
#define IFITER_MAGIC QEL_MAGIC('I', 'f', 'I', 't')

struct qel_interfaceiter {
  unsigned int magic = IFITER_MAGIC;
  qel_mem_t *mctx = nullptr;
  std::vector<qel_interface_t> list;
  size_t pos = 0;
};

namespace {

// Leaves the address unspecified when the system gave none or one of another family, so a missing
// netmask is no error.
void to_netaddr(qel_netaddr_t *na, const struct sockaddr *sa, int family) {
  qel_netaddr_unspec(na);
  if (sa == nullptr || sa->sa_family != family) return;
  if (family == AF_INET) {
    qel_netaddr_fromin(na, &reinterpret_cast<const struct sockaddr_in *>(sa)->sin_addr);
  } else {
    const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(sa);
    qel_netaddr_fromin6(na, &sin6->sin6_addr);
    // The scope id tells which link a link-local address belongs to; the same address may exist on
    // several.
    na->zone = sin6->sin6_scope_id;
  }
}

}  // namespace

qel_result_t qel_interfaceiter_create(qel_mem_t *mctx, qel_interfaceiter_t **iterp) {
  REQUIRE(mctx != nullptr);
  REQUIRE(iterp != nullptr && *iterp == nullptr);
  struct ifaddrs *ifa = nullptr;
  if (getifaddrs(&ifa) != 0) return QEL_R_UNEXPECTED;
  auto *iter = qel_mem_new<qel_interfaceiter>(mctx);
  if (iter == nullptr) {
    freeifaddrs(ifa);
    return QEL_R_NOMEMORY;
  }
  try {
    // getifaddrs gives one entry per address, so an interface with two addresses appears twice in
    // the result under the same name.
    for (struct ifaddrs *p = ifa; p != nullptr; p = p->ifa_next) {
      if (p->ifa_addr == nullptr || p->ifa_name == nullptr) continue;
      int family = p->ifa_addr->sa_family;
      if (family != AF_INET && family != AF_INET6) continue;
      if ((p->ifa_flags & IFF_UP) == 0) continue;
      qel_interface_t d;
      std::memset(&d, 0, sizeof(d));
      std::snprintf(d.name, sizeof(d.name), "%s", p->ifa_name);
      d.af = static_cast<unsigned int>(family);
      to_netaddr(&d.address, p->ifa_addr, family);
      to_netaddr(&d.netmask, p->ifa_netmask, family);
      d.flags = QEL_INTERFACE_F_UP;
      if ((p->ifa_flags & IFF_LOOPBACK) != 0) d.flags |= QEL_INTERFACE_F_LOOPBACK;
      // The system keeps the destination and the broadcast address in the same place, so it is a
      // destination only when this flag is set.
      if ((p->ifa_flags & IFF_POINTOPOINT) != 0) {
        d.flags |= QEL_INTERFACE_F_POINTTOPOINT;
        to_netaddr(&d.dstaddress, p->ifa_dstaddr, family);
      } else {
        qel_netaddr_unspec(&d.dstaddress);
      }
      iter->list.push_back(d);
    }
  } catch (...) {
    freeifaddrs(ifa);
    qel_mem_delete(mctx, iter);
    return QEL_R_NOMEMORY;
  }
  freeifaddrs(ifa);
  // Attached only on success, which is why the failure path above frees the iterator through the
  // caller's mctx.
  qel_mem_attach(mctx, &iter->mctx);
  // Starts past the end, so qel_interfaceiter_current reports QEL_R_NOMORE until
  // qel_interfaceiter_first is called.
  iter->pos = iter->list.size();
  *iterp = iter;
  return QEL_R_SUCCESS;
}

qel_result_t qel_interfaceiter_first(qel_interfaceiter_t *iter) {
  REQUIRE(QEL_MAGIC_VALID(iter, IFITER_MAGIC));
  iter->pos = 0;
  return iter->list.empty() ? QEL_R_NOMORE : QEL_R_SUCCESS;
}

qel_result_t qel_interfaceiter_next(qel_interfaceiter_t *iter) {
  REQUIRE(QEL_MAGIC_VALID(iter, IFITER_MAGIC));
  // The position stops at the end, so further calls keep returning QEL_R_NOMORE.
  if (iter->pos < iter->list.size()) iter->pos++;
  return iter->pos < iter->list.size() ? QEL_R_SUCCESS : QEL_R_NOMORE;
}

qel_result_t qel_interfaceiter_current(qel_interfaceiter_t *iter, qel_interface_t *ifdata) {
  REQUIRE(QEL_MAGIC_VALID(iter, IFITER_MAGIC));
  REQUIRE(ifdata != nullptr);
  if (iter->pos >= iter->list.size()) return QEL_R_NOMORE;
  *ifdata = iter->list[iter->pos];
  return QEL_R_SUCCESS;
}

void qel_interfaceiter_destroy(qel_interfaceiter_t **iterp) {
  REQUIRE(iterp != nullptr && QEL_MAGIC_VALID(*iterp, IFITER_MAGIC));
  qel_interfaceiter_t *iter = *iterp;
  *iterp = nullptr;
  iter->magic = 0;
  qel_mem_deleteanddetach(iter);
}
