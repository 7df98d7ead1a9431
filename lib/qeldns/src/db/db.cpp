// The database handle: the registry of implementations and the dispatch of
// every dns_db_* call through the method table.
#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/result.h>
#include <qel/assertions.h>
#include <qel/thread_annotations.h>

#include <cstring>
#include <string>
#include <vector>

// The built-in implementation (rbtdb.cpp).
qel_result_t dns__rbtdb_create(qel_mem_t *mctx, const dns_name_t *origin, dns_dbtype_t type,
                               dns_rdataclass_t rdclass, unsigned int argc, char *argv[], void *driverarg,
                               dns_db_t **dbp);

// One registered implementation. dns_db_register allocates the entry and puts it in the registry,
// dns_db_create finds it by name and calls its create function with driverarg, and
// dns_db_unregister takes it out and frees it. The handle the caller receives is the entry itself,
// so it is dead once unregistered.
struct dns_dbimplementation {
  std::string name;
  dns_dbcreatefunc_t create;
  void *driverarg;
  // A reference of the entry's own, attached at registration, so that the entry can still be freed
  // through the context it came from.
  qel_mem_t *mctx;
};

namespace {
// Guards the registry's vector. It is held for lookups and for changes to the list, but not while
// a create function runs.
qel::mutex reglock;
// A function-local static is built on the first call, so the vector exists even when another
// file's static initializer is the first to ask for it. Callers hold reglock for as long as they
// use the returned reference.
std::vector<dns_dbimplementation_t *> &registry() {
  static std::vector<dns_dbimplementation_t *> r;
  return r;
}
}  // namespace

// Names are unique and compared exactly, case included; a taken name gives QEL_R_EXISTS and leaves
// *dbimp null. The driverarg pointer is stored as given and handed to create again for each new
// database, so whatever it points to must last as long as the registration.
qel_result_t dns_db_register(const char *name, dns_dbcreatefunc_t create, void *driverarg, qel_mem_t *mctx,
                             dns_dbimplementation_t **dbimp) {
  REQUIRE(name != nullptr && create != nullptr && dbimp != nullptr && *dbimp == nullptr);
  qel::lock_guard g(reglock);
  // dns_db_create answers these two names before it looks at the registry, so an entry under
  // either of them could never be reached.
  if (std::strcmp(name, "rbt") == 0 || std::strcmp(name, "rbt64") == 0) return QEL_R_EXISTS;
  for (auto *imp : registry())
    if (imp->name == name) return QEL_R_EXISTS;
  auto *imp = qel_mem_new<dns_dbimplementation>(mctx);
  if (imp == nullptr) return QEL_R_NOMEMORY;
  // Copying the name and growing the vector can both throw. The exception becomes a result code
  // here, and because mctx is attached only further down, this path deletes the entry without a
  // detach.
  try {
    imp->name = name;
    registry().push_back(imp);
  } catch (...) {
    qel_mem_delete(mctx, imp);
    return QEL_R_NOMEMORY;
  }
  // The entry is already in the vector while these fields are being filled in; no lookup sees it
  // half done because reglock is still held.
  imp->create = create;
  imp->driverarg = driverarg;
  imp->mctx = nullptr;
  qel_mem_attach(mctx, &imp->mctx);
  *dbimp = imp;
  return QEL_R_SUCCESS;
}

// Clears the caller's handle first, then removes the entry from the registry and frees it.
// Databases already created do not go through the entry again: calls on them use their own method
// table.
void dns_db_unregister(dns_dbimplementation_t **dbimp) {
  REQUIRE(dbimp != nullptr && *dbimp != nullptr);
  dns_dbimplementation_t *imp = *dbimp;
  *dbimp = nullptr;
  {
    qel::lock_guard g(reglock);
    auto &r = registry();
    for (auto it = r.begin(); it != r.end(); ++it)
      if (*it == imp) {
        r.erase(it);
        break;
      }
  }
  // Freed only once the entry is out of the vector, so that a lookup under reglock cannot come
  // across freed memory.
  qel_mem_deleteanddetach(imp);
}

// The built-in names go straight to dns__rbtdb_create with a null driver argument; other names are
// looked up in the registry. An unknown name gives QEL_R_NOTFOUND with *dbp untouched.
qel_result_t dns_db_create(qel_mem_t *mctx, const char *db_type, const dns_name_t *origin, dns_dbtype_t type,
                           dns_rdataclass_t rdclass, unsigned int argc, char *argv[], dns_db_t **dbp) {
  REQUIRE(db_type != nullptr && dbp != nullptr && *dbp == nullptr);
  if (std::strcmp(db_type, "rbt") == 0 || std::strcmp(db_type, "rbt64") == 0)
    return dns__rbtdb_create(mctx, origin, type, rdclass, argc, argv, nullptr, dbp);
  dns_dbcreatefunc_t create = nullptr;
  void *arg = nullptr;
  {
    qel::lock_guard g(reglock);
    for (auto *imp : registry())
      if (imp->name == db_type) {
        // Both pointers are copied out so that the entry is not read after the lock is released.
        // The loop may run on after a match, since names are unique and no second one can follow.
        create = imp->create;
        arg = imp->driverarg;
      }
  }
  if (create == nullptr) return QEL_R_NOTFOUND;
  // Called without reglock, so a create function can itself register an implementation or create
  // another database without deadlocking.
  return create(mctx, origin, type, rdclass, argc, argv, arg, dbp);
}

// Checks the handle, then yields its method table through the comma operator. Accessors that need
// no method write "M(db), value" just for the check. The argument is expanded twice, so it must
// have no side effects.
#define M(db) (REQUIRE(DNS_DB_VALID(db)), (db)->methods)

// The target must be null on entry: overwriting a live pointer would lose the reference it holds.
// The other calls here that hand out a version, node or iterator keep the same rule.
void dns_db_attach(dns_db_t *source, dns_db_t **targetp) {
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  M(source)->attach(source, targetp);
}

void dns_db_detach(dns_db_t **dbp) {
  REQUIRE(dbp != nullptr);
  M(*dbp)->detach(dbp);
  // The method gets the caller's pointer itself and has to clear it; an implementation that leaves
  // it set is stopped here.
  ENSURE(*dbp == nullptr);
}

// A stub counts as a zone too, so for a stub both this and dns_db_isstub are true.
bool dns_db_iszone(dns_db_t *db) { return M(db), db->type == dns_dbtype_zone || db->type == dns_dbtype_stub; }
bool dns_db_iscache(dns_db_t *db) { return M(db), db->type == dns_dbtype_cache; }
bool dns_db_isstub(dns_db_t *db) { return M(db), db->type == dns_dbtype_stub; }
bool dns_db_issecure(dns_db_t *db) { return M(db)->issecure(db); }
// Points into the database itself, so the name is usable only while the caller keeps a reference
// to db.
dns_name_t *dns_db_origin(dns_db_t *db) { return M(db), &db->origin; }
dns_rdataclass_t dns_db_class(dns_db_t *db) { return M(db), db->rdclass; }
unsigned int dns_db_nodecount(dns_db_t *db) { return M(db)->nodecount(db); }

qel_result_t dns_db_beginload(dns_db_t *db, dns_rdatacallbacks_t *callbacks) {
  return M(db)->beginload(db, callbacks);
}
qel_result_t dns_db_endload(dns_db_t *db, dns_rdatacallbacks_t *callbacks) { return M(db)->endload(db, callbacks); }

void dns_db_currentversion(dns_db_t *db, dns_dbversion_t **versionp) {
  REQUIRE(versionp != nullptr && *versionp == nullptr);
  M(db)->currentversion(db, versionp);
}
qel_result_t dns_db_newversion(dns_db_t *db, dns_dbversion_t **versionp) {
  REQUIRE(versionp != nullptr && *versionp == nullptr);
  return M(db)->newversion(db, versionp);
}
void dns_db_attachversion(dns_db_t *db, dns_dbversion_t *source, dns_dbversion_t **targetp) {
  REQUIRE(source != nullptr && targetp != nullptr && *targetp == nullptr);
  M(db)->attachversion(db, source, targetp);
}
// Ends the caller's hold on the version whether or not commit is set; commit is passed on to the
// method, and *versionp must come back null either way.
void dns_db_closeversion(dns_db_t *db, dns_dbversion_t **versionp, bool commit) {
  REQUIRE(versionp != nullptr && *versionp != nullptr);
  M(db)->closeversion(db, versionp, commit);
  ENSURE(*versionp == nullptr);
}

qel_result_t dns_db_findnode(dns_db_t *db, const dns_name_t *name, bool create, dns_dbnode_t **nodep) {
  return dns_db_findnodeext(db, name, create, nullptr, nullptr, nodep);
}
qel_result_t dns_db_findnodeext(dns_db_t *db, const dns_name_t *name, bool create, dns_clientinfomethods_t *methods,
                                dns_clientinfo_t *clientinfo, dns_dbnode_t **nodep) {
  REQUIRE(nodep != nullptr && *nodep == nullptr);
  return M(db)->findnode(db, name, create, methods, clientinfo, nodep);
}
qel_result_t dns_db_findnsec3node(dns_db_t *db, const dns_name_t *name, bool create, dns_dbnode_t **nodep) {
  REQUIRE(nodep != nullptr && *nodep == nullptr);
  return M(db)->findnsec3node(db, name, create, nodep);
}
// Finds or creates one node for each name, all or nothing on the fallback path. An implementation
// may supply its own batch method; where that entry is null, the names are looked up one at a
// time. A count of 0 allows null arrays.
qel_result_t dns_db_findnsec3nodes(dns_db_t *db, const dns_name_t *const *names, unsigned int count,
                                   dns_dbnode_t **nodes) {
  REQUIRE(count == 0 || (names != nullptr && nodes != nullptr));
  if (M(db)->findnsec3nodes != nullptr) return M(db)->findnsec3nodes(db, names, count, nodes);
  // Cleared up front because each lookup expects an empty slot, whatever the caller's array held
  // before.
  for (unsigned int i = 0; i < count; i++) nodes[i] = nullptr;
  for (unsigned int i = 0; i < count; i++) {
    qel_result_t r = M(db)->findnsec3node(db, names[i], true, &nodes[i]);
    if (r != QEL_R_SUCCESS) {
      // Gives back the nodes already obtained. If the lookup at index 2 fails, nodes 0 and 1 are
      // detached, which also sets their slots to null again.
      for (unsigned int j = 0; j < i; j++) dns_db_detachnode(db, &nodes[j]);
      return r;
    }
  }
  return QEL_R_SUCCESS;
}
qel_result_t dns_db_getoriginnode(dns_db_t *db, dns_dbnode_t **nodep) {
  REQUIRE(nodep != nullptr && *nodep == nullptr);
  return M(db)->getoriginnode(db, nodep);
}
void dns_db_attachnode(dns_db_t *db, dns_dbnode_t *source, dns_dbnode_t **targetp) {
  REQUIRE(source != nullptr && targetp != nullptr && *targetp == nullptr);
  M(db)->attachnode(db, source, targetp);
}
void dns_db_detachnode(dns_db_t *db, dns_dbnode_t **nodep) {
  REQUIRE(nodep != nullptr && *nodep != nullptr);
  M(db)->detachnode(db, nodep);
  ENSURE(*nodep == nullptr);
}
qel_result_t dns_db_nodefullname(dns_db_t *db, dns_dbnode_t *node, dns_name_t *name) {
  return M(db)->nodefullname(db, node, name);
}

qel_result_t dns_db_find(dns_db_t *db, const dns_name_t *name, dns_dbversion_t *version, dns_rdatatype_t type,
                         unsigned int options, std::uint32_t now, dns_dbnode_t **nodep, dns_name_t *foundname,
                         dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
  return dns_db_findext(db, name, version, type, options, now, nodep, foundname, nullptr, nullptr, rdataset,
                        sigrdataset);
}
qel_result_t dns_db_findext(dns_db_t *db, const dns_name_t *name, dns_dbversion_t *version, dns_rdatatype_t type,
                            unsigned int options, std::uint32_t now, dns_dbnode_t **nodep, dns_name_t *foundname,
                            dns_clientinfomethods_t *methods, dns_clientinfo_t *clientinfo, dns_rdataset_t *rdataset,
                            dns_rdataset_t *sigrdataset) {
  // A null nodep is allowed and means that the caller does not want the node; a non-null one must
  // point to an empty slot.
  REQUIRE(nodep == nullptr || *nodep == nullptr);
  return M(db)->find(db, name, version, type, options, now, nodep, foundname, methods, clientinfo, rdataset,
                     sigrdataset);
}
qel_result_t dns_db_findzonecut(dns_db_t *db, const dns_name_t *name, unsigned int options, std::uint32_t now,
                                dns_name_t *foundname, dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
  // The node argument is passed as null, so this call reports the cut by name and sets only.
  return M(db)->findzonecut(db, name, options, now, nullptr, foundname, rdataset, sigrdataset);
}
qel_result_t dns_db_createiterator(dns_db_t *db, unsigned int options, dns_dbiterator_t **iteratorp) {
  REQUIRE(iteratorp != nullptr && *iteratorp == nullptr);
  return M(db)->createiterator(db, options, iteratorp);
}
qel_result_t dns_db_findrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version, dns_rdatatype_t type,
                                 dns_rdatatype_t covers, std::uint32_t now, dns_rdataset_t *rdataset,
                                 dns_rdataset_t *sigrdataset) {
  REQUIRE(node != nullptr && rdataset != nullptr);
  return M(db)->findrdataset(db, node, version, type, covers, now, rdataset, sigrdataset);
}
qel_result_t dns_db_allrdatasets(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version, std::uint32_t now,
                                 dns_rdatasetiter_t **iteratorp) {
  REQUIRE(node != nullptr && iteratorp != nullptr && *iteratorp == nullptr);
  return M(db)->allrdatasets(db, node, version, now, iteratorp);
}
qel_result_t dns_db_addrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version, std::uint32_t now,
                                dns_rdataset_t *rdataset, unsigned int options, dns_rdataset_t *addedrdataset) {
  REQUIRE(node != nullptr && rdataset != nullptr);
  return M(db)->addrdataset(db, node, version, now, rdataset, options, addedrdataset);
}
qel_result_t dns_db_subtractrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                     dns_rdataset_t *rdataset, unsigned int options, dns_rdataset_t *newrdataset) {
  REQUIRE(node != nullptr && rdataset != nullptr);
  return M(db)->subtractrdataset(db, node, version, rdataset, options, newrdataset);
}
qel_result_t dns_db_deleterdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version, dns_rdatatype_t type,
                                   dns_rdatatype_t covers) {
  REQUIRE(node != nullptr);
  return M(db)->deleterdataset(db, node, version, type, covers);
}
qel_result_t dns_db_getnsec3parameters(dns_db_t *db, dns_dbversion_t *version, std::uint8_t *hash,
                                       std::uint8_t *flags, std::uint16_t *iterations, unsigned char *salt,
                                       std::size_t *salt_length) {
  return M(db)->getnsec3parameters(db, version, hash, flags, iterations, salt, salt_length);
}
dns_stats_t *dns_db_getrrsetstats(dns_db_t *db) { return M(db)->getrrsetstats(db); }

// ---------------------------------------------------------------- iterators

#define IM(it) (REQUIRE(QEL_MAGIC_VALID(it, DNS_DBITERATOR_MAGIC)), (it)->methods)

// As with dns_db_detach, the method receives the caller's pointer and must leave it null.
void dns_dbiterator_destroy(dns_dbiterator_t **iteratorp) {
  REQUIRE(iteratorp != nullptr);
  IM(*iteratorp)->destroy(iteratorp);
  ENSURE(*iteratorp == nullptr);
}
qel_result_t dns_dbiterator_first(dns_dbiterator_t *it) { return IM(it)->first(it); }
qel_result_t dns_dbiterator_last(dns_dbiterator_t *it) { return IM(it)->last(it); }
qel_result_t dns_dbiterator_seek(dns_dbiterator_t *it, const dns_name_t *name) { return IM(it)->seek(it, name); }
qel_result_t dns_dbiterator_prev(dns_dbiterator_t *it) { return IM(it)->prev(it); }
qel_result_t dns_dbiterator_next(dns_dbiterator_t *it) { return IM(it)->next(it); }
qel_result_t dns_dbiterator_current(dns_dbiterator_t *it, dns_dbnode_t **nodep, dns_name_t *name) {
  // The node is optional here as well. When one is asked for, the caller has to detach it with
  // dns_db_detachnode.
  REQUIRE(nodep == nullptr || *nodep == nullptr);
  return IM(it)->current(it, nodep, name);
}
qel_result_t dns_dbiterator_pause(dns_dbiterator_t *it) { return IM(it)->pause(it); }
qel_result_t dns_dbiterator_origin(dns_dbiterator_t *it, dns_name_t *name) { return IM(it)->origin(it, name); }

// ---------------------------------------------------------------- client information

void dns_clientinfomethods_init(dns_clientinfomethods_t *methods, dns_clientinfo_sourceip_t sourceip) {
  methods->version = DNS_CLIENTINFOMETHODS_VERSION;
  methods->age = DNS_CLIENTINFOMETHODS_AGE;
  methods->sourceip = sourceip;
}

void dns_clientinfo_init(dns_clientinfo_t *ci, void *data) {
  ci->version = DNS_CLIENTINFO_VERSION;
  // Only the pointer is stored, so data must stay valid for as long as ci is used.
  ci->data = data;
}
