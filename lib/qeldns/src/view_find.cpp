// What a view knows of a name for the resolver and the address database:
// its served zones, then its cache, then its root hints.
#include "adb_p.h"

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zt.h>
#include <qel/assertions.h>
#include <qel/thread_annotations.h>

namespace {

// Answers two questions about a name: which records the view holds for it, and which known zone
// cut lies closest above it. Both start with the database of the served zone that zonedb picks, go
// on to the cache, and turn to the hints only if the caller allows it. The caller's rdatasets are
// reused from one source to the next, so a rejected result is released before the next search. A
// hit in the hints is returned as DNS_R_HINT to keep it apart from real data.
void release(dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
  if (rdataset != nullptr && dns_rdataset_isassociated(rdataset)) dns_rdataset_disassociate(rdataset);
  if (sigrdataset != nullptr && dns_rdataset_isassociated(sigrdataset)) dns_rdataset_disassociate(sigrdataset);
}

// The database of the deepest served zone at or above name (attached).
qel_result_t zonedb(dns_view_t *view, const dns_name_t *name, dns_zone_t **zonep, dns_db_t **dbp) {
  dns_zt_t *zt = nullptr;
  {
    // The lock covers only taking a reference to the table. With that reference the search below
    // can run unlocked even if the view shuts down meanwhile.
    qel::lock_guard g(view->lock);
    if (view->zonetable != nullptr) dns_zt_attach(view->zonetable, &zt);
  }
  if (zt == nullptr) return QEL_R_NOTFOUND;
  dns_zone_t *zone = nullptr;
  qel_result_t r = dns_zt_find(zt, name, 0, nullptr, &zone);
  dns_zt_detach(&zt);
  if (r != QEL_R_SUCCESS && r != DNS_R_PARTIALMATCH) return QEL_R_NOTFOUND;
  // A zone without a usable database counts as not served, so the callers go on to the cache. On
  // success the caller owns both references and must detach the database and the zone.
  r = dns_zone_getdb(zone, dbp);
  if (r != QEL_R_SUCCESS) {
    dns_zone_detach(&zone);
    return QEL_R_NOTFOUND;
  }
  *zonep = zone;
  return QEL_R_SUCCESS;
}

}  // namespace

qel_result_t dns_view_find(dns_view_t *view, const dns_name_t *name, dns_rdatatype_t type, std::uint32_t now,
                           unsigned int options, bool usehints, dns_name_t *foundname, dns_rdataset_t *rdataset,
                           dns_rdataset_t *sigrdataset) {
  REQUIRE(DNS_VIEW_VALID(view));
  // The set must come in unassociated, because the searches bind it to what they find. After a
  // final QEL_R_NOTFOUND both sets are unassociated again.
  REQUIRE(rdataset != nullptr && !dns_rdataset_isassociated(rdataset));
  dns_fixedname_t ffound;
  dns_name_t *found = foundname != nullptr ? foundname : dns_fixedname_initname(&ffound);

  dns_zone_t *zone = nullptr;
  dns_db_t *db = nullptr;
  if (zonedb(view, name, &zone, &db) == QEL_R_SUCCESS) {
    qel_result_t r = dns_db_find(db, name, nullptr, type, options | DNS_DBFIND_GLUEOK, now, nullptr, found,
                                 rdataset, sigrdataset);
    dns_db_detach(&db);
    dns_zone_detach(&zone);
    switch (r) {
      case QEL_R_SUCCESS:
      case DNS_R_GLUE:
      case DNS_R_CNAME:
      case DNS_R_DNAME:
      case DNS_R_NXDOMAIN:
      case DNS_R_NXRRSET:
        return r;
      case DNS_R_ZONECUT:
        // Addresses at a cut, such as a static-stub zone's server
        // addresses at its apex: glue.
        return DNS_R_GLUE;
      // The name exists but has no records of its own, for instance b.example when only
      // a.b.example has data. That is reported as a missing type, not as a missing name.
      case DNS_R_EMPTYNAME:
      case DNS_R_EMPTYWILD:
        release(rdataset, sigrdataset);
        return DNS_R_NXRRSET;
      default:
        // Below a delegation of the zone: the cache may know the child.
        release(rdataset, sigrdataset);
        break;
    }
  }

  adb_cachedb(view, &db);
  if (db != nullptr) {
    qel_result_t r = dns_db_find(db, name, nullptr, type, options, now, nullptr, found, rdataset, sigrdataset);
    dns_db_detach(&db);
    switch (r) {
      case QEL_R_SUCCESS:
      case DNS_R_GLUE:
      case DNS_R_CNAME:
      case DNS_R_DNAME:
      case DNS_R_NCACHENXDOMAIN:
      case DNS_R_NCACHENXRRSET:
        return r;
      // Any other cache result, a delegation included, is no answer to this question and leaves
      // the hints as the last source.
      default:
        release(rdataset, sigrdataset);
        break;
    }
  }

  if (usehints && view->hints != nullptr) {
    qel_result_t r = dns_db_find(view->hints, name, nullptr, type, DNS_DBFIND_GLUEOK, now, nullptr, found, rdataset,
                                 sigrdataset);
    if (r == QEL_R_SUCCESS || r == DNS_R_GLUE) return DNS_R_HINT;
    release(rdataset, sigrdataset);
  }
  return QEL_R_NOTFOUND;
}

qel_result_t dns_view_findzonecut(dns_view_t *view, const dns_name_t *name, dns_name_t *fname, std::uint32_t now,
                                  unsigned int options, bool usehints, dns_rdataset_t *rdataset,
                                  dns_rdataset_t *sigrdataset) {
  REQUIRE(DNS_VIEW_VALID(view));
  REQUIRE(fname != nullptr && rdataset != nullptr && !dns_rdataset_isassociated(rdataset));
  bool have = false;

  dns_zone_t *zone = nullptr;
  dns_db_t *db = nullptr;
  if (zonedb(view, name, &zone, &db) == QEL_R_SUCCESS) {
    // A delegation inside the zone, else the zone's own apex servers.
    qel_result_t r = dns_db_find(db, name, nullptr, dns_rdatatype_ns, options, now, nullptr, fname, rdataset,
                                 sigrdataset);
    if (r == DNS_R_DELEGATION) {
      have = true;
    } else {
      // No delegation on the way to name: whatever was found is dropped, and the NS set at the
      // zone's origin is asked for instead.
      release(rdataset, sigrdataset);
      const dns_name_t *origin = dns_zone_getorigin(zone);
      r = dns_db_find(db, origin, nullptr, dns_rdatatype_ns, options, now, nullptr, fname, rdataset,
                      sigrdataset);
      if (r == QEL_R_SUCCESS)
        have = true;
      else
        release(rdataset, sigrdataset);
    }
    dns_db_detach(&db);
    dns_zone_detach(&zone);
  }

  adb_cachedb(view, &db);
  if (db != nullptr) {
    dns_fixedname_t fcname;
    dns_name_t *cname = dns_fixedname_initname(&fcname);
    // The cache's cut goes into sets of its own, because the zone's cut in rdataset must survive
    // until the two have been compared.
    dns_rdataset_t cset, csig;
    dns_rdataset_init(&cset);
    dns_rdataset_init(&csig);
    qel_result_t r = dns_db_findzonecut(db, name, options, now, cname, &cset,
                                        sigrdataset != nullptr ? &csig : nullptr);
    dns_db_detach(&db);
    // The deeper of the zone's and the cache's cut wins.
    if (r == QEL_R_SUCCESS && (!have || dns_name_countlabels(cname) > dns_name_countlabels(fname))) {
      release(rdataset, sigrdataset);
      RUNTIME_CHECK(dns_name_copy(cname, fname, nullptr) == QEL_R_SUCCESS);
      // The clone gives the caller's set its own hold on the data, so cset can be released below
      // whether or not it won.
      dns_rdataset_clone(&cset, rdataset);
      if (sigrdataset != nullptr && dns_rdataset_isassociated(&csig)) dns_rdataset_clone(&csig, sigrdataset);
      have = true;
    }
    release(&cset, &csig);
  }
  if (have) return QEL_R_SUCCESS;

  // The last resort is the root's own NS set, whatever name was asked for, so fname becomes the
  // root.
  if (usehints && view->hints != nullptr) {
    qel_result_t r = dns_db_find(view->hints, dns_rootname, nullptr, dns_rdatatype_ns, 0, now, nullptr, fname,
                                 rdataset, sigrdataset);
    if (r == QEL_R_SUCCESS) return DNS_R_HINT;
    release(rdataset, sigrdataset);
  }
  return QEL_R_NOTFOUND;
}
