// Root hints.
#include <dns/fixedname.h>
#include <dns/log.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/result.h>
#include <dns/rootns.h>
#include <qel/assertions.h>

#include <cstring>
#include <string>
#include <vector>

// Builds a zone database at the root name and fills it with root hints, read from a hints file
// when a filename is given and otherwise taken from the table below. dns_rootns_create makes the
// database and picks the source. For the table, builtin opens one version, has addset write one
// record set at a time into it, and commits only if all of them went in. The caller gets the
// database only on success; after a failure it is detached and the target stays null.
qel_result_t dns__db_loadhints(dns_db_t *db, const char *filename);

namespace {

// The published root servers and their addresses.
struct server {
  const char *name, *v4, *v6;
};
const server servers[] = {
    {"a.root-servers.net.", "198.41.0.4", "2001:503:ba3e::2:30"},
    {"b.root-servers.net.", "170.247.170.2", "2801:1b8:10::b"},
    {"c.root-servers.net.", "192.33.4.12", "2001:500:2::c"},
    {"d.root-servers.net.", "199.7.91.13", "2001:500:2d::d"},
    {"e.root-servers.net.", "192.203.230.10", "2001:500:a8::e"},
    {"f.root-servers.net.", "192.5.5.241", "2001:500:2f::f"},
    {"g.root-servers.net.", "192.112.36.4", "2001:500:12::d0d"},
    {"h.root-servers.net.", "198.97.190.53", "2001:500:1::53"},
    {"i.root-servers.net.", "192.36.148.17", "2001:7fe::53"},
    {"j.root-servers.net.", "192.58.128.30", "2001:503:c27::2:30"},
    {"k.root-servers.net.", "193.0.14.129", "2001:7fd::1"},
    {"l.root-servers.net.", "199.7.83.42", "2001:500:9f::42"},
    {"m.root-servers.net.", "202.12.27.33", "2001:dc3::35"},
};
// In seconds: 518400 / 86400 = 6 days, given to the NS set and the address sets alike.
constexpr dns_ttl_t kHintTTL = 518400;

qel_result_t addset(qel_mem_t *mctx, dns_db_t *db, dns_dbversion_t *ver, const char *owner, dns_rdatatype_t type,
                    const std::vector<const char *> &texts) {
  // One buffer per text, because each parsed rdata refers to its bytes there. Both vectors get
  // their full size here and must not grow later: the list links the addresses of the rds
  // elements, which a reallocation would leave dangling.
  std::vector<std::vector<unsigned char>> bufs(texts.size(), std::vector<unsigned char>(512));
  std::vector<dns_rdata_t> rds(texts.size());
  dns_rdatalist_t rdl;
  dns_rdatalist_init(&rdl);
  rdl.rdclass = dns_db_class(db);
  rdl.type = type;
  rdl.ttl = kHintTTL;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    dns_rdata_init(&rds[i]);
    qel_buffer_t b;
    qel_buffer_init(&b, bufs[i].data(), (unsigned int)bufs[i].size());
    qel_result_t r = dns_rdata_fromstring(&rds[i], rdl.rdclass, type, texts[i], dns_rootname, 0, mctx, &b);
    if (r != QEL_R_SUCCESS) return r;
    dns_rdatalist_append(&rdl, &rds[i]);
  }
  dns_fixedname_t fn;
  dns_name_t *name = dns_fixedname_initname(&fn);
  qel_result_t r = dns_name_fromstring(name, owner, 0, nullptr);
  if (r != QEL_R_SUCCESS) return r;
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  // From here on set is bound to rdl, so the paths below all run through the disassociate at the
  // end, whether or not the add worked.
  r = dns_rdatalist_tordataset(&rdl, &set);
  if (r != QEL_R_SUCCESS) return r;
  dns_dbnode_t *node = nullptr;
  // The true argument creates the node if the owner is not in the tree yet. The node reference is
  // given back even when adding the set fails.
  r = dns_db_findnode(db, name, true, &node);
  if (r == QEL_R_SUCCESS) {
    r = dns_db_addrdataset(db, node, ver, 0, &set, 0, nullptr);
    dns_db_detachnode(db, &node);
  }
  dns_rdataset_disassociate(&set);
  return r;
}

qel_result_t builtin(qel_mem_t *mctx, dns_db_t *db) {
  dns_dbversion_t *ver = nullptr;
  qel_result_t r = dns_db_newversion(db, &ver);
  if (r != QEL_R_SUCCESS) return r;
  std::vector<const char *> names;
  for (const auto &s : servers) names.push_back(s.name);
  r = addset(mctx, db, ver, ".", 2, names);
  for (const auto &s : servers) {
    // After the first failure the remaining calls are skipped and r keeps that error. With 13
    // servers a full run writes 1 + 13 * 2 = 27 sets.
    if (r == QEL_R_SUCCESS) r = addset(mctx, db, ver, s.name, 1, {s.v4});
    if (r == QEL_R_SUCCESS) r = addset(mctx, db, ver, s.name, 28, {s.v6});
  }
  dns_db_closeversion(db, &ver, r == QEL_R_SUCCESS);
  return r;
}

}  // namespace

qel_result_t dns_rootns_create(qel_mem_t *mctx, dns_rdataclass_t rdclass, const char *filename, dns_db_t **target) {
  REQUIRE(target != nullptr && *target == nullptr);
  dns_db_t *db = nullptr;
  qel_result_t r = dns_db_create(mctx, "rbt", dns_rootname, dns_dbtype_zone, rdclass, 0, nullptr, &db);
  if (r != QEL_R_SUCCESS) return r;
  // A filename wins whatever the class is; the class matters only when the table has to serve.
  if (filename != nullptr)
    r = dns__db_loadhints(db, filename);
  else if (rdclass == 1)
    r = builtin(mctx, db);
  else
    r = QEL_R_NOTFOUND;  // built-in hints exist for class IN only
  if (r != QEL_R_SUCCESS) {
    dns_db_detach(&db);
    return r;
  }
  *target = db;
  return QEL_R_SUCCESS;
}
