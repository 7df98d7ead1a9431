// Statistics: the counter vocabulary (a description, an XML name and a
// display position for every counter of the four families), the XML
// document and its stylesheet served over HTTP by the statistics channels,
// and the text statistics dump of the "stats" command.

#include <tarnsrv/statschannel.h>

#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>

#include <cfg/log.h>
#include <dns/acl.h>
#include <dns/cache.h>
#include <dns/db.h>
#include <dns/name.h>
#include <dns/opcode.h>
#include <dns/rdataclass.h>
#include <dns/rdatatype.h>
#include <dns/stats.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zt.h>
#include <qel/buffer.h>
#include <qel/file.h>
#include <qel/httpd.h>
#include <qel/list.h>
#include <qel/mem.h>
#include <qel/netaddr.h>
#include <qel/socket.h>
#include <qel/stdio.h>
#include <qel/stdtime.h>
#include <qel/task.h>
#include <qel/taskmgr.h>
#include <qel/thread_annotations.h>
#include <qel/time.h>
#include <qel/assertions.h>

#include <libxml/xmlwriter.h>
#include <pthread.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <strings.h>

// The stylesheet, compiled in from tarn9.xsl.
extern const char ns_stats_xsl[];
// Carried separately because render_xsl hands the stylesheet to the HTTP body by pointer and
// length and does not measure it.
extern const std::size_t ns_stats_xsl_len;

namespace {

const char msg_dumpcounters[] = "failed at dump_counters()";
const char msg_rdatasetstats[] = "failed at rdatasetstats_dump()";
const char msg_renderxml[] = "failed at rendering XML()";
const char msg_processing[] = "processing statistics channel %s";
const char msg_newacl[] = "couldn't install new acl for statistics channel %s: %s";
const char msg_noalloc[] = "couldn't allocate statistics channel %s: %s";
const char msg_listening[] = "statistics channel listening on %s";
const char msg_stopping[] = "stopping statistics channel on %s";
const char msg_rejected[] = "rejected statistics connection from %s";
const char msg_noopen[] = "could not open statistics dump file";
const char msg_dumpfailed[] = "dumpstats failed: %s";
const char msg_dumpcomplete[] = "dumpstats complete";

// ---- counter vocabulary ----

// One counter of a family, in display order.
struct counter_row {
  // Index into the family's description tables and into the value array of dump_counters. It has
  // to be below the family's maximum.
  int id;
  // Written as text inside a "name" element when the dump has a category, and as the element's own
  // name when it has none. The names in nsstats_rows are used in both ways and so have to be valid
  // XML element names.
  const char *xmlname;
  const char *desc;
};

// The order of the rows is the display order and does not depend on the ids; describe_family
// copies it into nsstats_index. A new counter needs one row here, or init_desc stops the server at
// the first use of the tables.
constexpr counter_row nsstats_rows[] = {
    {ns_statscounter_requestv4, "Requestv4", "IPv4 requests received"},
    {ns_statscounter_requestv6, "Requestv6", "IPv6 requests received"},
    {ns_statscounter_edns0in, "ReqEdns0", "requests with EDNS(0) received"},
    {ns_statscounter_badednsver, "ReqBadEDNSVer", "requests with unsupported EDNS version received"},
    {ns_statscounter_tsigin, "ReqTSIG", "requests with TSIG received"},
    {ns_statscounter_sig0in, "ReqSIG0", "requests with SIG(0) received"},
    {ns_statscounter_invalidsig, "ReqBadSIG", "requests with invalid signature"},
    {ns_statscounter_tcp, "ReqTCP", "TCP requests received"},
    {ns_statscounter_authrej, "AuthQryRej", "auth queries rejected"},
    {ns_statscounter_recurserej, "RecQryRej", "recursive queries rejected"},
    {ns_statscounter_xfrrej, "XfrRej", "transfer requests rejected"},
    {ns_statscounter_updaterej, "UpdateRej", "update requests rejected"},
    {ns_statscounter_response, "Response", "responses sent"},
    {ns_statscounter_truncatedresp, "TruncatedResp", "truncated responses sent"},
    {ns_statscounter_edns0out, "RespEDNS0", "responses with EDNS(0) sent"},
    {ns_statscounter_tsigout, "RespTSIG", "responses with TSIG sent"},
    {ns_statscounter_sig0out, "RespSIG0", "responses with SIG(0) sent"},
    {ns_statscounter_success, "QrySuccess", "queries resulted in successful answer"},
    {ns_statscounter_authans, "QryAuthAns", "queries resulted in authoritative answer"},
    {ns_statscounter_nonauthans, "QryNoauthAns", "queries resulted in non authoritative answer"},
    {ns_statscounter_referral, "QryReferral", "queries resulted in referral answer"},
    {ns_statscounter_nxrrset, "QryNxrrset", "queries resulted in nxrrset"},
    {ns_statscounter_servfail, "QrySERVFAIL", "queries resulted in SERVFAIL"},
    {ns_statscounter_formerr, "QryFORMERR", "queries resulted in FORMERR"},
    {ns_statscounter_nxdomain, "QryNXDOMAIN", "queries resulted in NXDOMAIN"},
    {ns_statscounter_recursion, "QryRecursion", "queries caused recursion"},
    {ns_statscounter_duplicate, "QryDuplicate", "duplicate queries received"},
    {ns_statscounter_dropped, "QryDropped", "queries dropped"},
    {ns_statscounter_failure, "QryFailure", "other query failures"},
    {ns_statscounter_xfrdone, "XfrReqDone", "requested transfers completed"},
    {ns_statscounter_updatereqfwd, "UpdateReqFwd", "update requests forwarded"},
    {ns_statscounter_updaterespfwd, "UpdateRespFwd", "update responses forwarded"},
    {ns_statscounter_updatefwdfail, "UpdateFwdFail", "update forward failed"},
    {ns_statscounter_updatedone, "UpdateDone", "updates completed"},
    {ns_statscounter_updatefail, "UpdateFail", "updates failed"},
    {ns_statscounter_updatebadprereq, "UpdateBadPrereq", "updates rejected due to prerequisite failure"},
    {ns_statscounter_rpz_rewrites, "RPZRewrites", "response policy zone rewrites"},
    {ns_statscounter_ratedropped, "RateDropped", "responses dropped for rate limits"},
    {ns_statscounter_rateslipped, "RateSlipped", "responses truncated for rate limits"},
};

// "QryRTT1600+" could not be an element name. It works because this family is written under the
// category "resstat", which puts the name in as text.
constexpr counter_row resstats_rows[] = {
    {dns_resstatscounter_queryv4, "Queryv4", "IPv4 queries sent"},
    {dns_resstatscounter_queryv6, "Queryv6", "IPv6 queries sent"},
    {dns_resstatscounter_responsev4, "Responsev4", "IPv4 responses received"},
    {dns_resstatscounter_responsev6, "Responsev6", "IPv6 responses received"},
    {dns_resstatscounter_nxdomain, "NXDOMAIN", "NXDOMAIN received"},
    {dns_resstatscounter_servfail, "SERVFAIL", "SERVFAIL received"},
    {dns_resstatscounter_formerr, "FORMERR", "FORMERR received"},
    {dns_resstatscounter_othererror, "OtherError", "other errors received"},
    {dns_resstatscounter_edns0fail, "EDNS0Fail", "EDNS(0) query failures"},
    {dns_resstatscounter_mismatch, "Mismatch", "mismatch responses received"},
    {dns_resstatscounter_truncated, "Truncated", "truncated responses received"},
    {dns_resstatscounter_lame, "Lame", "lame delegations received"},
    {dns_resstatscounter_retry, "Retry", "query retries"},
    {dns_resstatscounter_queryabort, "QueryAbort", "queries aborted due to quota"},
    {dns_resstatscounter_querysockfail, "QuerySockFail", "failures in opening query sockets"},
    {dns_resstatscounter_querytimeout, "QueryTimeout", "query timeouts"},
    {dns_resstatscounter_gluefetchv4, "GlueFetchv4", "IPv4 NS address fetches"},
    {dns_resstatscounter_gluefetchv6, "GlueFetchv6", "IPv6 NS address fetches"},
    {dns_resstatscounter_gluefetchv4fail, "GlueFetchv4Fail", "IPv4 NS address fetch failed"},
    {dns_resstatscounter_gluefetchv6fail, "GlueFetchv6Fail", "IPv6 NS address fetch failed"},
    {dns_resstatscounter_val, "ValAttempt", "DNSSEC validation attempted"},
    {dns_resstatscounter_valsuccess, "ValOk", "DNSSEC validation succeeded"},
    {dns_resstatscounter_valnegsuccess, "ValNegOk", "DNSSEC NX validation succeeded"},
    {dns_resstatscounter_valfail, "ValFail", "DNSSEC validation failed"},
    {dns_resstatscounter_queryrtt0, "QryRTT10", "queries with RTT < 10ms"},
    {dns_resstatscounter_queryrtt1, "QryRTT100", "queries with RTT 10-100ms"},
    {dns_resstatscounter_queryrtt2, "QryRTT500", "queries with RTT 100-500ms"},
    {dns_resstatscounter_queryrtt3, "QryRTT800", "queries with RTT 500-800ms"},
    {dns_resstatscounter_queryrtt4, "QryRTT1600", "queries with RTT 800-1600ms"},
    {dns_resstatscounter_queryrtt5, "QryRTT1600+", "queries with RTT > 1600ms"},
};

// These rows serve the server-wide zone counters. The query counters kept for a single zone are
// shown with nsstats_rows.
constexpr counter_row zonestats_rows[] = {
    {dns_zonestatscounter_notifyoutv4, "NotifyOutv4", "IPv4 notifies sent"},
    {dns_zonestatscounter_notifyoutv6, "NotifyOutv6", "IPv6 notifies sent"},
    {dns_zonestatscounter_notifyinv4, "NotifyInv4", "IPv4 notifies received"},
    {dns_zonestatscounter_notifyinv6, "NotifyInv6", "IPv6 notifies received"},
    {dns_zonestatscounter_notifyrej, "NotifyRej", "notifies rejected"},
    {dns_zonestatscounter_soaoutv4, "SOAOutv4", "IPv4 SOA queries sent"},
    {dns_zonestatscounter_soaoutv6, "SOAOutv6", "IPv6 SOA queries sent"},
    {dns_zonestatscounter_axfrreqv4, "AXFRReqv4", "IPv4 AXFR requested"},
    {dns_zonestatscounter_axfrreqv6, "AXFRReqv6", "IPv6 AXFR requested"},
    {dns_zonestatscounter_ixfrreqv4, "IXFRReqv4", "IPv4 IXFR requested"},
    {dns_zonestatscounter_ixfrreqv6, "IXFRReqv6", "IPv6 IXFR requested"},
    {dns_zonestatscounter_xfrsuccess, "XfrSuccess", "transfer requests succeeded"},
    {dns_zonestatscounter_xfrfail, "XfrFail", "transfer requests failed"},
};

// The socket counters form a grid of events by transports; a description is
// the transport's label and the event's phrase.
constexpr const char *sock_transports[] = {"UDP/IPv4", "UDP/IPv6", "TCP/IPv4", "TCP/IPv6", "Unix domain", "FDwatch"};
// Indexed by the event of a sock_row and joined to the transport's label with a space:
// "UnixBindFail" has transport 4 and event 3 and becomes "Unix domain socket bind failures".
constexpr const char *sock_events[] = {
    "sockets opened",          "socket open failures",    "sockets closed",       "socket bind failures",
    "connections established", "socket connect failures", "connections accepted", "connection accept failures",
    "send errors",             "recv errors",
};
// A row carries no id: its position in sockstats_grid is the counter's id, so inserting or moving
// a row shifts the meaning of those behind it.
struct sock_row {
  const char *xmlname;
  int transport;
  int event;
};
// In identifier order.
constexpr sock_row sockstats_grid[qel_sockstatscounter_max] = {
    {"UDP4Open", 0, 0},        {"UDP6Open", 1, 0},        {"TCP4Open", 2, 0},        {"TCP6Open", 3, 0},
    {"UnixOpen", 4, 0},        {"UDP4OpenFail", 0, 1},    {"UDP6OpenFail", 1, 1},    {"TCP4OpenFail", 2, 1},
    {"TCP6OpenFail", 3, 1},    {"UnixOpenFail", 4, 1},    {"UDP4Close", 0, 2},       {"UDP6Close", 1, 2},
    {"TCP4Close", 2, 2},       {"TCP6Close", 3, 2},       {"UnixClose", 4, 2},       {"FDWatchClose", 5, 2},
    {"UDP4BindFail", 0, 3},    {"UDP6BindFail", 1, 3},    {"TCP4BindFail", 2, 3},    {"TCP6BindFail", 3, 3},
    {"UnixBindFail", 4, 3},    {"FdwatchBindFail", 5, 3}, {"UDP4Conn", 0, 4},        {"UDP6Conn", 1, 4},
    {"TCP4Conn", 2, 4},        {"TCP6Conn", 3, 4},        {"UnixConn", 4, 4},        {"FDwatchConn", 5, 4},
    {"UDP4ConnFail", 0, 5},    {"UDP6ConnFail", 1, 5},    {"TCP4ConnFail", 2, 5},    {"TCP6ConnFail", 3, 5},
    {"UnixConnFail", 4, 5},    {"FDwatchConnFail", 5, 5}, {"TCP4Accept", 2, 6},      {"TCP6Accept", 3, 6},
    {"UnixAccept", 4, 6},      {"TCP4AcceptFail", 2, 7},  {"TCP6AcceptFail", 3, 7},  {"UnixAcceptFail", 4, 7},
    {"UDP4SendErr", 0, 8},     {"UDP6SendErr", 1, 8},     {"TCP4SendErr", 2, 8},     {"TCP6SendErr", 3, 8},
    {"UnixSendErr", 4, 8},     {"FDwatchSendErr", 5, 8},  {"UDP4RecvErr", 0, 9},     {"UDP6RecvErr", 1, 9},
    {"TCP4RecvErr", 2, 9},     {"TCP6RecvErr", 3, 9},     {"UnixRecvErr", 4, 9},     {"FDwatchRecvErr", 5, 9},
};
// Connect failures before connections established, accept failures before
// connections accepted.
constexpr int sockstats_order[][2] = {{0, 21}, {28, 33}, {22, 27}, {37, 39}, {34, 36}, {40, 51}};
// The position of "FDwatchConn" in the grid. Its text is fixed because the tables would give
// "FDwatch connections established", without the word "domain".
constexpr int sock_fdwatchconn = 27;
constexpr char sock_fdwatchconn_desc[] = "FDwatch domain connections established";

// These tables are filled once by init_desc and only read afterwards, so dumps on several tasks
// share them without a lock. The desc and xmldesc arrays are indexed by counter id. The index
// arrays are indexed by display position and hold the id shown there.
const char *nsstats_desc[ns_statscounter_max];
const char *nsstats_xmldesc[ns_statscounter_max];
int nsstats_index[ns_statscounter_max];
const char *resstats_desc[dns_resstatscounter_max];
const char *resstats_xmldesc[dns_resstatscounter_max];
int resstats_index[dns_resstatscounter_max];
const char *zonestats_desc[dns_zonestatscounter_max];
const char *zonestats_xmldesc[dns_zonestatscounter_max];
int zonestats_index[dns_zonestatscounter_max];
const char *sockstats_desc[qel_sockstatscounter_max];
const char *sockstats_xmldesc[qel_sockstatscounter_max];
int sockstats_index[qel_sockstatscounter_max];
// The built socket descriptions.
char sockstats_text[qel_sockstatscounter_max][48];

pthread_once_t desc_once = PTHREAD_ONCE_INIT;

// Both slots have to be null, which is why the tables are cleared before they are filled. A second
// row for the same id stops the server here instead of quietly replacing the first text. Only the
// pointers are stored, so the texts have to live as long as the tables.
void set_desc(int counter, int maxcounter, const char *fdesc, const char **fdescs, const char *xdesc,
              const char **xdescs) {
  REQUIRE(counter < maxcounter);
  REQUIRE(fdescs[counter] == nullptr);
  REQUIRE(xdescs[counter] == nullptr);
  fdescs[counter] = fdesc;
  xdescs[counter] = xdesc;
}

// Returns the number of rows for the caller to compare with the family's maximum. Writing to index
// needs no bound check of its own: with more rows than max, some id would have to repeat or reach
// max, and set_desc stops on both before the index is written.
template <std::size_t N>
int describe_family(const counter_row (&rows)[N], int max, const char **fdescs, const char **xdescs, int *index) {
  for (int k = 0; k < max; k++) fdescs[k] = xdescs[k] = nullptr;
  int i = 0;
  for (const counter_row &row : rows) {
    set_desc(row.id, max, row.desc, fdescs, row.xmlname, xdescs);
    index[i++] = row.id;
  }
  return i;
}

// Runs once, through ensure_desc. Comparing the row count with the maximum catches a missing row,
// set_desc catches a repeated one, and the null checks at the end confirm that each id has both
// texts. A mistake in the tables therefore shows at the first use and not as a null string in a
// later dump.
void init_desc() {
  int i = describe_family(nsstats_rows, ns_statscounter_max, nsstats_desc, nsstats_xmldesc, nsstats_index);
  INSIST(i == dns_nsstatscounter_max);
  i = describe_family(resstats_rows, dns_resstatscounter_max, resstats_desc, resstats_xmldesc, resstats_index);
  INSIST(i == dns_resstatscounter_max);
  i = describe_family(zonestats_rows, dns_zonestatscounter_max, zonestats_desc, zonestats_xmldesc, zonestats_index);
  INSIST(i == dns_zonestatscounter_max);

  for (int k = 0; k < qel_sockstatscounter_max; k++) sockstats_desc[k] = sockstats_xmldesc[k] = nullptr;
  i = 0;
  // Both ends of a range are included: 22 + 6 + 6 + 3 + 3 + 12 gives 52 counters. After ids 0 to
  // 21 the display goes on with 28, so position 22 shows id 28 and position 28 shows id 22.
  for (const auto &range : sockstats_order) {
    for (int id = range[0]; id <= range[1]; id++) {
      const sock_row &row = sockstats_grid[id];
      const char *desc = sock_fdwatchconn_desc;
      if (id != sock_fdwatchconn) {
        // The text is built in static storage because set_desc keeps the pointer. The longest one,
        // "Unix domain connection accept failures", has 38 characters and fits the 48 bytes with
        // its terminator.
        std::snprintf(sockstats_text[id], sizeof(sockstats_text[id]), "%s %s", sock_transports[row.transport],
                      sock_events[row.event]);
        desc = sockstats_text[id];
      }
      set_desc(id, qel_sockstatscounter_max, desc, sockstats_desc, row.xmlname, sockstats_xmldesc);
      sockstats_index[i++] = id;
    }
  }
  INSIST(i == qel_sockstatscounter_max);

  for (int k = 0; k < (int)ns_statscounter_max; k++) INSIST(nsstats_desc[k] != nullptr && nsstats_xmldesc[k] != nullptr);
  for (int k = 0; k < dns_resstatscounter_max; k++)
    INSIST(resstats_desc[k] != nullptr && resstats_xmldesc[k] != nullptr);
  for (int k = 0; k < dns_zonestatscounter_max; k++)
    INSIST(zonestats_desc[k] != nullptr && zonestats_xmldesc[k] != nullptr);
  for (int k = 0; k < qel_sockstatscounter_max; k++)
    INSIST(sockstats_desc[k] != nullptr && sockstats_xmldesc[k] != nullptr);

  // Documents are built on several listener tasks at once; the parser's
  // globals are set up here, before any of them exists.
  xmlInitParser();
}

// Called first by generatexml, ns_statschannels_configure and ns_stats_dump, the ways into code
// that reads the tables. pthread_once makes callers that arrive during the first run wait for its
// end, and later calls cost next to nothing.
void ensure_desc() { RUNTIME_CHECK(pthread_once(&desc_once, init_desc) == 0); }

// ---- writing one family or one typed set ----

enum counter_out_t { COUNTER_OUT_TEXT = 0, COUNTER_OUT_XML = 1 };

// Carries the target and the outcome through the void pointer of the statistics callbacks. It has
// two uses: dump_counters fills the counter fields so that generalstat_dump can collect values,
// while the dumps by type or opcode use out and result.
struct counter_dumparg_t {
  counter_out_t type;
  // type tells which member is valid; the callbacks look at it before they touch either.
  union {
    std::FILE *fp;
    xmlTextWriterPtr writer;
  } out;
  unsigned int ncounters;
  const int *counterindices;
  // Borrowed from the caller of dump_counters and indexed by counter id, not by display position.
  std::uint64_t *countervalues;
  // The callbacks return nothing, so a failed write can only be reported here.
  qel_result_t result;
};

// The counter fields stay zero, so this argument suits the callbacks for types, rrsets and
// opcodes. generalstat_dump would stop at once, as no id is below an ncounters of 0.
counter_dumparg_t text_dumparg(std::FILE *fp) {
  counter_dumparg_t arg{};
  arg.type = COUNTER_OUT_TEXT;
  arg.out.fp = fp;
  arg.result = QEL_R_SUCCESS;
  return arg;
}

// One such argument serves a whole document: render_document hands it down to the views and the
// server part, and typed_dump_ok resets it between dumps.
counter_dumparg_t xml_dumparg(xmlTextWriterPtr writer) {
  counter_dumparg_t arg{};
  arg.type = COUNTER_OUT_XML;
  arg.out.writer = writer;
  arg.result = QEL_R_SUCCESS;
  return arg;
}

// Only collects. dump_counters does the writing afterwards, so the lines come out in display order
// whatever order the counters are visited in.
void generalstat_dump(qel_statscounter_t counter, std::uint64_t value, void *arg) {
  auto *dumparg = static_cast<counter_dumparg_t *>(arg);
  REQUIRE(counter < (int)dumparg->ncounters);
  dumparg->countervalues[counter] = value;
}

// A "name"/"counter" pair inside an element of its own.
bool xml_pair(xmlTextWriterPtr writer, const char *element, const char *prefix, const char *name,
              std::uint64_t value) {
  // The chain stops at the first failing call and may leave elements open. That does no harm
  // because the failure travels up to generatexml, which discards the document. Prefix and name
  // form one text, so "!" and "AAAA" become "!AAAA".
  return xmlTextWriterStartElement(writer, BAD_CAST element) >= 0 &&
         xmlTextWriterStartElement(writer, BAD_CAST "name") >= 0 &&
         xmlTextWriterWriteFormatString(writer, "%s%s", prefix, name) >= 0 &&
         xmlTextWriterEndElement(writer) >= 0 && xmlTextWriterStartElement(writer, BAD_CAST "counter") >= 0 &&
         xmlTextWriterWriteFormatString(writer, "%llu", (unsigned long long)value) >= 0 &&
         xmlTextWriterEndElement(writer) >= 0 && xmlTextWriterEndElement(writer) >= 0;
}

// Works in two steps: the values are collected by id, then written in the order given by indices.
// arg is a FILE for text and a writer for XML, as type says, and desc has to be the matching
// table: descriptions for text, XML names for XML. values needs room for ncounters entries and
// belongs to the caller.
qel_result_t dump_counters(const qel_stats_t *stats, counter_out_t type, void *arg, const char *category,
                           const char **desc, int ncounters, const int *indices, std::uint64_t *values,
                           unsigned int options) {
  // Callers use one array for several sets in turn. Without clearing, a counter the callback is
  // not called for would show the value of the set before.
  std::memset(values, 0, sizeof(values[0]) * (std::size_t)ncounters);
  counter_dumparg_t dumparg{};
  dumparg.type = type;
  dumparg.ncounters = (unsigned int)ncounters;
  dumparg.counterindices = indices;
  dumparg.countervalues = values;
  dumparg.result = QEL_R_SUCCESS;
  qel_stats_dump(stats, generalstat_dump, &dumparg, options);

  for (int k = 0; k < ncounters; k++) {
    int id = indices[k];
    std::uint64_t value = values[id];
    // Zero counters are written only with the verbose flag. The text dump passes 0 and so stays
    // short; most XML calls pass the flag, so a reader finds a counter even before it has counted
    // anything.
    if (value == 0 && (options & QEL_STATSDUMP_VERBOSE) == 0) continue;
    if (type == COUNTER_OUT_TEXT) {
      // Twenty columns hold the largest 64-bit value, 18446744073709551615, so the descriptions
      // stay aligned. A failed write is not reported from here; it stays in the stream's error
      // flag, which ns_server_dumpstats tests.
      std::fprintf(static_cast<std::FILE *>(arg), "%20llu %s\n", (unsigned long long)value, desc[id]);
      continue;
    }
    auto writer = static_cast<xmlTextWriterPtr>(arg);
    // With a category such as "nsstat" the counter becomes an element of that name with a name and
    // a counter inside. Without one the counter's XML name is the element, so a zone's "Requestv4"
    // directly holds its number.
    bool ok = category != nullptr
                  ? xml_pair(writer, category, "", desc[id], value)
                  : xmlTextWriterStartElement(writer, BAD_CAST desc[id]) >= 0 &&
                        xmlTextWriterWriteFormatString(writer, "%llu", (unsigned long long)value) >= 0 &&
                        xmlTextWriterEndElement(writer) >= 0;
    if (!ok) {
      ns_server_log(QEL_LOG_ERROR, msg_dumpcounters);
      return QEL_R_FAILURE;
    }
  }
  return QEL_R_SUCCESS;
}

void rdtypestat_dump(dns_rdatastatstype_t type, std::uint64_t value, void *arg) {
  auto *dumparg = static_cast<counter_dumparg_t *>(arg);
  char typebuf[64];
  const char *label = "Others";
  // The code packs attribute bits together with a type number. An entry with the OTHERTYPE
  // attribute covers several types, so its number is not formatted and the label "Others" stays.
  if ((DNS_RDATASTATSTYPE_ATTR(type) & DNS_RDATASTATSTYPE_ATTR_OTHERTYPE) == 0) {
    dns_rdatatype_format(DNS_RDATASTATSTYPE_BASE(type), typebuf, sizeof(typebuf));
    label = typebuf;
  }
  if (dumparg->type == COUNTER_OUT_TEXT) {
    std::fprintf(dumparg->out.fp, "%20llu %s\n", (unsigned long long)value, label);
  } else if (!xml_pair(dumparg->out.writer, "rdtype", "", label, value)) {
    // The walk cannot be stopped from here and goes on. Later calls that succeed do not reset the
    // failure, so it is still there when typed_dump_ok looks.
    dumparg->result = QEL_R_FAILURE;
  }
}

void rdatasetstats_dump(dns_rdatastatstype_t type, std::uint64_t value, void *arg) {
  auto *dumparg = static_cast<counter_dumparg_t *>(arg);
  unsigned int attr = DNS_RDATASTATSTYPE_ATTR(type);
  char typebuf[64];
  const char *label;
  // Tested first because an NXDOMAIN entry is about a whole name and not about one record type, so
  // there is no type worth formatting.
  if ((attr & DNS_RDATASTATSTYPE_ATTR_NXDOMAIN) != 0) {
    label = "NXDOMAIN";
  } else if ((attr & DNS_RDATASTATSTYPE_ATTR_OTHERTYPE) != 0) {
    label = "Others";
  } else {
    dns_rdatatype_format(DNS_RDATASTATSTYPE_BASE(type), typebuf, sizeof(typebuf));
    label = typebuf;
  }
  // The mark stands for a cached answer that the type does not exist: an NXRRSET entry for AAAA is
  // shown as "!AAAA", and one counted among the other types as "!Others".
  const char *prefix = (attr & DNS_RDATASTATSTYPE_ATTR_NXRRSET) != 0 ? "!" : "";
  if (dumparg->type == COUNTER_OUT_TEXT) {
    std::fprintf(dumparg->out.fp, "%20llu %s%s\n", (unsigned long long)value, prefix, label);
  } else if (!xml_pair(dumparg->out.writer, "rrset", prefix, label, value)) {
    ns_server_log(QEL_LOG_ERROR, msg_rdatasetstats);
    dumparg->result = QEL_R_FAILURE;
  }
}

void opcodestat_dump(dns_opcode_t code, std::uint64_t value, void *arg) {
  auto *dumparg = static_cast<counter_dumparg_t *>(arg);
  char codebuf[64];
  qel_buffer_t b;
  // The buffer is told of 63 of the 64 bytes. The text it receives is not terminated, and the byte
  // kept back leaves room for the null written at the used length.
  qel_buffer_init(&b, codebuf, sizeof(codebuf) - 1);
  codebuf[0] = '\0';
  if (dns_opcode_totext(code, &b) == QEL_R_SUCCESS) codebuf[qel_buffer_usedlength(&b)] = '\0';
  if (dumparg->type == COUNTER_OUT_TEXT) {
    std::fprintf(dumparg->out.fp, "%20llu %s\n", (unsigned long long)value, codebuf);
  } else if (!xml_pair(dumparg->out.writer, "opcode", "", codebuf, value)) {
    dumparg->result = QEL_R_FAILURE;
  }
}

// ---- the XML document ----

// Each writer call fails with a negative value.
#define XTRY(call)          \
  do {                      \
    if ((call) < 0) return false; \
  } while (0)
// The counterpart of XTRY for calls that return a qel_result_t, where anything but success is a
// failure. Both macros return false from the function or lambda around them, so they can be used
// only where that returns a bool. Elements opened before stay open, which is harmless since the
// document is then thrown away.
#define RTRY(call)                            \
  do {                                        \
    if ((call) != QEL_R_SUCCESS) return false; \
  } while (0)

// xmlTextWriterWriteString escapes the characters that are special in XML, so view and zone names
// can be passed as they are.
bool xml_text_element(xmlTextWriterPtr writer, const char *element, const char *text) {
  XTRY(xmlTextWriterStartElement(writer, BAD_CAST element));
  XTRY(xmlTextWriterWriteString(writer, BAD_CAST text));
  XTRY(xmlTextWriterEndElement(writer));
  return true;
}

// Called by dns_zt_apply for the zones of a view's table. The lambda exists for the macros, which
// return a bool, while the callback owes its caller a qel_result_t.
qel_result_t zone_xmlrender(dns_zone_t *zone, void *arg) {
  auto writer = static_cast<xmlTextWriterPtr>(arg);
  // A zone with statistics level 0 is left out of the document; returning success lets the walk go
  // on to the next zone.
  if (dns_zone_getstatlevel(zone) == 0) return QEL_R_SUCCESS;
  auto render = [&]() -> bool {
    char buf[1024 + 32];
    XTRY(xmlTextWriterStartElement(writer, BAD_CAST "zone"));
    // buf serves for the name and then for the class. That works because the first text has been
    // written before the buffer is filled again.
    dns_zone_name(zone, buf, sizeof(buf));
    if (!xml_text_element(writer, "name", buf)) return false;
    dns_rdataclass_format(dns_zone_getclass(zone), buf, sizeof(buf));
    if (!xml_text_element(writer, "rdataclass", buf)) return false;
    XTRY(xmlTextWriterStartElement(writer, BAD_CAST "serial"));
    std::uint32_t serial = 0;
    // A zone may have no serial to give. The "serial" element is then written with a dash, so it
    // is present for each zone shown.
    if (dns_zone_getserial2(zone, &serial) == QEL_R_SUCCESS) {
      XTRY(xmlTextWriterWriteFormatString(writer, "%u", serial));
    } else {
      XTRY(xmlTextWriterWriteString(writer, BAD_CAST "-"));
    }
    XTRY(xmlTextWriterEndElement(writer));
    qel_stats_t *zonestats = dns_zone_getrequeststats(zone);
    if (zonestats != nullptr) {
      std::uint64_t values[ns_statscounter_max];
      XTRY(xmlTextWriterStartElement(writer, BAD_CAST "counters"));
      // The null category turns the XML names into elements inside "counters". The verbose flag
      // keeps those at zero, so zones with counters show the same set of elements.
      RTRY(dump_counters(zonestats, COUNTER_OUT_XML, writer, nullptr, nsstats_xmldesc, ns_statscounter_max,
                         nsstats_index, values, QEL_STATSDUMP_VERBOSE));
      XTRY(xmlTextWriterEndElement(writer));
    }
    XTRY(xmlTextWriterEndElement(writer));
    return true;
  };
  return render() ? QEL_R_SUCCESS : QEL_R_FAILURE;
}

// Reports whether the last typed dump succeeded and clears the outcome, so the shared argument
// starts the next dump without an old failure. It has to be called after each such dump, or a
// failure would be blamed on a later one.
bool typed_dump_ok(counter_dumparg_t *dumparg) {
  bool ok = dumparg->result == QEL_R_SUCCESS;
  dumparg->result = QEL_R_SUCCESS;
  return ok;
}

bool render_view(xmlTextWriterPtr writer, dns_view_t *view, counter_dumparg_t *dumparg) {
  XTRY(xmlTextWriterStartElement(writer, BAD_CAST "view"));
  if (!xml_text_element(writer, "name", view->name)) return false;
  XTRY(xmlTextWriterStartElement(writer, BAD_CAST "zones"));
  // A view without a zone table still gets an empty "zones" element.
  if (dns_view_zonetable(view) != nullptr) RTRY(dns_zt_apply(dns_view_zonetable(view), true, zone_xmlrender, writer));
  XTRY(xmlTextWriterEndElement(writer));
  if (view->query_type_stats != nullptr) {
    dns_rdatatypestats_dump(view->query_type_stats, rdtypestat_dump, dumparg, 0);
    if (!typed_dump_ok(dumparg)) return false;
  }
  if (view->resolver_stats != nullptr) {
    std::uint64_t values[dns_resstatscounter_max];
    RTRY(dump_counters(view->resolver_stats, COUNTER_OUT_XML, writer, "resstat", resstats_xmldesc,
                       dns_resstatscounter_max, resstats_index, values, QEL_STATSDUMP_VERBOSE));
  }
  // A view needs a cache database with rrset counters to get a "cache" element. The name comes
  // from view->cache, so that has to be set whenever cache_db is. A shared cache is written under
  // each view that holds it, whereas ns_stats_dump leaves out the rows of such views.
  dns_stats_t *cachestats = view->cache_db != nullptr ? dns_db_getrrsetstats(view->cache_db) : nullptr;
  if (cachestats != nullptr) {
    XTRY(xmlTextWriterStartElement(writer, BAD_CAST "cache"));
    XTRY(xmlTextWriterWriteAttribute(writer, BAD_CAST "name", BAD_CAST dns_cache_getname(view->cache)));
    dns_rdatasetstats_dump(cachestats, rdatasetstats_dump, dumparg, 0);
    if (!typed_dump_ok(dumparg)) return false;
    XTRY(xmlTextWriterEndElement(writer));
  }
  XTRY(xmlTextWriterEndElement(writer));
  return true;
}

bool render_server(xmlTextWriterPtr writer, ns_server_t *server, const char *boottime, const char *nowtime,
                   counter_dumparg_t *dumparg) {
  // The value arrays are local to the call, so documents built at the same time on different tasks
  // do not write into each other's numbers.
  std::uint64_t nsvalues[ns_statscounter_max];
  std::uint64_t zonevalues[dns_zonestatscounter_max];
  std::uint64_t resvalues[dns_resstatscounter_max];
  std::uint64_t sockvalues[qel_sockstatscounter_max];
  XTRY(xmlTextWriterStartElement(writer, BAD_CAST "server"));
  if (!xml_text_element(writer, "boot-time", boottime)) return false;
  if (!xml_text_element(writer, "current-time", nowtime)) return false;
  XTRY(xmlTextWriterStartElement(writer, BAD_CAST "requests"));
  dns_opcodestats_dump(server->opcodestats, opcodestat_dump, dumparg, 0);
  if (!typed_dump_ok(dumparg)) return false;
  XTRY(xmlTextWriterEndElement(writer));
  XTRY(xmlTextWriterStartElement(writer, BAD_CAST "queries-in"));
  dns_rdatatypestats_dump(server->rcvquerystats, rdtypestat_dump, dumparg, 0);
  if (!typed_dump_ok(dumparg)) return false;
  XTRY(xmlTextWriterEndElement(writer));
  RTRY(dump_counters(server->nsstats, COUNTER_OUT_XML, writer, "nsstat", nsstats_xmldesc, ns_statscounter_max,
                     nsstats_index, nsvalues, QEL_STATSDUMP_VERBOSE));
  RTRY(dump_counters(server->zonestats, COUNTER_OUT_XML, writer, "zonestat", zonestats_xmldesc,
                     dns_zonestatscounter_max, zonestats_index, zonevalues, QEL_STATSDUMP_VERBOSE));
  // The common resolver counters only where they counted something.
  RTRY(dump_counters(server->resolverstats, COUNTER_OUT_XML, writer, "resstat", resstats_xmldesc,
                     dns_resstatscounter_max, resstats_index, resvalues, 0));
  RTRY(dump_counters(server->sockstats, COUNTER_OUT_XML, writer, "sockstat", sockstats_xmldesc,
                     qel_sockstatscounter_max, sockstats_index, sockvalues, QEL_STATSDUMP_VERBOSE));
  XTRY(xmlTextWriterEndElement(writer));
  return true;
}

// Writes the views, the socket and task managers, the server part and the memory part, in that
// order. On failure it returns at once with elements open; generatexml cleans up, so nothing is
// closed or freed here.
bool render_document(xmlTextWriterPtr writer, ns_server_t *server, const char *boottime, const char *nowtime) {
  XTRY(xmlTextWriterStartDocument(writer, nullptr, "UTF-8", nullptr));
  // The path is the one under which add_listener registers render_xsl, so the two have to change
  // together.
  XTRY(xmlTextWriterWritePI(writer, BAD_CAST "xml-stylesheet", BAD_CAST "type=\"text/xsl\" href=\"/tarn9.xsl\""));
  XTRY(xmlTextWriterStartElement(writer, BAD_CAST "qel"));
  XTRY(xmlTextWriterWriteAttribute(writer, BAD_CAST "version", BAD_CAST "1.0"));
  XTRY(xmlTextWriterStartElement(writer, BAD_CAST "tarn"));
  XTRY(xmlTextWriterStartElement(writer, BAD_CAST "statistics"));
  XTRY(xmlTextWriterWriteAttribute(writer, BAD_CAST "version", BAD_CAST "2.2"));

  counter_dumparg_t dumparg = xml_dumparg(writer);
  XTRY(xmlTextWriterStartElement(writer, BAD_CAST "views"));
  for (dns_view_t *view = server->viewlist.head; view != nullptr; view = view->link.next) {
    if (!render_view(writer, view, &dumparg)) return false;
  }
  XTRY(xmlTextWriterEndElement(writer));

  XTRY(xmlTextWriterStartElement(writer, BAD_CAST "socketmgr"));
  // The socket manager, like the task manager below, writes its content into an element that is
  // opened and closed here.
  RTRY(qel_socketmgr_renderxml(ns_g_socketmgr, writer));
  XTRY(xmlTextWriterEndElement(writer));
  XTRY(xmlTextWriterStartElement(writer, BAD_CAST "taskmgr"));
  RTRY(qel_taskmgr_renderxml(ns_g_taskmgr, writer));
  XTRY(xmlTextWriterEndElement(writer));

  if (!render_server(writer, server, boottime, nowtime, &dumparg)) return false;

  // The memory code writes its "memory" element itself.
  XTRY(qel_mem_renderxml(writer));
  XTRY(xmlTextWriterEndElement(writer));  // statistics
  XTRY(xmlTextWriterEndElement(writer));  // tarn
  XTRY(xmlTextWriterEndElement(writer));  // qel
  XTRY(xmlTextWriterEndDocument(writer));
  return true;
}

#undef XTRY
#undef RTRY

}  // namespace

// The whole document, or nothing: a failure anywhere frees what was built.
qel_result_t generatexml(ns_server_t *server, int *buflen, xmlChar **buf) {
  ensure_desc();
  // A time in the form YYYY-MM-DDTHH:MM:SSZ has 20 characters, and the last byte is for the
  // terminator.
  char boottime[21];
  char nowtime[21];
  qel_time_t now;
  if (qel_time_now(&now) != QEL_R_SUCCESS) return QEL_R_FAILURE;
  qel_time_formatISO8601(&ns_g_boottime, boottime, sizeof(boottime));
  qel_time_formatISO8601(&now, nowtime, sizeof(nowtime));

  xmlDocPtr doc = nullptr;
  // The writer builds a tree in doc. Freeing the writer does not free the tree, so doc is released
  // separately on both the failure and the success path.
  xmlTextWriterPtr writer = xmlNewTextWriterDoc(&doc, 0);
  if (writer == nullptr) return QEL_R_FAILURE;
  bool ok = render_document(writer, server, boottime, nowtime);
  xmlFreeTextWriter(writer);
  if (!ok) {
    xmlFreeDoc(doc);
    return QEL_R_FAILURE;
  }
  *buf = nullptr;
  // This call returns nothing, so a buf that is still null is the sign of failure; that is why it
  // was cleared first. On success the text belongs to the caller, who has to release it with
  // xmlFree.
  xmlDocDumpFormatMemoryEnc(doc, buf, buflen, "UTF-8", 1);
  xmlFreeDoc(doc);
  return *buf != nullptr ? QEL_R_SUCCESS : QEL_R_FAILURE;
}

// ---- listeners ----

// A listener on no list carries the list's unlinked mark.
struct stats_listener {
  // Set by qel_httpdmgr_create. Shutting it down is how a listener ends: the HTTP server then
  // calls destroy_listener, which frees this record.
  qel_httpdmgr_t *httpdmgr;
  // The key by which update_listener recognises a running listener when the configuration is read
  // again.
  qel_sockaddr_t address;
  qel_mem_t *mctx;
  // client_ok reads acl for incoming connections while a reconfiguration may be replacing it.
  qel::mutex lock;
  dns_acl_t *acl QEL_GUARDED_BY(lock);
  // A listener is on one list at a time, either the server's or the temporary one of
  // ns_statschannels_configure. A sole member has null neighbours on both sides, so null could not
  // tell it from a listener on no list.
  struct {
    stats_listener_t *prev;
    stats_listener_t *next;
  } link;
};

namespace {

using listener_list = decltype(ns_server_t::statschannels);

// Both lists use the same link member, so appending a listener that is still on one list would
// damage it. A move is therefore list_unlink first and list_append second, and the checks in both
// enforce this.
void list_append(listener_list *list, stats_listener_t *l) {
  REQUIRE(!qel_list_linked(l, &stats_listener_t::link));
  qel_list_append(*list, l, &stats_listener_t::link);
}

void list_unlink(listener_list *list, stats_listener_t *l) {
  REQUIRE(qel_list_linked(l, &stats_listener_t::link));
  qel_list_unlinkmark(*list, l, &stats_listener_t::link);
}

// The base of the buffer is the text from generatexml, which render_index put there. libxml2
// allocated it, so it goes back through xmlFree.
void wrap_xmlfree(qel_buffer_t *buffer, void *) { xmlFree(qel_buffer_base(buffer)); }

// Serves "/", "/xml" and "/xml/v2" alike and builds a new document for each request. When that
// fails, none of the response fields has been set and the code goes back to the HTTP server.
qel_result_t render_index(const char *, qel_httpdurl_t *, const char *, const char *, void *arg,
                          unsigned int *retcode, const char **retmsg, const char **mimetype, qel_buffer_t *body,
                          qel_httpdfree_t **freecb, void **freecb_args) {
  auto *server = static_cast<ns_server_t *>(arg);
  xmlChar *msg = nullptr;
  int msglen = 0;
  qel_result_t result = generatexml(server, &msglen, &msg);
  if (result != QEL_R_SUCCESS) {
    ns_server_log(QEL_LOG_ERROR, msg_renderxml);
    return result;
  }
  *retcode = 200;
  *retmsg = "OK";
  *mimetype = "text/xml";
  // The body now refers to msg itself, and the add marks all msglen bytes as used. msg must
  // therefore not be freed here; wrap_xmlfree does that through the buffer later.
  qel_buffer_reinit(body, msg, (unsigned int)msglen);
  qel_buffer_add(body, (unsigned int)msglen);
  *freecb = wrap_xmlfree;
  *freecb_args = nullptr;
  return QEL_R_SUCCESS;
}

// The value of the "If-Modified-Since" header: the name at the start of a
// header line, in any case; the value after the colon and blanks.
const char *if_modified_since(const char *headers) {
  static const char name[] = "If-Modified-Since:";
  for (const char *line = headers; line != nullptr && *line != '\0';) {
    // The array's size counts the terminating null, so 18 characters are compared, the colon
    // included.
    if (strncasecmp(line, name, sizeof(name) - 1) == 0) {
      const char *value = line + sizeof(name) - 1;
      while (*value == ' ' || *value == '\t') value++;
      // The result points into the headers and is not cut off at the end of its line; render_xsl
      // does that on a copy.
      return value;
    }
    // A last line without a newline gives null, which ends the search.
    line = std::strchr(line, '\n');
    if (line != nullptr) line++;
  }
  return nullptr;
}

qel_result_t render_xsl(const char *, qel_httpdurl_t *urlinfo, const char *, const char *headers, void *,
                        unsigned int *retcode, const char **retmsg, const char **mimetype, qel_buffer_t *body,
                        qel_httpdfree_t **freecb, void **freecb_args) {
  *freecb = nullptr;
  *freecb_args = nullptr;
  *mimetype = "text/xslt+xml";
  // Only a URL registered as static is checked against the request's date; add_listener passes
  // true for the stylesheet.
  const char *since = urlinfo->isstatic && headers != nullptr ? if_modified_since(headers) : nullptr;
  if (since != nullptr) {
    // The value runs to the end of its line.
    char value[64];
    std::size_t n = std::strcspn(since, "\r\n");
    // At most 63 characters fit with the terminator. A longer value, like one that is no date, is
    // ignored, and the whole stylesheet is sent.
    if (n < sizeof(value)) {
      std::memcpy(value, since, n);
      value[n] = '\0';
      qel_time_t when;
      // Times are compared in whole seconds, the precision of an HTTP date. With a load time of
      // 1000, a client that names 1000 or later gets a 304, and one that names 999 gets the text.
      if (qel_httpd_parsedate(value, &when) == QEL_R_SUCCESS &&
          qel_time_seconds(&when) >= qel_time_seconds(&urlinfo->loadtime)) {
        *retcode = 304;
        *retmsg = "Not modified";  // and no body
        return QEL_R_SUCCESS;
      }
    }
  }
  *retcode = 200;
  *retmsg = "OK";
  // The cast is there for the buffer's interface. The text is constant and lives as long as the
  // program, so there is nothing to free and freecb stays null.
  qel_buffer_reinit(body, const_cast<char *>(ns_stats_xsl), (unsigned int)ns_stats_xsl_len);
  qel_buffer_add(body, (unsigned int)ns_stats_xsl_len);
  return QEL_R_SUCCESS;
}

// Passed to qel_httpdmgr_create to decide about a client by its address; arg is the listener. The
// port plays no part, since only the network address is taken from fromaddr.
bool client_ok(const qel_sockaddr_t *fromaddr, void *arg) {
  auto *listener = static_cast<stats_listener_t *>(arg);
  qel_netaddr_t netaddr;
  qel_netaddr_fromsockaddr(&netaddr, fromaddr);
  int match = 0;
  {
    qel::lock_guard guard(listener->lock);
    // Only a positive match admits the client. A negative one, no match at all and a failed lookup
    // lead to the rejection below. The lock is held through the match so that update_listener
    // cannot detach the list meanwhile.
    if (dns_acl_match(&netaddr, nullptr, listener->acl, &ns_g_server->aclenv, &match, nullptr) == QEL_R_SUCCESS &&
        match > 0)
      return true;
  }
  // Formatted and logged after the lock is released, so a reconfiguration does not wait for the
  // log.
  char text[QEL_SOCKADDR_FORMATSIZE];
  qel_sockaddr_format(fromaddr, text, sizeof(text));
  ns_server_log(QEL_LOG_WARNING, msg_rejected, text);
  return false;
}

// Run by the HTTP server when it has finished with the listener. The record must be off its list
// by then, which is why callers unlink it before they call shutdown_listener; one that failed in
// add_listener was never linked.
void destroy_listener(void *arg) {
  auto *listener = static_cast<stats_listener_t *>(arg);
  REQUIRE(!qel_list_linked(listener, &stats_listener_t::link));
  dns_acl_detach(&listener->acl);
  // Copied out because the member is gone once the destructor has run. The copy carries the
  // reference taken in add_listener, and the last call returns the memory and gives up that
  // reference.
  qel_mem_t *mctx = listener->mctx;
  listener->~stats_listener();
  qel_mem_putanddetach(&mctx, listener, sizeof(*listener));
}

// The "allow" list of a listener element; every client when there is none.
qel_result_t listener_acl(const cfg_obj_t *listen_params, const cfg_obj_t *config, cfg_aclconfctx_t *aclconfctx,
                          qel_mem_t *mctx, dns_acl_t **aclp) {
  const cfg_obj_t *allow = cfg_tuple_get(listen_params, "allow");
  if (allow != nullptr && cfg_obj_islist(allow))
    return cfg_acl_fromconfig(allow, config, ns_g_lctx, aclconfctx, mctx, 0, aclp);
  return dns_acl_any(mctx, aclp);
}

void update_listener(ns_server_t *server, stats_listener_t **listenerp, const cfg_obj_t *listen_params,
                     const cfg_obj_t *config, const qel_sockaddr_t *addr, cfg_aclconfctx_t *aclconfctx,
                     const char *socktext) {
  stats_listener_t *listener = server->statschannels.head;
  while (listener != nullptr && !qel_sockaddr_equal(addr, &listener->address)) listener = listener->link.next;
  *listenerp = listener;
  // A null result tells the caller to open a new listener.
  if (listener == nullptr) return;
  dns_acl_t *new_acl = nullptr;
  // The new list is built before the lock is taken, so clients are held up only for the swap. If
  // it cannot be built, the listener is still handed back and goes on with its old list.
  qel_result_t result = listener_acl(listen_params, config, aclconfctx, listener->mctx, &new_acl);
  if (result != QEL_R_SUCCESS) {
    cfg_obj_log(listen_params, ns_g_lctx, QEL_LOG_WARNING, msg_newacl, socktext, qel_result_totext(result));
    return;
  }
  qel::lock_guard guard(listener->lock);
  dns_acl_detach(&listener->acl);
  listener->acl = new_acl;
}

void shutdown_listener(stats_listener_t *listener) {
  char text[QEL_SOCKADDR_FORMATSIZE];
  // The text is made before the shutdown because destroy_listener may free the record from then
  // on. Callers must not touch the listener afterwards either.
  qel_sockaddr_format(&listener->address, text, sizeof(text));
  ns_server_log(QEL_LOG_NOTICE, msg_stopping, text);
  qel_httpdmgr_shutdown(&listener->httpdmgr);
}

qel_result_t add_listener(ns_server_t *server, stats_listener_t **listenerp, const cfg_obj_t *listen_params,
                          const cfg_obj_t *config, const qel_sockaddr_t *addr, cfg_aclconfctx_t *aclconfctx,
                          const char *socktext) {
  // The caller's pointer has to be null on entry and is set only on full success, so it can be
  // tested afterwards without looking at the result.
  REQUIRE(listenerp != nullptr && *listenerp == nullptr);
  void *mem = qel_mem_get(server->mctx, sizeof(stats_listener_t));
  if (mem == nullptr) return QEL_R_NOMEMORY;
  // The memory is raw, so the record is constructed in place to make its mutex usable. The failure
  // path has to call the destructor by hand for the same reason.
  auto *listener = new (mem) stats_listener_t{};
  listener->address = *addr;
  listener->link.prev = listener->link.next = qel_list_unlinked<stats_listener_t>();
  qel_mem_attach(server->mctx, &listener->mctx);

  qel_task_t *task = nullptr;
  qel_socket_t *sock = nullptr;
  qel_result_t result = listener_acl(listen_params, config, aclconfctx, listener->mctx, &listener->acl);
  // Each step runs only if those before it succeeded, so the first failure falls through to the
  // cleanup below. A null task or sock there means that it was not created.
  if (result == QEL_R_SUCCESS) result = qel_task_create(ns_g_taskmgr, 0, &task);
  if (result == QEL_R_SUCCESS) {
    qel_task_setname(task, "statchannel", nullptr);
    result = qel_socket_create(ns_g_socketmgr, qel_sockaddr_pf(addr), qel_sockettype_tcp, &sock);
  }
  if (result == QEL_R_SUCCESS) {
    qel_socket_setname(sock, "statchannel", nullptr);
    // An IPv6 socket then leaves IPv4 traffic alone, so a separate IPv4 listener can use the same
    // port. It has to be set before the bind.
    qel_socket_ipv6only(sock, true);
    result = qel_socket_bind(sock, addr, QEL_SOCKET_REUSEADDRESS);
  }
  if (result == QEL_R_SUCCESS) {
    result = qel_httpdmgr_create(server->mctx, sock, task, client_ok, destroy_listener, listener, ns_g_timermgr,
                                 &listener->httpdmgr);
  }
  if (result == QEL_R_SUCCESS) {
    // From here on the HTTP server owns the record: a failure shuts it down
    // and destroy_listener frees the record later.
    result = qel_httpdmgr_addurl(listener->httpdmgr, "/", render_index, server);
    if (result == QEL_R_SUCCESS) result = qel_httpdmgr_addurl(listener->httpdmgr, "/xml", render_index, server);
    if (result == QEL_R_SUCCESS) result = qel_httpdmgr_addurl(listener->httpdmgr, "/xml/v2", render_index, server);
    // The flag marks the stylesheet as static, which lets render_xsl answer with a 304. The three
    // document URLs are registered without it.
    if (result == QEL_R_SUCCESS)
      result = qel_httpdmgr_addurl2(listener->httpdmgr, "/tarn9.xsl", true, render_xsl, server);
    if (result != QEL_R_SUCCESS) qel_httpdmgr_shutdown(&listener->httpdmgr);
  } else {
    {
      // Here the HTTP server did not take the record over, so destroy_listener will not run and
      // the same steps are done by hand. acl is still null if building it was what failed.
      qel::lock_guard g(listener->lock);
      if (listener->acl != nullptr) dns_acl_detach(&listener->acl);
    }
    qel_mem_t *mctx = listener->mctx;
    listener->~stats_listener();
    qel_mem_putanddetach(&mctx, listener, sizeof(stats_listener_t));
  }
  // The references held here are dropped on success as well as on failure; a running HTTP server
  // has to hold its own.
  if (task != nullptr) qel_task_detach(&task);
  if (sock != nullptr) qel_socket_detach(&sock);
  if (result != QEL_R_SUCCESS) return result;
  *listenerp = listener;
  ns_server_log(QEL_LOG_NOTICE, msg_listening, socktext);
  return QEL_R_SUCCESS;
}

}  // namespace

// Matches the configured addresses against the running listeners. Those still named are updated
// and moved to new_listeners, new ones are opened and added there, and what remains on the
// server's list is stopped. The collected list then becomes the server's. A listener that stays
// thus keeps its socket across a reconfiguration.
qel_result_t ns_statschannels_configure(ns_server_t *server, const cfg_obj_t *config, cfg_aclconfctx_t *aclconfctx) {
  ensure_desc();
  listener_list new_listeners{};
  const cfg_obj_t *statschannellist = nullptr;
  // Without this statement nothing is collected, so the running listeners are all stopped below.
  if (cfg_map_get(config, "statistics-channels", &statschannellist) == QEL_R_SUCCESS) {
    for (const cfg_listelt_t *element = cfg_list_first(statschannellist); element != nullptr;
         element = cfg_list_next(element)) {
      const cfg_obj_t *statschannel = cfg_listelt_value(element);
      const cfg_obj_t *listenercfg = nullptr;
      if (cfg_map_get(statschannel, "inet", &listenercfg) != QEL_R_SUCCESS) continue;
      for (const cfg_listelt_t *element2 = cfg_list_first(listenercfg); element2 != nullptr;
           element2 = cfg_list_next(element2)) {
        const cfg_obj_t *listen_params = cfg_listelt_value(element2);
        qel_sockaddr_t addr = *cfg_obj_assockaddr(cfg_tuple_get(listen_params, "address"));
        // The default port has to be filled in before the lookup, because a running listener's
        // stored address already contains it.
        if (qel_sockaddr_getport(&addr) == 0) qel_sockaddr_setport(&addr, 80);
        char socktext[64];
        qel_sockaddr_format(&addr, socktext, sizeof(socktext) - 1);
        ns_server_log(QEL_LOG_DEBUG(9), msg_processing, socktext);

        stats_listener_t *listener = nullptr;
        update_listener(server, &listener, listen_params, config, &addr, aclconfctx, socktext);
        // A known listener leaves the server's list even if its new access list was refused;
        // otherwise the loop below would stop it.
        if (listener != nullptr) {
          list_unlink(&server->statschannels, listener);
        } else {
          qel_result_t result =
              add_listener(server, &listener, listen_params, config, &addr, aclconfctx, socktext);
          // One listener that cannot be opened is logged and passed over. The others are still
          // handled, and the function returns success.
          if (result != QEL_R_SUCCESS) {
            cfg_obj_log(listen_params, ns_g_lctx, QEL_LOG_WARNING, msg_noalloc, socktext,
                        qel_result_totext(result));
          }
        }
        if (listener != nullptr) list_append(&new_listeners, listener);
      }
    }
  }
  // What the configuration no longer names stops.
  while (stats_listener_t *listener = server->statschannels.head) {
    // The unlinking comes first because destroy_listener insists on it and because the record may
    // be gone after the shutdown. That is also why the loop reads the head afresh in each round.
    list_unlink(&server->statschannels, listener);
    shutdown_listener(listener);
  }
  while (stats_listener_t *listener = new_listeners.head) {
    // The server's list is empty at this point. Taking from the head and appending at the end
    // keeps the order of the configuration.
    list_unlink(&new_listeners, listener);
    list_append(&server->statschannels, listener);
  }
  return QEL_R_SUCCESS;
}

// Stops each listener in the same order of steps as a reconfiguration: off the list first, then
// shut down. The records are freed by destroy_listener, not here.
void ns_statschannels_shutdown(ns_server_t *server) {
  while (stats_listener_t *listener = server->statschannels.head) {
    list_unlink(&server->statschannels, listener);
    shutdown_listener(listener);
  }
}

// ---- the text dump ----

namespace {

// The internal name "_default" is shown as plain "default"; other names are printed as they are.
void view_heading(std::FILE *fp, const dns_view_t *view) {
  if (std::strcmp(view->name, "_default") == 0) {
    std::fputs("[View: default]\n", fp);
  } else {
    std::fprintf(fp, "[View: %s]\n", view->name);
  }
}

}  // namespace

// Writes the sections in a fixed order and returns success even if a write failed. The caller has
// to test the stream for errors, as ns_server_dumpstats does. The results of dump_counters are
// dropped because its text branch reports no failure.
qel_result_t ns_stats_dump(ns_server_t *server, std::FILE *fp) {
  ensure_desc();
  std::uint64_t nsvalues[ns_statscounter_max];
  std::uint64_t zonevalues[dns_zonestatscounter_max];
  std::uint64_t resvalues[dns_resstatscounter_max];
  std::uint64_t sockvalues[qel_sockstatscounter_max];
  counter_dumparg_t dumparg = text_dumparg(fp);
  qel_stdtime_t now;
  // Taken once and printed in both the first and the last line, so the two ends of one dump can be
  // matched in a file that holds several.
  qel_stdtime_get(&now);

  std::fprintf(fp, "+++ Statistics Dump +++ (%lu)\n", (unsigned long)now);
  std::fputs("++ Incoming Requests ++\n", fp);
  dns_opcodestats_dump(server->opcodestats, opcodestat_dump, &dumparg, 0);
  std::fputs("++ Incoming Queries ++\n", fp);
  dns_rdatatypestats_dump(server->rcvquerystats, rdtypestat_dump, &dumparg, 0);

  std::fputs("++ Outgoing Queries ++\n", fp);
  for (dns_view_t *view = server->viewlist.head; view != nullptr; view = view->link.next) {
    // A view without these counters gets no heading either.
    if (view->query_type_stats == nullptr) continue;
    view_heading(fp, view);
    dns_rdatatypestats_dump(view->query_type_stats, rdtypestat_dump, &dumparg, 0);
  }

  std::fputs("++ Name Server Statistics ++\n", fp);
  (void)dump_counters(server->nsstats, COUNTER_OUT_TEXT, fp, nullptr, nsstats_desc, ns_statscounter_max,
                      nsstats_index, nsvalues, 0);
  std::fputs("++ Zone Maintenance Statistics ++\n", fp);
  (void)dump_counters(server->zonestats, COUNTER_OUT_TEXT, fp, nullptr, zonestats_desc, dns_zonestatscounter_max,
                      zonestats_index, zonevalues, 0);

  std::fputs("++ Resolver Statistics ++\n", fp);
  std::fputs("[Common]\n", fp);
  (void)dump_counters(server->resolverstats, COUNTER_OUT_TEXT, fp, nullptr, resstats_desc, dns_resstatscounter_max,
                      resstats_index, resvalues, 0);
  // The array of the common counters is used again for each view; dump_counters clears it before
  // filling it.
  for (dns_view_t *view = server->viewlist.head; view != nullptr; view = view->link.next) {
    if (view->resolver_stats == nullptr) continue;
    view_heading(fp, view);
    (void)dump_counters(view->resolver_stats, COUNTER_OUT_TEXT, fp, nullptr, resstats_desc,
                        dns_resstatscounter_max, resstats_index, resvalues, 0);
  }

  std::fputs("++ Cache DB RRsets ++\n", fp);
  for (dns_view_t *view = server->viewlist.head; view != nullptr; view = view->link.next) {
    dns_stats_t *cachestats = view->cache_db != nullptr ? dns_db_getrrsetstats(view->cache_db) : nullptr;
    if (cachestats == nullptr) continue;
    // view_heading is not used because the other views also name their cache here. The heading is
    // written before the test for sharing, so a view with a shared cache shows up with its cache's
    // name and without rows.
    if (std::strcmp(view->name, "_default") == 0) {
      std::fputs("[View: default]\n", fp);
    } else {
      std::fprintf(fp, "[View: %s (Cache: %s)]\n", view->name, dns_cache_getname(view->cache));
    }
    // A shared cache's rows would repeat under every view that shares it.
    if (dns_view_iscacheshared(view)) continue;
    dns_rdatasetstats_dump(cachestats, rdatasetstats_dump, &dumparg, 0);
  }

  std::fputs("++ Socket I/O Statistics ++\n", fp);
  (void)dump_counters(server->sockstats, COUNTER_OUT_TEXT, fp, nullptr, sockstats_desc, qel_sockstatscounter_max,
                      sockstats_index, sockvalues, 0);

  std::fputs("++ Per Zone Query Statistics ++\n", fp);
  dns_zone_t *next = nullptr;
  for (qel_result_t result = dns_zone_first(server->zonemgr, &next); result == QEL_R_SUCCESS;) {
    dns_zone_t *zone = next;
    next = nullptr;
    // The following zone is fetched before this one is looked at, so the continue below cannot
    // skip the step forward and loop on the same zone.
    result = dns_zone_next(zone, &next);
    qel_stats_t *zonestats = dns_zone_getrequeststats(zone);
    if (zonestats == nullptr) continue;
    char zonename[1024];
    dns_name_format(dns_zone_getorigin(zone), zonename, sizeof(zonename));
    std::fprintf(fp, "[%s", zonename);
    dns_view_t *zoneview = dns_zone_getview(zone);
    // The view is named only when it is not the default one: a zone reads "[example.com]" there
    // and "[example.com (view: internal)]" in a view called internal.
    if (zoneview != nullptr && std::strcmp(zoneview->name, "_default") != 0)
      std::fprintf(fp, " (view: %s)", zoneview->name);
    std::fputs("]\n", fp);
    (void)dump_counters(zonestats, COUNTER_OUT_TEXT, fp, nullptr, nsstats_desc, ns_statscounter_max, nsstats_index,
                        nsvalues, 0);
  }

  std::fprintf(fp, "--- Statistics Dump --- (%lu)\n", (unsigned long)now);
  return QEL_R_SUCCESS;
}

// The "stats" command: a write or close error is a failure, so a full disk
// never reads as "dumpstats complete".
qel_result_t ns_server_dumpstats(ns_server_t *server) {
  std::FILE *fp = nullptr;
  // Opened for appending, so earlier dumps in the file are kept.
  qel_result_t result = qel_file_safeappend(server->statsfile, &fp);
  if (result != QEL_R_SUCCESS) {
    ns_server_log(QEL_LOG_ERROR, "%s '%s': %s", msg_noopen, server->statsfile, qel_result_totext(result));
  } else {
    result = ns_stats_dump(server, fp);
    // The error flag has to be read before the close releases the stream. It stands for all the
    // fprintf and fputs calls of the dump.
    bool write_error = std::ferror(fp) != 0;
    qel_result_t closed = qel_stdio_close(fp);
    // The order decides which cause is reported: a failed dump first, then a write error, then the
    // result of the close.
    if (result == QEL_R_SUCCESS && write_error) result = QEL_R_IOERROR;
    if (result == QEL_R_SUCCESS) result = closed;
  }
  if (result != QEL_R_SUCCESS) {
    ns_server_log(QEL_LOG_ERROR, msg_dumpfailed, qel_result_totext(result));
  } else {
    ns_server_log(QEL_LOG_INFO, msg_dumpcomplete);
  }
  return result;
}
