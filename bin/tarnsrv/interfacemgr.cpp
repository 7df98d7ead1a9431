// Interface manager: the interfaces on the addresses the listen-on lists
// select, their UDP dispatchers, TCP listening sockets and client managers,
// and the localhost and localnets lists rebuilt by every full scan.

#include <tarnsrv/interfacemgr.h>

#include <tarnsrv/client.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/listenlist.h>
#include <tarnsrv/log.h>

#include <dns/iptable.h>
#include <qel/assertions.h>
#include <qel/error.h>
#include <qel/interfaceiter.h>
#include <qel/list.h>
#include <qel/log.h>
#include <qel/net.h>
#include <qel/netaddr.h>
#include <qel/socket.h>
#include <qel/thread_annotations.h>

#include <algorithm>
#include <cstring>
#include <vector>
#include <sys/socket.h>

namespace {

// One address and port that a listen-on entry selected in the last full scan. The nodes form a
// singly linked list that ns_interfacemgr_listeningon searches, and setup_listenon keeps it free
// of duplicates.
struct listenon_entry {
  qel_sockaddr_t addr;
  listenon_entry *next;
};

}  // namespace

// The manager stays alive through a count of references: one for its creator and one for each
// interface, taken in interface_create and given back in interface_destroy. The task, socket and
// dispatch managers are stored as plain pointers without a reference, so they must outlive it.
struct ns_interfacemgr {
  unsigned int magic;
  int references;
  qel::mutex lock;
  qel_mem_t *mctx;
  qel_taskmgr_t *taskmgr;
  qel_socketmgr_t *socketmgr;
  dns_dispatchmgr_t *dispatchmgr;
  // Number of the current scan. An interface carrying another number was not confirmed by that
  // scan and is dropped by purge_old_interfaces.
  unsigned int generation;
  ns_listenlist_t *listenon4;
  // Starts as a second reference to the list in listenon4, until ns_interfacemgr_setlistenon6 puts
  // another list here.
  ns_listenlist_t *listenon6;
  // Holds the localhost and localnets lists. A full scan builds them anew, an adjusting scan
  // leaves them alone.
  dns_aclenv_t aclenv;
  // Being linked here stands for one reference to the interface, which purge_old_interfaces drops
  // after unlinking it.
  struct {
    ns_interface_t *head;
    ns_interface_t *tail;
  } interfaces;
  listenon_entry *listenon;
};

namespace {

bool mgr_valid(const ns_interfacemgr_t *mgr) { return mgr != nullptr && mgr->magic == NS_INTERFACEMGR_MAGIC; }
bool if_valid(const ns_interface_t *ifp) { return ifp != nullptr && ifp->magic == NS_INTERFACE_MAGIC; }

// The format attribute lets the compiler check the arguments against the format string, as it does
// for printf.
void iflog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void iflog(int level, const char *fmt, ...) {
  // Messages are dropped while there is no log context.
  if (ns_g_lctx == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  qel_log_vwrite(ns_g_lctx, NS_LOGCATEGORY_NETWORK, NS_LOGMODULE_INTERFACEMGR, level, fmt, ap);
  va_end(ap);
}

int verbose_level(bool verbose) { return verbose ? QEL_LOG_INFO : QEL_LOG_DEBUG(1); }

void clear_listenon(ns_interfacemgr_t *mgr) {
  while (mgr->listenon != nullptr) {
    listenon_entry *e = mgr->listenon;
    mgr->listenon = e->next;
    qel_mem_put(mgr->mctx, e, sizeof(*e));
  }
}

void unlink_interface(ns_interfacemgr_t *mgr, ns_interface_t *ifp) {
  qel_list_unlink(mgr->interfaces, ifp, &ns_interface_t::link);
}

// Goes from the last dispatcher to the first because the later ones were duplicated from index 0,
// which therefore goes last. Setting the count to 0 makes a second call do nothing, which matters
// when interface_listenudp has already cleaned up and interface_destroy follows.
void release_dispatchers(ns_interface_t *ifp) {
  for (int i = ifp->nudpdispatch - 1; i >= 0; i--) {
    if (ifp->udpdispatch[i] == nullptr) continue;
    dns_dispatch_changeattributes(ifp->udpdispatch[i], 0, DNS_DISPATCHATTR_NOLISTEN);
    dns_dispatch_detach(&ifp->udpdispatch[i]);
  }
  ifp->nudpdispatch = 0;
}

// Runs when the last reference is gone. It does not unlink the interface, so whoever drops the
// list's reference has to call unlink_interface first, or the manager's list would keep a dangling
// pointer.
void interface_destroy(ns_interface_t *ifp) {
  ns_interfacemgr_t *mgr = ifp->mgr;
  ns_interface_shutdown(ifp);
  release_dispatchers(ifp);
  if (ifp->tcpsocket != nullptr) qel_socket_detach(&ifp->tcpsocket);
  ifp->magic = 0;
  // Fetched before the detach, which may free the manager and with it the only path to the memory
  // context.
  qel_mem_t *mctx = mgr->mctx;
  ns_interfacemgr_detach(&ifp->mgr);
  qel_mem_delete(mctx, ifp);
}

// Makes an interface without sockets, gives it its client manager and links it to the manager's
// list. It is stamped with the current generation, so the purge at the end of the same scan keeps
// it. The magic number is set only once the client manager and the manager reference are in place,
// so if_valid refuses a half-built interface.
qel_result_t interface_create(ns_interfacemgr_t *mgr, const qel_sockaddr_t *addr, const char *name,
                              ns_interface_t **ifpret) {
  auto *ifp = qel_mem_new<ns_interface_t>(mgr->mctx);
  if (ifp == nullptr) return QEL_R_NOMEMORY;
  ifp->magic = 0;
  ifp->mgr = nullptr;
  ifp->generation = mgr->generation;
  ifp->addr = *addr;
  ifp->flags = 0;
  std::strncpy(ifp->name, name, sizeof(ifp->name));
  // strncpy writes no terminator when the name fills the buffer, so the last byte is forced to
  // zero and a long name is cut.
  ifp->name[sizeof(ifp->name) - 1] = '\0';
  for (auto &d : ifp->udpdispatch) d = nullptr;
  ifp->tcpsocket = nullptr;
  ifp->ntcptarget = 1;
  ifp->ntcpcurrent = 0;
  ifp->nudpdispatch = 0;
  ifp->clientmgr = nullptr;
  ifp->link.prev = ifp->link.next = nullptr;
  qel_result_t result = ns_clientmgr_create(mgr->mctx, mgr->taskmgr, ns_g_timermgr, &ifp->clientmgr);
  if (result != QEL_R_SUCCESS) {
    iflog(QEL_LOG_ERROR, "ns_clientmgr_create() failed: %s", qel_result_totext(result));
    // Neither linked nor attached to the manager yet, so freeing the memory is enough here;
    // ns_interface_detach would refuse it for its zero magic.
    qel_mem_delete(mgr->mctx, ifp);
    return QEL_R_UNEXPECTED;
  }
  ns_interfacemgr_attach(mgr, &ifp->mgr);
  ifp->magic = NS_INTERFACE_MAGIC;
  qel_list_append(mgr->interfaces, ifp, &ns_interface_t::link);
  *ifpret = ifp;
  return QEL_R_SUCCESS;
}

// Opens a group of UDP dispatchers on the one address and gives each a client. On failure the
// caller must unlink and detach the interface, which also releases the dispatchers opened so far.
qel_result_t interface_listenudp(ns_interface_t *ifp) {
  ns_interfacemgr_t *mgr = ifp->mgr;
  // A setting of 0 counts as 1, and larger ones are capped by the size of the udpdispatch array.
  // With ns_g_udpdisp at 0 the loop runs once and no spreading is attempted.
  unsigned int count = ns_g_udpdisp == 0 ? 1 : ns_g_udpdisp;
  if (count > NS_INTERFACE_MAXUDPDISP) count = NS_INTERFACE_MAXUDPDISP;
  unsigned int attrs = DNS_DISPATCHATTR_UDP | DNS_DISPATCHATTR_NOLISTEN;
  attrs |= qel_sockaddr_pf(&ifp->addr) == AF_INET ? DNS_DISPATCHATTR_IPV4 : DNS_DISPATCHATTR_IPV6;
  for (unsigned int i = 0; i < count; i++) {
    // The first dispatcher is opened on its own; each later one is given the first as the one to
    // duplicate, so that they share the address.
    qel_result_t result = dns_dispatch_getudp_dup(
        mgr->dispatchmgr, ns_g_socketmgr, ns_g_taskmgr, &ifp->addr, 4096, 1000, 32768, 8219, 8237, attrs, 0x1e,
        &ifp->udpdispatch[i], i == 0 ? nullptr : ifp->udpdispatch[0]);
    if (result != QEL_R_SUCCESS) {
      iflog(QEL_LOG_ERROR, "could not listen on UDP socket: %s", qel_result_totext(result));
      return result;
    }
    // Updated in every round, so that release_dispatchers finds exactly those that were opened. If
    // the third fails, the count is 2 and indexes 1 and 0 are released.
    ifp->nudpdispatch = (int)i + 1;
  }
  // The group is whole now: a few busy senders would otherwise load a few
  // listeners, each answered by one worker at a time, and leave the others idle.
  if (ifp->nudpdispatch > 1) {
    // Spreading is only an improvement: without it the listeners still work, so a failure is
    // logged at debug level and the setup goes on.
    qel_result_t result =
        qel_socket_spreadgroup(dns_dispatch_getsocket(ifp->udpdispatch[0]), (unsigned int)ifp->nudpdispatch);
    if (result != QEL_R_SUCCESS)
      iflog(QEL_LOG_DEBUG(1), "UDP listeners keep the kernel's spread: %s", qel_result_totext(result));
  }
  qel_result_t result = ns_clientmgr_createclients(ifp->clientmgr, (unsigned int)ifp->nudpdispatch, ifp, false);
  if (result != QEL_R_SUCCESS) {
    UNEXPECTED_ERROR(__FILE__, __LINE__, "UDP ns_clientmgr_createclients(): %s", qel_result_totext(result));
    release_dispatchers(ifp);
    return result;
  }
  return QEL_R_SUCCESS;
}

// Returns nothing on purpose of the caller's contract: a failure is logged, the socket is given
// up, and the interface goes on serving UDP alone.
void interface_accepttcp(ns_interface_t *ifp) {
  ns_interfacemgr_t *mgr = ifp->mgr;
  qel_result_t result =
      qel_socket_create(mgr->socketmgr, qel_sockaddr_pf(&ifp->addr), qel_sockettype_tcp, &ifp->tcpsocket);
  if (result != QEL_R_SUCCESS) {
    iflog(QEL_LOG_ERROR, "creating TCP socket: %s", qel_result_totext(result));
    return;
  }
  qel_socket_setname(ifp->tcpsocket, "dispatcher", nullptr);
  // Has to come before the bind. An IPv6 wildcard socket that also took IPv4 traffic would collide
  // with the IPv4 sockets bound to the same port.
  qel_socket_ipv6only(ifp->tcpsocket, true);
  result = qel_socket_bind(ifp->tcpsocket, &ifp->addr, QEL_SOCKET_REUSEADDRESS);
  if (result != QEL_R_SUCCESS) {
    iflog(QEL_LOG_ERROR, "binding TCP socket: %s", qel_result_totext(result));
    qel_socket_detach(&ifp->tcpsocket);
    return;
  }
  // ns_g_listen is the backlog of connections waiting to be accepted.
  result = qel_socket_listen(ifp->tcpsocket, ns_g_listen);
  if (result != QEL_R_SUCCESS) {
    iflog(QEL_LOG_ERROR, "listening on TCP socket: %s", qel_result_totext(result));
    qel_socket_detach(&ifp->tcpsocket);
    return;
  }
  (void)qel_socket_filter(ifp->tcpsocket, "dataready");
  result = ns_clientmgr_createclients(ifp->clientmgr, (unsigned int)ifp->ntcptarget, ifp, true);
  if (result != QEL_R_SUCCESS) {
    UNEXPECTED_ERROR(__FILE__, __LINE__, "TCP ns_clientmgr_createclients(): %s", qel_result_totext(result));
    qel_socket_detach(&ifp->tcpsocket);
  }
}

// Creates an interface and starts its listeners. Only a failure to create it or to listen on UDP
// is reported; *ifpret is then left null. The result is a borrowed pointer, since the one
// reference belongs to the manager's list.
qel_result_t interface_setup(ns_interfacemgr_t *mgr, const qel_sockaddr_t *addr, const char *name,
                             ns_interface_t **ifpret, bool accept_tcp) {
  REQUIRE(ifpret != nullptr && *ifpret == nullptr);
  ns_interface_t *ifp = nullptr;
  qel_result_t result = interface_create(mgr, addr, name, &ifp);
  if (result != QEL_R_SUCCESS) return result;
  result = interface_listenudp(ifp);
  if (result != QEL_R_SUCCESS) {
    // Taken off the list before the detach, which destroys the interface and releases whatever
    // interface_listenudp had opened.
    unlink_interface(mgr, ifp);
    ns_interface_detach(&ifp);
    return result;
  }
  if (accept_tcp) interface_accepttcp(ifp);
  *ifpret = ifp;
  return QEL_R_SUCCESS;
}

// The port is part of the comparison, so one address served on two ports has two interfaces.
ns_interface_t *find_matching_interface(ns_interfacemgr_t *mgr, const qel_sockaddr_t *addr) {
  for (ns_interface_t *ifp = mgr->interfaces.head; ifp != nullptr; ifp = ifp->link.next)
    if (qel_sockaddr_equal(&ifp->addr, addr)) return ifp;
  return nullptr;
}

// Ends service on each interface that the current generation has not stamped. Shutting down the
// client manager comes before the detach because others may still hold references: the structure
// then lives on, but without its clients.
void purge_old_interfaces(ns_interfacemgr_t *mgr) {
  ns_interface_t *next;
  for (ns_interface_t *ifp = mgr->interfaces.head; ifp != nullptr; ifp = next) {
    // Read first, because the detach below may free the interface.
    next = ifp->link.next;
    if (ifp->generation == mgr->generation) continue;
    unlink_interface(mgr, ifp);
    char text[256];
    qel_sockaddr_format(&ifp->addr, text, sizeof(text));
    iflog(QEL_LOG_INFO, "no longer listening on %s", text);
    ns_interface_shutdown(ifp);
    ns_interface_detach(&ifp);
  }
}

// Replaces the list instead of emptying it, so a holder of the old one keeps it unchanged. The new
// list is made first, and a failure therefore leaves *aclp as it was.
qel_result_t clearacl(qel_mem_t *mctx, dns_acl_t **aclp) {
  dns_acl_t *newacl = nullptr;
  qel_result_t result = dns_acl_create(mctx, 0, &newacl);
  if (result != QEL_R_SUCCESS) return result;
  if (*aclp != nullptr) dns_acl_detach(aclp);
  *aclp = newacl;
  return QEL_R_SUCCESS;
}

bool listenon_is_ip6_any(const ns_listenelt_t *elt) { return dns_acl_isany(elt->acl); }

// Adds the interface's own address to localhost as a host prefix (32 or 128 bits) and its network
// to localnets. A netmask with 24 leading one bits, for example, gives prefixlen 24. An error
// makes do_scan ignore the address altogether, while success with a warning only keeps its network
// out of localnets.
qel_result_t setup_locals(ns_interfacemgr_t *mgr, const qel_interface_t *interface) {
  unsigned int prefixlen = interface->af == AF_INET ? 32 : 128;
  qel_result_t result = dns_iptable_addprefix(mgr->aclenv.localhost->iptable, &interface->address,
                                              (std::uint16_t)prefixlen, true);
  if (result != QEL_R_SUCCESS) return result;
  result = qel_netaddr_masktoprefixlen(&interface->netmask, &prefixlen);
  if (result != QEL_R_SUCCESS) {
    // A netmask that is no plain prefix costs an IPv4 address only its localnets entry, but an
    // IPv6 address is refused.
    if (interface->af == AF_INET6) return result;
    iflog(QEL_LOG_WARNING, "omitting IPv4 interface %s from localnets ACL: %s", interface->name,
          qel_result_totext(result));
    return QEL_R_SUCCESS;
  }
  // A prefix of length 0 would match every address of the family and so turn localnets into a list
  // that accepts anyone.
  if (prefixlen == 0) {
    iflog(QEL_LOG_WARNING, "omitting %s interface %s from localnets ACL: zero prefix length detected",
          interface->af == AF_INET ? "IPv4" : "IPv6", interface->name);
    return QEL_R_SUCCESS;
  }
  return dns_iptable_addprefix(mgr->aclenv.localnets->iptable, &interface->address, (std::uint16_t)prefixlen,
                               true);
}

// Remembers the address with this port for ns_interfacemgr_listeningon. The walk ends at the null
// link at the tail, where a new entry is hooked in; a duplicate found on the way is freed. Without
// memory the entry is simply left out.
void setup_listenon(ns_interfacemgr_t *mgr, const qel_interface_t *interface, in_port_t port) {
  auto *e = (listenon_entry *)qel_mem_get(mgr->mctx, sizeof(listenon_entry));
  if (e == nullptr) return;
  qel_sockaddr_fromnetaddr(&e->addr, &interface->address, port);
  e->next = nullptr;
  listenon_entry **pp = &mgr->listenon;
  for (; *pp != nullptr; pp = &(*pp)->next) {
    if (qel_sockaddr_equal(&(*pp)->addr, &e->addr)) {
      qel_mem_put(mgr->mctx, e, sizeof(*e));
      return;
    }
  }
  *pp = e;
}

// Brings the interfaces in line with the listen-on lists and stamps those still wanted with the
// current generation; removing the others is left to scan0. With ext_listen null it is a full
// scan, which also rebuilds localhost, localnets and the listenon list. Otherwise it is an
// adjusting scan, which adds UDP-only interfaces for IPv6 addresses that the wildcard would cover
// but ext_listen names. A failed bind is logged and does not fail the scan.
qel_result_t do_scan(ns_interfacemgr_t *mgr, ns_listenlist_t *ext_listen, bool verbose) {
  bool scan_ipv4 = false, scan_ipv6 = false;
  bool ipv6only = true, ipv6pktinfo = true;
  bool adjusting = ext_listen != nullptr;
  bool log_explicit = false;

  if (qel_net_probeipv6() == QEL_R_SUCCESS)
    scan_ipv6 = true;
  else
    iflog(verbose_level(verbose), "no IPv6 interfaces found");
  if (qel_net_probeipv4() == QEL_R_SUCCESS)
    scan_ipv4 = true;
  else
    iflog(verbose_level(verbose), "no IPv4 interfaces found");
  if (scan_ipv6) {
    if (qel_net_probe_ipv6only() != QEL_R_SUCCESS) ipv6only = false;
    if (qel_net_probe_ipv6pktinfo() != QEL_R_SUCCESS) ipv6pktinfo = false;
  }
  // The wildcard socket is used only if it can be kept to IPv6 and can report which local address
  // a packet was sent to. Otherwise each address is bound separately.
  bool ipv6_complete = ipv6only && ipv6pktinfo;
  // Ports whose wildcard could not be opened in this scan. The address loop looks them up to bind
  // the single addresses of just those ports.
  std::vector<in_port_t> wildcard_failed;

  // The IPv6 wildcard: one interface on "::" per port that accepts any address.
  if (scan_ipv6 && ipv6_complete) {
    for (ns_listenelt_t *le = mgr->listenon6->head; le != nullptr; le = le->next) {
      if (!listenon_is_ip6_any(le)) continue;
      qel_sockaddr_t listen_addr;
      qel_sockaddr_any6(&listen_addr);
      qel_sockaddr_setport(&listen_addr, le->port);
      ns_interface_t *ifp = find_matching_interface(mgr, &listen_addr);
      if (ifp != nullptr) {
        // Already open from an earlier scan: the stamp alone saves it from the purge, and its
        // sockets and clients go on undisturbed.
        ifp->generation = mgr->generation;
        continue;
      }
      iflog(QEL_LOG_INFO, "listening on IPv6 interfaces, port %u", (unsigned int)le->port);
      qel_result_t result = interface_setup(mgr, &listen_addr, "<any>", &ifp, true);
      if (result == QEL_R_SUCCESS) {
        ifp->flags |= NS_INTERFACEFLAG_ANYADDR;
      } else {
        // The addresses of this port are then bound one by one below.
        iflog(QEL_LOG_ERROR, "listening on all IPv6 interfaces failed");
        wildcard_failed.push_back(le->port);
      }
    }
  }

  qel_interfaceiter_t *iter = nullptr;
  qel_result_t result = qel_interfaceiter_create(mgr->mctx, &iter);
  if (result != QEL_R_SUCCESS) return result;

  // Done only after the iterator exists, so a failure to create it leaves the earlier lists in
  // use.
  if (!adjusting) {
    result = clearacl(mgr->mctx, &mgr->aclenv.localhost);
    if (result == QEL_R_SUCCESS) result = clearacl(mgr->mctx, &mgr->aclenv.localnets);
    if (result != QEL_R_SUCCESS) {
      qel_interfaceiter_destroy(&iter);
      return result;
    }
    clear_listenon(mgr);
  }

  for (result = qel_interfaceiter_first(iter); result == QEL_R_SUCCESS; result = qel_interfaceiter_next(iter)) {
    qel_interface_t interface;
    // One address that cannot be read is passed over and does not end the scan.
    if (qel_interfaceiter_current(iter, &interface) != QEL_R_SUCCESS) continue;
    unsigned int family = interface.address.family;
    if (family != AF_INET && family != AF_INET6) continue;
    if (!scan_ipv4 && family == AF_INET) continue;
    if (!scan_ipv6 && family == AF_INET6) continue;
    // An unspecified address names no particular interface, and binding it here would open a
    // wildcard socket.
    if (family == AF_INET && interface.address.type.in.s_addr == htonl(INADDR_ANY)) continue;
    if (family == AF_INET6 && IN6_IS_ADDR_UNSPECIFIED(&interface.address.type.in6)) continue;
    const char *famname = family == AF_INET ? "IPv4" : "IPv6";

    // Comes before the listen-on match, because that match reads localhost and localnets through
    // aclenv and must already find this address in them.
    if (!adjusting) {
      qel_result_t r = setup_locals(mgr, &interface);
      if (r != QEL_R_SUCCESS) {
        iflog(QEL_LOG_ERROR, "ignoring %s interface %s: %s", famname, interface.name, qel_result_totext(r));
        continue;
      }
    }

    ns_listenlist_t *ll = family == AF_INET ? mgr->listenon4 : mgr->listenon6;
    // Each entry is tried, not just the first that matches, so an address selected by entries for
    // ports 53 and 5353 gets both.
    for (ns_listenelt_t *le = ll->head; le != nullptr; le = le->next) {
      qel_netaddr_t listen_netaddr = interface.address;
      qel_sockaddr_t listen_sockaddr;
      qel_sockaddr_fromnetaddr(&listen_sockaddr, &listen_netaddr, le->port);
      int match = 0;
      qel_result_t r = dns_acl_match(&listen_netaddr, nullptr, le->acl, &mgr->aclenv, &match, nullptr);
      // Zero means that no element matched and a negative value that a negated one did; neither
      // selects the address.
      if (r != QEL_R_SUCCESS || match <= 0) continue;

      // Every port this address is served on, for the self test: a zone
      // whose peer is this server on a second port must not ask itself.
      if (!adjusting) setup_listenon(mgr, &interface, le->port);

      // True when the wildcard interface of this port is meant to receive the traffic for the
      // address, so that it normally needs no socket of its own.
      bool ipv6_wildcard = family == AF_INET6 && ipv6_complete && listenon_is_ip6_any(le);
      if (adjusting) {
        ns_listenelt_t *ele = ext_listen->head;
        for (; ele != nullptr; ele = ele->next) {
          int m = 0;
          // Port 0 in ext_listen stands for any port. An entry with port 0 for an address that
          // listen-on-v6 serves on port 53 thus matches, and the address gets its own UDP
          // interface on 53 beside the wildcard.
          if (dns_acl_match(&listen_netaddr, nullptr, ele->acl, nullptr, &m, nullptr) == QEL_R_SUCCESS &&
              m > 0 && (ele->port == le->port || ele->port == 0))
            break;
        }
        // Skipping before the stamp is what lets an extra interface go: once ext_listen no longer
        // names its address, the purge after this scan removes it.
        if (ipv6_wildcard && ele == nullptr) continue;
      }

      // Looked up before the wildcard test below, so that a full scan keeps the extra interfaces
      // of an earlier adjustment. Only the next adjusting scan decides whether they are still
      // needed.
      ns_interface_t *ifp = find_matching_interface(mgr, &listen_sockaddr);
      if (ifp != nullptr) {
        ifp->generation = mgr->generation;
        continue;
      }
      // The open wildcard already serves this address, unless its bind failed for this port.
      if (!adjusting && ipv6_wildcard &&
          std::find(wildcard_failed.begin(), wildcard_failed.end(), le->port) == wildcard_failed.end())
        continue;

      // The flag limits this message to one per scan, however many addresses follow.
      if (!ipv6_complete && family == AF_INET6 && !adjusting && listenon_is_ip6_any(le) && !log_explicit) {
        iflog(verbose_level(verbose),
              "IPv6 socket API is incomplete; explicitly binding to each IPv6 address separately");
        log_explicit = true;
      }
      char sabuf[QEL_SOCKADDR_FORMATSIZE];
      qel_sockaddr_format(&listen_sockaddr, sabuf, sizeof(sabuf));
      iflog(QEL_LOG_INFO, "%slistening on %s interface %s, %s", adjusting ? "additionally " : "", famname,
            interface.name, sabuf);
      // An adjusting scan asks for UDP only.
      r = interface_setup(mgr, &listen_sockaddr, interface.name, &ifp, !adjusting);
      if (r != QEL_R_SUCCESS)
        iflog(QEL_LOG_ERROR, "creating %s interface %s failed; interface ignored", famname, interface.name);
    }
  }
  // Running out of interfaces is the normal end and must become success, or scan0 would skip the
  // purge.
  if (result != QEL_R_NOMORE) {
    UNEXPECTED_ERROR(__FILE__, __LINE__, "interface iteration failed: %s", qel_result_totext(result));
  } else {
    result = QEL_R_SUCCESS;
  }
  qel_interfaceiter_destroy(&iter);
  return result;
}

// Raises the generation, scans, then purges. The manager starts at 1, so the first scan stamps its
// interfaces with 2; the second stamps those it finds again with 3, and any still at 2 are closed.
// If the scan fails nothing is purged, so a passing error does not close working listeners.
void scan0(ns_interfacemgr_t *mgr, ns_listenlist_t *ext_listen, bool verbose) {
  REQUIRE(mgr_valid(mgr));
  mgr->generation++;
  if (do_scan(mgr, ext_listen, verbose) != QEL_R_SUCCESS) return;
  purge_old_interfaces(mgr);
  if (ext_listen == nullptr && mgr->interfaces.head == nullptr && !ns_g_slimrdonly)
    iflog(QEL_LOG_WARNING, "not listening on any interfaces");
}

}  // namespace

// Returns a manager with one reference and no interfaces; nothing is opened until the first scan.
// Each failure undoes the steps before it, and *mgrp is set only on success.
qel_result_t ns_interfacemgr_create(qel_mem_t *mctx, qel_taskmgr_t *taskmgr, qel_socketmgr_t *socketmgr,
                                    dns_dispatchmgr_t *dispatchmgr, ns_interfacemgr_t **mgrp) {
  REQUIRE(mctx != nullptr);
  REQUIRE(mgrp != nullptr && *mgrp == nullptr);
  auto *mgr = qel_mem_new<ns_interfacemgr_t>(mctx);
  if (mgr == nullptr) return QEL_R_NOMEMORY;
  mgr->magic = 0;
  mgr->references = 1;
  mgr->mctx = nullptr;
  mgr->taskmgr = taskmgr;
  mgr->socketmgr = socketmgr;
  mgr->dispatchmgr = dispatchmgr;
  mgr->generation = 1;
  mgr->listenon4 = mgr->listenon6 = nullptr;
  mgr->interfaces.head = mgr->interfaces.tail = nullptr;
  mgr->listenon = nullptr;
  // An empty list, not a null pointer, so a scan before any setlistenon call finds nothing to
  // match and needs no null test.
  qel_result_t result = ns_listenlist_create(mctx, &mgr->listenon4);
  if (result != QEL_R_SUCCESS) {
    qel_mem_delete(mctx, mgr);
    return result;
  }
  ns_listenlist_attach(mgr->listenon4, &mgr->listenon6);
  result = dns_aclenv_init(mctx, &mgr->aclenv);
  if (result != QEL_R_SUCCESS) {
    ns_listenlist_detach(&mgr->listenon4);
    ns_listenlist_detach(&mgr->listenon6);
    qel_mem_delete(mctx, mgr);
    return result;
  }
  qel_mem_attach(mctx, &mgr->mctx);
  mgr->magic = NS_INTERFACEMGR_MAGIC;
  *mgrp = mgr;
  return QEL_R_SUCCESS;
}

void ns_interfacemgr_attach(ns_interfacemgr_t *source, ns_interfacemgr_t **target) {
  REQUIRE(mgr_valid(source));
  REQUIRE(target != nullptr && *target == nullptr);
  qel::lock_guard g(source->lock);
  INSIST(source->references > 0);
  source->references++;
  *target = source;
}

// The structure is torn down after the guard's block has ended, because the mutex is part of the
// memory being freed. Linked interfaces each hold a reference, so the count cannot reach 0 while
// the list still has members.
void ns_interfacemgr_detach(ns_interfacemgr_t **mgrp) {
  REQUIRE(mgrp != nullptr && mgr_valid(*mgrp));
  ns_interfacemgr_t *mgr = *mgrp;
  *mgrp = nullptr;
  bool destroy;
  {
    qel::lock_guard g(mgr->lock);
    INSIST(mgr->references > 0);
    destroy = --mgr->references == 0;
  }
  if (!destroy) return;
  dns_aclenv_destroy(&mgr->aclenv);
  ns_listenlist_detach(&mgr->listenon4);
  ns_listenlist_detach(&mgr->listenon6);
  clear_listenon(mgr);
  mgr->magic = 0;
  qel_mem_deleteanddetach(mgr);
}

// Raising the generation without scanning leaves every listed interface out of date, so the purge
// takes them all. This has to happen before the creator's detach can free the manager, since
// interfaces hold references to it.
void ns_interfacemgr_shutdown(ns_interfacemgr_t *mgr) {
  REQUIRE(mgr_valid(mgr));
  mgr->generation++;
  purge_old_interfaces(mgr);
}

// The manager takes its own reference, and the caller keeps and later detaches his. Open sockets
// are not touched: the new list counts from the next scan.
void ns_interfacemgr_setlistenon4(ns_interfacemgr_t *mgr, ns_listenlist_t *value) {
  qel::lock_guard g(mgr->lock);
  ns_listenlist_detach(&mgr->listenon4);
  ns_listenlist_attach(value, &mgr->listenon4);
}

void ns_interfacemgr_setlistenon6(ns_interfacemgr_t *mgr, ns_listenlist_t *value) {
  qel::lock_guard g(mgr->lock);
  ns_listenlist_detach(&mgr->listenon6);
  ns_listenlist_attach(value, &mgr->listenon6);
}

// This getter and the next return the manager's pointer without a new reference; a caller who
// keeps it past the next setter call has to attach to it.
ns_listenlist_t *ns_interfacemgr_getlistenon4(ns_interfacemgr_t *mgr) { return mgr->listenon4; }
ns_listenlist_t *ns_interfacemgr_getlistenon6(ns_interfacemgr_t *mgr) { return mgr->listenon6; }

void ns_interfacemgr_scan(ns_interfacemgr_t *mgr, bool verbose) { scan0(mgr, nullptr, verbose); }

// The list is only read during the call and stays the caller's. An empty one is useful too: it
// drops the extra interfaces of earlier adjustments.
void ns_interfacemgr_adjust(ns_interfacemgr_t *mgr, ns_listenlist_t *list, bool verbose) {
  REQUIRE(list != nullptr);
  scan0(mgr, list, verbose);
}

// Points into the manager, so it is valid only as long as the manager is, and a full scan replaces
// the lists inside it.
dns_aclenv_t *ns_interfacemgr_getaclenv(ns_interfacemgr_t *mgr) { return &mgr->aclenv; }

void ns_interfacemgr_dumprecursing(FILE *f, ns_interfacemgr_t *mgr) {
  qel::lock_guard g(mgr->lock);
  for (ns_interface_t *ifp = mgr->interfaces.head; ifp != nullptr; ifp = ifp->link.next)
    if (ifp->clientmgr != nullptr) ns_client_dumprecursing(f, ifp->clientmgr);
}

void ns_interfacemgr_releaseviews(ns_interfacemgr_t *mgr) {
  qel::lock_guard g(mgr->lock);
  for (ns_interface_t *ifp = mgr->interfaces.head; ifp != nullptr; ifp = ifp->link.next)
    if (ifp->clientmgr != nullptr) ns_clientmgr_releaseviews(ifp->clientmgr);
}

// Answers from what the last full scan recorded, not from the open sockets, so an address served
// through the IPv6 wildcard is found under its own address and port.
bool ns_interfacemgr_listeningon(ns_interfacemgr_t *mgr, const qel_sockaddr_t *addr) {
  for (listenon_entry *e = mgr->listenon; e != nullptr; e = e->next)
    if (qel_sockaddr_equal(&e->addr, addr)) return true;
  return false;
}

// The walk with this and the next function takes no references, so the interfaces must not be
// rescanned meanwhile.
ns_interface_t *ns_interfacemgr_firstinterface(ns_interfacemgr_t *mgr) { return mgr->interfaces.head; }
ns_interface_t *ns_interfacemgr_nextinterface(ns_interface_t *ifp) { return ifp->link.next; }

void ns_interface_attach(ns_interface_t *source, ns_interface_t **target) {
  REQUIRE(if_valid(source));
  qel::lock_guard g(source->lock);
  INSIST(source->references > 0);
  source->references++;
  *target = source;
}

// As with the manager, destruction waits until the guard is released, because the mutex lies
// inside the interface.
void ns_interface_detach(ns_interface_t **targetp) {
  REQUIRE(targetp != nullptr && if_valid(*targetp));
  ns_interface_t *ifp = *targetp;
  *targetp = nullptr;
  bool destroy;
  {
    qel::lock_guard g(ifp->lock);
    INSIST(ifp->references > 0);
    destroy = --ifp->references == 0;
  }
  if (destroy) interface_destroy(ifp);
}

// Ends the clients but keeps the interface itself. It is reached twice when an interface is purged
// and then destroyed, hence the test for a client manager that is already gone.
void ns_interface_shutdown(ns_interface_t *ifp) {
  if (ifp->clientmgr != nullptr) ns_clientmgr_destroy(&ifp->clientmgr);
}
