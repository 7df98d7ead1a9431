// The dumpdb command: caches and zones of the chosen views written to the
// dump file, one database at a time, as incremental dumps on the server task.

#include <tarnsrv/servercmd.h>

#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>

#include <dns/cache.h>
#include <dns/db.h>
#include <dns/masterdumpdb.h>
#include <dns/result.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zt.h>
#include <qel/file.h>
#include <qel/stdio.h>
#include <qel/task.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Gathers the chosen views and their zones into one heap context, then writes caches and zones to
// the dump file as text. ns_server_dumpdb fills the context and makes the first call to dumpdone;
// that starts one incremental dump, returns, and is called again when the dump ends, resuming from
// the view and zone indexes. The context holds its own references to views, zones and databases,
// so they stay valid between calls. Once a context exists, every path ends in dumpcontext_destroy,
// which also gives up the running_dump slot.
struct dumpview_t {
  dns_view_t *view = nullptr;
  std::vector<dns_zone_t *> zones;
};

// Built by placement new in memory from mctx, so dumpcontext_destroy must release it, not delete.
// The defaults are those of a command without options: caches, no zones.
struct dumpcontext_t {
  qel_mem_t *mctx = nullptr;
  bool dumpcache = true;
  bool dumpzones = false;
  std::FILE *fp = nullptr;
  std::vector<dumpview_t> views;
  bool started = false;
  std::size_t view = 0;         // the current view entry
  std::size_t zone = 0;         // zones of the current view started so far
  dns_dumpctx_t *mdctx = nullptr;
  dns_db_t *db = nullptr;       // the zone being dumped
  dns_dbversion_t *version = nullptr;
  dns_db_t *cache = nullptr;    // the cache being dumped
  qel_task_t *task = nullptr;
};

// One dump at a time: a second would write the same file.
dumpcontext_t *running_dump = nullptr;

// Takes a half-built context too, since each pointer is tested. The dump context goes before the
// version, database and stream it was started with, and the version is closed while its database
// is still held.
void dumpcontext_destroy(dumpcontext_t *dctx) {
  for (auto &v : dctx->views) {
    for (dns_zone_t *&z : v.zones) dns_zone_detach(&z);
    dns_view_detach(&v.view);
  }
  if (dctx->mdctx != nullptr) dns_dumpctx_detach(&dctx->mdctx);
  if (dctx->version != nullptr) dns_db_closeversion(dctx->db, &dctx->version, false);
  if (dctx->db != nullptr) dns_db_detach(&dctx->db);
  if (dctx->cache != nullptr) dns_db_detach(&dctx->cache);
  if (dctx->task != nullptr) qel_task_detach(&dctx->task);
  if (dctx->fp != nullptr) (void)qel_stdio_close(dctx->fp);
  if (running_dump == dctx) running_dump = nullptr;
  // Copied out because the destructor call ends the object that holds it.
  qel_mem_t *mctx = dctx->mctx;
  dctx->~dumpcontext_t();
  qel_mem_put(mctx, dctx, sizeof(*dctx));
}

qel_result_t add_zone_tolist(dns_zone_t *zone, void *uap) {
  auto *v = (dumpview_t *)uap;
  try {
    // The slot is made before the reference is taken, so a failed allocation leaves no reference
    // without an owner.
    v->zones.push_back(nullptr);
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  dns_zone_attach(zone, &v->zones.back());
  return QEL_R_SUCCESS;
}

// A view named twice is entered once. After an error the partial entry stays in the list, where
// dumpcontext_destroy releases it.
qel_result_t add_view_tolist(dumpcontext_t *dctx, dns_view_t *view) {
  for (const auto &v : dctx->views)
    if (v.view == view) return QEL_R_SUCCESS;
  try {
    dctx->views.emplace_back();
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  dumpview_t &entry = dctx->views.back();
  dns_view_attach(view, &entry.view);
  if (!dctx->dumpzones || dns_view_zonetable(view) == nullptr) return QEL_R_SUCCESS;
  return dns_zt_apply(dns_view_zonetable(view), true, add_zone_tolist, &entry);
}

// The dump's state machine, also the completion of every incremental dump.
void dumpdone(void *arg, qel_result_t result) {
  // The first call passes QEL_R_SUCCESS by hand; later ones bring the result of a finished dump.
  // After a DNS_R_CONTINUE return, dctx belongs to the next call, which may free it.
  auto *dctx = (dumpcontext_t *)arg;
  if (result != QEL_R_SUCCESS) goto fail;
  if (dctx->mdctx != nullptr) dns_dumpctx_detach(&dctx->mdctx);
  if (!dctx->started) {
    dctx->started = true;
    if (dctx->views.empty()) goto done;
    std::fprintf(dctx->fp, ";\n; Start view %s\n;\n", dctx->views[0].view->name);
  }
  for (;;) {
    dumpview_t &v = dctx->views[dctx->view];
    if (dctx->dumpcache && v.view->cache != nullptr) {
      if (dns_view_iscacheshared(v.view)) {
        std::fprintf(dctx->fp, ";\n; Cache of view '%s' is shared as '%s'\n", v.view->name,
                     dns_cache_getname(v.view->cache));
      } else if (dctx->zone == 0 && dctx->cache == nullptr && dctx->db == nullptr) {
        // Runs once per view: when the cache dump completes, dctx->cache is still set, and once a
        // zone has been taken dctx->zone is above 0, so re-entry passes this branch by.
        dns_cache_attachdb(v.view->cache, &dctx->cache);
        std::fprintf(dctx->fp, ";\n; Cache dump of view '%s' (cache %s)\n;\n", v.view->name,
                     dns_cache_getname(v.view->cache));
        result = dns_master_dumptostreaminc(dctx->mctx, dctx->cache, nullptr, &dns_master_style_cache, dctx->fp,
                                            dctx->task, dumpdone, dctx, &dctx->mdctx);
        if (result == DNS_R_CONTINUE) return;
        if (result != QEL_R_NOTIMPLEMENTED) goto fail;
        std::fprintf(dctx->fp, "; %s\n", qel_result_totext(result));
      }
    }
    if (dctx->cache != nullptr) dns_db_detach(&dctx->cache);
    if (dctx->dumpzones) {
      for (;;) {
        // Releases what the previous pass or call left open. It stands before the bounds test so
        // that the last zone's database is let go too.
        if (dctx->version != nullptr) dns_db_closeversion(dctx->db, &dctx->version, false);
        if (dctx->db != nullptr) dns_db_detach(&dctx->db);
        if (dctx->zone >= v.zones.size()) break;
        // The index moves before the dump starts, so the completion call goes on to the next zone.
        // With two zones the test above sees 0, 1 and then 2, which ends the loop.
        dns_zone_t *zone = v.zones[dctx->zone++];
        char buf[1056];
        dns_zone_name(zone, buf, sizeof(buf));
        std::fprintf(dctx->fp, ";\n; Zone dump of '%s'\n;\n", buf);
        result = dns_zone_getdb(zone, &dctx->db);
        if (result != QEL_R_SUCCESS) {
          std::fprintf(dctx->fp, "; %s\n", qel_result_totext(result));
          // A zone without a usable database gets a note in the file and does not end the whole
          // dump.
          continue;
        }
        dns_db_currentversion(dctx->db, &dctx->version);
        result = dns_master_dumptostreaminc(dctx->mctx, dctx->db, dctx->version, &dns_master_style_full, dctx->fp,
                                            dctx->task, dumpdone, dctx, &dctx->mdctx);
        if (result == DNS_R_CONTINUE) return;
        if (result == QEL_R_NOTIMPLEMENTED)
          std::fprintf(dctx->fp, "; %s\n", qel_result_totext(result));
        else if (result != QEL_R_SUCCESS)
          goto fail;
      }
    }
    if (++dctx->view >= dctx->views.size()) break;
    // Back to 0 so that the next view passes the test for dumping its cache.
    dctx->zone = 0;
    std::fprintf(dctx->fp, ";\n; Start view %s\n;\n", dctx->views[dctx->view].view->name);
  }
done:
  std::fprintf(dctx->fp, "; Dump complete\n");
  result = qel_stdio_flush(dctx->fp);
  // The fprintf results above are not looked at; the stream's error flag remembers a failed write,
  // so one test here covers them.
  if (result == QEL_R_SUCCESS && std::ferror(dctx->fp)) result = QEL_R_FAILURE;
  if (result != QEL_R_SUCCESS) goto fail;
  ns_server_log(QEL_LOG_INFO, "dumpdb complete");
  dumpcontext_destroy(dctx);
  return;
fail:
  ns_server_log(QEL_LOG_ERROR, "dumpdb failed: %s", qel_result_totext(result));
  dumpcontext_destroy(dctx);
}

}  // namespace

// Success means that the dump was started: an error after that point reaches the log, not the
// caller.
qel_result_t ns_server_dumpdb(ns_server_t *server, char *args) {
  char *input = args;
  if (next_token(&input, " \t") == nullptr) return QEL_R_UNEXPECTEDEND;
  if (running_dump != nullptr) {
    ns_server_log(QEL_LOG_ERROR, "dumpdb failed: %s", qel_result_totext(QEL_R_ALREADYRUNNING));
    return QEL_R_ALREADYRUNNING;
  }
  auto *dctx = (dumpcontext_t *)qel_mem_get(server->mctx, sizeof(dumpcontext_t));
  if (dctx == nullptr) return QEL_R_NOMEMORY;
  new (dctx) dumpcontext_t{};
  dctx->mctx = server->mctx;
  qel_task_attach(server->task, &dctx->task);

  qel_result_t result = qel_file_safecreate(server->dumpfile, &dctx->fp);
  if (result != QEL_R_SUCCESS) {
    ns_server_log(QEL_LOG_ERROR, "%s '%s': %s", "could not open dump file", server->dumpfile,
                  qel_result_totext(result));
    dumpcontext_destroy(dctx);
    return result;
  }
  const char *rest = input != nullptr ? input : "";
  rest += std::strspn(rest, " \t");
  ns_server_log(QEL_LOG_INFO, "dumpdb started%s%s", *rest != '\0' ? ": " : "", rest);

  char *ptr = next_token(&input, " \t");
  if (ptr != nullptr && std::strcmp(ptr, "-all") == 0) {
    dctx->dumpzones = true;
    ptr = next_token(&input, " \t");
  } else if (ptr != nullptr && std::strcmp(ptr, "-cache") == 0) {
    ptr = next_token(&input, " \t");
  } else if (ptr != nullptr && std::strcmp(ptr, "-zones") == 0) {
    dctx->dumpcache = false;
    dctx->dumpzones = true;
    ptr = next_token(&input, " \t");
  }
  result = QEL_R_SUCCESS;
  // Without a name, one pass takes all views; with names, there is one pass for each. A name that
  // matches no view adds nothing, and an empty list still gives a file with the closing line.
  do {
    for (dns_view_t *view = server->viewlist.head; view != nullptr && result == QEL_R_SUCCESS;
         view = view->link.next) {
      if (ptr != nullptr && std::strcmp(view->name, ptr) != 0) continue;
      result = add_view_tolist(dctx, view);
    }
    if (ptr != nullptr) ptr = next_token(&input, " \t");
  } while (ptr != nullptr && result == QEL_R_SUCCESS);
  if (result != QEL_R_SUCCESS) {
    dumpcontext_destroy(dctx);
    return result;
  }
  // Set before the call, because dumpdone may finish at once and free dctx; set afterwards, the
  // pointer would dangle and block later dumps.
  running_dump = dctx;
  dumpdone(dctx, QEL_R_SUCCESS);
  return QEL_R_SUCCESS;
}
