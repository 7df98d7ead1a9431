// Peers: per-server settings from `server` statements, keyed by address prefix.
// A peer list answers "which statement covers this address" by longest prefix.
//
//   dns_peer_t *peer = nullptr;
//   if (dns_peerlist_peerbyaddr(list, &addr, &peer) == QEL_R_SUCCESS &&
//       dns_peer_getmaxudp(peer, &size) == QEL_R_SUCCESS) ...
//   dns_peer_detach(&peer);
#pragma once

#include <dns/types.h>
#include <qel/netaddr.h>
#include <qel/sockaddr.h>
#include <qel/types.h>

#include <cstdint>

struct dns_peer;
struct dns_peerlist;
using dns_peer_t = struct dns_peer;
using dns_peerlist_t = struct dns_peerlist;

// Transfer formats of `transfer-format`.
enum dns_transfer_format_t : unsigned int { dns_one_answer = 0, dns_many_answers = 1 };

[[nodiscard]] qel_result_t dns_peer_newprefix(qel_mem_t *mctx, const qel_netaddr_t *addr,
                                              unsigned int prefixlen, dns_peer_t **peerp);
[[nodiscard]] qel_result_t dns_peer_new(qel_mem_t *mctx, const qel_netaddr_t *addr, dns_peer_t **peerp);
void dns_peer_attach(dns_peer_t *source, dns_peer_t **target);
void dns_peer_detach(dns_peer_t **peerp);

// Setters store a value; getters return it, or QEL_R_NOTFOUND when the
// statement never set it.
qel_result_t dns_peer_setbogus(dns_peer_t *peer, bool newval);
qel_result_t dns_peer_getbogus(const dns_peer_t *peer, bool *retval);
qel_result_t dns_peer_setprovideixfr(dns_peer_t *peer, bool newval);
qel_result_t dns_peer_getprovideixfr(const dns_peer_t *peer, bool *retval);
qel_result_t dns_peer_setrequestixfr(dns_peer_t *peer, bool newval);
qel_result_t dns_peer_getrequestixfr(const dns_peer_t *peer, bool *retval);
qel_result_t dns_peer_setrequestnsid(dns_peer_t *peer, bool newval);
qel_result_t dns_peer_getrequestnsid(const dns_peer_t *peer, bool *retval);
qel_result_t dns_peer_setsupportedns(dns_peer_t *peer, bool newval);
qel_result_t dns_peer_getsupportedns(const dns_peer_t *peer, bool *retval);
qel_result_t dns_peer_setudpsize(dns_peer_t *peer, std::uint16_t udpsize);
qel_result_t dns_peer_getudpsize(const dns_peer_t *peer, std::uint16_t *udpsize);
qel_result_t dns_peer_setmaxudp(dns_peer_t *peer, std::uint16_t maxudp);
qel_result_t dns_peer_getmaxudp(const dns_peer_t *peer, std::uint16_t *maxudp);
qel_result_t dns_peer_settransfers(dns_peer_t *peer, std::uint32_t newval);
qel_result_t dns_peer_gettransfers(const dns_peer_t *peer, std::uint32_t *retval);
qel_result_t dns_peer_settransferformat(dns_peer_t *peer, dns_transfer_format_t newval);
qel_result_t dns_peer_gettransferformat(const dns_peer_t *peer, dns_transfer_format_t *retval);
// The key name is copied; null clears it.
[[nodiscard]] qel_result_t dns_peer_setkey(dns_peer_t *peer, const dns_name_t *keyname);
// Parses an absolute key name from text.
[[nodiscard]] qel_result_t dns_peer_setkeybycharp(dns_peer_t *peer, const char *keyval);
// The peer's own copy, valid while the peer is held.
qel_result_t dns_peer_getkey(const dns_peer_t *peer, const dns_name_t **retval);
qel_result_t dns_peer_settransfersource(dns_peer_t *peer, const qel_sockaddr_t *source);
qel_result_t dns_peer_gettransfersource(const dns_peer_t *peer, qel_sockaddr_t *source);
qel_result_t dns_peer_setnotifysource(dns_peer_t *peer, const qel_sockaddr_t *source);
qel_result_t dns_peer_getnotifysource(const dns_peer_t *peer, qel_sockaddr_t *source);
qel_result_t dns_peer_setquerysource(dns_peer_t *peer, const qel_sockaddr_t *source);
qel_result_t dns_peer_getquerysource(const dns_peer_t *peer, qel_sockaddr_t *source);
const qel_netaddr_t *dns_peer_getaddress(const dns_peer_t *peer);
unsigned int dns_peer_getprefixlen(const dns_peer_t *peer);

[[nodiscard]] qel_result_t dns_peerlist_new(qel_mem_t *mctx, dns_peerlist_t **listp);
void dns_peerlist_attach(dns_peerlist_t *source, dns_peerlist_t **target);
void dns_peerlist_detach(dns_peerlist_t **listp);
// The list takes its own reference.
void dns_peerlist_addpeer(dns_peerlist_t *peers, dns_peer_t *peer);
// The peer with the longest prefix that contains addr (the first added among
// equal prefixes), attached; QEL_R_NOTFOUND when none does.
[[nodiscard]] qel_result_t dns_peerlist_peerbyaddr(dns_peerlist_t *peers, const qel_netaddr_t *addr,
                                                   dns_peer_t **peerp);
