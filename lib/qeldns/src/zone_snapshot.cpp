// A zone's database as readers see it without the zone's lock: a second
// reference beside zone->db, swapped whenever zone->db changes, the one it
// replaces dropped once the readers that pinned it have left.
#include "zone_p.h"

#include <dns/snapshot.h>
#include <qel/assertions.h>

namespace {

void detachdb(void *arg, void *) {
  auto *db = static_cast<dns_db_t *>(arg);
  dns_db_detach(&db);
}

}  // namespace

dns_db_t *dns__zone_publishdb(dns_zone_t *zone) {
  dns_db_t *db = nullptr;
  if (zone->db != nullptr) dns_db_attach(zone->db, &db);
  return zone->pubdb.exchange(db, std::memory_order_seq_cst);
}

void dns__zone_retiredb(dns_db_t *old) {
  if (old != nullptr) dns_snapshot_retire(detachdb, old, nullptr);
}

dns_db_t *dns_zone_pindb(dns_zone_t *zone, dns_snapshot_reader_t *reader) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(dns_snapshot_inside(reader));
  return zone->pubdb.load(std::memory_order_seq_cst);
}
