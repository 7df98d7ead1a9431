// Basic types of the DNS library: forward declarations of its objects and the
// small integer types (record type, class, TTL, rcode, opcode) that every
// family header uses.
#pragma once

#include <qel/types.h>

#include <cstdint>

using dns_rdatatype_t = std::uint16_t;
using dns_rdataclass_t = std::uint16_t;
using dns_ttl_t = std::uint32_t;
using dns_rcode_t = std::uint16_t;
using dns_opcode_t = std::uint16_t;
using dns_secalg_t = std::uint8_t;
using dns_trust_t = std::uint16_t;
using dns_messageid_t = std::uint16_t;
using dns_messagetextflag_t = unsigned int;

struct dns_name;
using dns_name_t = struct dns_name;
struct dns_fixedname;
using dns_fixedname_t = struct dns_fixedname;
struct dns_compress;
using dns_compress_t = struct dns_compress;
struct dns_decompress;
using dns_decompress_t = struct dns_decompress;
struct dns_rdata;
using dns_rdata_t = struct dns_rdata;
struct dns_rdatalist;
using dns_rdatalist_t = struct dns_rdatalist;
struct dns_rdataset;
using dns_rdataset_t = struct dns_rdataset;
struct dns_rdatasetmethods;
using dns_rdatasetmethods_t = struct dns_rdatasetmethods;
struct dns_message;
using dns_message_t = struct dns_message;
struct dns_rdatacallbacks;
using dns_rdatacallbacks_t = struct dns_rdatacallbacks;
struct dns_master_style;
using dns_master_style_t = struct dns_master_style;
struct dns_masterrawheader;
using dns_masterrawheader_t = struct dns_masterrawheader;

// Opaque objects of other families (databases, keys, TSIG) that messages and
// record sets carry pointers to.
struct dns_db;
using dns_db_t = struct dns_db;
struct dns_dbnode;
using dns_dbnode_t = struct dns_dbnode;
struct dns_tsigkey;
using dns_tsigkey_t = struct dns_tsigkey;
struct dst_key;
using dst_key_t = struct dst_key;
struct dst_context;
using dst_context_t = struct dst_context;
struct dns_acache;
using dns_acache_t = struct dns_acache;
struct dns_view;
using dns_view_t = struct dns_view;

// Relations of dns_name_fullcompare.
enum dns_namereln_t {
  dns_namereln_none = 0,
  dns_namereln_contains = 1,
  dns_namereln_subdomain = 2,
  dns_namereln_equal = 3,
  dns_namereln_commonancestor = 4,
};

// File formats of master files.
enum dns_masterformat_t {
  dns_masterformat_none = 0,
  dns_masterformat_text = 1,
  dns_masterformat_raw = 2,
};
