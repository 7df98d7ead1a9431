// Control-channel command handlers for the secure-roots and recursing
// dumps, DNSSEC validation, cache flushes and the TSIG key listing and
// deletion.

#include <tarnsrv/servercmd.h>

#include <tarnsrv/globals.h>
#include <tarnsrv/interfacemgr.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>

#include <dns/fixedname.h>
#include <dns/keytable.h>
#include <dns/name.h>
#include <dns/rbt.h>
#include <dns/result.h>
#include <dns/tsig.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <qel/assertions.h>
#include <qel/file.h>
#include <qel/stdio.h>
#include <qel/task.h>
#include <qel/thread_annotations.h>
#include <qel/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

namespace {

// Takes the server's task into exclusive mode for the handlers that flush caches, switch
// validation, or list and delete TSIG keys. Each of them rejects bad arguments first, calls this,
// walks server->viewlist and then calls qel_task_endexclusive itself. No guard object does that,
// so a return in between would leave the server in exclusive mode. The two dump handlers do not
// use it; they open a file, write it and close it. A failure to enter ends in RUNTIME_CHECK, so
// callers have no result to test.
void begin_exclusive(ns_server_t *server) {
  qel_result_t result = qel_task_beginexclusive(server->task);
  RUNTIME_CHECK(result == QEL_R_SUCCESS);
}

// A dump file: never through a symbolic link, mode 0600, truncated.
std::FILE *open_dump(const char *what, const char *filename, qel_result_t *result) {
  std::FILE *fp = nullptr;
  *result = qel_file_safecreate(filename, &fp);
  // The code goes out through result because the handlers keep using that variable. After a good
  // open it holds success and later failures replace it; after a failed one the null return makes
  // them skip the writing and go straight to their closing log line.
  if (*result != QEL_R_SUCCESS) {
    ns_server_log(QEL_LOG_ERROR, "%s '%s': %s", what, filename, qel_result_totext(*result));
    return nullptr;
  }
  return fp;
}

// Callers ignore what most of their fprintf calls return and rely on the stream's error flag
// instead. It has to be read before the close, which releases the stream. A failing close reports
// its own code; a successful close after a write error becomes QEL_R_FAILURE, so a cut-off dump is
// not logged as complete.
qel_result_t close_dump(std::FILE *fp) {
  bool werr = std::ferror(fp) != 0;
  qel_result_t result = qel_stdio_close(fp);
  return result == QEL_R_SUCCESS && werr ? QEL_R_FAILURE : result;
}

// The key states of a managed-keys zone under their own heading, when it
// holds any.
qel_result_t dump_managed(dns_zone_t *zone, std::FILE *fp) {
  // The keys are dumped to memory first because the heading may only be written when there is text
  // to go under it, and that is known only after the dump has run.
  char *buf = nullptr;
  std::size_t len = 0;
  std::FILE *mem = open_memstream(&buf, &len);
  if (mem == nullptr) return QEL_R_NOMEMORY;
  qel_result_t r = dns_zone_dumpkeys(zone, mem);
  // buf and len are brought up to date when the stream is flushed or closed, so the close comes
  // before len is tested. The memory then belongs to this function and is freed whether or not the
  // dump succeeded.
  std::fclose(mem);
  // An empty dump leaves fp untouched and is still a success. After a failed key dump the text
  // collected so far is dropped, and the caller writes the error into the file instead.
  if (r == QEL_R_SUCCESS && len > 0 && std::fprintf(fp, "\n Managed keys\n\n%s", buf) < 0) r = QEL_R_IOERROR;
  std::free(buf);
  return r;
}

}  // namespace

qel_result_t ns_server_dumpsecroots(ns_server_t *server, char *args) {
  char *input = args;
  // The command word comes first and is only stepped over. What follows is an optional list of
  // view names.
  if (next_token(&input, " \t") == nullptr) return QEL_R_UNEXPECTEDEND;
  char *ptr = next_token(&input, " \t");
  qel_result_t result;
  std::FILE *fp = open_dump("could not open secroots dump file", server->secrootsfile, &result);
  if (fp != nullptr) {
    qel_time_t now;
    RUNTIME_CHECK(qel_time_now(&now) == QEL_R_SUCCESS);
    char tbuf[64];
    qel_time_formattimestamp(&now, tbuf, sizeof(tbuf));
    std::fprintf(fp, "%s\n", tbuf);
    // The body runs at least once. Without a view name ptr is null, the filter lets every view
    // through and the loop ends after one pass. With the arguments "b a" the list is walked twice,
    // first for b and then for a, so the file follows the order of the arguments. A name that
    // matches no view adds nothing.
    do {
      for (dns_view_t *view = server->viewlist.head; view != nullptr; view = view->link.next) {
        if (ptr != nullptr && std::strcmp(view->name, ptr) != 0) continue;
        dns_keytable_t *secroots = nullptr;
        qel_result_t r = dns_view_getsecroots(view, &secroots);
        // A view without secure roots gets no heading and does not count as a failure.
        if (r == QEL_R_NOTFOUND) continue;
        if (r == QEL_R_SUCCESS) {
          std::fprintf(fp, "\n Start view %s\n\n", view->name);
          r = dns_keytable_dump(secroots, fp);
          // What the managed-keys zone knows beyond the anchors: pending,
          // missing and revoked keys and the next refresh.
          if (r == QEL_R_SUCCESS && dns_view_managedkeyszone(view) != nullptr)
            r = dump_managed(dns_view_managedkeyszone(view), fp);
          // The error text goes under the view's own heading, so a reader of the file can tell
          // which view is incomplete.
          if (r != QEL_R_SUCCESS) std::fprintf(fp, " dumpsecroots failed: %s\n", qel_result_totext(r));
          dns_keytable_detach(&secroots);
        }
        // Every view is written; the first failure is the command's.
        if (r != QEL_R_SUCCESS && result == QEL_R_SUCCESS) result = r;
      }
      if (ptr != nullptr) ptr = next_token(&input, " \t");
    } while (ptr != nullptr);
    // The close result counts only when nothing failed earlier, so the caller and the log get the
    // first cause.
    qel_result_t cr = close_dump(fp);
    if (result == QEL_R_SUCCESS) result = cr;
  }
  if (result != QEL_R_SUCCESS)
    ns_server_log(QEL_LOG_ERROR, "dumpsecroots failed: %s", qel_result_totext(result));
  else
    ns_server_log(QEL_LOG_INFO, "dumpsecroots complete");
  return result;
}

qel_result_t ns_server_dumprecursing(ns_server_t *server) {
  qel_result_t result;
  std::FILE *fp = open_dump("could not open dump file", server->recfile, &result);
  if (fp != nullptr) {
    std::fprintf(fp, ";\n; Recursing Queries\n;\n");
    // Without an interface manager the file still gets its heading and closing line.
    if (server->interfacemgr != nullptr) ns_interfacemgr_dumprecursing(fp, server->interfacemgr);
    std::fprintf(fp, "; Dump complete\n");
    result = close_dump(fp);
  }
  if (result != QEL_R_SUCCESS)
    ns_server_log(QEL_LOG_ERROR, "dumprecursing failed: %s", qel_result_totext(result));
  else
    ns_server_log(QEL_LOG_INFO, "dumprecursing complete");
  return result;
}

// Takes a switch word and an optional view name. An unknown word ends in DNS_R_SYNTAX before
// exclusive mode is entered, so no view has been touched by then.
qel_result_t ns_server_validation(ns_server_t *server, char *args) {
  char *input = args;
  if (next_token(&input, " \t") == nullptr) return QEL_R_UNEXPECTEDEND;
  char *ptr = next_token(&input, " \t");
  if (ptr == nullptr) return QEL_R_UNEXPECTEDEND;
  bool enable;
  if (!strcasecmp(ptr, "on") || !strcasecmp(ptr, "yes") || !strcasecmp(ptr, "enable") || !strcasecmp(ptr, "true"))
    enable = true;
  else if (!strcasecmp(ptr, "off") || !strcasecmp(ptr, "no") || !strcasecmp(ptr, "disable") ||
           !strcasecmp(ptr, "false"))
    enable = false;
  else
    return DNS_R_SYNTAX;
  const char *viewname = next_token(&input, " \t");

  qel_result_t result = QEL_R_SUCCESS;
  bool changed = false;
  begin_exclusive(server);
  for (dns_view_t *view = server->viewlist.head; view != nullptr; view = view->link.next) {
    if (viewname != nullptr && strcasecmp(viewname, view->name) != 0) continue;
    // The flush comes before the switch because the cache was filled under the old setting: after
    // turning validation on, answers stored without it could otherwise still be used. If the flush
    // fails, this view keeps its old setting and the loop ends, while views handled earlier keep
    // the new one.
    result = dns_view_flushcache(view);
    if (result != QEL_R_SUCCESS) break;
    view->dnssec_validation = enable;
    changed = true;
  }
  qel_task_endexclusive(server->task);
  if (result != QEL_R_SUCCESS) return result;
  // A name that matched no view leaves changed false and is reported as a failure.
  return changed ? QEL_R_SUCCESS : QEL_R_FAILURE;
}

qel_result_t ns_server_flushcache(ns_server_t *server, char *args) {
  char *input = args;
  if (next_token(&input, " \t") == nullptr) return QEL_R_UNEXPECTEDEND;
  const char *viewname = next_token(&input, " \t");
  // Without a view name found starts out true, so the "view not found" branch below is reached
  // only when there is a name to print.
  bool found = viewname == nullptr, failed = false;

  begin_exclusive(server);
  // Each cache is flushed once, through the first view that holds it; the
  // other views sharing it are then fixed up.
  std::vector<dns_view_t *> flushed;
  for (dns_view_t *view = server->viewlist.head; view != nullptr; view = view->link.next) {
    if (viewname != nullptr && strcasecmp(viewname, view->name) != 0) continue;
    found = true;
    if (view->cache == nullptr) continue;
    // The primary is the first view in the list that holds this cache. The search needs no null
    // test because it stops at view itself at the latest. With views A, B and C, where A and C
    // share a cache, A and B are flushed, and C leads back to A, which is already done.
    dns_view_t *primary = server->viewlist.head;
    while (primary->cache != view->cache) primary = primary->link.next;
    bool done = false;
    for (dns_view_t *f : flushed) done = done || f == primary;
    if (done) continue;
    // Noted before the flush is tried, so a failing cache is not tried again through another view
    // and its sharers still go through the loop below.
    flushed.push_back(primary);
    qel_result_t result = dns_view_flushcache2(primary, false);
    if (result != QEL_R_SUCCESS) {
      failed = true;
      ns_server_log(QEL_LOG_ERROR, "flushing cache in view '%s' failed: %s", primary->name,
                    qel_result_totext(result));
    }
  }
  // The view name is ignored here, since flushing a shared cache concerns each view that holds it.
  // If only C was named in the example above, the flush went through A, and this loop then fixes
  // up C.
  for (dns_view_t *view = server->viewlist.head; view != nullptr; view = view->link.next) {
    if (view->cache == nullptr || !dns_view_iscacheshared(view)) continue;
    for (dns_view_t *primary : flushed) {
      if (primary == view || primary->cache != view->cache) continue;
      qel_result_t result = dns_view_flushcache2(view, true);
      if (result != QEL_R_SUCCESS) {
        failed = true;
        ns_server_log(QEL_LOG_ERROR, "fixing cache in view '%s' failed: %s", view->name, qel_result_totext(result));
      }
    }
  }
  qel_result_t result;
  if (!failed && found) {
    if (viewname != nullptr)
      ns_server_log(QEL_LOG_INFO, "flushing cache in view '%s' succeeded", viewname);
    else
      ns_server_log(QEL_LOG_INFO, "flushing caches in all views succeeded");
    result = QEL_R_SUCCESS;
  } else if (!found) {
    ns_server_log(QEL_LOG_ERROR, "flushing cache in view '%s' failed: view not found", viewname);
    result = QEL_R_NOTFOUND;
  } else {
    result = QEL_R_FAILURE;
  }
  qel_task_endexclusive(server->task);
  return result;
}

// The tree flag is handed on to dns_view_flushnode and picks the word used in the log. Views are
// not grouped by cache as in ns_server_flushcache, so a cache shared by two matching views is
// asked twice.
qel_result_t ns_server_flushnode(ns_server_t *server, char *args, bool tree) {
  char *input = args;
  if (next_token(&input, " \t") == nullptr) return QEL_R_UNEXPECTEDEND;
  char *nametext = next_token(&input, " \t");
  if (nametext == nullptr) return QEL_R_UNEXPECTEDEND;
  dns_fixedname_t fname;
  dns_name_t *name = dns_fixedname_initname(&fname);
  qel_result_t result = dns_name_fromstring(name, nametext, 0, nullptr);
  if (result != QEL_R_SUCCESS) return result;
  const char *viewname = next_token(&input, " \t");
  const char *what = tree ? "tree" : "name";
  bool found = false, failed = false;

  begin_exclusive(server);
  for (dns_view_t *view = server->viewlist.head; view != nullptr; view = view->link.next) {
    if (viewname != nullptr && strcasecmp(viewname, view->name) != 0) continue;
    found = true;
    result = dns_view_flushnode(view, name, tree);
    // One failing view does not stop the others. The failed flag remembers it, because result is
    // overwritten by the next view.
    if (result != QEL_R_SUCCESS) {
      failed = true;
      ns_server_log(QEL_LOG_ERROR, "flushing %s '%s' in cache view '%s' failed: %s", what, nametext, view->name,
                    qel_result_totext(result));
    }
  }
  if (!failed && found) {
    if (viewname != nullptr)
      ns_server_log(QEL_LOG_INFO, "flushing %s '%s' in cache view '%s' succeeded", what, nametext, viewname);
    else
      ns_server_log(QEL_LOG_INFO, "flushing %s '%s' in all cache views succeeded", what, nametext);
    result = QEL_R_SUCCESS;
  } else {
    if (!found)
      ns_server_log(QEL_LOG_ERROR, "flushing %s '%s' in cache view '%s' failed: view not found", what, nametext,
                    viewname);
    // An unknown view and a failed flush give the same code here; the log tells them apart.
    result = QEL_R_FAILURE;
  }
  qel_task_endexclusive(server->task);
  return result;
}

namespace {

// Calls fn(key) for each key of the ring in tree order until it returns false.
template <typename F>
qel_result_t walk_ring(dns_tsigkeyring_t *ring, F fn) {
  // A missing ring, like a ring without a tree, counts as an empty one.
  if (ring == nullptr) return QEL_R_SUCCESS;
  qel::shared_lock g(ring->lock);  // a TKEY exchange may add keys meanwhile
  if (ring->keys == nullptr) return QEL_R_SUCCESS;
  dns_rbtnodechain_t chain;
  dns_rbtnodechain_init(&chain, ring->mctx);
  qel_result_t result = dns_rbtnodechain_first(&chain, ring->keys, nullptr, nullptr);
  // DNS_R_NEWORIGIN also comes with a usable node, so it must not end the walk.
  while (result == QEL_R_SUCCESS || result == DNS_R_NEWORIGIN) {
    dns_rbtnode_t *node = nullptr;
    result = dns_rbtnodechain_current(&chain, nullptr, nullptr, &node);
    if (result != QEL_R_SUCCESS) break;
    // Nodes without data hold no key and are stepped over. When fn returns false, result is still
    // success, so a wanted stop is no error and fn has to carry its own failure out through a
    // captured variable.
    if (node->data != nullptr && !fn((dns_tsigkey_t *)node->data)) break;
    result = dns_rbtnodechain_next(&chain, nullptr, nullptr);
  }
  dns_rbtnodechain_invalidate(&chain);
  return result == QEL_R_NOMORE || result == QEL_R_NOTFOUND || result == DNS_R_NEWORIGIN ? QEL_R_SUCCESS : result;
}

}  // namespace

qel_result_t list_keynames(dns_view_t *view, dns_tsigkeyring_t *ring, qel_buffer_t *text, unsigned int *count) {
  if (ring == nullptr) return QEL_R_SUCCESS;
  const char *viewname = view != nullptr ? view->name : "(global)";
  qel_result_t result = QEL_R_SUCCESS;
  qel::shared_lock guard(ring->lock);
  qel_result_t walked = walk_ring(ring, [&](dns_tsigkey_t *key) {
    // Two names of up to 1023 characters and 45 characters of fixed text make 2091, which leaves
    // 108 of the 2199 usable characters for the view name.
    char namestr[1024], creatorstr[1024], line[2200];
    (*count)++;
    dns_name_format(&key->name, namestr, sizeof(namestr));
    if (key->generated) {
      if (key->creator != nullptr)
        dns_name_format(key->creator, creatorstr, sizeof(creatorstr));
      else
        creatorstr[0] = '\0';
      std::snprintf(line, sizeof(line), "view \"%s\"; type \"dynamic\"; key \"%s\"; creator \"%s\";\n", viewname,
                    namestr, creatorstr);
    } else {
      std::snprintf(line, sizeof(line), "view \"%s\"; type \"static\"; key \"%s\";\n", viewname, namestr);
    }
    result = putstr(text, line);
    return result == QEL_R_SUCCESS;
  });
  // A putstr failure stops the walk, which then itself returns success, so result has to be looked
  // at first.
  return result != QEL_R_SUCCESS ? result : walked;
}

qel_result_t delete_keynames(dns_tsigkeyring_t *ring, const char *keyname, unsigned int *count) {
  if (ring == nullptr) return QEL_R_SUCCESS;
  // Only generated keys go; after each deletion the walk starts again.
  for (;;) {
    // Also decides when to stop: a pass that finds no match leaves it null. The loop therefore
    // depends on dns_tsigkey_setdeleted taking the key out of the ring, or the same key would be
    // found again.
    dns_tsigkey_t *found = nullptr;
    qel_result_t result;
    {
      qel::shared_lock guard(ring->lock);
      result = walk_ring(ring, [&](dns_tsigkey_t *key) {
        char namestr[1024];
        dns_name_format(&key->name, namestr, sizeof(namestr));
        if (!key->generated || std::strcmp(namestr, keyname) != 0) return true;
        // The reference keeps the key alive after the guard is gone and until the detach below.
        dns_tsigkey_attach(key, &found);
        return false;
      });
    }
    if (found == nullptr) return result;
    dns_tsigkey_setdeleted(found);
    dns_tsigkey_detach(&found);
    (*count)++;
  }
}

qel_result_t ns_server_tsiglist(ns_server_t *server, qel_buffer_t *text) {
  unsigned int count = 0;
  qel_result_t result = QEL_R_SUCCESS;
  begin_exclusive(server);
  for (dns_view_t *view = server->viewlist.head; view != nullptr && result == QEL_R_SUCCESS;
       view = view->link.next) {
    // Static keys come before dynamic ones within each view. The count runs on across rings and
    // views and serves only to tell an empty listing apart.
    result = list_keynames(view, view->statickeys, text, &count);
    if (result == QEL_R_SUCCESS) result = list_keynames(view, view->dynamickeys, text, &count);
  }
  qel_task_endexclusive(server->task);
  if (result != QEL_R_SUCCESS) return result;
  if (count == 0) return putstr(text, "no tsig keys found.\n");
  return QEL_R_SUCCESS;
}

qel_result_t ns_server_tsigdelete(ns_server_t *server, char *args, qel_buffer_t *text) {
  char *input = args;
  (void)next_token(&input, " \t");
  char *keyname = next_token(&input, " \t");
  if (keyname == nullptr) return QEL_R_UNEXPECTEDEND;
  const char *viewname = next_token(&input, " \t");
  unsigned int count = 0;
  qel_result_t result = QEL_R_SUCCESS;

  begin_exclusive(server);
  for (dns_view_t *view = server->viewlist.head; view != nullptr && result == QEL_R_SUCCESS;
       view = view->link.next) {
    if (viewname != nullptr && std::strcmp(view->name, viewname) != 0) continue;
    // Only the dynamic ring is searched. A key or view name that matches nothing is no error and
    // is answered with "0 tsig keys deleted."
    result = delete_keynames(view->dynamickeys, keyname, &count);
  }
  qel_task_endexclusive(server->task);
  if (result != QEL_R_SUCCESS) return result;
  char msg[64];
  std::snprintf(msg, sizeof(msg), "%u tsig keys deleted.\n", count);
  return putstr(text, msg);
}
