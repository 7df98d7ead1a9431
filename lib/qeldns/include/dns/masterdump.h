// Text output styles and the record writers of master-file dumps, in text and
// raw form. The database dumps walk their nodes and drive a dump state,
// which keeps the current $ORIGIN, $TTL and the last owner written.
//
//   dns_master_dumpstate_t st;
//   dns_master_dumpstate_init(&st, &dns_master_style_default, origin);
//   r = dns_master_dumpstate_rdataset(&st, owner, &set, &buf);  // lines appended to buf
#pragma once

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/types.h>
#include <qel/buffer.h>

#include <cstdint>
#include <cstdio>

// Style flags (one table; the record-data bits are shared with dns_rdata_tofmttext).
#define DNS_STYLEFLAG_OMIT_OWNER 0x00000001u   // a repeated owner is left blank
#define DNS_STYLEFLAG_COMMENT 0x00000002u      // comments (trust, headings, negative entries)
#define DNS_STYLEFLAG_RRCOMMENT 0x00000004u    // per-record comments (key id, ...)
#define DNS_STYLEFLAG_TTL 0x00000010u          // $TTL directives; TTLs equal to it left out
#define DNS_STYLEFLAG_OMIT_CLASS 0x00000020u   // the class only on the first line
#define DNS_STYLEFLAG_TRUST 0x00000040u        // trust level comments (cache)
#define DNS_STYLEFLAG_NCACHE 0x00000080u       // negative-cache entries as comments
#define DNS_STYLEFLAG_MULTILINE 0x00010000u    // the parenthesised multi-line form
#define DNS_STYLEFLAG_SPLIT 0x00020000u        // long base64/hex split at the split width
#define DNS_STYLEFLAG_TTLUNITS 0x00040000u     // TTLs with units in comments
#define DNS_STYLEFLAG_SOACOMMENT 0x00080000u   // "; serial", "; refresh (1 hour)"
#define DNS_STYLEFLAG_REL_OWNER 0x00100000u    // owners relative to $ORIGIN
#define DNS_STYLEFLAG_KEYCOMMENT 0x00200000u   // "; KSK; alg = ...; key id = ..."
#define DNS_STYLEFLAG_REL_DATA 0x00400000u     // names in data relative to $ORIGIN
#define DNS_STYLEFLAG_NO_TTL 0x01000000u
#define DNS_STYLEFLAG_NO_CLASS 0x02000000u

struct dns_master_style {
  unsigned int flags;
  unsigned int ttl_column;
  unsigned int class_column;
  unsigned int type_column;
  unsigned int rdata_column;
  unsigned int line_length;
  unsigned int tab_width;
  unsigned int split_width;
};

// $ORIGIN and relative owners, a repeated owner left out, $TTL.
extern const dns_master_style_t dns_master_style_default;
// Absolute owner, TTL and class on every line.
extern const dns_master_style_t dns_master_style_full;
// A TTL on every line and no $TTL; otherwise as the default.
extern const dns_master_style_t dns_master_style_explicitttl;
// The cache: remaining TTLs, trust and negative entries as comments.
extern const dns_master_style_t dns_master_style_cache;
// Message text (tools and debug logs).
extern const dns_master_style_t dns_master_style_debug;
// One line per record, nothing left out.
extern const dns_master_style_t dns_master_style_simple;

[[nodiscard]] qel_result_t dns_master_stylecreate(dns_master_style_t **style, unsigned int flags,
                                                  unsigned int ttl_column,
                                                  unsigned int class_column,
                                                  unsigned int type_column,
                                                  unsigned int rdata_column,
                                                  unsigned int line_length,
                                                  unsigned int tab_width, qel_mem_t *mctx);
[[nodiscard]] qel_result_t dns_master_stylecreate2(dns_master_style_t **style, unsigned int flags,
                                                   unsigned int ttl_column,
                                                   unsigned int class_column,
                                                   unsigned int type_column,
                                                   unsigned int rdata_column,
                                                   unsigned int line_length,
                                                   unsigned int tab_width,
                                                   unsigned int split_width, qel_mem_t *mctx);
void dns_master_styledestroy(dns_master_style_t **style, qel_mem_t *mctx);
unsigned int dns_master_styleflags(const dns_master_style_t *style);

// The set as master-file lines (absolute owner); QEL_R_NOSPACE when it does not fit.
[[nodiscard]] qel_result_t dns_master_rdatasettotext(const dns_name_t *owner_name,
                                                     dns_rdataset_t *rdataset,
                                                     const dns_master_style_t *style,
                                                     qel_buffer_t *target);
// The question form ";owner class type".
[[nodiscard]] qel_result_t dns_master_questiontotext(const dns_name_t *owner_name,
                                                     dns_rdataset_t *rdataset,
                                                     const dns_master_style_t *style,
                                                     qel_buffer_t *target);

// Text dumps: the state of one dump.
struct dns_master_dumpstate_t {
  const dns_master_style_t *style;
  dns_fixedname_t origin_fn;
  dns_name_t *origin;        // the current $ORIGIN (null: none written yet)
  dns_fixedname_t last_fn;
  dns_name_t *last_owner;    // the owner of the last line (null: none)
  dns_rdataclass_t last_class;
  dns_ttl_t ttl;             // the current $TTL
  bool ttl_valid;
  std::int64_t now;          // for the remaining TTLs of the cache style (0: as stored)
};
void dns_master_dumpstate_init(dns_master_dumpstate_t *st, const dns_master_style_t *style,
                               const dns_name_t *origin);
// Append the lines of one set (with $ORIGIN/$TTL lines as the style asks).
[[nodiscard]] qel_result_t dns_master_dumpstate_rdataset(dns_master_dumpstate_t *st,
                                                         const dns_name_t *owner,
                                                         dns_rdataset_t *rdataset,
                                                         qel_buffer_t *target);

// Raw files: the header record and the writer of sets.
#define DNS_MASTERRAW_COMPAT 0x01u        // write the version-0 form
#define DNS_MASTERRAW_SOURCESERIALSET 0x02u  // the source serial is present
#define DNS_RAWFORMAT_VERSION 1u

struct dns_masterrawheader {
  std::uint32_t format;   // dns_masterformat_raw
  std::uint32_t version;  // 0 or 1
  std::uint32_t dumptime;
  std::uint32_t flags;
  std::uint32_t sourceserial;
  std::uint32_t lastxfrin;
};

void dns_master_initrawheader(dns_masterrawheader_t *header);
// The header bytes (version 0 when flags has DNS_MASTERRAW_COMPAT).
[[nodiscard]] qel_result_t dns_master_rawheadertowire(const dns_masterrawheader_t *header,
                                                      qel_buffer_t *target);
// One set record: length, owner, class, type, covers, TTL, count, then the data.
[[nodiscard]] qel_result_t dns_master_rawrdataset(const dns_name_t *owner,
                                                  dns_rdataset_t *rdataset, qel_buffer_t *target);
