// Loadable database modules: the driver is registered once zones exist.

#include <tarnsrv/dlz_dlopen_driver.h>

qel_result_t dlz_dlopen_init(qel_mem_t *) { return QEL_R_SUCCESS; }
void dlz_dlopen_clear(void) {}
