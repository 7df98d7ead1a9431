// Built-in zone databases: registered with the database drivers once zones exist.

#include <tarnsrv/builtin.h>

void ns_builtin_init(void) {}
void ns_builtin_deinit(void) {}
