// File names and files: tests, removal, renames, unique temporary files and
// safe creation. A file that replaces another is written to a temporary name
// in the same directory (qel_file_mktemplate + qel_file_openunique) and then
// renamed over it, so readers never see half a file.
//
//   char tmp[1024];
//   qel_file_mktemplate("zones/db.example", tmp, sizeof(tmp));
//   FILE *fp; qel_file_openunique(tmp, &fp); ... qel_stdio_close(fp);
//   qel_file_rename(tmp, "zones/db.example");
#pragma once

#include <qel/types.h>

#include <cstddef>
#include <cstdio>
#include <sys/types.h>

// QEL_R_SUCCESS for a regular file, QEL_R_FILENOTFOUND when missing,
// QEL_R_INVALIDFILE for anything else (directory, device, ...).
[[nodiscard]] qel_result_t qel_file_isplainfile(const char *filename);
// QEL_R_SUCCESS for a directory, QEL_R_FILENOTFOUND, QEL_R_INVALIDFILE otherwise.
[[nodiscard]] qel_result_t qel_file_isdirectory(const char *filename);
bool qel_file_exists(const char *pathname);
bool qel_file_isabsolute(const char *filename);
[[nodiscard]] qel_result_t qel_file_getmodtime(const char *file, std::int64_t *seconds);
[[nodiscard]] qel_result_t qel_file_getsize(const char *file, off_t *size);

qel_result_t qel_file_remove(const char *filename);
qel_result_t qel_file_rename(const char *oldname, const char *newname);

// "<directory of path>/tmp-XXXXXXXXXX" into buf; QEL_R_NOSPACE when it does not fit.
[[nodiscard]] qel_result_t qel_file_mktemplate(const char *path, char *buf, std::size_t buflen);
// Replace the trailing X's of templet in place with a name that did not exist,
// create it (O_EXCL, no symbolic links followed) and open it for writing.
// openunique/bopenunique use mode 0666 less the umask; openuniqueprivate 0600.
[[nodiscard]] qel_result_t qel_file_openunique(char *templet, std::FILE **fp);
[[nodiscard]] qel_result_t qel_file_bopenunique(char *templet, std::FILE **fp);
[[nodiscard]] qel_result_t qel_file_openuniqueprivate(char *templet, std::FILE **fp);
[[nodiscard]] qel_result_t qel_file_openuniquemode(char *templet, int mode, std::FILE **fp);

// Open a file for writing, holding secrets: a new file is created with
// O_EXCL and mode 0600; an existing regular file is truncated and set to
// 0600; a symbolic link is never followed (QEL_R_INVALIDFILE), nor is any
// other kind of file written (QEL_R_INVALIDFILE).
[[nodiscard]] qel_result_t qel_file_safecreate(const char *filename, std::FILE **fp);
// Open a file for appending (created with mode 0640): a symbolic link is
// never followed and anything but a regular file is refused
// (QEL_R_INVALIDFILE).
[[nodiscard]] qel_result_t qel_file_safeappend(const char *filename, std::FILE **fp);

// Last path component into buf (NUL included); QEL_R_NOSPACE when too long.
[[nodiscard]] qel_result_t qel_file_progname(const char *filename, char *buf, std::size_t buflen);
// Pointer to the last path component inside filename.
const char *qel_file_basename(const char *filename);
// Absolute form of filename (relative ones joined to the working directory).
[[nodiscard]] qel_result_t qel_file_absolutepath(const char *filename, char *path, std::size_t pathlen);
// Split into a directory (allocated from mctx, free with qel_mem_free; "."
// for a bare name, "/" for a name in the root) and *basename pointing into
// path. QEL_R_INVALIDFILE when path ends in "/" or is empty.
[[nodiscard]] qel_result_t qel_file_splitpath(qel_mem_t *mctx, const char *path, char **dirname,
                                              const char **basename);
