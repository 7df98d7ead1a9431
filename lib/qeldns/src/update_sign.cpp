// Keeping a signed zone's RRSIG, NSEC and NSEC3 records right after a dynamic
// update: the sets the update changed are signed again with the zone's active
// keys, and the NSEC chain and every NSEC3 chain in use are mended around the
// changed names (the signing core of signer_p.h). Every change is made in
// the new version and appended to the update's difference, so that it goes
// into the journal with the rest of the update.

#include "signer_p.h"
#include "zone_p.h"

#include <dns/diff.h>
#include <dns/private.h>
#include <dns/update.h>
#include <dns/zone.h>
#include <qel/assertions.h>
#include <qel/log.h>
#include <qel/result.h>

#include <cstdarg>
#include <cstdio>
#include <new>

namespace {

using namespace dns_signer;

struct updatesigner : signer {
  dns_update_log_t *log = nullptr;

  void logf(int level, const char *fmt, ...) __attribute__((format(printf, 3, 4))) {
    if (log == nullptr || log->func == nullptr) return;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    log->func(log->arg, zone, level, text);
  }

  qel_result_t run(dns_diff_t *update, std::uint32_t validity) {
    begin(validity);
    unsigned int opts = dns_zone_getoptions(zone);
    checkksk = (opts & DNS_ZONEOPT_UPDATECHECKKSK) != 0;
    kskonly = (opts & DNS_ZONEOPT_DNSKEYKSKONLY) != 0;
    qel_result_t r = loadkeys();
    if (r != QEL_R_SUCCESS) {
      logf(QEL_LOG_ERROR, "could not get zone keys for secure dynamic update");
      return r;
    }

    // 1. The sets the update touched.
    dns_diff_t changes;
    dns_diff_init(mctx, &changes);
    r = resignsets(update, &changes);
    if (r != QEL_R_SUCCESS) {
      dns_diff_clear(&changes);
      logf(QEL_LOG_ERROR, "signing the updated records failed: %s", qel_result_totext(r));
      return r;
    }

    // 2. The chains around the changed names, and their signatures. A zone
    // being signed with a key and no NSEC3 chain in sight gets NSEC.
    bool build_nsec = false;
    if (dns_private_chains(db, ver, dns_zone_getprivatetype(zone), &build_nsec, nullptr) != QEL_R_SUCCESS)
      build_nsec = false;
    r = fixchainsaround(update, build_nsec, &changes);
    dns_diff_clear(&changes);
    if (r != QEL_R_SUCCESS) logf(QEL_LOG_ERROR, "updating the NSEC/NSEC3 chain failed: %s", qel_result_totext(r));
    return r;
  }
};

}  // namespace

qel_result_t dns_update_signatures(dns_update_log_t *log, dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *oldver,
                                   dns_dbversion_t *newver, dns_diff_t *diff, std::uint32_t sigvalidityinterval) {
  REQUIRE(zone != nullptr && db != nullptr && newver != nullptr && DNS_DIFF_VALID(diff));
  (void)oldver;  // the new version alone says what the records must be
  {
    // The raw zone of an inline pair is signed only in its copy.
    qel::lock_guard g(zone->lock);
    if (zone->secure != nullptr) return QEL_R_SUCCESS;
  }
  try {
    updatesigner s;
    s.log = log;
    s.zone = zone;
    s.db = db;
    s.ver = newver;
    s.diff = diff;
    s.mctx = diff->mctx;
    return s.run(diff, sigvalidityinterval);
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
}
