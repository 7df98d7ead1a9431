// The records a driver puts during one lookup or one listing, in storage
// reused from lookup to lookup (a few stores kept per thread), so answering
// from a driver builds no database and, once the pool is warm, allocates
// nothing. A store is filled, then sealed; a sealed store is read-only and
// every record set, node and set iterator made from it holds a reference, so
// it goes back to the pool only when the last of them is released.
//
//   drvstore *s = drvstore_get(rdclass);
//   drvstore_add(s, owner, &rdata, ttl); ...; drvstore_seal(s);
//   drvstore_find(s, drvstore_owner(s, name), apex, type, &set, &sig);
//   drvstore_detach(&s);   // the sets keep it until they are disassociated
#pragma once

#include <dns/db.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/types.h>
#include <qel/mem.h>
#include <qel/result.h>

struct drvstore;

// An empty store with one reference, or null without memory.
drvstore *drvstore_get(dns_rdataclass_t rdclass);
void drvstore_attach(drvstore *source, drvstore **targetp);
void drvstore_detach(drvstore **storep);

// Filling (before the seal). A name only named here exists without data.
[[nodiscard]] qel_result_t drvstore_addname(drvstore *s, const dns_name_t *owner);
// Records merge as in a zone database: a record put twice is kept once, and
// the set takes the TTL of its last record.
[[nodiscard]] qel_result_t drvstore_add(drvstore *s, const dns_name_t *owner, const dns_rdata_t *rdata,
                                        dns_ttl_t ttl);
// Drops what was put so far of owner's set of type (and covered type).
void drvstore_remove(drvstore *s, const dns_name_t *owner, dns_rdatatype_t type, dns_rdatatype_t covers);
// Orders the names canonically and builds the sets. DNS_R_CNAMEANDOTHER for a
// name with a CNAME and other data, QEL_R_NOMEMORY.
[[nodiscard]] qel_result_t drvstore_seal(drvstore *s);

// Reading (after the seal). Names are numbered 0..count-1 in canonical order.
unsigned int drvstore_count(const drvstore *s);
// The number of name, or -1 when the store has no such name.
int drvstore_owner(const drvstore *s, const dns_name_t *name);
// The first name at or after name in canonical order, or count.
unsigned int drvstore_lowerbound(const drvstore *s, const dns_name_t *name);
bool drvstore_hasdata(const drvstore *s, unsigned int owner);
// name (initialised) is pointed at the store's copy of the owner name.
void drvstore_name(const drvstore *s, unsigned int owner, dns_name_t *name);

// The answer of a zone find at owner, with nothing of the names above it:
// QEL_R_SUCCESS (type ANY binds nothing), DNS_R_CNAME, DNS_R_DELEGATION (NS
// below the apex) or DNS_R_NXRRSET (with the NSEC set, if any).
qel_result_t drvstore_find(drvstore *s, unsigned int owner, bool apex, dns_rdatatype_t type,
                           dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset);
// The set of type and covers at owner, with its signatures: QEL_R_NOTFOUND,
// QEL_R_NOTIMPLEMENTED for ANY.
qel_result_t drvstore_findset(drvstore *s, unsigned int owner, dns_rdatatype_t type, dns_rdatatype_t covers,
                              dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset);
// An iterator over owner's sets, allocated in db's memory context and
// holding db, node and the store.
[[nodiscard]] qel_result_t drvstore_allsets(drvstore *s, unsigned int owner, dns_db_t *db, dns_dbnode_t *node,
                                            dns_dbversion_t *version, dns_rdatasetiter_t **iteratorp);

// Database nodes: a handle on one name of a store, holding a reference.
dns_dbnode_t *drvstore_node(drvstore *s, unsigned int owner);
drvstore *drvstore_nodestore(dns_dbnode_t *node);
unsigned int drvstore_nodeowner(dns_dbnode_t *node);
void drvstore_attachnode(dns_dbnode_t *source, dns_dbnode_t **targetp);
void drvstore_detachnode(dns_dbnode_t **nodep);
