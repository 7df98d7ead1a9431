// Operating-system helpers of the key generators.
#pragma once

#include <cstdio>

// Give the open file to the named user, keeping its group. -1 with errno
// EINVAL for an unknown user, or the failure of fchown.
int set_user(std::FILE *fd, const char *user);
