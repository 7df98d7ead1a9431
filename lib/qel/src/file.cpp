// Files, directories and stdio wrappers.
#include <qel/assertions.h>
#include <qel/dir.h>
#include <qel/file.h>
#include <qel/magic.h>
#include <qel/mem.h>
#include <qel/result.h>
#include <qel/stdio.h>
#include <qel/string.h>

#include <openssl/rand.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Wraps POSIX file, directory and stdio calls so that failures come back as result codes instead
// of errno. Several open functions work on a descriptor first and put a FILE over it only once the
// flags and checks have passed, so existing names, links or special files can be turned away
// before anything is written. Unique files take two steps: one function builds a name template,
// another fills it in and creates the file. A directory object must be initialised before it is
// opened, and holds one entry at a time.
#define QEL_DIR_MAGIC QEL_MAGIC('D', 'I', 'R', '*')

namespace {

qel_result_t stat_kind(const char *name, mode_t want) {
  struct stat st;
  // stat follows symbolic links, so a link to a regular file counts as a regular file.
  if (stat(name, &st) != 0) return errno == ENOENT ? QEL_R_FILENOTFOUND : qel_result_fromerrno(errno);
  return (st.st_mode & S_IFMT) == want ? QEL_R_SUCCESS : QEL_R_INVALIDFILE;
}

}  // namespace

qel_result_t qel_file_isplainfile(const char *filename) {
  REQUIRE(filename != nullptr);
  return stat_kind(filename, S_IFREG);
}

qel_result_t qel_file_isdirectory(const char *filename) {
  REQUIRE(filename != nullptr);
  return stat_kind(filename, S_IFDIR);
}

bool qel_file_exists(const char *pathname) {
  REQUIRE(pathname != nullptr);
  struct stat st;
  // False covers more than absence: a dangling link or a parent directory that may not be searched
  // gives it too.
  return stat(pathname, &st) == 0;
}

bool qel_file_isabsolute(const char *filename) { return filename != nullptr && filename[0] == '/'; }

qel_result_t qel_file_getmodtime(const char *file, std::int64_t *seconds) {
  REQUIRE(file != nullptr && seconds != nullptr);
  struct stat st;
  if (stat(file, &st) != 0) return qel_result_fromerrno(errno);
  *seconds = st.st_mtime;
  return QEL_R_SUCCESS;
}

qel_result_t qel_file_getsize(const char *file, off_t *size) {
  REQUIRE(file != nullptr && size != nullptr);
  struct stat st;
  if (stat(file, &st) != 0) return qel_result_fromerrno(errno);
  *size = st.st_size;
  return QEL_R_SUCCESS;
}

qel_result_t qel_file_remove(const char *filename) {
  REQUIRE(filename != nullptr);
  return unlink(filename) == 0 ? QEL_R_SUCCESS : qel_result_fromerrno(errno);
}

qel_result_t qel_file_rename(const char *oldname, const char *newname) {
  REQUIRE(oldname != nullptr && newname != nullptr);
  return rename(oldname, newname) == 0 ? QEL_R_SUCCESS : qel_result_fromerrno(errno);
}

qel_result_t qel_file_mktemplate(const char *path, char *buf, std::size_t buflen) {
  REQUIRE(path != nullptr && buf != nullptr && buflen > 0);
  // Keeps the directory of path, so "/var/run/x.db" gives "/var/run/tmp-XXXXXXXXXX". A later
  // rename over the original then stays within one directory.
  const char *slash = std::strrchr(path, '/');
  int n;
  if (slash != nullptr)
    n = std::snprintf(buf, buflen, "%.*stmp-XXXXXXXXXX", (int)(slash - path + 1), path);
  else
    n = std::snprintf(buf, buflen, "tmp-XXXXXXXXXX");
  // snprintf returns the length it wanted, without the terminator. The bare template has 14
  // characters, so a buflen of 14 fails and 15 is enough.
  if (n < 0 || (std::size_t)n >= buflen) {
    buf[0] = '\0';
    return QEL_R_NOSPACE;
  }
  return QEL_R_SUCCESS;
}

qel_result_t qel_file_openuniquemode(char *templet, int mode, std::FILE **fp) {
  REQUIRE(templet != nullptr && fp != nullptr && *fp == nullptr);
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::size_t len = std::strlen(templet);
  // Walks back over the trailing X characters: "tmp-XXXX" has length 8 and x stops at 4, so
  // positions 4 to 7 get replaced.
  std::size_t x = len;
  while (x > 0 && templet[x - 1] == 'X') x--;
  if (x == len) return QEL_R_INVALIDFILE;  // nothing to replace
  for (int attempt = 0; attempt < 100; attempt++) {
    unsigned char rnd[64];
    if (RAND_bytes(rnd, sizeof(rnd)) != 1) return QEL_R_NOENTROPY;
    // Subtracting 1 leaves out the string terminator and gives 62 letters; a byte of 100 picks
    // index 38, which is 'M'. The name is written into the caller's template, which is how the
    // caller learns it.
    for (std::size_t i = x; i < len; i++) templet[i] = letters[rnd[(i - x) % sizeof(rnd)] % (sizeof(letters) - 1)];
    // O_EXCL makes the existence check and the creation one step, so a name taken by another
    // process shows up as EEXIST and leads to a new draw.
    int fd = open(templet, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return qel_result_fromerrno(errno);
    }
    std::FILE *f = fdopen(fd, "w");
    if (f == nullptr) {
      // Saved first, because close and unlink may overwrite errno.
      int err = errno;
      close(fd);
      unlink(templet);
      return qel_result_fromerrno(err);
    }
    *fp = f;
    return QEL_R_SUCCESS;
  }
  return QEL_R_EXISTS;
}

// The umask still trims 0666, whereas the private variant starts from 0600 and gives group and
// others nothing.
qel_result_t qel_file_openunique(char *templet, std::FILE **fp) { return qel_file_openuniquemode(templet, 0666, fp); }
qel_result_t qel_file_bopenunique(char *templet, std::FILE **fp) { return qel_file_openuniquemode(templet, 0666, fp); }
qel_result_t qel_file_openuniqueprivate(char *templet, std::FILE **fp) {
  return qel_file_openuniquemode(templet, 0600, fp);
}

qel_result_t qel_file_safeappend(const char *filename, std::FILE **fp) {
  REQUIRE(filename != nullptr && fp != nullptr && *fp == nullptr);
  // O_NONBLOCK keeps a planted FIFO from hanging the open; it is refused below.
  int fd = open(filename, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
  if (fd < 0) {
    // ENXIO: a FIFO with no reader.
    bool refused = errno == ELOOP || errno == EISDIR || errno == ENXIO;
    return refused ? QEL_R_INVALIDFILE : qel_result_fromerrno(errno);
  }
  struct stat st;
  // Tests the open descriptor and not the name, so the file checked is the one written to even if
  // the name is changed meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return QEL_R_INVALIDFILE;
  }
  // Non-blocking mode was wanted only for the open, so it is taken off before the stream is handed
  // out.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::FILE *f = fdopen(fd, "a");
  if (f == nullptr) {
    int err = errno;
    close(fd);
    return qel_result_fromerrno(err);
  }
  *fp = f;
  return QEL_R_SUCCESS;
}

qel_result_t qel_file_safecreate(const char *filename, std::FILE **fp) {
  REQUIRE(filename != nullptr && fp != nullptr && *fp == nullptr);
  // Tries for a new file first; only EEXIST leads to the path that reuses an existing one.
  int fd = open(filename, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    // Replace an existing regular file in place; O_NOFOLLOW refuses a link.
    fd = open(filename, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ELOOP || errno == EISDIR ? QEL_R_INVALIDFILE : qel_result_fromerrno(errno);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return QEL_R_INVALIDFILE;
    }
    // The creation mode applies to new files only, so an old file's permissions are narrowed here.
    // Truncating now, and not with O_TRUNC in the open, leaves the content alone until the file is
    // known to be regular.
    if (fchmod(fd, 0600) != 0 || ftruncate(fd, 0) != 0) {
      int err = errno;
      close(fd);
      return qel_result_fromerrno(err);
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  } else if (fd < 0) {
    return errno == ELOOP ? QEL_R_INVALIDFILE : qel_result_fromerrno(errno);
  }
  // Unlike fopen, fdopen with "w" does not truncate, which is why the reuse path does it
  // explicitly.
  std::FILE *f = fdopen(fd, "w");
  if (f == nullptr) {
    int err = errno;
    close(fd);
    return qel_result_fromerrno(err);
  }
  *fp = f;
  return QEL_R_SUCCESS;
}

const char *qel_file_basename(const char *filename) {
  REQUIRE(filename != nullptr);
  const char *s = std::strrchr(filename, '/');
  // Points into the argument, so it lives only as long as that string; "/usr/" yields an empty
  // name.
  return s == nullptr ? filename : s + 1;
}

qel_result_t qel_file_progname(const char *filename, char *buf, std::size_t buflen) {
  REQUIRE(filename != nullptr && buf != nullptr);
  const char *base = qel_file_basename(filename);
  std::size_t n = std::strlen(base);
  // The terminator counts: a base name of 4 characters needs a buflen of 5.
  if (n + 1 > buflen) return QEL_R_NOSPACE;
  std::memcpy(buf, base, n + 1);
  return QEL_R_SUCCESS;
}

qel_result_t qel_file_absolutepath(const char *filename, char *path, std::size_t pathlen) {
  REQUIRE(filename != nullptr && path != nullptr && pathlen > 0);
  if (filename[0] == '/') return qel_string_copy(path, pathlen, filename);
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof(cwd)) == nullptr) return qel_result_fromerrno(errno);
  // The root already ends in a slash, so "a" becomes "/a" there and "/tmp/a" under "/tmp". The
  // text is joined as it stands, and ".." parts remain.
  return qel_string_printf(path, pathlen, "%s%s%s", cwd, std::strcmp(cwd, "/") == 0 ? "" : "/", filename);
}

qel_result_t qel_file_splitpath(qel_mem_t *mctx, const char *path, char **dirname, const char **basename) {
  REQUIRE(mctx != nullptr && path != nullptr && dirname != nullptr && *dirname == nullptr);
  REQUIRE(basename != nullptr);
  const char *slash = std::strrchr(path, '/');
  const char *base = slash == nullptr ? path : slash + 1;
  // A path ending in a slash names no file and is refused before anything is allocated.
  if (*base == '\0') return QEL_R_INVALIDFILE;
  char *dir;
  // "a.db" gives ".", "/a.db" gives "/", and "/etc/a.db" gives "/etc" without its slash. The
  // directory is a new allocation from mctx for the caller to free, while basename points into
  // path.
  if (slash == nullptr)
    dir = qel_mem_strdup(mctx, ".");
  else if (slash == path)
    dir = qel_mem_strdup(mctx, "/");
  else
    dir = qel_mem_strndup(mctx, path, (std::size_t)(slash - path));
  if (dir == nullptr) return QEL_R_NOMEMORY;
  *dirname = dir;
  *basename = base;
  return QEL_R_SUCCESS;
}

void qel_dir_init(qel_dir_t *dir) {
  REQUIRE(dir != nullptr);
  // Set without checking the old value, as the storage may be raw. Running this on an open
  // directory would lose its handle.
  dir->magic = QEL_DIR_MAGIC;
  dir->handle = nullptr;
  dir->entry.name[0] = '\0';
  dir->entry.length = 0;
}

qel_result_t qel_dir_open(qel_dir_t *dir, const char *dirname) {
  REQUIRE(QEL_MAGIC_VALID(dir, QEL_DIR_MAGIC) && dirname != nullptr && dir->handle == nullptr);
  dir->handle = opendir(dirname);
  return dir->handle != nullptr ? QEL_R_SUCCESS : qel_result_fromerrno(errno);
}

qel_result_t qel_dir_read(qel_dir_t *dir) {
  REQUIRE(QEL_MAGIC_VALID(dir, QEL_DIR_MAGIC) && dir->handle != nullptr);
  // readdir returns null both at the end and on error, and only errno tells them apart, so it must
  // be zero beforehand.
  errno = 0;
  struct dirent *e = readdir(dir->handle);
  if (e == nullptr) return errno == 0 ? QEL_R_NOMORE : qel_result_fromerrno(errno);
  std::size_t n = std::strlen(e->d_name);
  // An entry that does not fit is reported, not cut short; the previous entry stays in place.
  if (n >= sizeof(dir->entry.name)) return QEL_R_UNEXPECTED;
  std::memcpy(dir->entry.name, e->d_name, n + 1);
  dir->entry.length = (unsigned int)n;
  return QEL_R_SUCCESS;
}

qel_result_t qel_dir_reset(qel_dir_t *dir) {
  REQUIRE(QEL_MAGIC_VALID(dir, QEL_DIR_MAGIC) && dir->handle != nullptr);
  rewinddir(dir->handle);
  return QEL_R_SUCCESS;
}

void qel_dir_close(qel_dir_t *dir) {
  REQUIRE(QEL_MAGIC_VALID(dir, QEL_DIR_MAGIC));
  // The magic stays valid, so a closed object can be closed again or reopened without another
  // init.
  if (dir->handle != nullptr) closedir(dir->handle);
  dir->handle = nullptr;
}

qel_result_t qel_dir_chdir(const char *dirname) {
  REQUIRE(dirname != nullptr);
  return chdir(dirname) == 0 ? QEL_R_SUCCESS : qel_result_fromerrno(errno);
}

qel_result_t qel_dir_chroot(const char *dirname) {
  REQUIRE(dirname != nullptr);
  // chroot leaves the working directory where it was; without the chdir that follows, relative
  // paths would still resolve outside the new root.
  if (chroot(dirname) != 0 || chdir("/") != 0) return qel_result_fromerrno(errno);
  return QEL_R_SUCCESS;
}

qel_result_t qel_dir_create(const char *dirname, int mode) {
  REQUIRE(dirname != nullptr);
  if (mkdir(dirname, (mode_t)mode) == 0) return QEL_R_SUCCESS;
  // A directory that already exists counts as success and keeps its own mode, whatever mode was
  // asked for.
  if (errno == EEXIST && qel_file_isdirectory(dirname) == QEL_R_SUCCESS) return QEL_R_SUCCESS;
  return qel_result_fromerrno(errno);
}

qel_result_t qel_stdio_open(const char *filename, const char *mode, std::FILE **fp) {
  REQUIRE(filename != nullptr && mode != nullptr && fp != nullptr);
  std::FILE *f = std::fopen(filename, mode);
  if (f == nullptr) return qel_result_fromerrno(errno);
  *fp = f;
  return QEL_R_SUCCESS;
}

qel_result_t qel_stdio_close(std::FILE *f) {
  REQUIRE(f != nullptr);
  // Closing writes out buffered data, so a full disk may show up only here. The stream is unusable
  // afterwards even on failure.
  return std::fclose(f) == 0 ? QEL_R_SUCCESS : qel_result_fromerrno(errno);
}

qel_result_t qel_stdio_seek(std::FILE *f, off_t offset, int whence) {
  return fseeko(f, offset, whence) == 0 ? QEL_R_SUCCESS : qel_result_fromerrno(errno);
}

qel_result_t qel_stdio_tell(std::FILE *f, off_t *offsetp) {
  REQUIRE(offsetp != nullptr);
  off_t o = ftello(f);
  if (o < 0) return qel_result_fromerrno(errno);
  *offsetp = o;
  return QEL_R_SUCCESS;
}

qel_result_t qel_stdio_read(void *ptr, std::size_t size, std::size_t nmemb, std::FILE *f, std::size_t *nret) {
  // Drops an end-of-file mark left by an earlier call, so that feof below speaks of this read.
  std::clearerr(f);
  std::size_t n = std::fread(ptr, size, nmemb, f);
  if (nret != nullptr) *nret = n;
  // Items read before the end are still delivered: 4 of 10 gives QEL_R_EOF with *nret at 4.
  if (n != nmemb) return std::feof(f) ? QEL_R_EOF : QEL_R_UNEXPECTED;
  return QEL_R_SUCCESS;
}

qel_result_t qel_stdio_write(const void *ptr, std::size_t size, std::size_t nmemb, std::FILE *f,
                             std::size_t *nret) {
  std::clearerr(f);
  std::size_t n = std::fwrite(ptr, size, nmemb, f);
  if (nret != nullptr) *nret = n;
  // EIO stands in when errno is zero, so a short write is not passed on as error number 0.
  return n == nmemb ? QEL_R_SUCCESS : qel_result_fromerrno(errno != 0 ? errno : EIO);
}

qel_result_t qel_stdio_flush(std::FILE *f) {
  return std::fflush(f) == 0 ? QEL_R_SUCCESS : qel_result_fromerrno(errno);
}

qel_result_t qel_stdio_sync(std::FILE *f) {
  // The flush must come first, since fsync covers only what has left the stdio buffer for the
  // kernel.
  if (std::fflush(f) != 0) return qel_result_fromerrno(errno);
  return fsync(fileno(f)) == 0 ? QEL_R_SUCCESS : qel_result_fromerrno(errno);
}
