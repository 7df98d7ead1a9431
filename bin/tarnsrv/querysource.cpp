// Query-source dispatchers of the views.
#include <tarnsrv/config.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/querysource.h>

#include <cfg/log.h>
#include <qel/assertions.h>
#include <qel/log.h>
#include <qel/net.h>
#include <qel/sockaddr.h>

#include <sys/socket.h>

// Hands the caller a shared UDP dispatcher for a view's query source address, one family per call.
// It reads the configured address, probes the family, chooses port attributes and buffer count,
// then asks the dispatch manager. Success does not promise a dispatcher: *dispatchp stays null
// when the host lacks the family or a wildcard address cannot be had, so callers must test the
// pointer too.
qel_result_t get_view_querysource_dispatch(const cfg_obj_t **maps, int af, dns_dispatch_t **dispatchp,
                                           bool is_firstview) {
  REQUIRE(dispatchp != nullptr && *dispatchp == nullptr);
  REQUIRE(af == AF_INET || af == AF_INET6);
  const cfg_obj_t *obj = nullptr;
  qel_result_t result = ns_config_get(maps, af == AF_INET ? "query-source" : "query-source-v6", &obj);
  INSIST(result == QEL_R_SUCCESS);  // the defaults always name one
  qel_sockaddr_t sa = *cfg_obj_assockaddr(obj);
  INSIST(qel_sockaddr_pf(&sa) == af);

  if ((af == AF_INET ? qel_net_probeipv4() : qel_net_probeipv6()) != QEL_R_SUCCESS) return QEL_R_SUCCESS;

  unsigned int attrs = DNS_DISPATCHATTR_UDP | (af == AF_INET ? DNS_DISPATCHATTR_IPV4 : DNS_DISPATCHATTR_IPV6);
  unsigned int maxbuffers;
  // Port 0 means no fixed port was configured, so random ports are requested and more buffers
  // allowed.
  if (qel_sockaddr_getport(&sa) == 0) {
    attrs |= DNS_DISPATCHATTR_RANDOMPORT;
    maxbuffers = 4096;
  } else {
    maxbuffers = 1000;
    // Logged for the first view only, so that several views do not repeat it.
    if (is_firstview)
      cfg_obj_log(obj, ns_g_lctx, QEL_LOG_INFO,
                  "using specific query-source port suppresses port randomization and can be insecure.");
  }
  dns_dispatch_t *disp = nullptr;
  result = dns_dispatch_getudp(ns_g_dispatchmgr, ns_g_socketmgr, ns_g_taskmgr, &sa, 4096, maxbuffers, 32768, 16411,
                               16433, attrs, 30, &disp);
  if (result != QEL_R_SUCCESS) {
    // Failure on a wildcard address is tolerated, while a specifically configured address that
    // fails is an error.
    if (qel_sockaddr_isany(&sa)) return QEL_R_SUCCESS;
    char buf[QEL_SOCKADDR_FORMATSIZE];
    qel_sockaddr_format(&sa, buf, sizeof(buf));
    cfg_obj_log(obj, ns_g_lctx, QEL_LOG_ERROR, "could not get query source dispatcher (%s)", buf);
    return result;
  }
  *dispatchp = disp;
  return QEL_R_SUCCESS;
}
