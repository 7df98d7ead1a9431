// Locks, resource limits, host facts and back traces: thin layers over POSIX.
#include <qel/backtrace.h>
#include <qel/condition.h>
#include <qel/mutex.h>
#include <qel/os.h>
#include <qel/resource.h>
#include <qel/result.h>
#include <qel/rwlock.h>

#include <cerrno>
#include <dlfcn.h>
#include <execinfo.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Wraps pthread, resource limit, sysconf and back trace calls so that callers get qel result
// codes. The pthread functions return their error number instead of setting errno, so the lock
// wrappers pass it straight to this helper, which folds any failure into QEL_R_UNEXPECTED; busy
// and timed-out results are picked out first. The limit functions work from errno instead, after
// mapping the resource to the system's number. No state is kept here between calls.
qel_result_t posix(int rc) { return rc == 0 ? QEL_R_SUCCESS : QEL_R_UNEXPECTED; }

}  // namespace

qel_result_t qel_mutex_init(qel_mutex_t *mp) { return posix(pthread_mutex_init(mp, nullptr)); }
qel_result_t qel_mutex_lock(qel_mutex_t *mp) { return posix(pthread_mutex_lock(mp)); }
qel_result_t qel_mutex_unlock(qel_mutex_t *mp) { return posix(pthread_mutex_unlock(mp)); }
qel_result_t qel_mutex_trylock(qel_mutex_t *mp) {
  int rc = pthread_mutex_trylock(mp);
  return rc == EBUSY ? QEL_R_LOCKBUSY : posix(rc);
}
qel_result_t qel_mutex_destroy(qel_mutex_t *mp) { return posix(pthread_mutex_destroy(mp)); }

qel_result_t qel_condition_init(qel_condition_t *c) { return posix(pthread_cond_init(c, nullptr)); }
// The caller must hold the mutex, which is released during the wait and held again on return.
// Wake-ups can be spurious, so the awaited condition has to be tested in a loop.
qel_result_t qel_condition_wait(qel_condition_t *c, qel_mutex_t *m) { return posix(pthread_cond_wait(c, m)); }
qel_result_t qel_condition_waituntil(qel_condition_t *c, qel_mutex_t *m, const qel_time_t *t) {
  struct timespec ts;
  // An absolute time on the real-time clock, the default for a condition made with null
  // attributes, so a repeated wait does not extend the deadline.
  ts.tv_sec = (time_t)t->seconds;
  ts.tv_nsec = (long)t->nanoseconds;
  int rc;
  do {
    rc = pthread_cond_timedwait(c, m, &ts);
  } while (rc == EINTR);
  return rc == ETIMEDOUT ? QEL_R_TIMEDOUT : posix(rc);
}
qel_result_t qel_condition_signal(qel_condition_t *c) { return posix(pthread_cond_signal(c)); }
qel_result_t qel_condition_broadcast(qel_condition_t *c) { return posix(pthread_cond_broadcast(c)); }
qel_result_t qel_condition_destroy(qel_condition_t *c) { return posix(pthread_cond_destroy(c)); }

qel_result_t qel_rwlock_init(qel_rwlock_t *rwl, unsigned int, unsigned int) {
  return posix(pthread_rwlock_init(rwl, nullptr));
}
qel_result_t qel_rwlock_lock(qel_rwlock_t *rwl, qel_rwlocktype_t type) {
  REQUIRE(type == qel_rwlocktype_read || type == qel_rwlocktype_write);
  return posix(type == qel_rwlocktype_read ? pthread_rwlock_rdlock(rwl) : pthread_rwlock_wrlock(rwl));
}
qel_result_t qel_rwlock_trylock(qel_rwlock_t *rwl, qel_rwlocktype_t type) {
  REQUIRE(type == qel_rwlocktype_read || type == qel_rwlocktype_write);
  int rc = type == qel_rwlocktype_read ? pthread_rwlock_tryrdlock(rwl) : pthread_rwlock_trywrlock(rwl);
  return rc == EBUSY ? QEL_R_LOCKBUSY : posix(rc);
}
// POSIX has no upgrade from read to write, so this reports busy and the read lock stays held. A
// caller must unlock, lock for writing and check its data again, since another writer may have
// come between.
qel_result_t qel_rwlock_tryupgrade(qel_rwlock_t *) { return QEL_R_LOCKBUSY; }
qel_result_t qel_rwlock_unlock(qel_rwlock_t *rwl, qel_rwlocktype_t) { return posix(pthread_rwlock_unlock(rwl)); }
qel_result_t qel_rwlock_destroy(qel_rwlock_t *rwl) { return posix(pthread_rwlock_destroy(rwl)); }

namespace {

int resource2rlim(qel_resource_t r) {
  switch (r) {
    case qel_resource_coresize: return RLIMIT_CORE;
    case qel_resource_cputime: return RLIMIT_CPU;
    case qel_resource_datasize: return RLIMIT_DATA;
    case qel_resource_filesize: return RLIMIT_FSIZE;
    case qel_resource_lockedmemory: return RLIMIT_MEMLOCK;
    case qel_resource_openfiles: return RLIMIT_NOFILE;
    case qel_resource_processes: return RLIMIT_NPROC;
    case qel_resource_residentsize: return RLIMIT_RSS;
    case qel_resource_stacksize: return RLIMIT_STACK;
  }
  // Negative, because 0 can be a real RLIMIT number.
  return -1;
}

qel_resourcevalue_t from_rlim(rlim_t v) { return v == RLIM_INFINITY ? QEL_RESOURCE_UNLIMITED : (qel_resourcevalue_t)v; }

rlim_t to_rlim(qel_resourcevalue_t v) {
  if (v == QEL_RESOURCE_UNLIMITED || v >= (qel_resourcevalue_t)RLIM_INFINITY) return RLIM_INFINITY;
  return (rlim_t)v;
}

}  // namespace

qel_result_t qel_resource_setlimit(qel_resource_t resource, qel_resourcevalue_t value) {
  int which = resource2rlim(resource);
  if (which < 0) return QEL_R_NOTIMPLEMENTED;
  struct rlimit rl;
  // The hard limit moves with the soft one, and a process without privilege cannot raise it again
  // afterwards.
  rl.rlim_cur = rl.rlim_max = to_rlim(value);
  if (setrlimit(which, &rl) == 0) return QEL_R_SUCCESS;
  // Saved now because the calls below may overwrite errno, and this first error is reported if the
  // request is met only in part.
  int err = errno;
  struct rlimit old;
  if (getrlimit(which, &old) != 0) return qel_result_fromerrno(err);
  rlim_t want = to_rlim(value);
  if (want == RLIM_INFINITY || want > old.rlim_max) {
    rl.rlim_cur = old.rlim_max;  // as far as the hard limit goes
  } else {
    rl.rlim_cur = want;
  }
  rl.rlim_max = old.rlim_max;
  if (setrlimit(which, &rl) != 0) return qel_result_fromerrno(errno);
  // With a hard limit of 4096, a refused request for 8192 sets the soft limit to 4096 and returns
  // the first error; a refused request for unlimited also sets 4096 but counts as success.
  if (want != RLIM_INFINITY && rl.rlim_cur < want) return qel_result_fromerrno(err);
  return QEL_R_SUCCESS;
}

// Gives the hard limit, the ceiling for the soft one that qel_resource_getcurlimit gives.
qel_result_t qel_resource_getlimit(qel_resource_t resource, qel_resourcevalue_t *value) {
  int which = resource2rlim(resource);
  if (which < 0) return QEL_R_NOTIMPLEMENTED;
  struct rlimit rl;
  if (getrlimit(which, &rl) != 0) return qel_result_fromerrno(errno);
  *value = from_rlim(rl.rlim_max);
  return QEL_R_SUCCESS;
}

qel_result_t qel_resource_getcurlimit(qel_resource_t resource, qel_resourcevalue_t *value) {
  int which = resource2rlim(resource);
  if (which < 0) return QEL_R_NOTIMPLEMENTED;
  struct rlimit rl;
  if (getrlimit(which, &rl) != 0) return qel_result_fromerrno(errno);
  *value = from_rlim(rl.rlim_cur);
  return QEL_R_SUCCESS;
}

unsigned int qel_os_ncpus() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1u : (unsigned int)n;
}

qel_result_t qel_backtrace_gettrace(void **addrs, int maxaddrs, int *nframes) {
  REQUIRE(addrs != nullptr && nframes != nullptr && maxaddrs > 0);
  // One more frame than asked, to drop our own.
  void *frames[QEL_BACKTRACE_MAXFRAME + 1];
  int want = maxaddrs < QEL_BACKTRACE_MAXFRAME ? maxaddrs : QEL_BACKTRACE_MAXFRAME;
  // For maxaddrs 10 this asks for 11 frames; the copy below skips frame 0, leaving at most 10.
  int n = backtrace(frames, want + 1);
  if (n <= 1) {
    *nframes = 0;
    return QEL_R_NOTFOUND;
  }
  for (int i = 1; i < n; i++) addrs[i - 1] = frames[i];
  *nframes = n - 1;
  return QEL_R_SUCCESS;
}

qel_result_t qel_backtrace_getsymbol(const void *addr, const char **symbolp, unsigned long *offsetp) {
  REQUIRE(symbolp != nullptr && offsetp != nullptr);
  Dl_info info;
  // dladdr can succeed for an address inside a loaded object yet find no symbol there, leaving the
  // name and symbol address null.
  if (dladdr(addr, &info) == 0 || info.dli_sname == nullptr || info.dli_saddr == nullptr) return QEL_R_NOTFOUND;
  *symbolp = info.dli_sname;
  *offsetp = (unsigned long)((const char *)addr - (const char *)info.dli_saddr);
  return QEL_R_SUCCESS;
}

qel_result_t qel_backtrace_getsymbolfromindex(int index, const void **addrp, const char **symbolp) {
  (void)index;
  (void)addrp;
  (void)symbolp;
  // There is no table to index, so any index is out of range and the outputs stay untouched.
  return QEL_R_RANGE;
}
