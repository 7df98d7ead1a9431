// Domain names in wire form: the label bytes (up to 255), a label count and
// an optional table of label offsets, with attributes and list links so that
// messages can hang record sets off a name.
//
//   dns_fixedname_t fn;
//   dns_name_t *name = dns_fixedname_initname(&fn);
//   r = dns_name_fromstring(name, "www.example.", 0, nullptr);
//
// Comparison is case-insensitive; dns_name_compare gives DNSSEC canonical order.
#pragma once

#include <dns/types.h>
#include <qel/buffer.h>
#include <qel/magic.h>
#include <qel/region.h>

#include <cstdio>

#define DNS_NAME_MAGIC QEL_MAGIC('D', 'N', 'S', 'n')
#define DNS_NAME_VALID(n) QEL_MAGIC_VALID(n, DNS_NAME_MAGIC)
#define DNS_NAME_MAXWIRE 255u
#define DNS_NAME_MAXLABELS 128u
#define DNS_NAME_MAXTEXT 1024u   // presentation text of any name fits (with the NUL)
#define DNS_NAME_FORMATSIZE (DNS_NAME_MAXTEXT + 1)

// Attributes.
#define DNS_NAMEATTR_ABSOLUTE 0x00000001u
#define DNS_NAMEATTR_READONLY 0x00000002u
#define DNS_NAMEATTR_DYNAMIC 0x00000004u     // ndata allocated (dns_name_dup)
#define DNS_NAMEATTR_DYNOFFSETS 0x00000008u  // offsets allocated with ndata
#define DNS_NAMEATTR_NOCOMPRESS 0x00000010u  // never compressed (TSIG owner)
#define DNS_NAMEATTR_CACHE 0x00000100u
#define DNS_NAMEATTR_ANSWER 0x00000200u
#define DNS_NAMEATTR_NCACHE 0x00000400u
#define DNS_NAMEATTR_CHAINING 0x00000800u
#define DNS_NAMEATTR_CHASE 0x00001000u
#define DNS_NAMEATTR_WILDCARD 0x00002000u  // produced by a wildcard (database find)
#define DNS_NAMEATTR_PREREQUISITE 0x00004000u
#define DNS_NAMEATTR_UPDATE 0x00008000u
#define DNS_NAMEATTR_HASUPDATEREC 0x00010000u

// Options of dns_name_fromtext / fromwire / fromstring.
#define DNS_NAME_DOWNCASE 0x0001u
// Options of dns_name_totext2.
#define DNS_NAME_OMITFINALDOT 0x0001u

using dns_label_t = qel_region_t;

struct dns_name {
  unsigned int magic;
  unsigned char *ndata;
  unsigned int length;
  unsigned int labels;
  unsigned int attributes;
  unsigned char *offsets;  // null: computed on demand
  qel_buffer_t *buffer;    // storage for fromtext/fromwire/copy, or null
  struct {
    dns_name_t *prev;
    dns_name_t *next;
  } link;  // messages: names of a section
  struct {
    dns_rdataset_t *head;
    dns_rdataset_t *tail;
  } list;  // messages: the record sets of the name
};

// The constant names "." and "*" (wildcard label, relative).
extern const dns_name_t *dns_rootname;
extern const dns_name_t *dns_wildcardname;

// Life cycle. offsets: a table of DNS_NAME_MAXLABELS bytes, or null.
void dns_name_init(dns_name_t *name, unsigned char *offsets);
void dns_name_reset(dns_name_t *name);  // empty again, keeps buffer and offsets
void dns_name_invalidate(dns_name_t *name);
bool dns_name_isvalid(const dns_name_t *name);
void dns_name_setbuffer(dns_name_t *name, qel_buffer_t *buffer);
bool dns_name_hasbuffer(const dns_name_t *name);

// Properties.
bool dns_name_isabsolute(const dns_name_t *name);
bool dns_name_iswildcard(const dns_name_t *name);        // first label is "*"
bool dns_name_internalwildcard(const dns_name_t *name);  // a "*" label past the first
unsigned int dns_name_countlabels(const dns_name_t *name);  // root label included
unsigned int dns_name_hash(const dns_name_t *name, bool case_sensitive);
bool dns_name_ishostname(const dns_name_t *name, bool wildcard);
bool dns_name_ismailbox(const dns_name_t *name);

// Comparison. fullcompare: relation, DNSSEC order and the number of common labels.
dns_namereln_t dns_name_fullcompare(const dns_name_t *name1, const dns_name_t *name2, int *orderp,
                                    unsigned int *nlabelsp);
int dns_name_compare(const dns_name_t *name1, const dns_name_t *name2);  // canonical order
bool dns_name_equal(const dns_name_t *name1, const dns_name_t *name2);
bool dns_name_caseequal(const dns_name_t *name1, const dns_name_t *name2);
// Order for record data: label by label from the left, case-insensitive.
int dns_name_rdatacompare(const dns_name_t *name1, const dns_name_t *name2);
bool dns_name_issubdomain(const dns_name_t *name1, const dns_name_t *name2);
bool dns_name_matcheswildcard(const dns_name_t *name, const dns_name_t *wname);

// Labels.
void dns_name_getlabel(const dns_name_t *name, unsigned int n, dns_label_t *label);
// target: `n` labels of source from `first`, sharing source's data.
void dns_name_getlabelsequence(const dns_name_t *source, unsigned int first, unsigned int n,
                               dns_name_t *target);
void dns_name_clone(const dns_name_t *source, dns_name_t *target);
// Split into the first (labels - suffixlabels) labels and the last suffixlabels;
// an output with a buffer gets a copy, otherwise it shares the data.
void dns_name_split(const dns_name_t *name, unsigned int suffixlabels, dns_name_t *prefix,
                    dns_name_t *suffix);
// prefix + suffix (either may be null) into target (null: name's buffer).
// DNS_R_NAMETOOLONG past 255 bytes; QEL_R_NOSPACE when target cannot hold it.
[[nodiscard]] qel_result_t dns_name_concatenate(const dns_name_t *prefix, const dns_name_t *suffix,
                                                dns_name_t *name, qel_buffer_t *target);

// Regions.
void dns_name_fromregion(dns_name_t *name, const qel_region_t *r);
void dns_name_toregion(const dns_name_t *name, qel_region_t *r);

// Text. fromtext reads source's remaining region; origin (or null) completes a
// relative name. Results: DNS_R_EMPTYLABEL, DNS_R_LABELTOOLONG, DNS_R_NAMETOOLONG,
// DNS_R_BADESCAPE, QEL_R_UNEXPECTEDEND (empty text), QEL_R_NOSPACE.
[[nodiscard]] qel_result_t dns_name_fromtext(dns_name_t *name, qel_buffer_t *source,
                                             const dns_name_t *origin, unsigned int options,
                                             qel_buffer_t *target);
[[nodiscard]] qel_result_t dns_name_totext(const dns_name_t *name, bool omit_final_dot,
                                           qel_buffer_t *target);
[[nodiscard]] qel_result_t dns_name_totext2(const dns_name_t *name, unsigned int options,
                                            qel_buffer_t *target);
// Like totext, but "/" is written as "\047" so that the text is a safe file name.
[[nodiscard]] qel_result_t dns_name_tofilenametext(const dns_name_t *name, bool omit_final_dot,
                                                   qel_buffer_t *target);
// NUL-terminated text without the final dot (the root as "."); truncated to size.
void dns_name_format(const dns_name_t *name, char *cp, unsigned int size);
[[nodiscard]] qel_result_t dns_name_print(const dns_name_t *name, std::FILE *stream);
// Per-thread hook run after each name-to-text conversion: it may rewrite the
// text appended to target since used_org.
using dns_name_totextfilter_t = qel_result_t (*)(qel_buffer_t *target, unsigned int used_org,
                                                 bool absolute);
[[nodiscard]] qel_result_t dns_name_settotextfilter(dns_name_totextfilter_t proc);

// A name from a C string: into target's buffer when it has one, else a copy in mctx.
[[nodiscard]] qel_result_t dns_name_fromstring(dns_name_t *target, const char *src,
                                               unsigned int options, qel_mem_t *mctx);
[[nodiscard]] qel_result_t dns_name_fromstring2(dns_name_t *target, const char *src,
                                                const dns_name_t *origin, unsigned int options,
                                                qel_mem_t *mctx);

// Wire form. fromwire reads at source's current offset (and moves it past the
// name), following pointers as dctx allows; towire compresses through cctx.
[[nodiscard]] qel_result_t dns_name_fromwire(dns_name_t *name, qel_buffer_t *source,
                                             dns_decompress_t *dctx, unsigned int options,
                                             qel_buffer_t *target);
[[nodiscard]] qel_result_t dns_name_towire(const dns_name_t *name, dns_compress_t *cctx,
                                           qel_buffer_t *target);

// Copies. dup allocates in mctx (free with dns_name_free); copy writes into
// target (null: dest's buffer), which is cleared first.
[[nodiscard]] qel_result_t dns_name_dup(const dns_name_t *source, qel_mem_t *mctx,
                                        dns_name_t *target);
[[nodiscard]] qel_result_t dns_name_dupwithoffsets(const dns_name_t *source, qel_mem_t *mctx,
                                                   dns_name_t *target);
void dns_name_free(dns_name_t *name, qel_mem_t *mctx);
[[nodiscard]] qel_result_t dns_name_copy(const dns_name_t *source, dns_name_t *dest,
                                         qel_buffer_t *target);
// Lower-case: in place when name == source and target is null.
[[nodiscard]] qel_result_t dns_name_downcase(const dns_name_t *source, dns_name_t *name,
                                             qel_buffer_t *target);

// Release the library's global and per-thread name state (the text filter).
void dns_name_destroy(void);
