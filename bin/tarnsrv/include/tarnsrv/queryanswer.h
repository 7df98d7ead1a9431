// Answer assembly of the query engine: putting record sets into the sections
// of a response, the apex SOA and NS sets of the authority section, CNAMEs
// made from a DNAME, required glue first, additional data (zone, cache,
// glue; the view's additional-section cache) and the DNSSEC proofs of
// negative, wildcard and referral answers.
//
// Everything runs on the client's task, on the client's response message and
// its query state. Names and sets passed by address follow one rule: what
// the operation took into the message (or gave back) is nulled, whatever is
// still non-null belongs to the caller.
//
//   query_addrrset(client, &fname, &rdataset, &sigrdataset, dbuf, DNS_SECTION_ANSWER);
//   query_putrdataset(client, &rdataset);   // only if it was not taken
#pragma once

#include <dns/db.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/types.h>
#include <dns/zone.h>
#include <qel/buffer.h>

#include <cstdint>

struct ns_client;
using ns_client_t = struct ns_client;

// Answer assembly.

// Puts a set (and its signatures, right behind it) under an owner name into a
// section; an owner name stands once per section and a set that is already
// there is not added again (it stays with the caller). With a name buffer the
// name is one made by query_newname in it and is kept or released here.
void query_addrrset(ns_client_t *client, dns_name_t **namep, dns_rdataset_t **rdatasetp,
                    dns_rdataset_t **sigrdatasetp, qel_buffer_t *dbuf, dns_section_t section);
// The zone's SOA into the authority section with TTL min(override_ttl, SOA
// TTL, SOA minimum); override_ttl 4294967295 means no cap. isassociated: the
// negative answer's proof set is in hand (signatures wanted despite -T nosoa).
[[nodiscard]] qel_result_t query_addsoa(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version,
                                        unsigned int override_ttl, bool isassociated);
// The zone's apex NS set into the authority section.
[[nodiscard]] qel_result_t query_addns(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version);
// A CNAME qname -> tname into the answer section; tname must live until the
// response is rendered (its data point at tname's storage).
[[nodiscard]] qel_result_t query_add_cname(ns_client_t *client, dns_name_t *qname, dns_name_t *tname,
                                           dns_trust_t trust, dns_ttl_t ttl);
// Moves the additional section's set of type qtype for the question name to
// the front and marks it required glue.
void answer_in_glue(ns_client_t *client, dns_rdatatype_t qtype);
// Logs the private-address reverse-name warning for a cached name error from
// the sink zones' SOA.
void warn_rfc1918(ns_client_t *client, dns_name_t *fname, dns_rdataset_t *rdataset);
// Slot refills: a null set gets a new one (may stay null); a bound one is
// disassociated. A null name gets a buffer and a new name (may stay null).
void fixrdataset(ns_client_t *client, dns_rdataset_t **rdataset);
void fixfname(ns_client_t *client, dns_name_t **fname, qel_buffer_t **dbuf, qel_buffer_t *nbuf);

// The reverse zones of the private address ranges, most general first.
#define NS_RFC1918NAMES_COUNT 18
extern const dns_name_t *const rfc1918names[NS_RFC1918NAMES_COUNT];
// The SOA names the sink servers for those zones publish.
extern const dns_name_t *const ns_rfc1918_prisoa;
extern const dns_name_t *const ns_rfc1918_hostmaster;

// Additional data.

// Hangs a set on a message name: record order, load order, then (unless the
// query has no-additional) the additional data its records point at.
void query_addrdataset(ns_client_t *client, dns_name_t *fname, dns_rdataset_t *rdataset);
// Callbacks of dns_rdataset_additionaldata: query_addadditional takes the
// client as arg; query_addadditional2 takes a query_additionalctx_t.
struct query_additionalctx_t {
  ns_client_t *client;
  dns_rdataset_t *rdataset;
};
qel_result_t query_addadditional(void *arg, const dns_name_t *name, dns_rdatatype_t qtype);
qel_result_t query_addadditional2(void *arg, const dns_name_t *name, dns_rdatatype_t qtype);
// Is name/type already in the answer, authority or additional section? When
// not, *mnamep (may be null) is the additional section's name for it, if any.
bool query_isduplicate(ns_client_t *client, const dns_name_t *name, dns_rdatatype_t type,
                       dns_name_t **mnamep);

// DNSSEC proofs.

// The NSEC3 matching (exact) or covering name into rdataset/sigrdataset with
// its owner in fname. With found, walks up past opt-out spans to the closest
// provable encloser and reports it there. The caller tests rdataset.
void query_findclosestnsec3(dns_name_t *qname, dns_db_t *db, dns_dbversion_t *version,
                            ns_client_t *client, dns_rdataset_t *rdataset,
                            dns_rdataset_t *sigrdataset, dns_name_t *fname, bool exact,
                            dns_name_t *found);
// Proof that name does not exist and (unless ispositive) that no wildcard
// matched it; nodata: the matching wildcard has no data of the type.
void query_addwildcardproof(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version,
                            dns_name_t *name, bool ispositive, bool nodata);
// The no-data proof whose NSEC or NSEC3 the lookup returned.
void query_addnxrrsetnsec(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version,
                          dns_name_t **namep, dns_rdataset_t **rdatasetp,
                          dns_rdataset_t **sigrdatasetp);
// The no-qname (and closest-encloser) proof a cached wildcard answer carries.
void query_addnoqnameproof(ns_client_t *client, dns_rdataset_t *rdataset);
// The DS set of a referral at node (name), or the proof there is none.
void query_addds(ns_client_t *client, dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                 dns_name_t *name);
// The best NS set for the question name, for an answer from the cache.
void query_addbestns(ns_client_t *client);

// Sortlist: installs the view's ordering for this client on the response.
void setup_query_sortlist(ns_client_t *client);
