// Trees: the arena of one parse, object creation and the accessors.
#include "cfg_p.h"

#include <qel/assertions.h>

#include <cstring>
#include <new>

// The arena -----------------------------------------------------------------

static constexpr std::size_t cfg_blocksize = 64 * 1024;

// Hands out the next bytes of the newest block and starts a new block when they do not suffice;
// the rest of the older block is then left unused. Pieces are not freed one by one but live until
// the tree goes. Returns nullptr when no block can be had.
void *cfg_tree::alloc(std::size_t size) {
  // Rounding the size up keeps the next piece aligned for any ordinary type. With an alignment of
  // 16, a size of 20 becomes 32.
  size = (size + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
  if (blocks == nullptr || blocks->size - blocks->used < size) {
    // The extra alignment covers the rounding of the header below, so the piece is sure to fit. A
    // piece too big for cfg_blocksize gets a block made to its measure.
    std::size_t want = size + sizeof(block) + alignof(std::max_align_t);
    if (want < cfg_blocksize) want = cfg_blocksize;
    void *mem = qel_mem_allocate(mctx, want);
    if (mem == nullptr) return nullptr;
    auto *b = static_cast<block *>(mem);
    b->next = blocks;
    b->size = want;
    // The header lies at the start of the block it describes, so the usable part begins behind it.
    b->used = (sizeof(block) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
    blocks = b;
  }
  void *p = reinterpret_cast<char *>(blocks) + blocks->used;
  blocks->used += size;
  return p;
}

// The copy is NUL-terminated and lives as long as the tree, so the source text may change right
// after the call.
char *cfg_tree::strdup(std::string_view s) {
  auto *p = static_cast<char *>(alloc(s.size() + 1));
  if (p == nullptr) return nullptr;
  memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

// The new tree has one reference, which belongs to the caller. The first block is allocated when
// the first piece is asked for.
cfg_tree *cfg_tree_create(qel_mem_t *mctx) {
  cfg_tree *t = qel_mem_new<cfg_tree>(mctx);
  if (t == nullptr) return nullptr;
  t->magic = CFG_TREE_MAGIC;
  t->mctx = nullptr;
  qel_mem_attach(mctx, &t->mctx);
  t->references = 1;
  t->blocks = nullptr;
  return t;
}

// Clears the caller's pointer and gives up one reference. The last one frees the blocks and with
// them the objects, strings and list elements inside, without running destructors for these.
void cfg_tree_detach(cfg_tree **treep) {
  cfg_tree *t = *treep;
  *treep = nullptr;
  REQUIRE(QEL_MAGIC_VALID(t, CFG_TREE_MAGIC));
  // fetch_sub returns the count before the decrement, so 1 means the last reference.
  // Acquire-release order makes what other threads did through their references visible before the
  // memory is freed.
  if (t->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  while (t->blocks != nullptr) {
    cfg_tree::block *b = t->blocks;
    // The link lies inside the block, so it is read before the block is freed.
    t->blocks = b->next;
    qel_mem_free(t->mctx, b);
  }
  t->magic = 0;
  qel_mem_deleteanddetach(t);
}

// Creation ----------------------------------------------------------------

qel_result_t cfg_create_obj(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  auto *obj = static_cast<cfg_obj_t *>(pctx->tree->alloc(sizeof(cfg_obj_t)));
  if (obj == nullptr) return QEL_R_NOMEMORY;
  // Zeroing makes a list or map start empty, with null head and tail and a count of 0, which the
  // append code relies on.
  memset(obj, 0, sizeof(*obj));
  obj->type = type;
  obj->tree = pctx->tree;
  // The name of a file source is a copy in this same arena and that of a buffer is a literal, so
  // the pointer stays good after the source has been popped.
  obj->file = pctx->sources.empty() ? "<none>" : pctx->sources.back()->name;
  // This is the line of the last token read or peeked, which is why the tuple and map parsers peek
  // before they create their object.
  obj->line = pctx->tokline;
  *ret = obj;
  return QEL_R_SUCCESS;
}

qel_result_t cfg_create_void(cfg_parser_t *pctx, cfg_obj_t **ret) {
  return cfg_create_obj(pctx, &cfg_type_void, ret);
}

// The object is stored in *ret before the text is copied, so after a failure *ret may point to an
// object whose base is null. Check the result before using it.
qel_result_t cfg_create_string(cfg_parser_t *pctx, std::string_view text, const cfg_type_t *type,
                               cfg_obj_t **ret) {
  qel_result_t result = cfg_create_obj(pctx, type, ret);
  if (result != QEL_R_SUCCESS) return result;
  char *s = pctx->tree->strdup(text);
  if (s == nullptr) return QEL_R_NOMEMORY;
  (*ret)->value.string.base = s;
  (*ret)->value.string.length = (unsigned int)text.size();
  return QEL_R_SUCCESS;
}

qel_result_t cfg_create_list(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  return cfg_create_obj(pctx, type, ret);
}

// Appends in constant time through the tail pointer and keeps the order of the calls. The list
// takes no reference on elt, which must therefore live at least as long as the list.
qel_result_t cfg_list_append(cfg_parser_t *pctx, cfg_obj_t *list, cfg_obj_t *elt) {
  auto *e = static_cast<cfg_listelt *>(pctx->tree->alloc(sizeof(cfg_listelt)));
  if (e == nullptr) return QEL_R_NOMEMORY;
  e->obj = elt;
  e->next = nullptr;
  if (list->value.list.tail != nullptr)
    list->value.list.tail->next = e;
  else
    list->value.list.head = e;
  list->value.list.tail = e;
  list->value.list.count++;
  return QEL_R_SUCCESS;
}

// Callers must know that the object is a tuple, because the of pointer leads to other structures
// for other types.
const cfg_tupledef *cfg_tupledef_of(const cfg_obj_t *obj) { return static_cast<const cfg_tupledef *>(obj->type->of); }

qel_result_t cfg_create_tuple(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  qel_result_t result = cfg_create_obj(pctx, type, ret);
  if (result != QEL_R_SUCCESS) return result;
  const auto *def = static_cast<const cfg_tupledef *>(type->of);
  auto **fields = static_cast<cfg_obj_t **>(pctx->tree->alloc(sizeof(cfg_obj_t *) * def->nfields));
  if (fields == nullptr) return QEL_R_NOMEMORY;
  // The fields stay null until cfg_parse_tuple stores a value or a void object in them.
  for (unsigned int i = 0; i < def->nfields; i++) fields[i] = nullptr;
  (*ret)->value.tuple.fields = fields;
  return QEL_R_SUCCESS;
}

// References -----------------------------------------------------------------

void cfg_obj_attach(cfg_obj_t *src, cfg_obj_t **dest) {
  REQUIRE(src != nullptr);
  REQUIRE(dest != nullptr && *dest == nullptr);
  // The count belongs to the tree, so a reference to one inner object keeps the whole tree alive.
  // Relaxed order is enough because the caller already holds a reference and the count cannot drop
  // to zero meanwhile.
  src->tree->references.fetch_add(1, std::memory_order_relaxed);
  *dest = src;
}

void cfg_tree_detach(cfg_tree **treep);

void cfg_obj_destroy(cfg_parser_t *pctx, cfg_obj_t **objp) {
  REQUIRE(objp != nullptr && *objp != nullptr);
  (void)pctx;
  // The tree pointer is copied out of the object, since the object itself lies in memory that the
  // detach may free.
  cfg_tree *t = (*objp)->tree;
  *objp = nullptr;
  cfg_tree_detach(&t);
}

// Accessors -------------------------------------------------------------------

static const cfg_mapslot *map_findslot(const cfg_obj_t *map, const char *name) {
  // There is one slot per clause name, so the first match is the only one. The comparison is case
  // sensitive: name must be spelled as in the clause table.
  for (const cfg_mapslot *s = map->value.map.slots; s != nullptr; s = s->next)
    if (strcmp(s->clause->name, name) == 0) return s;
  return nullptr;
}

// A clause with CFG_CLAUSEFLAG_MULTI yields the list of its values, other clauses yield the value
// itself. No reference is taken, and *obj must be null on entry, so reset it between lookups.
qel_result_t cfg_map_get(const cfg_obj_t *mapobj, const char *name, const cfg_obj_t **obj) {
  REQUIRE(mapobj != nullptr && mapobj->type->rep == cfg_rep_map);
  REQUIRE(name != nullptr);
  REQUIRE(obj != nullptr && *obj == nullptr);
  const cfg_mapslot *s = map_findslot(mapobj, name);
  if (s == nullptr) return QEL_R_NOTFOUND;
  *obj = s->obj;
  return QEL_R_SUCCESS;
}

const cfg_clausedef_t *cfg_obj_clause(const cfg_obj_t *mapobj, const char *name) {
  REQUIRE(mapobj != nullptr && mapobj->type->rep == cfg_rep_map);
  const cfg_mapslot *s = map_findslot(mapobj, name);
  return s == nullptr ? nullptr : s->clause;
}

// A map keeps its name beside its clauses, and it is null if the type has none. A tuple has it as
// an ordinary field.
const cfg_obj_t *cfg_map_getname(const cfg_obj_t *mapobj) {
  REQUIRE(mapobj != nullptr);
  if (mapobj->type->rep == cfg_rep_map) return mapobj->value.map.name;
  if (mapobj->type->rep == cfg_rep_tuple) return cfg_tuple_get(mapobj, "name");
  return nullptr;
}

unsigned int cfg_map_count(const cfg_obj_t *mapobj) {
  REQUIRE(mapobj != nullptr && mapobj->type->rep == cfg_rep_map);
  // This counts entries, so a clause given three times adds 3 although it has one slot.
  return mapobj->value.map.count;
}

// nullptr means that the tuple type has no such field. An optional field left out of the input
// gives a void object instead.
const cfg_obj_t *cfg_tuple_get(const cfg_obj_t *tupleobj, const char *name) {
  REQUIRE(tupleobj != nullptr && tupleobj->type->rep == cfg_rep_tuple);
  REQUIRE(name != nullptr);
  const cfg_tupledef *def = cfg_tupledef_of(tupleobj);
  for (unsigned int i = 0; i < def->nfields; i++)
    if (strcmp(def->fields[i].name, name) == 0) return tupleobj->value.tuple.fields[i];
  return nullptr;
}

// A missing object or one that is not a list gives nullptr, so callers can loop over an absent
// option as over an empty list.
const cfg_listelt_t *cfg_list_first(const cfg_obj_t *obj) {
  if (obj == nullptr || obj->type->rep != cfg_rep_list) return nullptr;
  return obj->value.list.head;
}
const cfg_listelt_t *cfg_list_next(const cfg_listelt_t *elt) {
  REQUIRE(elt != nullptr);
  return elt->next;
}
const cfg_obj_t *cfg_listelt_value(const cfg_listelt_t *elt) {
  REQUIRE(elt != nullptr);
  return elt->obj;
}
unsigned int cfg_list_length(const cfg_obj_t *obj) {
  if (obj == nullptr || obj->type->rep != cfg_rep_list) return 0;
  return obj->value.list.count;
}

// A null object matches no representation, so the tests below answer false for it.
static bool isrep(const cfg_obj_t *obj, cfg_rep_t rep) { return obj != nullptr && obj->type->rep == rep; }
bool cfg_obj_isvoid(const cfg_obj_t *obj) { return isrep(obj, cfg_rep_void); }
bool cfg_obj_isboolean(const cfg_obj_t *obj) { return isrep(obj, cfg_rep_boolean); }
bool cfg_obj_isuint32(const cfg_obj_t *obj) { return isrep(obj, cfg_rep_uint32); }
bool cfg_obj_isuint64(const cfg_obj_t *obj) { return isrep(obj, cfg_rep_uint64); }
bool cfg_obj_isstring(const cfg_obj_t *obj) { return isrep(obj, cfg_rep_string); }
bool cfg_obj_issockaddr(const cfg_obj_t *obj) { return isrep(obj, cfg_rep_sockaddr); }
bool cfg_obj_isnetprefix(const cfg_obj_t *obj) { return isrep(obj, cfg_rep_netprefix); }
bool cfg_obj_islist(const cfg_obj_t *obj) { return isrep(obj, cfg_rep_list); }
bool cfg_obj_ismap(const cfg_obj_t *obj) { return isrep(obj, cfg_rep_map); }
bool cfg_obj_istuple(const cfg_obj_t *obj) { return isrep(obj, cfg_rep_tuple); }

bool cfg_obj_asboolean(const cfg_obj_t *obj) {
  REQUIRE(isrep(obj, cfg_rep_boolean));
  return obj->value.boolean;
}
uint32_t cfg_obj_asuint32(const cfg_obj_t *obj) {
  REQUIRE(isrep(obj, cfg_rep_uint32));
  return obj->value.uint32;
}
uint64_t cfg_obj_asuint64(const cfg_obj_t *obj) {
  REQUIRE(isrep(obj, cfg_rep_uint64) || isrep(obj, cfg_rep_uint32));
  // A 32-bit value is widened here, so callers that want 64 bits need not tell the two apart.
  return obj->type->rep == cfg_rep_uint32 ? obj->value.uint32 : obj->value.uint64;
}
const char *cfg_obj_asstring(const cfg_obj_t *obj) {
  REQUIRE(isrep(obj, cfg_rep_string));
  return obj->value.string.base;
}
const qel_sockaddr_t *cfg_obj_assockaddr(const cfg_obj_t *obj) {
  REQUIRE(isrep(obj, cfg_rep_sockaddr));
  return obj->value.sockaddr;
}
void cfg_obj_asnetprefix(const cfg_obj_t *obj, qel_netaddr_t *netaddr, unsigned int *prefixlen) {
  REQUIRE(isrep(obj, cfg_rep_netprefix));
  REQUIRE(netaddr != nullptr && prefixlen != nullptr);
  *netaddr = *obj->value.netprefix.address;
  *prefixlen = obj->value.netprefix.prefixlen;
}

const char *cfg_obj_file(const cfg_obj_t *obj) {
  REQUIRE(obj != nullptr);
  return obj->file;
}
unsigned int cfg_obj_line(const cfg_obj_t *obj) {
  REQUIRE(obj != nullptr);
  return obj->line;
}
const cfg_type_t *cfg_obj_gettype(const cfg_obj_t *obj) {
  REQUIRE(obj != nullptr);
  return obj->type;
}
const char *cfg_type_name(const cfg_type_t *type) { return type->name; }

// Equality --------------------------------------------------------------------

bool cfg_obj_equal(const cfg_obj_t *a, const cfg_obj_t *b) {
  if (a == nullptr || b == nullptr) return a == b;
  // Types are compared by address, so equal values of two types differ even with the same
  // representation. File and line play no part.
  if (a->type != b->type) return false;
  switch (a->type->rep) {
  case cfg_rep_void:
    return true;
  case cfg_rep_boolean:
    return a->value.boolean == b->value.boolean;
  case cfg_rep_uint32:
    return a->value.uint32 == b->value.uint32;
  case cfg_rep_uint64:
    return a->value.uint64 == b->value.uint64;
  case cfg_rep_string:
    return a->value.string.length == b->value.string.length &&
           memcmp(a->value.string.base, b->value.string.base, a->value.string.length) == 0;
  case cfg_rep_sockaddr:
    return qel_sockaddr_equal(a->value.sockaddr, b->value.sockaddr);
  case cfg_rep_netprefix:
    return a->value.netprefix.prefixlen == b->value.netprefix.prefixlen &&
           qel_netaddr_equal(a->value.netprefix.address, b->value.netprefix.address);
  case cfg_rep_list: {
    const cfg_listelt *x = a->value.list.head, *y = b->value.list.head;
    for (; x != nullptr && y != nullptr; x = x->next, y = y->next)
      if (!cfg_obj_equal(x->obj, y->obj)) return false;
    // Both lists must end together; if one is a prefix of the other, exactly one pointer is still
    // set here.
    return x == nullptr && y == nullptr;
  }
  case cfg_rep_map: {
    if (!cfg_obj_equal(a->value.map.name, b->value.map.name)) return false;
    const cfg_mapent *x = a->value.map.head, *y = b->value.map.head;
    // Entries are compared in the order they were written, so the same clauses in another order
    // make the maps unequal. The slots are built from the entries and need no look.
    for (; x != nullptr && y != nullptr; x = x->next, y = y->next)
      if (x->clause != y->clause || !cfg_obj_equal(x->obj, y->obj)) return false;
    return x == nullptr && y == nullptr;
  }
  case cfg_rep_tuple: {
    const cfg_tupledef *def = cfg_tupledef_of(a);
    for (unsigned int i = 0; i < def->nfields; i++)
      if (!cfg_obj_equal(a->value.tuple.fields[i], b->value.tuple.fields[i])) return false;
    return true;
  }
  }
  return false;
}

// Starts a walk over the entries in source order, where a repeated clause shows up once per
// occurrence and not as one list.
const cfg_mapelt_t *cfg_map_firstelt(const cfg_obj_t *mapobj) {
  REQUIRE(mapobj != nullptr && mapobj->type->rep == cfg_rep_map);
  return mapobj->value.map.head;
}
const cfg_mapelt_t *cfg_map_nextelt(const cfg_mapelt_t *elt) {
  REQUIRE(elt != nullptr);
  return elt->next;
}
const cfg_clausedef_t *cfg_mapelt_clause(const cfg_mapelt_t *elt) {
  REQUIRE(elt != nullptr);
  return elt->clause;
}
const cfg_obj_t *cfg_mapelt_value(const cfg_mapelt_t *elt) {
  REQUIRE(elt != nullptr);
  return elt->obj;
}
bool cfg_type_isaml(const cfg_type_t *type) { return type == &cfg_type_aml; }
unsigned int cfg_tuple_nfields(const cfg_obj_t *tupleobj) {
  REQUIRE(tupleobj != nullptr && tupleobj->type->rep == cfg_rep_tuple);
  return cfg_tupledef_of(tupleobj)->nfields;
}
const cfg_obj_t *cfg_tuple_field(const cfg_obj_t *tupleobj, unsigned int i) {
  REQUIRE(tupleobj != nullptr && tupleobj->type->rep == cfg_rep_tuple);
  REQUIRE(i < cfg_tupledef_of(tupleobj)->nfields);
  return tupleobj->value.tuple.fields[i];
}
