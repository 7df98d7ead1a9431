// The query engine's shared toolkit for its modules (answer assembly,
// additional data, proofs, policies, DNS64): name and record-set pools of
// the request's message, the request's database versions, and the choice of
// the database that answers a name.
#pragma once

#include <tarnsrv/query.h>

#include <dns/clientinfo.h>
#include <dns/db.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/types.h>
#include <dns/zone.h>
#include <qel/buffer.h>

// The newest name buffer with at least 255 bytes free, or a new one; null
// when none can be made.
qel_buffer_t *query_getnamebuf(ns_client_t *client);
// A message temporary name written into dbuf's free space through b.
// Requires that no other name is in use. Null when the message has none.
dns_name_t *query_newname(ns_client_t *client, qel_buffer_t *dbuf, qel_buffer_t *b);
// Commits the bytes of the name made by query_newname.
void query_keepname(ns_client_t *client, dns_name_t *name, qel_buffer_t *dbuf);
// Gives a name back to the message; *namep becomes null.
void query_releasename(ns_client_t *client, dns_name_t **namep);
// A message temporary record set, initialised; null when none.
dns_rdataset_t *query_newrdataset(ns_client_t *client);
// Disassociates (when associated) and returns the set; *rdatasetp becomes null.
void query_putrdataset(ns_client_t *client, dns_rdataset_t **rdatasetp);

// The request's record for this database, made (and the current version
// opened) on first use; null when no record can be had. With pinned, db is
// a zone's database pinned by the request (dns_zone_pindb), and its version
// is pinned too where the database allows.
ns_dbversion_t *query_findversion(ns_client_t *client, dns_db_t *db, bool pinned = false);

// Database choice options.
#define DNS_GETDB_NOEXACT 0x01u
#define DNS_GETDB_NOLOG 0x02u
#define DNS_GETDB_PARTIAL 0x04u
#define DNS_GETDB_IGNOREACL 0x08u

// The database that answers name: a zone (or DLZ) database with its version
// (*is_zonep true), or the view's cache. *zonep must be null on entry.
// DNS_R_REFUSED, DNS_R_SERVFAIL or the zone table's failure.
[[nodiscard]] qel_result_t query_getdb(ns_client_t *client, const dns_name_t *name, dns_rdatatype_t qtype,
                                       unsigned int options, dns_zone_t **zonep, dns_db_t **dbp,
                                       dns_dbversion_t **versionp, bool *is_zonep);
// The same without references: a zone's database and the zone stay valid
// until the request's reset or its next wait for a fetch; a DLZ database
// (held by the request's version record) and the cache (by its view) until
// the reset.
[[nodiscard]] qel_result_t query_pindb(ns_client_t *client, const dns_name_t *name, dns_rdatatype_t qtype,
                                       unsigned int options, dns_zone_t **zonep, dns_db_t **dbp,
                                       dns_dbversion_t **versionp, bool *is_zonep);
// The zone database for name with its access checks; DNS_R_PARTIALMATCH for
// an enclosing zone with DNS_GETDB_PARTIAL. Both outs null on entry.
[[nodiscard]] qel_result_t query_getzonedb(ns_client_t *client, const dns_name_t *name, dns_rdatatype_t qtype,
                                           unsigned int options, dns_zone_t **zonep, dns_db_t **dbp,
                                           dns_dbversion_t **versionp);
// The same without references: the zone and its database stay valid until
// the request's reset or its next wait for a fetch, and are not kept past
// the caller's own look-up.
[[nodiscard]] qel_result_t query_pinzonedb(ns_client_t *client, const dns_name_t *name, dns_rdatatype_t qtype,
                                           unsigned int options, dns_zone_t **zonep, dns_db_t **dbp,
                                           dns_dbversion_t **versionp);
// Asks memory for what the finds in db of the next queries that a UDP
// client's socket read ahead will read first (queryahead.cpp).
void query_lookahead(ns_client_t *client, dns_db_t *db);
// The view's cache database when the client may use it, else DNS_R_REFUSED.
[[nodiscard]] qel_result_t query_getcachedb(ns_client_t *client, const dns_name_t *name, dns_rdatatype_t qtype,
                                            dns_db_t **dbp, unsigned int options);

// Client information handed to every database find of a request.
void query_clientinfo_init(ns_client_t *client, dns_clientinfomethods_t *cm, dns_clientinfo_t *ci);
