// Record sets: a handle over the records of one owner, class and type. The
// handle is bound by an implementation (a record list, a question, a slab in
// a database, a negative-cache entry) through its method table, so callers
// walk every kind of set the same way:
//
//   for (r = dns_rdataset_first(set); r == QEL_R_SUCCESS; r = dns_rdataset_next(set)) {
//     dns_rdata_t rd = DNS_RDATA_INIT;
//     dns_rdataset_current(set, &rd);
//   }   // r == QEL_R_NOMORE at the end
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatastruct.h>
#include <dns/types.h>
#include <qel/magic.h>

#include <cstdint>

#define DNS_RDATASET_MAGIC QEL_MAGIC('D', 'N', 'S', 'R')
#define DNS_RDATASET_VALID(s) QEL_MAGIC_VALID(s, DNS_RDATASET_MAGIC)

// Attributes.
#define DNS_RDATASETATTR_QUESTION 0x00000001u
#define DNS_RDATASETATTR_RENDERED 0x00000002u
#define DNS_RDATASETATTR_ANSWERED 0x00000004u
#define DNS_RDATASETATTR_CACHE 0x00000008u
#define DNS_RDATASETATTR_ANSWER 0x00000010u
#define DNS_RDATASETATTR_ANSWERSIG 0x00000020u
#define DNS_RDATASETATTR_EXTERNAL 0x00000040u
#define DNS_RDATASETATTR_NCACHE 0x00000080u
#define DNS_RDATASETATTR_CHAINING 0x00000100u
#define DNS_RDATASETATTR_TTLADJUSTED 0x00000200u
#define DNS_RDATASETATTR_FIXEDORDER 0x00000400u
#define DNS_RDATASETATTR_RANDOMIZE 0x00000800u
#define DNS_RDATASETATTR_CHASE 0x00001000u
#define DNS_RDATASETATTR_NXDOMAIN 0x00002000u
#define DNS_RDATASETATTR_NOQNAME 0x00004000u
#define DNS_RDATASETATTR_CHECKNAMES 0x00008000u
#define DNS_RDATASETATTR_REQUIRED 0x00010000u
#define DNS_RDATASETATTR_REQUIREDGLUE DNS_RDATASETATTR_REQUIRED
#define DNS_RDATASETATTR_LOADORDER 0x00020000u
#define DNS_RDATASETATTR_RESIGN 0x00040000u
#define DNS_RDATASETATTR_CLOSEST 0x00080000u
#define DNS_RDATASETATTR_OPTOUT 0x00100000u
#define DNS_RDATASETATTR_NEGATIVE 0x00200000u
#define DNS_RDATASETATTR_PREFETCH 0x00400000u

// Trust levels, lowest first (RFC 2181 section 5.4.1 ranking).
enum : dns_trust_t {
  dns_trust_none = 0,
  dns_trust_pending_additional = 1,
  dns_trust_pending_answer = 2,
  dns_trust_additional = 3,
  dns_trust_glue = 4,
  dns_trust_answer = 5,
  dns_trust_authauthority = 6,
  dns_trust_authanswer = 7,
  dns_trust_secure = 8,
  dns_trust_ultimate = 9,
};
#define DNS_TRUST_PENDING(x) ((x) == dns_trust_pending_answer || (x) == dns_trust_pending_additional)
#define DNS_TRUST_GLUE(x) ((x) == dns_trust_glue)
#define DNS_TRUST_ANSWER(x) ((x) == dns_trust_answer)

// Options of dns_rdataset_towire.
#define DNS_RDATASETTOWIRE_OMITDNSSEC 0x0001u

struct dns_rdatasetmethods {
  void (*disassociate)(dns_rdataset_t *rdataset);
  qel_result_t (*first)(dns_rdataset_t *rdataset);
  qel_result_t (*next)(dns_rdataset_t *rdataset);
  void (*current)(dns_rdataset_t *rdataset, dns_rdata_t *rdata);
  void (*clone)(dns_rdataset_t *source, dns_rdataset_t *target);
  unsigned int (*count)(dns_rdataset_t *rdataset);
  // Optional (null when the binding has none).
  qel_result_t (*addnoqname)(dns_rdataset_t *rdataset, const dns_name_t *name);
  qel_result_t (*getnoqname)(dns_rdataset_t *rdataset, dns_name_t *name, dns_rdataset_t *neg,
                             dns_rdataset_t *negsig);
  qel_result_t (*addclosest)(dns_rdataset_t *rdataset, const dns_name_t *name);
  qel_result_t (*getclosest)(dns_rdataset_t *rdataset, dns_name_t *name, dns_rdataset_t *neg,
                             dns_rdataset_t *negsig);
  void (*settrust)(dns_rdataset_t *rdataset, dns_trust_t trust);
  void (*expire)(dns_rdataset_t *rdataset);
  // Sets whose cyclic order is shared by every binding: called before each
  // write in that order, it moves count to the shared start the first time.
  void (*cyclicstart)(dns_rdataset_t *rdataset);
  // Sets whose records lie packed in wire order, each a 16-bit length and
  // its data: the first record and (in *count) how many, so that a writer
  // walks them without an iterator call per record.
  const unsigned char *(*packed)(const dns_rdataset_t *rdataset, unsigned int *count);
};

struct dns_rdataset {
  unsigned int magic;
  dns_rdatasetmethods_t *methods;
  struct {
    dns_rdataset_t *prev;
    dns_rdataset_t *next;
  } link;  // a message name's sets
  dns_rdataclass_t rdclass;
  dns_rdatatype_t type;
  dns_ttl_t ttl;
  dns_trust_t trust;
  dns_rdatatype_t covers;
  unsigned int attributes;
  std::uint32_t count;   // rotation of cyclic order
  std::uint32_t resign;  // re-signing time (databases)
  // Private to the binding.
  void *private1;
  void *private2;
  void *private3;
  unsigned int privateuint4;
  void *private5;
  void *private6;
  void *private7;
};

void dns_rdataset_init(dns_rdataset_t *rdataset);
void dns_rdataset_invalidate(dns_rdataset_t *rdataset);
void dns_rdataset_disassociate(dns_rdataset_t *rdataset);
bool dns_rdataset_isassociated(const dns_rdataset_t *rdataset);
// A question entry (no records).
void dns_rdataset_makequestion(dns_rdataset_t *rdataset, dns_rdataclass_t rdclass,
                               dns_rdatatype_t type);
// target (initialised, unbound) becomes a second handle on source's set.
void dns_rdataset_clone(dns_rdataset_t *source, dns_rdataset_t *target);
unsigned int dns_rdataset_count(dns_rdataset_t *rdataset);
[[nodiscard]] qel_result_t dns_rdataset_first(dns_rdataset_t *rdataset);
[[nodiscard]] qel_result_t dns_rdataset_next(dns_rdataset_t *rdataset);
void dns_rdataset_current(dns_rdataset_t *rdataset, dns_rdata_t *rdata);

// Master-file lines of the set; the question form prints ";owner class type".
[[nodiscard]] qel_result_t dns_rdataset_totext(dns_rdataset_t *rdataset,
                                               const dns_name_t *owner_name, bool omit_final_dot,
                                               bool question, qel_buffer_t *target);

// Wire form of the set's records at owner_name, in the set's order (fixed,
// random or cyclic). Nothing is left written when it does not fit
// (QEL_R_NOSPACE), and the compression hints of the partial write are dropped.
[[nodiscard]] qel_result_t dns_rdataset_towire(dns_rdataset_t *rdataset,
                                               const dns_name_t *owner_name, dns_compress_t *cctx,
                                               qel_buffer_t *target, unsigned int options,
                                               unsigned int *countp);
// The same with an order: records are sorted stably by order(rdata, arg), lowest first.
using dns_rdatasetorderfunc_t = int (*)(const dns_rdata_t *rdata, const void *arg);
[[nodiscard]] qel_result_t dns_rdataset_towiresorted(dns_rdataset_t *rdataset,
                                                     const dns_name_t *owner_name,
                                                     dns_compress_t *cctx, qel_buffer_t *target,
                                                     dns_rdatasetorderfunc_t order,
                                                     const void *order_arg, unsigned int options,
                                                     unsigned int *countp);

// For each datum, add(arg, name, type) for the names the additional section wants.
[[nodiscard]] qel_result_t dns_rdataset_additionaldata(dns_rdataset_t *rdataset,
                                                       dns_additionaldatafunc_t add, void *arg);

// Cut the TTLs of the set and its signature set to min(TTL, original TTL, expiry - now).
void dns_rdataset_trimttl(dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset,
                          const dns_rdata_rrsig_t *rrsig, std::uint32_t now, bool acceptexpired);

void dns_rdataset_settrust(dns_rdataset_t *rdataset, dns_trust_t trust);
void dns_rdataset_expire(dns_rdataset_t *rdataset);
[[nodiscard]] qel_result_t dns_rdataset_addnoqname(dns_rdataset_t *rdataset, const dns_name_t *name);
[[nodiscard]] qel_result_t dns_rdataset_getnoqname(dns_rdataset_t *rdataset, dns_name_t *name,
                                                   dns_rdataset_t *neg, dns_rdataset_t *negsig);
[[nodiscard]] qel_result_t dns_rdataset_addclosest(dns_rdataset_t *rdataset, const dns_name_t *name);
[[nodiscard]] qel_result_t dns_rdataset_getclosest(dns_rdataset_t *rdataset, dns_name_t *name,
                                                   dns_rdataset_t *neg, dns_rdataset_t *negsig);

// The additional-section cache (dns/acache.h). An entry is keyed by the name
// that rdataset's records point at, the kind of source and the looked-up
// type; rdataset is the set being followed.
//
// getadditional: QEL_R_NOTFOUND on a miss. On a hit the entry's zone (or
// null), database, version (attached; close it) and node (or null: nothing
// there) are returned, fname (with a buffer) becomes the found name, and
// the entry's sets are bound to message temporaries appended to fname's list.
struct dns_acache;
struct dns_zone;
using dns_dbversion_t = void;  // as in dns/db.h
[[nodiscard]] qel_result_t dns_rdataset_getadditional(dns_rdataset_t *rdataset, int type, dns_rdatatype_t qtype,
                                                      struct dns_acache *acache, const dns_name_t *name,
                                                      struct dns_zone **zonep, dns_db_t **dbp,
                                                      dns_dbversion_t **versionp, dns_dbnode_t **nodep,
                                                      dns_name_t *fname, struct dns_message *msg,
                                                      std::uint32_t now);
// Stores (or replaces) the entry: zone may be null, node may be null (a
// negative entry, fname then ignored); fname's list holds the sets to keep
// (at most 8, cloned).
[[nodiscard]] qel_result_t dns_rdataset_setadditional(dns_rdataset_t *rdataset, int type, dns_rdatatype_t qtype,
                                                      struct dns_acache *acache, const dns_name_t *name,
                                                      struct dns_zone *zone, dns_db_t *db,
                                                      dns_dbversion_t *version, dns_dbnode_t *node,
                                                      const dns_name_t *fname);
// Drops the entry, if there is one.
void dns_rdataset_putadditional(struct dns_acache *acache, dns_rdataset_t *rdataset, int type,
                                dns_rdatatype_t qtype, const dns_name_t *name);
