// DNSSEC record-set signatures (RFC 4034, RFC 6840): making and checking
// RRSIGs, keys from DNSKEY data, and the key lists of the signing tools.
//
//   dns_rdata_t sig = DNS_RDATA_INIT;
//   unsigned char buf[2048]; qel_buffer_t b; qel_buffer_init(&b, buf, sizeof(buf));
//   r = dns_dnssec_sign(owner, &set, key, &inception, &expire, mctx, &b, &sig);
//   r = dns_dnssec_verify(owner, &set, key, false, mctx, &sig);
#pragma once

#include <dns/diff.h>
#include <dns/dnsseckey.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/types.h>
#include <dst/dst.h>
#include <qel/buffer.h>
#include <qel/stdtime.h>

#include <cstdint>

#define DNS_MAXZONEKEYS 32
// Room for the largest RRSIG we make (a 4096-bit RSA signature).
#define DNS_DNSSEC_SIGBUFFERSIZE 2048

// The key of DNSKEY/KEY data owned by `name`.
[[nodiscard]] qel_result_t dns_dnssec_keyfromrdata(const dns_name_t *name, const dns_rdata_t *rdata,
                                                   qel_mem_t *mctx, dst_key_t **key);

// Signs the set: an RRSIG datum in `buffer`, bound to sigrdata. The labels
// field leaves out a leading "*". QEL_R_NOSPACE when the buffer is too small.
[[nodiscard]] qel_result_t dns_dnssec_sign(const dns_name_t *name, dns_rdataset_t *set, dst_key_t *key,
                                           qel_stdtime_t *inception, qel_stdtime_t *expire, qel_mem_t *mctx,
                                           qel_buffer_t *buffer, dns_rdata_t *sigrdata);
// Checks an RRSIG over the set with the key: success, DNS_R_SIGEXPIRED,
// DNS_R_SIGFUTURE (serial arithmetic on the times unless ignoretime),
// DNS_R_SIGINVALID (signer, tag, algorithm, type or labels do not fit),
// DST_R_VERIFYFAILURE. A signature from a wildcard counts as success.
[[nodiscard]] qel_result_t dns_dnssec_verify(const dns_name_t *name, dns_rdataset_t *set, dst_key_t *key,
                                             bool ignoretime, qel_mem_t *mctx, dns_rdata_t *sigrdata);
// As verify; `wild` (when given) receives the wildcard name that was expanded.
[[nodiscard]] qel_result_t dns_dnssec_verify2(const dns_name_t *name, dns_rdataset_t *set, dst_key_t *key,
                                              bool ignoretime, qel_mem_t *mctx, dns_rdata_t *sigrdata,
                                              dns_name_t *wild);
// As verify2, with a limit on the RSA public exponent (bits, 0: none) and
// DNS_R_FROMWILDCARD for a good signature made at a wildcard.
[[nodiscard]] qel_result_t dns_dnssec_verify3(const dns_name_t *name, dns_rdataset_t *set, dst_key_t *key,
                                              bool ignoretime, unsigned int maxbits, qel_mem_t *mctx,
                                              dns_rdata_t *sigrdata, dns_name_t *wild);

// Does the DNSKEY `rdata` belong to the DNSKEY set and sign it?
bool dns_dnssec_selfsigns(dns_rdata_t *rdata, const dns_name_t *name, dns_rdataset_t *rdataset,
                          dns_rdataset_t *sigrdataset, bool ignoretime, qel_mem_t *mctx);
// Does the DNSKEY `rdata` sign the set?
bool dns_dnssec_signs(dns_rdata_t *rdata, const dns_name_t *name, dns_rdataset_t *rdataset,
                      dns_rdataset_t *sigrdataset, bool ignoretime, qel_mem_t *mctx);

// A key without timing metadata is active; otherwise Activate <= now and
// neither Revoke nor Inactive <= now.
bool dns_dnssec_keyactive(dst_key_t *key, qel_stdtime_t now);

// SIG(0) (RFC 2931) of a whole message: the signature covers the SIG
// datum's fields, then, for a response, the full request as received
// (with its own SIG(0)), then the message without its SIG(0). Validity is
// now-300 s to now+300 s. The message layer calls these through
// dns_message_setsig0key and rechecksig.
// `data` is the message as sent (header with ARCOUNT not counting the SIG);
// `sigrdata` receives the SIG datum in `buffer`.
[[nodiscard]] qel_result_t dns_dnssec_signwire(const qel_region_t *data, const qel_region_t *request,
                                               dst_key_t *key, qel_stdtime_t now, qel_mem_t *mctx,
                                               qel_buffer_t *buffer, dns_rdata_t *sigrdata);
// `data` is the received message up to the SIG(0) with ARCOUNT lowered.
// DNS_R_SIGEXPIRED / DNS_R_SIGFUTURE, DNS_R_SIGINVALID (signer, tag or
// algorithm not the key's), DST_R_VERIFYFAILURE.
[[nodiscard]] qel_result_t dns_dnssec_verifywire(const qel_region_t *data, const qel_region_t *request,
                                                 const dns_rdata_t *sigrdata, dst_key_t *key, qel_stdtime_t now,
                                                 qel_mem_t *mctx);

// SIG(0) of messages (the message layer calls them): sign the rendered message
// with msg->sig0key; check a parsed message's SIG(0) with `key`.
[[nodiscard]] qel_result_t dns_dnssec_signmessage(dns_message_t *msg);
[[nodiscard]] qel_result_t dns_dnssec_verifymessage(qel_buffer_t *source, dns_message_t *msg, dst_key_t *key);
// How a request's SIG(0) key is found (the signer's KEY in the view's zone):
// set by the owner of the views; without it only msg->sig0key is tried.
using dns_dnssec_sig0keyfinder_t = qel_result_t (*)(dns_view_t *view, const dns_name_t *signer, unsigned int alg,
                                                    dns_keytag_t tag, qel_mem_t *mctx, dst_key_t **key);
void dns_dnssec_setsig0keyfinder(dns_dnssec_sig0keyfinder_t func);

// --- key lists of the signing tools ---

// One entry per DNSKEY of the set not yet in the list, with the private part
// from the directory when it is there; otherwise, with `publickey` (or
// `savekeys`), a public-only entry that never signs.
[[nodiscard]] qel_result_t dns_dnssec_keylistfromrdataset(const dns_name_t *origin, const char *directory,
                                                          qel_mem_t *mctx, dns_rdataset_t *keyset,
                                                          dns_rdataset_t *keysigs, dns_rdataset_t *soasigs,
                                                          bool savekeys, bool publickey, dns_dnsseckeylist_t *keylist);
// Merges `newkeys` (emptied) into `keys`: DNSKEY add tuples (TTL `ttl`) for
// keys due for publication, delete tuples for keys past Delete (moved to
// `removed` when given), the old record replaced for newly revoked keys.
// Each change is reported through the printf-style `report` (may be null).
[[nodiscard]] qel_result_t dns_dnssec_updatekeys(dns_dnsseckeylist_t *keys, dns_dnsseckeylist_t *newkeys,
                                                 dns_dnsseckeylist_t *removed, const dns_name_t *origin,
                                                 dns_ttl_t ttl, dns_diff_t *diff, bool allzsk, qel_mem_t *mctx,
                                                 void (*report)(const char *, ...));
