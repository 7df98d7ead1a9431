// Loading databases from master files (text or raw) through the loader of the
// master-file layer, root hints from a file, and the cache's dump file.
#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/fixedname.h>
#include <dns/log.h>
#include <dns/master.h>
#include <dns/masterdumpdb.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/result.h>
#include <qel/assertions.h>

#include "rbtdb_p.h"

#include <vector>

// Fills a database from a master file, and builds on that to load root hints and to write and
// reload the cache's dump. The plain loads end up in dns_db_load3, which brackets the parser
// between beginload and endload, so that records reach the database through the callbacks.
// DNS_R_SEENINCLUDE is a success that tells of an include; the database loads pass it on, while
// the hints and cache loads turn it into plain success. Hints are loaded whole first and then
// trimmed in a version of their own.
qel_result_t dns_db_load3(dns_db_t *db, const char *filename, dns_masterformat_t format, unsigned int options) {
  REQUIRE(DNS_DB_VALID(db) && filename != nullptr);
  dns_rdatacallbacks_t callbacks;
  dns_rdatacallbacks_init(&callbacks);
  qel_result_t r = dns_db_beginload(db, &callbacks);
  if (r != QEL_R_SUCCESS) return r;
  r = dns_master_loadfile2(filename, dns_db_origin(db), dns_db_origin(db), dns_db_class(db), options, &callbacks,
                           db->mctx, format == dns_masterformat_none ? dns_masterformat_text : format);
  if (r == QEL_R_SUCCESS || r == DNS_R_SEENINCLUDE) {
    qel_result_t e = dns_db_endload(db, &callbacks);
    // An error from endload outranks the parser's result; otherwise that result is kept, so
    // DNS_R_SEENINCLUDE still reaches the caller.
    return e == QEL_R_SUCCESS ? r : e;
  }
  // A failed load leaves nothing behind.
  if (qeldb::is_rbt(db))
    qeldb::db_abortload(db, &callbacks);
  else
    (void)dns_db_endload(db, &callbacks);
  return r;
}

qel_result_t dns_db_load2(dns_db_t *db, const char *filename, dns_masterformat_t format) {
  return dns_db_load3(db, filename, format, 0);
}

qel_result_t dns_db_load(dns_db_t *db, const char *filename) {
  return dns_db_load3(db, filename, dns_masterformat_text, 0);
}

// ---------------------------------------------------------------- root hints

namespace {

void warn(const dns_name_t *name, dns_rdatatype_t type) {
  char text[DNS_NAME_FORMATSIZE];
  dns_name_format(name, text, sizeof(text));
  qel_log_write(dns_lctx, DNS_LOGCATEGORY_GENERAL, DNS_LOGMODULE_HINTS, QEL_LOG_WARNING,
                "extra data in root hints '%s' type %u ignored", text, type);
}

}  // namespace

// Loads the file and keeps only the root NS set and its servers' addresses.
qel_result_t dns__db_loadhints(dns_db_t *db, const char *filename) {
  qel_result_t r = dns_db_load(db, filename);
  if (r == DNS_R_SEENINCLUDE) r = QEL_R_SUCCESS;
  if (r != QEL_R_SUCCESS) return r;
  // The names the root NS set points to.
  std::vector<dns_fixedname_t> servers;
  dns_dbnode_t *root = nullptr;
  r = dns_db_findnode(db, dns_rootname, false, &root);
  if (r != QEL_R_SUCCESS) return r;
  dns_rdataset_t ns;
  dns_rdataset_init(&ns);
  // Type 2 is NS. A file without a root NS set cannot serve as hints and gives DNS_R_BADZONE
  // below.
  r = dns_db_findrdataset(db, root, nullptr, 2, 0, 0, &ns, nullptr);
  dns_db_detachnode(db, &root);
  if (r != QEL_R_SUCCESS) return r == QEL_R_NOTFOUND ? DNS_R_BADZONE : r;
  // Room for the full count up front, so that adding a server does not move the names already
  // stored.
  servers.reserve(dns_rdataset_count(&ns));
  for (qel_result_t s = dns_rdataset_first(&ns); s == QEL_R_SUCCESS; s = dns_rdataset_next(&ns)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(&ns, &rd);
    servers.emplace_back();
    dns_name_t *n = dns_fixedname_initname(&servers.back());
    dns_name_t target;
    dns_name_init(&target, nullptr);
    // NS data is a single name in wire form, so the whole of it can be read as the target.
    qel_region_t reg{rd.data, rd.length};
    dns_name_fromregion(&target, &reg);
    // A target that cannot be copied is left out, and its addresses then count as extra data.
    if (dns_name_copy(&target, n, nullptr) != QEL_R_SUCCESS) servers.pop_back();
  }
  dns_rdataset_disassociate(&ns);
  dns_dbversion_t *ver = nullptr;
  // The removals share one version, committed at the end only if the walk succeeded. After a
  // failure the database still holds what the file had, untrimmed.
  r = dns_db_newversion(db, &ver);
  if (r != QEL_R_SUCCESS) return r;
  dns_dbiterator_t *it = nullptr;
  r = dns_db_createiterator(db, 0, &it);
  dns_fixedname_t fn;
  dns_name_t *name = dns_fixedname_initname(&fn);
  for (qel_result_t s = r == QEL_R_SUCCESS ? dns_dbiterator_first(it) : r; s == QEL_R_SUCCESS && r == QEL_R_SUCCESS;
       s = dns_dbiterator_next(it)) {
    dns_dbnode_t *node = nullptr;
    r = dns_dbiterator_current(it, &node, name);
    // A change of origin is only a notice from the iterator; node and name are valid.
    if (r == DNS_R_NEWORIGIN) r = QEL_R_SUCCESS;
    if (r != QEL_R_SUCCESS) break;
    bool isroot = dns_name_equal(name, dns_rootname), isserver = false;
    for (auto &f : servers) isserver = isserver || dns_name_equal(dns_fixedname_name(&f), name);
    dns_rdatasetiter_t *sit = nullptr;
    // Sets to remove are noted first and deleted once the rdataset iterator is gone, so the node
    // does not change under it.
    std::vector<std::pair<dns_rdatatype_t, dns_rdatatype_t>> drop;
    r = dns_db_allrdatasets(db, node, ver, 0, &sit);
    for (qel_result_t t = r == QEL_R_SUCCESS ? dns_rdatasetiter_first(sit) : r; t == QEL_R_SUCCESS;
         t = dns_rdatasetiter_next(sit)) {
      dns_rdataset_t set;
      dns_rdataset_init(&set);
      dns_rdatasetiter_current(sit, &set);
      // Types 1 and 28 are A and AAAA. A server's A set stays while its TXT set goes, and at the
      // root an SOA goes while the NS set stays.
      bool keep = (isroot && set.type == 2) || (isserver && (set.type == 1 || set.type == 28));
      // The covered type is kept along with the type, since signature sets at one node differ only
      // in that.
      if (!keep) drop.emplace_back(set.type, set.covers);
      dns_rdataset_disassociate(&set);
    }
    if (sit != nullptr) dns_rdatasetiter_destroy(&sit);
    for (auto &[type, covers] : drop) {
      warn(name, type);
      (void)dns_db_deleterdataset(db, node, ver, type, covers);
    }
    dns_db_detachnode(db, &node);
  }
  // The iterator is null if it could not be created; the loop was then skipped and the version is
  // closed without a commit.
  if (it != nullptr) dns_dbiterator_destroy(&it);
  dns_db_closeversion(db, &ver, r == QEL_R_SUCCESS);
  return r;
}

// ---------------------------------------------------------------- the cache's file

qel_result_t dns__cache_dumpdb(dns_db_t *db, const char *filename) {
  return dns_master_dump(db->mctx, db, nullptr, &dns_master_style_cache, filename);
}

// A dump is read back as an ordinary text master file.
qel_result_t dns__cache_loaddb(dns_db_t *db, const char *filename) {
  qel_result_t r = dns_db_load(db, filename);
  return r == DNS_R_SEENINCLUDE ? QEL_R_SUCCESS : r;
}
