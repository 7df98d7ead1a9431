// Replacing a file that holds a secret, never leaving it partial: the new
// content goes to a private temporary file (mode 0600, created exclusively,
// no links followed) in the target's directory, which is synced and renamed
// over the target on commit. A target that exists as anything but a regular
// file (a symbolic link, a directory, ...) is refused before anything is made.
//
//   qel_safefile_t sf;
//   r = qel_safefile_open(&sf, "/etc/tarnctl.key");
//   fchown(fileno(sf.fp), uid, -1); fprintf(sf.fp, ...);
//   if (fflush(sf.fp) != 0) { qel_safefile_abort(&sf); ... }
//   r = qel_safefile_commit(&sf);   // sync, close, rename; removes the temporary file on failure
#pragma once

#include <qel/types.h>

#include <climits>
#include <cstdio>

struct qel_safefile_t {
  std::FILE *fp;
  const char *target;
  char tmpname[PATH_MAX];
};

// QEL_R_INVALIDFILE when the target exists and is not a regular file;
// QEL_R_NOSPACE when the temporary name does not fit; errno-based results otherwise.
[[nodiscard]] qel_result_t qel_safefile_open(qel_safefile_t *sf, const char *target);
// Syncs and closes the temporary file, then renames it over the target. On
// failure the temporary file is removed and the target is left as it was.
// QEL_R_IOERROR when the data could not be written out.
[[nodiscard]] qel_result_t qel_safefile_commit(qel_safefile_t *sf);
// Closes and removes the temporary file.
void qel_safefile_abort(qel_safefile_t *sf);
