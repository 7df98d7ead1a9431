// Structs of the record types that callers take apart or build
// (dns_rdata_tostruct / dns_rdata_fromstruct / dns_rdata_freestruct). Every
// struct starts with the common part and the memory context (null: the struct
// points into the datum).
//
//   dns_rdata_soa_t soa;
//   r = dns_rdata_tostruct(&rdata, &soa, nullptr);
//   ... soa.serial, soa.origin ...
//   dns_rdata_freestruct(&soa);
#pragma once

#include <dns/name.h>
#include <dns/types.h>

#include <netinet/in.h>

#include <cstdint>

// Typed views of record data: each struct holds the fields of one record separately, so callers
// need not parse wire form. The record structs all begin with this common part and then mctx, so
// code can read rdtype before it knows which struct it holds; keep that order. Variable-length
// binary fields are a pointer with its own length and may contain zero bytes. With a null mctx the
// datum's bytes must outlive the struct.
struct dns_rdatacommon_t {
  dns_rdataclass_t rdclass;
  dns_rdatatype_t rdtype;
};

struct dns_rdata_soa_t {
  dns_rdatacommon_t common;
  qel_mem_t *mctx;
  dns_name_t origin;
  dns_name_t contact;
  // Compared in serial arithmetic modulo 2^32, not with a plain less-than: 0 is newer than
  // 4294967295.
  std::uint32_t serial;
  std::uint32_t refresh;
  std::uint32_t retry;
  std::uint32_t expire;
  // Bounds negative caching: the lesser of this and the SOA's own TTL applies.
  std::uint32_t minimum;
};

// NS, CNAME, DNAME, PTR and the other one-name types.
struct dns_rdata_ns_t {
  dns_rdatacommon_t common;
  qel_mem_t *mctx;
  dns_name_t name;
};
struct dns_rdata_cname_t {
  dns_rdatacommon_t common;
  qel_mem_t *mctx;
  dns_name_t cname;
};
struct dns_rdata_dname_t {
  dns_rdatacommon_t common;
  qel_mem_t *mctx;
  dns_name_t dname;
};
struct dns_rdata_ptr_t {
  dns_rdatacommon_t common;
  qel_mem_t *mctx;
  dns_name_t ptr;
};

struct dns_rdata_mx_t {
  dns_rdatacommon_t common;
  qel_mem_t *mctx;
  std::uint16_t pref;
  dns_name_t mx;
};

struct dns_rdata_srv_t {
  dns_rdatacommon_t common;
  qel_mem_t *mctx;
  std::uint16_t priority;
  // Share among targets of equal priority: weights 1 and 3 give about a quarter and three
  // quarters.
  std::uint16_t weight;
  std::uint16_t port;
  dns_name_t target;
};

struct dns_rdata_in_a_t {
  dns_rdatacommon_t common;
  qel_mem_t *mctx;
  struct in_addr in_addr;
};

struct dns_rdata_in_aaaa_t {
  dns_rdatacommon_t common;
  qel_mem_t *mctx;
  struct in6_addr in6_addr;
};

struct dns_rdata_any_tsig_t {
  dns_rdatacommon_t common;
  qel_mem_t *mctx;
  dns_name_t algorithm;
  // Seconds since 1970, 48 bits on the wire, so larger values cannot be encoded.
  std::uint64_t timesigned;
  std::uint16_t fudge;
  std::uint16_t siglen;
  unsigned char *signature;
  std::uint16_t originalid;
  std::uint16_t error;
  std::uint16_t otherlen;
  unsigned char *other;
};
using dns_rdata_tsig_t = dns_rdata_any_tsig_t;

struct dns_rdata_tkey_t {
  dns_rdatacommon_t common;
  qel_mem_t *mctx;
  dns_name_t algorithm;
  std::uint32_t inception;
  std::uint32_t expire;
  std::uint16_t mode;
  std::uint16_t error;
  std::uint16_t keylen;
  unsigned char *key;
  std::uint16_t otherlen;
  unsigned char *other;
};

// RRSIG and SIG.
struct dns_rdata_rrsig_t {
  dns_rdatacommon_t common;
  qel_mem_t *mctx;
  dns_rdatatype_t covered;
  dns_secalg_t algorithm;
  // Leaves out the root and a leading asterisk: *.example.com counts 2, which is how a wildcard
  // expansion is recognised.
  std::uint8_t labels;
  std::uint32_t originalttl;
  std::uint32_t timeexpire;
  std::uint32_t timesigned;
  std::uint16_t keyid;
  dns_name_t signer;
  std::uint16_t siglen;
  unsigned char *signature;
};
using dns_rdata_sig_t = dns_rdata_rrsig_t;

// DNSKEY, CDNSKEY and KEY.
struct dns_rdata_keydata_t {
  // One struct serves several types, so only rdtype here tells them apart.
  dns_rdatacommon_t common;
  qel_mem_t *mctx;
  std::uint16_t flags;
  std::uint8_t protocol;
  dns_secalg_t algorithm;
  std::uint16_t datalen;
  unsigned char *data;
};
using dns_rdata_dnskey_t = dns_rdata_keydata_t;
using dns_rdata_key_t = dns_rdata_keydata_t;
using dns_rdata_cdnskey_t = dns_rdata_keydata_t;

// DS, CDS and DLV.
struct dns_rdata_ds_t {
  dns_rdatacommon_t common;
  qel_mem_t *mctx;
  std::uint16_t key_tag;
  dns_secalg_t algorithm;
  std::uint8_t digest_type;
  std::uint16_t length;
  unsigned char *digest;
};
using dns_rdata_cds_t = dns_rdata_ds_t;
using dns_rdata_dlv_t = dns_rdata_ds_t;

struct dns_rdata_nsec_t {
  dns_rdatacommon_t common;
  qel_mem_t *mctx;
  dns_name_t next;
  std::uint16_t len;
  // Window blocks, not a flat bitmap: types A (1) and MX (15) give 00 02 40 01, that is window 0,
  // two octets, bits 1 and 15.
  unsigned char *typebits;
};

struct dns_rdata_nsec3_t {
  dns_rdatacommon_t common;
  qel_mem_t *mctx;
  std::uint8_t hash;
  std::uint8_t flags;
  // Additional rounds: 0 still hashes the name once.
  std::uint16_t iterations;
  std::uint8_t salt_length;
  unsigned char *salt;
  std::uint8_t next_length;
  // The raw hash, not its base32 text and not a name; 20 bytes for SHA-1.
  unsigned char *next;
  std::uint16_t len;
  unsigned char *typebits;
};

struct dns_rdata_nsec3param_t {
  dns_rdatacommon_t common;
  qel_mem_t *mctx;
  std::uint8_t hash;
  std::uint8_t flags;
  std::uint16_t iterations;
  std::uint8_t salt_length;
  unsigned char *salt;
};

// NSEC3 flags.
#define DNS_NSEC3FLAG_OPTOUT 0x01u
