// Response policy configuration: the `response-policy` statement of a view
// becomes the view's policy settings and its ordered list of policy zones,
// which zone configuration then marks as defined.

#include <tarnsrv/rpzconf.h>

#include <tarnsrv/config.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>

#include <cfg/log.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/result.h>
#include <dns/zone.h>
#include <qel/log.h>

#include <cstring>
#include <strings.h>

namespace {

// Turns a view's response-policy statement into policy settings and an ordered zone list, then
// tracks which of those zones really exist. ns_rpz_configure_view reads the view-wide defaults and
// builds one list entry per configured zone. ns_rpz_definezone must run after that, as zones are
// configured, to set the defined flag on matching entries. ns_rpz_check_defined comes last and
// fails on an entry still unmarked. The list in view->rpz_zones is the state they share.
constexpr const char *kNoMemory = "no memory for response policy zones";
constexpr const char *kBadZoneName = "invalid zone name '%s'";
constexpr const char *kDuplicate = "duplicate '%s'";
constexpr const char *kBadName = "invalid %s '%s'";
constexpr const char *kBadZone = "invalid zone '%s'";
constexpr const char *kNotMaster = "'%s' is not a master or slave zone";
constexpr const char *kBadDatabase = "zone '%s': incompatible masterfile-format or database for a response policy zone";

constexpr dns_ttl_t kDefaultPolicyTTL = 5;

// A field of a tuple, or null when it was not written.
const cfg_obj_t *field(const cfg_obj_t *tuple, const char *name) {
  const cfg_obj_t *obj = cfg_tuple_get(tuple, name);
  return obj == nullptr || cfg_obj_isvoid(obj) ? nullptr : obj;
}

// Parses text without a caller-supplied origin and lowercases it. The word only tells the log
// which kind of name was bad.
qel_result_t configure_rpz_name(dns_view_t *view, const cfg_obj_t *obj, dns_name_t *name, const char *text,
                                const char *word) {
  qel_result_t result = dns_name_fromstring(name, text, DNS_NAME_DOWNCASE, view->mctx);
  if (result != QEL_R_SUCCESS) cfg_obj_log(obj, ns_g_lctx, QEL_LOG_WARNING, kBadName, word, text);
  return result;
}

// Unlike configure_rpz_name, this completes a relative name with the given origin.
qel_result_t configure_rpz_name2(dns_view_t *view, const cfg_obj_t *obj, dns_name_t *name, const char *text,
                                 const dns_name_t *origin) {
  qel_result_t result = dns_name_fromstring2(name, text, origin, DNS_NAME_DOWNCASE, view->mctx);
  if (result != QEL_R_SUCCESS) cfg_obj_log(obj, ns_g_lctx, QEL_LOG_WARNING, kBadZone, text);
  return result;
}

qel_result_t configure_rpz(dns_view_t *view, const cfg_obj_t *rpz_obj, bool recursive_only_def,
                           dns_ttl_t ttl_def) {
  // The new entry is already linked into the view's list before its settings are checked; the
  // duplicate search below relies on finding it there.
  dns_rpz_zone_t *rpz = nullptr;
  if (dns_rpz_zone_new(&view->rpz_zones, view->mctx, &rpz) != QEL_R_SUCCESS) {
    cfg_obj_log(rpz_obj, ns_g_lctx, QEL_LOG_WARNING, kNoMemory);
    return QEL_R_NOMEMORY;
  }

  const cfg_obj_t *obj = field(rpz_obj, "recursive-only");
  rpz->recursive_only = obj != nullptr ? cfg_obj_asboolean(obj) : recursive_only_def;
  // One zone that also applies to non-recursive queries is enough to clear the view-wide flag,
  // which ns_rpz_configure_view sets before the first zone.
  if (!rpz->recursive_only) view->rpz_recursive_only = false;
  obj = field(rpz_obj, "max-policy-ttl");
  rpz->max_policy_ttl = obj != nullptr ? cfg_obj_asuint32(obj) : ttl_def;

  const char *zname = cfg_obj_asstring(cfg_tuple_get(rpz_obj, "zone name"));
  qel_result_t result = configure_rpz_name(view, rpz_obj, &rpz->origin, zname, "zone");
  if (result != QEL_R_SUCCESS) return result;
  // The root cannot serve as a policy zone.
  if (dns_name_equal(&rpz->origin, dns_rootname)) {
    cfg_obj_log(rpz_obj, ns_g_lctx, QEL_LOG_WARNING, kBadZoneName, zname);
    return DNS_R_EMPTYLABEL;
  }

  // Walks only the entries ahead of this one, adding one to num for each, so num follows
  // configuration order: the third zone passes two entries. The same walk catches a repeated
  // origin, and names compare equal whatever their case.
  for (dns_rpz_zone_t *old = view->rpz_zones.head; old != rpz; old = old->link.next) {
    rpz->num++;
    if (dns_name_equal(&old->origin, &rpz->origin)) {
      cfg_obj_log(rpz_obj, ns_g_lctx, QEL_LOG_WARNING, kDuplicate, zname);
      return DNS_R_DUPLICATE;
    }
  }

  // The first name lies below the zone, as in rpz-nsdname.rpz.example for the zone rpz.example.
  // The second gets no zone origin, so it is the same name for every policy zone.
  result = configure_rpz_name2(view, rpz_obj, &rpz->nsdname, "rpz-nsdname", &rpz->origin);
  if (result == QEL_R_SUCCESS) result = configure_rpz_name(view, rpz_obj, &rpz->passthru, "rpz-passthru", "zone");
  if (result != QEL_R_SUCCESS) return result;

  const cfg_obj_t *policy = field(rpz_obj, "policy");
  if (policy == nullptr) {
    // Without an override, the policy comes from the zone's own records.
    rpz->policy = DNS_RPZ_POLICY_GIVEN;
  } else {
    rpz->policy = dns_rpz_str2policy(cfg_obj_asstring(cfg_tuple_get(policy, "policy name")));
    // Only the CNAME policy carries a target name; a bad target falls through to the final return
    // as the result.
    if (rpz->policy == DNS_RPZ_POLICY_CNAME) {
      const char *target = cfg_obj_asstring(cfg_tuple_get(policy, "cname"));
      result = configure_rpz_name(view, rpz_obj, &rpz->cname, target, "cname");
    }
  }
  return result;
}

}  // namespace

// A view without the statement succeeds with its settings untouched. Otherwise zones are added in
// written order, and the first bad one ends the loop with its error.
qel_result_t ns_rpz_configure_view(dns_view_t *view, const cfg_obj_t **maps) {
  const cfg_obj_t *stmt = nullptr;
  if (ns_config_get(maps, "response-policy", &stmt) != QEL_R_SUCCESS || stmt == nullptr) return QEL_R_SUCCESS;

  const cfg_obj_t *obj = field(stmt, "recursive-only");
  // Omitted means true here, whereas an omitted break-dnssec below means false.
  bool recursive_only = obj == nullptr || cfg_obj_asboolean(obj);
  obj = field(stmt, "break-dnssec");
  view->rpz_break_dnssec = obj != nullptr && cfg_obj_asboolean(obj);
  obj = field(stmt, "max-policy-ttl");
  dns_ttl_t ttl = obj != nullptr ? cfg_obj_asuint32(obj) : kDefaultPolicyTTL;
  obj = field(stmt, "min-ns-dots");
  // Turns a count of dots into a count of labels, one more than the dots: the default of 1 gives
  // 2, and a setting of 2 gives 3.
  view->rpz_min_ns_labels = (obj != nullptr ? cfg_obj_asuint32(obj) : 1) + 1;
  // Has to precede the loop, because configure_rpz only ever clears this flag.
  view->rpz_recursive_only = true;

  for (const cfg_listelt_t *e = cfg_list_first(cfg_tuple_get(stmt, "zone list")); e != nullptr;
       e = cfg_list_next(e)) {
    qel_result_t result = configure_rpz(view, cfg_listelt_value(e), recursive_only, ttl);
    if (result != QEL_R_SUCCESS) return result;
  }
  return QEL_R_SUCCESS;
}

// Stops at the first undefined zone, so one run reports just one. With no policy zones it
// succeeds.
qel_result_t ns_rpz_check_defined(dns_view_t *view, const cfg_obj_t **maps) {
  for (dns_rpz_zone_t *rpz = view->rpz_zones.head; rpz != nullptr; rpz = rpz->link.next) {
    if (rpz->defined) continue;
    // Fetched again only to give the log message a place in the configuration.
    const cfg_obj_t *stmt = nullptr;
    (void)ns_config_get(maps, "response-policy", &stmt);
    char namebuf[DNS_NAME_FORMATSIZE];
    dns_name_format(&rpz->origin, namebuf, sizeof(namebuf));
    cfg_obj_log(stmt, ns_g_lctx, QEL_LOG_WARNING, kNotMaster, namebuf);
    return QEL_R_NOTFOUND;
  }
  return QEL_R_SUCCESS;
}

// Returns true when the zone is one of the view's policy zones. Other zone types return false even
// if the name matches, which leaves the entry undefined for ns_rpz_check_defined to report.
bool ns_rpz_definezone(dns_view_t *view, const char *ztype, const dns_name_t *origin) {
  if (strcasecmp(ztype, "master") != 0 && strcasecmp(ztype, "slave") != 0) return false;
  for (dns_rpz_zone_t *rpz = view->rpz_zones.head; rpz != nullptr; rpz = rpz->link.next) {
    if (dns_name_equal(&rpz->origin, origin)) {
      rpz->defined = true;
      return true;
    }
  }
  return false;
}

// Passes the zone library's refusal on to the caller after logging it; zname serves only the
// message.
qel_result_t ns_rpz_enablezone(dns_zone_t *zone, const char *zname) {
  qel_result_t result = dns_zone_rpz_enable(zone);
  if (result != QEL_R_SUCCESS) {
    ns_server_log(QEL_LOG_ERROR, kBadDatabase, zname);
  }
  return result;
}
