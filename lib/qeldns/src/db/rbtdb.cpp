// The "rbt" databases: the dns_db_t method table over the storage engine.
#include "rbtdb_p.h"

#include "nameutil.h"

#include <dns/dbiterator.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/soa.h>
#include <dns/stats.h>
#include <dns/result.h>
#include <dns/snapshot.h>
#include <qel/assertions.h>

#include <new>

using namespace qeldb;

namespace {

// ---------------------------------------------------------------- stored data

// Skips an uncompressed wire name in rdata; false when it runs out.
bool skipname(const std::uint8_t *p, std::size_t n, std::size_t &pos) {
  // A length above 63 is no plain label (compression pointers start there) and is refused. For the
  // bytes 3 w w w 0, pos goes from 0 to 4 and then to 5, just behind the name. After a failure pos
  // is of no use.
  while (pos < n) {
    std::uint8_t l = p[pos];
    if (l > 63) return false;
    pos += l + 1u;
    if (l == 0) return pos <= n;
  }
  return false;
}

// The header comes with a reference that the caller has to drop with header_unref. Null means that
// there is no origin node, as in a cache, or no such set in the version with that serial.
header *apexset(engine *e, std::uint16_t type, std::uint32_t serial) {
  if (e->originnode == nullptr) return nullptr;
  return e->visible(e->originnode, type, 0, serial, 0);
}

}  // namespace

// Two different serials meet here: the argument is the database version's and selects the SOA set,
// while *out gets the serial from the SOA's data. *out is written only on success; a missing SOA
// gives QEL_R_NOTFOUND and an unreadable one DNS_R_BADZONE.
qel_result_t qeldb::soa_serial(engine *e, std::uint32_t serial, std::uint32_t *out) {
  header *h = apexset(e, dns_rdatatype_soa, serial);
  if (h == nullptr) return QEL_R_NOTFOUND;
  std::uint32_t pos = 0;
  std::span<const std::uint8_t> rec;
  qel_result_t r = DNS_R_BADZONE;
  if (header_record(h, pos, rec)) {
    std::size_t p = 0;
    // SOA data is two names followed by five 32-bit numbers, 20 bytes in all, with the serial
    // first.
    if (skipname(rec.data(), rec.size(), p) && skipname(rec.data(), rec.size(), p) && rec.size() - p >= 20) {
      const std::uint8_t *s = rec.data() + p;
      *out = ((std::uint32_t)s[0] << 24) | ((std::uint32_t)s[1] << 16) | ((std::uint32_t)s[2] << 8) | s[3];
      r = QEL_R_SUCCESS;
    }
  }
  header_unref(h);
  return r;
}

namespace {

// ---------------------------------------------------------------- methods

void db_attach(dns_db_t *source, dns_db_t **targetp) {
  // Relaxed is enough, since the caller already holds a reference and the count cannot reach zero
  // meanwhile.
  rbt_of(source)->refs.fetch_add(1, std::memory_order_relaxed);
  *targetp = source;
}

// Also cleans up after a failed dns__rbtdb_create, so e and rrsetstats may still be null. The
// context is kept in a local because the last two lines need it after db's fields are gone.
void db_destroy(rbtdb *db) {
  qel_mem_t *mctx = db->common.mctx;
  // A load still open is closed without commit, and this has to happen while the engine exists.
  if (db->loadversion != nullptr) db->e->closeversion(reinterpret_cast<version **>(&db->loadversion), false);
  delete db->e;
  // Goes after the engine, which holds this pointer as its statsarg.
  if (db->rrsetstats != nullptr) dns_stats_detach(&db->rrsetstats);
  db->common.magic = 0;
  db->common.impmagic = 0;
  qel_mem_delete(mctx, db);
  qel_mem_detach(&mctx);
}

void db_detach(dns_db_t **dbp) {
  rbtdb *db = rbt_of(*dbp);
  *dbp = nullptr;
  // The last detach has to see what other threads wrote before theirs, hence acquire and release;
  // just one caller gets 1 back and destroys.
  if (db->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) db_destroy(db);
}

// The version comes with a reference, to be given back through closeversion.
void currentversion(dns_db_t *db, dns_dbversion_t **versionp) { *versionp = rbt_of(db)->e->currentversion(); }

qel_result_t newversion(dns_db_t *db, dns_dbversion_t **versionp) {
  rbtdb *r = rbt_of(db);
  // Versions belong to zones and stubs; in a cache, sets are added and removed with a null
  // version.
  if (r->e->kind == dbkind::cache) return QEL_R_NOTIMPLEMENTED;
  version *v = nullptr;
  qel_result_t res = r->e->newversion(&v);
  if (res == QEL_R_SUCCESS) *versionp = v;
  return res;
}

void attachversion(dns_db_t *db, dns_dbversion_t *source, dns_dbversion_t **targetp) {
  rbt_of(db)->e->attachversion(version_of(source));
  *targetp = source;
}

// The database's reference on a replaced current version, dropped once the
// readers that may have pinned it have left.
void dropversion(void *dbarg, void *varg) {
  auto *db = static_cast<dns_db_t *>(dbarg);
  version *v = static_cast<version *>(varg);
  // The version goes first, since the detach below may destroy the database and its engine.
  rbt_of(db)->e->closeversion(&v, false);
  db_detach(&db);
}

void closeversion(dns_db_t *db, dns_dbversion_t **versionp, bool commit) {
  version *v = version_of(*versionp);
  *versionp = nullptr;
  // Set by the engine when a commit replaces the current version. Readers from dns_db_pinversion
  // hold no reference on that version, so it cannot be closed on the spot.
  version *replaced = nullptr;
  rbt_of(db)->e->closeversion(&v, commit, &replaced);
  if (replaced != nullptr) {
    dns_db_t *hold = nullptr;
    // This reference keeps the database alive until dropversion has run, even if every other user
    // detaches before.
    db_attach(db, &hold);
    dns_snapshot_retire(dropversion, hold, replaced);
  }
}

qel_result_t findnode(dns_db_t *db, const dns_name_t *name, bool create, dns_clientinfomethods_t *,
                      dns_clientinfo_t *, dns_dbnode_t **nodep) {
  rbtdb *r = rbt_of(db);
  const std::uint8_t *w = wire_of(name);
  // Names outside the zone are refused only for creation; a plain lookup of one goes on to the
  // engine. A cache takes any name.
  if (create && r->e->kind != dbkind::cache && !wname_issub(w, r->e->origin)) return DNS_R_NOTZONETOP;
  node *n = nullptr;
  qel_result_t res = r->e->findnode(w, create, false, &n);
  if (res == QEL_R_SUCCESS) *nodep = dbnode_of(n);
  return res;
}

qel_result_t findnsec3node(dns_db_t *db, const dns_name_t *name, bool create, dns_dbnode_t **nodep) {
  rbtdb *r = rbt_of(db);
  if (r->e->kind == dbkind::cache) return QEL_R_NOTIMPLEMENTED;  // the cache has no NSEC3 tree
  const std::uint8_t *w = wire_of(name);
  if (create && !wname_issub(w, r->e->origin)) return DNS_R_NOTZONETOP;
  node *n = nullptr;
  qel_result_t res = r->e->findnode(w, create, true, &n);
  if (res == QEL_R_SUCCESS) *nodep = dbnode_of(n);
  return res;
}

qel_result_t findnsec3nodes(dns_db_t *db, const dns_name_t *const *names, unsigned int count, dns_dbnode_t **nodes) {
  rbtdb *r = rbt_of(db);
  if (r->e->kind == dbkind::cache) return QEL_R_NOTIMPLEMENTED;
  std::vector<const std::uint8_t *> wires;
  std::vector<node *> found;
  try {
    // Reserved inside the try, so the push_back below cannot throw outside it.
    wires.reserve(count);
    found.resize(count);
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  for (unsigned int i = 0; i < count; i++) {
    const std::uint8_t *w = wire_of(names[i]);
    // Unlike in findnsec3node, a name outside the zone is refused without asking about creation.
    // One such name fails the whole batch before the engine is called.
    if (!wname_issub(w, r->e->origin)) return DNS_R_NOTZONETOP;
    wires.push_back(w);
  }
  qel_result_t res = r->e->findnodes(wires.data(), count, true, found.data());
  // nodes is written only when the whole batch succeeded.
  if (res == QEL_R_SUCCESS)
    for (unsigned int i = 0; i < count; i++) nodes[i] = dbnode_of(found[i]);
  return res;
}

void attachnode(dns_db_t *db, dns_dbnode_t *source, dns_dbnode_t **targetp) {
  rbt_of(db)->e->attachnode(node_of(source));
  *targetp = source;
}

void detachnode(dns_db_t *db, dns_dbnode_t **nodep) {
  node *n = node_of(*nodep);
  *nodep = nullptr;
  rbt_of(db)->e->detachnode(&n);
}

qel_result_t nodefullname(dns_db_t *, dns_dbnode_t *node, dns_name_t *name) {
  return name_fromwire(node_of(node)->name(), name);
}

qel_result_t getoriginnode(dns_db_t *db, dns_dbnode_t **nodep) {
  rbtdb *r = rbt_of(db);
  if (r->e->originnode == nullptr) return QEL_R_NOTFOUND;
  // The extra reference is the caller's; the database keeps its own on the origin node until it is
  // destroyed.
  r->e->attachnode(r->e->originnode);
  *nodep = dbnode_of(r->e->originnode);
  return QEL_R_SUCCESS;
}

unsigned int nodecount(dns_db_t *db) { return (unsigned int)rbt_of(db)->e->nodecount(0); }

// A zone counts as secure when its apex has a DNSKEY set and either an NSEC set or an NSEC3PARAM
// record whose flags are 0. All lookups use the serial of one version, held until the end, so a
// commit in between cannot mix two states.
bool issecure(dns_db_t *db) {
  rbtdb *r = rbt_of(db);
  if (r->e->kind == dbkind::cache) return false;
  version *v = r->e->currentversion();
  std::uint32_t s = v->serial;
  bool secure = false;
  if (header *k = apexset(r->e, dns_rdatatype_dnskey, s); k != nullptr) {
    header_unref(k);
    if (header *n = apexset(r->e, dns_rdatatype_nsec, s); n != nullptr) {
      header_unref(n);
      secure = true;
    } else if (header *p = apexset(r->e, dns_rdatatype_nsec3param, s); p != nullptr) {
      // The second byte holds the flags. Records with other flags are passed over, as in
      // getnsec3parameters, and the size test keeps short ones from being read.
      std::uint32_t pos = 0;
      std::span<const std::uint8_t> rec;
      while (!secure && header_record(p, pos, rec))
        if (rec.size() >= 5 && rec[1] == 0) secure = true;
      header_unref(p);
    }
  }
  r->e->closeversion(&v, false);
  return secure;
}

// Gives the first usable NSEC3PARAM record of the version. flags may be null; the other outputs
// may not, and salt needs room for the record's whole salt, up to 255 bytes. Nothing is written
// when no record fits.
qel_result_t getnsec3parameters(dns_db_t *db, dns_dbversion_t *version, std::uint8_t *hash, std::uint8_t *flags,
                                std::uint16_t *iterations, unsigned char *salt, std::size_t *salt_length) {
  rbtdb *r = rbt_of(db);
  if (r->e->kind == dbkind::cache) return QEL_R_NOTFOUND;
  header *p = apexset(r->e, dns_rdatatype_nsec3param, r->e->serialof(version_of(version)));
  if (p == nullptr) return QEL_R_NOTFOUND;
  qel_result_t res = QEL_R_NOTFOUND;
  std::uint32_t pos = 0;
  std::span<const std::uint8_t> rec;
  while (header_record(p, pos, rec)) {
    // The layout is hash, flags, two bytes of iterations, salt length, salt. The bytes 1 0 0 10 4
    // and four of salt pass, as 9 = 5 + 4, and give hash 1, 10 iterations and a salt of 4 bytes.
    if (rec.size() < 5 || rec[1] != 0 || rec.size() != 5u + rec[4]) continue;
    *hash = rec[0];
    if (flags != nullptr) *flags = rec[1];
    *iterations = (std::uint16_t)((rec[2] << 8) | rec[3]);
    *salt_length = rec[4];
    if (rec[4] > 0) std::memcpy(salt, rec.data() + 5, rec[4]);
    res = QEL_R_SUCCESS;
    break;
  }
  header_unref(p);
  return res;
}

dns_stats_t *getrrsetstats(dns_db_t *db) { return rbt_of(db)->rrsetstats; }


qel_result_t deleterdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version, dns_rdatatype_t type,
                            dns_rdatatype_t covers) {
  rbtdb *r = rbt_of(db);
  if (type == dns_rdatatype_any) return QEL_R_NOTIMPLEMENTED;
  // A cache has no versions, so the removal goes in with a null one, and the version argument is
  // ignored.
  if (r->e->kind == dbkind::cache) return r->e->remove(node_of(node), nullptr, type, covers);
  // A zone changes only through its open write version; a reader's version is refused.
  if (!r->e->iswriter(version_of(version))) return QEL_R_NOPERM;
  return r->e->remove(node_of(node), version_of(version), type, covers);
}

// ---------------------------------------------------------------- iterator

struct rbtiter {
  // Has to stay the first member: iter_of casts a pointer to it back to the whole iterator.
  dns_dbiterator_t common;
  engine *e = nullptr;
  node *cur = nullptr;
  bool curnsec3 = false;
  int trees = 0;  // 0 both, 1 main only, 2 NSEC3 only
  qel_result_t result = QEL_R_NOMORE;
  // Walking both trees: the other tree's candidate that the last move left
  // over (held), in the direction `sideforward`, for the next step to take
  // without searching that tree again.
  node *side = nullptr;
  bool sideforward = true;
};

rbtiter *iter_of(dns_dbiterator_t *it) { return reinterpret_cast<rbtiter *>(it); }

// Takes over the caller's reference on n and drops the one on the node held before. n may be null.
void iter_setside(rbtiter *it, node *n, bool forward) {
  if (it->side != nullptr) it->e->detachnode(&it->side);
  it->side = n;
  it->sideforward = forward;
}

// Takes over n's reference in the same way. A null n means that the walk has run out, which result
// then tells.
void iter_setcur(rbtiter *it, node *n) {
  if (it->cur != nullptr) it->e->detachnode(&it->cur);
  it->cur = n;
  it->curnsec3 = n != nullptr && n->nsec3;
  it->result = n != nullptr ? QEL_R_SUCCESS : QEL_R_NOMORE;
}

// Of two candidates from the two trees, keep the one first (or last) in order;
// the other stays as the side candidate of that direction.
node *pick(rbtiter *it, node *a, node *b, bool forward) {
  // One tree is exhausted or not walked, so nothing is left over to hold.
  if (a == nullptr || b == nullptr) {
    iter_setside(it, nullptr, forward);
    return a != nullptr ? a : b;
  }
  // Going forward with a.example from the main tree and b.example from the other, a is returned
  // and b becomes the side. On equal names the main tree's node is taken, and the other one waits
  // as the side.
  int c = wname_compare(a->name(), b->name());
  bool takea = forward ? c <= 0 : c >= 0;
  iter_setside(it, takea ? b : a, forward);
  return takea ? a : b;
}

qel_result_t iter_first(dns_dbiterator_t *i) {
  rbtiter *it = iter_of(i);
  // The first flag selects the NSEC3 tree, the second the last node instead of the first. A tree
  // that is left out gives null, which pick accepts.
  node *a = it->trees != 2 ? it->e->first(false, false) : nullptr;
  node *b = it->trees != 1 ? it->e->first(true, false) : nullptr;
  iter_setcur(it, pick(it, a, b, true));
  return it->result;
}

qel_result_t iter_last(dns_dbiterator_t *i) {
  rbtiter *it = iter_of(i);
  node *a = it->trees != 2 ? it->e->first(false, true) : nullptr;
  node *b = it->trees != 1 ? it->e->first(true, true) : nullptr;
  iter_setcur(it, pick(it, a, b, false));
  return it->result;
}

qel_result_t iter_step(dns_dbiterator_t *i, bool forward) {
  rbtiter *it = iter_of(i);
  // After a move that ended in QEL_R_NOMORE there is no current node, and the walk has to be
  // placed anew with first, last or seek.
  REQUIRE(it->cur != nullptr);
  node *side = it->side;
  // The reference moves to the local, so that iter_setside, called from pick, does not drop a node
  // that is in use here.
  it->side = nullptr;
  // A candidate left over from a forward move lies ahead of the current node and is no use going
  // back, and the other way round.
  if (side != nullptr && it->sideforward != forward) it->e->detachnode(&side);
  // The current node's own tree steps by its links; the other one's
  // candidate is most often the one the last move left over.
  node *a = it->trees != 2 ? it->e->stepnear(it->cur, it->curnsec3 ? side : nullptr, false, forward) : nullptr;
  node *b = it->trees != 1 ? it->e->stepnear(it->cur, it->curnsec3 ? nullptr : side, true, forward) : nullptr;
  // Releases the old current node, so it must come after both steps, which start from that node.
  iter_setcur(it, pick(it, a, b, forward));
  return it->result;
}

qel_result_t iter_next(dns_dbiterator_t *i) { return iter_step(i, true); }
qel_result_t iter_prev(dns_dbiterator_t *i) { return iter_step(i, false); }

qel_result_t iter_seek(dns_dbiterator_t *i, const dns_name_t *name) {
  rbtiter *it = iter_of(i);
  const std::uint8_t *w = wire_of(name);
  node *a = it->trees != 2 ? it->e->seek(w, false) : nullptr;
  node *b = it->trees != 1 ? it->e->seek(w, true) : nullptr;
  // The walk can go on with iter_next from here, as the side candidate is set for the forward
  // direction.
  iter_setcur(it, pick(it, a, b, true));
  if (it->cur == nullptr) return QEL_R_NOTFOUND;
  // QEL_R_NOTFOUND may still leave the iterator on a node, one with another name. Callers that
  // need the exact name have to look at the result, not at the position.
  return wname_equal(it->cur->name(), w) ? QEL_R_SUCCESS : QEL_R_NOTFOUND;
}

qel_result_t iter_current(dns_dbiterator_t *i, dns_dbnode_t **nodep, dns_name_t *name) {
  rbtiter *it = iter_of(i);
  if (it->cur == nullptr) return QEL_R_NOMORE;
  if (name != nullptr) {
    // The name is copied first, so a failure returns before a node reference is given out.
    qel_result_t r = name_fromwire(it->cur->name(), name);
    if (r != QEL_R_SUCCESS) return r;
  }
  if (nodep != nullptr) {
    it->e->attachnode(it->cur);
    *nodep = dbnode_of(it->cur);
  }
  return QEL_R_SUCCESS;
}

qel_result_t iter_pause(dns_dbiterator_t *) { return QEL_R_SUCCESS; }  // it holds no lock between calls

// Names are given in full, so the origin they are relative to is the root.
qel_result_t iter_origin(dns_dbiterator_t *, dns_name_t *name) {
  static const std::uint8_t root[1] = {0};
  return name_fromwire(root, name);
}

void iter_destroy(dns_dbiterator_t **ip) {
  rbtiter *it = iter_of(*ip);
  *ip = nullptr;
  // Both nodes go back through the engine before the database is detached, since this may be its
  // last reference.
  if (it->cur != nullptr) it->e->detachnode(&it->cur);
  if (it->side != nullptr) it->e->detachnode(&it->side);
  dns_db_t *db = it->common.db;
  it->common.magic = 0;
  qel_mem_delete(db->mctx, it);
  dns_db_detach(&db);
}

// The entries are matched by position, so their order has to follow the fields of
// dns_dbiteratormethods_t.
const dns_dbiteratormethods_t itermethods = {iter_destroy, iter_first, iter_last,  iter_seek,  iter_prev,
                                             iter_next,    iter_current, iter_pause, iter_origin};

qel_result_t createiterator(dns_db_t *db, unsigned int options, dns_dbiterator_t **iteratorp) {
  rbtdb *r = rbt_of(db);
  auto *it = qel_mem_new<rbtiter>(db->mctx);
  if (it == nullptr) return QEL_R_NOMEMORY;
  it->common.magic = DNS_DBITERATOR_MAGIC;
  it->common.methods = &itermethods;
  it->common.db = nullptr;
  // The iterator's own reference keeps the engine behind it->e alive until iter_destroy.
  dns_db_attach(db, &it->common.db);
  it->common.relative_names = false;
  it->common.cleaning = false;
  it->e = r->e;
  // If both options are set, NSEC3 only wins. The iterator stands on no node until first, last or
  // seek is called.
  it->trees = (options & DNS_DB_NSEC3ONLY) != 0 ? 2 : (options & DNS_DB_NONSEC3) != 0 ? 1 : 0;
  *iteratorp = &it->common;
  return QEL_R_SUCCESS;
}

}  // namespace

// Methods that bind record sets live in rbtsets.cpp.
namespace qeldb {
qel_result_t db_find(dns_db_t *db, const dns_name_t *name, dns_dbversion_t *version, dns_rdatatype_t type,
                     unsigned int options, std::uint32_t now, dns_dbnode_t **nodep, dns_name_t *foundname,
                     dns_clientinfomethods_t *, dns_clientinfo_t *, dns_rdataset_t *rdataset,
                     dns_rdataset_t *sigrdataset);
qel_result_t db_findzonecut(dns_db_t *db, const dns_name_t *name, unsigned int options, std::uint32_t now,
                            dns_dbnode_t **nodep, dns_name_t *foundname, dns_rdataset_t *rdataset,
                            dns_rdataset_t *sigrdataset);
qel_result_t db_findrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version, dns_rdatatype_t type,
                             dns_rdatatype_t covers, std::uint32_t now, dns_rdataset_t *rdataset,
                             dns_rdataset_t *sigrdataset);
qel_result_t db_allrdatasets(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version, std::uint32_t now,
                             dns_rdatasetiter_t **iteratorp);
qel_result_t db_addrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version, std::uint32_t now,
                            dns_rdataset_t *rdataset, unsigned int options, dns_rdataset_t *addedrdataset);
qel_result_t db_subtractrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                 dns_rdataset_t *rdataset, unsigned int options, dns_rdataset_t *newrdataset);
qel_result_t db_beginload(dns_db_t *db, dns_rdatacallbacks_t *callbacks);
qel_result_t db_endload(dns_db_t *db, dns_rdatacallbacks_t *callbacks);
}  // namespace qeldb

// Filled by position: a method added or moved here has to match the order of fields in
// dns_dbmethods_t.
static const dns_dbmethods_t rbtmethods = {
    db_attach,        db_detach,        db_beginload,     db_endload,         currentversion,
    newversion,       attachversion,    closeversion,     findnode,           findnsec3node,
    db_find,          db_findzonecut,   attachnode,       detachnode,         nodefullname,
    createiterator,   db_findrdataset,  db_allrdatasets,  db_addrdataset,     db_subtractrdataset,
    deleterdataset,   issecure,         nodecount,        getoriginnode,      getnsec3parameters,
    getrrsetstats,    findnsec3nodes,
};

// Fills the common part first, then makes the engine, then either the statistics of a cache or the
// origin node of a zone or stub. *dbp is set only at the end, and each failure after the
// allocation goes through db_destroy.
qel_result_t dns__rbtdb_create(qel_mem_t *mctx, const dns_name_t *origin, dns_dbtype_t type,
                               dns_rdataclass_t rdclass, unsigned int, char *[], void *, dns_db_t **dbp) {
  REQUIRE(mctx != nullptr && dbp != nullptr && *dbp == nullptr);
  REQUIRE(type == dns_dbtype_zone || type == dns_dbtype_cache || type == dns_dbtype_stub);
  const std::uint8_t *w = wire_of(origin);
  auto *db = qel_mem_new<rbtdb>(mctx);
  if (db == nullptr) return QEL_R_NOMEMORY;
  db->common.magic = DNS_DB_MAGIC;
  db->common.impmagic = RBTDB_MAGIC;
  db->common.methods = &rbtmethods;
  db->common.type = type;
  db->common.rdclass = rdclass;
  db->common.mctx = nullptr;
  // Attached before anything below can fail, because db_destroy frees and detaches through this
  // pointer.
  qel_mem_attach(mctx, &db->common.mctx);
  unsigned len = wname_length(w);
  // common.origin is set over this buffer, so the name lives as long as the database and does not
  // depend on the caller's.
  std::memcpy(db->originbuf, w, len);
  dns_name_init(&db->common.origin, nullptr);
  qel_region_t reg{db->originbuf, len};
  dns_name_fromregion(&db->common.origin, &reg);
  dbkind kind = type == dns_dbtype_cache ? dbkind::cache : type == dns_dbtype_stub ? dbkind::stub : dbkind::zone;
  // The engine's locks are cache-line aligned, which the context allocator does not do.
  db->e = new (std::nothrow) engine(mctx, kind, w);
  bool made = db->e != nullptr;
  if (made) {
    // current is read under verlock. Null means that the engine could not make its first version,
    // which is treated like a failed allocation.
    qel::lock_guard g(db->e->verlock);
    made = db->e->current != nullptr;
  }
  if (!made) {
    db_destroy(db);
    return QEL_R_NOMEMORY;
  }
  if (kind == dbkind::cache) {
    qel_result_t r = dns_rdatasetstats_create(mctx, &db->rrsetstats);
    if (r != QEL_R_SUCCESS) {
      db_destroy(db);
      return r;
    }
    db->e->statsarg = db->rrsetstats;
    // Only the sign of delta counts: a positive one adds one to the counter for key, anything else
    // takes one off.
    db->e->statsfn = [](void *arg, std::uint32_t key, int delta) {
      if (delta > 0)
        dns_rdatasetstats_increment(static_cast<dns_stats_t *>(arg), key);
      else
        dns_rdatasetstats_decrement(static_cast<dns_stats_t *>(arg), key);
    };
  } else {
    node *o = nullptr;
    // Created at once, so a zone has its apex node before any data is loaded; apexset and
    // getoriginnode rely on it.
    qel_result_t r = db->e->findnode(w, true, false, &o);
    if (r != QEL_R_SUCCESS) {
      db_destroy(db);
      return r;
    }
    db->e->originnode = o;  // the database keeps this reference
  }
  *dbp = &db->common;
  return QEL_R_SUCCESS;
}

// Gives the published version without taking a reference, so there is nothing to close. It may be
// used only while the reader stays inside its snapshot: closeversion retires a replaced version
// and dropversion releases it after such readers have left.
qel_result_t dns_db_pinversion(dns_db_t *db, dns_snapshot_reader_t *reader, dns_dbversion_t **versionp) {
  REQUIRE(DNS_DB_VALID(db) && versionp != nullptr && *versionp == nullptr);
  REQUIRE(dns_snapshot_inside(reader));
  if (!is_rbt(db) || rbt_of(db)->e->kind == dbkind::cache) return QEL_R_NOTIMPLEMENTED;
  *versionp = rbt_of(db)->e->published.load(std::memory_order_seq_cst);
  return QEL_R_SUCCESS;
}

// Just a hint ahead of a find; for caches and other kinds of database it does nothing.
void dns_db_prefetch(dns_db_t *db, const unsigned char *wire) {
  REQUIRE(DNS_DB_VALID(db));
  if (!is_rbt(db) || rbt_of(db)->e->kind == dbkind::cache) return;
  rbt_of(db)->e->prefetchfind(wire);
}

qel_result_t dns_db_getsoaserial(dns_db_t *db, dns_dbversion_t *version, std::uint32_t *serialp) {
  REQUIRE(DNS_DB_VALID(db) && serialp != nullptr);
  if (!is_rbt(db)) {
    // Any other database: the SOA record set of its origin node.
    dns_dbnode_t *node = nullptr;
    qel_result_t r = dns_db_getoriginnode(db, &node);
    if (r != QEL_R_SUCCESS) return r;
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    r = dns_db_findrdataset(db, node, version, dns_rdatatype_soa, 0, 0, &set, nullptr);
    // The node is not needed after the lookup, and detaching it here covers the failure path as
    // well.
    dns_db_detachnode(db, &node);
    if (r != QEL_R_SUCCESS) return r;
    r = dns_rdataset_first(&set);
    if (r == QEL_R_SUCCESS) {
      dns_rdata_t rd = DNS_RDATA_INIT;
      dns_rdataset_current(&set, &rd);
      *serialp = dns_soa_getserial(&rd);
    } else {
      // An SOA set without a record is a broken zone, the same result soa_serial gives for an
      // unreadable one.
      r = DNS_R_BADZONE;
    }
    dns_rdataset_disassociate(&set);
    return r;
  }
  rbtdb *r = rbt_of(db);
  // serialof turns the version into the database's own serial, which picks the SOA to read:
  // version serial 3 may well hold an SOA whose serial is 100.
  return soa_serial(r->e, r->e->serialof(version_of(version)), serialp);
}
