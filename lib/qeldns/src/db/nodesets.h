// The sets of one node of a database, bound (nothing copied), in the order
// the database lists them, for walks over a whole zone (differences, checks).
#pragma once

#include "rbtdb_p.h"

#include <dns/db.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>

#include <algorithm>
#include <vector>

namespace qeldb {

// For walks that find a zone database's nodes by their keys one after
// another. Asks memory for what a find of the node with canonical key k
// reads first (its hash slots), so that their misses overlap.
inline void prefetch_node(dns_db_t *db, keyview k) {
  engine *e = rbt_of(db)->e;
  qel::shared_lock tl(e->treelock);
  e->main.prefetch(tree::hash(k));
}

// The node of a zone database's main tree with canonical key k, attached as
// dns_db_findnode gives it, and the name it keeps (in the letter case of its
// first owner, as an iterator gives it) in *name, which points into the node.
inline qel_result_t findnode_bykey(dns_db_t *db, keyview k, dns_dbnode_t **np, dns_name_t *name) {
  engine *e = rbt_of(db)->e;
  node *n;
  {
    qel::shared_lock tl(e->treelock);
    n = e->main.find(k);
    if (n == nullptr) return QEL_R_NOTFOUND;
    e->attachnode(n);
  }
  qel_region_t r{n->name(), wname_length(n->name())};
  dns_name_init(name, nullptr);
  dns_name_fromregion(name, &r);
  *np = dbnode_of(n);
  return QEL_R_SUCCESS;
}

class nodesets {
 public:
  nodesets() = default;
  nodesets(const nodesets &) = delete;
  nodesets &operator=(const nodesets &) = delete;
  ~nodesets() { clear(); }

  void clear() {
    for (dns_rdataset_t &s : sets_) dns_rdataset_disassociate(&s);
    sets_.clear();
  }

  qel_result_t load(dns_db_t *db, dns_dbversion_t *ver, dns_dbnode_t *node) {
    clear();
    return ver != nullptr && is_rbt(db) && !dns_db_iscache(db) ? bindrbt(db, ver, node) : bindany(db, ver, node);
  }

  // By type, then covered type. Most nodes hold a handful of sets: an
  // insertion sort without allocation.
  void sort() {
    for (std::size_t i = 1; i < sets_.size(); ++i)
      for (std::size_t j = i; j > 0 && keyless(sets_[j], sets_[j - 1]); --j) std::swap(sets_[j], sets_[j - 1]);
  }
  static bool keyless(const dns_rdataset_t &a, const dns_rdataset_t &b) {
    return a.type != b.type ? a.type < b.type : a.covers < b.covers;
  }

  std::vector<dns_rdataset_t> &sets() { return sets_; }

 private:
  // Our own databases bind a node's sets straight from storage: an iterator
  // for each node would cost more than the work on the node (and, on walks
  // side by side, contend on the database's and the memory's counters).
  qel_result_t bindrbt(dns_db_t *db, dns_dbversion_t *ver, dns_dbnode_t *node) {
    bind_allsets(db, node, ver, headers_, sets_);
    return QEL_R_SUCCESS;
  }

  qel_result_t bindany(dns_db_t *db, dns_dbversion_t *ver, dns_dbnode_t *node) {
    dns_rdatasetiter_t *it = nullptr;
    qel_result_t r = dns_db_allrdatasets(db, node, ver, 0, &it);
    if (r != QEL_R_SUCCESS) return r;
    try {
      for (r = dns_rdatasetiter_first(it); r == QEL_R_SUCCESS; r = dns_rdatasetiter_next(it)) {
        dns_rdataset_t &s = sets_.emplace_back();
        dns_rdataset_init(&s);
        dns_rdatasetiter_current(it, &s);
      }
    } catch (...) {
      dns_rdatasetiter_destroy(&it);
      throw;
    }
    dns_rdatasetiter_destroy(&it);
    return r == QEL_R_NOMORE ? QEL_R_SUCCESS : r;
  }

  std::vector<dns_rdataset_t> sets_;
  std::vector<header *> headers_;
};

}  // namespace qeldb
