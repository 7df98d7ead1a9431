// Record iterators over a database iterator and the set iterators of its nodes.
#include <dns/result.h>
#include <dns/rriterator.h>
#include <qel/assertions.h>

// Walks the records of a database version as one flat sequence, over three nested levels: the
// nodes, the record sets of a node, and the records of a set. dns_rriterator_first and
// dns_rriterator_next move the position; settle looks for the next node with a usable record, and
// take_set decides whether a set counts. The outcome of each move is kept in the result field, and
// dns_rriterator_current may be called only while that is success. After init,
// dns_rriterator_first has to come before the other two.
#define VALID_RRIT(it) QEL_MAGIC_VALID(it, DNS_RRITERATOR_MAGIC)

qel_result_t dns_rriterator_init(dns_rriterator_t *it, dns_db_t *db, dns_dbversion_t *ver, std::uint32_t now) {
  REQUIRE(it != nullptr && DNS_DB_VALID(db));
  it->magic = DNS_RRITERATOR_MAGIC;
  // The database and version pointers are stored without taking references, so both must outlive
  // the iterator.
  it->db = db;
  it->dbit = nullptr;
  it->ver = ver;
  it->now = now;
  it->node = nullptr;
  it->rdatasetit = nullptr;
  dns_fixedname_init(&it->fixedname);
  dns_rdataset_init(&it->rdataset);
  dns_rdata_init(&it->rdata);
  it->result = dns_db_createiterator(db, 0, &it->dbit);
  return it->result;
}

// Releases from the inside out: the set, then the set iterator, then the node they came from. Each
// part is tested first, so this may run in any state, even twice in a row. The database iterator
// keeps its position.
static void dropnode(dns_rriterator_t *it) {
  if (dns_rdataset_isassociated(&it->rdataset)) dns_rdataset_disassociate(&it->rdataset);
  if (it->rdatasetit != nullptr) dns_rdatasetiter_destroy(&it->rdatasetit);
  if (it->node != nullptr) dns_db_detachnode(it->db, &it->node);
}

// Takes the set iterator's current set when it is positive and has a record.
static bool take_set(dns_rriterator_t *it) {
  // The rdataset must be unbound on entry. When the set is refused it is unbound again, so that
  // the caller can go straight on to the next one.
  dns_rdatasetiter_current(it->rdatasetit, &it->rdataset);
  if ((it->rdataset.attributes & DNS_RDATASETATTR_NEGATIVE) == 0 && dns_rdataset_first(&it->rdataset) == QEL_R_SUCCESS) {
    dns_rdata_reset(&it->rdata);
    dns_rdataset_current(&it->rdataset, &it->rdata);
    return true;
  }
  dns_rdataset_disassociate(&it->rdataset);
  return false;
}

// From the current database-iterator position on: the first record of a
// node that has one.
static qel_result_t settle(dns_rriterator_t *it, qel_result_t r) {
  while (r == QEL_R_SUCCESS) {
    r = dns_dbiterator_current(it->dbit, &it->node, dns_fixedname_name(&it->fixedname));
    // A changed origin is only a notice: the node and name have been delivered all the same.
    if (r == DNS_R_NEWORIGIN) r = QEL_R_SUCCESS;
    if (r != QEL_R_SUCCESS) break;
    r = dns_db_allrdatasets(it->db, it->node, it->ver, it->now, &it->rdatasetit);
    if (r != QEL_R_SUCCESS) break;
    for (r = dns_rdatasetiter_first(it->rdatasetit); r == QEL_R_SUCCESS; r = dns_rdatasetiter_next(it->rdatasetit)) {
      // Returns with the node, set iterator and set still held, since dns_rriterator_next resumes
      // from them.
      if (take_set(it)) return QEL_R_SUCCESS;
    }
    // Running out of sets ends only this node; other results end the walk. A node with nothing but
    // negative sets is dropped here and the search moves on.
    if (r != QEL_R_NOMORE) break;
    dropnode(it);
    r = dns_dbiterator_next(it->dbit);
  }
  dropnode(it);
  return r;
}

qel_result_t dns_rriterator_first(dns_rriterator_t *it) {
  REQUIRE(VALID_RRIT(it));
  if (it->dbit == nullptr) return it->result;
  dropnode(it);
  return it->result = settle(it, dns_dbiterator_first(it->dbit));
}

qel_result_t dns_rriterator_next(dns_rriterator_t *it) {
  REQUIRE(VALID_RRIT(it));
  // The end or an error sticks: further calls repeat it until dns_rriterator_first starts again.
  if (it->result != QEL_R_SUCCESS) return it->result;
  if (dns_rdataset_next(&it->rdataset) == QEL_R_SUCCESS) {
    dns_rdata_reset(&it->rdata);
    dns_rdataset_current(&it->rdataset, &it->rdata);
    return QEL_R_SUCCESS;
  }
  dns_rdataset_disassociate(&it->rdataset);
  qel_result_t r;
  for (r = dns_rdatasetiter_next(it->rdatasetit); r == QEL_R_SUCCESS; r = dns_rdatasetiter_next(it->rdatasetit)) {
    if (take_set(it)) return QEL_R_SUCCESS;
  }
  dropnode(it);
  if (r != QEL_R_NOMORE) return it->result = r;
  return it->result = settle(it, dns_dbiterator_next(it->dbit));
}

void dns_rriterator_current(dns_rriterator_t *it, dns_name_t **name, std::uint32_t *ttl, dns_rdataset_t **rdataset,
                            dns_rdata_t **rdata) {
  REQUIRE(VALID_RRIT(it) && it->result == QEL_R_SUCCESS);
  // The name, set and record handed out point into the iterator and change with its next move;
  // only the TTL is copied.
  if (name != nullptr) *name = dns_fixedname_name(&it->fixedname);
  if (ttl != nullptr) *ttl = it->rdataset.ttl;
  if (rdataset != nullptr) *rdataset = &it->rdataset;
  if (rdata != nullptr) *rdata = &it->rdata;
}

void dns_rriterator_pause(dns_rriterator_t *it) {
  REQUIRE(VALID_RRIT(it));
  if (it->dbit != nullptr) (void)dns_dbiterator_pause(it->dbit);
}

void dns_rriterator_destroy(dns_rriterator_t *it) {
  REQUIRE(VALID_RRIT(it));
  dropnode(it);
  if (it->dbit != nullptr) dns_dbiterator_destroy(&it->dbit);
  it->magic = 0;
}
