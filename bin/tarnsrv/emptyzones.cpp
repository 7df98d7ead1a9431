// Automatic empty zones. Each is a master zone answered by the built-in
// "empty" driver, or, when configured zones lie below it, by a small
// in-memory database that delegates to them.

#include <tarnsrv/emptyzones.h>

#include <tarnsrv/config.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>
#include <tarnsrv/zoneconf.h>

#include <cfg/log.h>
#include <dns/db.h>
#include <dns/result.h>
#include <dns/fixedname.h>
#include <dns/fwd.h>
#include <dns/rdataclass.h>
#include <dns/rdatalist.h>
#include <dns/rdatatype.h>
#include <dns/soa.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <qel/assertions.h>
#include <qel/buffer.h>
#include <qel/log.h>

#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

// Gives a view authoritative zones for a fixed list of reverse names that it does not serve or
// forward in some other way. ns_emptyzones_configure decides whether the feature is on, reads the
// options, and walks the list, skipping names that are disabled, configured or covered by
// forward-only forwarding. For each name left, create_empty_zone reuses the zone of the running
// view of the same name when its database kind matches, or makes a new one. The view's configured
// zones and forwarders must be in place before the walk, since the skips look them up there.
constexpr dns_ttl_t kEmptyTTL = 86400;
constexpr unsigned int kServerZone = 0x40000;

// The names served, in order.
const std::vector<std::string> &empty_zones() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    v.emplace_back("10.IN-ADDR.ARPA");
    // Private and shared IPv4 ranges that do not end on an octet boundary need one zone per second
    // octet: 172.16/12 gives 16 to 31, 100.64/10 gives 64 to 127.
    for (int i = 16; i <= 31; i++) v.push_back(std::to_string(i) + ".172.IN-ADDR.ARPA");
    v.emplace_back("168.192.IN-ADDR.ARPA");
    for (int i = 64; i <= 127; i++) v.push_back(std::to_string(i) + ".100.IN-ADDR.ARPA");
    for (const char *s : {"0.IN-ADDR.ARPA", "127.IN-ADDR.ARPA", "254.169.IN-ADDR.ARPA", "2.0.192.IN-ADDR.ARPA",
                          "100.51.198.IN-ADDR.ARPA", "113.0.203.IN-ADDR.ARPA", "255.255.255.255.IN-ADDR.ARPA"})
      v.emplace_back(s);
    // An IPv6 reverse name has 32 nibble labels. These 31 zeros plus one leading label make the
    // names of the all-zero address and of the loopback address.
    std::string zeros;
    for (int i = 0; i < 31; i++) zeros += "0.";
    v.push_back("0." + zeros + "IP6.ARPA");
    v.push_back("1." + zeros + "IP6.ARPA");
    for (const char *s : {"D.F.IP6.ARPA", "8.E.F.IP6.ARPA", "9.E.F.IP6.ARPA", "A.E.F.IP6.ARPA", "B.E.F.IP6.ARPA",
                          "8.B.D.0.1.0.0.2.IP6.ARPA"})
      v.emplace_back(s);
    return v;
  }();
  return names;
}

// The parsed name lives inside *fixed, so the caller must keep that alive as long as it uses
// *namep. Relative text is completed with the root, and *namep is left untouched on failure.
qel_result_t parse_name(const char *text, dns_fixedname_t *fixed, dns_name_t **namep) {
  dns_name_t *name = dns_fixedname_initname(fixed);
  qel_buffer_t b;
  qel_buffer_init(&b, (void *)text, (unsigned int)std::strlen(text));
  qel_buffer_add(&b, (unsigned int)std::strlen(text));
  qel_result_t result = dns_name_fromtext(name, &b, dns_rootname, 0, nullptr);
  if (result == QEL_R_SUCCESS) *namep = name;
  return result;
}

// An option naming a host, as absolute canonical text with the final dot.
qel_result_t name_option(const cfg_obj_t **maps, const char *option, const char *dflt, std::string *out) {
  const cfg_obj_t *obj = nullptr;
  // An option that is unset or not a string falls back to the default text unparsed, which is how
  // "@" reaches create_empty_zone as a marker for the zone's own name.
  if (ns_config_get(maps, option, &obj) != QEL_R_SUCCESS || obj == nullptr || !cfg_obj_isstring(obj)) {
    *out = dflt;
    return QEL_R_SUCCESS;
  }
  dns_fixedname_t fixed;
  dns_name_t *name = nullptr;
  qel_result_t result = parse_name(cfg_obj_asstring(obj), &fixed, &name);
  if (result != QEL_R_SUCCESS) {
    cfg_obj_log(obj, ns_g_lctx, QEL_LOG_ERROR, "'%s' is not a valid name", cfg_obj_asstring(obj));
    return result;
  }
  char text[DNS_NAME_FORMATSIZE];
  dns_name_format(name, text, sizeof(text));
  *out = text;
  // Formatting leaves the final dot off except for the root, so "ns.example" becomes "ns.example."
  // while "." stays as it is. The uniform text also matters to ns_check_dbtype, which compares
  // these arguments byte for byte on a later configuration.
  if (out->empty() || out->back() != '.') *out += '.';
  return QEL_R_SUCCESS;
}

// Adds a set of one datum with the empty-zone TTL at the owner.
qel_result_t add_rdata(dns_db_t *db, dns_dbversion_t *version, const dns_name_t *owner, dns_rdata_t *rdata) {
  dns_rdatalist_t list;
  dns_rdatalist_init(&list);
  list.rdclass = rdata->rdclass;
  list.type = rdata->type;
  list.ttl = kEmptyTTL;
  // The list only links the caller's rdata and the set refers to the list, so all three must stay
  // alive until the set is disassociated below.
  dns_rdatalist_append(&list, rdata);
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  RUNTIME_CHECK(dns_rdatalist_tordataset(&list, &set) == QEL_R_SUCCESS);
  dns_dbnode_t *node = nullptr;
  qel_result_t result = dns_db_findnode(db, owner, true, &node);
  if (result == QEL_R_SUCCESS) {
    result = dns_db_addrdataset(db, node, version, 0, &set, 0, nullptr);
    // Data that the owner already holds is no error.
    if (result == DNS_R_UNCHANGED) result = QEL_R_SUCCESS;
    dns_db_detachnode(db, &node);
  }
  dns_rdataset_disassociate(&set);
  return result;
}

qel_result_t add_soa(dns_db_t *db, dns_dbversion_t *version, const dns_name_t *name, const dns_name_t *origin,
                     const dns_name_t *contact) {
  // The built rdata points into this buffer, which therefore has to outlive the add_rdata call.
  unsigned char buf[DNS_SOA_BUFFERSIZE];
  dns_rdata_t rdata = DNS_RDATA_INIT;
  // The numbers are serial 0, refresh 8 hours, retry 2 hours, expire 7 days and a negative-caching
  // time of 1 day, which equals kEmptyTTL.
  qel_result_t result =
      dns_soa_buildrdata(origin, contact, dns_db_class(db), 0, 28800, 7200, 604800, 86400, buf, &rdata);
  if (result != QEL_R_SUCCESS) return result;
  return add_rdata(db, version, name, &rdata);
}

qel_result_t add_ns(dns_db_t *db, dns_dbversion_t *version, const dns_name_t *name, const dns_name_t *nsname) {
  qel_region_t r;
  // NS data is nothing but the server's name in wire form, so the name's own bytes serve as the
  // rdata without a copy.
  dns_name_toregion(nsname, &r);
  dns_rdata_t rdata = DNS_RDATA_INIT;
  dns_rdata_fromregion(&rdata, dns_db_class(db), dns_rdatatype_ns, &r);
  return add_rdata(db, version, name, &rdata);
}

// Whether a zone statement of the view lies strictly below `name` and so
// is delegated from its empty zone. A forward zone counts only when it
// forwards only.
bool counts_below(const cfg_obj_t *zconfig, const dns_name_t *name, dns_fixedname_t *fixed, dns_name_t **subp) {
  dns_name_t *sub = nullptr;
  if (parse_name(cfg_obj_asstring(cfg_tuple_get(zconfig, "name")), fixed, &sub) != QEL_R_SUCCESS) return false;
  // For 10.IN-ADDR.ARPA, a zone 1.10.IN-ADDR.ARPA counts and 10.IN-ADDR.ARPA itself does not.
  if (!dns_name_issubdomain(sub, name) || dns_name_equal(sub, name)) return false;
  const cfg_obj_t *zoptions = cfg_tuple_get(zconfig, "options");
  const cfg_obj_t *typeobj = nullptr;
  if (zoptions != nullptr && cfg_map_get(zoptions, "type", &typeobj) == QEL_R_SUCCESS &&
      strcasecmp(cfg_obj_asstring(typeobj), "forward") == 0) {
    const cfg_obj_t *fwd = nullptr;
    // A forward zone without a "forward" option is treated like one that is not "only": no
    // delegation is made for it.
    if (cfg_map_get(zoptions, "forward", &fwd) != QEL_R_SUCCESS ||
        strcasecmp(cfg_obj_asstring(fwd), "only") != 0)
      return false;
  }
  *subp = sub;
  return true;
}

// Both pzone, which may be null, and the zone made here are held by counted references: the caller
// keeps its own on pzone, and cleanup drops the local one, leaving the view's. argv must hold four
// strings, of which the third is the server and the fourth the contact.
qel_result_t create_empty_zone(dns_zone_t *pzone, const dns_name_t *name, dns_view_t *view,
                               const cfg_obj_t *zonelist, const char *const *argv, unsigned int argc,
                               unsigned int statlevel) {
  dns_zone_t *zone = nullptr;
  dns_db_t *db = nullptr;
  dns_dbversion_t *version = nullptr;
  qel_result_t result = QEL_R_SUCCESS;

  // 1. The delegating database, when configured zones lie below.
  for (const cfg_listelt_t *e = cfg_list_first(zonelist); e != nullptr; e = cfg_list_next(e)) {
    dns_fixedname_t fixed;
    dns_name_t *sub = nullptr;
    if (!counts_below(cfg_listelt_value(e), name, &fixed, &sub)) continue;
    // Made at the first zone found below, with SOA and NS at the apex; later matches only add
    // their delegation. With no match db stays null, and that chooses the built-in driver in the
    // steps that follow.
    if (db == nullptr) {
      result = dns_db_create(view->mctx, "rbt", name, dns_dbtype_zone, view->rdclass, 0, nullptr, &db);
      if (result == QEL_R_SUCCESS) result = dns_db_newversion(db, &version);
      dns_fixedname_t fserver, fcontact;
      dns_name_t *server = nullptr, *contact = nullptr;
      if (result == QEL_R_SUCCESS) {
        if (std::strcmp(argv[2], "@") == 0)
          server = const_cast<dns_name_t *>(name);
        else
          result = parse_name(argv[2], &fserver, &server);
      }
      if (result == QEL_R_SUCCESS) result = parse_name(argv[3], &fcontact, &contact);
      if (result == QEL_R_SUCCESS) result = add_soa(db, version, name, server, contact);
      if (result == QEL_R_SUCCESS) result = add_ns(db, version, name, server);
      if (result != QEL_R_SUCCESS) goto cleanup;
    }
    // The root as server name marks a zone cut at sub, so the empty zone no longer denies the
    // names under it.
    result = add_ns(db, version, sub, dns_rootname);
    if (result != QEL_R_SUCCESS) goto cleanup;
  }

  // 2. The old zone, when it is of the same kind; else a new one.
  if (pzone != nullptr) {
    static const char *const rbt[] = {"rbt"};
    // The kind must match what is needed now. A zone that used the built-in driver is not reused
    // once a configured zone appears below it, nor is an in-memory one when the last such zone has
    // gone.
    bool same = db != nullptr ? ns_check_dbtype(pzone, 1, rbt, view->mctx) == QEL_R_SUCCESS
                              : ns_check_dbtype(pzone, argc, argv, view->mctx) == QEL_R_SUCCESS;
    const char *file = dns_zone_getfile(pzone);
    dns_zone_t *raw = nullptr;
    dns_zone_getraw(pzone, &raw);
    // A zone with a file or with a raw counterpart is not taken over, even when its database kind
    // matches.
    if (same && dns_zone_gettype(pzone) == dns_zone_master && (file == nullptr || *file == '\0') &&
        raw == nullptr)
      dns_zone_attach(pzone, &zone);
    if (raw != nullptr) dns_zone_detach(&raw);
  }
  if (zone == nullptr) {
    result = dns_zonemgr_createzone(ns_g_server->zonemgr, &zone);
    if (result == QEL_R_SUCCESS) result = dns_zone_setorigin(zone, name);
    if (result == QEL_R_SUCCESS) result = dns_zonemgr_managezone(ns_g_server->zonemgr, zone);
    // Skipped when db is set, because the finished database is handed over in step 4.
    if (result == QEL_R_SUCCESS && db == nullptr) result = dns_zone_setdbtype(zone, argc, argv);
    if (result != QEL_R_SUCCESS) goto cleanup;
    dns_zone_setclass(zone, view->rdclass);
    dns_zone_settype(zone, dns_zone_master);
    dns_zone_setstats(zone, ns_g_server->zonestats);
  }

  // 3. Settings, whichever zone it is.
  dns_zone_setoption(zone, ~kServerZone, false);
  dns_zone_setoption(zone, kServerZone, true);
  dns_zone_setnotifytype(zone, 0);
  dns_zone_setdialup(zone, 0);
  if (view->query_acl != nullptr)
    dns_zone_setqueryacl(zone, view->query_acl);
  else
    dns_zone_clearqueryacl(zone);
  if (view->query_on_acl != nullptr)
    dns_zone_setqueryonacl(zone, view->query_on_acl);
  else
    dns_zone_clearqueryonacl(zone);
  dns_zone_clearupdateacl(zone);
  dns_zone_clearxfracl(zone);
  result = ns_zone_setquerystats(zone, view->mctx, statlevel);
  if (result != QEL_R_SUCCESS) goto cleanup;

  // 4. The in-memory data becomes the zone's.
  if (db != nullptr) {
    // The commit must come before the hand-over, or the zone would serve a database without these
    // records. It also resets version, so cleanup does not close it again.
    dns_db_closeversion(db, &version, true);
    result = dns_zone_replacedb(zone, db, false);
    if (result != QEL_R_SUCCESS) goto cleanup;
  }

  // 5. Served by the view.
  dns_zone_setview(zone, view);
  result = dns_view_addzone(view, zone);
  if (result != QEL_R_SUCCESS) goto cleanup;
  {
    const bool named = std::strcmp(view->name, "_default") != 0;
    char text[DNS_NAME_FORMATSIZE];
    dns_name_format(name, text, sizeof(text));
    ns_server_log(QEL_LOG_INFO, "automatic empty zone%s%s: %s", named ? ": view " : "", named ? view->name : "",
                  text);
  }

cleanup:
  if (zone != nullptr) dns_zone_detach(&zone);
  // A version still open here belongs to a failed build and is closed without commit, while db is
  // still held.
  if (version != nullptr) dns_db_closeversion(db, &version, false);
  if (db != nullptr) dns_db_detach(&db);
  return result;
}

}  // namespace

// Only an equal name matches: listing 172.IN-ADDR.ARPA does not disable 16.172.IN-ADDR.ARPA.
// Entries must already be known to parse, since one that does not trips the runtime check.
bool ns_on_disable_list(const cfg_obj_t *disablelist, const dns_name_t *name) {
  for (const cfg_listelt_t *e = cfg_list_first(disablelist); e != nullptr; e = cfg_list_next(e)) {
    dns_fixedname_t fixed;
    dns_name_t *listed = nullptr;
    qel_result_t result = parse_name(cfg_obj_asstring(cfg_listelt_value(e)), &fixed, &listed);
    RUNTIME_CHECK(result == QEL_R_SUCCESS);
    if (dns_name_equal(listed, name)) return true;
  }
  return false;
}

// Success means that the zone's arguments are exactly these: same strings, same order, same
// number. A difference gives QEL_R_FAILURE.
qel_result_t ns_check_dbtype(dns_zone_t *zone, unsigned int dbtypec, const char *const *dbargv, qel_mem_t *mctx) {
  char **argv = nullptr;
  qel_result_t result = dns_zone_getdbtype(zone, &argv, mctx);
  if (result != QEL_R_SUCCESS) return result;
  result = QEL_R_SUCCESS;
  unsigned int i = 0;
  for (; i < dbtypec; i++) {
    if (argv[i] == nullptr || std::strcmp(argv[i], dbargv[i]) != 0) {
      result = QEL_R_FAILURE;
      break;
    }
  }
  // After a full match i equals dbtypec, so anything but the closing null is an extra argument.
  // For {"rbt"}, argv[1] must be null.
  if (result == QEL_R_SUCCESS && argv[i] != nullptr) result = QEL_R_FAILURE;
  qel_mem_free(mctx, argv);
  return result;
}

qel_result_t ns_emptyzones_configure(dns_view_t *view, const cfg_obj_t *config, const cfg_obj_t *vconfig,
                                     const cfg_obj_t **maps, qel_mem_t *mctx) {
  (void)mctx;
  const cfg_obj_t *enable = nullptr, *disablelist = nullptr;
  (void)ns_config_get(maps, "empty-zones-enable", &enable);
  (void)ns_config_get(maps, "disable-empty-zone", &disablelist);
  bool on = false;
  // Other classes never get empty zones. Without an explicit setting the view's recursion decides,
  // and zavade_g_useresolvconf overrides both.
  if (view->rdclass == dns_rdataclass_in)
    on = enable != nullptr ? cfg_obj_asboolean(enable) : view->recursion;
  if (zavade_g_useresolvconf) on = false;
  if (!on) return QEL_R_SUCCESS;

  std::string server, contact;
  qel_result_t result = name_option(maps, "empty-server", "@", &server);
  if (result == QEL_R_SUCCESS) result = name_option(maps, "empty-contact", ".", &contact);
  if (result != QEL_R_SUCCESS) return result;
  // These pointers reach into server and contact, which must stay unchanged until the loop is
  // done.
  const char *argv[] = {"_builtin", "empty", server.c_str(), contact.c_str()};

  unsigned int statlevel = 0;
  {
    const cfg_obj_t *obj = ns_config_required(maps, "zone-statistics");
    if (cfg_obj_isboolean(obj)) {
      statlevel = cfg_obj_asboolean(obj) ? 2 : 1;
    } else {
      const char *s = cfg_obj_asstring(obj);
      statlevel = strcasecmp(s, "full") == 0 ? 2 : strcasecmp(s, "terse") == 0 ? 1 : 0;
    }
  }

  const cfg_obj_t *zonelist = nullptr;
  // A view with its own configuration is searched only for its own zone statements, not the
  // top-level ones.
  if (vconfig != nullptr)
    (void)cfg_map_get(cfg_tuple_get(vconfig, "options"), "zone", &zonelist);
  else if (config != nullptr)
    (void)cfg_map_get(config, "zone", &zonelist);

  dns_view_t *pview = nullptr;
  result = dns_viewlist_find(&ns_g_server->viewlist, view->name, view->rdclass, &pview);
  // Not found is normal: the view is new, and every zone is then created afresh.
  if (result != QEL_R_SUCCESS && result != QEL_R_NOTFOUND) return result;
  result = QEL_R_SUCCESS;

  for (const std::string &text : empty_zones()) {
    dns_fixedname_t fixed;
    dns_name_t *name = nullptr;
    result = parse_name(text.c_str(), &fixed, &name);
    if (result != QEL_R_SUCCESS) break;
    if (ns_on_disable_list(disablelist, name)) continue;
    dns_zone_t *zone = nullptr;
    // A zone configured at this very name wins. The lookup took a reference, which has to be given
    // back before moving on.
    if (dns_view_findzone(view, name, &zone) == QEL_R_SUCCESS) {
      dns_zone_detach(&zone);
      continue;
    }
    if (view->fwdtable != nullptr) {
      dns_forwarders_t *fwd = nullptr;
      qel_result_t r = dns_fwdtable_find(view->fwdtable, name, &fwd);
      // A forward-only entry at the name or above it counts, because a local empty zone would
      // answer queries meant for the forwarders.
      if ((r == QEL_R_SUCCESS || r == DNS_R_PARTIALMATCH) && fwd != nullptr &&
          fwd->fwdpolicy == dns_fwdpolicy_only)
        continue;
    }
    if (pview != nullptr) {
      result = dns_view_findzone(pview, name, &zone);
      // When the old view lacks the zone, zone stays null, and create_empty_zone overwrites the
      // result.
      if (result != QEL_R_SUCCESS && result != QEL_R_NOTFOUND) break;
    }
    result = create_empty_zone(zone, name, view, zonelist, argv, 4, statlevel);
    if (zone != nullptr) dns_zone_detach(&zone);
    if (result != QEL_R_SUCCESS) break;
  }
  if (pview != nullptr) dns_view_detach(&pview);
  return result;
}
