// The view's additional-section cache, made by view configuration.

#include <tarnsrv/viewconf.h>

#include <tarnsrv/globals.h>

#include <dns/acache.h>
#include <dns/view.h>
#include <qel/assertions.h>
#include <qel/mem.h>

// Replaces the view's cache: the old one is detached first, so disabling it or failing to make a
// new one leaves view->acache null. The new cache gets its own memory context and is stored only
// once configured.
qel_result_t setup_view_acache(dns_view_t *view, bool enable, unsigned int cleaning_interval,
                               std::uint64_t max_size) {
  REQUIRE(DNS_VIEW_VALID(view));
  if (view->acache != nullptr) {
    dns_acache_t *old = view->acache;
    view->acache = nullptr;
    dns_acache_detach(&old);
  }
  if (!enable) return QEL_R_SUCCESS;
  qel_mem_t *amctx = nullptr;
  qel_result_t result = qel_mem_create(0, 0, &amctx);
  if (result != QEL_R_SUCCESS) return result;
  qel_mem_setname(amctx, "acache");
  dns_acache_t *acache = nullptr;
  result = dns_acache_create(&acache, amctx, ns_g_taskmgr, ns_g_timermgr);
  // The local reference is dropped before the result is tested, so success and failure both
  // release it.
  qel_mem_detach(&amctx);
  if (result != QEL_R_SUCCESS) return result;
  dns_acache_setcleaninginterval(acache, cleaning_interval);
  dns_acache_setcachesize(acache, (std::size_t)max_size);
  view->acache = acache;
  return QEL_R_SUCCESS;
}
