// Lightweight resolver service: the resolver-file reader and the listeners
// arrive with that service; without them no configuration comes from the
// resolver file and no listener is made or touched.

#include <tarnsrv/zavade.h>

#include <dns/result.h>

qel_result_t ns_zavade_parseeresolvconf(qel_mem_t *, cfg_parser_t *, cfg_obj_t **) { return DNS_R_SYNTAX; }

qel_result_t ns_zavade_configure(qel_mem_t *, const cfg_obj_t *) { return QEL_R_SUCCESS; }

void ns_zavade_shutdown(void) {}
