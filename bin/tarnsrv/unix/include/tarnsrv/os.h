// The daemon's operating-system layer: system log, daemonizing behind a
// start-up pipe, change of root and user, files created for the run-as user,
// the pid file.
#pragma once

#include <qel/buffer.h>
#include <qel/result.h>
#include <qel/safefile.h>

#include <cstddef>
#include <cstdio>
#include <sys/types.h>

void ns_os_init(const char *progname);
void ns_os_daemonize(void);
void ns_os_started(void);
void ns_os_opendevnull(void);
void ns_os_closedevnull(void);
void ns_os_chroot(const char *root);
void ns_os_inituserinfo(const char *username);
void ns_os_changeuser(void);
void ns_os_adjustnofile(void);
void ns_os_minprivs(void);
// A new file (missing directories made) as the run-as user when switch_user;
// null after a warning when it cannot be made.
std::FILE *ns_os_openfile(const char *filename, mode_t mode, bool switch_user);
// A secret file replaced atomically (qel/safefile.h) with mode 0600, its
// missing directories made; created as the run-as user when switch_user.
[[nodiscard]] qel_result_t ns_os_opensafefile(const char *filename, bool switch_user, qel_safefile_t *sf);
// Ends the process with "another PROGRAM is running (pid N)" when another
// process holds the lock of the pid file filename (null: none).
void ns_os_checkpidfile(const char *filename, const char *program);
// Writes the process id to filename and holds the file locked while the
// process runs (null: no pid file, any previous one removed).
void ns_os_writepidfile(const char *filename, bool first_time);
void ns_os_shutdown(void);
[[nodiscard]] qel_result_t ns_os_gethostname(char *buf, std::size_t len);
void ns_os_shutdownmsg(char *command, qel_buffer_t *text);
void ns_os_tzset(void);

// The process id of the pid file now written, or null (tests).
const char *ns_os_pidfilename(void);
