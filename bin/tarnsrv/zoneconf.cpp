// Zone configuration: a zone statement, with what it inherits from its view,
// the global options and the built-in defaults, becomes the settings of a
// zone object; static-stub zones get their fixed delegation here, and the
// reuse test decides whether a reload keeps the zone object.

#include <tarnsrv/zoneconf.h>

#include <tarnsrv/client.h>
#include <tarnsrv/config.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>
#include <tarnsrv/statscounter.h>

#include "runsteps_p.h"

#include <cfg/log.h>
#include <dns/acl.h>
#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/log.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdataclass.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/sdlz.h>
#include <dns/ssu.h>
#include <dns/view.h>
#include <qel/assertions.h>
#include <qel/log.h>
#include <qel/stats.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>

namespace {

// The texts of this module.
const char msg_nofile[] = "zone '%s': 'file' not specified";
const char msg_nodriver[] = "zone '%s': 'database' names no driver";
const char msg_journaltoolarge[] = "'max-journal-size %llu' is too large";
const char msg_insecureupdate[] = "zone '%s' allows updates by IP address, which is insecure";
const char msg_badname[] = "'%s' is not a valid name";
const char msg_badorigin[] = "error copying origin: %s";
const char msg_badtype[] = "'%s' is not a valid type";
const char msg_nosessionkey[] = "failed to enable auto DDNS policy for zone %s: session key not found";
const char msg_noNS[] = "No NS record is configured for a static-stub zone '%s'";
const char msg_stubport[] = "port is not configurable for static stub server-addresses";
const char msg_stubscope[] = "scoped address is not allowed for static stub server-addresses";
const char msg_stubbadname[] = "server-name '%s' is not a valid name";
const char msg_stubsubdomain[] = "server-name '%s' must not be a subdomain of zone name '%s'";

// Looks in the zone's own options and nowhere else, for settings that must not be inherited. Null
// means the zone statement does not have the option.
const cfg_obj_t *zoneonly(const cfg_obj_t *zoptions, const char *name) {
  const cfg_obj_t *obj = nullptr;
  if (cfg_map_get(zoptions, name, &obj) != QEL_R_SUCCESS) return nullptr;
  return obj;
}

// ---- access lists ----

enum acl_kind { allow_notify = 0, allow_query, allow_query_on, allow_transfer, allow_update, allow_update_forwarding };

using dns_zonesetacl_t = void (*)(dns_zone_t *, dns_acl_t *);
using dns_zoneclearacl_t = void (*)(dns_zone_t *);

// The list comes from the first source that has one: the zone statement, the list already built
// for the view, then the view, global and default options. A list built from inherited options is
// stored in the view, so that later zones of that view share one object instead of parsing it
// again. With no list anywhere, the zone's list is cleared. setzacl and clearzacl must belong to
// the same kind of list.
qel_result_t configure_zone_acl(const cfg_obj_t *zconfig, const cfg_obj_t *vconfig, const cfg_obj_t *config,
                                int kind, cfg_aclconfctx_t *actx, dns_zone_t *zone, dns_zonesetacl_t setzacl,
                                dns_zoneclearacl_t clearzacl) {
  dns_view_t *view = dns_zone_getview(zone);
  dns_acl_t **aclp = nullptr;
  const char *aclname = nullptr;
  switch (kind) {
    case allow_notify:
      aclname = "allow-notify";
      // Without a view there is no slot to share through, so aclp stays null and an inherited list
      // is built for this zone alone.
      if (view != nullptr) aclp = &view->zone_notify_acl;
      break;
    case allow_query:
      aclname = "allow-query";
      if (view != nullptr) aclp = &view->query_acl;
      break;
    case allow_query_on:
      aclname = "allow-query-on";
      if (view != nullptr) aclp = &view->query_on_acl;
      break;
    case allow_transfer:
      aclname = "allow-transfer";
      if (view != nullptr) aclp = &view->zone_transfer_acl;
      break;
    case allow_update:
      aclname = "allow-update";
      if (view != nullptr) aclp = &view->zone_update_acl;
      break;
    case allow_update_forwarding:
      aclname = "allow-update-forwarding";
      if (view != nullptr) aclp = &view->zone_forward_acl;
      break;
    default: UNREACHABLE();
  }

  const cfg_obj_t *aclobj = nullptr;
  if (zconfig != nullptr && cfg_map_get(cfg_tuple_get(zconfig, "options"), aclname, &aclobj) == QEL_R_SUCCESS) {
    aclp = nullptr;  // this zone's own list: nothing to share
  } else {
    if (aclp != nullptr && *aclp != nullptr) {
      setzacl(zone, *aclp);
      return QEL_R_SUCCESS;
    }
    const cfg_obj_t *maps[4];
    // Most specific source first, because the lookup takes the first hit. The array has room for
    // the three sources and the closing null, which must follow the last one present.
    int i = 0;
    if (vconfig != nullptr) maps[i++] = cfg_tuple_get(vconfig, "options");
    const cfg_obj_t *options = nullptr;
    if (config != nullptr && cfg_map_get(config, "options", &options) == QEL_R_SUCCESS) maps[i++] = options;
    if (ns_g_defaults != nullptr) maps[i++] = ns_g_defaults;
    maps[i] = nullptr;
    aclobj = nullptr;
    if (ns_config_get(maps, aclname, &aclobj) != QEL_R_SUCCESS || aclobj == nullptr) {
      clearzacl(zone);
      return QEL_R_SUCCESS;
    }
  }

  dns_acl_t *acl = nullptr;
  qel_result_t result = cfg_acl_fromconfig(aclobj, config, ns_g_lctx, actx, dns_zone_getmctx(zone), 0, &acl);
  if (result != QEL_R_SUCCESS) return result;
  setzacl(zone, acl);
  // The view gets its own reference. aclp is null here for a list the zone wrote itself; storing
  // that one would hand it to the view's other zones.
  if (aclp != nullptr) dns_acl_attach(acl, aclp);
  dns_acl_detach(&acl);
  return QEL_R_SUCCESS;
}

// ---- update policy ----

struct matchword {
  // Words are compared without regard to case, and two of them may share a type: "zonesub" and
  // "subdomain" do, and differ in where add_rule takes the name from.
  const char *word;
  unsigned int type;
};
constexpr matchword matchwords[] = {
    {"name", dns_ssumatchtype_name},
    {"subdomain", dns_ssumatchtype_subdomain},
    {"wildcard", dns_ssumatchtype_wildcard},
    {"self", dns_ssumatchtype_self},
    {"selfsub", dns_ssumatchtype_selfsub},
    {"selfwild", dns_ssumatchtype_selfwild},
    {"krb5-self", dns_ssumatchtype_selfkrb5},
    {"ms-self", dns_ssumatchtype_selfms},
    {"ms-subdomain", dns_ssumatchtype_subdomainms},
    {"krb5-subdomain", dns_ssumatchtype_subdomainkrb5},
    {"tcp-self", dns_ssumatchtype_tcpself},
    {"6to4-self", dns_ssumatchtype_6to4self},
    {"zonesub", dns_ssumatchtype_subdomain},  // with the zone's origin as the name
    {"external", dns_ssumatchtype_external},
};

// The name is made absolute against the root, so "host.example.com" and "host.example.com." give
// the same result. logobj supplies the position for the error message and may be another part of
// the rule than the name itself.
qel_result_t parse_rulename(const cfg_obj_t *obj, const cfg_obj_t *logobj, dns_name_t *name) {
  const char *text = cfg_obj_asstring(obj);
  qel_result_t result = dns_name_fromstring2(name, text, dns_rootname, 0, nullptr);
  if (result != QEL_R_SUCCESS) cfg_obj_log(logobj, ns_g_lctx, QEL_LOG_ERROR, msg_badname, text);
  return result;
}

// Turns one grant or deny statement into a rule at the end of the table. Rules are added in the
// order in which they are written. On failure nothing is added, and the temporary type array is
// released.
qel_result_t add_rule(dns_ssutable_t *table, const cfg_obj_t *stmt, dns_zone_t *zone) {
  const cfg_obj_t *mode = cfg_tuple_get(stmt, "mode");
  const cfg_obj_t *identity = cfg_tuple_get(stmt, "identity");
  const cfg_obj_t *matchtype = cfg_tuple_get(stmt, "matchtype");
  const cfg_obj_t *dname = cfg_tuple_get(stmt, "name");
  const cfg_obj_t *typelist = cfg_tuple_get(stmt, "types");

  const char *modeword = cfg_obj_asstring(mode);
  bool grant;
  if (strcasecmp(modeword, "grant") == 0)
    grant = true;
  else if (strcasecmp(modeword, "deny") == 0)
    grant = false;
  else
    UNREACHABLE();

  const char *matchtext = cfg_obj_asstring(matchtype);
  const matchword *mt = nullptr;
  for (const auto &m : matchwords)
    if (strcasecmp(matchtext, m.word) == 0) mt = &m;
  // The grammar must accept no match word that is missing from the table above. A word added to
  // the one and not to the other stops the server here.
  INSIST(mt != nullptr);
  bool zonesub = strcasecmp(matchtext, "zonesub") == 0;

  dns_fixedname_t fident, fname;
  dns_name_t *ident = dns_fixedname_initname(&fident);
  dns_name_t *name = dns_fixedname_initname(&fname);
  qel_result_t result = parse_rulename(identity, identity, ident);
  if (result != QEL_R_SUCCESS) return result;
  if (zonesub) {
    result = dns_name_copy(dns_zone_getorigin(zone), name, nullptr);
    if (result != QEL_R_SUCCESS) {
      cfg_obj_log(identity, ns_g_lctx, QEL_LOG_ERROR, msg_badorigin, qel_result_totext(result));
      return result;
    }
  } else {
    result = parse_rulename(dname, identity, name);
    if (result != QEL_R_SUCCESS) return result;
  }

  int n = ns_config_listcount(typelist);
  dns_rdatatype_t *types = nullptr;
  qel_mem_t *mctx = dns_zone_getmctx(zone);
  // A rule without types passes a count of zero and a null array, and then there is nothing to
  // free either.
  if (n > 0) {
    types = static_cast<dns_rdatatype_t *>(qel_mem_get(mctx, (std::size_t)n * sizeof(dns_rdatatype_t)));
    if (types == nullptr) return QEL_R_NOMEMORY;
  }
  int i = 0;
  for (const cfg_listelt_t *e = cfg_list_first(typelist); e != nullptr; e = cfg_list_next(e)) {
    const char *str = cfg_obj_asstring(cfg_listelt_value(e));
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%s", str);
    qel_textregion_t r{buf, (unsigned int)std::strlen(buf)};
    // The length test uses the original text, because buf may hold a shortened copy. A word of 63
    // characters is looked up; one of 64 is reported as unknown instead of being looked up without
    // its end.
    result = std::strlen(str) < sizeof(buf) ? dns_rdatatype_fromtext(&types[i++], &r) : DNS_R_UNKNOWN;
    if (result != QEL_R_SUCCESS) {
      cfg_obj_log(identity, ns_g_lctx, QEL_LOG_ERROR, msg_badtype, str);
      break;
    }
  }
  if (result == QEL_R_SUCCESS)
    result = dns_ssutable_addrule(table, grant, ident, mt->type, name, (unsigned int)n, types);
  if (types != nullptr) qel_mem_put(mctx, types, (std::size_t)n * sizeof(dns_rdatatype_t));
  return result;
}

// Without an update-policy the zone's table is cleared, which matters when a reload keeps the zone
// object and the option has been removed. Otherwise a new table is filled completely and only then
// given to the zone, so an error in a later rule leaves the previous policy in place.
qel_result_t configure_zone_ssutable(const cfg_obj_t *zoptions, dns_zone_t *zone, const char *zname) {
  const cfg_obj_t *updatepolicy = zoneonly(zoptions, "update-policy");
  if (updatepolicy == nullptr) {
    dns_zone_setssutable(zone, nullptr);
    return QEL_R_SUCCESS;
  }
  // The string "local" stands for one built-in rule; other policies are lists of rules. The type
  // check comes first because a list has no string value to compare.
  bool autoddns = cfg_obj_isstring(updatepolicy) && std::strcmp("local", cfg_obj_asstring(updatepolicy)) == 0;

  dns_ssutable_t *table = nullptr;
  qel_result_t result = dns_ssutable_create(dns_zone_getmctx(zone), &table);
  if (result != QEL_R_SUCCESS) return result;

  if (!autoddns) {
    for (const cfg_listelt_t *e = cfg_list_first(updatepolicy); e != nullptr && result == QEL_R_SUCCESS;
         e = cfg_list_next(e))
      result = add_rule(table, cfg_listelt_value(e), zone);
  }

  if (result == QEL_R_SUCCESS && autoddns) {
    if (ns_g_server == nullptr || ns_g_server->session_keyname == nullptr) {
      // The zone keeps an empty policy (no update is granted) and the load
      // goes on.
      ns_server_log(QEL_LOG_ERROR, msg_nosessionkey, zname);
    } else {
      // One grant: the holder of the session key may change records of any type for names in the
      // zone's tree.
      dns_rdatatype_t any = dns_rdatatype_any;
      result = dns_ssutable_addrule(table, true, ns_g_server->session_keyname, dns_ssumatchtype_subdomain,
                                    dns_zone_getorigin(zone), 1, &any);
    }
  }

  if (result == QEL_R_SUCCESS) dns_zone_setssutable(zone, table);
  // Drops the creator's reference on success and on failure alike. After a failure it was the last
  // one and the table goes away.
  dns_ssutable_detach(&table);
  return result;
}

// ---- static-stub zones ----

constexpr dns_ttl_t staticstub_ttl = 86400;

// One record and its wire bytes in one block of the zone's memory.
qel_result_t append_record(dns_zone_t *zone, dns_rdatalist_t *list, const unsigned char *data, unsigned int len) {
  qel_mem_t *mctx = dns_zone_getmctx(zone);
  // The bytes sit right behind the record structure, so an IPv4 address needs sizeof(dns_rdata_t)
  // + 4 and a single call frees both. The size is not stored separately: free_records computes it
  // again from the record's length, which must therefore equal len.
  auto *rdata = static_cast<dns_rdata_t *>(qel_mem_get(mctx, sizeof(dns_rdata_t) + len));
  if (rdata == nullptr) return QEL_R_NOMEMORY;
  auto *bytes = reinterpret_cast<unsigned char *>(rdata + 1);
  std::memcpy(bytes, data, len);
  dns_rdata_init(rdata);
  qel_region_t region{bytes, len};
  dns_rdata_fromregion(rdata, list->rdclass, list->type, &region);
  dns_rdatalist_append(list, rdata);
  return QEL_R_SUCCESS;
}

qel_result_t append_ns(dns_zone_t *zone, dns_rdatalist_t *ns, const dns_name_t *target) {
  qel_region_t r;
  // The region gives the target in wire form, which is all the data an NS record has.
  dns_name_toregion(target, &r);
  return append_record(zone, ns, r.base, r.length);
}

void free_records(dns_zone_t *zone, dns_rdatalist_t *list) {
  qel_mem_t *mctx = dns_zone_getmctx(zone);
  while (list->rdata.head != nullptr) {
    dns_rdata_t *rdata = list->rdata.head;
    // Unlinked before it is freed, since the list head would otherwise still point at released
    // memory when the loop tests it again.
    dns_rdatalist_unlink(list, rdata);
    qel_mem_put(mctx, rdata, sizeof(dns_rdata_t) + rdata->length);
  }
}

// Appends A and AAAA records for the addresses and, if there was at least one, an NS record. The
// lists may be half filled on an error; the caller frees them in either case.
qel_result_t configure_staticstub_serveraddrs(const cfg_obj_t *zconfig, dns_zone_t *zone, dns_rdatalist_t *nsl,
                                              dns_rdatalist_t *al, dns_rdatalist_t *aaaal) {
  for (const cfg_listelt_t *e = cfg_list_first(zconfig); e != nullptr; e = cfg_list_next(e)) {
    const qel_sockaddr_t *sa = cfg_obj_assockaddr(cfg_listelt_value(e));
    // Only the bare address ends up in a record, which has no field for a port. A configured port
    // would be lost silently, so it is refused; the IPv6 scope below is refused for the same
    // reason.
    if (qel_sockaddr_getport(sa) != 0) {
      cfg_obj_log(zconfig, ns_g_lctx, QEL_LOG_ERROR, msg_stubport);
      return QEL_R_FAILURE;
    }
    qel_result_t result;
    switch (qel_sockaddr_pf(sa)) {
      case PF_INET:
        result = append_record(zone, al, reinterpret_cast<const unsigned char *>(&sa->type.sin.sin_addr), 4);
        break;
      case PF_INET6:
        if (sa->type.sin6.sin6_scope_id != 0) {
          cfg_obj_log(zconfig, ns_g_lctx, QEL_LOG_ERROR, msg_stubscope);
          return QEL_R_FAILURE;
        }
        result = append_record(zone, aaaal, reinterpret_cast<const unsigned char *>(&sa->type.sin6.sin6_addr), 16);
        break;
      default: UNREACHABLE();
    }
    if (result != QEL_R_SUCCESS) return result;
  }
  // With an empty address list no NS record is added, so the caller's check for a missing NS still
  // catches a zone without any server.
  if (al->rdata.head == nullptr && aaaal->rdata.head == nullptr) return QEL_R_SUCCESS;
  // The zone's apex is its own name server.
  return append_ns(zone, nsl, dns_zone_getorigin(zone));
}

qel_result_t configure_staticstub_servernames(const cfg_obj_t *zconfig, dns_zone_t *zone, dns_rdatalist_t *nsl,
                                              const char *zname) {
  const dns_name_t *origin = dns_zone_getorigin(zone);
  for (const cfg_listelt_t *e = cfg_list_first(zconfig); e != nullptr; e = cfg_list_next(e)) {
    const char *str = cfg_obj_asstring(cfg_listelt_value(e));
    dns_fixedname_t fname;
    dns_name_t *name = dns_fixedname_initname(&fname);
    qel_result_t result = dns_name_fromstring2(name, str, dns_rootname, 0, nullptr);
    if (result != QEL_R_SUCCESS) {
      cfg_obj_log(zconfig, ns_g_lctx, QEL_LOG_ERROR, msg_stubbadname, str);
      return result;
    }
    // A server below the zone's own name could only be found through the zone itself, and nothing
    // here supplies an address for it. Servers inside the zone are therefore given by address, not
    // by name.
    if (dns_name_issubdomain(name, origin)) {
      cfg_obj_log(zconfig, ns_g_lctx, QEL_LOG_ERROR, msg_stubsubdomain, str, zname);
      return QEL_R_FAILURE;
    }
    result = append_ns(zone, nsl, name);
    if (result != QEL_R_SUCCESS) return result;
  }
  return QEL_R_SUCCESS;
}

// Builds the apex records of a static-stub zone straight in a new database, since such a zone has
// no file or master to load from. The records are gathered in three lists first, checked, and then
// written in one database version.
qel_result_t configure_staticstub(const cfg_obj_t *zconfig, dns_zone_t *zone, const char *zname,
                                  const char *dbtype) {
  const dns_name_t *origin = dns_zone_getorigin(zone);
  dns_rdataclass_t rdclass = dns_zone_getclass(zone);
  dns_db_t *db = nullptr;
  qel_result_t result =
      dns_db_create(dns_zone_getmctx(zone), dbtype, origin, dns_dbtype_stub, rdclass, 0, nullptr, &db);
  if (result != QEL_R_SUCCESS) return result;
  result = dns_zone_setdb(zone, db);
  if (result != QEL_R_SUCCESS) {
    dns_db_detach(&db);
    return result;
  }

  dns_rdatalist_t nsl, al, aaaal;
  dns_rdatalist_t *lists[] = {&nsl, &al, &aaaal};
  const dns_rdatatype_t types[] = {dns_rdatatype_ns, dns_rdatatype_a, dns_rdatatype_aaaa};
  // The lists are made valid before the options are read, because the cleanup at the end walks
  // through them on every later path, including an error in the first option.
  for (int i = 0; i < 3; i++) {
    dns_rdatalist_init(lists[i]);
    lists[i]->rdclass = rdclass;
    lists[i]->type = types[i];
    lists[i]->ttl = staticstub_ttl;
  }

  dns_dbversion_t *version = nullptr;
  dns_dbnode_t *apexnode = nullptr;
  const cfg_obj_t *obj = zoneonly(zconfig, "server-addresses");
  if (obj != nullptr) result = configure_staticstub_serveraddrs(obj, zone, &nsl, &al, &aaaal);
  if (result == QEL_R_SUCCESS && (obj = zoneonly(zconfig, "server-names")) != nullptr)
    result = configure_staticstub_servernames(obj, zone, &nsl, zname);
  // Reached with success when neither option is present or both are empty. Without an NS record
  // there would be nowhere to send queries, so the zone is refused.
  if (result == QEL_R_SUCCESS && nsl.rdata.head == nullptr) {
    ns_server_log(QEL_LOG_ERROR, msg_noNS, zname);
    result = QEL_R_FAILURE;
  }
  // The version is opened after the options have been accepted, so a configuration error leaves no
  // version to close.
  if (result == QEL_R_SUCCESS) result = dns_db_newversion(db, &version);
  if (result == QEL_R_SUCCESS) result = dns_db_findnode(db, origin, false, &apexnode);
  for (int i = 0; i < 3 && result == QEL_R_SUCCESS; i++) {
    // The NS list, at index 0, is known to be filled by now. The two address lists may be empty,
    // for instance with server-names alone, and an empty set is not added.
    if (i > 0 && lists[i]->rdata.head == nullptr) continue;
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    RUNTIME_CHECK(dns_rdatalist_tordataset(lists[i], &rdataset) == QEL_R_SUCCESS);
    result = dns_db_addrdataset(db, apexnode, version, 0, &rdataset, 0, nullptr);
    // The rdataset is only a view of the list, so it is let go before the list's records are freed
    // below.
    dns_rdataset_disassociate(&rdataset);
  }

  // Node and version must be returned while db is still held, so its detach comes after them. The
  // zone keeps the database through dns_zone_setdb.
  if (apexnode != nullptr) dns_db_detachnode(db, &apexnode);
  if (version != nullptr) dns_db_closeversion(db, &version, true);
  dns_db_detach(&db);
  for (dns_rdatalist_t *l : lists) free_records(zone, l);
  return result;
}

// ---- the zone statement ----

// Counts the words, allocates the vector once, then ends each word in place.
// A loop rather than one call per word: a text of many words cannot run the
// stack out.
qel_result_t strtoargvsub(qel_mem_t *mctx, char *s, unsigned int *argcp, char ***argvp) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  unsigned int n = 0;
  // Counts words and skips runs of blanks, so "  rbt  64 " gives 2. The test after the blanks
  // keeps trailing ones from counting as another word.
  for (char *p = s; *p != '\0';) {
    while (blank(*p)) p++;
    if (*p == '\0') break;
    n++;
    while (*p != '\0' && !blank(*p)) p++;
  }
  *argcp = n;
  *argvp = nullptr;
  // An empty or blank text is a success with a count of zero and a null vector. Callers that need
  // a word must check the count themselves.
  if (n == 0) return QEL_R_SUCCESS;
  auto **argv = static_cast<char **>(qel_mem_allocate(mctx, n * sizeof(char *)));
  if (argv == nullptr) return QEL_R_NOMEMORY;
  unsigned int i = 0;
  // This pass must split exactly as the counting pass did, because n is the size of the vector.
  // The text itself is cut up and the entries point into it, so it has to outlive the vector;
  // freeing the vector does not free the words.
  for (char *p = s; i < n;) {
    while (blank(*p)) p++;
    argv[i++] = p;
    while (*p != '\0' && !blank(*p)) p++;
    // The last word may already end at the text's own terminator. Then nothing is written and p
    // does not step beyond the end.
    if (*p != '\0') *p++ = '\0';
  }
  *argvp = argv;
  return QEL_R_SUCCESS;
}

// The two check bits of a warn/fail/ignore word.
void set_checkmode(dns_zone_t *zone, const char *mode, unsigned int warnbit, unsigned int failbit) {
  // "warn" gives 1 and 0, "fail" 1 and 1, "ignore" 0 and 0 for the warn and fail bits. Both bits
  // are written in every case, so a mode left from an earlier configuration is fully replaced.
  bool warn, fail;
  if (strcasecmp(mode, "warn") == 0) {
    warn = true;
    fail = false;
  } else if (strcasecmp(mode, "fail") == 0) {
    warn = fail = true;
  } else if (strcasecmp(mode, "ignore") == 0) {
    warn = fail = false;
  } else {
    UNREACHABLE();
  }
  dns_zone_setoption(zone, warnbit, warn);
  dns_zone_setoption(zone, failbit, fail);
}

// The CNAME checks: warn = warn bit, fail = neither, ignore = both.
void set_cnamemode(dns_zone_t *zone, const char *mode, unsigned int warnbit, unsigned int ignorebit) {
  bool warn, ignore;
  if (strcasecmp(mode, "warn") == 0) {
    warn = true;
    ignore = false;
  } else if (strcasecmp(mode, "fail") == 0) {
    warn = ignore = false;
  } else if (strcasecmp(mode, "ignore") == 0) {
    warn = ignore = true;
  } else {
    UNREACHABLE();
  }
  dns_zone_setoption(zone, warnbit, warn);
  dns_zone_setoption(zone, ignorebit, ignore);
}

void set_boolopt(dns_zone_t *zone, const cfg_obj_t **maps, const char *name, unsigned int bit) {
  dns_zone_setoption(zone, bit, cfg_obj_asboolean(ns_config_required(maps, name)));
}

// Only master and slave zones have a word for this lookup; a call for another type stops the
// server. The defaults must supply a value, which is why the result is asserted and callers may
// use *objp unchecked.
qel_result_t checknames(dns_zonetype_t ztype, const cfg_obj_t **maps, const cfg_obj_t **objp) {
  const char *which;
  switch (ztype) {
    case dns_zone_master: which = "master"; break;
    case dns_zone_slave: which = "slave"; break;
    default: UNREACHABLE();
  }
  qel_result_t result = ns_checknames_get(maps, which, objp);
  INSIST(result == QEL_R_SUCCESS && *objp != nullptr);
  return result;
}

// "max-journal-size": unlimited is the largest signed 32-bit size.
qel_result_t journalsize(const cfg_obj_t **maps, std::int32_t *sizep) {
  const cfg_obj_t *obj = ns_config_required(maps, "max-journal-size");
  if (cfg_obj_isstring(obj)) {
    *sizep = INT32_MAX;
    return QEL_R_SUCCESS;
  }
  std::uint64_t value = cfg_obj_asuint64(obj);
  // The size is kept in a signed 32-bit field. 2147483647 is accepted and 2147483648 is an error,
  // where a plain cast would have made it negative.
  if (value > (std::uint64_t)INT32_MAX) {
    cfg_obj_log(obj, ns_g_lctx, QEL_LOG_ERROR, msg_journaltoolarge, (unsigned long long)value);
    return QEL_R_RANGE;
  }
  *sizep = (std::int32_t)value;
  return QEL_R_SUCCESS;
}

// A boolean, or one of the words in order (numbered from `first`).
unsigned int boolorword(const cfg_obj_t *obj, const char *const *words, unsigned int first) {
  // Booleans take 0 and 1, so callers pass 2 as first to keep the words clear of them. The order
  // of a words array therefore fixes the numbers the zone receives, and the array must end in
  // null.
  if (cfg_obj_isboolean(obj)) return cfg_obj_asboolean(obj) ? 1 : 0;
  const char *s = cfg_obj_asstring(obj);
  for (unsigned int i = 0; words[i] != nullptr; i++)
    if (strcasecmp(s, words[i]) == 0) return first + i;
  UNREACHABLE();
}

// Addresses (and keys) of "also-notify" or "masters" handed to the zone.
using setaddrsfunc_t = qel_result_t (*)(dns_zone_t *, const qel_sockaddr_t *, dns_name_t **, std::uint32_t);
// Resolves a list that may refer to other parts of the configuration into parallel arrays of
// addresses and keys, passes them to the setter and releases them, whether or not the setter
// succeeded. countp is optional; it receives the number of resolved addresses and is not written
// when resolving fails.
qel_result_t set_addresslist(const cfg_obj_t *config, const cfg_obj_t *list, dns_zone_t *zone,
                             setaddrsfunc_t setaddrs, std::uint32_t *countp) {
  qel_mem_t *mctx = dns_zone_getmctx(zone);
  qel_sockaddr_t *addrs = nullptr;
  dns_name_t **keys = nullptr;
  std::uint32_t count = 0;
  qel_result_t result = ns_config_getipandkeylist(config, list, mctx, &addrs, &keys, &count);
  if (result != QEL_R_SUCCESS) return result;
  result = setaddrs(zone, addrs, keys, count);
  if (count > 0) ns_config_putipandkeylist(mctx, &addrs, &keys, count);
  if (countp != nullptr) *countp = count;
  return result;
}

void reserve_dispatch(const qel_sockaddr_t *addr) {
  if (ns_g_server != nullptr) ns_add_reserved_dispatch(ns_g_server, addr);
}

}  // namespace

// The caller later frees *argvp alone, and frees s separately and not before it is done with the
// words.
qel_result_t strtoargv(qel_mem_t *mctx, char *s, unsigned int *argcp, char ***argvp) {
  REQUIRE(mctx != nullptr && s != nullptr && argcp != nullptr && argvp != nullptr);
  return strtoargvsub(mctx, s, argcp, argvp);
}

dns_zonetype_t zonetype_fromconfig(const cfg_obj_t *zoptions) {
  const cfg_obj_t *obj = nullptr;
  qel_result_t result = cfg_map_get(zoptions, "type", &obj);
  INSIST(result == QEL_R_SUCCESS && obj != nullptr);
  int type = ns_config_getzonetype(obj);
  // The conversion yields an int, and only the five types listed may leave here as a zone type.
  // Another value is a mismatch between grammar and code, not a user error, and stops the server.
  switch (type) {
    case dns_zone_master:
    case dns_zone_slave:
    case dns_zone_stub:
    case dns_zone_staticstub:
    case dns_zone_redirect: return (dns_zonetype_t)type;
    default: UNREACHABLE();
  }
}

namespace {

// One zone statement applied to a zone (and, for an inline-signed pair, to
// its raw zone). The constructor works out where inherited options are
// looked up; each step sets one group of the zone's settings, in order, and
// the first that fails ends the configuration.
class zone_configure {
 public:
  // zone is the zone that answers queries; raw is its unsigned partner, or null when the zone is
  // not inline-signed. Nothing here is copied or owned: the configuration objects and both zones
  // must outlive the object, which lives for one call of ns_zone_configure.
  zone_configure(const cfg_obj_t *config, const cfg_obj_t *vconfig, const cfg_obj_t *zconfig, cfg_aclconfctx_t *ac,
                 dns_zone_t *zone, dns_zone_t *raw);

  [[nodiscard]] qel_result_t run();

 private:
  qel_result_t configure_class();
  qel_result_t configure_type();
  qel_result_t configure_database();
  qel_result_t configure_file();
  qel_result_t configure_journal();
  qel_result_t configure_acls();
  qel_result_t configure_dialup();
  qel_result_t configure_statistics();
  qel_result_t configure_outgoing();
  qel_result_t configure_updates();
  qel_result_t configure_signing();
  qel_result_t configure_forwarding();
  qel_result_t configure_checks();
  qel_result_t configure_incoming();
  qel_result_t configure_static_stub();

  const cfg_obj_t *config_, *vconfig_, *zconfig_;
  cfg_aclconfctx_t *ac_;
  dns_zone_t *zone_, *raw_;
  // The zone whose data is loaded, transferred and updated: the raw zone of
  // an inline pair, else the zone itself.
  dns_zone_t *target_;
  const char *zname_;
  const cfg_obj_t *zoptions_;
  qel_mem_t *mctx_;
  // Most specific first: the zone, its view, the options, the defaults.
  const cfg_obj_t *maps_[5];
  // Set by configure_type and read by most later steps to decide whether they apply, so that step
  // has to run before them.
  dns_zonetype_t ztype_ = dns_zone_none;
  // Null when the zone names no database. configure_file reads it to decide whether a master may
  // do without a file, so configure_database must have run first.
  const cfg_obj_t *database_ = nullptr;
};

zone_configure::zone_configure(const cfg_obj_t *config, const cfg_obj_t *vconfig, const cfg_obj_t *zconfig,
                               cfg_aclconfctx_t *ac, dns_zone_t *zone, dns_zone_t *raw)
    : config_(config), vconfig_(vconfig), zconfig_(zconfig), ac_(ac), zone_(zone), raw_(raw),
      target_(raw != nullptr ? raw : zone), zname_(cfg_obj_asstring(cfg_tuple_get(zconfig, "name"))),
      zoptions_(cfg_tuple_get(zconfig, "options")), mctx_(dns_zone_getmctx(zone)) {
  const cfg_obj_t *options = nullptr;
  int i = 0;
  maps_[i++] = zoptions_;
  if (vconfig != nullptr) maps_[i++] = cfg_tuple_get(vconfig, "options");
  if (config != nullptr && cfg_map_get(config, "options", &options) == QEL_R_SUCCESS) maps_[i++] = options;
  // The view and the global options may be missing, so entries move up and no gap is left. At most
  // four sources and the closing null fill the five places.
  maps_[i++] = ns_g_defaults;
  maps_[i] = nullptr;
}

qel_result_t zone_configure::run() {
  using step = qel_result_t (zone_configure::*)();
  static constexpr step steps[] = {
      &zone_configure::configure_class,
      &zone_configure::configure_type,
      &zone_configure::configure_database,
      &zone_configure::configure_file,
      &zone_configure::configure_journal,
      &zone_configure::configure_acls,
      &zone_configure::configure_dialup,
      &zone_configure::configure_statistics,
      &zone_configure::configure_outgoing,
      &zone_configure::configure_updates,
      &zone_configure::configure_signing,
      &zone_configure::configure_forwarding,
      &zone_configure::configure_checks,
      &zone_configure::configure_incoming,
      &zone_configure::configure_static_stub,
  };
  // Settings made before a failing step stay in the zone; there is no rollback. A caller that gets
  // an error has a partly configured zone.
  return ns_runsteps(this, steps);
}

qel_result_t zone_configure::configure_class() {
  // The class falls back from the zone to the view and then to IN, so a zone without a class in a
  // CH view becomes CH. Both halves of an inline pair must agree, hence the second call.
  dns_rdataclass_t vclass = dns_rdataclass_in, zclass;
  qel_result_t result;
  if (vconfig_ != nullptr) {
    result = ns_config_getclass(cfg_tuple_get(vconfig_, "class"), dns_rdataclass_in, &vclass);
    if (result != QEL_R_SUCCESS) return result;
  }
  result = ns_config_getclass(cfg_tuple_get(zconfig_, "class"), vclass, &zclass);
  if (result != QEL_R_SUCCESS) return result;
  dns_zone_setclass(zone_, zclass);
  if (raw_ != nullptr) dns_zone_setclass(raw_, zclass);
  return QEL_R_SUCCESS;
}

// The served zone of an inline pair is a master of its own signed copy.
qel_result_t zone_configure::configure_type() {
  // ztype_ keeps the type from the statement even for an inline pair. An inline-signed slave
  // therefore runs the slave steps on its raw zone although the served zone is a master.
  ztype_ = zonetype_fromconfig(zoptions_);
  if (raw_ != nullptr) {
    dns_zone_settype(raw_, ztype_);
    dns_zone_settype(zone_, dns_zone_master);
  } else {
    dns_zone_settype(zone_, ztype_);
  }
  return QEL_R_SUCCESS;
}

// The database words: the driver and its arguments.
qel_result_t zone_configure::configure_database() {
  database_ = zoneonly(zoptions_, "database");
  char *cpval = nullptr;
  char **dbargv = nullptr;
  unsigned int dbargc = 0;
  // A writable array, since the vector takes plain char pointers and a string literal could not be
  // used for one.
  char rbt[] = "rbt";
  char *rbtargv[] = {rbt};
  qel_result_t result;
  if (database_ != nullptr) {
    cpval = qel_mem_strdup(mctx_, cfg_obj_asstring(database_));
    if (cpval == nullptr) return QEL_R_NOMEMORY;
    // The text is split in place, so this works on a private copy; the string owned by the
    // configuration must stay whole.
    result = strtoargv(mctx_, cpval, &dbargc, &dbargv);
    if (result != QEL_R_SUCCESS) {
      qel_mem_free(mctx_, cpval);
      return result;
    }
    if (dbargc == 0) {
      // A text of blanks would leave the zone without a driver.
      cfg_obj_log(database_, ns_g_lctx, QEL_LOG_ERROR, msg_nodriver, zname_);
      qel_mem_free(mctx_, cpval);
      return QEL_R_FAILURE;
    }
  } else {
    dbargc = 1;
    dbargv = rbtargv;
  }
  result = dns_zone_setdbtype(zone_, dbargc, dbargv);
  // The default vector lives on the stack and must not go to the allocator. The vector is freed
  // before the text its entries point into.
  if (dbargv != rbtargv) qel_mem_free(mctx_, dbargv);
  if (cpval != nullptr) qel_mem_free(mctx_, cpval);
  return result;
}

// The file and its format: the served zone of an inline pair reads its own
// signed copy.
qel_result_t zone_configure::configure_file() {
  const cfg_obj_t *fileobj = zoneonly(zoptions_, "file");
  const char *filename = fileobj != nullptr ? cfg_obj_asstring(fileobj) : nullptr;
  // A master without a file has nothing to load unless a database driver supplies the data. Other
  // types may go without one, and then a null name is passed on.
  if (ztype_ == dns_zone_master && database_ == nullptr && filename == nullptr) {
    ns_server_log(QEL_LOG_ERROR, msg_nofile, zname_);
    return QEL_R_FAILURE;
  }

  // Slaves default to the raw format and the rest to text. A masterfile-format found at any level
  // replaces this default.
  dns_masterformat_t masterformat = ztype_ == dns_zone_slave ? dns_masterformat_raw : dns_masterformat_text;
  const cfg_obj_t *obj = nullptr;
  if (ns_config_get(maps_, "masterfile-format", &obj) == QEL_R_SUCCESS && obj != nullptr)
    masterformat = strcasecmp(cfg_obj_asstring(obj), "raw") == 0 ? dns_masterformat_raw : dns_masterformat_text;

  qel_result_t result;
  if (raw_ != nullptr && filename != nullptr) {
    result = dns_zone_setfile2(raw_, filename, masterformat);
    if (result != QEL_R_SUCCESS) return result;
    // Seven characters for ".signed" and one for the terminator: "example.db" has 10, so 18 bytes
    // hold "example.db.signed" and its zero.
    std::size_t len = std::strlen(filename) + 8;
    auto *signedname = static_cast<char *>(qel_mem_allocate(mctx_, len));
    if (signedname == nullptr) return QEL_R_NOMEMORY;
    std::snprintf(signedname, len, "%s.signed", filename);
    // The signed copy is written by the server itself and is in raw format, whatever format was
    // configured for the user's file.
    result = dns_zone_setfile2(zone_, signedname, dns_masterformat_raw);
    qel_mem_free(mctx_, signedname);
    return result;
  }
  return dns_zone_setfile2(zone_, filename, masterformat);
}

qel_result_t zone_configure::configure_journal() {
  // The journal records changes to the zone's source data, so for an inline pair the configured
  // name goes to the raw zone.
  if (const cfg_obj_t *obj = zoneonly(zoptions_, "journal"); obj != nullptr)
    return dns_zone_setjournal(target_, cfg_obj_asstring(obj));
  return QEL_R_SUCCESS;
}

// The access lists of every zone.
qel_result_t zone_configure::configure_acls() {
  qel_result_t result;
  // allow-notify says who may announce a new version, which concerns the half that transfers data
  // in. The query lists below go to the served zone, since that is the one that answers.
  if (ztype_ == dns_zone_slave) {
    result = configure_zone_acl(zconfig_, vconfig_, config_, allow_notify, ac_, target_, dns_zone_setnotifyacl,
                                dns_zone_clearnotifyacl);
    if (result != QEL_R_SUCCESS) return result;
  }
  result = configure_zone_acl(zconfig_, vconfig_, config_, allow_query, ac_, zone_, dns_zone_setqueryacl,
                              dns_zone_clearqueryacl);
  if (result != QEL_R_SUCCESS) return result;
  return configure_zone_acl(zconfig_, vconfig_, config_, allow_query_on, ac_, zone_, dns_zone_setqueryonacl,
                            dns_zone_clearqueryonacl);
}

qel_result_t zone_configure::configure_dialup() {
  static const char *const words[] = {"notify", "notify-passive", "refresh", "passive", nullptr};
  // Gives no=0, yes=1, notify=2, notify-passive=3, refresh=4 and passive=5.
  unsigned int dialup = boolorword(ns_config_required(maps_, "dialup"), words, 2);
  if (raw_ != nullptr) dns_zone_setdialup(raw_, dialup);
  dns_zone_setdialup(zone_, dialup);
  return QEL_R_SUCCESS;
}

qel_result_t zone_configure::configure_statistics() {
  const cfg_obj_t *obj = ns_config_required(maps_, "zone-statistics");
  unsigned int level;
  if (cfg_obj_isboolean(obj)) {
    // A boolean maps to 2 or 1; the words "full" and "terse" give the same two levels, and other
    // words give 0. Level 2 is the one for which ns_zone_setquerystats creates counters.
    level = cfg_obj_asboolean(obj) ? 2 : 1;
  } else {
    const char *s = cfg_obj_asstring(obj);
    level = strcasecmp(s, "full") == 0 ? 2 : strcasecmp(s, "terse") == 0 ? 1 : 0;
  }
  return ns_zone_setquerystats(zone_, mctx_, level);
}

// Notify and outgoing transfers of master and slave zones; redirect zones
// send no NOTIFY but keep a journal size.
qel_result_t zone_configure::configure_outgoing() {
  qel_result_t result;
  const cfg_obj_t *obj;
  if (ztype_ == dns_zone_master || ztype_ == dns_zone_slave) {
    static const char *const notifywords[] = {"explicit", "master-only", nullptr};
    unsigned int notifytype = boolorword(ns_config_required(maps_, "notify"), notifywords, 2);
    // The raw half stays silent. Its data is not what other servers are given, and the served half
    // announces the signed version.
    if (raw_ != nullptr) dns_zone_setnotifytype(raw_, 0);
    dns_zone_setnotifytype(zone_, notifytype);

    obj = nullptr;
    if (ns_config_get(maps_, "also-notify", &obj) == QEL_R_SUCCESS && obj != nullptr) {
      result = set_addresslist(config_, obj, zone_, dns_zone_setalsonotifywithkeys, nullptr);
    } else {
      // Clears the list when the option is absent at all levels, so targets from an earlier
      // configuration do not live on in a reused zone.
      result = dns_zone_setalsonotify(zone_, nullptr, 0);
    }
    if (result != QEL_R_SUCCESS) return result;

    const qel_sockaddr_t *sa = cfg_obj_assockaddr(ns_config_required(maps_, "notify-source"));
    dns_zone_setnotifysrc4(zone_, sa);
    // The address used for sending is also reported to the server, which keeps such addresses in a
    // list of reserved dispatches. The same is done for the v6 address and for the transfer
    // sources.
    reserve_dispatch(sa);
    sa = cfg_obj_assockaddr(ns_config_required(maps_, "notify-source-v6"));
    dns_zone_setnotifysrc6(zone_, sa);
    reserve_dispatch(sa);

    set_boolopt(zone_, maps_, "notify-to-soa", DNS_ZONEOPT_NOTIFYTOSOA);

    // The zone asks whether a peer address is this server itself.
    dns_zone_setisself(zone_, ns_client_isself, nullptr);

    result = configure_zone_acl(zconfig_, vconfig_, config_, allow_transfer, ac_, zone_, dns_zone_setxfracl,
                                dns_zone_clearxfracl);
    if (result != QEL_R_SUCCESS) return result;

    // Configured in minutes and kept in seconds, so 120 becomes 7200.
    dns_zone_setmaxxfrout(zone_, cfg_obj_asuint32(ns_config_required(maps_, "max-transfer-time-out")) * 60);
    dns_zone_setidleout(zone_, cfg_obj_asuint32(ns_config_required(maps_, "max-transfer-idle-out")) * 60);

    std::int32_t jsize;
    result = journalsize(maps_, &jsize);
    if (result != QEL_R_SUCCESS) return result;
    if (raw_ != nullptr) dns_zone_setjournalsize(raw_, jsize);
    dns_zone_setjournalsize(zone_, jsize);

    obj = ns_config_required(maps_, "ixfr-from-differences");
    bool ixfrdiff;
    if (cfg_obj_isboolean(obj)) {
      ixfrdiff = cfg_obj_asboolean(obj);
    } else {
      const char *s = cfg_obj_asstring(obj);
      // The words switch the option on for one type of zone, so "master" has no effect on a slave
      // and the reverse.
      ixfrdiff = (strcasecmp(s, "master") == 0 && ztype_ == dns_zone_master) ||
                 (strcasecmp(s, "slave") == 0 && ztype_ == dns_zone_slave);
    }
    if (raw_ != nullptr) {
      // Both halves of a pair compute differences whatever was configured: the raw zone's changes
      // have to reach the signed copy as differences rather than as a whole new zone.
      dns_zone_setoption(raw_, DNS_ZONEOPT_IXFRFROMDIFFS, true);
      dns_zone_setoption(zone_, DNS_ZONEOPT_IXFRFROMDIFFS, true);
    } else {
      dns_zone_setoption(zone_, DNS_ZONEOPT_IXFRFROMDIFFS, ixfrdiff);
    }

    dns_zone_setrequestixfr(zone_, cfg_obj_asboolean(ns_config_required(maps_, "request-ixfr")));

    obj = nullptr;
    (void)checknames(ztype_, maps_, &obj);
    // Names are checked where the data enters. The served half of a pair takes its content from
    // the raw zone, so its two bits are cleared and a bad name is not reported twice.
    set_checkmode(target_, cfg_obj_asstring(obj), DNS_ZONEOPT_CHECKNAMES, DNS_ZONEOPT_CHECKNAMESFAIL);
    if (raw_ != nullptr) {
      dns_zone_setoption(zone_, DNS_ZONEOPT_CHECKNAMES, false);
      dns_zone_setoption(zone_, DNS_ZONEOPT_CHECKNAMESFAIL, false);
    }

    dns_zone_setnotifydelay(zone_, cfg_obj_asuint32(ns_config_required(maps_, "notify-delay")));

    set_boolopt(zone_, maps_, "check-sibling", DNS_ZONEOPT_CHECKSIBLING);
    dns_zone_setoption(zone_, DNS_ZONEOPT_CHECKSPF,
                       strcasecmp(cfg_obj_asstring(ns_config_required(maps_, "check-spf")), "warn") == 0);
    dns_zone_setzeronosoattl(zone_, cfg_obj_asboolean(ns_config_required(maps_, "zero-no-soa-ttl")));
    set_boolopt(zone_, maps_, "nsec3-test-zone", DNS_ZONEOPT_NSEC3TESTZONE);
  } else if (ztype_ == dns_zone_redirect) {
    // Notification is switched off explicitly instead of being left alone, because the general
    // branch above does not run for this type.
    dns_zone_setnotifytype(zone_, 0);
    std::int32_t jsize;
    result = journalsize(maps_, &jsize);
    if (result != QEL_R_SUCCESS) return result;
    dns_zone_setjournalsize(zone_, jsize);
  }
  return QEL_R_SUCCESS;
}

// Updates of master zones.
qel_result_t zone_configure::configure_updates() {
  if (ztype_ != dns_zone_master) return QEL_R_SUCCESS;
  // Updates enter an inline pair through the raw zone, so both the access list and the update
  // policy belong to the target.
  qel_result_t result = configure_zone_acl(zconfig_, vconfig_, config_, allow_update, ac_, target_,
                                           dns_zone_setupdateacl, dns_zone_clearupdateacl);
  if (result != QEL_R_SUCCESS) return result;
  // Read back from the zone rather than from the configuration, so an inherited list is judged as
  // well. The result is a warning; configuration goes on.
  dns_acl_t *updateacl = dns_zone_getupdateacl(target_);
  if (updateacl != nullptr && dns_acl_isinsecure(updateacl))
    qel_log_write(ns_g_lctx, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_SERVER, QEL_LOG_WARNING, msg_insecureupdate,
                  zname_);
  return configure_zone_ssutable(zoptions_, target_, zname_);
}

// Signing of the served zone.
qel_result_t zone_configure::configure_signing() {
  // Signing applies to masters and to the served half of a pair, so a slave with inline signing
  // gets these settings too.
  if (ztype_ != dns_zone_master && raw_ == nullptr) return QEL_R_SUCCESS;
  const cfg_obj_t *obj = ns_config_required(maps_, "sig-validity-interval");
  // Given in days and kept in seconds: 30 becomes 2592000.
  std::uint32_t validity = cfg_obj_asuint32(cfg_tuple_get(obj, "validity")) * 86400;
  dns_zone_setsigvalidityinterval(zone_, validity);
  const cfg_obj_t *resignobj = cfg_tuple_get(obj, "re-sign");
  std::uint32_t resign;
  if (cfg_obj_isvoid(resignobj) || resignobj == nullptr) {
    // Without a value of its own, re-signing starts a quarter of the validity before expiry:
    // 2592000 gives 648000 seconds, or 7.5 days.
    resign = validity / 4;
  } else {
    resign = cfg_obj_asuint32(resignobj);
    // The unit depends on the validity. Above seven days the number counts days, otherwise hours:
    // 5 means 432000 seconds with a validity of 30 days, but 18000 with one of exactly 7.
    resign *= validity > 7 * 86400 ? 86400 : 3600;
  }
  dns_zone_setsigresigninginterval(zone_, resign);

  obj = nullptr;
  if (ns_config_get(maps_, "key-directory", &obj) == QEL_R_SUCCESS && obj != nullptr) {
    qel_result_t result = dns_zone_setkeydirectory(zone_, cfg_obj_asstring(obj));
    if (result != QEL_R_SUCCESS) return result;
  }

  dns_zone_setsignatures(zone_, cfg_obj_asuint32(ns_config_required(maps_, "sig-signing-signatures")));
  dns_zone_setnodes(zone_, cfg_obj_asuint32(ns_config_required(maps_, "sig-signing-nodes")));
  dns_zone_setprivatetype(zone_, cfg_obj_asuint32(ns_config_required(maps_, "sig-signing-type")));

  set_boolopt(zone_, maps_, "update-check-ksk", DNS_ZONEOPT_UPDATECHECKKSK);
  set_boolopt(zone_, maps_, "dnssec-dnskey-kskonly", DNS_ZONEOPT_DNSKEYKSKONLY);

  dns_zone_setrefreshkeyinterval(zone_, cfg_obj_asuint32(ns_config_required(maps_, "dnssec-loadkeys-interval")));

  if ((obj = zoneonly(zoptions_, "auto-dnssec")) != nullptr) {
    const char *arg = cfg_obj_asstring(obj);
    bool allow = false, maintain = false;
    // "maintain" includes "allow", and other words clear both bits. These are the bits that
    // ns_server_rekey tests before it signs or loads keys. Without the option neither bit is
    // touched.
    if (strcasecmp(arg, "allow") == 0) {
      allow = true;
    } else if (strcasecmp(arg, "maintain") == 0) {
      allow = maintain = true;
    }
    dns_zone_setkeyopt(zone_, DNS_ZONEKEY_ALLOW, allow);
    dns_zone_setkeyopt(zone_, DNS_ZONEKEY_MAINTAIN, maintain);
  }
  return QEL_R_SUCCESS;
}

// Forwarded updates of slave zones.
qel_result_t zone_configure::configure_forwarding() {
  if (ztype_ != dns_zone_slave) return QEL_R_SUCCESS;
  // The list goes to the half that deals with the masters, because forwarded updates are sent on
  // to them and not applied here.
  return configure_zone_acl(zconfig_, vconfig_, config_, allow_update_forwarding, ac_, target_,
                            dns_zone_setforwardacl, dns_zone_clearforwardacl);
}

// Content checks of master zones.
qel_result_t zone_configure::configure_checks() {
  if (ztype_ != dns_zone_master) return QEL_R_SUCCESS;
  const cfg_obj_t *obj = nullptr;
  bool checkwildcard = false;
  if (ns_config_get(maps_, "check-wildcard", &obj) == QEL_R_SUCCESS && obj != nullptr)
    checkwildcard = cfg_obj_asboolean(obj);
  // These checks look at the data as it is loaded, so they go to the raw zone of a pair. The key
  // option and the serial method further down concern signing and updating the served copy and go
  // to zone_.
  dns_zone_setoption(target_, DNS_ZONEOPT_CHECKWILDCARD, checkwildcard);
  set_checkmode(target_, cfg_obj_asstring(ns_config_required(maps_, "check-dup-records")),
                DNS_ZONEOPT_CHECKDUPRECORDS,
                DNS_ZONEOPT_CHECKDUPRECORDSFAIL);
  set_checkmode(target_, cfg_obj_asstring(ns_config_required(maps_, "check-mx")), DNS_ZONEOPT_CHECKMX,
                DNS_ZONEOPT_CHECKMXFAIL);
  set_boolopt(target_, maps_, "check-integrity", DNS_ZONEOPT_CHECKINTEGRITY);
  set_cnamemode(target_, cfg_obj_asstring(ns_config_required(maps_, "check-mx-cname")), DNS_ZONEOPT_WARNMXCNAME,
                DNS_ZONEOPT_IGNOREMXCNAME);
  set_cnamemode(target_, cfg_obj_asstring(ns_config_required(maps_, "check-srv-cname")),
                DNS_ZONEOPT_WARNSRVCNAME,
                DNS_ZONEOPT_IGNORESRVCNAME);
  set_boolopt(target_, maps_, "dnssec-secure-to-insecure", DNS_ZONEOPT_SECURETOINSECURE);

  if ((obj = zoneonly(zoptions_, "dnssec-update-mode")) != nullptr &&
      strcasecmp(cfg_obj_asstring(obj), "no-resign") == 0)
    dns_zone_setkeyopt(zone_, DNS_ZONEKEY_NORESIGN, true);

  dns_zone_setserialupdatemethod(
      zone_, strcasecmp(cfg_obj_asstring(ns_config_required(maps_, "serial-update-method")),
                        "unixtime") == 0 ? 1 : 0);
  return QEL_R_SUCCESS;
}

// Incoming transfers.
qel_result_t zone_configure::configure_incoming() {
  // The types that fetch their data from other servers. Everything below but the view lookup works
  // on the target, since the served half of a pair transfers nothing in.
  if (ztype_ != dns_zone_slave && ztype_ != dns_zone_stub && ztype_ != dns_zone_redirect) return QEL_R_SUCCESS;
  qel_result_t result;
  std::uint32_t count = 0;
  const cfg_obj_t *obj;
  if ((obj = zoneonly(zoptions_, "masters")) != nullptr)
    result = set_addresslist(config_, obj, target_, dns_zone_setmasterswithkeys, &count);
  else
    result = dns_zone_setmasters(target_, nullptr, 0);
  if (result != QEL_R_SUCCESS) return result;

  bool multi = false;
  // With fewer than two masters there is nothing to compare between them, so the option is off
  // whatever the configuration says. count stays 0 when the zone has no masters statement.
  if (count > 1) multi = cfg_obj_asboolean(ns_config_required(maps_, "multi-master"));
  dns_zone_setoption(target_, DNS_ZONEOPT_MULTIMASTER, multi);

  dns_zone_setmaxxfrin(target_, cfg_obj_asuint32(ns_config_required(maps_, "max-transfer-time-in")) * 60);
  dns_zone_setidlein(target_, cfg_obj_asuint32(ns_config_required(maps_, "max-transfer-idle-in")) * 60);
  dns_zone_setmaxrefreshtime(target_, cfg_obj_asuint32(ns_config_required(maps_, "max-refresh-time")));
  dns_zone_setminrefreshtime(target_, cfg_obj_asuint32(ns_config_required(maps_, "min-refresh-time")));
  dns_zone_setmaxretrytime(target_, cfg_obj_asuint32(ns_config_required(maps_, "max-retry-time")));
  dns_zone_setminretrytime(target_, cfg_obj_asuint32(ns_config_required(maps_, "min-retry-time")));

  const qel_sockaddr_t *sa = cfg_obj_assockaddr(ns_config_required(maps_, "transfer-source"));
  // The source is reserved only once the zone has accepted it.
  result = dns_zone_setxfrsource4(target_, sa);
  if (result != QEL_R_SUCCESS) return result;
  reserve_dispatch(sa);
  sa = cfg_obj_assockaddr(ns_config_required(maps_, "transfer-source-v6"));
  result = dns_zone_setxfrsource6(target_, sa);
  if (result != QEL_R_SUCCESS) return result;
  reserve_dispatch(sa);

  result = dns_zone_setaltxfrsource4(target_, cfg_obj_assockaddr(ns_config_required(maps_, "alt-transfer-source")));
  if (result != QEL_R_SUCCESS) return result;
  result =
      dns_zone_setaltxfrsource6(target_, cfg_obj_assockaddr(ns_config_required(maps_, "alt-transfer-source-v6")));
  if (result != QEL_R_SUCCESS) return result;

  obj = nullptr;
  bool usealt;
  if (ns_config_get(maps_, "use-alt-transfer-source", &obj) == QEL_R_SUCCESS && obj != nullptr) {
    usealt = cfg_obj_asboolean(obj);
  } else {
    // On only where the configuration has no view statements.
    dns_view_t *view = dns_zone_getview(zone_);
    usealt = view != nullptr && std::strcmp(view->name, "_default") == 0;
  }
  dns_zone_setoption(target_, DNS_ZONEOPT_USEALTXFRSRC, usealt);

  set_boolopt(target_, maps_, "try-tcp-refresh", DNS_ZONEOPT_TRYTCPREFRESH);
  return QEL_R_SUCCESS;
}

qel_result_t zone_configure::configure_static_stub() {
  if (ztype_ != dns_zone_staticstub) return QEL_R_SUCCESS;
  // The type-specific options are read from the zone statement alone. A static-stub zone uses the
  // built-in database here even if a database was named.
  return configure_staticstub(zoptions_, zone_, zname_, "rbt");
}

}  // namespace

qel_result_t ns_zone_configure(const cfg_obj_t *config, const cfg_obj_t *vconfig, const cfg_obj_t *zconfig,
                               cfg_aclconfctx_t *ac, dns_zone_t *zone, dns_zone_t *raw) {
  // config and vconfig may be null, and the lookups then skip those levels; the zone statement and
  // the zone itself are required.
  REQUIRE(zconfig != nullptr && zone != nullptr);
  zone_configure zc(config, vconfig, zconfig, ac, zone, raw);
  return zc.run();
}

// Levels other than 2 detach the zone from per-query counters. The level is recorded first, so
// after a failed allocation the zone has level 2 without new counters and the caller gets the
// error.
qel_result_t ns_zone_setquerystats(dns_zone_t *zone, qel_mem_t *mctx, unsigned int level) {
  dns_zone_setstatlevel(zone, level);
  if (level != 2) {
    dns_zone_setrequeststats(zone, nullptr);
    return QEL_R_SUCCESS;
  }
  qel_stats_t *zoqrystats = nullptr;
  qel_result_t result = qel_stats_create(mctx, &zoqrystats, ns_statscounter_max);
  if (result != QEL_R_SUCCESS) return result;
  dns_zone_setrequeststats(zone, zoqrystats);
  // The zone has its own hold on the counters after the call above, so the creating reference is
  // given up here.
  qel_stats_detach(&zoqrystats);
  return QEL_R_SUCCESS;
}

// A true result lets the existing object, with the data it has loaded, be configured again. The
// test covers what cannot be changed under loaded data: the zone's type, whether it is an inline
// pair, and its file. Each reason for refusal is logged at debug level.
bool ns_zone_reusable(dns_zone_t *zone, const cfg_obj_t *zconfig) {
  const cfg_obj_t *zoptions = cfg_tuple_get(zconfig, "options");
  dns_zonetype_t ztype = zonetype_fromconfig(zoptions);
  // Answered before a raw reference is taken, so this return has nothing to release. Such a zone
  // gets its database built anew by configure_staticstub instead of being changed in place.
  if (ztype == dns_zone_staticstub) {
    dns_zone_log(zone, QEL_LOG_DEBUG(1), "not reusable: staticstub");
    return false;
  }

  dns_zone_t *raw = nullptr;
  dns_zone_getraw(zone, &raw);
  // For a pair the comparison has to use the raw half. The served half is typed as a master and
  // its file is "example.db.signed", so against a statement with "example.db" it would look
  // changed on every reload.
  dns_zone_t *old = raw != nullptr ? raw : zone;
  dns_zonetype_t oldtype = dns_zone_gettype(old);
  const char *oldfile = dns_zone_getfile(old);

  const cfg_obj_t *obj = zoneonly(zoptions, "inline-signing");
  bool inlinesigning = obj != nullptr && cfg_obj_asboolean(obj);
  bool reusable = true;
  if (!inlinesigning && raw != nullptr) {
    dns_zone_log(zone, QEL_LOG_DEBUG(1), "not reusable: old zone was inline-signing");
    reusable = false;
  } else if (inlinesigning && raw == nullptr) {
    dns_zone_log(zone, QEL_LOG_DEBUG(1), "not reusable: old zone was not inline-signing");
    reusable = false;
  } else if (ztype != oldtype) {
    dns_zone_log(zone, QEL_LOG_DEBUG(1), "not reusable: type mismatch");
    reusable = false;
  } else {
    obj = zoneonly(zoptions, "file");
    const char *cfilename = obj != nullptr ? cfg_obj_asstring(obj) : nullptr;
    // Two missing names count as equal, which covers slaves without a file; one missing name is a
    // change. The comparison is textual, so "./a.db" and "a.db" are different files here.
    bool same = (cfilename == nullptr && oldfile == nullptr) ||
                (cfilename != nullptr && oldfile != nullptr && std::strcmp(cfilename, oldfile) == 0);
    if (!same) {
      dns_zone_log(zone, QEL_LOG_DEBUG(1), "not reusable: filename mismatch");
      reusable = false;
    }
  }
  // Reached from every branch after the lookup, because the branches set a flag instead of
  // returning. oldfile may point into the raw zone and must not be used after this.
  if (raw != nullptr) dns_zone_detach(&raw);
  return reusable;
}

qel_result_t ns_zone_configure_writeable_dlz(dns_dlzdb_t *dlzdatabase, dns_zone_t *zone, dns_rdataclass_t rdclass,
                                             dns_name_t *name) {
  // The type is set before the database is attached and stays set if attaching fails, so an error
  // leaves a typed zone without a database.
  dns_zone_settype(zone, dns_zone_dlz);
  dns_db_t *db = nullptr;
  qel_result_t result = dns_sdlz_setdb(dlzdatabase, rdclass, name, &db);
  if (result != QEL_R_SUCCESS) return result;
  result = dns_zone_dlzpostload(zone, db);
  // Drops the local reference whether or not the zone accepted the database.
  dns_db_detach(&db);
  return result;
}
