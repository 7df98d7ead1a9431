// Peers and peer lists.

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/peer.h>
#include <qel/assertions.h>
#include <qel/buffer.h>
#include <qel/magic.h>
#include <qel/mem.h>
#include <qel/result.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

// Holds per-server settings keyed by address prefix, and lists of such peers searched by address.
// A peer is made with its prefix, filled in through setters, and added to a list, which takes a
// reference of its own; a lookup hands back another reference that the caller must detach. Getters
// tell a setting that was never made from one made with a false or zero value. Peers and lists are
// freed when their last reference goes. The counts are atomic, but the settings and the vector
// have no lock, so changing them must not overlap with reading them.
#define DNS_PEER_MAGIC QEL_MAGIC('S', 'E', 'R', 'v')
#define DNS_PEERLIST_MAGIC QEL_MAGIC('s', 'e', 'R', 'L')

struct dns_peer {
  unsigned int magic = DNS_PEER_MAGIC;
  std::atomic<unsigned int> references{1};
  qel_mem_t *mctx = nullptr;
  qel_netaddr_t address{};
  unsigned int prefixlen = 0;
  // An empty optional means "not configured" and makes the getter return QEL_R_NOTFOUND, so the
  // caller can fall back on another value; a stored false is an answer in its own right.
  std::optional<bool> bogus, provide_ixfr, request_ixfr, request_nsid, support_edns;
  std::optional<std::uint16_t> udpsize, maxudp;
  std::optional<std::uint32_t> transfers;
  std::optional<dns_transfer_format_t> transfer_format;
  // Passing null to the setters of these three empties them again. The setters of the plain fields
  // above take a value and cannot unset it.
  std::optional<qel_sockaddr_t> transfer_source, notify_source, query_source;
  dns_name_t key{};
  // Tells whether key owns memory. It must be true exactly while key holds a duplicated name,
  // since both the destructor and dns_peer_setkey free the name on the strength of it.
  bool has_key = false;

  ~dns_peer() {
    if (has_key)
      dns_name_free(&key, mctx);
    magic = 0;
  }
};

struct dns_peerlist {
  unsigned int magic = DNS_PEERLIST_MAGIC;
  std::atomic<unsigned int> references{1};
  qel_mem_t *mctx = nullptr;
  std::vector<dns_peer_t *> peers;  // in adding order

  ~dns_peerlist() {
    // Detaching clears only the loop's copy of the pointer; the vector's own stale pointers go
    // with it right after. A peer that someone else still references outlives the list.
    for (dns_peer_t *p : peers)
      dns_peer_detach(&p);
    magic = 0;
  }
};

#define VALID_PEER(p) QEL_MAGIC_VALID(p, DNS_PEER_MAGIC)
#define VALID_PEERLIST(p) QEL_MAGIC_VALID(p, DNS_PEERLIST_MAGIC)

qel_result_t dns_peer_newprefix(qel_mem_t *mctx, const qel_netaddr_t *addr, unsigned int prefixlen,
                                dns_peer_t **peerp) {
  REQUIRE(peerp != nullptr && *peerp == nullptr);
  // Zero marks an unsupported family, which is reported before the length is looked at. For IPv4 a
  // length of 32 is accepted and 33 gives QEL_R_RANGE; a length of 0 is valid and covers the whole
  // family.
  unsigned int max = addr->family == AF_INET ? 32 : addr->family == AF_INET6 ? 128 : 0;
  if (max == 0)
    return QEL_R_FAMILYNOSUPPORT;
  if (prefixlen > max)
    return QEL_R_RANGE;
  dns_peer_t *peer = qel_mem_new<dns_peer>(mctx);
  if (peer == nullptr)
    return QEL_R_NOMEMORY;
  qel_mem_attach(mctx, &peer->mctx);
  peer->address = *addr;
  peer->prefixlen = prefixlen;
  *peerp = peer;
  return QEL_R_SUCCESS;
}

qel_result_t dns_peer_new(qel_mem_t *mctx, const qel_netaddr_t *addr, dns_peer_t **peerp) {
  // Makes a host entry, with the full address length as its prefix. Any family but AF_INET gets
  // 128 here, which does no harm for an unknown one, as dns_peer_newprefix rejects the family
  // first.
  return dns_peer_newprefix(mctx, addr, addr->family == AF_INET ? 32 : 128, peerp);
}

void dns_peer_attach(dns_peer_t *source, dns_peer_t **target) {
  REQUIRE(VALID_PEER(source) && target != nullptr && *target == nullptr);
  // Relaxed is enough for taking a reference: the caller already holds one, so the count cannot
  // reach zero meanwhile.
  source->references.fetch_add(1, std::memory_order_relaxed);
  *target = source;
}

void dns_peer_detach(dns_peer_t **peerp) {
  REQUIRE(peerp != nullptr && VALID_PEER(*peerp));
  dns_peer_t *peer = *peerp;
  *peerp = nullptr;
  // Release on each decrement and acquire on the last make what other threads did to the peer
  // visible before it is destroyed.
  if (peer->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    qel_mem_deleteanddetach(peer);
  }
}

// Shared by the generated getters. The output is left untouched when the field is unset, so a
// caller may preload it with a default.
template <class T>
static qel_result_t get(const std::optional<T> &field, T *out) {
  REQUIRE(out != nullptr);
  if (!field)
    return QEL_R_NOTFOUND;
  *out = *field;
  return QEL_R_SUCCESS;
}

// Generates a setter and getter pair for one optional field. The setter stores the value without
// checking its range and always reports success once the peer is found valid.
#define PEER_FIELD(setter, getter, field, type)                              \
  qel_result_t setter(dns_peer_t *peer, type value) {                        \
    REQUIRE(VALID_PEER(peer));                                               \
    peer->field = value;                                                     \
    return QEL_R_SUCCESS;                                                    \
  }                                                                          \
  qel_result_t getter(const dns_peer_t *peer, type *value) {                 \
    REQUIRE(VALID_PEER(peer));                                               \
    return get(peer->field, value);                                          \
  }

PEER_FIELD(dns_peer_setbogus, dns_peer_getbogus, bogus, bool)
PEER_FIELD(dns_peer_setprovideixfr, dns_peer_getprovideixfr, provide_ixfr, bool)
PEER_FIELD(dns_peer_setrequestixfr, dns_peer_getrequestixfr, request_ixfr, bool)
PEER_FIELD(dns_peer_setrequestnsid, dns_peer_getrequestnsid, request_nsid, bool)
PEER_FIELD(dns_peer_setsupportedns, dns_peer_getsupportedns, support_edns, bool)
PEER_FIELD(dns_peer_setudpsize, dns_peer_getudpsize, udpsize, std::uint16_t)
PEER_FIELD(dns_peer_setmaxudp, dns_peer_getmaxudp, maxudp, std::uint16_t)
PEER_FIELD(dns_peer_settransfers, dns_peer_gettransfers, transfers, std::uint32_t)
PEER_FIELD(dns_peer_settransferformat, dns_peer_gettransferformat, transfer_format, dns_transfer_format_t)

#define PEER_SOURCE(setter, getter, field)                                   \
  qel_result_t setter(dns_peer_t *peer, const qel_sockaddr_t *source) {      \
    REQUIRE(VALID_PEER(peer));                                               \
    if (source == nullptr)                                                   \
      peer->field.reset();                                                   \
    else                                                                     \
      peer->field = *source;                                                 \
    return QEL_R_SUCCESS;                                                    \
  }                                                                          \
  qel_result_t getter(const dns_peer_t *peer, qel_sockaddr_t *source) {      \
    REQUIRE(VALID_PEER(peer));                                               \
    return get(peer->field, source);                                         \
  }

PEER_SOURCE(dns_peer_settransfersource, dns_peer_gettransfersource, transfer_source)
PEER_SOURCE(dns_peer_setnotifysource, dns_peer_getnotifysource, notify_source)
PEER_SOURCE(dns_peer_setquerysource, dns_peer_getquerysource, query_source)

qel_result_t dns_peer_setkey(dns_peer_t *peer, const dns_name_t *keyname) {
  REQUIRE(VALID_PEER(peer));
  // The old key is dropped before the new one is copied, so a pointer obtained earlier from
  // dns_peer_getkey is dead after this call. A null name just removes the key.
  if (peer->has_key) {
    dns_name_free(&peer->key, peer->mctx);
    peer->has_key = false;
  }
  if (keyname == nullptr)
    return QEL_R_SUCCESS;
  dns_name_init(&peer->key, nullptr);
  qel_result_t result = dns_name_dup(keyname, peer->mctx, &peer->key);
  // If the copy fails the peer is left without a key, not with its former one, and has_key stays
  // false so that nothing is freed twice.
  peer->has_key = result == QEL_R_SUCCESS;
  return result;
}

qel_result_t dns_peer_setkeybycharp(dns_peer_t *peer, const char *keyval) {
  REQUIRE(VALID_PEER(peer) && keyval != nullptr);
  dns_fixedname_t fixed;
  dns_name_t *name = dns_fixedname_initname(&fixed);
  // Parsing into a local name first means that a malformed string leaves the present key in place.
  // Unlike in dns_peer_setkey, null is not a way to clear the key.
  qel_result_t result = dns_name_fromstring(name, keyval, 0, nullptr);
  if (result != QEL_R_SUCCESS)
    return result;
  return dns_peer_setkey(peer, name);
}

// The name handed back still belongs to the peer: the caller must not free it, and it lasts only
// until the key is changed or the peer is destroyed.
qel_result_t dns_peer_getkey(const dns_peer_t *peer, const dns_name_t **retval) {
  REQUIRE(VALID_PEER(peer) && retval != nullptr);
  if (!peer->has_key)
    return QEL_R_NOTFOUND;
  *retval = &peer->key;
  return QEL_R_SUCCESS;
}

const qel_netaddr_t *dns_peer_getaddress(const dns_peer_t *peer) {
  REQUIRE(VALID_PEER(peer));
  // Points into the peer, so it is valid only while the caller keeps a reference.
  return &peer->address;
}

unsigned int dns_peer_getprefixlen(const dns_peer_t *peer) {
  REQUIRE(VALID_PEER(peer));
  return peer->prefixlen;
}

qel_result_t dns_peerlist_new(qel_mem_t *mctx, dns_peerlist_t **listp) {
  REQUIRE(listp != nullptr && *listp == nullptr);
  dns_peerlist_t *list = qel_mem_new<dns_peerlist>(mctx);
  if (list == nullptr)
    return QEL_R_NOMEMORY;
  qel_mem_attach(mctx, &list->mctx);
  *listp = list;
  return QEL_R_SUCCESS;
}

void dns_peerlist_attach(dns_peerlist_t *source, dns_peerlist_t **target) {
  REQUIRE(VALID_PEERLIST(source) && target != nullptr && *target == nullptr);
  source->references.fetch_add(1, std::memory_order_relaxed);
  *target = source;
}

void dns_peerlist_detach(dns_peerlist_t **listp) {
  REQUIRE(listp != nullptr && VALID_PEERLIST(*listp));
  dns_peerlist_t *list = *listp;
  *listp = nullptr;
  if (list->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    qel_mem_deleteanddetach(list);
  }
}

void dns_peerlist_addpeer(dns_peerlist_t *peers, dns_peer_t *peer) {
  REQUIRE(VALID_PEERLIST(peers));
  dns_peer_t *ref = nullptr;
  // The list holds its own reference, so the caller keeps its one and must still detach it.
  // Duplicates are not looked for: adding a peer twice stores it twice, with two references.
  dns_peer_attach(peer, &ref);
  peers->peers.push_back(ref);
}

qel_result_t dns_peerlist_peerbyaddr(dns_peerlist_t *peers, const qel_netaddr_t *addr, dns_peer_t **peerp) {
  REQUIRE(VALID_PEERLIST(peers) && addr != nullptr);
  REQUIRE(peerp != nullptr && *peerp == nullptr);
  dns_peer_t *best = nullptr;
  for (dns_peer_t *p : peers->peers) {
    if (p->address.family != addr->family || !qel_netaddr_eqprefix(addr, &p->address, p->prefixlen))
      continue;
    // The longest prefix wins: if a /8 and a /16 both cover the address, the /16 is taken
    // whichever was added first. The strict comparison leaves a tie with the peer added earlier.
    if (best == nullptr || p->prefixlen > best->prefixlen)
      best = p;
  }
  if (best == nullptr)
    return QEL_R_NOTFOUND;
  dns_peer_attach(best, peerp);
  return QEL_R_SUCCESS;
}
