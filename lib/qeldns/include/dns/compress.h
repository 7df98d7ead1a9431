// Name compression for rendering (dns_compress_t) and the rules for following
// pointers when parsing (dns_decompress_t).
//
// The compression context remembers, in a fixed table, where each name suffix
// was written; dns_name_towire looks suffixes up there and never rescans the
// message. The first hints of a message are kept as a short list, so that a
// small answer neither clears nor probes the table. The table is bounded;
// past its size names are still written, only uncompressed.
// dns_compress_rollback forgets the suffixes written at or after an offset (a
// record set that did not fit).
//
//   dns_compress_t cctx;
//   dns_compress_init(&cctx, -1, mctx);
//   dns_compress_setsensitive(&cctx, true);
//   ... dns_message_renderbegin(msg, &cctx, &buf) ...
//   dns_compress_invalidate(&cctx);
#pragma once

#include <dns/types.h>
#include <qel/magic.h>
#include <qel/result.h>

#include <cstdint>

#define DNS_COMPRESS_NONE 0x00u
#define DNS_COMPRESS_GLOBAL14 0x01u
#define DNS_COMPRESS_ALL 0x01u

#define DNS_COMPRESS_TABLESIZE 1024u   // slots (power of two)
#define DNS_COMPRESS_MAXENTRIES 768u   // hints kept per message
#define DNS_COMPRESS_LISTSIZE 16u      // hints kept as a list before the table is used

#define DNS_COMPRESS_MAGIC QEL_MAGIC('C', 'C', 'T', 'X')
#define DNS_DECOMPRESS_MAGIC QEL_MAGIC('D', 'C', 'T', 'X')

struct dns_compress {
  unsigned int magic;
  unsigned int allowed;
  int edns;
  bool sensitive;
  qel_mem_t *mctx;
  unsigned int count;
  bool hashed;  // the hints are in the table; else offset[0..count) and hash[0..count) in order
  // In the list, the length of the name written whole at the first hint (the
  // question, whose owner most answers repeat), or 0; first: its offset + 1.
  unsigned int firstlength;
  unsigned int first;
  // The first name's hints, not hashed yet: most answers write no other name
  // that could share its suffixes, or only itself again, and a name that
  // looks is compared with it directly. While pending, they count as the
  // list's first hints, ahead of those in offset[0..count).
  unsigned int pending;
  std::uint16_t offset[DNS_COMPRESS_TABLESIZE];  // offset + 1; 0 = empty slot
  std::uint32_t hash[DNS_COMPRESS_TABLESIZE];
};

enum dns_decompresstype_t {
  DNS_DECOMPRESS_ANY = 0,     // pointers anywhere (no checks by type)
  DNS_DECOMPRESS_STRICT = 1,  // pointers only where the record type allows them
  DNS_DECOMPRESS_NONE = 2,    // no pointers at all
};

struct dns_decompress {
  unsigned int magic;
  unsigned int allowed;
  int edns;
  dns_decompresstype_t type;
};

[[nodiscard]] qel_result_t dns_compress_init(dns_compress_t *cctx, int edns, qel_mem_t *mctx);
void dns_compress_invalidate(dns_compress_t *cctx);
void dns_compress_setmethods(dns_compress_t *cctx, unsigned int allowed);
unsigned int dns_compress_getmethods(const dns_compress_t *cctx);
void dns_compress_setsensitive(dns_compress_t *cctx, bool sensitive);
bool dns_compress_getsensitive(const dns_compress_t *cctx);
int dns_compress_getedns(const dns_compress_t *cctx);
// Forget every suffix written at or after offset.
void dns_compress_rollback(dns_compress_t *cctx, unsigned int offset);

// The renderer's side (used by dns_name_towire). findglobal: the longest
// suffix of name (at least one label, not the root) already in msg, its label
// index in name and its offset. add: remember the suffixes of name's first
// `labels` labels, written at `offset` in msg.
bool dns_compress_findglobal(dns_compress_t *cctx, const dns_name_t *name,
                             const unsigned char *msg, unsigned int *labelp,
                             unsigned int *offsetp);
void dns_compress_add(dns_compress_t *cctx, const dns_name_t *name, const unsigned char *msg,
                      unsigned int labels, unsigned int offset);

void dns_decompress_init(dns_decompress_t *dctx, int edns, dns_decompresstype_t type);
void dns_decompress_invalidate(dns_decompress_t *dctx);
void dns_decompress_setmethods(dns_decompress_t *dctx, unsigned int allowed);
unsigned int dns_decompress_getmethods(const dns_decompress_t *dctx);
int dns_decompress_edns(const dns_decompress_t *dctx);
dns_decompresstype_t dns_decompress_type(const dns_decompress_t *dctx);
