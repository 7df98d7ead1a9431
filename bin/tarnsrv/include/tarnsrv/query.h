// The query engine: the state of one QUERY request, embedded in every client
// (ns_client_t.query), and the engine's entry points. The state is reset
// between requests and keeps a small stock of name buffers and database
// version records, so that a steady stream of queries allocates nothing.
//
//   ns_query_init(client);     // with the client
//   ns_query_start(client);    // for every QUERY request, on the client's task
//   ns_query_cancel(client);   // drop an outstanding fetch
//   ns_query_free(client);     // with the client
#pragma once

#include <dns/db.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/snapshot.h>
#include <dns/types.h>
#include <dns/zone.h>
#include <qel/buffer.h>
#include <qel/thread_annotations.h>
#include <qel/types.h>

#include <cstdint>

struct ns_client;
using ns_client_t = struct ns_client;
// A resolver fetch (outstanding recursion).
struct dns_fetch;
using dns_fetch_t = struct dns_fetch;
// Response-policy rewriting state (made on first use; none without policies).
struct dns_rpz_st;
using dns_rpz_st_t = struct dns_rpz_st;

// Attribute bits of ns_query_t.attributes.
#define NS_QUERYATTR_RECURSIONOK 0x0001u
#define NS_QUERYATTR_CACHEOK 0x0002u
#define NS_QUERYATTR_PARTIALANSWER 0x0004u
#define NS_QUERYATTR_NAMEBUFUSED 0x0008u
#define NS_QUERYATTR_RECURSING 0x0010u
#define NS_QUERYATTR_QUERYOKVALID 0x0040u
#define NS_QUERYATTR_QUERYOK 0x0080u
#define NS_QUERYATTR_WANTRECURSION 0x0100u
#define NS_QUERYATTR_SECURE 0x0200u
#define NS_QUERYATTR_NOAUTHORITY 0x0400u
#define NS_QUERYATTR_NOADDITIONAL 0x0800u
#define NS_QUERYATTR_CACHEACLOKVALID 0x1000u
#define NS_QUERYATTR_CACHEACLOK 0x2000u
#define NS_QUERYATTR_DNS64 0x4000u
#define NS_QUERYATTR_DNS64EXCLUDE 0x8000u
#define NS_QUERYATTR_RRL_CHECKED 0x10000u
// What a reset leaves: recursion allowed, cache allowed, secure.
#define NS_QUERYATTR_RESET 0x0203u

// Size of one name buffer, and the free space a new name needs in it.
#define NS_QUERY_NAMEBUFSIZE 1024u
#define NS_QUERY_NAMEBUFMIN 255u
// Spare version records made with the client, and kept across a reset.
#define NS_QUERY_INITVERSIONS 3u
#define NS_QUERY_KEEPVERSIONS 4u
// A request follows at most this many CNAME/DNAME restarts.
#define NS_QUERY_MAXRESTARTS 16u

// One database opened by a request: the version the request sees of it for
// its whole life, and the cached result of the zone's query access check.
struct ns_dbversion {
  dns_db_t *db;
  dns_dbversion_t *version;
  bool pinned;  // db and version held by the request's pin, not by references
  bool acl_checked;
  bool queryok;
  struct {
    ns_dbversion *prev;
    ns_dbversion *next;
  } link;
};
using ns_dbversion_t = struct ns_dbversion;

struct ns_dbversionlist_t {
  ns_dbversion_t *head;
  ns_dbversion_t *tail;
};

struct ns_query {
  std::uint32_t attributes;
  std::uint32_t restarts;
  dns_name_t *qname;      // the request's question name, or a message temporary after a restart
  dns_name_t *origqname;  // the question name as received
  std::uint32_t dboptions;
  std::uint32_t fetchoptions;
  dns_db_t *gluedb;   // while a referral is added: where glue may come from
  dns_db_t *authdb;   // the zone database of the first lookup (held by the pin, or authheld)
  dns_zone_t *authzone;
  // Pins the zones and their data that the request reads, from its first
  // lookup to its reset or a wait for a fetch, without locks or references.
  dns_snapshot_reader_t *reader;
  bool authheld;      // authdb and authzone attached: the request waited
  bool authdbset;     // the answering zone is decided
  bool isreferral;
  qel::mutex fetchlock;  // guards fetch (and qname against the recursing dump)
  dns_fetch_t *fetch;
  // A fetch was started since the last reset (the client's task alone sets
  // and clears it): a request that never recursed has none to cancel.
  bool fetched;
  dns_rpz_st_t *rpz_st;
  qel_bufferlist_t namebufs;  // 1024-byte name buffers, oldest first
  ns_dbversionlist_t activeversions;
  ns_dbversionlist_t freeversions;
  dns_rdataset_t *dns64_aaaa;
  dns_rdataset_t *dns64_sigaaaa;
  bool *dns64_aaaaok;
  unsigned int dns64_aaaaoklen;
  unsigned int dns64_options;
  dns_ttl_t dns64_ttl;
};
using ns_query_t = struct ns_query;

// ---- Life of the query state (called by the client object) ----

// Empties the state, makes 3 spare version records and one name buffer.
// QEL_R_NOMEMORY with everything undone.
[[nodiscard]] qel_result_t ns_query_init(ns_client_t *client);
// Resets the state and frees every buffer, record and the policy state.
void ns_query_free(ns_client_t *client);
// Answers the client's QUERY request (or hands it on); reports nothing.
void ns_query_start(ns_client_t *client);
// The question's name of n bytes of a datagram, in place, when it is a plain
// query in class IN (QR clear, opcode QUERY, one question, its name
// uncompressed and whole within them); null otherwise. What looking ahead
// in a batch reads of the queries to come.
const unsigned char *ns_query_plainquestion(const unsigned char *data, unsigned int n);
// Cancels the outstanding fetch, if any, under fetchlock.
void ns_query_cancel(ns_client_t *client);
// The client's next-request callback (installed by ns_query_start): resets
// the state, keeping one name buffer and at most 4 spare version records.
void query_next_callback(ns_client_t *client);
