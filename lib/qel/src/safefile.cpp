// Secret files replaced atomically.

#include <qel/assertions.h>
#include <qel/file.h>
#include <qel/result.h>
#include <qel/safefile.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>


// Replaces a file in one step: new contents go to a uniquely named temporary file, which a rename
// then puts over the target. The caller opens, writes through sf->fp, then commits or aborts.
// After a successful open, a non-empty tmpname means a temporary file is still to be removed. Only
// the target pointer is kept, so the string must outlive the commit.
qel_result_t qel_safefile_open(qel_safefile_t *sf, const char *target) {
  REQUIRE(sf != nullptr && target != nullptr);
  sf->fp = nullptr;
  sf->target = target;
  sf->tmpname[0] = '\0';
  struct stat st;
  if (lstat(target, &st) == 0) {
    if (!S_ISREG(st.st_mode))
      return QEL_R_INVALIDFILE;
  } else if (errno != ENOENT) {
    return qel_result_fromerrno(errno);
  }
  qel_result_t result = qel_file_mktemplate(target, sf->tmpname, sizeof(sf->tmpname));
  if (result != QEL_R_SUCCESS)
    return result;
  result = qel_file_openuniqueprivate(sf->tmpname, &sf->fp);
  if (result != QEL_R_SUCCESS) {
    sf->tmpname[0] = '\0';
    return result;
  }
  // Exactly 0600 whatever the umask was.
  if (fchmod(fileno(sf->fp), 0600) != 0) {
    // Saved first, since the close and unlink in abort may change errno.
    int err = errno;
    qel_safefile_abort(sf);
    return qel_result_fromerrno(err);
  }
  return QEL_R_SUCCESS;
}

qel_result_t qel_safefile_commit(qel_safefile_t *sf) {
  REQUIRE(sf != nullptr && sf->fp != nullptr);
  bool ok = fflush(sf->fp) == 0 && !ferror(sf->fp) && fsync(fileno(sf->fp)) == 0;
  // Closed even when the flush failed; clearing fp then keeps abort from closing it twice.
  ok = (fclose(sf->fp) == 0) && ok;
  sf->fp = nullptr;
  if (!ok) {
    qel_safefile_abort(sf);
    return QEL_R_IOERROR;
  }
  if (rename(sf->tmpname, sf->target) != 0) {
    int err = errno;
    qel_safefile_abort(sf);
    return qel_result_fromerrno(err);
  }
  sf->tmpname[0] = '\0';
  return QEL_R_SUCCESS;
}

void qel_safefile_abort(qel_safefile_t *sf) {
  REQUIRE(sf != nullptr);
  if (sf->fp != nullptr) {
    fclose(sf->fp);
    sf->fp = nullptr;
  }
  if (sf->tmpname[0] != '\0') {
    unlink(sf->tmpname);
    sf->tmpname[0] = '\0';
  }
}
