// Every POSIX step of the daemon's process life. Failures before the loop
// runs end the process through ns_main_earlyfatal; warnings go through
// ns_main_earlywarning so that they reach standard error before logging
// starts and the log afterwards.

#include <tarnsrv/os.h>

#include <tarnsrv/main.h>
#include <tarnsrv/servercmd.h>

#include <qel/file.h>
#include <qel/mem.h>
#include <qel/strerror.h>
#include <qel/string.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

int dfd[2] = {-1, -1};
int devnullfd = -1;
struct passwd *runas_pw = nullptr;
bool done_setuid = false;
char *pidfile = nullptr;  // the pid file we wrote and hold locked
int pidfd = -1;           // its descriptor: the lock lasts while it is open
pid_t pidowner = 0;       // the process that wrote it (a forked child holds no lock)

using reportfn_t = void (*)(const char *, ...);

void warn_errno(const char *format, int err) {
  char strbuf[128];
  qel_strerror(err, strbuf, sizeof(strbuf));
  ns_main_earlywarning(format, strbuf);
}

[[noreturn]] void fatal_errno(const char *format, int err) {
  char strbuf[128];
  qel_strerror(err, strbuf, sizeof(strbuf));
  ns_main_earlyfatal(format, strbuf);
}

void setup_syslog(const char *progname) {
  openlog(qel_file_basename(progname), LOG_PID | LOG_NDELAY, LOG_DAEMON);
}

// A descriptor of a file that is always new: a link planted at the path is
// removed, never followed; directories and devices are refused.
int safe_open(const char *filename, mode_t mode, bool append) {
  struct stat sb;
  if (stat(filename, &sb) == -1) {
    if (errno != ENOENT) return -1;
  } else if ((sb.st_mode & S_IFREG) == 0) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (append) return open(filename, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (unlink(filename) < 0 && errno != ENOENT) return -1;
  return open(filename, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

// Make the missing directories of `file` (a writable copy) up to its last "/".
int mkdirpath(char *file, reportfn_t report) {
  char *slash = std::strrchr(file, '/');
  if (slash == nullptr || slash == file) return 0;
  *slash = '\0';
  int rc = 0;
  struct stat sb;
  if (stat(file, &sb) == -1) {
    if (errno != ENOENT) {
      char strbuf[128];
      qel_strerror(errno, strbuf, sizeof(strbuf));
      report("couldn't stat '%s': %s", file, strbuf);
      rc = -1;
    } else if (mkdirpath(file, report) == -1) {
      rc = -1;
    } else {
      const char *last = std::strrchr(file, '/');
      last = last == nullptr ? file : last + 1;
      if (*last != '\0' && std::strcmp(last, ".") != 0 && std::strcmp(last, "..") != 0) {
        if (mkdir(file, 0755) == -1) {
          char strbuf[128];
          qel_strerror(errno, strbuf, sizeof(strbuf));
          report("couldn't mkdir '%s': %s", file, strbuf);
          rc = -1;
        } else if (runas_pw != nullptr && chown(file, runas_pw->pw_uid, runas_pw->pw_gid) == -1) {
          char strbuf[128];
          qel_strerror(errno, strbuf, sizeof(strbuf));
          report("couldn't chown '%s': %s", file, strbuf);
        }
      }
    }
  }
  *slash = '/';
  return rc;
}

void setperms(uid_t uid, gid_t gid) {
  char strbuf[128];
  if (getegid() != gid && setegid(gid) == -1) {
    qel_strerror(errno, strbuf, sizeof(strbuf));
    ns_main_earlywarning("unable to set effective gid to %ld: %s", (long)gid, strbuf);
  }
  if (geteuid() != uid && seteuid(uid) == -1) {
    qel_strerror(errno, strbuf, sizeof(strbuf));
    ns_main_earlywarning("unable to set effective uid to %ld: %s", (long)uid, strbuf);
  }
}

// Only a pid file this process wrote (and so holds locked) is removed.
void cleanup_pidfile() {
  if (pidfile == nullptr) return;
  if (pidowner == getpid() && unlink(pidfile) < 0 && errno != ENOENT)
    ns_main_earlywarning("unlink '%s': failed", pidfile);
  std::free(pidfile);
  pidfile = nullptr;
  if (pidfd >= 0) (void)close(pidfd);
  pidfd = -1;
}

// The process holding a write lock on fd, or 0 for none.
long lock_holder(int fd) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (fcntl(fd, F_GETLK, &fl) == -1 || fl.l_type == F_UNLCK) return 0;
  return (long)fl.l_pid;
}

// Opens the pid file without replacing it and takes its lock; -1 with errno
// EAGAIN when another process holds it. A file in place is kept, since it
// may be another daemon's, until the lock is ours.
int open_locked(const char *filename, mode_t mode, bool) {
  int fd = open(filename, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat sb;
  if (fstat(fd, &sb) == -1 || !S_ISREG(sb.st_mode)) {
    (void)close(fd);
    errno = EOPNOTSUPP;
    return -1;
  }
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (fcntl(fd, F_SETLK, &fl) == -1) {
    int err = errno == EACCES ? EAGAIN : errno;
    (void)close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

void ns_os_init(const char *progname) {
  // A standard descriptor that was closed for us names the null device, so
  // that no file, socket or start-up pipe opened later takes its number and
  // receives what is written to standard output or error.
  for (int fd = open("/dev/null", O_RDWR); fd >= 0; fd = open("/dev/null", O_RDWR)) {
    if (fd > STDERR_FILENO) {
      (void)close(fd);
      break;
    }
  }
  setup_syslog(progname);
  signal(SIGXFSZ, SIG_IGN);
  // A zone's large blocks (slabs, tables, a file's text) stay mapped on their
  // own. Left to itself the allocator raises this threshold to the size of
  // the first such block freed, and every reload's data then comes from the
  // heap, which keeps the old data's pages after it is freed.
#ifdef M_MMAP_THRESHOLD
  (void)mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

void ns_os_daemonize(void) {
  if (pipe(dfd) == -1) fatal_errno("pipe(): %s", errno);
  pid_t pid = fork();
  if (pid == -1) fatal_errno("fork(): %s", errno);
  if (pid != 0) {
    // The parent waits for the start byte: the child has loaded its zones.
    (void)close(dfd[1]);
    char buf;
    ssize_t n;
    do {
      n = read(dfd[0], &buf, 1);
    } while (n == -1 && errno == EINTR);
    _exit(n == 1 ? 0 : 1);
  }
  (void)close(dfd[0]);
  dfd[0] = -2;  // set but closed: the pipe is ours until the start byte
  if (setsid() == -1) fatal_errno("setsid(): %s", errno);
  if (devnullfd != -1) {
    for (int fd = 0; fd <= 2; fd++) {
      if (fd != devnullfd) {
        (void)close(fd);
        (void)dup2(devnullfd, fd);
      }
    }
  }
}

void ns_os_started(void) {
  if (dfd[0] != -1 && dfd[1] != -1) {
    char buf = 0;
    if (write(dfd[1], &buf, 1) != 1)
      ns_main_earlyfatal("unable to signal parent that we otherwise started successfully.");
    (void)close(dfd[1]);
    dfd[0] = dfd[1] = -1;
  }
}

void ns_os_opendevnull(void) { devnullfd = open("/dev/null", O_RDWR, 0); }

void ns_os_closedevnull(void) {
  if (devnullfd != STDIN_FILENO && devnullfd != STDOUT_FILENO && devnullfd != STDERR_FILENO && devnullfd != -1)
    (void)close(devnullfd);
  devnullfd = -1;
}

void ns_os_chroot(const char *root) {
  if (root == nullptr) return;
  if (chroot(root) < 0) fatal_errno("chroot(): %s", errno);
  if (chdir("/") < 0) fatal_errno("chdir(/): %s", errno);
}

void ns_os_inituserinfo(const char *username) {
  if (username == nullptr) return;
  bool numeric = *username != '\0' && std::strspn(username, "0123456789") == std::strlen(username);
  if (numeric) {
    errno = 0;
    unsigned long n = std::strtoul(username, nullptr, 10);
    runas_pw = (errno == 0 && n <= (uid_t)-1) ? getpwuid((uid_t)n) : nullptr;
  } else {
    runas_pw = getpwnam(username);
  }
  endpwent();
  if (runas_pw == nullptr) ns_main_earlyfatal("user '%s' unknown", username);
  if (getuid() == 0 && initgroups(runas_pw->pw_name, runas_pw->pw_gid) < 0)
    fatal_errno("initgroups(): %s", errno);
}

void ns_os_changeuser(void) {
  if (runas_pw == nullptr || done_setuid) return;
  done_setuid = true;
  if (setgid(runas_pw->pw_gid) < 0) fatal_errno("setgid(): %s", errno);
  if (setuid(runas_pw->pw_uid) < 0) fatal_errno("setuid(): %s", errno);
}

void ns_os_adjustnofile(void) {}
void ns_os_minprivs(void) {}

namespace {

// The directories, the run-as user's permissions first when asked, then
// opener; the descriptor, or -1 after a warning (none for a lock held elsewhere).
int open_fd(const char *filename, mode_t mode, bool switch_user, int (*opener)(const char *, mode_t, bool)) {
  char *f = strdup(filename);
  if (f == nullptr) {
    char strbuf[128];
    qel_strerror(errno, strbuf, sizeof(strbuf));
    ns_main_earlywarning("couldn't strdup() '%s': %s", filename, strbuf);
    return -1;
  }
  int rc = mkdirpath(f, ns_main_earlywarning);
  std::free(f);
  if (rc == -1) return -1;

  int fd;
  if (switch_user && runas_pw != nullptr) {
    gid_t oldgid = getgid();
    setperms(runas_pw->pw_uid, runas_pw->pw_gid);
    fd = opener(filename, mode, false);
    int saved = errno;
    setperms(0, oldgid);
    errno = saved;
    if (fd == -1 && errno == EAGAIN) return -1;
    if (fd == -1) {
      fd = opener(filename, mode, false);
      if (fd != -1)
        ns_main_earlywarning("Required root permissions to open '%s'.", filename);
      else
        ns_main_earlywarning("Could not open '%s'.", filename);
      ns_main_earlywarning("Please check file and directory permissions or reconfigure the filename.");
    }
  } else {
    fd = opener(filename, mode, false);
  }
  if (fd < 0 && errno != EAGAIN) {
    char strbuf[128];
    qel_strerror(errno, strbuf, sizeof(strbuf));
    ns_main_earlywarning("could not open file '%s': %s", filename, strbuf);
  }
  return fd;
}

}  // namespace

std::FILE *ns_os_openfile(const char *filename, mode_t mode, bool switch_user) {
  int fd = open_fd(filename, mode, switch_user, safe_open);
  if (fd < 0) return nullptr;
  std::FILE *fp = fdopen(fd, "w");
  if (fp == nullptr) {
    char strbuf[128];
    qel_strerror(errno, strbuf, sizeof(strbuf));
    ns_main_earlywarning("could not fdopen() file '%s': %s", filename, strbuf);
    (void)close(fd);
  }
  return fp;
}

qel_result_t ns_os_opensafefile(const char *filename, bool switch_user, qel_safefile_t *sf) {
  char *f = strdup(filename);
  if (f == nullptr) return QEL_R_NOMEMORY;
  int rc = mkdirpath(f, ns_main_earlywarning);
  std::free(f);
  if (rc == -1) return QEL_R_FAILURE;
  if (!(switch_user && runas_pw != nullptr)) return qel_safefile_open(sf, filename);
  gid_t oldgid = getgid();
  setperms(runas_pw->pw_uid, runas_pw->pw_gid);
  qel_result_t result = qel_safefile_open(sf, filename);
  setperms(0, oldgid);
  if (result != QEL_R_SUCCESS) {
    result = qel_safefile_open(sf, filename);
    if (result == QEL_R_SUCCESS) {
      ns_main_earlywarning("Required root permissions to open '%s'.", filename);
      // The run-as user must be able to read its own key.
      if (fchown(fileno(sf->fp), runas_pw->pw_uid, runas_pw->pw_gid) == -1) {
        // Reported only: the superuser still owns a readable copy.
        warn_errno("could not give the session key to the run-as user: %s", errno);
      }
    } else {
      ns_main_earlywarning("Could not open '%s'.", filename);
    }
    ns_main_earlywarning("Please check file and directory permissions or reconfigure the filename.");
  }
  return result;
}

void ns_os_checkpidfile(const char *filename, const char *program) {
  if (filename == nullptr) return;
  int fd = open(filename, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  long holder = lock_holder(fd);
  (void)close(fd);
  if (holder != 0 && holder != (long)getpid())
    ns_main_earlyfatal("another %s is running (pid %ld)", program, holder);
}

void ns_os_writepidfile(const char *filename, bool first_time) {
  void (*report)(const char *, ...) = first_time ? (reportfn_t)ns_main_earlyfatal : ns_main_earlywarning;
  // The same file again (a reload): rewritten under the lock already held.
  bool same = filename != nullptr && pidfile != nullptr && pidowner == getpid() && std::strcmp(filename, pidfile) == 0;
  struct stat sb;
  if (same && fstat(pidfd, &sb) == 0 && sb.st_nlink == 0) same = false;  // removed meanwhile: made again
  if (!same) cleanup_pidfile();
  if (filename == nullptr) return;
  int fd = pidfd;
  if (!same) {
    fd = open_fd(filename, 0644, first_time, open_locked);
    if (fd < 0) {
      if (errno == EAGAIN) {
        int probe = open(filename, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        long holder = probe >= 0 ? lock_holder(probe) : 0;
        if (probe >= 0) (void)close(probe);
        report("pid file '%s' is locked by another process (pid %ld)", filename, holder);
      }
      return;
    }
  }
  char line[32];
  int n = std::snprintf(line, sizeof(line), "%ld\n", (long)getpid());
  if (ftruncate(fd, 0) == -1 || pwrite(fd, line, (std::size_t)n, 0) != n) {
    report("write to pid file '%s' failed", filename);
    if (!same) (void)close(fd);
    return;
  }
  if (same) return;
  pidfile = strdup(filename);
  if (pidfile == nullptr) {
    char strbuf[128];
    qel_strerror(errno, strbuf, sizeof(strbuf));
    (void)close(fd);
    report("couldn't strdup() '%s': %s", filename, strbuf);
    return;
  }
  pidfd = fd;
  pidowner = getpid();
}

void ns_os_shutdown(void) {
  closelog();
  cleanup_pidfile();
}

qel_result_t ns_os_gethostname(char *buf, std::size_t len) {
  return gethostname(buf, len) == 0 ? QEL_R_SUCCESS : QEL_R_FAILURE;
}

void ns_os_shutdownmsg(char *command, qel_buffer_t *text) {
  char *input = command;
  char *ptr = next_token(&input, " \t");  // the command word
  if (ptr == nullptr) return;
  ptr = next_token(&input, " \t");
  if (ptr == nullptr || std::strcmp(ptr, "-p") != 0) return;
  unsigned int avail = qel_buffer_availablelength(text);
  int n = std::snprintf((char *)qel_buffer_used(text), avail, "pid: %ld", (long)getpid());
  if (n > 0 && (unsigned int)n < avail) qel_buffer_add(text, (unsigned int)n);
}

void ns_os_tzset(void) { tzset(); }

const char *ns_os_pidfilename(void) { return pidfile; }
