// Operating-system helpers of the key generators.

#include "os.h"

#include <cerrno>
#include <pwd.h>
#include <unistd.h>

int set_user(std::FILE *fd, const char *user) {
  struct passwd *pw = getpwnam(user);
  if (pw == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return fchown(fileno(fd), pw->pw_uid, (gid_t)-1);
}
