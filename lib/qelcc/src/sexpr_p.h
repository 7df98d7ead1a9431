// Inside the control-message library: the value tree and the wire codec.
#pragma once

#include <cstddef>
#include <cstdint>

#include <qel/result.h>
#include <qelcc/types.h>

#define QELCC_MACLEN 16
#define QELCC_ALG_HMACMD5 1
#define QELCC_HEADERLEN (3 + QELCC_MACLEN)  // version, algorithm, MAC length, MAC
#define QELCC_MAXKEY 255
#define QELCC_MAXDEPTH 4  // tables, the message itself included

enum qelcc_valuetype : uint8_t {
  QELCC_TYPE_TEXT = 1,
  QELCC_TYPE_UINT32 = 2,
  QELCC_TYPE_TABLE = 3,
};

struct qelcc_sexpr {
  qelcc_valuetype type = QELCC_TYPE_TABLE;
  char *key = nullptr;            // the entry's name in its table; null for a message
  unsigned int keylen = 0;
  qelcc_sexpr_t *next = nullptr;  // next entry of the same table
  char *text = nullptr;           // QELCC_TYPE_TEXT: NUL-terminated, no NUL inside
  std::size_t textlen = 0;
  uint32_t value = 0;             // QELCC_TYPE_UINT32
  qelcc_sexpr_t *first = nullptr; // QELCC_TYPE_TABLE: entries in the order defined
  qelcc_sexpr_t *last = nullptr;
  bool hasmac = false;            // a message decoded from the wire keeps its signature
  unsigned char mac[QELCC_MACLEN] = {};
};

namespace qelcc_p {

qelcc_sexpr_t *new_table();
// Appends an empty table named key to table; null when memory runs out.
qelcc_sexpr_t *define_table(qelcc_sexpr_t *table, const char *key);
qelcc_sexpr_t *find(qelcc_sexpr_t *table, const char *key, std::size_t keylen);

// The encoded size of a table's entries (without header).
std::size_t table_size(const qelcc_sexpr_t *table);
// Writes the entries; the caller sized the memory with table_size.
unsigned char *write_table(const qelcc_sexpr_t *table, unsigned char *p);
// Decodes the entries of one table from [p, p + len) into table (which must be empty).
// QELCC_R_BADFORMAT for anything but a canonical encoding, QEL_R_NOMEMORY.
qel_result_t read_table(const unsigned char *p, std::size_t len, unsigned int depth,
                        qelcc_sexpr_t *table);

// HMAC-MD5 over the version and algorithm bytes followed by the encoded table.
qel_result_t sign(const qelcc_region_t *secret, const unsigned char head[2],
                  const unsigned char *body, std::size_t bodylen, unsigned char mac[QELCC_MACLEN]);
bool mac_equal(const unsigned char *a, const unsigned char *b);

}  // namespace qelcc_p
