// Response policy zones: ordinary zones whose owner names encode triggers
// and whose data say how a matching answer is rewritten. Under a policy
// zone's origin O:
//
//   NAME.O                    the question name NAME (wildcards as usual)
//   LEN.ADDR.rpz-ip.O         an answer address in the prefix ADDR/LEN
//   NAME.rpz-nsdname.O        a name server NAME of the question or an ancestor
//   LEN.ADDR.rpz-nsip.O       an address of such a name server
//
// IPv4 ADDR is the four octets in reverse (32.1.2.0.192 is 192.0.2.1/32);
// IPv6 ADDR is the eight groups in reverse, lower-case hexadecimal, the
// longest run of zero groups written once as "zz" (128.1.zz.db8.2001).
// The data: CNAME . (NXDOMAIN), CNAME *. (NODATA), CNAME rpz-passthru. or
// to the trigger itself (pass-through), CNAME *.NAME (wildcard CNAME), any
// other CNAME or records (the records answer).
//
// The query engine keeps one dns_rpz_st_t per client and searches the
// view's zones in order; address triggers are matched by the database
// (dns_db_rpz_findips) through an index rebuilt for every committed version.
#pragma once

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/types.h>
#include <qel/mem.h>
#include <qel/result.h>

#include <cstdint>

struct dns_zone;
using dns_zone_t = struct dns_zone;

// Trigger types; a lower number wins inside one zone.
enum dns_rpz_type_t : int {
  DNS_RPZ_TYPE_NONE = 0,
  DNS_RPZ_TYPE_QNAME = 1,
  DNS_RPZ_TYPE_IP = 2,
  DNS_RPZ_TYPE_NSDNAME = 3,
  DNS_RPZ_TYPE_NSIP = 4,
};

enum dns_rpz_policy_t : int {
  DNS_RPZ_POLICY_GIVEN = 0,  // as the policy data say
  DNS_RPZ_POLICY_DISABLED = 1,
  DNS_RPZ_POLICY_PASSTHRU = 2,
  DNS_RPZ_POLICY_NXDOMAIN = 3,
  DNS_RPZ_POLICY_NODATA = 4,
  DNS_RPZ_POLICY_CNAME = 5,  // to the zone's configured target
  DNS_RPZ_POLICY_RECORD = 6,
  DNS_RPZ_POLICY_WILDCNAME = 7,
  DNS_RPZ_POLICY_MISS = 8,
  DNS_RPZ_POLICY_ERROR = 9,
};

// One policy zone of a view, in configuration order.
struct dns_rpz_zone {
  struct {
    dns_rpz_zone *prev;
    dns_rpz_zone *next;
  } link;
  int num;              // zones configured before it in the view
  dns_name_t origin;    // the names below are dynamic, in the view's context
  dns_name_t nsdname;   // rpz-nsdname.ORIGIN
  dns_name_t passthru;  // rpz-passthru.
  dns_name_t cname;     // the target of DNS_RPZ_POLICY_CNAME
  dns_ttl_t max_policy_ttl;
  dns_rpz_policy_t policy;
  bool recursive_only;
  bool defined;  // a master or slave zone of the view holds it
};
using dns_rpz_zone_t = struct dns_rpz_zone;

struct dns_rpz_zones {
  dns_rpz_zone_t *head;
  dns_rpz_zone_t *tail;
};
using dns_rpz_zones_t = struct dns_rpz_zones;

// Policy state bits.
#define DNS_RPZ_REWRITTEN 0x0001u
#define DNS_RPZ_DONE_QNAME 0x0002u
#define DNS_RPZ_DONE_QNAME_IP 0x0004u
#define DNS_RPZ_DONE_NSDNAME 0x0008u
#define DNS_RPZ_DONE_IPv4 0x0010u
#define DNS_RPZ_RECURSING 0x0020u
// Trigger kinds some zone holds (dns_db_rpz_enabled).
#define DNS_RPZ_HAVE_IP 0x0040u
#define DNS_RPZ_HAVE_NSIPv4 0x0080u
#define DNS_RPZ_HAVE_NSIPv6 0x0100u
#define DNS_RPZ_HAVE_NSDNAME 0x0200u

// The policy state of one client.
struct dns_rpz_st {
  unsigned int state;
  struct {  // the best match
    dns_rpz_type_t type;
    dns_rpz_zone_t *rpz;
    int prefix;  // 0 for name triggers
    dns_rpz_policy_t policy;
    dns_ttl_t ttl;
    qel_result_t result;
    dns_zone_t *zone;
    dns_db_t *db;
    dns_dbversion_t *version;  // not held: the request's version record keeps it
    dns_dbnode_t *node;
    dns_rdataset_t *rdataset;
  } m;
  struct {  // the name-server walk
    int label;
    dns_db_t *db;
    dns_rdataset_t *ns_rdataset;
    dns_rdatatype_t r_type;  // the suspended look-up: its type, result, database and set
    qel_result_t r_result;
    dns_db_t *r_db;
    dns_rdataset_t *r_rdataset;
  } r;
  struct {  // the main look-up, while a policy look-up recurses
    qel_result_t result;
    bool is_zone;
    bool authoritative;
    dns_zone_t *zone;
    dns_db_t *db;
    dns_dbnode_t *node;
    dns_rdataset_t *rdataset;
    dns_rdataset_t *sigrdataset;
    dns_rdatatype_t qtype;
  } q;
  dns_name_t *qname;   // the owner of the match's policy data
  dns_name_t *r_name;  // the name a policy look-up recursed for
  dns_name_t *fname;   // the main look-up's found name, while recursing
  dns_fixedname_t _qnamef;
  dns_fixedname_t _r_namef;
  dns_fixedname_t _fnamef;
};
using dns_rpz_st_t = struct dns_rpz_st;

// "given" 0 ... "cname" 5; anything else DNS_RPZ_POLICY_ERROR.
dns_rpz_policy_t dns_rpz_str2policy(const char *str);
const char *dns_rpz_policy2str(dns_rpz_policy_t policy);
const char *dns_rpz_type2str(dns_rpz_type_t type);

// What a CNAME set of policy data means; selfname is the trigger name.
dns_rpz_policy_t dns_rpz_decode_cname(dns_rpz_zone_t *rpz, dns_rdataset_t *rdataset, const dns_name_t *selfname);

// Parses an address-trigger owner relative to base (rpz-ip.O or rpz-nsip.O)
// into a 16-byte address (IPv4 as IPv4-mapped IPv6) and a prefix length
// (IPv4 lengths plus 96). QEL_R_NOTFOUND when the owner is not below base,
// DNS_R_BADNAME when it breaks the encoding.
[[nodiscard]] qel_result_t dns_rpz_parse_ip(const dns_name_t *owner, const dns_name_t *base,
                                            std::uint8_t addr[16], int *prefix);

// A view's policy zones: a new zero-filled entry appended, or the list freed.
[[nodiscard]] qel_result_t dns_rpz_zone_new(dns_rpz_zones_t *zones, qel_mem_t *mctx, dns_rpz_zone_t **rpzp);
void dns_rpz_zones_free(dns_rpz_zones_t *zones, qel_mem_t *mctx);

// The policy state, made empty; freed (after dns_rpz_st_release).
[[nodiscard]] qel_result_t dns_rpz_st_create(qel_mem_t *mctx, dns_rpz_st_t **stp);
void dns_rpz_st_destroy(qel_mem_t *mctx, dns_rpz_st_t **stp);
// Empties the match; the set is only disassociated.
void dns_rpz_match_clear(dns_rpz_st_t *st);

// ORs the trigger kinds the database holds into st: at version (ours; null:
// the current version).
void dns_db_rpz_enabled(dns_db_t *db, dns_rpz_st_t *st, dns_dbversion_t *version = nullptr);
// Matches every address of rdataset (A or AAAA) against the address triggers
// of type (DNS_RPZ_TYPE_IP or DNS_RPZ_TYPE_NSIP) of one policy zone; a match
// better than st's (zone order, type, longer prefix, later-sorting owner)
// that exists at version is recorded in st. st->m.rdataset must be a set.
[[nodiscard]] qel_result_t dns_db_rpz_findips(dns_rpz_zone_t *rpz, dns_rpz_type_t type, dns_zone_t *zone,
                                              dns_db_t *db, dns_dbversion_t *version, dns_rdataset_t *rdataset,
                                              dns_rpz_st_t *st, const dns_name_t *qname);
// (ours) Builds the address-trigger index of the current version now, so
// that bad owners are warned about at load rather than at the first query.
void dns_db_rpz_ready(dns_db_t *db);
