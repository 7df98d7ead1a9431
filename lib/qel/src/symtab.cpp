// Symbol tables: chained hashing with doubling.
#include <qel/assertions.h>
#include <qel/magic.h>
#include <qel/mem.h>
#include <qel/result.h>
#include <qel/symtab.h>

#include <cctype>
#include <cstring>
#include <strings.h>

// Maps a string key and a nonzero type number to a value, using an array of singly linked chains.
// Lookup, define and undefine go through find, which returns the link pointing at the entry, so
// drop can unlink it without a second walk. Replacing, undefining and destroying all end in drop,
// which runs the caller's undefine action. The table takes no lock of its own, so threads sharing
// one must serialize their calls.
#define QEL_SYMTAB_MAGIC QEL_MAGIC('S', 'y', 'm', 'T')

namespace {

struct entry {
  entry *next;
  // The caller's pointer, not a copy: the string must stay valid and unchanged while the entry is
  // linked, since grow hashes it again.
  char *key;
  unsigned int type;
  qel_symvalue_t value;
};

}  // namespace

struct qel_symtab {
  unsigned int magic = QEL_SYMTAB_MAGIC;
  qel_mem_t *mctx = nullptr;
  entry **buckets = nullptr;
  unsigned int size = 0;
  unsigned int count = 0;
  qel_symtabaction_t action = nullptr;
  void *arg = nullptr;
  bool case_sensitive = false;
};

namespace {

bool valid(const qel_symtab *t) { return QEL_MAGIC_VALID(t, QEL_SYMTAB_MAGIC); }

unsigned int hash(const char *key, bool case_sensitive) {
  unsigned int h = 2166136261u;
  for (const unsigned char *p = (const unsigned char *)key; *p; p++) {
    // Folding case here goes with strcasecmp in same: keys that compare equal must land in one
    // bucket, or find would miss them.
    unsigned char c = case_sensitive ? *p : (unsigned char)std::tolower(*p);
    h = (h ^ c) * 16777619u;
  }
  return h;
}

bool same(const qel_symtab *t, const char *a, const char *b) {
  return t->case_sensitive ? std::strcmp(a, b) == 0 : strcasecmp(a, b) == 0;
}

// Type 0 matches an entry of any type. When several match, the first in the chain wins, which is
// the newest.
entry **find(qel_symtab *t, const char *key, unsigned int type) {
  entry **pp = &t->buckets[hash(key, t->case_sensitive) % t->size];
  for (; *pp != nullptr; pp = &(*pp)->next)
    if ((type == 0 || (*pp)->type == type) && same(t, (*pp)->key, key)) return pp;
  return nullptr;
}

// The link may be a bucket head or a next field. The entry is unlinked and uncounted before the
// action runs, but its memory goes back only afterwards, because the action is passed its fields.
void drop(qel_symtab *t, entry **pp) {
  entry *e = *pp;
  *pp = e->next;
  t->count--;
  if (t->action != nullptr) t->action(e->key, e->type, e->value, t->arg);
  qel_mem_put(t->mctx, e, sizeof(entry));
}

void grow(qel_symtab *t) {
  unsigned int n = t->size * 2;
  auto **nb = static_cast<entry **>(qel_mem_get(t->mctx, n * sizeof(entry *)));
  if (nb == nullptr) return;  // stay at this size: slower, still right
  std::memset(nb, 0, n * sizeof(entry *));
  // Walk from the tail end of each chain so that newer entries stay first.
  for (unsigned int i = 0; i < t->size; i++) {
    entry *list = nullptr;
    for (entry *e = t->buckets[i]; e != nullptr;) {
      entry *next = e->next;
      e->next = list;
      list = e;
      e = next;
    }
    for (entry *e = list; e != nullptr;) {
      entry *next = e->next;
      // When size 8 doubles to 16, hashes 5 and 13 leave their shared bucket 5 for buckets 5 and
      // 13.
      unsigned int b = hash(e->key, t->case_sensitive) % n;
      e->next = nb[b];
      nb[b] = e;
      e = next;
    }
  }
  qel_mem_put(t->mctx, t->buckets, t->size * sizeof(entry *));
  t->buckets = nb;
  t->size = n;
}

}  // namespace

qel_result_t qel_symtab_create(qel_mem_t *mctx, unsigned int size, qel_symtabaction_t undefine_action,
                               void *undefine_arg, bool case_sensitive, qel_symtab_t **symtabp) {
  REQUIRE(mctx != nullptr && symtabp != nullptr && *symtabp == nullptr);
  // The floor also keeps the modulo in find from dividing by zero.
  if (size < 8) size = 8;
  qel_symtab *t = qel_mem_new<qel_symtab>(mctx);
  if (t == nullptr) return QEL_R_NOMEMORY;
  t->buckets = static_cast<entry **>(qel_mem_get(mctx, size * sizeof(entry *)));
  if (t->buckets == nullptr) {
    qel_mem_delete(mctx, t);
    return QEL_R_NOMEMORY;
  }
  std::memset(t->buckets, 0, size * sizeof(entry *));
  qel_mem_attach(mctx, &t->mctx);
  t->size = size;
  t->action = undefine_action;
  t->arg = undefine_arg;
  t->case_sensitive = case_sensitive;
  *symtabp = t;
  return QEL_R_SUCCESS;
}

void qel_symtab_destroy(qel_symtab_t **symtabp) {
  REQUIRE(symtabp != nullptr && valid(*symtabp));
  qel_symtab *t = *symtabp;
  *symtabp = nullptr;
  for (unsigned int i = 0; i < t->size; i++)
    while (t->buckets[i] != nullptr) drop(t, &t->buckets[i]);
  qel_mem_put(t->mctx, t->buckets, t->size * sizeof(entry *));
  t->magic = 0;
  qel_mem_deleteanddetach(t);
}

qel_result_t qel_symtab_lookup(qel_symtab_t *symtab, const char *key, unsigned int type, qel_symvalue_t *value) {
  REQUIRE(valid(symtab) && key != nullptr);
  entry **pp = find(symtab, key, type);
  if (pp == nullptr) return QEL_R_NOTFOUND;
  if (value != nullptr) *value = (*pp)->value;
  return QEL_R_SUCCESS;
}

qel_result_t qel_symtab_define(qel_symtab_t *symtab, char *key, unsigned int type, qel_symvalue_t value,
                               qel_symexists_t exists_policy) {
  REQUIRE(valid(symtab) && key != nullptr && type != 0);
  entry **pp = find(symtab, key, type);
  if (pp != nullptr) {
    if (exists_policy == qel_symexists_reject) return QEL_R_EXISTS;
    // Under any other policy the old entry stays linked, and the new one goes in front and hides
    // it until undefined.
    if (exists_policy == qel_symexists_replace) drop(symtab, pp);
  }
  auto *e = static_cast<entry *>(qel_mem_get(symtab->mctx, sizeof(entry)));
  if (e == nullptr) return QEL_R_NOMEMORY;
  // At size 8, the define that finds 24 entries doubles the table. This must come before the
  // bucket is computed, which depends on size.
  if (symtab->count >= symtab->size * 3) grow(symtab);
  unsigned int b = hash(key, symtab->case_sensitive) % symtab->size;
  e->key = key;
  e->type = type;
  e->value = value;
  e->next = symtab->buckets[b];
  symtab->buckets[b] = e;
  symtab->count++;
  return QEL_R_SUCCESS;
}

qel_result_t qel_symtab_undefine(qel_symtab_t *symtab, const char *key, unsigned int type) {
  REQUIRE(valid(symtab) && key != nullptr);
  entry **pp = find(symtab, key, type);
  if (pp == nullptr) return QEL_R_NOTFOUND;
  drop(symtab, pp);
  return QEL_R_SUCCESS;
}

unsigned int qel_symtab_count(const qel_symtab_t *symtab) {
  REQUIRE(valid(symtab));
  return symtab->count;
}
