// Name compression for rendering (dns_compress_t) and the rules for following
// pointers when parsing (dns_decompress_t).
//
// The compression context remembers where each name suffix was written;
// dns_name_towire looks suffixes up there and never rescans the message. The
// first few names of a message wait unhashed: a name that looks for a suffix
// is compared with each of them label by label from the root, so that a small
// answer neither hashes its names nor clears or probes the table. Past them
// the hints go into a hashed table, which is bounded; past its size names are
// still written, only uncompressed.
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
#define DNS_COMPRESS_LISTSIZE 16u      // hints kept unhashed before the table is used
#define DNS_COMPRESS_NAMES 4u          // names whose hints are kept unhashed

#define DNS_COMPRESS_MAGIC QEL_MAGIC('C', 'C', 'T', 'X')
#define DNS_DECOMPRESS_MAGIC QEL_MAGIC('D', 'C', 'T', 'X')

struct dns_compress {
  unsigned int magic;
  unsigned int allowed;
  int edns;
  bool sensitive;
  qel_mem_t *mctx;
  unsigned int count;  // hints kept, those of the unhashed names included
  bool hashed;         // the hints are in the table; else those of names[0..nnames)
  // Names written before, in order, whose hints (the suffixes from each of
  // their first `hints` labels, at offset `at`) are not hashed yet; length:
  // the name's length where it was written whole there (the question, whose
  // owner most answers repeat, is then found by one compare), else 0.
  unsigned int nnames;
  struct {
    std::uint16_t at;
    std::uint16_t length;
    unsigned int hints;
  } names[DNS_COMPRESS_NAMES];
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
