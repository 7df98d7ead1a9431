// The name tree: a balanced search tree (std::set) of nodes ordered by the
// canonical comparison of their wire names.
#include <dns/rbt.h>
#include <dns/result.h>
#include <qel/assertions.h>

#include "nameutil.h"

#include <new>
#include <set>

using namespace qeldb;

namespace {
// Maps whole wire names to caller data in one ordered set, with no links between a name and its
// parent. Closest-match lookups try ever shorter suffixes of the name, and recursive deletes use
// the fact that canonical order puts the names below a name directly after it. A chain is a cursor
// that holds just a node pointer and finds its neighbours by searching the tree for that node's
// name. The comparator accepts raw wire bytes as well as nodes, so a search needs no temporary
// node.
struct rbtless {
  using is_transparent = void;
  bool operator()(const dns_rbtnode_t *a, const dns_rbtnode_t *b) const { return wname_compare(a->name, b->name) < 0; }
  bool operator()(const dns_rbtnode_t *a, const std::uint8_t *b) const { return wname_compare(a->name, b) < 0; }
  bool operator()(const std::uint8_t *a, const dns_rbtnode_t *b) const { return wname_compare(a, b->name) < 0; }
};
}  // namespace

struct dns_rbt {
  unsigned int magic = DNS_RBT_MAGIC;
  qel_mem_t *mctx = nullptr;
  // Called by freenode for data that is not null; a null deleter leaves the data to the caller.
  dns_rbtdeleter_t deleter = nullptr;
  void *deleter_arg = nullptr;
  // The pointers are owned by the tree. A node's name is its key and must not change while the
  // node is in here.
  std::set<dns_rbtnode_t *, rbtless> nodes;
};

#define VALID_RBT(r) QEL_MAGIC_VALID(r, DNS_RBT_MAGIC)
#define VALID_CHAIN(c) QEL_MAGIC_VALID(c, DNS_RBTNODECHAIN_MAGIC)

qel_result_t dns_rbt_create(qel_mem_t *mctx, dns_rbtdeleter_t deleter, void *deleter_arg, dns_rbt_t **rbtp) {
  REQUIRE(mctx != nullptr && rbtp != nullptr && *rbtp == nullptr);
  auto *rbt = qel_mem_new<dns_rbt>(mctx);
  if (rbt == nullptr) return QEL_R_NOMEMORY;
  qel_mem_attach(mctx, &rbt->mctx);
  rbt->deleter = deleter;
  rbt->deleter_arg = deleter_arg;
  *rbtp = rbt;
  return QEL_R_SUCCESS;
}

// Frees the node's data and memory but does not touch the set, so the caller has to erase the node
// or clear the set itself.
static void freenode(dns_rbt_t *rbt, dns_rbtnode_t *n) {
  if (n->data != nullptr && rbt->deleter != nullptr) rbt->deleter(n->data, rbt->deleter_arg);
  qel_mem_put(rbt->mctx, n, sizeof(*n));
}

void dns_rbt_destroy(dns_rbt_t **rbtp) {
  REQUIRE(rbtp != nullptr && VALID_RBT(*rbtp));
  dns_rbt_t *rbt = *rbtp;
  *rbtp = nullptr;
  for (dns_rbtnode_t *n : rbt->nodes) freenode(rbt, n);
  // Clearing compares no names, so it does no harm that the pointers are already freed.
  rbt->nodes.clear();
  rbt->magic = 0;
  qel_mem_deleteanddetach(rbt);
}

// An existing node is handed out together with QEL_R_EXISTS, so the caller gets a node in both
// cases. A new one starts with null data, which dns_rbt_findnode passes over unless asked for
// empty nodes.
qel_result_t dns_rbt_addnode(dns_rbt_t *rbt, const dns_name_t *name, dns_rbtnode_t **nodep) {
  REQUIRE(VALID_RBT(rbt) && nodep != nullptr && *nodep == nullptr);
  const std::uint8_t *w = wire_of(name);
  auto it = rbt->nodes.find(w);
  if (it != rbt->nodes.end()) {
    *nodep = *it;
    return QEL_R_EXISTS;
  }
  auto *n = (dns_rbtnode_t *)qel_mem_get(rbt->mctx, sizeof(dns_rbtnode_t));
  if (n == nullptr) return QEL_R_NOMEMORY;
  n->data = nullptr;
  n->namelen = wname_length(w);
  // The name has to be in place before the insert, whose comparisons read it.
  std::memcpy(n->name, w, n->namelen);
  try {
    rbt->nodes.insert(n);
  } catch (...) {
    // The insert allocates and may throw; the node is not in the tree then and is given back here.
    qel_mem_put(rbt->mctx, n, sizeof(*n));
    return QEL_R_NOMEMORY;
  }
  *nodep = n;
  return QEL_R_SUCCESS;
}

qel_result_t dns_rbt_addname(dns_rbt_t *rbt, const dns_name_t *name, void *data) {
  REQUIRE(VALID_RBT(rbt));
  dns_rbtnode_t *n = nullptr;
  qel_result_t r = dns_rbt_addnode(rbt, name, &n);
  // A node without data counts as free. Adding a name whose node is empty fills it and succeeds,
  // while a second add over existing data returns QEL_R_EXISTS and keeps the old data.
  if (r == QEL_R_EXISTS && n->data == nullptr) r = QEL_R_SUCCESS;
  if (r == QEL_R_SUCCESS) n->data = data;
  return r;
}

qel_result_t dns_rbt_findnode(dns_rbt_t *rbt, const dns_name_t *name, dns_name_t *foundname, dns_rbtnode_t **nodep,
                              dns_rbtnodechain_t *chain, unsigned int options) {
  REQUIRE(VALID_RBT(rbt) && nodep != nullptr && *nodep == nullptr);
  const std::uint8_t *w = wire_of(name);
  const bool empty = (options & DNS_RBTFIND_EMPTYDATA) != 0;
  unsigned labels = wname_countlabels(w);
  // Leaving out the full name means that a hit can only be a partial match. For a name of one
  // label start is 0 and the loop does not run.
  unsigned start = (options & DNS_RBTFIND_NOEXACT) != 0 ? labels - 1 : labels;
  for (unsigned l = start; l >= 1; --l) {
    auto it = rbt->nodes.find(wname_suffix(w, l));
    if (it == rbt->nodes.end() || (!empty && (*it)->data == nullptr)) continue;
    *nodep = *it;
    if (chain != nullptr) {
      REQUIRE(VALID_CHAIN(chain));
      chain->rbt = rbt;
      chain->end = *it;
      // Forgets the last origin, so the next step of the chain reports a new one.
      chain->haveorigin = false;
    }
    if (foundname != nullptr) {
      qel_result_t r = name_fromwire((*it)->name, (*it)->namelen, foundname);
      if (r != QEL_R_SUCCESS) return r;
    }
    return l == labels ? QEL_R_SUCCESS : DNS_R_PARTIALMATCH;
  }
  return QEL_R_NOTFOUND;
}

qel_result_t dns_rbt_findname(dns_rbt_t *rbt, const dns_name_t *name, unsigned int options, dns_name_t *foundname,
                              void **data) {
  REQUIRE(data != nullptr && *data == nullptr);
  dns_rbtnode_t *n = nullptr;
  qel_result_t r = dns_rbt_findnode(rbt, name, foundname, &n, nullptr, options);
  // A partial match also gives data, that of the closest enclosing node; the result tells the two
  // apart.
  if (r == QEL_R_SUCCESS || r == DNS_R_PARTIALMATCH) *data = n->data;
  return r;
}

qel_result_t dns_rbt_deletenode(dns_rbt_t *rbt, dns_rbtnode_t *node, bool recurse) {
  REQUIRE(VALID_RBT(rbt) && node != nullptr);
  auto it = rbt->nodes.find(node);
  // The search goes by name, so it may find a different node with an equal name, as when the
  // caller's node belongs to another tree. That one must not be deleted.
  if (it == rbt->nodes.end() || *it != node) return QEL_R_NOTFOUND;
  if (!recurse) {
    rbt->nodes.erase(it);
    freenode(rbt, node);
    return QEL_R_SUCCESS;
  }
  // The loop frees node itself first, so the name to compare with has to be a copy.
  std::uint8_t top[DNS_NAME_MAXWIRE];
  std::memcpy(top, node->name, node->namelen);
  // Names below top directly follow it in canonical order, so the first name outside ends the run.
  // From example.com the loop takes example.com, a.example.com and b.example.com and stops at the
  // next unrelated name.
  while (it != rbt->nodes.end() && wname_issub((*it)->name, top)) {
    dns_rbtnode_t *n = *it;
    // Erasing first gives the next position while the node is still whole; freenode may follow
    // only then.
    it = rbt->nodes.erase(it);
    freenode(rbt, n);
  }
  return QEL_R_SUCCESS;
}

qel_result_t dns_rbt_deletename(dns_rbt_t *rbt, const dns_name_t *name, bool recurse) {
  REQUIRE(VALID_RBT(rbt));
  const std::uint8_t *w = wire_of(name);
  auto it = rbt->nodes.find(w);
  if (it == rbt->nodes.end()) {
    if (!recurse) return QEL_R_NOTFOUND;
    // No node of its own, but maybe names below it.
    it = rbt->nodes.lower_bound(w);
    if (it == rbt->nodes.end() || !wname_issub((*it)->name, w)) return QEL_R_NOTFOUND;
    while (it != rbt->nodes.end() && wname_issub((*it)->name, w)) {
      dns_rbtnode_t *n = *it;
      it = rbt->nodes.erase(it);
      freenode(rbt, n);
    }
    return QEL_R_SUCCESS;
  }
  return dns_rbt_deletenode(rbt, *it, recurse);
}

unsigned int dns_rbt_nodecount(dns_rbt_t *rbt) {
  REQUIRE(VALID_RBT(rbt));
  return (unsigned int)rbt->nodes.size();
}

qel_result_t dns_rbt_fullnamefromnode(dns_rbtnode_t *node, dns_name_t *name) {
  REQUIRE(node != nullptr);
  return name_fromwire(node->name, node->namelen, name);
}

// ---------------------------------------------------------------- chains

void dns_rbtnodechain_init(dns_rbtnodechain_t *chain, qel_mem_t *mctx) {
  (void)mctx;
  chain->magic = DNS_RBTNODECHAIN_MAGIC;
  chain->rbt = nullptr;
  chain->end = nullptr;
  chain->haveorigin = false;
}

// The tree pointer stays, but without a node dns_rbtnodechain_current returns QEL_R_NOTFOUND and a
// step fails its REQUIRE.
void dns_rbtnodechain_reset(dns_rbtnodechain_t *chain) {
  REQUIRE(VALID_CHAIN(chain));
  chain->end = nullptr;
  chain->haveorigin = false;
}

void dns_rbtnodechain_invalidate(dns_rbtnodechain_t *chain) {
  dns_rbtnodechain_reset(chain);
  chain->magic = 0;
}

// Gives the chain's node as name (first label) and origin (the rest).
static qel_result_t report(dns_rbtnodechain_t *chain, dns_name_t *name, dns_name_t *origin) {
  const dns_rbtnode_t *n = chain->end;
  const std::uint8_t *org = wname_parent(n->name);
  unsigned firstlen = (unsigned)(org - n->name);
  unsigned orglen = wname_length(org);
  if (n->name[0] == 0) {  // the root: no label of its own
    org = n->name;
    orglen = 1;
  }
  qel_result_t r;
  if (name != nullptr) {
    r = name_fromwire(n->name, firstlen, name);
    if (r != QEL_R_SUCCESS) return r;
  }
  if (origin != nullptr) {
    r = name_fromwire(org, orglen, origin);
    if (r != QEL_R_SUCCESS) return r;
  }
  // Compared with the origin of the last report: stepping from a.example.com to b.example.com
  // gives QEL_R_SUCCESS, and going on to x.b.example.com gives DNS_R_NEWORIGIN. lastorigin changes
  // only once the copies above have succeeded.
  bool neworigin = !chain->haveorigin || !wname_equal(chain->lastorigin, org);
  std::memcpy(chain->lastorigin, org, orglen);
  chain->haveorigin = true;
  return neworigin ? DNS_R_NEWORIGIN : QEL_R_SUCCESS;
}

// Starts the chain at the tree's first or last node.
static qel_result_t chain_start(dns_rbtnodechain_t *chain, dns_rbt_t *rbt, bool last, dns_name_t *name,
                                dns_name_t *origin) {
  REQUIRE(VALID_CHAIN(chain) && VALID_RBT(rbt));
  chain->rbt = rbt;
  // Makes the first report of a walk return DNS_R_NEWORIGIN, which callers must take as success.
  chain->haveorigin = false;
  if (rbt->nodes.empty()) {
    chain->end = nullptr;
    return QEL_R_NOTFOUND;
  }
  chain->end = last ? *rbt->nodes.rbegin() : *rbt->nodes.begin();
  return report(chain, name, origin);
}

qel_result_t dns_rbtnodechain_first(dns_rbtnodechain_t *chain, dns_rbt_t *rbt, dns_name_t *name,
                                    dns_name_t *origin) {
  return chain_start(chain, rbt, false, name, origin);
}

qel_result_t dns_rbtnodechain_last(dns_rbtnodechain_t *chain, dns_rbt_t *rbt, dns_name_t *name,
                                   dns_name_t *origin) {
  return chain_start(chain, rbt, true, name, origin);
}

qel_result_t dns_rbtnodechain_next(dns_rbtnodechain_t *chain, dns_name_t *name, dns_name_t *origin) {
  REQUIRE(VALID_CHAIN(chain) && chain->rbt != nullptr && chain->end != nullptr);
  // Searching by name needs no stored iterator, so nodes may be added or deleted between steps,
  // except the chain's own, whose name is read here. At the end the chain stays on the last node.
  auto it = chain->rbt->nodes.upper_bound(chain->end->name);
  if (it == chain->rbt->nodes.end()) return QEL_R_NOMORE;
  chain->end = *it;
  return report(chain, name, origin);
}

qel_result_t dns_rbtnodechain_prev(dns_rbtnodechain_t *chain, dns_name_t *name, dns_name_t *origin) {
  REQUIRE(VALID_CHAIN(chain) && chain->rbt != nullptr && chain->end != nullptr);
  // lower_bound finds the current node itself, so the one before it is the predecessor.
  auto it = chain->rbt->nodes.lower_bound(chain->end->name);
  if (it == chain->rbt->nodes.begin()) return QEL_R_NOMORE;
  --it;
  chain->end = *it;
  return report(chain, name, origin);
}

qel_result_t dns_rbtnodechain_current(dns_rbtnodechain_t *chain, dns_name_t *name, dns_name_t *origin,
                                      dns_rbtnode_t **nodep) {
  REQUIRE(VALID_CHAIN(chain));
  if (chain->end == nullptr) return QEL_R_NOTFOUND;
  if (nodep != nullptr) *nodep = chain->end;
  bool had = chain->haveorigin;
  std::uint8_t saved[DNS_NAME_MAXWIRE];
  // report overwrites lastorigin; putting it back below makes the next step compare with the
  // origin that the caller was last told of.
  if (had) std::memcpy(saved, chain->lastorigin, wname_length(chain->lastorigin));
  qel_result_t r = report(chain, name, origin);
  if (r == DNS_R_NEWORIGIN) r = QEL_R_SUCCESS;  // current repeats the step's node
  if (had) std::memcpy(chain->lastorigin, saved, wname_length(saved));
  return r;
}
