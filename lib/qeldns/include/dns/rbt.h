// The name tree: an ordered map from absolute names to data pointers, kept in
// DNSSEC canonical order. Key rings, trust-anchor tables and name tables use
// it. It has no lock of its own: its owner serialises access.
//
//   dns_rbt_t *rbt = nullptr;
//   dns_rbt_create(mctx, nullptr, nullptr, &rbt);
//   dns_rbt_addname(rbt, name, data);
//   void *d; r = dns_rbt_findname(rbt, qname, 0, nullptr, &d);  // or DNS_R_PARTIALMATCH
//
// A node chain walks the tree in order. Each step gives the node's first
// label as `name` and the rest as `origin` (so dns_name_concatenate(name,
// origin) is the node's name); DNS_R_NEWORIGIN instead of success says the
// origin differs from the previous step's. After a deletion, start again
// from dns_rbtnodechain_first.
#pragma once

#include <dns/name.h>
#include <dns/types.h>
#include <qel/mem.h>

#define DNS_RBT_MAGIC QEL_MAGIC('R', 'B', 'T', '+')
#define DNS_RBTNODECHAIN_MAGIC QEL_MAGIC('0', '-', '0', '-')

// Options of dns_rbt_findname / dns_rbt_findnode.
#define DNS_RBTFIND_NOEXACT 0x01u    // strict ancestors only
#define DNS_RBTFIND_EMPTYDATA 0x04u  // nodes without data count as matches

struct dns_rbt;
using dns_rbt_t = struct dns_rbt;

struct dns_rbtnode {
  void *data;  // the caller's datum, or null
  // The tree's own part follows.
  unsigned int namelen;
  unsigned char name[DNS_NAME_MAXWIRE];
};
using dns_rbtnode_t = struct dns_rbtnode;

using dns_rbtdeleter_t = void (*)(void *data, void *arg);

struct dns_rbtnodechain {
  unsigned int magic;
  dns_rbt_t *rbt;
  dns_rbtnode_t *end;  // the current node, or null
  unsigned char lastorigin[DNS_NAME_MAXWIRE];
  bool haveorigin;
};
using dns_rbtnodechain_t = struct dns_rbtnodechain;

[[nodiscard]] qel_result_t dns_rbt_create(qel_mem_t *mctx, dns_rbtdeleter_t deleter, void *deleter_arg,
                                          dns_rbt_t **rbtp);
// Calls the deleter for each datum.
void dns_rbt_destroy(dns_rbt_t **rbtp);

// QEL_R_EXISTS when the name already holds data.
[[nodiscard]] qel_result_t dns_rbt_addname(dns_rbt_t *rbt, const dns_name_t *name, void *data);
// The node of the name, created without data when missing; QEL_R_EXISTS (with
// *nodep set) when it was there.
[[nodiscard]] qel_result_t dns_rbt_addnode(dns_rbt_t *rbt, const dns_name_t *name, dns_rbtnode_t **nodep);

// Success (exact match), DNS_R_PARTIALMATCH (the deepest ancestor holding
// data) or QEL_R_NOTFOUND. foundname, when given, receives the matched name.
[[nodiscard]] qel_result_t dns_rbt_findname(dns_rbt_t *rbt, const dns_name_t *name, unsigned int options,
                                            dns_name_t *foundname, void **data);
[[nodiscard]] qel_result_t dns_rbt_findnode(dns_rbt_t *rbt, const dns_name_t *name, dns_name_t *foundname,
                                            dns_rbtnode_t **nodep, dns_rbtnodechain_t *chain,
                                            unsigned int options);

// Removes the name's node (its datum through the deleter); with recurse,
// every node below it too. QEL_R_NOTFOUND when the name has no node.
[[nodiscard]] qel_result_t dns_rbt_deletename(dns_rbt_t *rbt, const dns_name_t *name, bool recurse);
[[nodiscard]] qel_result_t dns_rbt_deletenode(dns_rbt_t *rbt, dns_rbtnode_t *node, bool recurse);

unsigned int dns_rbt_nodecount(dns_rbt_t *rbt);
// The node's absolute name into name (which needs a buffer).
[[nodiscard]] qel_result_t dns_rbt_fullnamefromnode(dns_rbtnode_t *node, dns_name_t *name);

void dns_rbtnodechain_init(dns_rbtnodechain_t *chain, qel_mem_t *mctx);
void dns_rbtnodechain_reset(dns_rbtnodechain_t *chain);
void dns_rbtnodechain_invalidate(dns_rbtnodechain_t *chain);
// Each gives success or DNS_R_NEWORIGIN (a node), or QEL_R_NOMORE (QEL_R_NOTFOUND
// for first/last of an empty tree). name and origin may be null; they need buffers.
[[nodiscard]] qel_result_t dns_rbtnodechain_first(dns_rbtnodechain_t *chain, dns_rbt_t *rbt, dns_name_t *name,
                                                  dns_name_t *origin);
[[nodiscard]] qel_result_t dns_rbtnodechain_last(dns_rbtnodechain_t *chain, dns_rbt_t *rbt, dns_name_t *name,
                                                 dns_name_t *origin);
[[nodiscard]] qel_result_t dns_rbtnodechain_next(dns_rbtnodechain_t *chain, dns_name_t *name, dns_name_t *origin);
[[nodiscard]] qel_result_t dns_rbtnodechain_prev(dns_rbtnodechain_t *chain, dns_name_t *name, dns_name_t *origin);
[[nodiscard]] qel_result_t dns_rbtnodechain_current(dns_rbtnodechain_t *chain, dns_name_t *name,
                                                    dns_name_t *origin, dns_rbtnode_t **nodep);
