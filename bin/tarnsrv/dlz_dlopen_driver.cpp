// Loadable database modules: the "dlopen" driver opens a module named in a
// view's dlz statement and forwards every driver call to its entry points
// (see <tarnsrv/dlz_module.h>), one call at a time per instance unless the
// module says it is thread-safe.

#include <tarnsrv/dlz_dlopen_driver.h>
#include <tarnsrv/dlz_module.h>

#include <dns/clientinfo.h>
#include <dns/log.h>
#include <dns/sdlz.h>
#include <qel/error.h>
#include <qel/log.h>
#include <qel/mem.h>
#include <qel/result.h>
#include <qel/sockaddr.h>
#include <qel/thread_annotations.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>

// A module sees these through its own header: they must be ours exactly.
static_assert(DLZ_R_SUCCESS == QEL_R_SUCCESS && DLZ_R_NOMEMORY == QEL_R_NOMEMORY && DLZ_R_NOPERM == QEL_R_NOPERM &&
              DLZ_R_NOTFOUND == QEL_R_NOTFOUND && DLZ_R_FAILURE == QEL_R_FAILURE &&
              DLZ_R_NOTIMPLEMENTED == QEL_R_NOTIMPLEMENTED);
// dlopen_log is itself handed to the module, so the levels a module passes arrive here without
// translation.
static_assert(DLZ_LOG_ERROR == QEL_LOG_ERROR && DLZ_LOG_WARNING == QEL_LOG_WARNING && DLZ_LOG_INFO == QEL_LOG_INFO);
// Entry points return their results straight into module_result, with no conversion in between.
static_assert(std::is_same_v<dlz_result_t, qel_result_t>);
static_assert(sizeof(dlz_sockaddr_t) == sizeof(qel_sockaddr_t) &&
              offsetof(dlz_sockaddr_t, length) == offsetof(qel_sockaddr_t, length));
// dlopen_dlz_lookup passes the client info by reinterpret_cast, so total size and the offset of
// data must both agree.
static_assert(sizeof(dlz_clientinfo_t) == sizeof(dns_clientinfo_t) &&
              offsetof(dlz_clientinfo_t, data) == offsetof(dns_clientinfo_t, data));
// The method table crosses by the same kind of cast; the version and age constants must match as
// well, since a module is built with its own copies.
static_assert(sizeof(dlz_clientinfomethods_t) == sizeof(dns_clientinfomethods_t) &&
              offsetof(dlz_clientinfomethods_t, sourceip) == offsetof(dns_clientinfomethods_t, sourceip) &&
              DLZ_CLIENTINFOMETHODS_VERSION == DNS_CLIENTINFOMETHODS_VERSION &&
              DLZ_CLIENTINFOMETHODS_AGE == DNS_CLIENTINFOMETHODS_AGE);

namespace {

using dlz_version_fn = decltype(&dlz_version);
using dlz_create_fn = decltype(&dlz_create);
using dlz_findzonedb_fn = decltype(&dlz_findzonedb);
using dlz_lookup_fn = decltype(&dlz_lookup);
using dlz_authority_fn = decltype(&dlz_authority);
using dlz_allnodes_fn = decltype(&dlz_allnodes);
using dlz_allowzonexfr_fn = decltype(&dlz_allowzonexfr);
using dlz_newversion_fn = decltype(&dlz_newversion);
using dlz_closeversion_fn = decltype(&dlz_closeversion);
using dlz_configure_fn = decltype(&dlz_configure);
using dlz_ssumatch_fn = decltype(&dlz_ssumatch);
using dlz_modrdataset_fn = decltype(&dlz_addrdataset);
using dlz_delrdataset_fn = decltype(&dlz_delrdataset);
using dlz_destroy_fn = decltype(&dlz_destroy);

// One loaded module. The object lives in a memory context of its own and owns that context, both
// strings and the library handle. dlopen_dlz_create hands it out as dbdata, each later driver call
// casts it back, and free_instance releases it.
struct dlopen_data_t {
  qel_mem_t *mctx = nullptr;
  char *dl_path = nullptr;
  char *dlzname = nullptr;
  void *dl_handle = nullptr;
  // The module's own state: dlz_create fills it in, and it goes back unchanged to the entry points
  // that take it. Nothing here looks inside.
  void *dbdata = nullptr;
  // Written by the module's dlz_version. Without DLZ_DLOPEN_THREADSAFE in it, call_guard
  // serializes the calls.
  unsigned int flags = 0;
  qel::mutex lock;
  int version = 0;
  // The thread running dlz_configure: its calls back into the instance must
  // not take the lock again; every other thread still must.
  std::atomic<std::thread::id> in_configure{};

  // A null pointer means the library lacks the symbol. Version, create, findzonedb and lookup
  // cannot be null once creation has succeeded; the wrappers of the others test before they call.
  dlz_version_fn dlz_version = nullptr;
  dlz_create_fn dlz_create = nullptr;
  dlz_findzonedb_fn dlz_findzonedb = nullptr;
  dlz_lookup_fn dlz_lookup = nullptr;
  dlz_authority_fn dlz_authority = nullptr;
  dlz_allnodes_fn dlz_allnodes = nullptr;
  dlz_allowzonexfr_fn dlz_allowzonexfr = nullptr;
  dlz_newversion_fn dlz_newversion = nullptr;
  dlz_closeversion_fn dlz_closeversion = nullptr;
  dlz_configure_fn dlz_configure = nullptr;
  dlz_ssumatch_fn dlz_ssumatch = nullptr;
  dlz_modrdataset_fn dlz_addrdataset = nullptr;
  dlz_modrdataset_fn dlz_subrdataset = nullptr;
  dlz_delrdataset_fn dlz_delrdataset = nullptr;
  dlz_destroy_fn dlz_destroy = nullptr;
};

// The registration handle, null until dlz_dlopen_init succeeds, which lets dlz_dlopen_clear skip a
// driver that was not registered.
dns_sdlzimplementation_t *dlz_dlopen = nullptr;

// dlopen_dlz_create compares this with the text of a failed result, so it must equal what
// qel_result_totext gives for a code it does not know.
constexpr const char *kUnregistered = "(result code text not available)";

// Also given to modules as their "log" callback, so its signature is part of the module interface.
// Messages are dropped while there is no log context.
void dlopen_log(int level, const char *fmt, ...) {
  if (dns_lctx == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  qel_log_vwrite(dns_lctx, DNS_LOGCATEGORY_DATABASE, DNS_LOGMODULE_DLZ, level, fmt, ap);
  va_end(ap);
}

// The lock rule: every call into a module that is not thread-safe holds the
// instance's mutex, except calls made from inside its own dlz_configure.
class call_guard {
 public:
  // The choice is made once and kept in lock_, so the destructor unlocks exactly what was locked
  // even if in_configure has changed since. While thread T runs dlz_configure, a nested call on T
  // finds its own id and takes no lock, whereas a call on thread U finds a different id and waits.
  explicit call_guard(dlopen_data_t *cd)
      : lock_((cd->flags & DLZ_DLOPEN_THREADSAFE) == 0 && cd->in_configure.load() != std::this_thread::get_id()
                  ? &cd->lock
                  : nullptr) {
    if (lock_ != nullptr) lock_->lock();
  }
  ~call_guard() {
    if (lock_ != nullptr) lock_->unlock();
  }
  // A copied guard would unlock the same mutex twice.
  call_guard(const call_guard &) = delete;
  call_guard &operator=(const call_guard &) = delete;

 private:
  qel::mutex *lock_;
};

// What a module returns reaches the library only as one of the results a
// driver may give; anything else is a failure.
qel_result_t module_result(dlopen_data_t *cd, qel_result_t r, const char *entry) {
  switch (r) {
    case QEL_R_SUCCESS:
    case QEL_R_NOTFOUND:
    case QEL_R_NOPERM:
    case QEL_R_NOMEMORY:
    case QEL_R_NOTIMPLEMENTED:
      return r;
    default:
      // The caller sees only QEL_R_FAILURE, so the module's real code survives just in this debug
      // message. A module that returns QEL_R_FAILURE itself also ends up here.
      dlopen_log(QEL_LOG_DEBUG(1), "dlz_dlopen: '%s' returned %u from %s", cd->dlzname, r, entry);
      return QEL_R_FAILURE;
  }
}

// A missing required symbol is only logged; dlopen_dlz_create decides afterwards whether to give
// up. One load attempt can thus report several missing symbols.
void *dl_load_symbol(dlopen_data_t *cd, const char *symbol, bool required) {
  void *ptr = dlsym(cd->dl_handle, symbol);
  if (ptr == nullptr && required)
    dlopen_log(QEL_LOG_ERROR, "dlz_dlopen: library '%s' is missing required symbol '%s'", cd->dl_path, symbol);
  return ptr;
}

// The cast takes its type from the slot, so the two cannot disagree. Nothing checks that the
// symbol string belongs to that slot; each pair has to be kept right by hand.
template <typename F>
void load(dlopen_data_t *cd, F &slot, const char *symbol, bool required) {
  slot = reinterpret_cast<F>(dl_load_symbol(cd, symbol, required));
}

// The extra byte carries the terminating null. Failure to allocate gives a null pointer, which the
// caller must test.
char *copy(qel_mem_t *mctx, const std::string &s) {
  auto *p = static_cast<char *>(qel_mem_allocate(mctx, s.size() + 1));
  if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// A bare file name is the working directory's, never one found in the
// system's library paths.
std::string module_path(const char *word) {
  // dlopen searches the library paths only for names without a slash. "db.so" becomes "./db.so",
  // while "mods/db.so" and "/opt/db.so" stay as they are.
  std::string path(word);
  if (path.find('/') == std::string::npos) path = "./" + path;
  return path;
}

// A module anyone else may replace runs with the daemon's rights: say so.
void check_writable(const char *path) {
  std::string dir(path);
  // Cuts the path down to its directory: "./db.so" gives ".", and "/db.so" gives "/" because the
  // root slash is kept. The path must contain a slash, which module_path guarantees; otherwise
  // erase would throw.
  dir.erase(dir.rfind('/') == 0 ? 1 : dir.rfind('/'));
  struct stat st;
  // The directory counts too, since whoever can write there can replace the file. A failed stat is
  // passed over, and the first hit ends the loop, so there is one warning at most and loading goes
  // on.
  for (const std::string &p : {std::string(path), dir}) {
    if (stat(p.c_str(), &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      dlopen_log(QEL_LOG_WARNING, "dlz_dlopen: library '%s' is writable by group or others", path);
      return;
    }
  }
}

// Works on a half-built instance, as each resource is tested before release. It does not call the
// module's dlz_destroy; that has to happen earlier, while the library is still loaded.
void free_instance(dlopen_data_t *cd) {
  // The object is stored in this context, so the pointer must be copied out before the object is
  // deleted and the context destroyed.
  qel_mem_t *mctx = cd->mctx;
  if (cd->dl_path != nullptr) qel_mem_free(mctx, cd->dl_path);
  if (cd->dlzname != nullptr) qel_mem_free(mctx, cd->dlzname);
  if (cd->dl_handle != nullptr) dlclose(cd->dl_handle);
  qel_mem_delete(mctx, cd);
  qel_mem_destroy(&mctx);
}

// Builds an instance in stages: context, strings, library, symbols, version check, then the
// module's own dlz_create. *dbdata is set only when all of them succeed; once the object exists,
// failures leave through the label at the end.
qel_result_t dlopen_dlz_create(const char *dlzname, unsigned int argc, char *argv[], void *, void **dbdata) {
  if (argc < 2) {
    dlopen_log(QEL_LOG_ERROR, "dlz_dlopen driver for '%s' needs a path to the shared library", dlzname);
    return QEL_R_FAILURE;
  }
  qel_mem_t *mctx = nullptr;
  qel_result_t result = qel_mem_create(0, 0, &mctx);
  if (result != QEL_R_SUCCESS) return result;
  auto *cd = qel_mem_new<dlopen_data_t>(mctx);
  // There is no object for free_instance to work on yet, so the context is released by hand.
  if (cd == nullptr) {
    qel_mem_destroy(&mctx);
    return QEL_R_NOMEMORY;
  }
  cd->mctx = mctx;
  // Building the std::string may throw. The handler can stay empty because a pointer not yet
  // filled in is still null, and the test below turns that into QEL_R_NOMEMORY.
  try {
    cd->dl_path = copy(mctx, module_path(argv[1]));
    cd->dlzname = copy(mctx, dlzname);
  } catch (const std::bad_alloc &) {
  }
  if (cd->dl_path == nullptr || cd->dlzname == nullptr) {
    result = QEL_R_NOMEMORY;
    goto failed;
  }

  check_writable(cd->dl_path);
  // RTLD_NOW makes unresolved functions fail here rather than at a first call while serving.
  // RTLD_GLOBAL offers the module's symbols to libraries loaded after it.
  cd->dl_handle = dlopen(cd->dl_path, RTLD_NOW | RTLD_GLOBAL);
  if (cd->dl_handle == nullptr) {
    // Reading dlerror clears it, so the text is fetched once and kept; it may be null.
    const char *why = dlerror();
    dlopen_log(QEL_LOG_ERROR, "dlz_dlopen failed to open library '%s' - %s", cd->dl_path,
               why != nullptr ? why : "unknown error");
    result = QEL_R_FAILURE;
    goto failed;
  }

  load(cd, cd->dlz_version, "dlz_version", true);
  load(cd, cd->dlz_create, "dlz_create", true);
  load(cd, cd->dlz_lookup, "dlz_lookup", true);
  load(cd, cd->dlz_findzonedb, "dlz_findzonedb", true);
  load(cd, cd->dlz_allowzonexfr, "dlz_allowzonexfr", false);
  // Needs dlz_allowzonexfr loaded first, since that decides whether this symbol is required. Its
  // absence is logged but does not stop the load: dlopen_dlz_allnodes then answers QEL_R_NOPERM.
  // dlz_closeversion depends on dlz_newversion in the same way, but there a gap is fatal.
  load(cd, cd->dlz_allnodes, "dlz_allnodes", cd->dlz_allowzonexfr != nullptr);
  load(cd, cd->dlz_authority, "dlz_authority", false);
  load(cd, cd->dlz_newversion, "dlz_newversion", false);
  load(cd, cd->dlz_closeversion, "dlz_closeversion", cd->dlz_newversion != nullptr);
  load(cd, cd->dlz_configure, "dlz_configure", false);
  load(cd, cd->dlz_ssumatch, "dlz_ssumatch", false);
  load(cd, cd->dlz_addrdataset, "dlz_addrdataset", false);
  load(cd, cd->dlz_subrdataset, "dlz_subrdataset", false);
  load(cd, cd->dlz_delrdataset, "dlz_delrdataset", false);
  load(cd, cd->dlz_destroy, "dlz_destroy", false);
  // Versions a module opens must be closable.
  if (cd->dlz_version == nullptr || cd->dlz_create == nullptr || cd->dlz_lookup == nullptr ||
      cd->dlz_findzonedb == nullptr || (cd->dlz_newversion != nullptr && cd->dlz_closeversion == nullptr)) {
    result = QEL_R_FAILURE;
    goto failed;
  }

  // Must come before the first call_guard, which reads the flags set here. It runs without the
  // lock, as no other thread can know the instance yet. The version has to match exactly; a newer
  // one is refused too.
  cd->version = cd->dlz_version(&cd->flags);
  if (cd->version != DLZ_DLOPEN_VERSION) {
    dlopen_log(QEL_LOG_ERROR, "dlz_dlopen: incorrect version %d should be %d in '%s'", cd->version,
               DLZ_DLOPEN_VERSION, cd->dl_path);
    result = QEL_R_FAILURE;
    goto failed;
  }

  {
    // The inner block releases the mutex before the failure path frees the object that contains
    // it.
    call_guard g(cd);
    // The driver's own word is dropped, so the module sees its path first: {"dlopen", "db.so",
    // "x"} with argc 3 arrives as {"db.so", "x"} with argc 2. The callbacks follow as name and
    // pointer pairs up to the null name.
    result = cd->dlz_create(dlzname, argc - 1, argv + 1, &cd->dbdata, "log", dlopen_log, "putrr",
                            dns_sdlz_putrr, "puttarnsrvrr", dns_sdlz_puttarnsrvrr, "writeable_zone",
                            dns_dlz_writeablezone, static_cast<const char *>(nullptr));
  }
  // This result does not go through module_result: a code with a known text is returned as it is.
  if (result != QEL_R_SUCCESS) {
    // Only a result the daemon knows may say why.
    if (std::strcmp(qel_result_totext(result), kUnregistered) == 0) result = QEL_R_FAILURE;
    goto failed;
  }
  *dbdata = cd;
  return QEL_R_SUCCESS;

failed:
  // dlz_destroy is not called on this path, so a module whose dlz_create fails must release its
  // own state.
  dlopen_log(QEL_LOG_ERROR, "dlz_dlopen of '%s' failed", dlzname);
  free_instance(cd);
  return result;
}

void dlopen_dlz_destroy(void *, void *dbdata) {
  auto *cd = static_cast<dlopen_data_t *>(dbdata);
  if (cd->dlz_destroy != nullptr) {
    // The guard's block ends before free_instance, which destroys the mutex.
    call_guard g(cd);
    cd->dlz_destroy(cd->dbdata);
  }
  free_instance(cd);
}

// The client's details are not passed on; the module decides by name alone.
qel_result_t dlopen_dlz_findzonedb(void *, void *dbdata, const char *name, dns_clientinfomethods_t *,
                                   dns_clientinfo_t *) {
  auto *cd = static_cast<dlopen_data_t *>(dbdata);
  // The guard lasts until the return expression has been evaluated, so module_result runs under
  // the lock as well. The other wrappers rely on the same order.
  call_guard g(cd);
  return module_result(cd, cd->dlz_findzonedb(cd->dbdata, name), "dlz_findzonedb");
}

qel_result_t dlopen_dlz_lookup(const char *zone, const char *name, void *, void *dbdata, dns_sdlzlookup_t *lookup,
                               dns_clientinfomethods_t *methods, dns_clientinfo_t *clientinfo) {
  auto *cd = static_cast<dlopen_data_t *>(dbdata);
  call_guard g(cd);
  return module_result(cd,
                       cd->dlz_lookup(zone, name, cd->dbdata, reinterpret_cast<dlz_lookup_t *>(lookup),
                                      reinterpret_cast<dlz_clientinfomethods_t *>(methods),
                                      reinterpret_cast<dlz_clientinfo_t *>(clientinfo)),
                       "dlz_lookup");
}

qel_result_t dlopen_dlz_authority(const char *zone, void *, void *dbdata, dns_sdlzlookup_t *lookup) {
  auto *cd = static_cast<dlopen_data_t *>(dbdata);
  if (cd->dlz_authority == nullptr) return QEL_R_NOTIMPLEMENTED;
  call_guard g(cd);
  return module_result(cd, cd->dlz_authority(zone, cd->dbdata, reinterpret_cast<dlz_lookup_t *>(lookup)),
                       "dlz_authority");
}

qel_result_t dlopen_dlz_allnodes(const char *zone, void *, void *dbdata, dns_sdlzallnodes_t *allnodes) {
  auto *cd = static_cast<dlopen_data_t *>(dbdata);
  // Without the entry point the answer is a refusal, the same one dlopen_dlz_allowzonexfr gives,
  // rather than QEL_R_NOTIMPLEMENTED.
  if (cd->dlz_allnodes == nullptr) return QEL_R_NOPERM;
  call_guard g(cd);
  return module_result(cd, cd->dlz_allnodes(zone, cd->dbdata, reinterpret_cast<dlz_allnodes_t *>(allnodes)),
                       "dlz_allnodes");
}

qel_result_t dlopen_dlz_allowzonexfr(void *, void *dbdata, const char *name, const char *client) {
  auto *cd = static_cast<dlopen_data_t *>(dbdata);
  if (cd->dlz_allowzonexfr == nullptr) return QEL_R_NOPERM;
  call_guard g(cd);
  return module_result(cd, cd->dlz_allowzonexfr(cd->dbdata, name, client), "dlz_allowzonexfr");
}

qel_result_t dlopen_dlz_newversion(const char *zone, void *, void *dbdata, void **versionp) {
  auto *cd = static_cast<dlopen_data_t *>(dbdata);
  if (cd->dlz_newversion == nullptr) return QEL_R_NOTIMPLEMENTED;
  call_guard g(cd);
  return module_result(cd, cd->dlz_newversion(zone, cd->dbdata, versionp), "dlz_newversion");
}

void dlopen_dlz_closeversion(const char *zone, bool commit, void *, void *dbdata, void **versionp) {
  auto *cd = static_cast<dlopen_data_t *>(dbdata);
  // Testing dlz_newversion is enough: creation refuses a module that has it without
  // dlz_closeversion. With no versions to close, the caller's pointer is just cleared.
  if (cd->dlz_newversion == nullptr) {
    *versionp = nullptr;
    return;
  }
  call_guard g(cd);
  cd->dlz_closeversion(zone, commit, cd->dbdata, versionp);
}

qel_result_t dlopen_dlz_configure(dns_view_t *view, dns_dlzdb_t *, void *, void *dbdata) {
  auto *cd = static_cast<dlopen_data_t *>(dbdata);
  if (cd->dlz_configure == nullptr) return QEL_R_SUCCESS;
  call_guard g(cd);
  // Set only after the guard has taken the lock; set earlier, the guard would find its own thread
  // here and skip locking.
  cd->in_configure.store(std::this_thread::get_id());
  qel_result_t r = cd->dlz_configure(reinterpret_cast<dlz_view_t *>(view), cd->dbdata);
  // A default id matches no running thread. It is restored while the lock is still held; left in
  // place, later calls from this thread would go in unlocked.
  cd->in_configure.store(std::thread::id());
  return module_result(cd, r, "dlz_configure");
}

bool dlopen_dlz_ssumatch(const char *signer, const char *name, const char *tcpaddr, const char *type,
                         const char *key, std::uint32_t keydatalen, unsigned char *keydata, void *,
                         void *dbdata) {
  auto *cd = static_cast<dlopen_data_t *>(dbdata);
  // A module without this entry point matches no update, so the answer is a denial.
  if (cd->dlz_ssumatch == nullptr) return false;
  call_guard g(cd);
  return cd->dlz_ssumatch(signer, name, tcpaddr, type, key, keydatalen, keydata, cd->dbdata);
}

qel_result_t dlopen_dlz_addrdataset(const char *name, const char *rdatastr, void *, void *dbdata, void *version) {
  auto *cd = static_cast<dlopen_data_t *>(dbdata);
  if (cd->dlz_addrdataset == nullptr) return QEL_R_NOTIMPLEMENTED;
  call_guard g(cd);
  return module_result(cd, cd->dlz_addrdataset(name, rdatastr, cd->dbdata, version), "dlz_addrdataset");
}

qel_result_t dlopen_dlz_subrdataset(const char *name, const char *rdatastr, void *, void *dbdata, void *version) {
  auto *cd = static_cast<dlopen_data_t *>(dbdata);
  if (cd->dlz_subrdataset == nullptr) return QEL_R_NOTIMPLEMENTED;
  call_guard g(cd);
  return module_result(cd, cd->dlz_subrdataset(name, rdatastr, cd->dbdata, version), "dlz_subrdataset");
}

qel_result_t dlopen_dlz_delrdataset(const char *name, const char *type, void *, void *dbdata, void *version) {
  auto *cd = static_cast<dlopen_data_t *>(dbdata);
  if (cd->dlz_delrdataset == nullptr) return QEL_R_NOTIMPLEMENTED;
  call_guard g(cd);
  return module_result(cd, cd->dlz_delrdataset(name, type, cd->dbdata, version), "dlz_delrdataset");
}

// Filled by position, so the order must follow dns_sdlzmethods_t. The last three functions share
// one signature, and the compiler would not notice if they were swapped.
const dns_sdlzmethods_t dlz_dlopen_methods = {
    dlopen_dlz_create,      dlopen_dlz_destroy,     dlopen_dlz_findzonedb,   dlopen_dlz_lookup,
    dlopen_dlz_authority,   dlopen_dlz_allnodes,    dlopen_dlz_allowzonexfr, dlopen_dlz_newversion,
    dlopen_dlz_closeversion, dlopen_dlz_configure,  dlopen_dlz_ssumatch,     dlopen_dlz_addrdataset,
    dlopen_dlz_subrdataset, dlopen_dlz_delrdataset,
};

}  // namespace

qel_result_t dlz_dlopen_init(qel_mem_t *mctx) {
  dlopen_log(QEL_LOG_DEBUG(2), "Registering DLZ_dlopen driver");
  qel_result_t result = dns_sdlzregister("dlopen", &dlz_dlopen_methods, nullptr,
                                         DNS_SDLZFLAG_RELATIVEOWNER | DNS_SDLZFLAG_RELATIVERDATA, mctx, &dlz_dlopen);
  if (result != QEL_R_SUCCESS) {
    // The detailed result appears only in this message; callers get QEL_R_UNEXPECTED whatever the
    // cause.
    UNEXPECTED_ERROR(__FILE__, __LINE__, "dns_sdlzregister() failed: %s", qel_result_totext(result));
    return QEL_R_UNEXPECTED;
  }
  return QEL_R_SUCCESS;
}

void dlz_dlopen_clear(void) {
  dlopen_log(QEL_LOG_DEBUG(2), "Unregistering DLZ_dlopen driver");
  if (dlz_dlopen != nullptr) dns_sdlzunregister(&dlz_dlopen);
}
