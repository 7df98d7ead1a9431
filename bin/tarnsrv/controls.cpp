// Control channels: the object with its (so far always empty) listener list.

#include <tarnsrv/controls.h>

#include <tarnsrv/server.h>

#include <qel/assertions.h>
#include <qelcc/symtab.h>

// Creates, marks and frees one object per server, which owns a symbol table and points back at its
// server. Creation hands out a finished object, or frees what it took and leaves the caller's
// pointer null. Destruction requires a listener count of zero, then releases the table before the
// object that holds it. The memory comes from the server's context, so the server must outlive the
// object.
struct ns_controls {
  ns_server_t *server;
  unsigned int nlisteners;
  bool shuttingdown;
  qelcc_symtab_t *symtab;
};

qel_result_t ns_controls_create(ns_server_t *server, ns_controls_t **ctrlsp) {
  REQUIRE(ctrlsp != nullptr && *ctrlsp == nullptr);
  auto *controls = (ns_controls_t *)qel_mem_get(server->mctx, sizeof(ns_controls_t));
  if (controls == nullptr) return QEL_R_NOMEMORY;
  controls->server = server;
  controls->nlisteners = 0;
  controls->shuttingdown = false;
  controls->symtab = nullptr;
  qel_result_t result = qelcc_cc_createsymtab(&controls->symtab);
  if (result != QEL_R_SUCCESS) {
    qel_mem_put(server->mctx, controls, sizeof(*controls));
    return result;
  }
  *ctrlsp = controls;
  return QEL_R_SUCCESS;
}

qel_result_t ns_controls_configure(ns_controls_t *, const cfg_obj_t *, cfg_aclconfctx_t *) {
  return QEL_R_SUCCESS;
}

void ns_controls_shutdown(ns_controls_t *controls) { controls->shuttingdown = true; }

void ns_controls_destroy(ns_controls_t **ctrlsp) {
  ns_controls_t *controls = *ctrlsp;
  REQUIRE(controls->nlisteners == 0);
  qelcc_symtab_destroy(&controls->symtab);
  qel_mem_put(controls->server->mctx, controls, sizeof(*controls));
  *ctrlsp = nullptr;
}
