// DNS64 in views: each `dns64` statement becomes an entry of the view's
// DNS64 list and a master zone for the prefix's reverse names, served by
// the "_dns64" driver.

#include <tarnsrv/dns64conf.h>

#include <tarnsrv/config.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>
#include <tarnsrv/zoneconf.h>

#include <cfg/log.h>
#include <dns/dns64.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/zone.h>
#include <qel/buffer.h>
#include <qel/log.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr unsigned int kServerZone = 0x40000;

// An address-match list of the statement, or null when it has none.
qel_result_t dns64_acl(const cfg_obj_t *map, const char *clause, const cfg_obj_t *config, qel_mem_t *mctx,
                       cfg_aclconfctx_t *actx, dns_acl_t **aclp) {
  // A missing or void clause is a success that leaves *aclp as the caller set it, so it must start
  // out null. A list that is built belongs to the caller, who detaches it.
  const cfg_obj_t *obj = nullptr;
  if (cfg_map_get(map, clause, &obj) != QEL_R_SUCCESS || obj == nullptr || cfg_obj_isvoid(obj))
    return QEL_R_SUCCESS;
  return cfg_acl_fromconfig(obj, config, ns_g_lctx, actx, mctx, 0, aclp);
}

// The reverse zone of a prefix: its whole bytes, last first, low nibble
// first, under ip6.arpa. The prefix is one that dns_dns64_create took, so
// of a length that RFC 6052 defines.
qel_result_t dns64_reverse(dns_view_t *view, qel_mem_t *mctx, const qel_netaddr_t *prefix, unsigned int prefixlen,
                           const char *server, const char *contact) {
  std::string text;
  const unsigned char *bytes = prefix->type.in6.s6_addr;
  // For 64:ff9b::/96 the loop runs from byte 11 down to 0. Bytes 11 to 4 are zero and give sixteen
  // "0." labels, then 0x9b gives "b.9.", 0xff "f.f.", 0x64 "4.6." and the first byte "0.0.", so
  // the name ends in b.9.f.f.4.6.0.0.ip6.arpa.
  for (int i = (int)(prefixlen / 8) - 1; i >= 0; i--) {
    char label[8];
    std::snprintf(label, sizeof(label), "%x.%x.", bytes[i] & 0xf, (bytes[i] >> 4) & 0xf);
    text += label;
  }
  text += "ip6.arpa.";

  dns_fixedname_t fixed;
  dns_name_t *name = dns_fixedname_initname(&fixed);
  qel_buffer_t b;
  // The buffer lies directly over the string's own storage, so text must not change until the name
  // is parsed. The add that follows marks the bytes as filled; without it the parser would see an
  // empty buffer.
  qel_buffer_init(&b, text.data(), (unsigned int)text.size());
  qel_buffer_add(&b, (unsigned int)text.size());
  qel_result_t result = dns_name_fromtext(name, &b, dns_rootname, 0, nullptr);
  if (result != QEL_R_SUCCESS) return result;

  // A zone of the operator's own for the prefix is served instead.
  dns_zone_t *zone = nullptr;
  if (dns_view_findzone(view, name, &zone) == QEL_R_SUCCESS) {
    dns_zone_detach(&zone);
    return QEL_R_SUCCESS;
  }

  // The driver name comes first, then its arguments; "." stands in for a server or contact that
  // was not configured.
  const char *argv[] = {"_dns64", "dns64", server != nullptr ? server : ".", contact != nullptr ? contact : "."};
  // From here each step runs only while result is still a success, so the first failure falls
  // through to the single detach at the end.
  result = dns_zone_create(mctx, &zone);
  if (result == QEL_R_SUCCESS) result = dns_zone_setorigin(zone, name);
  if (result == QEL_R_SUCCESS) {
    dns_zone_setview(zone, view);
    result = dns_zonemgr_managezone(ns_g_server->zonemgr, zone);
  }
  if (result == QEL_R_SUCCESS) {
    dns_zone_setclass(zone, view->rdclass);
    dns_zone_settype(zone, dns_zone_master);
    dns_zone_setstats(zone, ns_g_server->zonestats);
    result = dns_zone_setdbtype(zone, 4, argv);
  }
  if (result == QEL_R_SUCCESS) {
    if (view->query_acl != nullptr) dns_zone_setqueryacl(zone, view->query_acl);
    if (view->query_on_acl != nullptr) dns_zone_setqueryonacl(zone, view->query_on_acl);
    dns_zone_setdialup(zone, 0);
    dns_zone_setnotifytype(zone, 0);
    dns_zone_setoption(zone, kServerZone, true);
    result = ns_zone_setquerystats(zone, mctx, 0);
  }
  if (result == QEL_R_SUCCESS) result = dns_view_addzone(view, zone);
  if (result == QEL_R_SUCCESS) {
    const bool named = std::strcmp(view->name, "_default") != 0;
    ns_server_log(QEL_LOG_INFO, "dns64 reverse zone%s%s: %s", named ? ": view " : "", named ? view->name : "",
                  text.c_str());
  }
  // Drops the local reference on success and failure alike; zone is still null only if it could
  // not be created.
  if (zone != nullptr) dns_zone_detach(&zone);
  return result;
}

}  // namespace

// Reads the server and contact names once for all statements, then turns each statement into a
// list entry and its reverse zone. The two views named here are left out. The first error ends the
// loop, and entries added before it stay in the view.
qel_result_t ns_dns64_configure(dns_view_t *view, const cfg_obj_t *config, const cfg_obj_t **maps, qel_mem_t *mctx,
                                cfg_aclconfctx_t *actx) {
  if (std::strcmp(view->name, "_tarn") == 0 || std::strcmp(view->name, "_meta") == 0) return QEL_R_SUCCESS;
  const cfg_obj_t *list = nullptr;
  if (ns_config_get(maps, "dns64", &list) != QEL_R_SUCCESS || list == nullptr) return QEL_R_SUCCESS;

  const char *server = nullptr, *contact = nullptr;
  const cfg_obj_t *obj = nullptr;
  if (ns_config_get(maps, "dns64-server", &obj) == QEL_R_SUCCESS && cfg_obj_isstring(obj))
    server = cfg_obj_asstring(obj);
  obj = nullptr;
  if (ns_config_get(maps, "dns64-contact", &obj) == QEL_R_SUCCESS && cfg_obj_isstring(obj))
    contact = cfg_obj_asstring(obj);

  for (const cfg_listelt_t *e = cfg_list_first(list); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *map = cfg_listelt_value(e);
    qel_netaddr_t prefix;
    unsigned int prefixlen = 0;
    cfg_obj_asnetprefix(cfg_map_getname(map), &prefix, &prefixlen);

    qel_netaddr_t suffix;
    // Stays null when the statement has no suffix. Otherwise it points at a variable of this
    // iteration.
    const qel_netaddr_t *sp = nullptr;
    obj = nullptr;
    if (cfg_map_get(map, "suffix", &obj) == QEL_R_SUCCESS && cfg_obj_issockaddr(obj)) {
      qel_netaddr_fromsockaddr(&suffix, cfg_obj_assockaddr(obj));
      sp = &suffix;
    }

    dns_acl_t *clients = nullptr, *mapped = nullptr, *excluded = nullptr;
    qel_result_t result = dns64_acl(map, "clients", config, mctx, actx, &clients);
    if (result == QEL_R_SUCCESS) result = dns64_acl(map, "mapped", config, mctx, actx, &mapped);
    if (result == QEL_R_SUCCESS) result = dns64_acl(map, "exclude", config, mctx, actx, &excluded);

    // A flag is set only by an explicit true; a missing or non-boolean option leaves it clear.
    unsigned int flags = 0;
    obj = nullptr;
    if (cfg_map_get(map, "recursive-only", &obj) == QEL_R_SUCCESS && cfg_obj_isboolean(obj) &&
        cfg_obj_asboolean(obj))
      flags |= DNS_DNS64_RECURSIVE_ONLY;
    obj = nullptr;
    if (cfg_map_get(map, "break-dnssec", &obj) == QEL_R_SUCCESS && cfg_obj_isboolean(obj) &&
        cfg_obj_asboolean(obj))
      flags |= DNS_DNS64_BREAK_DNSSEC;

    dns_dns64_t *dns64 = nullptr;
    if (result == QEL_R_SUCCESS)
      result = dns_dns64_create(mctx, &prefix, prefixlen, sp, clients, mapped, excluded, flags, &dns64);
    // dns64_reverse relies on a prefix length that dns_dns64_create has accepted, so it must not
    // run earlier. The count is raised together with the append to keep it in step with the list.
    if (result == QEL_R_SUCCESS) {
      dns_dns64_append(&view->dns64, dns64);
      view->dns64_count++;
      result = dns64_reverse(view, mctx, &prefix, prefixlen, server, contact);
    }
    // Runs before the result is examined, so the references are dropped on errors too, including
    // when only some of the three lists were built.
    for (dns_acl_t **acl : {&clients, &mapped, &excluded})
      if (*acl != nullptr) dns_acl_detach(acl);
    if (result != QEL_R_SUCCESS) return result;
  }
  return QEL_R_SUCCESS;
}
