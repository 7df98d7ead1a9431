// The difference of two versions, possibly of two databases (a reload, an
// AXFR): one merged walk of both trees in canonical order, node by node, so
// the work follows the zone once and the tuples come out in order.
#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/diff.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <qel/assertions.h>

#include <map>
#include <new>
#include <utility>
#include <vector>

namespace {

struct rset {
  dns_ttl_t ttl = 0;
  dns_rdataclass_t rdclass = 0;
  std::vector<std::vector<unsigned char>> rdatas;
};
using nodesets = std::map<std::pair<dns_rdatatype_t, dns_rdatatype_t>, rset>;

qel_result_t collect(dns_db_t *db, dns_dbversion_t *ver, dns_dbnode_t *node, nodesets *out) {
  dns_rdatasetiter_t *it = nullptr;
  qel_result_t r = dns_db_allrdatasets(db, node, ver, 0, &it);
  if (r != QEL_R_SUCCESS) return r;
  for (r = dns_rdatasetiter_first(it); r == QEL_R_SUCCESS; r = dns_rdatasetiter_next(it)) {
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    dns_rdatasetiter_current(it, &set);
    rset &s = (*out)[{set.type, set.covers}];
    s.ttl = set.ttl;
    s.rdclass = set.rdclass;
    for (qel_result_t ir = dns_rdataset_first(&set); ir == QEL_R_SUCCESS; ir = dns_rdataset_next(&set)) {
      dns_rdata_t rd = DNS_RDATA_INIT;
      dns_rdataset_current(&set, &rd);
      s.rdatas.emplace_back(rd.data, rd.data + rd.length);
    }
    dns_rdataset_disassociate(&set);
  }
  dns_rdatasetiter_destroy(&it);
  return r == QEL_R_NOMORE ? QEL_R_SUCCESS : r;
}

qel_result_t emit(qel_mem_t *mctx, dns_diffop_t op, const dns_name_t *name, dns_rdatatype_t type, const rset &s,
                  const std::vector<unsigned char> &data, dns_diff_t *diff) {
  dns_rdata_t rd = DNS_RDATA_INIT;
  rd.data = const_cast<unsigned char *>(data.data());
  rd.length = (unsigned int)data.size();
  rd.rdclass = s.rdclass;
  rd.type = type;
  dns_difftuple_t *t = nullptr;
  qel_result_t r = dns_difftuple_create(mctx, op, name, s.ttl, &rd, &t);
  if (r == QEL_R_SUCCESS) dns_diff_append(diff, &t);
  return r;
}

bool contains(const rset &s, dns_rdatatype_t type, const std::vector<unsigned char> &data) {
  dns_rdata_t want = DNS_RDATA_INIT;
  want.data = const_cast<unsigned char *>(data.data());
  want.length = (unsigned int)data.size();
  want.rdclass = s.rdclass;
  want.type = type;
  for (const auto &d : s.rdatas) {
    dns_rdata_t rd = want;
    rd.data = const_cast<unsigned char *>(d.data());
    rd.length = (unsigned int)d.size();
    if (dns_rdata_compare(&rd, &want) == 0) return true;
  }
  return false;
}

// One name's change: whole sets that appear or go, changed TTLs as the set
// replaced, and otherwise the records that differ.
qel_result_t diffnode(qel_mem_t *mctx, const dns_name_t *name, const nodesets &a, const nodesets &b,
                      dns_diff_t *diff) {
  qel_result_t r = QEL_R_SUCCESS;
  for (const auto &[key, sa] : a) {
    auto it = b.find(key);
    bool whole = it == b.end() || it->second.ttl != sa.ttl;
    for (const auto &d : sa.rdatas)
      if (r == QEL_R_SUCCESS && (whole || !contains(it->second, key.first, d)))
        r = emit(mctx, DNS_DIFFOP_DEL, name, key.first, sa, d, diff);
  }
  for (const auto &[key, sb] : b) {
    auto it = a.find(key);
    bool whole = it == a.end() || it->second.ttl != sb.ttl;
    for (const auto &d : sb.rdatas)
      if (r == QEL_R_SUCCESS && (whole || !contains(it->second, key.first, d)))
        r = emit(mctx, DNS_DIFFOP_ADD, name, key.first, sb, d, diff);
  }
  return r;
}

qel_result_t walk(qel_mem_t *mctx, dns_db_t *dba, dns_dbversion_t *vera, dns_db_t *dbb, dns_dbversion_t *verb,
                  unsigned int options, dns_diff_t *diff) {
  dns_dbiterator_t *ia = nullptr, *ib = nullptr;
  qel_result_t r = dns_db_createiterator(dba, options, &ia);
  if (r == QEL_R_SUCCESS) r = dns_db_createiterator(dbb, options, &ib);
  if (r != QEL_R_SUCCESS) {
    if (ia != nullptr) dns_dbiterator_destroy(&ia);
    return r;
  }
  qel_result_t ra = dns_dbiterator_first(ia), rb = dns_dbiterator_first(ib);
  dns_fixedname_t fa, fb;
  dns_name_t *na = dns_fixedname_initname(&fa), *nb = dns_fixedname_initname(&fb);
  while (r == QEL_R_SUCCESS && (ra == QEL_R_SUCCESS || rb == QEL_R_SUCCESS)) {
    nodesets sa, sb;
    dns_dbnode_t *node = nullptr;
    if (ra == QEL_R_SUCCESS) r = dns_dbiterator_current(ia, &node, na);
    if (r == QEL_R_SUCCESS && node != nullptr) {
      (void)dns_dbiterator_pause(ia);
      r = collect(dba, vera, node, &sa);
      dns_db_detachnode(dba, &node);
    }
    if (r == QEL_R_SUCCESS && rb == QEL_R_SUCCESS) r = dns_dbiterator_current(ib, &node, nb);
    if (r == QEL_R_SUCCESS && node != nullptr) {
      (void)dns_dbiterator_pause(ib);
      r = collect(dbb, verb, node, &sb);
      dns_db_detachnode(dbb, &node);
    }
    if (r != QEL_R_SUCCESS) break;
    int cmp = ra != QEL_R_SUCCESS ? 1 : rb != QEL_R_SUCCESS ? -1 : dns_name_compare(na, nb);
    if (cmp < 0) {
      r = diffnode(mctx, na, sa, {}, diff);
      ra = dns_dbiterator_next(ia);
    } else if (cmp > 0) {
      r = diffnode(mctx, nb, {}, sb, diff);
      rb = dns_dbiterator_next(ib);
    } else {
      r = diffnode(mctx, na, sa, sb, diff);
      ra = dns_dbiterator_next(ia);
      rb = dns_dbiterator_next(ib);
    }
  }
  if (r == QEL_R_SUCCESS && ra != QEL_R_SUCCESS && ra != QEL_R_NOMORE) r = ra;
  if (r == QEL_R_SUCCESS && rb != QEL_R_SUCCESS && rb != QEL_R_NOMORE) r = rb;
  dns_dbiterator_destroy(&ia);
  dns_dbiterator_destroy(&ib);
  return r;
}

}  // namespace

qel_result_t dns_db_diff(qel_mem_t *mctx, dns_db_t *dba, dns_dbversion_t *vera, dns_db_t *dbb, dns_dbversion_t *verb,
                         dns_diff_t *diff) {
  REQUIRE(dba != nullptr && dbb != nullptr && diff != nullptr);
  try {
    qel_result_t r = walk(mctx, dba, vera, dbb, verb, DNS_DB_NONSEC3, diff);
    if (r == QEL_R_SUCCESS) r = walk(mctx, dba, vera, dbb, verb, DNS_DB_NSEC3ONLY, diff);
    return r;
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
}
