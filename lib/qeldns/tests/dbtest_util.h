// Helpers of the database tests: names and records from text.
#pragma once

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/result.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dbtest {

struct tname {
  dns_fixedname_t fn;
  dns_name_t *n;
  explicit tname(const std::string &s) {
    n = dns_fixedname_initname(&fn);
    EXPECT_EQ(dns_name_fromstring(n, s.c_str(), 0, nullptr), QEL_R_SUCCESS) << s;
  }
};

inline std::string text(const dns_name_t *n) {
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(n, buf, sizeof(buf));
  return buf;
}

// One datum from text, with its own storage.
struct trdata {
  unsigned char buf[4096];
  dns_rdata_t rd = DNS_RDATA_INIT;
  trdata(qel_mem_t *mctx, std::uint16_t type, const char *textdata) {
    qel_buffer_t b;
    qel_buffer_init(&b, buf, sizeof(buf));
    EXPECT_EQ(dns_rdata_fromstring(&rd, 1, type, textdata, dns_rootname, 0, mctx, &b), QEL_R_SUCCESS)
        << type << " " << textdata;
  }
};

// A set of one datum from text, made from a list that it holds with the
// datum's storage (so it neither copies nor moves).
struct tset {
  trdata d;
  dns_rdatalist_t rdl;
  dns_rdataset_t set;
  tset(qel_mem_t *mctx, std::uint16_t type, const char *textdata, std::uint32_t ttl = 300) : d(mctx, type, textdata) {
    dns_rdatalist_init(&rdl);
    rdl.rdclass = 1;
    rdl.type = type;
    rdl.covers = type == 46 ? dns_rdata_covers(&d.rd) : 0;
    rdl.ttl = ttl;
    dns_rdatalist_append(&rdl, &d.rd);
    dns_rdataset_init(&set);
    EXPECT_EQ(dns_rdatalist_tordataset(&rdl, &set), QEL_R_SUCCESS);
  }
  ~tset() {
    if (dns_rdataset_isassociated(&set)) dns_rdataset_disassociate(&set);
  }
  tset(const tset &) = delete;
  tset &operator=(const tset &) = delete;
};

// Adds (merging) one record at owner in version; the NSEC3 tree for NSEC3 data.
inline qel_result_t addrr(qel_mem_t *mctx, dns_db_t *db, dns_dbversion_t *ver, const char *owner,
                          std::uint16_t type, const char *textdata, std::uint32_t ttl = 300,
                          dns_trust_t trust = 0, std::uint32_t now = 0) {
  tset t(mctx, type, textdata, ttl);
  t.set.trust = trust;
  dns_dbnode_t *node = nullptr;
  tname n(owner);
  qel_result_t r = (type == 50 || t.rdl.covers == 50) ? dns_db_findnsec3node(db, n.n, true, &node)
                                                       : dns_db_findnode(db, n.n, true, &node);
  if (r == QEL_R_SUCCESS) {
    r = dns_db_addrdataset(db, node, ver, now, &t.set, DNS_DBADD_MERGE, nullptr);
    dns_db_detachnode(db, &node);
  }
  return r;
}

// The records of a set as text, in order.
inline std::vector<std::string> records(dns_rdataset_t *set) {
  std::vector<std::string> out;
  for (qel_result_t r = dns_rdataset_first(set); r == QEL_R_SUCCESS; r = dns_rdataset_next(set)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(set, &rd);
    char buf[4096];
    qel_buffer_t b;
    qel_buffer_init(&b, buf, sizeof(buf) - 1);
    EXPECT_EQ(dns_rdata_totext(&rd, nullptr, &b), QEL_R_SUCCESS);
    buf[qel_buffer_usedlength(&b)] = 0;
    out.emplace_back(buf);
  }
  return out;
}

}  // namespace dbtest
