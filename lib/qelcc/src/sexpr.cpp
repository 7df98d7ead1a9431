// The value tree of control messages and the field access on it.
#include <cstring>
#include <new>

#include <qel/assertions.h>
#include <qelcc/cc.h>

#include "sexpr_p.h"

namespace qelcc_p {

// Builds, searches and frees the tree in which a table owns a linked list of named entries. The
// define functions go through entry, which reuses an entry of the same name or appends one, and
// clear_value drops the old contents before the new type is set. Lookups scan the list with find;
// a text they return is the tree's own memory and ends when its entry is redefined or freed.
qelcc_sexpr_t *new_table() {
  return new (std::nothrow) qelcc_sexpr;
}

qelcc_sexpr_t *find(qelcc_sexpr_t *table, const char *key, std::size_t keylen) {
  for (qelcc_sexpr_t *e = table->first; e != nullptr; e = e->next) {
    if (e->keylen == keylen && std::memcmp(e->key, key, keylen) == 0) {
      return e;
    }
  }
  return nullptr;
}

namespace {

// Drops the value only: key and next stay, so a redefined entry keeps its name and its place in
// the table.
void clear_value(qelcc_sexpr_t *e) {
  for (qelcc_sexpr_t *c = e->first; c != nullptr;) {
    qelcc_sexpr_t *next = c->next;
    qelcc_sexpr_free(&c);
    c = next;
  }
  e->first = e->last = nullptr;
  delete[] e->text;
  e->text = nullptr;
  e->textlen = 0;
  e->value = 0;
}

// The entry named key, created at the end of the table when absent; null when the key is
// unusable or memory runs out.
qelcc_sexpr_t *entry(qelcc_sexpr_t *table, const char *key) {
  if (table == nullptr || table->type != QELCC_TYPE_TABLE || key == nullptr) {
    return nullptr;
  }
  std::size_t keylen = std::strlen(key);
  if (keylen == 0 || keylen > QELCC_MAXKEY) {
    return nullptr;
  }
  qelcc_sexpr_t *e = find(table, key, keylen);
  if (e != nullptr) {
    return e;
  }
  e = new (std::nothrow) qelcc_sexpr;
  char *k = new (std::nothrow) char[keylen + 1];
  // Either allocation can fail alone. Deleting a null pointer does nothing, so one branch covers
  // both cases.
  if (e == nullptr || k == nullptr) {
    delete e;
    delete[] k;
    return nullptr;
  }
  std::memcpy(k, key, keylen + 1);
  e->key = k;
  e->keylen = static_cast<unsigned int>(keylen);
  // A new entry is a valid number 0 until the caller sets its real type and value.
  e->type = QELCC_TYPE_UINT32;
  if (table->last != nullptr) {
    table->last->next = e;
  } else {
    table->first = e;
  }
  table->last = e;
  return e;
}

}  // namespace

qelcc_sexpr_t *define_table(qelcc_sexpr_t *table, const char *key) {
  qelcc_sexpr_t *e = entry(table, key);
  if (e != nullptr) {
    clear_value(e);
    e->type = QELCC_TYPE_TABLE;
  }
  return e;
}

}  // namespace qelcc_p

using namespace qelcc_p;

void qelcc_sexpr_free(qelcc_sexpr_t **sexprp) {
  REQUIRE(sexprp != nullptr);
  qelcc_sexpr_t *e = *sexprp;
  *sexprp = nullptr;
  if (e == nullptr) {
    return;
  }
  // Siblings are freed by their table, so only this value and its children go.
  for (qelcc_sexpr_t *c = e->first; c != nullptr;) {
    // The link is read first, because c is gone after the free.
    qelcc_sexpr_t *next = c->next;
    qelcc_sexpr_free(&c);
    c = next;
  }
  delete[] e->text;
  delete[] e->key;
  delete e;
}

qelcc_sexpr_t *qelcc_alist_lookup(qelcc_sexpr_t *alist, const char *key) {
  if (alist == nullptr || alist->type != QELCC_TYPE_TABLE || key == nullptr) {
    return nullptr;
  }
  qelcc_sexpr_t *e = find(alist, key, std::strlen(key));
  return e != nullptr && e->type == QELCC_TYPE_TABLE ? e : nullptr;
}

namespace {

// Tells an absent key from one of another type: a text stored as "_tim" gives QELCC_R_BADTYPE to a
// number lookup, not QEL_R_NOTFOUND. *ep is set only on success.
qel_result_t lookup(qelcc_sexpr_t *section, const char *key, qelcc_valuetype type,
                    qelcc_sexpr_t **ep) {
  REQUIRE(key != nullptr);
  if (section == nullptr || section->type != QELCC_TYPE_TABLE) {
    return QEL_R_NOTFOUND;
  }
  qelcc_sexpr_t *e = find(section, key, std::strlen(key));
  if (e == nullptr) {
    return QEL_R_NOTFOUND;
  }
  if (e->type != type) {
    return QELCC_R_BADTYPE;
  }
  *ep = e;
  return QEL_R_SUCCESS;
}

}  // namespace

qel_result_t qelcc_cc_lookupstring(qelcc_sexpr_t *section, const char *key, char **strp) {
  qelcc_sexpr_t *e = nullptr;
  qel_result_t r = lookup(section, key, QELCC_TYPE_TEXT, &e);
  // With a null strp the call just tests that the key exists and is a text.
  if (r == QEL_R_SUCCESS && strp != nullptr) {
    *strp = e->text;
  }
  return r;
}

qel_result_t qelcc_cc_lookupuint32(qelcc_sexpr_t *section, const char *key, uint32_t *uintp) {
  qelcc_sexpr_t *e = nullptr;
  qel_result_t r = lookup(section, key, QELCC_TYPE_UINT32, &e);
  if (r == QEL_R_SUCCESS && uintp != nullptr) {
    *uintp = e->value;
  }
  return r;
}

qelcc_sexpr_t *qelcc_cc_definestring(qelcc_sexpr_t *section, const char *key, const char *str) {
  if (str == nullptr) {
    return nullptr;
  }
  std::size_t len = std::strlen(str);
  if (len > QELCC_MAXMESSAGE) {
    return nullptr;
  }
  // The copy is made before the entry is touched, so a failure here leaves the old value in place,
  // and str may even be the text that clear_value is about to delete.
  char *copy = new (std::nothrow) char[len + 1];
  if (copy == nullptr) {
    return nullptr;
  }
  std::memcpy(copy, str, len + 1);
  qelcc_sexpr_t *e = entry(section, key);
  if (e == nullptr) {
    delete[] copy;
    return nullptr;
  }
  clear_value(e);
  e->type = QELCC_TYPE_TEXT;
  e->text = copy;
  e->textlen = len;
  return e;
}

qelcc_sexpr_t *qelcc_cc_defineuint32(qelcc_sexpr_t *section, const char *key, uint32_t value) {
  qelcc_sexpr_t *e = entry(section, key);
  if (e != nullptr) {
    clear_value(e);
    e->type = QELCC_TYPE_UINT32;
    e->value = value;
  }
  return e;
}
