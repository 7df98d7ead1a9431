// The loadable-driver registry and the per-view driver instance.
#include <dns/dlz.h>
#include <dns/fixedname.h>
#include <dns/log.h>
#include <dns/result.h>
#include <dns/ssu.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <qel/assertions.h>
#include <qel/magic.h>
#include <qel/thread_annotations.h>

#include <cstring>
#include <string>
#include <vector>

// Keeps a process-wide list of named drivers and builds reference-counted instances of them that a
// view can query. A driver is registered first; dns_dlzcreate then finds it by name and ties a new
// instance to it, and the last dns_dlzdb_detach tears that instance down. The lookup, transfer and
// configure calls take the instance from view->dlz_db and forward to the driver's method table,
// with a default answer when the instance or the method is absent. One mutex guards the list,
// while instances rely on an atomic count.
#define DNS_DLZ_MAGIC QEL_MAGIC('D', 'L', 'Z', 'D')

namespace {

constexpr const char *kUnknownDriver = "unknown DLZ driver '%s'";
constexpr const char *kZoneExists = "dlz: zone '%s' already exists";

}  // namespace

// The record holds its own copy of the method table but just the bare driverarg pointer, so what
// driverarg points to has to outlive the registration and the instances made from it.
struct dns_dlzimplementation {
  std::string name;
  dns_dlzmethods_t methods;
  void *driverarg;
  qel_mem_t *mctx;
};

namespace {

// The lock and the list are function-local statics, built on first use, so a driver that registers
// from another file's static initialiser still finds them ready.
qel::mutex &reglock() {
  static qel::mutex m;
  return m;
}
std::vector<dns_dlzimplementation_t *> &registry() {
  static std::vector<dns_dlzimplementation_t *> r;
  return r;
}

}  // namespace

// Names are compared byte for byte, so case matters. On success *dlzimp is the handle that
// dns_dlzunregister takes later; on failure it stays null.
qel_result_t dns_dlzregister(const char *drivername, const dns_dlzmethods_t *methods, void *driverarg,
                             qel_mem_t *mctx, dns_dlzimplementation_t **dlzimp) {
  REQUIRE(drivername != nullptr && methods != nullptr);
  REQUIRE(dlzimp != nullptr && *dlzimp == nullptr);
  // Held to the end of the function, so the duplicate check and the insertion are one step and no
  // lookup sees the entry between push_back and the filling in of its methods.
  qel::lock_guard g(reglock());
  for (auto *i : registry())
    if (i->name == drivername) return QEL_R_EXISTS;
  auto *imp = qel_mem_new<dns_dlzimplementation_t>(mctx);
  if (imp == nullptr) return QEL_R_NOMEMORY;
  // Copying the name and growing the vector can both throw. In either case the entry is not in the
  // list, so freeing it is enough.
  try {
    imp->name = drivername;
    registry().push_back(imp);
  } catch (const std::bad_alloc &) {
    qel_mem_delete(mctx, imp);
    return QEL_R_NOMEMORY;
  }
  imp->methods = *methods;
  imp->driverarg = driverarg;
  imp->mctx = nullptr;
  // The memory context is referenced after the last step that can fail, so the error path has no
  // reference to give back.
  qel_mem_attach(mctx, &imp->mctx);
  *dlzimp = imp;
  return QEL_R_SUCCESS;
}

// Instances keep a plain pointer to this record, so their last detach has to come before the
// driver is unregistered.
void dns_dlzunregister(dns_dlzimplementation_t **dlzimp) {
  REQUIRE(dlzimp != nullptr && *dlzimp != nullptr);
  dns_dlzimplementation_t *imp = *dlzimp;
  *dlzimp = nullptr;
  {
    // The lock covers just the list edit; once it is released no lookup by name can reach the
    // record, and it can be freed.
    qel::lock_guard g(reglock());
    auto &r = registry();
    for (auto it = r.begin(); it != r.end(); ++it)
      if (*it == imp) {
        r.erase(it);
        break;
      }
  }
  qel_mem_deleteanddetach(imp);
}

const dns_dlzmethods_t *dns__dlz_methods(dns_dlzdb_t *db) { return &db->implementation->methods; }
void *dns__dlz_driverarg(dns_dlzdb_t *db) { return db->implementation->driverarg; }

// Builds an instance of a registered driver. The magic number and *dbp are set last, so a caller
// sees either a complete instance or an error with *dbp still null.
qel_result_t dns_dlzcreate(qel_mem_t *mctx, const char *dlzname, const char *drivername, unsigned int argc,
                           char *argv[], dns_dlzdb_t **dbp) {
  REQUIRE(dlzname != nullptr && drivername != nullptr);
  REQUIRE(dbp != nullptr && *dbp == nullptr);
  dns_dlzimplementation_t *imp = nullptr;
  {
    qel::lock_guard g(reglock());
    // The loop needs no break: registration refuses duplicates, so at most one entry matches.
    for (auto *i : registry())
      if (i->name == drivername) imp = i;
  }
  if (imp == nullptr) {
    if (dns_lctx != nullptr)
      qel_log_write(dns_lctx, DNS_LOGCATEGORY_DATABASE, DNS_LOGMODULE_DLZ, QEL_LOG_ERROR, kUnknownDriver, drivername);
    return QEL_R_NOTFOUND;
  }
  auto *db = qel_mem_new<dns_dlzdb_t>(mctx);
  if (db == nullptr) return QEL_R_NOMEMORY;
  std::size_t n = std::strlen(dlzname) + 1;
  db->dlzname = static_cast<char *>(qel_mem_allocate(mctx, n));
  if (db->dlzname == nullptr) {
    qel_mem_delete(mctx, db);
    return QEL_R_NOMEMORY;
  }
  std::memcpy(db->dlzname, dlzname, n);
  db->implementation = imp;
  if (imp->methods.create != nullptr) {
    // The driver gets the address of dbdata to store its own state, which later calls hand back to
    // it. If create fails, destroy is not called, so the driver must release whatever it had
    // already made.
    qel_result_t r = imp->methods.create(mctx, dlzname, argc, argv, imp->driverarg, &db->dbdata);
    if (r != QEL_R_SUCCESS) {
      qel_mem_free(mctx, db->dlzname);
      qel_mem_delete(mctx, db);
      return r;
    }
  }
  qel_mem_attach(mctx, &db->mctx);
  db->magic = DNS_DLZ_MAGIC;
  *dbp = db;
  return QEL_R_SUCCESS;
}

void dns_dlzdb_attach(dns_dlzdb_t *source, dns_dlzdb_t **targetp) {
  REQUIRE(source != nullptr && source->magic == DNS_DLZ_MAGIC);
  REQUIRE(targetp != nullptr && *targetp == nullptr);
  // Relaxed order is enough because the caller already holds a reference, so the count cannot drop
  // to zero meanwhile.
  source->references.fetch_add(1, std::memory_order_relaxed);
  *targetp = source;
}

void dns_dlzdb_detach(dns_dlzdb_t **dbp) {
  REQUIRE(dbp != nullptr && *dbp != nullptr && (*dbp)->magic == DNS_DLZ_MAGIC);
  dns_dlzdb_t *db = *dbp;
  *dbp = nullptr;
  // fetch_sub returns the count before the decrement: with two holders the first detach reads 2
  // and returns, the second reads 1 and tears down. The acquire-release order makes the other
  // holders' writes visible to the last one.
  if (db->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  dns_dlzimplementation_t *imp = db->implementation;
  // The driver's state goes first, while the instance is still intact.
  if (imp->methods.destroy != nullptr) imp->methods.destroy(imp->driverarg, &db->dbdata);
  db->magic = 0;
  qel_mem_t *mctx = db->mctx;
  qel_mem_free(mctx, db->dlzname);
  qel_mem_deleteanddetach(db);
}

void dns_dlzdestroy(dns_dlzdb_t **dbp) { dns_dlzdb_detach(dbp); }

qel_result_t dns_dlzfindzone(dns_view_t *view, const dns_name_t *name, unsigned int minlabels, dns_db_t **dbp) {
  REQUIRE(DNS_VIEW_VALID(view) && name != nullptr);
  REQUIRE(dbp != nullptr && *dbp == nullptr);
  dns_dlzdb_t *dlz = view->dlz_db;
  if (dlz == nullptr || dlz->implementation->methods.findzone == nullptr) return QEL_R_NOTFOUND;
  unsigned int labels = dns_name_countlabels(name);
  for (unsigned int i = labels; i > minlabels && i >= 1; --i) {
    dns_name_t suffix;
    dns_name_init(&suffix, nullptr);
    dns_name_getlabelsequence(name, labels - i, i, &suffix);
    dns_db_t *db = nullptr;
    qel_result_t r = dlz->implementation->methods.findzone(dlz->implementation->driverarg, dlz->dbdata, dlz->mctx,
                                                           view->rdclass, &suffix, nullptr, nullptr, dlz, &db);
    if (r == QEL_R_SUCCESS) {
      *dbp = db;
      return QEL_R_SUCCESS;
    }
    // A driver may set db and still report failure; the reference is dropped here before the next,
    // shorter suffix is tried.
    if (db != nullptr) dns_db_detach(&db);
    // Just "not found" leads on to a shorter suffix. Another error ends the search, so a failing
    // driver is not mistaken for one without the zone.
    if (r != QEL_R_NOTFOUND) return r;
  }
  return QEL_R_NOTFOUND;
}

qel_result_t dns_dlzallowzonexfr(dns_view_t *view, const dns_name_t *name, const qel_sockaddr_t *clientaddr,
                                 dns_db_t **dbp) {
  REQUIRE(DNS_VIEW_VALID(view) && name != nullptr);
  REQUIRE(dbp != nullptr && *dbp == nullptr);
  dns_dlzdb_t *dlz = view->dlz_db;
  // Without a driver, or without a transfer method, the answer is a refusal.
  if (dlz == nullptr || dlz->implementation->methods.allowzonexfr == nullptr) return QEL_R_NOPERM;
  return dlz->implementation->methods.allowzonexfr(dlz->implementation->driverarg, dlz->dbdata, dlz->mctx,
                                                   view->rdclass, name, clientaddr, dlz, dbp);
}

qel_result_t dns_dlzconfigure(dns_view_t *view, dns_dlzconfigure_callback_t callback) {
  REQUIRE(DNS_VIEW_VALID(view));
  dns_dlzdb_t *dlz = view->dlz_db;
  if (dlz == nullptr) return QEL_R_SUCCESS;
  if (dlz->implementation->methods.configure == nullptr) return QEL_R_SUCCESS;
  // Stored before the driver runs, since dns_dlz_writeablezone reads it and the driver may call
  // that from within configure.
  dlz->configure_callback = callback;
  return dlz->implementation->methods.configure(dlz->implementation->driverarg, dlz->dbdata, view, dlz);
}

// Creates a zone for a name the driver wants writable and adds it to the view. An instance must
// already be attached to the view: its absence is a failed requirement here, not an error result.
qel_result_t dns_dlz_writeablezone(dns_view_t *view, const char *zone_name) {
  REQUIRE(DNS_VIEW_VALID(view) && zone_name != nullptr);
  dns_dlzdb_t *dlzdb = view->dlz_db;
  REQUIRE(dlzdb != nullptr && dlzdb->magic == DNS_DLZ_MAGIC);
  dns_fixedname_t fn;
  dns_name_t *origin = dns_fixedname_initname(&fn);
  qel_result_t r = dns_name_fromstring(origin, zone_name, 0, nullptr);
  if (r != QEL_R_SUCCESS) return r;
  dns_zone_t *zone = nullptr;
  if (dns_view_findzone(view, origin, &zone) == QEL_R_SUCCESS) {
    // The lookup was just a test for existence, so its reference is dropped at once.
    dns_zone_detach(&zone);
    if (dns_lctx != nullptr)
      qel_log_write(dns_lctx, DNS_LOGCATEGORY_DATABASE, DNS_LOGMODULE_DLZ, QEL_LOG_ERROR, kZoneExists, zone_name);
    return QEL_R_EXISTS;
  }
  r = dns_zone_create(view->mctx, &zone);
  if (r != QEL_R_SUCCESS) return r;
  dns_ssutable_t *ssutable = nullptr;
  r = dns_zone_setorigin(zone, origin);
  if (r == QEL_R_SUCCESS) {
    dns_zone_setclass(zone, view->rdclass);
    dns_zone_setview(zone, view);
    // The view's callback alone sets the type, the database and the loaded state.
    if (dlzdb->configure_callback != nullptr) r = dlzdb->configure_callback(view, zone);
  }
  // From here each step runs only if the one before succeeded, and they all meet at the single
  // detach below. The table is bound to this driver instance.
  if (r == QEL_R_SUCCESS) r = dns_ssutable_createdlz(view->mctx, &ssutable, dlzdb);
  if (r == QEL_R_SUCCESS) {
    dns_zone_setssutable(zone, ssutable);
    dns_ssutable_detach(&ssutable);
    r = dns_view_addzone(view, zone);
  }
  // Drops this function's own reference, on success and on failure alike.
  dns_zone_detach(&zone);
  return r;
}

// Splits on spaces and tabs, with braces protecting blanks: "a {b c} d{e f}" gives "a", "b c" and
// "de f". Braces do not nest, since the first closing one ends the group, and an unmatched brace
// is a syntax error.
qel_result_t dns_dlzstrtoargv(qel_mem_t *mctx, const char *s, unsigned int *argcp, char ***argvp) {
  REQUIRE(s != nullptr && argcp != nullptr && argvp != nullptr && *argvp == nullptr);
  std::vector<std::string> words;
  try {
    std::string cur;
    bool inword = false;
    for (const char *p = s; *p != '\0'; ++p) {
      if (*p == '{') {
        const char *end = std::strchr(p + 1, '}');
        if (end == nullptr) return DNS_R_SYNTAX;
        cur.append(p + 1, end);
        // Set even when the braces are empty, so {} yields an empty word instead of vanishing.
        inword = true;
        p = end;
      } else if (*p == '}') {
        return DNS_R_SYNTAX;
      } else if (*p == ' ' || *p == '\t') {
        if (inword) words.push_back(cur);
        cur.clear();
        inword = false;
      } else {
        cur.push_back(*p);
        inword = true;
      }
    }
    if (inword) words.push_back(cur);
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  // Pointers and text share one block, so the caller releases everything with a single free. The
  // extra slot holds the terminating null pointer.
  std::size_t size = (words.size() + 1) * sizeof(char *);
  for (const auto &w : words) size += w.size() + 1;
  char **argv = static_cast<char **>(qel_mem_allocate(mctx, size));
  if (argv == nullptr) return QEL_R_NOMEMORY;
  char *text = reinterpret_cast<char *>(argv + words.size() + 1);
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::memcpy(text, words[i].c_str(), words[i].size() + 1);
    argv[i] = text;
    text += words[i].size() + 1;
  }
  argv[words.size()] = nullptr;
  *argcp = (unsigned int)words.size();
  *argvp = argv;
  return QEL_R_SUCCESS;
}
