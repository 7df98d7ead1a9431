// The "rbt" database object, shared by the files of the implementation.
#pragma once

#include "engine.h"

#include <dns/db.h>

#include <qel/thread_annotations.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#define RBTDB_MAGIC QEL_MAGIC('R', 'B', 'D', '4')

namespace qeldb {

struct rpztable;  // the address-trigger index of a policy zone (rpz.cpp)

struct rbtdb {
  dns_db_t common;  // first: a dns_db_t * is an rbtdb *
  // A line of its own: threads that attach and detach side by side (a set
  // iterator holds a reference) would else make every method's read of the
  // fields around it miss.
  char refs_before_[64];
  std::atomic<unsigned int> refs{1};
  char refs_after_[64];
  engine *e = nullptr;
  unsigned char originbuf[kMaxWire];
  dns_stats_t *rrsetstats = nullptr;
  // Loading.
  dns_dbversion_t *loadversion = nullptr;
  // Response policy: built on first use for the newest version asked about.
  qel::mutex rpzlock;
  std::shared_ptr<const rpztable> rpz;
  // The index's serial and trigger kinds, read without the lock on every miss.
  std::atomic<std::uint32_t> rpzserial{0};
  std::atomic<unsigned int> rpzkinds{0};
};

inline rbtdb *rbt_of(dns_db_t *db) {
  REQUIRE(DNS_DB_VALID(db) && db->impmagic == RBTDB_MAGIC);
  return reinterpret_cast<rbtdb *>(db);
}
inline bool is_rbt(const dns_db_t *db) { return db->impmagic == RBTDB_MAGIC; }
inline node *node_of(dns_dbnode_t *n) { return reinterpret_cast<node *>(n); }
inline dns_dbnode_t *dbnode_of(node *n) { return reinterpret_cast<dns_dbnode_t *>(n); }
inline version *version_of(dns_dbversion_t *v) { return static_cast<version *>(v); }

// Serial, NSEC3 parameters and security, read straight from the stored sets.
qel_result_t soa_serial(engine *e, std::uint32_t serial, std::uint32_t *out);

// Record-set bindings (rbtsets.cpp): a set over records [base, base+size) of h,
// which takes a reference on h (with `taken`, the caller's becomes the set's).
void bind_records(rbtdb *db, dns_rdataclass_t rdclass, header *h, std::uint8_t *base, std::uint32_t size,
                  std::uint32_t count, dns_rdatatype_t type, dns_rdatatype_t covers, dns_ttl_t ttl,
                  dns_trust_t trust, unsigned int attributes, dns_rdataset_t *set,
                  bool taken = false);
bool is_dbset(const dns_rdataset_t *set);
// Both sets are bound to stored records with the same bytes in the same order
// (false says nothing: the records may still be equal in another order).
bool dbset_samerecords(const dns_rdataset_t *a, const dns_rdataset_t *b);
// The sets of a zone database's node visible in version, bound and appended
// to sets: what dns_db_allrdatasets gives, without an iterator for each node
// of a walk (scratch holds the headers in between).
void bind_allsets(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version, std::vector<header *> &scratch,
                  std::vector<dns_rdataset_t> &sets);
// A proof (a set and its signatures, owned by name) as a negative-entry
// header; null when it cannot be made.
header *proof_header(qel_mem_t *mctx, const dns_name_t *name, dns_rdataset_t *set, dns_rdataset_t *sigset);
// Binds neg and negsig to the proof held by a bound cache set's header,
// its owner into name (copied when name has a buffer).
qel_result_t proof_bind(dns_rdataset_t *owner, header *proof, dns_name_t *name, dns_rdataset_t *neg,
                        dns_rdataset_t *negsig);
void db_abortload(dns_db_t *db, dns_rdatacallbacks_t *callbacks);

}  // namespace qeldb
