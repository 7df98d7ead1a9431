// The zone loader shared by sealzone and zoneaudit.

#include "loadzone.h"

#include "dnssectool.h"

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/result.h>
#include <qel/buffer.h>
#include <qel/result.h>

#include <cstring>

// Turns the origin text into a name, creates an "rbt" zone database for it and fills that from the
// file. Parsing is relative to the root, so "example.com" and "example.com." give the same origin.
// The filled database is left to the caller in *db.
void loadzone(const char *file, const char *origin, dns_rdataclass_t rdclass, int format, dns_db_t **db) {
  qel_buffer_t b;
  std::size_t len = strlen(origin);
  qel_buffer_init(&b, const_cast<char *>(origin), (unsigned int)len);
  qel_buffer_add(&b, (unsigned int)len);

  dns_fixedname_t fname;
  dns_name_t *name = dns_fixedname_initname(&fname);
  qel_result_t result = dns_name_fromtext(name, &b, dns_rootname, 0, nullptr);
  if (result != QEL_R_SUCCESS)
    fatal("failed converting name '%s' to dns format: %s", origin, qel_result_totext(result));

  check_result(dns_db_create(tool.mctx, "rbt", name, dns_dbtype_zone, rdclass, 0, nullptr, db), "dns_db_create()");

  result = dns_db_load2(*db, file, (dns_masterformat_t)format);
  // DNS_R_SEENINCLUDE is a success too: the zone loaded, but its file used $INCLUDE.
  if (result != QEL_R_SUCCESS && result != DNS_R_SEENINCLUDE)
    fatal("failed loading zone from '%s': %s", file, qel_result_totext(result));
}
