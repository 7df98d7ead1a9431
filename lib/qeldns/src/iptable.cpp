// Address tables: binary tries of prefixes, one per family.
#include <dns/acl.h>
#include <dns/iptable.h>
#include <qel/assertions.h>
#include <qel/mem.h>

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <vector>

// Stores address prefixes in two binary tries, one bit per level, and reports which prefix
// covering an address has the lowest position, not which is longest. Nodes sit in one growing
// array and link by index plus one, so 0 means no node and links survive a move of the array. A
// node with position 0 is only a step on the way to others. dns_iptable_merge flattens one table
// and adds its prefixes to another in position order; a table tied to an ACL passes additions on
// to it.
qel_result_t dns__acl_addprefix(dns_acl_t *acl, const qel_netaddr_t *addr, unsigned int prefixlen, bool negative);

// Any family but AF_INET is read as IPv6, so callers check the family first.
static const unsigned char *addrbytes(const qel_netaddr_t *na) {
  return na->family == AF_INET ? reinterpret_cast<const unsigned char *>(&na->type.in)
                               : reinterpret_cast<const unsigned char *>(&na->type.in6);
}
static inline unsigned int getbit(const unsigned char *b, unsigned int i) { return (b[i / 8] >> (7 - i % 8)) & 1u; }

qel_result_t dns_iptable_create(qel_mem_t *mctx, dns_iptable_t **target) {
  REQUIRE(mctx != nullptr);
  REQUIRE(target != nullptr && *target == nullptr);
  dns_iptable_t *tab = qel_mem_new<dns_iptable_t>(mctx);
  if (tab == nullptr) return QEL_R_NOMEMORY;
  tab->mctx = nullptr;
  qel_mem_attach(mctx, &tab->mctx);
  tab->references = 1;
  tab->acl = nullptr;
  tab->nodes = nullptr;
  tab->nnodes = tab->allocated = 0;
  tab->root[0] = tab->root[1] = 0;
  // Positions start at 1 because 0 marks a node without a prefix.
  tab->nextposition = 1;
  tab->magic = DNS_IPTABLE_MAGIC;
  *target = tab;
  return QEL_R_SUCCESS;
}

void dns_iptable_attach(dns_iptable_t *source, dns_iptable_t **target) {
  REQUIRE(QEL_MAGIC_VALID(source, DNS_IPTABLE_MAGIC));
  REQUIRE(target != nullptr && *target == nullptr);
  // Relaxed order is enough, as the caller already holds a reference that keeps the table alive.
  source->references.fetch_add(1, std::memory_order_relaxed);
  *target = source;
}

void dns_iptable_detach(dns_iptable_t **tabp) {
  REQUIRE(tabp != nullptr);
  dns_iptable_t *tab = *tabp;
  *tabp = nullptr;
  REQUIRE(QEL_MAGIC_VALID(tab, DNS_IPTABLE_MAGIC));
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
  // acquire-release order makes the other holders' writes visible before the memory is freed.
  if (tab->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  tab->magic = 0;
  if (tab->nodes != nullptr) qel_mem_free(tab->mctx, tab->nodes);
  qel_mem_deleteanddetach(tab);
}

// May move the whole array, so pointers to nodes must not be kept across a call. Capacity goes 16,
// 32, 64 and so on, up to 2^26 nodes; a failed allocation leaves the old array in place.
static qel_result_t newnode(dns_iptable_t *tab, uint32_t *index) {
  if (tab->nnodes == tab->allocated) {
    uint32_t n = tab->allocated == 0 ? 16 : tab->allocated * 2;
    if (n > (1u << 26)) return QEL_R_NOSPACE;
    auto *nodes = static_cast<dns_iptable_node_t *>(qel_mem_allocate(tab->mctx, n * sizeof(dns_iptable_node_t)));
    if (nodes == nullptr) return QEL_R_NOMEMORY;
    if (tab->nodes != nullptr) {
      memcpy(nodes, tab->nodes, tab->nnodes * sizeof(dns_iptable_node_t));
      qel_mem_free(tab->mctx, tab->nodes);
    }
    tab->nodes = nodes;
    tab->allocated = n;
  }
  dns_iptable_node_t *node = &tab->nodes[tab->nnodes];
  node->child[0] = node->child[1] = 0;
  node->position = 0;
  node->negative = false;
  *index = ++tab->nnodes;  // stored as index + 1
  return QEL_R_SUCCESS;
}

// Inserts addr/bitlen for the element at position; an existing prefix keeps
// its (earlier) position.
qel_result_t dns__iptable_insert(dns_iptable_t *tab, const qel_netaddr_t *addr, unsigned int bitlen,
                                 uint32_t position, bool negative) {
  if (addr->family != AF_INET && addr->family != AF_INET6) return QEL_R_FAMILYNOSUPPORT;
  unsigned int fam = addr->family == AF_INET ? 0 : 1;
  if (bitlen > (fam == 0 ? 32u : 128u)) return QEL_R_RANGE;
  const unsigned char *b = addrbytes(addr);
  qel_result_t result;
  // The root is made on first use. A prefix of length 0 marks the root itself and so covers the
  // whole family.
  if (tab->root[fam] == 0) {
    uint32_t r;
    result = newnode(tab, &r);
    if (result != QEL_R_SUCCESS) return result;
    tab->root[fam] = r;
  }
  uint32_t cur = tab->root[fam];
  for (unsigned int i = 0; i < bitlen; i++) {
    unsigned int bit = getbit(b, i);
    uint32_t next = tab->nodes[cur - 1].child[bit];
    if (next == 0) {
      result = newnode(tab, &next);
      // Nodes already added for this prefix stay, with position 0, and lookups pass through them.
      if (result != QEL_R_SUCCESS) return result;
      // Indexes the array afresh, since newnode may have moved it.
      tab->nodes[cur - 1].child[bit] = next;
    }
    cur = next;
  }
  dns_iptable_node_t *node = &tab->nodes[cur - 1];
  if (node->position == 0 || position < node->position) {
    node->position = position;
    // The sign belongs to the position, so both change together or not at all.
    node->negative = negative;
  }
  return QEL_R_SUCCESS;
}

qel_result_t dns_iptable_addprefix(dns_iptable_t *tab, const qel_netaddr_t *addr, uint16_t bitlen, bool pos) {
  REQUIRE(QEL_MAGIC_VALID(tab, DNS_IPTABLE_MAGIC));
  REQUIRE(addr != nullptr);
  // Here the ACL handles the addition, so this table's own counter is not advanced.
  if (tab->acl != nullptr) return dns__acl_addprefix(tab->acl, addr, bitlen, !pos);
  if (addr->family != AF_INET && addr->family != AF_INET6) return QEL_R_FAMILYNOSUPPORT;
  if (bitlen > (addr->family == AF_INET ? 32u : 128u)) return QEL_R_RANGE;
  qel_result_t result = dns__iptable_insert(tab, addr, bitlen, tab->nextposition, !pos);
  // Adding a prefix that is already present also uses up a number. The gap does no harm, as only
  // the order of positions counts.
  if (result == QEL_R_SUCCESS) tab->nextposition++;
  return result;
}

namespace {
struct prefixentry {
  uint32_t position;
  bool negative;
  qel_netaddr_t addr;
  unsigned int len;
};
}  // namespace

static void collect(const dns_iptable_t *tab, uint32_t node, unsigned int fam, unsigned char *bits,
                    unsigned int depth, std::vector<prefixentry> &out) {
  // Iterative walk: the depth is bounded by 128, but keep the stack flat.
  struct frame {
    uint32_t node;
    unsigned int depth;
  };
  // stack and paths are pushed and popped in step: each path holds the address bits that lead to
  // the node in the matching frame.
  std::vector<frame> stack;
  std::vector<std::vector<unsigned char>> paths;
  stack.push_back({node, depth});
  paths.emplace_back(bits, bits + 16);
  while (!stack.empty()) {
    frame f = stack.back();
    stack.pop_back();
    std::vector<unsigned char> path = std::move(paths.back());
    paths.pop_back();
    const dns_iptable_node_t *n = &tab->nodes[f.node - 1];
    if (n->position != 0) {
      prefixentry e;
      memset(&e.addr, 0, sizeof(e.addr));
      if (fam == 0) {
        struct in_addr in;
        memcpy(&in, path.data(), 4);
        qel_netaddr_fromin(&e.addr, &in);
      } else {
        struct in6_addr in6;
        memcpy(&in6, path.data(), 16);
        qel_netaddr_fromin6(&e.addr, &in6);
      }
      e.len = f.depth;
      e.position = n->position;
      e.negative = n->negative;
      out.push_back(e);
    }
    for (unsigned int bit = 0; bit < 2; bit++) {
      if (n->child[bit] == 0) continue;
      std::vector<unsigned char> p = path;
      // The path starts all zero, so only the 1 branch writes: at depth 9 it sets 0x40 in byte 1.
      // Insertion limits the depth to 128, where nodes have no children, so the index stays within
      // 16 bytes.
      if (bit) p[f.depth / 8] |= (unsigned char)(0x80u >> (f.depth % 8));
      stack.push_back({n->child[bit], f.depth + 1});
      paths.push_back(std::move(p));
    }
  }
}

// Collects everything before adding anything. If an addition fails, those made before it remain in
// tab.
qel_result_t dns_iptable_merge(dns_iptable_t *tab, const dns_iptable_t *source, bool pos) {
  REQUIRE(QEL_MAGIC_VALID(tab, DNS_IPTABLE_MAGIC));
  REQUIRE(QEL_MAGIC_VALID(source, DNS_IPTABLE_MAGIC));
  std::vector<prefixentry> entries;
  try {
    unsigned char bits[16] = {0};
    for (unsigned int fam = 0; fam < 2; fam++)
      if (source->root[fam] != 0) collect(source, source->root[fam], fam, bits, 0, entries);
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  // The walk yields trie order; sorting restores precedence, so that the new positions rank the
  // prefixes as the source did.
  std::sort(entries.begin(), entries.end(),
            [](const prefixentry &a, const prefixentry &b) { return a.position < b.position; });
  for (const prefixentry &e : entries) {
    // With pos false every prefix becomes negative, even one already negative in the source: two
    // negations do not make a match.
    bool positive = pos ? !e.negative : false;
    qel_result_t result = dns_iptable_addprefix(tab, &e.addr, (uint16_t)e.len, positive);
    if (result != QEL_R_SUCCESS) return result;
  }
  return QEL_R_SUCCESS;
}

uint32_t dns_iptable_lookup(const dns_iptable_t *tab, const qel_netaddr_t *addr, bool *negative) {
  if (addr->family != AF_INET && addr->family != AF_INET6) return 0;
  unsigned int fam = addr->family == AF_INET ? 0 : 1;
  unsigned int maxbits = fam == 0 ? 32 : 128;
  const unsigned char *b = addrbytes(addr);
  uint32_t cur = tab->root[fam], best = 0;
  bool neg = false;
  for (unsigned int i = 0; cur != 0; i++) {
    const dns_iptable_node_t *n = &tab->nodes[cur - 1];
    if (n->position != 0 && (best == 0 || n->position < best)) {
      best = n->position;
      neg = n->negative;
    }
    // The node for a full-length prefix has been examined by now, and there is no further address
    // bit to read.
    if (i == maxbits) break;
    cur = n->child[getbit(b, i)];
  }
  if (negative != nullptr) *negative = neg;
  return best;
}
