// Directories: reading entries, chdir and chroot.
//
//   qel_dir_t d; qel_dir_init(&d);
//   if (qel_dir_open(&d, path) == QEL_R_SUCCESS) {
//     while (qel_dir_read(&d) == QEL_R_SUCCESS) use(d.entry.name);
//     qel_dir_close(&d);
//   }
#pragma once

#include <qel/types.h>

#include <dirent.h>

struct qel_direntry_t {
  char name[256];
  unsigned int length;
};

struct qel_dir_t {
  unsigned int magic;
  DIR *handle;
  qel_direntry_t entry;
};

void qel_dir_init(qel_dir_t *dir);
[[nodiscard]] qel_result_t qel_dir_open(qel_dir_t *dir, const char *dirname);
// Next entry ("." and ".." included) into dir->entry; QEL_R_NOMORE at the end.
[[nodiscard]] qel_result_t qel_dir_read(qel_dir_t *dir);
[[nodiscard]] qel_result_t qel_dir_reset(qel_dir_t *dir);
void qel_dir_close(qel_dir_t *dir);

[[nodiscard]] qel_result_t qel_dir_chdir(const char *dirname);
// chroot, then chdir("/") so that nothing outside stays reachable.
[[nodiscard]] qel_result_t qel_dir_chroot(const char *dirname);
// mkdir with the given mode; an existing directory is success.
[[nodiscard]] qel_result_t qel_dir_create(const char *dirname, int mode);
