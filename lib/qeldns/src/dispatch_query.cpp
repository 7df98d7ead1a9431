// Query entries of the dispatchers.
#include <dns/dispatch.h>

qel_result_t dns_dispatch_getudp(dns_dispatchmgr_t *, qel_socketmgr_t *, qel_taskmgr_t *, const qel_sockaddr_t *,
                                 unsigned int, unsigned int, unsigned int, unsigned int, unsigned int, unsigned int,
                                 unsigned int, dns_dispatch_t **) {
  return QEL_R_NOTIMPLEMENTED;
}
qel_result_t dns_dispatch_gettcp(dns_dispatchmgr_t *, qel_socketmgr_t *, qel_taskmgr_t *, const qel_sockaddr_t *,
                                 const qel_sockaddr_t *, unsigned int, unsigned int, unsigned int, unsigned int,
                                 dns_dispatch_t **) {
  return QEL_R_NOTIMPLEMENTED;
}
qel_result_t dns_dispatch_getlocaladdress(dns_dispatch_t *, qel_sockaddr_t *) { return QEL_R_NOTIMPLEMENTED; }
qel_result_t dns_dispatch_addquery(dns_dispatch_t *, const qel_sockaddr_t *, qel_task_t *, qel_taskaction_t, void *,
                                   dns_messageid_t *, dns_dispentry_t **) {
  return QEL_R_NOTIMPLEMENTED;
}
qel_result_t dns_dispatch_send(dns_dispentry_t *, const qel_region_t *) { return QEL_R_NOTIMPLEMENTED; }
void dns_dispatch_waitnext(dns_dispentry_t *, dns_dispatchevent_t **) {}
void dns_dispatch_removequery(dns_dispentry_t **, dns_dispatchevent_t **) {}
