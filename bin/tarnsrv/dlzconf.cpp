// The loadable database of a view and the writeable zones its module
// announces.

#include <tarnsrv/dlzconf.h>

#include <tarnsrv/globals.h>
#include <tarnsrv/server.h>
#include <tarnsrv/zoneconf.h>

#include <dns/dlz.h>
#include <dns/zone.h>
#include <qel/mem.h>

namespace {

// Each writeable zone a module announces is managed and counted like the
// configured zones, and served from the view's module.
qel_result_t dlzconfigure_callback(dns_view_t *view, dns_zone_t *zone) {
  qel_result_t result = dns_zonemgr_managezone(ns_g_server->zonemgr, zone);
  if (result != QEL_R_SUCCESS) return result;
  dns_zone_setstats(zone, ns_g_server->zonestats);
  return ns_zone_configure_writeable_dlz(view->dlz_db, zone, view->rdclass,
                                         dns_zone_getorigin(zone));
}

}  // namespace

qel_result_t ns_dlz_configure(dns_view_t *view, const cfg_obj_t *config, const cfg_obj_t *voptions,
                              qel_mem_t *mctx) {
  const cfg_obj_t *dlzlist = nullptr;
  const cfg_obj_t *where = voptions != nullptr ? voptions : config;
  if (where == nullptr || cfg_map_get(where, "dlz", &dlzlist) != QEL_R_SUCCESS) return QEL_R_SUCCESS;
  const cfg_listelt_t *e = cfg_list_first(dlzlist);
  if (e == nullptr) return QEL_R_SUCCESS;
  const cfg_obj_t *dlz = cfg_listelt_value(e);
  const cfg_obj_t *database = nullptr;
  if (cfg_map_get(dlz, "database", &database) != QEL_R_SUCCESS || database == nullptr) return QEL_R_SUCCESS;

  char **argv = nullptr;
  unsigned int argc = 0;
  qel_result_t result = dns_dlzstrtoargv(mctx, cfg_obj_asstring(database), &argc, &argv);
  if (result != QEL_R_SUCCESS) return result;
  result = dns_dlzcreate(mctx, cfg_obj_asstring(cfg_map_getname(dlz)), argc > 0 ? argv[0] : "", argc, argv,
                         &view->dlz_db);
  qel_mem_free(mctx, argv);
  if (result != QEL_R_SUCCESS) return result;
  return dns_dlzconfigure(view, dlzconfigure_callback);
}
