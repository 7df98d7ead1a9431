// Control-channel command handlers that act on one zone or on all zones:
// the zone arguments "zone [class [view]]" they share, and reload of a zone,
// refresh, retransfer, notify, freeze and thaw, sync, sign and loadkeys, and
// signing.

#include <tarnsrv/servercmd.h>

#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/private.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zt.h>
#include <qel/assertions.h>
#include <qel/file.h>
#include <qel/hex.h>
#include <qel/task.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// A zone reference released on every path.
struct zone_ref {
  dns_zone_t *zone = nullptr;
  ~zone_ref() {
    // The reference stays null when no zone was named or the lookup failed, so the destructor has
    // to tell that case apart before it detaches.
    if (zone != nullptr) dns_zone_detach(&zone);
  }
  // The unsigned zone of an inline-signing pair, when there is one.
  void to_raw() {
    // The lookup hands back a reference of its own in raw, so the one held on the outer zone is
    // dropped before raw takes its place; without that detach the outer zone would leak. The
    // caller must already hold a zone. When there is no raw zone the reference stays as it was.
    dns_zone_t *raw = nullptr;
    dns_zone_getraw(zone, &raw);
    if (raw != nullptr) {
      dns_zone_detach(&zone);
      zone = raw;
    }
  }
};

// For an inline-signing pair the served zone is typed as a master even when its data comes from
// elsewhere, so callers that care about the data's origin have to pass the raw zone here.
bool is_secondary(dns_zone_t *zone) {
  dns_zonetype_t type = dns_zone_gettype(zone);
  return type == dns_zone_slave || type == dns_zone_stub;
}

// "origin/class" and " view" (nothing for the built-in default views).
struct zone_label {
  char zonename[DNS_NAME_FORMATSIZE];
  char classname[16];
  // These two point at string literals or into the view's own name, so a label must not outlive
  // the view of the zone it was built from.
  const char *sep;
  const char *viewname;
  explicit zone_label(dns_zone_t *zone) {
    dns_name_format(dns_zone_getorigin(zone), zonename, sizeof(zonename));
    dns_rdataclass_format(dns_zone_getclass(zone), classname, sizeof(classname));
    dns_view_t *view = dns_zone_getview(zone);
    viewname = view != nullptr ? view->name : "";
    sep = " ";
    // Separator and view name are blanked together, so a log format of "%s%s" prints " internal"
    // for a view of that name and nothing at all for a built-in view or a zone without one.
    if (view == nullptr || std::strcmp(viewname, "_default") == 0 || std::strcmp(viewname, "_tarn") == 0)
      sep = viewname = "";
  }
};

// Each successful call must be matched by qel_task_endexclusive on the same task. Code between the
// two must not return early, which is why the callers gather a result and leave after the end
// call. Failure to get exclusive mode is treated as fatal, not reported.
void begin_exclusive(ns_server_t *server) {
  qel_result_t result = qel_task_beginexclusive(server->task);
  RUNTIME_CHECK(result == QEL_R_SUCCESS);
}

}  // namespace

// Appends without a terminator, so pieces can be joined by repeated calls. The comparison is >= so
// that one byte is left over for the closing zero: with 10 bytes available, a text of 9 fits and
// one of 10 is refused with nothing written.
qel_result_t putstr(qel_buffer_t *text, const char *str) {
  unsigned int len = (unsigned int)std::strlen(str);
  if (len >= qel_buffer_availablelength(text)) return QEL_R_NOSPACE;
  qel_buffer_putmem(text, str, len);
  return QEL_R_SUCCESS;
}

// Writes the message with its terminating zero, so it ends the reply and suits commands that
// answer with one text. A message that does not fit is dropped whole and the command's result is
// unaffected.
void putreply(qel_buffer_t *text, const char *msg) {
  unsigned int len = (unsigned int)std::strlen(msg);
  if (len < qel_buffer_availablelength(text)) qel_buffer_putmem(text, msg, len + 1);
}

// Three outcomes must be told apart: success with a zone, success with *zonep still null because
// no zone was named, and an error. The caller decides whether a missing name means all zones or a
// mistake. On success the caller owns the reference in *zonep. With skip set, the command word is
// consumed first; zonetxt lets a caller pass a name it has already taken from the text, and then
// parsing goes on at the class.
qel_result_t zone_from_args(ns_server_t *server, char *args, const char *zonetxt, dns_zone_t **zonep,
                            const char **zonename, qel_buffer_t *text, bool skip) {
  REQUIRE(zonep != nullptr && *zonep == nullptr);
  REQUIRE(zonename == nullptr || *zonename == nullptr);
  char *input = args;
  if (skip && next_token(&input, " \t") == nullptr) return QEL_R_UNEXPECTEDEND;
  if (zonetxt == nullptr) zonetxt = next_token(&input, " \t");
  if (zonetxt == nullptr) return QEL_R_SUCCESS;
  if (zonename != nullptr) *zonename = zonetxt;
  char *classtxt = next_token(&input, " \t");
  // A view is looked for only behind a class, so whenever viewtxt is set, rdclass below was read
  // from the text and is not the default.
  char *viewtxt = classtxt != nullptr ? next_token(&input, " \t") : nullptr;

  dns_fixedname_t fname;
  dns_name_t *name = dns_fixedname_initname(&fname);
  qel_result_t result = dns_name_fromstring(name, zonetxt, 0, nullptr);
  if (result != QEL_R_SUCCESS) return result;
  dns_rdataclass_t rdclass = 1;  // IN
  if (classtxt != nullptr) {
    qel_textregion_t r = {classtxt, (unsigned int)std::strlen(classtxt)};
    result = dns_rdataclass_fromtext(&rdclass, &r);
    if (result != QEL_R_SUCCESS) return result;
  }

  // An empty text means there is nothing to explain. Failures without a message of their own still
  // return their result code.
  char problem[1524] = "";
  dns_view_t *view = nullptr;
  if (viewtxt != nullptr) {
    result = dns_viewlist_find(&server->viewlist, viewtxt, rdclass, &view);
    if (result != QEL_R_SUCCESS) {
      std::snprintf(problem, sizeof(problem), "no matching view '%s'", viewtxt);
    } else {
      // The view found here is a counted reference, which is why both outcomes of this search run
      // on to the common detach at the end instead of returning.
      result = dns_zt_find(dns_view_zonetable(view), name, 0, nullptr, zonep);
      if (result != QEL_R_SUCCESS)
        std::snprintf(problem, sizeof(problem), "no matching zone '%s' in view '%s'", zonetxt, viewtxt);
    }
  } else {
    result = dns_viewlist_findzone(&server->viewlist, name, classtxt == nullptr, rdclass, zonep);
    if (result == QEL_R_NOTFOUND || result == DNS_R_PARTIALMATCH)
      std::snprintf(problem, sizeof(problem), "no matching zone '%s' in any view", zonetxt);
  }
  // A partial match means that only an enclosing zone exists: asking for sub.example.com when only
  // example.com is served. Callers see that as not found, and the reference that may have come
  // with it is released below so that *zonep is null on every error after the search.
  if (result == DNS_R_PARTIALMATCH) result = QEL_R_NOTFOUND;
  if (result != QEL_R_SUCCESS) {
    if (*zonep != nullptr) dns_zone_detach(zonep);
    // The terminator is added separately because putstr leaves it out. If the message did not fit,
    // no lone zero is written either.
    if (problem[0] != '\0' && putstr(text, problem) == QEL_R_SUCCESS && qel_buffer_availablelength(text) > 0)
      qel_buffer_putuint8(text, 0);
  }
  if (view != nullptr) dns_view_detach(&view);
  return result;
}

namespace {

// The zone after the command word, which these commands require.
qel_result_t named_zone(ns_server_t *server, char *args, zone_ref *z, qel_buffer_t *text) {
  qel_result_t result = zone_from_args(server, args, nullptr, &z->zone, nullptr, text, true);
  // A missing name comes back from zone_from_args as success, so it is turned into an error here.
  // Callers may then use z->zone without a null check.
  if (result == QEL_R_SUCCESS && z->zone == nullptr) result = QEL_R_UNEXPECTEDEND;
  return result;
}

}  // namespace

qel_result_t ns_server_reloadzone(ns_server_t *server, char *args, qel_buffer_t *text, bool *haszone) {
  zone_ref z;
  *haszone = false;
  qel_result_t result = zone_from_args(server, args, nullptr, &z.zone, nullptr, text, true);
  if (result != QEL_R_SUCCESS || z.zone == nullptr) return result;
  *haszone = true;
  // A secondary reached through its signed zone is refreshed through its
  // raw zone; any other zone is loaded as found.
  zone_ref raw;
  // Both references are kept, because the signed zone is still the one to load if the raw zone
  // turns out not to be a secondary. Calling to_raw here would lose it.
  dns_zone_getraw(z.zone, &raw.zone);
  dns_zone_t *secondary = raw.zone != nullptr && is_secondary(raw.zone) ? raw.zone
                          : is_secondary(z.zone)                       ? z.zone
                                                                       : nullptr;
  if (secondary != nullptr) {
    dns_zone_refresh(secondary);
    putreply(text, "zone refresh queued");
    return QEL_R_SUCCESS;
  }
  // Loading may finish at once, go on in the background or find nothing newer. These three
  // outcomes count as success and differ in the reply text; other results go back to the caller
  // without a reply.
  result = dns_zone_load(z.zone);
  if (result == QEL_R_SUCCESS)
    putreply(text, "zone reload successful");
  else if (result == DNS_R_CONTINUE)
    putreply(text, "zone reload queued");
  else if (result == DNS_R_UPTODATE)
    putreply(text, "zone reload up-to-date");
  else
    return result;
  return QEL_R_SUCCESS;
}

qel_result_t ns_server_retransfercommand(ns_server_t *server, char *args, qel_buffer_t *text) {
  zone_ref z;
  qel_result_t result = named_zone(server, args, &z, text);
  if (result != QEL_R_SUCCESS) return result;
  // The type test has to see the raw zone: the served half of an inline pair is a master, so
  // without this step an inline-signed secondary would be refused.
  z.to_raw();
  if (!is_secondary(z.zone)) return QEL_R_NOTFOUND;
  dns_zone_forcereload(z.zone);
  return QEL_R_SUCCESS;
}

qel_result_t ns_server_notifycommand(ns_server_t *server, char *args, qel_buffer_t *text) {
  zone_ref z;
  qel_result_t result = named_zone(server, args, &z, text);
  if (result != QEL_R_SUCCESS) return result;
  // The served zone is used as found, with no switch to the raw one: zone configuration turns
  // notification off on the raw half of a pair and sets the configured mode on the served half.
  dns_zone_notify(z.zone);
  putreply(text, "zone notify queued");
  return QEL_R_SUCCESS;
}

qel_result_t ns_server_refreshcommand(ns_server_t *server, char *args, qel_buffer_t *text) {
  zone_ref z;
  qel_result_t result = named_zone(server, args, &z, text);
  if (result != QEL_R_SUCCESS) return result;
  z.to_raw();
  if (!is_secondary(z.zone)) {
    putreply(text, "not a slave or stub zone");
    return QEL_R_FAILURE;
  }
  dns_zone_refresh(z.zone);
  putreply(text, "zone refresh queued");
  return QEL_R_SUCCESS;
}

qel_result_t ns_server_freeze(ns_server_t *server, bool freeze, char *args, qel_buffer_t *text) {
  zone_ref z;
  qel_result_t result = zone_from_args(server, args, nullptr, &z.zone, nullptr, text, true);
  if (result != QEL_R_SUCCESS) return result;
  if (z.zone == nullptr) {
    // A failure in one view does not stop the others. The first failure is kept for the reply,
    // since result is overwritten on each pass and would otherwise show only the last view.
    qel_result_t kept = QEL_R_SUCCESS;
    begin_exclusive(server);
    for (dns_view_t *view = server->viewlist.head; view != nullptr; view = view->link.next) {
      result = dns_view_freezezones(view, freeze);
      if (result != QEL_R_SUCCESS && kept == QEL_R_SUCCESS) kept = result;
    }
    qel_task_endexclusive(server->task);
    ns_server_log(QEL_LOG_INFO, "%s all zones: %s", freeze ? "freezing" : "thawing", qel_result_totext(kept));
    return kept;
  }
  // Updates are applied to the unsigned half of an inline pair, so that is the zone to freeze. The
  // type check after it also looks at the raw zone, which turns away an inline-signed secondary
  // whose served half is a master.
  z.to_raw();
  if (dns_zone_gettype(z.zone) != dns_zone_master) return DNS_R_NOTMASTER;
  if (freeze && !dns_zone_isdynamic(z.zone, true)) return DNS_R_NOTDYNAMIC;

  const char *msg = nullptr;
  begin_exclusive(server);
  // Read under exclusive mode, so that the state cannot change between this test and the flush or
  // thaw that depends on it.
  bool frozen = dns_zone_getupdatedisabled(z.zone);
  if (freeze) {
    if (frozen) {
      msg = "WARNING: The zone was already frozen.\nSomeone else may be editing it or it may still be re-loading.";
      result = DNS_R_FROZEN;
    } else {
      // Updates are disabled only after the flush has succeeded. After a failed flush the zone
      // stays open to updates, and the file does not pass for complete while changes are missing
      // from it.
      result = dns_zone_flush(z.zone);
      if (result != QEL_R_SUCCESS)
        msg = "Flushing the zone updates to disk failed.";
      else
        dns_zone_setupdatedisabled(z.zone, true);
    }
  } else if (frozen) {
    // Thawing a zone that is not frozen skips this branch and returns success without a message.
    // DNS_R_UPTODATE and DNS_R_CONTINUE are folded into success, so that the command fails only
    // when the load does.
    result = dns_zone_loadandthaw(z.zone);
    if (result == QEL_R_SUCCESS || result == DNS_R_UPTODATE) {
      msg = "The zone reload and thaw was successful.";
      result = QEL_R_SUCCESS;
    } else if (result == DNS_R_CONTINUE) {
      msg = "A zone reload and thaw was started.\nCheck the logs to see the result.";
      result = QEL_R_SUCCESS;
    }
  }
  qel_task_endexclusive(server->task);
  if (msg != nullptr) putreply(text, msg);
  zone_label label(z.zone);
  ns_server_log(QEL_LOG_INFO, "%s zone '%s/%s'%s%s: %s", freeze ? "freezing" : "thawing", label.zonename,
                label.classname, label.sep, label.viewname, qel_result_totext(result));
  return result;
}

namespace {

// Has the shape of a zone table callback, with uap pointing at the bool that asks for journal
// removal. It calls itself once for the raw half of an inline pair, so both halves are written
// out; the returned result is that of the zone passed in.
qel_result_t synczone(dns_zone_t *zone, void *uap) {
  bool cleanup = *(bool *)uap;
  dns_zone_t *raw = nullptr;
  dns_zone_getraw(zone, &raw);
  if (raw != nullptr) {
    (void)synczone(raw, uap);
    dns_zone_detach(&raw);
  }
  qel_result_t result = dns_zone_flush(zone);
  // The journal goes only after a successful flush. Removing it after a failed one would lose the
  // changes recorded there and not yet in the zone file.
  if (result == QEL_R_SUCCESS && cleanup) {
    const char *journal = dns_zone_getjournal(zone);
    if (journal != nullptr) (void)qel_file_remove(journal);
  }
  return result;
}

}  // namespace

qel_result_t ns_server_sync(ns_server_t *server, char *args, qel_buffer_t *text) {
  char *input = args;
  bool cleanup = false;
  (void)next_token(&input, " \t");
  // This word is either the option or already the zone name. It is handed on as zonetxt with skip
  // off, so the parser does not look for it again: for "sync example.com IN" ptr is "example.com"
  // and input continues at "IN". A null ptr means all zones.
  char *ptr = next_token(&input, " \t");
  if (ptr != nullptr && (std::strcmp(ptr, "-clean") == 0 || std::strcmp(ptr, "-clear") == 0)) {
    cleanup = true;
    ptr = next_token(&input, " \t");
  }
  zone_ref z;
  qel_result_t result = zone_from_args(server, input, ptr, &z.zone, nullptr, text, false);
  if (result != QEL_R_SUCCESS) return result;
  if (z.zone == nullptr) {
    qel_result_t kept = QEL_R_SUCCESS;
    begin_exclusive(server);
    for (dns_view_t *view = server->viewlist.head; view != nullptr; view = view->link.next) {
      result = dns_zt_apply(dns_view_zonetable(view), false, synczone, &cleanup);
      if (result != QEL_R_SUCCESS && kept == QEL_R_SUCCESS) kept = result;
    }
    qel_task_endexclusive(server->task);
    ns_server_log(QEL_LOG_INFO, "dumping all zones%s: %s", cleanup ? ", removing journal files" : "",
                  qel_result_totext(kept));
    return kept;
  }
  begin_exclusive(server);
  // A single zone gets the same exclusive section as the full walk, so the flush and the journal
  // removal are not interleaved with other tasks' work on the zone.
  result = synczone(z.zone, &cleanup);
  qel_task_endexclusive(server->task);
  zone_label label(z.zone);
  ns_server_log(QEL_LOG_INFO, "sync: dumping zone '%s/%s'%s%s%s: %s", label.zonename, label.classname, label.sep,
                label.viewname, cleanup ? ", removing journal file" : "", qel_result_totext(result));
  return result;
}

qel_result_t ns_server_rekey(ns_server_t *server, char *args, qel_buffer_t *text) {
  // Taken from the command word at the start of args, before parsing moves on to the zone. It
  // separates a full signing from merely loading keys.
  bool fullsign = strncasecmp(args, "sign", 4) == 0;
  zone_ref z;
  qel_result_t result = named_zone(server, args, &z, text);
  if (result != QEL_R_SUCCESS) return result;
  if (dns_zone_gettype(z.zone) != dns_zone_master) return DNS_R_NOTMASTER;
  unsigned int keyopts = dns_zone_getkeyopts(z.zone);
  // Both forms need the allow option; loading keys without signing needs maintain as well. With
  // auto-dnssec set to "allow", "sign" passes and "loadkeys" gets QEL_R_NOPERM; with "maintain"
  // both pass.
  if ((keyopts & DNS_ZONEKEY_ALLOW) == 0) return QEL_R_NOPERM;
  if (!fullsign && (keyopts & DNS_ZONEKEY_MAINTAIN) == 0) return QEL_R_NOPERM;
  dns_zone_rekey(z.zone, fullsign);
  return QEL_R_SUCCESS;
}

namespace {

// The zone's private signing records, one text per line.
qel_result_t list_signing(dns_zone_t *zone, qel_buffer_t *text) {
  // Handles start out null and the rdataset starts out unassociated, so the cleanup at the end can
  // tell what was obtained, whichever step failed.
  dns_db_t *db = nullptr;
  dns_dbnode_t *node = nullptr;
  dns_dbversion_t *version = nullptr;
  dns_rdataset_t privset;
  dns_rdataset_init(&privset);
  unsigned int privatetype = dns_zone_getprivatetype(zone);
  qel_result_t result = dns_zone_getdb(zone, &db);
  if (result == QEL_R_SUCCESS) result = dns_db_findnode(db, dns_zone_getorigin(zone), false, &node);
  if (result == QEL_R_SUCCESS) {
    dns_db_currentversion(db, &version);
    result = dns_db_findrdataset(db, node, version, (dns_rdatatype_t)privatetype, 0, 0, &privset, nullptr);
  }
  // Having no records is a normal answer, not an error, so it is turned into a reply and success.
  if (result == QEL_R_NOTFOUND) {
    putreply(text, "No signing records found");
    result = QEL_R_SUCCESS;
  } else if (result == QEL_R_SUCCESS) {
    bool first = true;
    for (result = dns_rdataset_first(&privset); result == QEL_R_SUCCESS; result = dns_rdataset_next(&privset)) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      char output[1024];
      qel_buffer_t buf;
      // One byte is held back from the buffer so that the terminator written at buf.used stays
      // inside output even when the text fills it.
      qel_buffer_init(&buf, output, sizeof(output) - 1);
      dns_rdataset_current(&privset, &rdata);
      result = dns_private_totext(&rdata, &buf);
      if (result != QEL_R_SUCCESS) break;
      output[buf.used] = '\0';
      // The newline goes in front of each record but the first, so the list does not end in an
      // empty line. Running out of reply space ends the loop with an error, leaving no terminator
      // behind.
      if (!first && (result = putstr(text, "\n")) != QEL_R_SUCCESS) break;
      if ((result = putstr(text, output)) != QEL_R_SUCCESS) break;
      first = false;
    }
    if (result == QEL_R_NOMORE) {
      result = QEL_R_SUCCESS;
      if (qel_buffer_availablelength(text) > 0) qel_buffer_putuint8(text, 0);
    }
  }
  // Released in reverse order of acquisition: rdataset, node and version belong to the database
  // and must be given back before the reference to it is dropped.
  if (dns_rdataset_isassociated(&privset)) dns_rdataset_disassociate(&privset);
  if (node != nullptr) dns_db_detachnode(db, &node);
  if (version != nullptr) dns_db_closeversion(db, &version, false);
  if (db != nullptr) dns_db_detach(&db);
  return result;
}

}  // namespace

qel_result_t ns_server_signing(ns_server_t *server, char *args, qel_buffer_t *text) {
  char *input = args;
  enum { list, clear, nsec3param } form;
  char keystr[27];
  unsigned int hash = 0, flags = 0, iter = 0;
  unsigned char salt[255];
  unsigned int saltlen = 0;

  // The option and its values are fully checked before the zone is looked up, so a malformed
  // request has no effect on a zone.
  if (next_token(&input, " \t") == nullptr) return QEL_R_UNEXPECTEDEND;
  char *ptr = next_token(&input, " \t");
  if (ptr == nullptr) return QEL_R_UNEXPECTEDEND;
  if (strcasecmp(ptr, "-list") == 0) {
    form = list;
  } else if (strcasecmp(ptr, "-clear") == 0 || strcasecmp(ptr, "-clean") == 0) {
    form = clear;
    ptr = next_token(&input, " \t");
    if (ptr == nullptr) return QEL_R_UNEXPECTEDEND;
    // A longer text cut short could name another key.
    if (std::strlen(ptr) >= sizeof(keystr)) return QEL_R_NOSPACE;
    std::strcpy(keystr, ptr);
  } else if (strcasecmp(ptr, "-nsec3param") == 0) {
    form = nsec3param;
    ptr = next_token(&input, " \t");
    if (ptr == nullptr) return QEL_R_UNEXPECTEDEND;
    // "none" skips the numbers and leaves hash, flags, iterations and salt length at zero, and
    // those zeros are what the zone receives.
    if (strcasecmp(ptr, "none") != 0) {
      char *flagstxt = next_token(&input, " \t");
      char *itertxt = flagstxt != nullptr ? next_token(&input, " \t") : nullptr;
      if (itertxt == nullptr) return QEL_R_UNEXPECTEDEND;
      char nbuf[512];
      int n = std::snprintf(nbuf, sizeof(nbuf), "%s %s %s", ptr, flagstxt, itertxt);
      if (n < 0 || (unsigned int)n >= sizeof(nbuf)) return QEL_R_NOSPACE;
      unsigned short h, f, i;
      char extra;
      // The trailing %c catches leftovers: "1 0 10" converts three items and passes, "1 0 10x"
      // converts four and "1 x 10" one, and both are refused.
      if (std::sscanf(nbuf, "%hu %hu %hu%c", &h, &f, &i, &extra) != 3) return QEL_R_BADNUMBER;
      if (h > 255 || f > 255) return QEL_R_RANGE;
      hash = h;
      flags = f;
      iter = i;
      ptr = next_token(&input, " \t");
      if (ptr == nullptr) return QEL_R_UNEXPECTEDEND;
      if (std::strcmp(ptr, "-") != 0) {
        qel_buffer_t buf;
        // The buffer holds 255 bytes, the most a one-byte length can express, so the cast of
        // saltlen further down cannot cut it short. A salt of "-" leaves the length at zero.
        qel_buffer_init(&buf, salt, sizeof(salt));
        qel_result_t result = qel_hex_decodestring(ptr, &buf);
        if (result != QEL_R_SUCCESS) return result;
        saltlen = buf.used;
      }
    }
  } else {
    return DNS_R_SYNTAX;
  }

  zone_ref z;
  qel_result_t result = zone_from_args(server, input, nullptr, &z.zone, nullptr, text, false);
  if (result != QEL_R_SUCCESS) return result;
  if (z.zone == nullptr) return QEL_R_UNEXPECTEDEND;
  switch (form) {
    case clear:
      result = dns_zone_keydone(z.zone, keystr);
      if (result == QEL_R_SUCCESS) putreply(text, "request queued");
      return result;
    case nsec3param:
      result = dns_zone_setnsec3param(z.zone, (std::uint8_t)hash, (std::uint8_t)flags, (std::uint16_t)iter,
                                      (std::uint8_t)saltlen, salt, true);
      if (result == QEL_R_SUCCESS) putreply(text, "request queued");
      return result;
    case list:
      break;
  }
  return list_signing(z.zone, text);
}
