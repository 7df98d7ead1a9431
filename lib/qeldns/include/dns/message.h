// DNS messages: parsing through a bounds-checked reader, sections of names
// with record sets, rendering with compression, EDNS (OPT), and the call
// points where the key library signs and verifies (TSIG, SIG(0)).
//
//   dns_message_t *msg = nullptr;
//   dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg);
//   r = dns_message_parse(msg, &buf, 0);          // FORMERR via dns_result_torcode on failure
//   r = dns_message_reply(msg, true);
//   dns_compress_init(&cctx, -1, mctx);
//   dns_message_renderbegin(msg, &cctx, &out);
//   dns_message_rendersection(msg, DNS_SECTION_QUESTION, 0); ...
//   dns_message_renderend(msg);
//   dns_message_destroy(&msg);
//
// A message lends temporaries (names, sets, lists, data) from pools that it
// keeps across dns_message_reset, so a reused message allocates nothing in
// steady state; everything lent is freed with the message.
#pragma once

#include <dns/compress.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/types.h>
#include <qel/buffer.h>
#include <qel/list.h>
#include <qel/magic.h>

#include <cstdint>

#define DNS_MESSAGE_MAGIC QEL_MAGIC('M', 'S', 'G', '@')
#define DNS_MESSAGE_VALID(m) QEL_MAGIC_VALID(m, DNS_MESSAGE_MAGIC)
#define DNS_MESSAGE_HEADERLEN 12

// Header flags (the flags field holds these bits only; opcode and rcode apart).
#define DNS_MESSAGEFLAG_QR 0x8000u
#define DNS_MESSAGEFLAG_AA 0x0400u
#define DNS_MESSAGEFLAG_TC 0x0200u
#define DNS_MESSAGEFLAG_RD 0x0100u
#define DNS_MESSAGEFLAG_RA 0x0080u
#define DNS_MESSAGEFLAG_Z 0x0040u
#define DNS_MESSAGEFLAG_AD 0x0020u
#define DNS_MESSAGEFLAG_CD 0x0010u
#define DNS_MESSAGE_FLAG_MASK 0x87f0u
#define DNS_MESSAGE_OPCODE_MASK 0x7800u
#define DNS_MESSAGE_OPCODE_SHIFT 11
#define DNS_MESSAGE_RCODE_MASK 0x000fu

// EDNS.
#define DNS_MESSAGEEXTFLAG_DO 0x8000u
#define DNS_OPT_NSID 3
#define DNS_OPT_COOKIE 10

// Sections and pseudo-sections.
using dns_section_t = int;
#define DNS_SECTION_ANY (-1)
#define DNS_SECTION_QUESTION 0
#define DNS_SECTION_ANSWER 1
#define DNS_SECTION_AUTHORITY 2
#define DNS_SECTION_ADDITIONAL 3
#define DNS_SECTION_MAX 4
#define DNS_SECTION_ZONE DNS_SECTION_QUESTION
#define DNS_SECTION_PREREQUISITE DNS_SECTION_ANSWER
#define DNS_SECTION_UPDATE DNS_SECTION_AUTHORITY
using dns_pseudosection_t = int;
#define DNS_PSEUDOSECTION_OPT 0
#define DNS_PSEUDOSECTION_TSIG 1
#define DNS_PSEUDOSECTION_SIG0 2
#define DNS_PSEUDOSECTION_MAX 3

// Intents.
#define DNS_MESSAGE_INTENTUNKNOWN 0
#define DNS_MESSAGE_INTENTPARSE 1
#define DNS_MESSAGE_INTENTRENDER 2

// Parse options.
#define DNS_MESSAGEPARSE_PRESERVEORDER 0x0001u  // sets only from consecutive records of one TTL
#define DNS_MESSAGEPARSE_BESTEFFORT 0x0002u     // skip bad records, DNS_R_RECOVERABLE
#define DNS_MESSAGEPARSE_CLONEBUFFER 0x0004u    // (the raw message is copied unless KEEPSOURCE)
#define DNS_MESSAGEPARSE_IGNORETRUNCATION 0x0008u  // TC set and short: keep what parsed
// The source stays as it is until the message is reset or destroyed: the raw
// message (dns_message_getrawmessage) is its region, not a copy.
#define DNS_MESSAGEPARSE_KEEPSOURCE 0x0010u

// Render options.
#define DNS_MESSAGERENDER_ORDERED 0x0001u
#define DNS_MESSAGERENDER_PARTIAL 0x0002u      // the first set that does not fit ends the section
#define DNS_MESSAGERENDER_OMITDNSSEC 0x0004u
#define DNS_MESSAGERENDER_PREFER_A 0x0008u
#define DNS_MESSAGERENDER_PREFER_AAAA 0x0010u
#define DNS_MESSAGERENDER_FILTER_AAAA 0x0020u

// Text flags of dns_message_sectiontotext and friends.
#define DNS_MESSAGETEXTFLAG_NOCOMMENTS 0x0001u
#define DNS_MESSAGETEXTFLAG_NOHEADERS 0x0002u
#define DNS_MESSAGETEXTFLAG_ONESOA 0x0004u
#define DNS_MESSAGETEXTFLAG_OMITSOA 0x0008u

struct dns_namelist_t {
  dns_name_t *head;
  dns_name_t *tail;
};

struct dns_ednsopt_t {
  std::uint16_t code;
  std::uint16_t length;
  unsigned char *value;
};

struct dns_msgpool;  // the message's pools (private)

struct dns_message {
  unsigned int magic;
  dns_messageid_t id;
  unsigned int flags;
  dns_rcode_t rcode;
  dns_opcode_t opcode;
  dns_rdataclass_t rdclass;  // 0 when it cannot be determined
  unsigned int counts[DNS_SECTION_MAX];
  dns_namelist_t sections[DNS_SECTION_MAX];
  dns_name_t *cursors[DNS_SECTION_MAX];
  dns_rdataset_t *opt;
  dns_rdataset_t *sig0;
  dns_rdataset_t *tsig;
  int from_to_wire;
  bool header_ok;
  bool question_ok;
  bool tcp_continuation;  // a TSIG stream message that may be unsigned
  bool verified_sig;
  bool verify_attempted;
  unsigned int opt_reserved;
  unsigned int sig_reserved;
  unsigned int reserved;  // room kept at the end of the buffer for OPT and signatures
  qel_buffer_t *buffer;   // render target
  dns_compress_t *cctx;
  qel_mem_t *mctx;
  qel_region_t saved;     // the received message (a copy owned by the message)
  qel_region_t query;     // the request this message answers (for TSIG)
  dns_rdatasetorderfunc_t order;
  const void *order_arg;
  // Signatures.
  dns_name_t *tsigname;
  dns_name_t *sig0name;
  dns_tsigkey_t *tsigkey;
  dst_context_t *tsigctx;
  int sigstart;           // offset of the TSIG or SIG(0) record in saved, -1 none
  int timeadjust;
  dst_key_t *sig0key;
  dns_rcode_t tsigstatus;
  dns_rcode_t querytsigstatus;
  dns_rcode_t sig0status;
  dns_rdataset_t *querytsig;  // the MAC of the request (chains a stream)
  dns_view_t *view;           // the view verification last ran for
  dns_msgpool *pool;
};

[[nodiscard]] qel_result_t dns_message_create(qel_mem_t *mctx, unsigned int intent,
                                              dns_message_t **msgp);
void dns_message_destroy(dns_message_t **msgp);
void dns_message_reset(dns_message_t *msg, unsigned int intent);

// The header of a message without parsing; QEL_R_UNEXPECTEDEND below 12 bytes.
[[nodiscard]] qel_result_t dns_message_peekheader(qel_buffer_t *source, dns_messageid_t *idp,
                                                  unsigned int *flagsp);
// Parse source's remaining region; afterwards source's current offset marks
// the end of the message.
[[nodiscard]] qel_result_t dns_message_parse(dns_message_t *msg, qel_buffer_t *source,
                                             unsigned int options);
qel_region_t *dns_message_getrawmessage(dns_message_t *msg);

// Turn a parsed request into its response (same id and opcode, QR set, RD and
// CD kept); the question (zone) section stays when want_question_section.
[[nodiscard]] qel_result_t dns_message_reply(dns_message_t *msg, bool want_question_section);

// Sections.
[[nodiscard]] qel_result_t dns_message_firstname(dns_message_t *msg, dns_section_t section);
[[nodiscard]] qel_result_t dns_message_nextname(dns_message_t *msg, dns_section_t section);
void dns_message_currentname(dns_message_t *msg, dns_section_t section, dns_name_t **name);
// success, DNS_R_NXDOMAIN (no such name) or DNS_R_NXRRSET (no such set).
[[nodiscard]] qel_result_t dns_message_findname(dns_message_t *msg, dns_section_t section,
                                                const dns_name_t *target, dns_rdatatype_t type,
                                                dns_rdatatype_t covers, dns_name_t **foundname,
                                                dns_rdataset_t **rdataset);
// success or QEL_R_NOTFOUND.
[[nodiscard]] qel_result_t dns_message_findtype(const dns_name_t *name, dns_rdatatype_t type,
                                                dns_rdatatype_t covers, dns_rdataset_t **rdataset);
void dns_message_addname(dns_message_t *msg, dns_name_t *name, dns_section_t section);
// Appends a record set to a message name's sets (the name's `list`).
inline void dns_message_appendset(dns_name_t *name, dns_rdataset_t *set) {
  qel_list_append(name->list, set, &dns_rdataset_t::link);
}
void dns_message_removename(dns_message_t *msg, dns_name_t *name, dns_section_t section);

// Temporaries lent by the message.
[[nodiscard]] qel_result_t dns_message_gettempname(dns_message_t *msg, dns_name_t **item);
void dns_message_puttempname(dns_message_t *msg, dns_name_t **item);
[[nodiscard]] qel_result_t dns_message_gettemprdata(dns_message_t *msg, dns_rdata_t **item);
void dns_message_puttemprdata(dns_message_t *msg, dns_rdata_t **item);
[[nodiscard]] qel_result_t dns_message_gettemprdataset(dns_message_t *msg, dns_rdataset_t **item);
void dns_message_puttemprdataset(dns_message_t *msg, dns_rdataset_t **item);
[[nodiscard]] qel_result_t dns_message_gettemprdatalist(dns_message_t *msg,
                                                        dns_rdatalist_t **item);
void dns_message_puttemprdatalist(dns_message_t *msg, dns_rdatalist_t **item);
// The message frees the buffer (qel_buffer_free) at reset and destroy.
void dns_message_takebuffer(dns_message_t *msg, qel_buffer_t **buffer);
// Address sets are rendered ordered by order(rdata, arg), lowest first, stably.
void dns_message_setsortorder(dns_message_t *msg, dns_rdatasetorderfunc_t order,
                              const void *order_arg);

// EDNS. The OPT set: class = UDP size, TTL = extended rcode (bits 24-31),
// version (16-23) and flags (DO 0x8000).
dns_rdataset_t *dns_message_getopt(dns_message_t *msg);
// Attach (the message owns it); its room is reserved at once, written at renderend.
[[nodiscard]] qel_result_t dns_message_setopt(dns_message_t *msg, dns_rdataset_t *opt);
[[nodiscard]] qel_result_t dns_message_buildopt(dns_message_t *msg, dns_rdataset_t **opt,
                                                unsigned int version, std::uint16_t udpsize,
                                                unsigned int flags, dns_ednsopt_t *ednsopts,
                                                std::size_t count);

// Rendering.
[[nodiscard]] qel_result_t dns_message_renderbegin(dns_message_t *msg, dns_compress_t *cctx,
                                                   qel_buffer_t *buffer);
// QEL_R_NOSPACE when a set did not fit (sets are never cut); TC is the caller's.
[[nodiscard]] qel_result_t dns_message_rendersection(dns_message_t *msg, dns_section_t section,
                                                     unsigned int options);
// OPT and the signature, then the header; the message is in the buffer's used part.
[[nodiscard]] qel_result_t dns_message_renderend(dns_message_t *msg);
// Make a rendered message renderable again (same id).
void dns_message_renderreset(dns_message_t *msg);
// Grow or shrink the reserved room (the signature hooks use it).
[[nodiscard]] qel_result_t dns_message_renderreserve(dns_message_t *msg, unsigned int space);
void dns_message_renderrelease(dns_message_t *msg, unsigned int space);

// TSIG and SIG(0).
dns_rdataset_t *dns_message_gettsig(dns_message_t *msg, const dns_name_t **owner);
dns_rdataset_t *dns_message_getsig0(dns_message_t *msg, const dns_name_t **owner);
[[nodiscard]] qel_result_t dns_message_settsigkey(dns_message_t *msg, dns_tsigkey_t *key);
dns_tsigkey_t *dns_message_gettsigkey(dns_message_t *msg);
[[nodiscard]] qel_result_t dns_message_setquerytsig(dns_message_t *msg, qel_buffer_t *querytsig);
[[nodiscard]] qel_result_t dns_message_getquerytsig(dns_message_t *msg, qel_mem_t *mctx,
                                                    qel_buffer_t **querytsig);
[[nodiscard]] qel_result_t dns_message_setsig0key(dns_message_t *msg, dst_key_t *key);
dst_key_t *dns_message_getsig0key(dns_message_t *msg);
bool dns_message_hassig0key(const dns_message_t *msg);
// Verify (again) against a view's key rings (null for none); reset forgets
// the outcome.
[[nodiscard]] qel_result_t dns_message_checksig(dns_message_t *msg, dns_view_t *view);
[[nodiscard]] qel_result_t dns_message_rechecksig(dns_message_t *msg, dns_view_t *view);
void dns_message_resetsig(dns_message_t *msg);
// success (signer set), QEL_R_NOTFOUND (unsigned), DNS_R_NOTAUTHORITATIVE, or a failure.
[[nodiscard]] qel_result_t dns_message_signer(dns_message_t *msg, dns_name_t *signer);
bool dns_message_gettimeadjust(dns_message_t *msg, int *adjust);
void dns_message_settimeadjust(dns_message_t *msg, int timeadjust);

// Text (styles from dns/masterdump.h). QEL_R_NOSPACE: grow the buffer and call again.
[[nodiscard]] qel_result_t dns_message_totext(dns_message_t *msg, const dns_master_style_t *style,
                                              dns_messagetextflag_t flags, qel_buffer_t *target);
[[nodiscard]] qel_result_t dns_message_sectiontotext(dns_message_t *msg, dns_section_t section,
                                                     const dns_master_style_t *style,
                                                     dns_messagetextflag_t flags,
                                                     qel_buffer_t *target);
[[nodiscard]] qel_result_t dns_message_pseudosectiontotext(dns_message_t *msg,
                                                           dns_pseudosection_t section,
                                                           const dns_master_style_t *style,
                                                           dns_messagetextflag_t flags,
                                                           qel_buffer_t *target);
