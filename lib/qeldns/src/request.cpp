// The request manager.
#include <dns/request.h>
#include <qel/assertions.h>

qel_result_t dns_requestmgr_create(qel_mem_t *, qel_timermgr_t *, qel_socketmgr_t *, qel_taskmgr_t *,
                                   dns_dispatchmgr_t *, dns_dispatch_t *, dns_dispatch_t *, dns_requestmgr_t **) {
  return QEL_R_NOTIMPLEMENTED;
}
void dns_requestmgr_attach(dns_requestmgr_t *, dns_requestmgr_t **) {}
void dns_requestmgr_detach(dns_requestmgr_t **) {}
void dns_requestmgr_shutdown(dns_requestmgr_t *) {}
qel_result_t dns_request_createvia3(dns_requestmgr_t *, dns_message_t *, const qel_sockaddr_t *,
                                    const qel_sockaddr_t *, unsigned int, dns_tsigkey_t *, unsigned int,
                                    unsigned int, unsigned int, qel_task_t *, qel_taskaction_t, void *,
                                    dns_request_t **) {
  return QEL_R_NOTIMPLEMENTED;
}
qel_result_t dns_request_createraw(dns_requestmgr_t *, const qel_region_t *, const qel_sockaddr_t *,
                                   const qel_sockaddr_t *, unsigned int, unsigned int, unsigned int, unsigned int,
                                   qel_task_t *, qel_taskaction_t, void *, dns_request_t **) {
  return QEL_R_NOTIMPLEMENTED;
}
qel_result_t dns_request_getresponse(dns_request_t *, dns_message_t *, unsigned int) { return QEL_R_NOTIMPLEMENTED; }
void dns_request_cancel(dns_request_t *) {}
bool dns_request_usedtcp(dns_request_t *) { return false; }
void dns_request_destroy(dns_request_t **) {}
