// Record data: one datum of some class and type, in uncompressed wire form.
// Every conversion (wire, text, struct, canonical comparison) is driven by the
// library's one table of field kinds per type; unknown types are opaque data
// ("TYPEnnn", "\# len hex").
//
//   dns_rdata_t rd = DNS_RDATA_INIT;
//   r = dns_rdata_fromstring(&rd, 1, 15, "10 mail", dns_rootname, 0, mctx, &target);
//   r = dns_rdata_totext(&rd, nullptr, &textbuf);
#pragma once

#include <dns/name.h>
#include <dns/types.h>
#include <qel/buffer.h>
#include <qel/region.h>

#include <cstdint>

#define DNS_RDATA_UPDATE 0x0001u   // an update datum without data (RDLENGTH 0)
#define DNS_RDATA_OFFLINE 0x0002u  // RRSIG made by an offline key

struct dns_rdata {
  unsigned char *data;
  unsigned int length;
  dns_rdataclass_t rdclass;
  dns_rdatatype_t type;
  unsigned int flags;
  struct {
    dns_rdata_t *prev;
    dns_rdata_t *next;
  } link;
};

#define DNS_RDATA_INIT {nullptr, 0, 0, 0, 0, {nullptr, nullptr}}

// Options of dns_rdata_fromtext.
#define DNS_RDATA_DOWNCASE DNS_NAME_DOWNCASE
#define DNS_RDATA_CHECKNAMES 0x0002u
#define DNS_RDATA_CHECKNAMESFAIL 0x0004u

// Text flags of dns_rdata_tofmttext (the same bits as the style flags).
#define DNS_STYLEFLAG_COMMENT 0x00000002u
#define DNS_STYLEFLAG_RRCOMMENT 0x00000004u
#define DNS_STYLEFLAG_MULTILINE 0x00010000u
#define DNS_STYLEFLAG_SPLIT 0x00020000u
#define DNS_STYLEFLAG_TTLUNITS 0x00040000u
#define DNS_STYLEFLAG_SOACOMMENT 0x00080000u
#define DNS_STYLEFLAG_KEYCOMMENT 0x00200000u

void dns_rdata_init(dns_rdata_t *rdata);
void dns_rdata_reset(dns_rdata_t *rdata);
void dns_rdata_clone(const dns_rdata_t *src, dns_rdata_t *target);
bool dns_rdata_isinitialized(const dns_rdata_t *rdata);

// A datum over caller memory.
void dns_rdata_fromregion(dns_rdata_t *rdata, dns_rdataclass_t rdclass, dns_rdatatype_t type,
                          const qel_region_t *r);
void dns_rdata_toregion(const dns_rdata_t *rdata, qel_region_t *r);

// Wire form. fromwire reads source's active region [current, active), which
// must be exactly the datum (RDLENGTH); names follow pointers into the whole
// buffer when dctx and the type allow it. The datum is written, uncompressed
// and validated against its type's form, into target.
[[nodiscard]] qel_result_t dns_rdata_fromwire(dns_rdata_t *rdata, dns_rdataclass_t rdclass,
                                              dns_rdatatype_t type, qel_buffer_t *source,
                                              dns_decompress_t *dctx, unsigned int options,
                                              qel_buffer_t *target);
// Renders with compression for the types that allow it (cctx may be null).
[[nodiscard]] qel_result_t dns_rdata_towire(const dns_rdata_t *rdata, dns_compress_t *cctx,
                                            qel_buffer_t *target);
// Is this byte string a well-formed datum of the type?
[[nodiscard]] qel_result_t dns_rdata_validate(dns_rdataclass_t rdclass, dns_rdatatype_t type,
                                              const qel_region_t *r);

// Text. fromtext reads one datum's tokens up to the end of line from lexer.
[[nodiscard]] qel_result_t dns_rdata_fromtext(dns_rdata_t *rdata, dns_rdataclass_t rdclass,
                                              dns_rdatatype_t type, qel_lex_t *lexer,
                                              const dns_name_t *origin, unsigned int options,
                                              qel_mem_t *mctx, qel_buffer_t *target,
                                              dns_rdatacallbacks_t *callbacks);
// The same from a string (ours: tools and tests).
[[nodiscard]] qel_result_t dns_rdata_fromstring(dns_rdata_t *rdata, dns_rdataclass_t rdclass,
                                                dns_rdatatype_t type, const char *text,
                                                const dns_name_t *origin, unsigned int options,
                                                qel_mem_t *mctx, qel_buffer_t *target);
// Presentation text; names relative to origin when it is given.
[[nodiscard]] qel_result_t dns_rdata_totext(const dns_rdata_t *rdata, const dns_name_t *origin,
                                            qel_buffer_t *target);
// With style flags, the data column width, the split width for long base64 and
// hex, and the line break text for the multi-line form.
[[nodiscard]] qel_result_t dns_rdata_tofmttext(const dns_rdata_t *rdata, const dns_name_t *origin,
                                               unsigned int flags, unsigned int width,
                                               unsigned int split_width, const char *linebreak,
                                               qel_buffer_t *target);

// Structs (dns/rdatastruct.h). With mctx null the struct points into the datum.
[[nodiscard]] qel_result_t dns_rdata_fromstruct(dns_rdata_t *rdata, dns_rdataclass_t rdclass,
                                                dns_rdatatype_t type, void *source,
                                                qel_buffer_t *target);
[[nodiscard]] qel_result_t dns_rdata_tostruct(const dns_rdata_t *rdata, void *target,
                                              qel_mem_t *mctx);
void dns_rdata_freestruct(void *source);

// DNSSEC order (canonical form, names lower-cased for the types that embed
// them) and the case-insensitive order used for equality of data.
int dns_rdata_compare(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2);
int dns_rdata_casecompare(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2);
// The canonical form (for signing and digests) into target.
[[nodiscard]] qel_result_t dns_rdata_tocanonical(const dns_rdata_t *rdata, qel_buffer_t *target);

// The covered type of RRSIG and SIG (0 for other types).
dns_rdatatype_t dns_rdata_covers(const dns_rdata_t *rdata);

// Names of the data that want additional-section addresses.
using dns_additionaldatafunc_t = qel_result_t (*)(void *arg, const dns_name_t *name,
                                                  dns_rdatatype_t qtype);
[[nodiscard]] qel_result_t dns_rdata_additionaldata(const dns_rdata_t *rdata,
                                                    dns_additionaldatafunc_t add, void *arg);

// Owner-name rules (host names for A, AAAA, MX and WKS in IN) and the
// host-name/mailbox rules for names inside the data. bad (or null) gets the
// offending name.
bool dns_rdata_checkowner(const dns_name_t *name, dns_rdataclass_t rdclass, dns_rdatatype_t type,
                          bool wildcard);
bool dns_rdata_checknames(const dns_rdata_t *rdata, const dns_name_t *owner, dns_name_t *bad);
