// Text of an errno value into a caller buffer (128 bytes is enough).
#pragma once

#include <cstddef>

#define QEL_STRERRORSIZE 128

void qel_strerror(int num, char *buf, std::size_t size);
