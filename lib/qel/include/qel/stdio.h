// stdio calls that return results instead of setting errno.
#pragma once

#include <qel/types.h>

#include <cstddef>
#include <cstdio>
#include <sys/types.h>

// fopen; mode "a" creates a missing file.
[[nodiscard]] qel_result_t qel_stdio_open(const char *filename, const char *mode, std::FILE **fp);
qel_result_t qel_stdio_close(std::FILE *f);
[[nodiscard]] qel_result_t qel_stdio_seek(std::FILE *f, off_t offset, int whence);
[[nodiscard]] qel_result_t qel_stdio_tell(std::FILE *f, off_t *offsetp);
// Short reads: QEL_R_EOF at the end, QEL_R_UNEXPECTED on an error; nret (may be null) gets the count.
[[nodiscard]] qel_result_t qel_stdio_read(void *ptr, std::size_t size, std::size_t nmemb, std::FILE *f,
                                          std::size_t *nret);
[[nodiscard]] qel_result_t qel_stdio_write(const void *ptr, std::size_t size, std::size_t nmemb,
                                           std::FILE *f, std::size_t *nret);
[[nodiscard]] qel_result_t qel_stdio_flush(std::FILE *f);
// fflush and fsync.
[[nodiscard]] qel_result_t qel_stdio_sync(std::FILE *f);
