// The signed wire form of control messages.
//
//   version (1) | algorithm (1) | MAC length (1) | MAC (16) | table
//   table = entries; entry = key length (1, 1-255) | key | type (1) | value length (4) | value
//
// The MAC covers the version and algorithm bytes and the table, so the decoder verifies a
// message before it parses a byte of it; the table decoder then accepts only the canonical
// encoding (unique keys, exact lengths, no NUL in texts, bounded nesting, nothing left over).
#include <algorithm>
#include <cstring>
#include <new>

#include <qel/assertions.h>
#include <qelcc/cc.h>

#include "sexpr_p.h"

namespace qelcc_p {

namespace {

// Turns a message tree into signed bytes and back, and creates request and reply trees. Encoding
// measures the tree with table_size, writes it behind a gap left for the header, then fills in the
// header and signs. Decoding checks length and header, recomputes the MAC and then lets read_table
// build a tree, which is freed whole on failure. table_size, write_table and read_table have to
// agree on the entry layout, so a change to one needs the same change in the others.
std::size_t value_size(const qelcc_sexpr_t *e) {
  switch (e->type) {
    case QELCC_TYPE_TEXT:
      return e->textlen;
    case QELCC_TYPE_UINT32:
      return 4;
    case QELCC_TYPE_TABLE:
      return table_size(e);
  }
  return 0;
}

unsigned char *put32(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
  return p + 4;
}

uint32_t get32(const unsigned char *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

std::size_t table_size(const qelcc_sexpr_t *table) {
  std::size_t n = 0;
  for (const qelcc_sexpr_t *e = table->first; e != nullptr; e = e->next) {
    // Key length, key, type, value length, value: a number named "_tim" takes 1 + 4 + 1 + 4 + 4 =
    // 14 bytes.
    n += 1 + e->keylen + 1 + 4 + value_size(e);
  }
  return n;
}

unsigned char *write_table(const qelcc_sexpr_t *table, unsigned char *p) {
  for (const qelcc_sexpr_t *e = table->first; e != nullptr; e = e->next) {
    *p++ = static_cast<unsigned char>(e->keylen);
    std::memcpy(p, e->key, e->keylen);
    p += e->keylen;
    *p++ = e->type;
    // For a table this walks the whole subtree again to get the length that has to stand before
    // the entries.
    std::size_t len = value_size(e);
    p = put32(p, static_cast<uint32_t>(len));
    switch (e->type) {
      case QELCC_TYPE_TEXT:
        std::memcpy(p, e->text, len);
        p += len;
        break;
      case QELCC_TYPE_UINT32:
        p = put32(p, e->value);
        break;
      case QELCC_TYPE_TABLE:
        p = write_table(e, p);
        break;
    }
  }
  return p;
}

namespace {

// Appends an entry without looking for its key: the decoder checks uniqueness once per
// table, so a large signed table costs n log n, not n squared.
qelcc_sexpr_t *append(qelcc_sexpr_t *table, const char *key, unsigned int keylen) {
  auto *e = new (std::nothrow) qelcc_sexpr;
  char *k = new (std::nothrow) char[keylen + 1];
  if (e == nullptr || k == nullptr) {
    delete e;
    delete[] k;
    return nullptr;
  }
  // The key on the wire has no terminator, so only keylen bytes are copied and the NUL is added
  // after them.
  std::memcpy(k, key, keylen);
  k[keylen] = '\0';
  e->key = k;
  e->keylen = keylen;
  if (table->last != nullptr) {
    table->last->next = e;
  } else {
    table->first = e;
  }
  table->last = e;
  return e;
}

// Orders by length first and by bytes second, so "b" comes before "aa". The sort needs no
// alphabetical order, only one in which equal keys end up side by side, and memcmp then compares
// keys of the same length.
bool key_less(const qelcc_sexpr_t *a, const qelcc_sexpr_t *b) {
  if (a->keylen != b->keylen) {
    return a->keylen < b->keylen;
  }
  return std::memcmp(a->key, b->key, a->keylen) < 0;
}

// Sorts an array of pointers, so the table itself keeps its wire order. count has to be the number
// of entries in the list, as it sizes the array.
qel_result_t check_unique(qelcc_sexpr_t *table, std::size_t count) {
  if (count < 2) {
    return QEL_R_SUCCESS;
  }
  auto **v = new (std::nothrow) qelcc_sexpr_t *[count];
  if (v == nullptr) {
    return QEL_R_NOMEMORY;
  }
  std::size_t i = 0;
  for (qelcc_sexpr_t *e = table->first; e != nullptr; e = e->next) {
    v[i++] = e;
  }
  std::sort(v, v + count, key_less);
  qel_result_t r = QEL_R_SUCCESS;
  for (i = 1; i < count; i++) {
    // After the sort the left key is never the greater one, so "not less" means the two are equal.
    if (!key_less(v[i - 1], v[i])) {
      r = QELCC_R_BADFORMAT;
      break;
    }
  }
  delete[] v;
  return r;
}

}  // namespace

qel_result_t read_table(const unsigned char *p, std::size_t len, unsigned int depth,
                        qelcc_sexpr_t *table) {
  if (depth > QELCC_MAXDEPTH) {
    return QELCC_R_BADFORMAT;
  }
  const unsigned char *end = p + len;
  std::size_t count = 0;
  while (p < end) {
    std::size_t left = static_cast<std::size_t>(end - p);
    unsigned int keylen = p[0];
    // Runs before the type and length are read, so those reads stay inside the input. The shortest
    // entry, with a one-byte key and an empty value, takes 1 + 1 + 1 + 4 = 7 bytes.
    if (keylen == 0 || left < 1 + keylen + 1 + 4) {
      return QELCC_R_BADFORMAT;
    }
    const char *key = reinterpret_cast<const char *>(p + 1);
    if (std::memchr(key, 0, keylen) != nullptr) {
      return QELCC_R_BADFORMAT;  // a key must be a text
    }
    uint8_t type = p[1 + keylen];
    uint32_t vlen = get32(p + 2 + keylen);
    p += 1 + keylen + 1 + 4;
    // Compares with the bytes left instead of adding vlen to p, because a length such as
    // 0xffffffff could take the pointer out of range.
    if (vlen > static_cast<std::size_t>(end - p)) {
      return QELCC_R_BADFORMAT;
    }
    if (type == QELCC_TYPE_TEXT) {
      if (std::memchr(p, 0, vlen) != nullptr) {
        return QELCC_R_BADFORMAT;
      }
    } else if (type == QELCC_TYPE_UINT32) {
      if (vlen != 4) {
        return QELCC_R_BADFORMAT;
      }
    } else if (type == QELCC_TYPE_TABLE) {
      // The message is depth 1, so a table at depth 4 may hold texts and numbers but no further
      // table. Checking here refuses it before an entry is allocated.
      if (depth + 1 > QELCC_MAXDEPTH) {
        return QELCC_R_BADFORMAT;
      }
    } else {
      return QELCC_R_BADFORMAT;
    }

    // The entry is linked into the table before its value is filled in. When a later step fails,
    // freeing the root message therefore frees this entry too, and the error returns need no
    // cleanup.
    qelcc_sexpr_t *e = append(table, key, keylen);
    if (e == nullptr) {
      return QEL_R_NOMEMORY;
    }
    count++;
    e->type = static_cast<qelcc_valuetype>(type);
    if (type == QELCC_TYPE_TEXT) {
      // A copy with its terminator, so the text can be handed out as a C string.
      e->text = new (std::nothrow) char[vlen + 1];
      if (e->text == nullptr) {
        return QEL_R_NOMEMORY;
      }
      std::memcpy(e->text, p, vlen);
      e->text[vlen] = '\0';
      e->textlen = vlen;
    } else if (type == QELCC_TYPE_UINT32) {
      e->value = get32(p);
    } else {
      qel_result_t r = read_table(p, vlen, depth + 1, e);
      if (r != QEL_R_SUCCESS) {
        return r;
      }
    }
    p += vlen;
  }
  // Covers this table's keys only; each nested table was checked by its own call, so the same key
  // may appear in different tables.
  return check_unique(table, count);
}

bool mac_equal(const unsigned char *a, const unsigned char *b) {
  // Constant time: no early exit that would tell how much of a forged MAC was right.
  volatile unsigned char diff = 0;
  for (int i = 0; i < QELCC_MACLEN; i++) {
    diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
  }
  return diff == 0;
}

}  // namespace qelcc_p

using namespace qelcc_p;

qel_result_t qelcc_cc_towire(qelcc_sexpr_t *msg, qelcc_region_t *target,
                             const qelcc_region_t *secret) {
  REQUIRE(msg != nullptr && msg->type == QELCC_TYPE_TABLE);
  REQUIRE(target != nullptr && target->start != nullptr && target->end >= target->start);
  REQUIRE(secret != nullptr && secret->end >= secret->start);

  std::size_t body = table_size(msg);
  std::size_t room = static_cast<std::size_t>(target->end - target->start);
  if (body > QELCC_MAXMESSAGE - QELCC_HEADERLEN) {
    return QELCC_R_BADFORMAT;  // the peer would not decode it
  }
  // Checked before the first write, so a target that is too small is left as it was.
  if (QELCC_HEADERLEN + body > room) {
    return QEL_R_NOSPACE;
  }
  unsigned char *p = target->start;
  // The body is written first because the MAC is computed over it.
  unsigned char *end = write_table(msg, p + QELCC_HEADERLEN);
  INSIST(end == p + QELCC_HEADERLEN + body);
  p[0] = QELCC_CC_VERSION;
  p[1] = QELCC_ALG_HMACMD5;
  p[2] = QELCC_MACLEN;
  // sign reads p[0] and p[1] as the head, so they have to be set by now. The MAC goes to p + 3,
  // outside the bytes it covers.
  qel_result_t r = sign(secret, p, p + QELCC_HEADERLEN, body, p + 3);
  if (r != QEL_R_SUCCESS) {
    // Wipes the unsigned message from the caller's buffer; target->start has not moved.
    std::memset(p, 0, QELCC_HEADERLEN + body);
    return r;
  }
  target->start = end;
  return QEL_R_SUCCESS;
}

qel_result_t qelcc_cc_fromwire(qelcc_region_t *source, qelcc_sexpr_t **msgp,
                               const qelcc_region_t *secret) {
  REQUIRE(source != nullptr && source->end >= source->start);
  REQUIRE(msgp != nullptr && *msgp == nullptr);
  REQUIRE(secret != nullptr && secret->end >= secret->start);

  const unsigned char *p = source->start;
  std::size_t len = static_cast<std::size_t>(source->end - source->start);
  // The shortest message is a header alone, 3 + 16 = 19 bytes, which decodes to an empty table.
  // The lower bound also covers the header reads below and keeps the subtraction from wrapping.
  if (len > QELCC_MAXMESSAGE || len < QELCC_HEADERLEN) {
    return QELCC_R_BADFORMAT;
  }
  if (p[0] != QELCC_CC_VERSION) {
    return QELCC_R_UNKNOWNVERSION;
  }
  if (p[1] != QELCC_ALG_HMACMD5 || p[2] != QELCC_MACLEN) {
    return QELCC_R_BADFORMAT;
  }
  unsigned char mac[QELCC_MACLEN];
  qel_result_t r = sign(secret, p, p + QELCC_HEADERLEN, len - QELCC_HEADERLEN, mac);
  if (r != QEL_R_SUCCESS) {
    return r;
  }
  if (!mac_equal(mac, p + 3)) {
    return QELCC_R_AUTHFAIL;
  }

  qelcc_sexpr_t *msg = new_table();
  if (msg == nullptr) {
    return QEL_R_NOMEMORY;
  }
  r = read_table(p + QELCC_HEADERLEN, len - QELCC_HEADERLEN, 1, msg);
  if (r != QEL_R_SUCCESS) {
    qelcc_sexpr_free(&msg);
    return r;
  }
  msg->hasmac = true;
  // qelcc_cc_checkdup uses this copy as the key of the message, and refuses a message without it.
  std::memcpy(msg->mac, mac, QELCC_MACLEN);
  // Success consumes the whole region. On an error neither source nor *msgp has changed, so the
  // caller can try the same bytes with another secret.
  source->start = source->end;
  *msgp = msg;
  return QEL_R_SUCCESS;
}

namespace {

qel_result_t new_message(uint32_t now, uint32_t expiry, uint32_t serial, bool reply,
                         qelcc_sexpr_t **msgp) {
  qelcc_sexpr_t *msg = new_table();
  if (msg == nullptr) {
    return QEL_R_NOMEMORY;
  }
  qelcc_sexpr_t *ctrl = define_table(msg, "_ctrl");
  // The chain stops at the first null. The keys are fixed and short and the parents are tables, so
  // running out of memory is the only cause, and the partly built tree is freed below.
  bool ok = ctrl != nullptr && qelcc_cc_defineuint32(ctrl, "_tim", now) != nullptr &&
            qelcc_cc_defineuint32(ctrl, "_exp", expiry) != nullptr &&
            qelcc_cc_defineuint32(ctrl, "_serial", serial) != nullptr &&
            (!reply || qelcc_cc_defineuint32(ctrl, "_reply", 1) != nullptr) &&
            define_table(msg, "_data") != nullptr;
  if (!ok) {
    qelcc_sexpr_free(&msg);
    return QEL_R_NOMEMORY;
  }
  *msgp = msg;
  return QEL_R_SUCCESS;
}

}  // namespace

qel_result_t qelcc_cc_createmessage(uint32_t version, const char *from, const char *to,
                                    uint32_t serial, uint32_t now, uint32_t expiry,
                                    qelcc_sexpr_t **msgp) {
  REQUIRE(msgp != nullptr && *msgp == nullptr);
  (void)from;
  (void)to;
  if (version != QELCC_CC_VERSION) {
    return QELCC_R_UNKNOWNVERSION;
  }
  return new_message(now, expiry, serial, false, msgp);
}

qel_result_t qelcc_cc_createresponse(qelcc_sexpr_t *request, uint32_t now, uint32_t expiry,
                                     qelcc_sexpr_t **replyp) {
  REQUIRE(request != nullptr);
  REQUIRE(replyp != nullptr && *replyp == nullptr);
  qelcc_sexpr_t *ctrl = qelcc_alist_lookup(request, "_ctrl");
  if (ctrl == nullptr) {
    return QEL_R_FAILURE;
  }
  uint32_t serial = 0;
  qel_result_t r = qelcc_cc_lookupuint32(ctrl, "_serial", &serial);
  // A request without "_serial" is answered with serial 0, but one whose "_serial" is not a number
  // is refused with QELCC_R_BADTYPE.
  if (r != QEL_R_SUCCESS && r != QEL_R_NOTFOUND) {
    return r;
  }
  return new_message(now, expiry, serial, true, replyp);
}

// A message without "_ctrl" gives a null section, which the number lookup reports as not found, so
// the answer is false. A "_reply" of 0 also counts as no reply.
bool qelcc_cc_isreply(qelcc_sexpr_t *msg) {
  uint32_t reply = 0;
  return qelcc_cc_lookupuint32(qelcc_alist_lookup(msg, "_ctrl"), "_reply", &reply) ==
             QEL_R_SUCCESS &&
         reply != 0;
}
