// Databases: a handle with a method table over a set of record sets arranged
// by name. "rbt" is the built-in implementation (zone, cache and stub kinds);
// other drivers register their own and may answer QEL_R_NOTIMPLEMENTED where
// they have no versions or dumps.
//
//   dns_db_t *db = nullptr;
//   dns_db_create(mctx, "rbt", origin, dns_dbtype_zone, dns_rdataclass_in, 0, nullptr, &db);
//   dns_dbversion_t *ver = nullptr;
//   dns_db_newversion(db, &ver);  ... dns_db_addrdataset(db, node, ver, 0, &set, 0, nullptr);
//   dns_db_closeversion(db, &ver, true);   // commit; false rolls back
//
// A reader's version (dns_db_currentversion) is a snapshot for as long as it
// is held; two handles taken between the same two commits are equal.
// Finds, node lookups and iterators never wait for a writer for long, and the
// writer may change different nodes of its version from several threads.
#pragma once

#include <dns/clientinfo.h>
#include <dns/name.h>
#include <dns/snapshot.h>
#include <dns/types.h>
#include <qel/magic.h>
#include <qel/mem.h>

#include <atomic>
#include <cstdio>

#define DNS_DB_MAGIC QEL_MAGIC('D', 'N', 'S', 'D')
#define DNS_DB_VALID(db) QEL_MAGIC_VALID(db, DNS_DB_MAGIC)

enum dns_dbtype_t {
  dns_dbtype_zone = 0,
  dns_dbtype_cache = 1,
  dns_dbtype_stub = 3,
};

using dns_dbversion_t = void;
struct dns_dbiterator;
using dns_dbiterator_t = struct dns_dbiterator;
struct dns_rdatasetiter;
using dns_rdatasetiter_t = struct dns_rdatasetiter;
struct dns_difftuple;
using dns_difftuple_t = struct dns_difftuple;
struct dns_stats;
using dns_stats_t = struct dns_stats;

// Find options.
#define DNS_DBFIND_GLUEOK 0x0001u
#define DNS_DBFIND_VALIDATEGLUE 0x0002u  // (ours; no effect in "rbt")
#define DNS_DBFIND_NOWILD 0x0004u
#define DNS_DBFIND_PENDINGOK 0x0008u
#define DNS_DBFIND_NOEXACT 0x0010u       // (ours; no effect in "rbt")
#define DNS_DBFIND_FORCENSEC 0x0020u     // (ours; no effect in "rbt")
#define DNS_DBFIND_COVERINGNSEC 0x0040u  // (ours; no effect in "rbt")
#define DNS_DBFIND_FORCENSEC3 0x0080u
#define DNS_DBFIND_ADDITIONALOK 0x0100u

// Options of dns_db_addrdataset and dns_db_subtractrdataset.
#define DNS_DBADD_MERGE 0x01u
#define DNS_DBADD_FORCE 0x02u  // (ours) the cache: replace whatever the trust
#define DNS_DBADD_EXACT 0x04u  // (ours; subtract matches exact bytes always)

// Iterator options of dns_db_createiterator.
#define DNS_DB_RELATIVENAMES 0x01u
#define DNS_DB_NSEC3ONLY 0x02u
#define DNS_DB_NONSEC3 0x04u

// The method table every implementation provides.
struct dns_dbmethods {
  void (*attach)(dns_db_t *source, dns_db_t **targetp);
  void (*detach)(dns_db_t **dbp);
  qel_result_t (*beginload)(dns_db_t *db, dns_rdatacallbacks_t *callbacks);
  qel_result_t (*endload)(dns_db_t *db, dns_rdatacallbacks_t *callbacks);
  void (*currentversion)(dns_db_t *db, dns_dbversion_t **versionp);
  qel_result_t (*newversion)(dns_db_t *db, dns_dbversion_t **versionp);
  void (*attachversion)(dns_db_t *db, dns_dbversion_t *source, dns_dbversion_t **targetp);
  void (*closeversion)(dns_db_t *db, dns_dbversion_t **versionp, bool commit);
  qel_result_t (*findnode)(dns_db_t *db, const dns_name_t *name, bool create, dns_clientinfomethods_t *methods,
                           dns_clientinfo_t *clientinfo, dns_dbnode_t **nodep);
  qel_result_t (*findnsec3node)(dns_db_t *db, const dns_name_t *name, bool create, dns_dbnode_t **nodep);
  qel_result_t (*find)(dns_db_t *db, const dns_name_t *name, dns_dbversion_t *version, dns_rdatatype_t type,
                       unsigned int options, std::uint32_t now, dns_dbnode_t **nodep, dns_name_t *foundname,
                       dns_clientinfomethods_t *methods, dns_clientinfo_t *clientinfo, dns_rdataset_t *rdataset,
                       dns_rdataset_t *sigrdataset);
  qel_result_t (*findzonecut)(dns_db_t *db, const dns_name_t *name, unsigned int options, std::uint32_t now,
                              dns_dbnode_t **nodep, dns_name_t *foundname, dns_rdataset_t *rdataset,
                              dns_rdataset_t *sigrdataset);
  void (*attachnode)(dns_db_t *db, dns_dbnode_t *source, dns_dbnode_t **targetp);
  void (*detachnode)(dns_db_t *db, dns_dbnode_t **targetp);
  qel_result_t (*nodefullname)(dns_db_t *db, dns_dbnode_t *node, dns_name_t *name);
  qel_result_t (*createiterator)(dns_db_t *db, unsigned int options, dns_dbiterator_t **iteratorp);
  qel_result_t (*findrdataset)(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version, dns_rdatatype_t type,
                               dns_rdatatype_t covers, std::uint32_t now, dns_rdataset_t *rdataset,
                               dns_rdataset_t *sigrdataset);
  qel_result_t (*allrdatasets)(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version, std::uint32_t now,
                               dns_rdatasetiter_t **iteratorp);
  qel_result_t (*addrdataset)(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version, std::uint32_t now,
                              dns_rdataset_t *rdataset, unsigned int options, dns_rdataset_t *addedrdataset);
  qel_result_t (*subtractrdataset)(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                   dns_rdataset_t *rdataset, unsigned int options, dns_rdataset_t *newrdataset);
  qel_result_t (*deleterdataset)(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version, dns_rdatatype_t type,
                                 dns_rdatatype_t covers);
  bool (*issecure)(dns_db_t *db);
  unsigned int (*nodecount)(dns_db_t *db);
  qel_result_t (*getoriginnode)(dns_db_t *db, dns_dbnode_t **nodep);
  qel_result_t (*getnsec3parameters)(dns_db_t *db, dns_dbversion_t *version, std::uint8_t *hash,
                                     std::uint8_t *flags, std::uint16_t *iterations, unsigned char *salt,
                                     std::size_t *salt_length);
  dns_stats_t *(*getrrsetstats)(dns_db_t *db);
  // Null where the implementation has no faster way than one name at a time.
  qel_result_t (*findnsec3nodes)(dns_db_t *db, const dns_name_t *const *names, unsigned int count,
                                 dns_dbnode_t **nodes);
};
using dns_dbmethods_t = struct dns_dbmethods;

// The part every implementation shares; its own state follows.
struct dns_db {
  unsigned int magic;
  unsigned int impmagic;
  const dns_dbmethods_t *methods;
  dns_dbtype_t type;
  dns_rdataclass_t rdclass;
  dns_name_t origin;
  qel_mem_t *mctx;
};

// A driver's constructor, for dns_db_register.
using dns_dbcreatefunc_t = qel_result_t (*)(qel_mem_t *mctx, const dns_name_t *origin, dns_dbtype_t type,
                                            dns_rdataclass_t rdclass, unsigned int argc, char *argv[],
                                            void *driverarg, dns_db_t **dbp);
struct dns_dbimplementation;
using dns_dbimplementation_t = struct dns_dbimplementation;

// QEL_R_EXISTS when the name is taken ("rbt" always is).
[[nodiscard]] qel_result_t dns_db_register(const char *name, dns_dbcreatefunc_t create, void *driverarg,
                                           qel_mem_t *mctx, dns_dbimplementation_t **dbimp);
void dns_db_unregister(dns_dbimplementation_t **dbimp);

// QEL_R_NOTFOUND for an unknown implementation name. A new zone or stub
// database already has its origin node.
[[nodiscard]] qel_result_t dns_db_create(qel_mem_t *mctx, const char *db_type, const dns_name_t *origin,
                                         dns_dbtype_t type, dns_rdataclass_t rdclass, unsigned int argc,
                                         char *argv[], dns_db_t **dbp);
void dns_db_attach(dns_db_t *source, dns_db_t **targetp);
void dns_db_detach(dns_db_t **dbp);

bool dns_db_iszone(dns_db_t *db);
bool dns_db_iscache(dns_db_t *db);
bool dns_db_isstub(dns_db_t *db);
// The current version is signed: a DNSKEY set at the apex and an NSEC set or
// an NSEC3PARAM with flags 0.
bool dns_db_issecure(dns_db_t *db);
dns_name_t *dns_db_origin(dns_db_t *db);
dns_rdataclass_t dns_db_class(dns_db_t *db);
unsigned int dns_db_nodecount(dns_db_t *db);

// Loading through the master-file loader's callbacks: everything lands in one
// version, committed by endload.
[[nodiscard]] qel_result_t dns_db_beginload(dns_db_t *db, dns_rdatacallbacks_t *callbacks);
[[nodiscard]] qel_result_t dns_db_endload(dns_db_t *db, dns_rdatacallbacks_t *callbacks);

// Loads a master file (DNS_R_SEENINCLUDE counts as success) into an empty
// database, in one version committed at the end; a failed load leaves the
// database empty. options are the loader's DNS_MASTER_* bits.
[[nodiscard]] qel_result_t dns_db_load(dns_db_t *db, const char *filename);
[[nodiscard]] qel_result_t dns_db_load2(dns_db_t *db, const char *filename, dns_masterformat_t format);
[[nodiscard]] qel_result_t dns_db_load3(dns_db_t *db, const char *filename, dns_masterformat_t format,
                                        unsigned int options);

void dns_db_currentversion(dns_db_t *db, dns_dbversion_t **versionp);
// One writable version at a time.
[[nodiscard]] qel_result_t dns_db_newversion(dns_db_t *db, dns_dbversion_t **versionp);
void dns_db_attachversion(dns_db_t *db, dns_dbversion_t *source, dns_dbversion_t **targetp);
// commit: a writable version becomes current; false rolls it back. For a
// reader's version commit has no meaning.
void dns_db_closeversion(dns_db_t *db, dns_dbversion_t **versionp, bool commit);
// The current version for a reader inside a snapshot section, without a
// lock or a reference: never closed, valid until the reader leaves, for a
// database that the caller keeps alive as long (a zone's pinned database).
// QEL_R_NOTIMPLEMENTED for databases without lock-free versions (drivers,
// caches): those take dns_db_currentversion.
[[nodiscard]] qel_result_t dns_db_pinversion(dns_db_t *db, dns_snapshot_reader_t *reader, dns_dbversion_t **versionp);
// Prepares what the finds of names still to come read first: the thread
// keeps the key of `wire` (an absolute, uncompressed name in wire form; null
// for none) with the last few names' for their finds, and its next find in
// db asks memory for the hash slots of the names new since its last one
// and for the nodes of those whose slots had the while since to come.
// Changes nothing; does nothing for databases other than a zone's own (a
// name of another zone costs a useless probe).
void dns_db_prefetch(dns_db_t *db, const unsigned char *wire);

// Without create, QEL_R_NOTFOUND for a name without a node.
[[nodiscard]] qel_result_t dns_db_findnode(dns_db_t *db, const dns_name_t *name, bool create, dns_dbnode_t **nodep);
[[nodiscard]] qel_result_t dns_db_findnodeext(dns_db_t *db, const dns_name_t *name, bool create,
                                              dns_clientinfomethods_t *methods, dns_clientinfo_t *clientinfo,
                                              dns_dbnode_t **nodep);
// A node of the NSEC3 tree.
[[nodiscard]] qel_result_t dns_db_findnsec3node(dns_db_t *db, const dns_name_t *name, bool create,
                                                dns_dbnode_t **nodep);
// (ours) The NSEC3 tree's nodes of `count` names, made where missing, as many
// dns_db_findnsec3node calls with create would: a chain's worth of new names
// joins the tree at once. On failure no node is held.
[[nodiscard]] qel_result_t dns_db_findnsec3nodes(dns_db_t *db, const dns_name_t *const *names, unsigned int count,
                                                 dns_dbnode_t **nodes);
// The apex node; the cache gives QEL_R_NOTFOUND.
[[nodiscard]] qel_result_t dns_db_getoriginnode(dns_db_t *db, dns_dbnode_t **nodep);
void dns_db_attachnode(dns_db_t *db, dns_dbnode_t *source, dns_dbnode_t **targetp);
void dns_db_detachnode(dns_db_t *db, dns_dbnode_t **nodep);
// (ours) The absolute name of a node.
[[nodiscard]] qel_result_t dns_db_nodefullname(dns_db_t *db, dns_dbnode_t *node, dns_name_t *name);

// The find of RFC 1034 section 4.3.2 with wildcards (RFC 4592) and DNAME
// (RFC 6672). nodep, foundname, rdataset and sigrdataset may each be null.
// Results: QEL_R_SUCCESS, DNS_R_GLUE, DNS_R_ZONECUT, DNS_R_DELEGATION,
// DNS_R_DNAME, DNS_R_CNAME, DNS_R_NXRRSET, DNS_R_EMPTYNAME, DNS_R_EMPTYWILD,
// DNS_R_NXDOMAIN; the cache also DNS_R_NCACHENXDOMAIN, DNS_R_NCACHENXRRSET
// and QEL_R_NOTFOUND. A found name produced by a wildcard carries
// DNS_NAMEATTR_WILDCARD. now 0 means the present.
[[nodiscard]] qel_result_t dns_db_find(dns_db_t *db, const dns_name_t *name, dns_dbversion_t *version,
                                       dns_rdatatype_t type, unsigned int options, std::uint32_t now,
                                       dns_dbnode_t **nodep, dns_name_t *foundname, dns_rdataset_t *rdataset,
                                       dns_rdataset_t *sigrdataset);
[[nodiscard]] qel_result_t dns_db_findext(dns_db_t *db, const dns_name_t *name, dns_dbversion_t *version,
                                          dns_rdatatype_t type, unsigned int options, std::uint32_t now,
                                          dns_dbnode_t **nodep, dns_name_t *foundname,
                                          dns_clientinfomethods_t *methods, dns_clientinfo_t *clientinfo,
                                          dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset);
// The cache: the deepest unexpired NS set at or above the name, whatever its
// trust; QEL_R_NOTFOUND when none. Zones: QEL_R_NOTIMPLEMENTED.
[[nodiscard]] qel_result_t dns_db_findzonecut(dns_db_t *db, const dns_name_t *name, unsigned int options,
                                              std::uint32_t now, dns_name_t *foundname, dns_rdataset_t *rdataset,
                                              dns_rdataset_t *sigrdataset);

[[nodiscard]] qel_result_t dns_db_createiterator(dns_db_t *db, unsigned int options, dns_dbiterator_t **iteratorp);

// One node, no cut or wildcard logic: success or QEL_R_NOTFOUND; the cache
// also DNS_R_NCACHENXDOMAIN / DNS_R_NCACHENXRRSET with the negative entry bound.
[[nodiscard]] qel_result_t dns_db_findrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                               dns_rdatatype_t type, dns_rdatatype_t covers, std::uint32_t now,
                                               dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset);
[[nodiscard]] qel_result_t dns_db_allrdatasets(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                               std::uint32_t now, dns_rdatasetiter_t **iteratorp);
// Zones need the open writable version: option 0 replaces the set of that
// type, DNS_DBADD_MERGE merges (the result takes the added set's TTL). The
// cache takes no version and keeps a set of higher trust. DNS_R_UNCHANGED
// when nothing changed; addedrdataset (or null) is bound to the result.
[[nodiscard]] qel_result_t dns_db_addrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                              std::uint32_t now, dns_rdataset_t *rdataset, unsigned int options,
                                              dns_rdataset_t *addedrdataset);
// Records match as exact bytes. DNS_R_NXRRSET when the set is now gone,
// DNS_R_UNCHANGED when none of them was there.
[[nodiscard]] qel_result_t dns_db_subtractrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                                   dns_rdataset_t *rdataset, unsigned int options,
                                                   dns_rdataset_t *newrdataset);
// DNS_R_UNCHANGED when nothing was there.
[[nodiscard]] qel_result_t dns_db_deleterdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                                 dns_rdatatype_t type, dns_rdatatype_t covers);

// The apex's first NSEC3PARAM with flags 0; QEL_R_NOTFOUND without one.
// salt has room for 255 bytes; flags may be null.
[[nodiscard]] qel_result_t dns_db_getnsec3parameters(dns_db_t *db, dns_dbversion_t *version, std::uint8_t *hash,
                                                     std::uint8_t *flags, std::uint16_t *iterations,
                                                     unsigned char *salt, std::size_t *salt_length);
// The SOA serial of a version (null: the current one).
[[nodiscard]] qel_result_t dns_db_getsoaserial(dns_db_t *db, dns_dbversion_t *version, std::uint32_t *serialp);
// (ours) The tuples that turn version vera of dba into version verb of dbb
// (the two may be different databases), appended to diff in canonical
// order: the main tree, then the NSEC3 tree. A changed TTL replaces the set.
[[nodiscard]] qel_result_t dns_db_diff(qel_mem_t *mctx, dns_db_t *dba, dns_dbversion_t *vera, dns_db_t *dbb,
                                       dns_dbversion_t *verb, struct dns_diff *diff);
// The cache's record-set counters (null for zones).
dns_stats_t *dns_db_getrrsetstats(dns_db_t *db);
