// View configuration: views, their zone statements, keys, record order,
// access lists and name tables, and the options the request path reads.

#include <tarnsrv/viewconf.h>

#include <tarnsrv/config.h>
#include <tarnsrv/dlzconf.h>
#include <tarnsrv/dns64conf.h>
#include <tarnsrv/emptyzones.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/newzone.h>
#include <tarnsrv/rpzconf.h>
#include <tarnsrv/server.h>
#include <tarnsrv/trustanchors.h>
#include <tarnsrv/tsigconf.h>
#include <tarnsrv/viewresolver.h>
#include <tarnsrv/zoneconf.h>

#include <cfg/log.h>
#include <dns/fixedname.h>
#include <dns/peer.h>
#include <dns/rdataclass.h>
#include <dns/rdatatype.h>
#include <dns/resolver.h>
#include <dns/result.h>
#include <dns/rootns.h>
#include <dns/rrl.h>
#include <dns/tsig.h>
#include <dns/zone.h>
#include <qel/assertions.h>
#include <qel/buffer.h>
#include <qel/log.h>
#include <qel/result.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <strings.h>
#include <tuple>

namespace {

// Texts of this module.
constexpr const char *kAuthNoRecursion = "'additional-from-auth no' is only supported with 'recursion no'";
constexpr const char *kCacheNoRecursion = "'additional-from-cache no' is only supported with 'recursion no'";
constexpr const char *kTooLarge = "'%s %llu' is too large for this system; reducing to %lu";
constexpr const char *kWrongClass = "zone '%s': wrong class for view '%s'";
constexpr const char *kNoType = "zone '%s' 'type' not specified";
constexpr const char *kNoFile = "zone '%s': 'file' not specified";
constexpr const char *kBadHints = "could not configure root hints from '%s': %s";
constexpr const char *kNonRootHints = "ignoring non-root hint zone '%s'";
constexpr const char *kZoneExists = "zone '%s' already exists";
constexpr const char *kAddFailed = "failed to add %s for %s: %s";

// Works for options that the built-in defaults carry, since ns_config_required has no way to
// report a missing one here. The maps array must end in a null entry, with the built-in defaults
// as its last real map.
bool get_bool(const cfg_obj_t **maps, const char *name) {
  return cfg_obj_asboolean(ns_config_required(maps, name));
}
std::uint32_t get_uint32(const cfg_obj_t **maps, const char *name) {
  return cfg_obj_asuint32(ns_config_required(maps, name));
}

// A name of the configuration, absolute against the root.
qel_result_t name_fromstring(const char *text, dns_fixedname_t *fixed, dns_name_t **namep) {
  // The parsed name lives inside *fixed, so the caller's dns_fixedname_t must stay in scope for as
  // long as the name is used. On failure *namep keeps the value it had.
  dns_name_t *name = dns_fixedname_initname(fixed);
  qel_buffer_t b;
  // Initialising the buffer gives it the text's memory but marks nothing as used. The add that
  // follows marks the full length as data, without which the parser would see an empty name. With
  // the root as origin, "example" and "example." give the same name.
  qel_buffer_init(&b, (void *)text, (unsigned int)std::strlen(text));
  qel_buffer_add(&b, (unsigned int)std::strlen(text));
  qel_result_t result = dns_name_fromtext(name, &b, dns_rootname, 0, nullptr);
  if (result == QEL_R_SUCCESS) *namep = name;
  return result;
}

// A cache or acache size: "unlimited" is the largest 32-bit size; anything
// larger is cut to it with a warning.
std::uint64_t get_size(const cfg_obj_t *obj, const char *option) {
  // The option may be a word or a number. "unlimited" in any letter case gives 4294967295, and
  // another word gives 0.
  if (cfg_obj_isstring(obj)) return strcasecmp(cfg_obj_asstring(obj), "unlimited") == 0 ? 4294967295ull : 0;
  std::uint64_t value = cfg_obj_asuint64(obj);
  // The comparison is made in 64 bits, before the value can be narrowed: 5000000000 is logged and
  // becomes 4294967295, while 4294967295 itself passes without a warning.
  if (value > 4294967295ull) {
    cfg_obj_log(obj, ns_g_lctx, QEL_LOG_WARNING, kTooLarge, option, (unsigned long long)value, 4294967295ul);
    value = 4294967295ull;
  }
  return value;
}

// Response-rate limiting from a "rate-limit" map. A value out of range is
// logged where it was written and fails the view.
qel_result_t configure_rrl(dns_view_t *view, const cfg_obj_t *config, const cfg_obj_t *map, qel_mem_t *mctx,
                           cfg_aclconfctx_t *actx) {
  // Shared with the option lambda, which leaves it at the statement it just read, or null if that
  // was absent. RRL_REFUSE uses it to log at the right place in the configuration, so it must be
  // reset before each direct lookup too.
  const cfg_obj_t *obj = nullptr;
  // An option's value (signed, as the limits compare it), or dflt when absent.
  auto option = [map, &obj](const char *name, int dflt) {
    // Clearing it first keeps a value from the previous call from being taken for this option's,
    // and makes obj a reliable sign of whether the option was written.
    obj = nullptr;
    if (cfg_map_get(map, name, &obj) != QEL_R_SUCCESS || obj == nullptr || cfg_obj_isvoid(obj)) {
      obj = nullptr;
      return dflt;
    }
    // The cast lets the range checks work on signed numbers. A written 4294967295 becomes -1 and
    // is caught by the tests for values below zero or below the minimum.
    return (int)cfg_obj_asuint32(obj);
  };
// Leaves the enclosing function, so it can be used only once dns_rrl_init has succeeded. It takes
// the half-filled limiter off the view, so that a refused rate-limit map leaves no partly
// configured limiter behind. With no statement at hand, the message points at the whole map.
#define RRL_REFUSE(...)                                                                   \
  do {                                                                                    \
    cfg_obj_log(obj != nullptr ? obj : map, ns_g_lctx, QEL_LOG_ERROR, __VA_ARGS__);      \
    dns_rrl_view_destroy(view);                                                          \
    return QEL_R_RANGE;                                                                  \
  } while (0)

  // The table holds at least one entry even if 0 is written. The value is needed before the
  // limiter exists, because dns_rrl_init takes it as the starting size.
  int min_entries = std::max(1, option("min-table-size", 500));
  dns_rrl_t *rrl = nullptr;
  qel_result_t result = dns_rrl_init(&rrl, view, min_entries);
  if (result != QEL_R_SUCCESS) return result;

  // The default grows with the minimum, so a large min-table-size alone is not refused: 500 gives
  // a default maximum of 20000, and 30000 gives 30000. A written maximum below the minimum is an
  // error.
  int value = option("max-table-size", std::max(20000, min_entries));
  if (value < min_entries) RRL_REFUSE("max-table-size %d < min-table-size %d", value, min_entries);
  rrl->max_entries = value;

  // Every kind's rate defaults to the responses rate; a negative value is
  // one beyond the signed range, refused like a large one.
  const struct {
    dns_rrl_rate_t *rate;
    const char *name;
    bool follows_responses;
  } rates[] = {
      {&rrl->responses_per_second, "responses-per-second", false},
      {&rrl->referrals_per_second, "referrals-per-second", true},
      {&rrl->nodata_per_second, "nodata-per-second", true},
      {&rrl->nxdomains_per_second, "nxdomains-per-second", true},
      {&rrl->errors_per_second, "errors-per-second", true},
      {&rrl->all_per_second, "all-per-second", false},
  };
  // The table's order matters. responses-per-second is handled first, because the kinds that
  // follow it read its stored rate as their default. With responses-per-second 10 and
  // errors-per-second 3, the errors rate is 3, the referrals, nodata and nxdomains rates are 10,
  // and all-per-second stays 0.
  for (const auto &r : rates) {
    value = option(r.name, r.follows_responses ? rrl->responses_per_second.rate : 0);
    if (value > DNS_RRL_MAX_RATE || value < 0) RRL_REFUSE("%s %d > %d", r.name, value, DNS_RRL_MAX_RATE);
    // The working rate starts equal to the configured one, as it does for slip below.
    r.rate->rate = r.rate->scaled = value;
  }
  value = option("slip", 2);
  if (value > DNS_RRL_MAX_SLIP || value < 0) RRL_REFUSE("slip %d > %d", value, DNS_RRL_MAX_SLIP);
  rrl->slip.rate = rrl->slip.scaled = value;
  // Unlike the rates and slip, a window of 0 is refused.
  value = option("window", 15);
  if (value < 1 || value > DNS_RRL_MAX_WINDOW) RRL_REFUSE("window %d < 1 or > %d", value, DNS_RRL_MAX_WINDOW);
  rrl->window = value;
  value = option("qps-scale", 0);
  // The default of 0 is accepted when the option is absent, but a written 0 is refused. Testing
  // obj tells the two apart, which the value alone cannot.
  if (obj != nullptr && value < 1) RRL_REFUSE("invalid 'qps-scale %d'%s", value, "");
  rrl->qps_scale = value;
  value = option("ipv4-prefix-length", 24);
  if (value < 8 || value > 32) RRL_REFUSE("invalid 'ipv4-prefix-length %d'%s", value, "");
  rrl->ipv4_prefixlen = value;
  // A length of 24 shifts by 8 and gives 0xFFFFFF00. The range check above keeps the shift between
  // 0 and 24.
  rrl->ipv4_mask = value == 32 ? 0xFFFFFFFFu : 0xFFFFFFFFu << (32 - value);
  value = option("ipv6-prefix-length", 56);
  if (value < 16 || value > 64) RRL_REFUSE("ipv6-prefix-length %d < 16 or > %d", value, 64);
  rrl->ipv6_prefixlen = value;
  // Splits the prefix over four 32-bit words, giving each its share of the bits. For 56, word 0
  // gets 32 bits (0xFFFFFFFF), word 1 gets 24 (0xFFFFFF00), and words 2 and 3 clamp to 0. Zero
  // bits needs its own case, because shifting a 32-bit value by 32 is undefined in C++.
  for (int w = 0; w < 4; w++) {
    int bits = std::clamp(value - 32 * w, 0, 32);
    rrl->ipv6_mask[w] = bits == 32 ? 0xFFFFFFFFu : bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
  }
  // The lookups from here on bypass the lambda, so obj is cleared by hand. An exempt-clients list
  // that cannot be built fails the view, rather than leaving clients limited who were meant to be
  // exempt.
  obj = nullptr;
  if (cfg_map_get(map, "exempt-clients", &obj) == QEL_R_SUCCESS && obj != nullptr && !cfg_obj_isvoid(obj) &&
      cfg_acl_fromconfig(obj, config, ns_g_lctx, actx, mctx, 0, &rrl->exempt) != QEL_R_SUCCESS)
    RRL_REFUSE("invalid %s%s", "address match list", "");
  obj = nullptr;
  if (cfg_map_get(map, "log-only", &obj) == QEL_R_SUCCESS && obj != nullptr && cfg_obj_isboolean(obj))
    rrl->log_only = cfg_obj_asboolean(obj);
  return QEL_R_SUCCESS;
#undef RRL_REFUSE
}

// A zone of the view: reused from the previous view of the same name and
// class when its configuration allows, else new.
qel_result_t configure_master_zone(const cfg_obj_t *config, const cfg_obj_t *zconfig, const cfg_obj_t *vconfig,
                                   qel_mem_t *mctx, dns_view_t *view, cfg_aclconfctx_t *aclconf, bool added,
                                   const char *zname, const dns_name_t *origin) {
  // The caller, configure_zone, has already checked that the options exist and hold a type, so the
  // type is read below without another test. Despite the function's name, every type that
  // configure_zone does not handle itself ends up here.
  const cfg_obj_t *zoptions = cfg_tuple_get(zconfig, "options");
  // These are declared ahead of the first goto, since C++ does not allow a jump past an
  // initialised variable in the same scope. The bare blocks further down keep their own locals out
  // of the way of the cleanup label for the same reason.
  dns_zone_t *zone = nullptr, *raw = nullptr, *dupzone = nullptr;
  dns_view_t *pview = nullptr;
  qel_result_t result;
  const cfg_obj_t *ztypeobj = nullptr;
  (void)cfg_map_get(zoptions, "type", &ztypeobj);
  bool is_rpz = false;

  // Looks in the view being built, not in the running one. A hit means the same origin was
  // configured twice for this view. The lookup hands back a reference, which is dropped because
  // only the fact counts.
  if (dns_view_findzone(view, origin, &dupzone) == QEL_R_SUCCESS) {
    dns_zone_detach(&dupzone);
    cfg_obj_log(zconfig, ns_g_lctx, QEL_LOG_ERROR, kZoneExists, zname);
    return QEL_R_EXISTS;
  }

  // Must come before the reuse test, which compares this answer with the old zone's policy state,
  // and before ns_rpz_enablezone, which runs when it is true.
  is_rpz = ns_rpz_definezone(view, cfg_obj_asstring(ztypeobj), origin);
  // Searches the server's current list for the view that this one replaces. QEL_R_NOTFOUND is
  // normal for a new view and leaves pview null, so the zone is then created from scratch.
  result = dns_viewlist_find(&ns_g_server->viewlist, view->name, view->rdclass, &pview);
  if (result != QEL_R_SUCCESS && result != QEL_R_NOTFOUND) goto cleanup;
  if (pview != nullptr) {
    result = dns_view_findzone(pview, origin, &zone);
    if (result != QEL_R_SUCCESS && result != QEL_R_NOTFOUND) goto cleanup;
  }

  // A zone that becomes (or stops being) a policy zone is made anew.
  if (zone != nullptr && ns_zone_reusable(zone, zconfig) && dns_zone_get_rpz(zone) == is_rpz) {
    // The zone object moves to the new view while the old view still has it in its table. If the
    // new configuration is given up later, configure_view_revert points such zones back at their
    // old view and its additional-section cache.
    dns_zone_setview(zone, view);
    dns_zone_setacache(zone, view->acache);
  } else {
    // Drops the reference to the old zone that cannot be kept, so that the variable is null again
    // before a new zone is stored in it.
    if (zone != nullptr) dns_zone_detach(&zone);
    result = dns_zonemgr_createzone(ns_g_server->zonemgr, &zone);
    if (result != QEL_R_SUCCESS) goto cleanup;
    result = dns_zone_setorigin(zone, origin);
    if (result != QEL_R_SUCCESS) goto cleanup;
    dns_zone_setview(zone, view);
    dns_zone_setacache(zone, view->acache);
    result = dns_zonemgr_managezone(ns_g_server->zonemgr, zone);
    if (result != QEL_R_SUCCESS) goto cleanup;
    dns_zone_setstats(zone, ns_g_server->zonestats);
  }

  {
    // A zone of this kind may carry its own forwarders. The forward mode is optional, and stays
    // null when it is not written.
    const cfg_obj_t *forwarders = nullptr;
    if (cfg_map_get(zoptions, "forwarders", &forwarders) == QEL_R_SUCCESS) {
      const cfg_obj_t *forwardtype = nullptr;
      (void)cfg_map_get(zoptions, "forward", &forwardtype);
      result = configure_forward(config, view, origin, forwarders, forwardtype);
      if (result != QEL_R_SUCCESS) goto cleanup;
    }
  }

  {
    const cfg_obj_t *obj = nullptr;
    if (cfg_map_get(zoptions, "delegation-only", &obj) == QEL_R_SUCCESS && cfg_obj_asboolean(obj)) {
      result = dns_view_adddelegationonly(view, origin);
      if (result != QEL_R_SUCCESS) goto cleanup;
    }
  }

  // Set on kept zones as well as new ones, so a zone that moves between the configuration file and
  // the run-time additions gets the right mark.
  dns_zone_setadded(zone, added);

  {
    const cfg_obj_t *typeobj = nullptr, *signing = nullptr;
    (void)cfg_map_get(zoptions, "type", &typeobj);
    const char *ztype = cfg_obj_asstring(typeobj);
    // The type is tested first, so inline-signing has no effect on types other than master and
    // slave. signing is read only after the lookup has succeeded.
    bool inline_signing = (strcasecmp(ztype, "master") == 0 || strcasecmp(ztype, "slave") == 0) &&
                          cfg_map_get(zoptions, "inline-signing", &signing) == QEL_R_SUCCESS &&
                          cfg_obj_asboolean(signing);
    if (inline_signing) {
      // An inline-signed zone is a pair: the zone that the view serves, and a raw zone linked
      // behind it. A reused zone may already have its raw half, and a new one has none, so raw
      // stays null and the half is made below.
      dns_zone_getraw(zone, &raw);
      if (raw != nullptr) {
        // A kept pair moves to the new view together.
        dns_zone_setview(raw, view);
        dns_zone_setacache(raw, view->acache);
      } else {
        // The raw half is created directly instead of through the zone manager, and it is tied to
        // the served zone by dns_zone_link. It gets the same origin, view, additional-section
        // cache and statistics as its partner.
        result = dns_zone_create(mctx, &raw);
        if (result != QEL_R_SUCCESS) goto cleanup;
        result = dns_zone_setorigin(raw, origin);
        if (result != QEL_R_SUCCESS) goto cleanup;
        dns_zone_setview(raw, view);
        dns_zone_setacache(raw, view->acache);
        dns_zone_setstats(raw, ns_g_server->zonestats);
        result = dns_zone_link(zone, raw);
        if (result != QEL_R_SUCCESS) goto cleanup;
      }
    }
  }

  // raw is null unless inline signing is on, and ns_zone_configure gets both halves in one call.
  result = ns_zone_configure(config, vconfig, zconfig, aclconf, zone, raw);
  if (result != QEL_R_SUCCESS) goto cleanup;
  // After the zone's options, which say what database it has.
  if (is_rpz) {
    result = ns_rpz_enablezone(zone, zname);
    if (result != QEL_R_SUCCESS) goto cleanup;
  }

  // The zone enters the view's table only after its options have been applied, so an earlier
  // failure leaves no half-configured zone there.
  result = dns_view_addzone(view, zone);
  if (result != QEL_R_SUCCESS) goto cleanup;
  // Automatic key maintenance starts with a key re-scan.
  if ((dns_zone_getkeyopts(zone) & 2u) != 0) dns_zone_rekey(zone, false);

cleanup:
  // Reached on success too. These are this function's own references; a zone that was added stays
  // in the view's table after the detach.
  if (zone != nullptr) dns_zone_detach(&zone);
  if (raw != nullptr) dns_zone_detach(&raw);
  if (pview != nullptr) dns_view_detach(&pview);
  return result;
}

// Query, cache and recursion lists with their inheritance.
qel_result_t configure_access(dns_view_t *view, const cfg_obj_t *config, const cfg_obj_t *vconfig,
                              cfg_aclconfctx_t *actx, qel_mem_t *mctx) {
  // view->recursion must already hold its final value, since the inheritance below branches on it.
  // configure_view sets it in step 18, ahead of this call.
  qel_result_t result;
// Replaces the target list and leaves the function on failure. Passing a null view statement
// together with ns_g_config makes configure_view_acl read the built-in configuration's options
// block, which is how the fall-backs below are written.
#define ACL(vc, c, name, field, target)                                               \
  do {                                                                                \
    result = configure_view_acl((vc), (c), (name), (field), actx, mctx, (target));   \
    if (result != QEL_R_SUCCESS) return result;                                       \
  } while (0)

  ACL(vconfig, config, "allow-query-cache", nullptr, &view->cache_acl);
  ACL(vconfig, config, "allow-query-cache-on", nullptr, &view->cache_on_acl);
  if (view->cache_on_acl == nullptr) ACL(nullptr, ns_g_config, "allow-query-cache-on", nullptr, &view->cache_on_acl);

  // The view named "_tarn" does not take the configured recursion lists. If recursion is on for
  // it, it can still get its lists from the cache list or the built-in defaults further down.
  if (std::strcmp(view->name, "_tarn") != 0) {
    ACL(vconfig, config, "allow-recursion", nullptr, &view->recursion_acl);
    ACL(vconfig, config, "allow-recursion-on", nullptr, &view->recursion_on_acl);
  }

  // One configured list stands in for the other.
  if (view->cache_acl == nullptr && view->recursion_acl != nullptr)
    dns_acl_attach(view->recursion_acl, &view->cache_acl);
  // The cache list is settled in order: allow-query-cache, then allow-recursion, then, with
  // recursion on, allow-query. If recursion is on and only allow-query is written, that list
  // becomes the cache list here and the next step shares it as the recursion list.
  if (view->cache_acl == nullptr && view->recursion)
    ACL(vconfig, config, "allow-query", nullptr, &view->cache_acl);
  if (view->recursion && view->recursion_acl == nullptr && view->cache_acl != nullptr)
    dns_acl_attach(view->cache_acl, &view->recursion_acl);

  // Filled from the defaults only after the sharing above. Done earlier, a built-in recursion list
  // would count as a configured one and be copied to the cache list, hiding a written allow-query.
  if (view->recursion) {
    if (view->recursion_acl == nullptr) ACL(nullptr, ns_g_config, "allow-recursion", nullptr, &view->recursion_acl);
    if (view->recursion_on_acl == nullptr)
      ACL(nullptr, ns_g_config, "allow-recursion-on", nullptr, &view->recursion_on_acl);
  }

  // Still null means that none of the lists above supplied one. A recursive view falls back to the
  // built-in list, and a view without recursion gets a list that matches nobody, so its cache is
  // closed instead of unrestricted.
  if (view->cache_acl == nullptr) {
    if (view->recursion) {
      ACL(nullptr, ns_g_config, "allow-query-cache", nullptr, &view->cache_acl);
    } else {
      result = dns_acl_none(mctx, &view->cache_acl);
      if (result != QEL_R_SUCCESS) return result;
    }
  }

  // Answers refused by address or by alias target.
  ACL(vconfig, config, "deny-answer-addresses", "acl", &view->deny_answer_acl);
  // The exception table stays null when no except-from part is written, because
  // configure_view_nametable treats a void part as absent.
  result = configure_view_nametable(vconfig, config, "deny-answer-addresses", "except-from", mctx,
                                    &view->deny_answer_except);
  if (result != QEL_R_SUCCESS) return result;
  result = configure_view_nametable(vconfig, config, "deny-answer-aliases", "name", mctx, &view->deny_alias_names);
  if (result != QEL_R_SUCCESS) return result;
  result = configure_view_nametable(vconfig, config, "deny-answer-aliases", "except-from", mctx,
                                    &view->deny_alias_except);
  if (result != QEL_R_SUCCESS) return result;

  result = configure_view_sortlist(vconfig, config, actx, mctx, &view->sortlist);
  if (result != QEL_R_SUCCESS) return result;

  // The zones' fall-backs come from the built-in defaults alone.
  if (view->zone_notify_acl == nullptr) ACL(nullptr, ns_g_config, "allow-notify", nullptr, &view->zone_notify_acl);
  if (view->zone_transfer_acl == nullptr)
    ACL(nullptr, ns_g_config, "allow-transfer", nullptr, &view->zone_transfer_acl);
  if (view->zone_update_acl == nullptr) ACL(nullptr, ns_g_config, "allow-update", nullptr, &view->zone_update_acl);
  if (view->zone_forward_acl == nullptr)
    ACL(nullptr, ns_g_config, "allow-update-forwarding", nullptr, &view->zone_forward_acl);
#undef ACL
  return QEL_R_SUCCESS;
}

// The view's key ring: its key statements and the session key; the dynamic
// (generated) keys come from the previous view of the same name and class.
qel_result_t configure_keys(dns_view_t *view, const cfg_obj_t *config, const cfg_obj_t *vconfig) {
  // The ring is built completely before the view gets it, so a bad key statement or session key
  // leaves the view's present ring as it was.
  dns_tsigkeyring_t *ring = nullptr;
  qel_result_t result = ns_tsigkeyring_fromconfig(config, vconfig, view->mctx, &ring);
  if (result != QEL_R_SUCCESS) return result;
  dns_tsigkey_t *session = ns_g_server->sessionkey;
  if (session != nullptr) {
    // A key belongs to one ring: each view's ring gets its own key over the
    // same secret.
    result = dns_tsigkey_createfromkey(ns_g_server->session_keyname, session->algorithm, session->key, false,
                                       nullptr, session->inception, session->expire, view->mctx, ring, nullptr);
    // The ring has not been given to the view yet, so this function holds the reference and must
    // drop it.
    if (result != QEL_R_SUCCESS) {
      dns_tsigkeyring_detach(&ring);
      return result;
    }
  }
  // The local reference is dropped right after this call, and the view goes on using the ring.
  dns_view_setkeyring(view, ring);
  dns_tsigkeyring_detach(&ring);

  dns_view_t *pview = nullptr;
  // Looks in the server's current list for the view being replaced. Its dynamic ring is handed
  // over as the same object, so keys made at run time outlive a reload. On a first start, or for a
  // view with a new name or class, nothing is found and the else branch restores the ring instead.
  result = dns_viewlist_find(&ns_g_server->viewlist, view->name, view->rdclass, &pview);
  if (result != QEL_R_SUCCESS && result != QEL_R_NOTFOUND) return result;
  if (pview != nullptr) {
    dns_tsigkeyring_t *dynamic = nullptr;
    dns_view_getdynamickeyring(pview, &dynamic);
    if (dynamic != nullptr) {
      dns_view_setdynamickeyring(view, dynamic);
      dns_tsigkeyring_detach(&dynamic);
    }
    dns_view_detach(&pview);
  } else {
    dns_view_restorekeyring(view);
  }
  return QEL_R_SUCCESS;
}

}  // namespace

// ---- views ----

qel_result_t get_viewinfo(const cfg_obj_t *vconfig, const char **namep, dns_rdataclass_t *classp) {
  // The name pointer must arrive as null. It is set to text held elsewhere, either in the view
  // statement or in a constant, so the caller must not free it. In the first case it must not be
  // used once the configuration is gone.
  REQUIRE(namep != nullptr && *namep == nullptr);
  REQUIRE(classp != nullptr);
  if (vconfig != nullptr) {
    *namep = cfg_obj_asstring(cfg_tuple_get(vconfig, "name"));
    // A view statement without a class means IN, the same class that the unnamed default view gets
    // below.
    return ns_config_getclass(cfg_tuple_get(vconfig, "class"), dns_rdataclass_in, classp);
  }
  *namep = "_default";
  *classp = dns_rdataclass_in;
  return QEL_R_SUCCESS;
}

// A view is identified by name and class together, so two views may share a name if their classes
// differ. On success the caller holds a reference and must detach it; a view that does not exist
// gives QEL_R_NOTFOUND.
qel_result_t find_view(const cfg_obj_t *vconfig, dns_viewlist_t *viewlist, dns_view_t **viewp) {
  const char *name = nullptr;
  dns_rdataclass_t rdclass;
  qel_result_t result = get_viewinfo(vconfig, &name, &rdclass);
  if (result != QEL_R_SUCCESS) return result;
  return dns_viewlist_find(viewlist, name, rdclass, viewp);
}

qel_result_t create_view(const cfg_obj_t *vconfig, dns_viewlist_t *viewlist, dns_view_t **viewp) {
  const char *name = nullptr;
  dns_rdataclass_t rdclass;
  qel_result_t result = get_viewinfo(vconfig, &name, &rdclass);
  if (result != QEL_R_SUCCESS) return result;
  dns_view_t *view = nullptr;
  // Here QEL_R_NOTFOUND is the good outcome. A hit gives a reference, which has to be dropped
  // before the duplicate is refused.
  result = dns_viewlist_find(viewlist, name, rdclass, &view);
  if (result == QEL_R_SUCCESS) {
    dns_view_detach(&view);
    return QEL_R_EXISTS;
  }
  if (result != QEL_R_NOTFOUND) return result;
  result = dns_view_create(ns_g_mctx, rdclass, name, &view);
  if (result != QEL_R_SUCCESS) return result;
  // The list keeps the reference that came with creation, and the caller gets a second one through
  // the attach. The caller therefore detaches its own, and the view stays on the list.
  dns_viewlist_append(viewlist, view);
  dns_view_attach(view, viewp);
  return QEL_R_SUCCESS;
}

// ---- access lists and name tables ----

namespace {

// The option from the view statement's options, then the configuration's
// `options` block.
qel_result_t view_or_global(const cfg_obj_t *vconfig, const cfg_obj_t *config, const char *name,
                            const cfg_obj_t **objp) {
  // Room for the two possible maps and the null that ends the array. The built-in defaults are
  // left out on purpose of the search, so callers can tell an option that nobody wrote from one
  // that was set.
  const cfg_obj_t *maps[3];
  const cfg_obj_t *options = nullptr;
  int i = 0;
  if (vconfig != nullptr) maps[i++] = cfg_tuple_get(vconfig, "options");
  if (config != nullptr && cfg_map_get(config, "options", &options) == QEL_R_SUCCESS) maps[i++] = options;
  maps[i] = nullptr;
  return ns_config_get(maps, name, objp);
}

}  // namespace

qel_result_t configure_view_acl(const cfg_obj_t *vconfig, const cfg_obj_t *config, const char *aclname,
                                const char *acltuplename, cfg_aclconfctx_t *actx, qel_mem_t *mctx,
                                dns_acl_t **aclp) {
  // The old list goes first, so an option that has been removed from the configuration does not
  // leave its former list in force.
  if (*aclp != nullptr) dns_acl_detach(aclp);
  const cfg_obj_t *aclobj = nullptr;
  // An unwritten option is a success with *aclp left null. Callers test for that null to choose a
  // fall-back, as steps 3 and 19 of configure_view do.
  if (view_or_global(vconfig, config, aclname, &aclobj) != QEL_R_SUCCESS) return QEL_R_SUCCESS;
  // Some options hold several parts. For deny-answer-addresses, the "acl" part is picked out here,
  // while its "except-from" part goes to configure_view_nametable.
  if (acltuplename != nullptr) aclobj = cfg_tuple_get(aclobj, acltuplename);
  return cfg_acl_fromconfig(aclobj, config, ns_g_lctx, actx, mctx, 0, aclp);
}

qel_result_t configure_view_sortlist(const cfg_obj_t *vconfig, const cfg_obj_t *config, cfg_aclconfctx_t *actx,
                                     qel_mem_t *mctx, dns_acl_t **aclp) {
  // Follows the same contract as configure_view_acl: the former list is released, and an absent
  // sortlist succeeds with a null result.
  if (*aclp != nullptr) dns_acl_detach(aclp);
  const cfg_obj_t *aclobj = nullptr;
  if (view_or_global(vconfig, config, "sortlist", &aclobj) != QEL_R_SUCCESS) return QEL_R_SUCCESS;
  // The sortlist grammar nests address lists up to three deep.
  return cfg_acl_fromconfig(aclobj, config, ns_g_lctx, actx, mctx, 3, aclp);
}

qel_result_t configure_view_nametable(const cfg_obj_t *vconfig, const cfg_obj_t *config, const char *confname,
                                      const char *conftuplename, qel_mem_t *mctx, dns_rbt_t **rbtp) {
  // As with the access lists, the former table is dropped before the lookup. A null table
  // afterwards means that the option or the wanted part was not written.
  if (*rbtp != nullptr) dns_rbt_destroy(rbtp);
  const cfg_obj_t *obj = nullptr;
  if (view_or_global(vconfig, config, confname, &obj) != QEL_R_SUCCESS) return QEL_R_SUCCESS;
  if (conftuplename != nullptr) obj = cfg_tuple_get(obj, conftuplename);
  if (cfg_obj_isvoid(obj)) return QEL_R_SUCCESS;

  qel_result_t result = dns_rbt_create(mctx, nullptr, nullptr, rbtp);
  if (result != QEL_R_SUCCESS) return result;
  // Membership is what counts; every name carries the same non-null datum.
  static int one = 1;
  // The datum above is static because the tree stores its address and outlives this call; a local
  // variable would leave dangling pointers behind.
  for (const cfg_listelt_t *e = cfg_list_first(obj); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *nameobj = cfg_listelt_value(e);
    const char *str = cfg_obj_asstring(nameobj);
    // Storage for this one name, gone at the end of the loop's turn. The tree must not depend on
    // it after the add.
    dns_fixedname_t fixed;
    dns_name_t *name = nullptr;
    result = name_fromstring(str, &fixed, &name);
    if (result == QEL_R_SUCCESS) {
      // A name that the tree refuses fails the whole table, not just that entry. This failure is
      // logged with the entry's place, while a text that does not parse is returned to the caller
      // without a message from here.
      result = dns_rbt_addname(*rbtp, name, &one);
      if (result != QEL_R_SUCCESS)
        cfg_obj_log(nameobj, ns_g_lctx, QEL_LOG_ERROR, kAddFailed, str, confname, qel_result_totext(result));
    }
    if (result != QEL_R_SUCCESS) {
      // A partly filled table would match fewer names than were written, so it is destroyed and
      // the caller gets the error.
      dns_rbt_destroy(rbtp);
      return result;
    }
  }
  return QEL_R_SUCCESS;
}

// ---- record order ----

qel_result_t configure_order(dns_order_t *order, const cfg_obj_t *ent) {
  dns_rdataclass_t rdclass;
  // Omitted parts widen the rule: no class means any class, no type means any type, and no name
  // means "*". An entry with nothing but "order cyclic" thus covers all records.
  qel_result_t result = ns_config_getclass(cfg_tuple_get(ent, "class"), dns_rdataclass_any, &rdclass);
  if (result != QEL_R_SUCCESS) return result;
  dns_rdatatype_t rdtype;
  result = ns_config_gettype(cfg_tuple_get(ent, "type"), dns_rdatatype_any, &rdtype);
  if (result != QEL_R_SUCCESS) return result;
  const cfg_obj_t *nameobj = cfg_tuple_get(ent, "name");
  const char *str = cfg_obj_isstring(nameobj) ? cfg_obj_asstring(nameobj) : "*";
  dns_fixedname_t fixed;
  dns_name_t *name = nullptr;
  result = name_fromstring(str, &fixed, &name);
  if (result != QEL_R_SUCCESS) return result;

  const char *word = cfg_obj_asstring(cfg_tuple_get(ent, "order"));
  // Set in each branch of the chain below. A word other than the three is treated as impossible,
  // so the configuration grammar must have rejected it before this point.
  unsigned int mode;
  if (strcasecmp(word, "fixed") == 0)
    mode = DNS_ORDER_FIXED;
  else if (strcasecmp(word, "random") == 0)
    mode = DNS_ORDER_RANDOM;
  else if (strcasecmp(word, "cyclic") == 0)
    mode = DNS_ORDER_CYCLIC;
  else
    UNREACHABLE();

  // "*" names every owner: the root, which a wildcard does not cover, first.
  if (std::strcmp(str, "*") == 0) {
    // A bare "*" therefore adds two rules with the same type, class and mode, one for the root and
    // one for the wildcard. A name such as "*.example" adds just the one below.
    result = dns_order_add(order, dns_rootname, rdtype, rdclass, mode);
    if (result != QEL_R_SUCCESS) return result;
  }
  return dns_order_add(order, name, rdtype, rdclass, mode);
}

// ---- peers ----

qel_result_t configure_peer(const cfg_obj_t *cpeer, qel_mem_t *mctx, dns_peer_t **peerp) {
  REQUIRE(peerp != nullptr && *peerp == nullptr);
  qel_netaddr_t na;
  unsigned int prefixlen;
  // The statement's name is the address prefix that it applies to, so one server statement can
  // cover a whole network.
  cfg_obj_asnetprefix(cfg_map_getname(cpeer), &na, &prefixlen);
  dns_peer_t *peer = nullptr;
  qel_result_t result = dns_peer_newprefix(mctx, &na, prefixlen, &peer);
  if (result != QEL_R_SUCCESS) return result;
  // Chooses which spelling of the source options is read. For an IPv6 prefix, transfer-source-v6
  // is looked up and a plain transfer-source is not.
  bool v6 = na.family == AF_INET6;

  // Booleans, in the statement's order.
  static const struct {
    const char *name;
    qel_result_t (*set)(dns_peer_t *, bool);
  } flags[] = {{"bogus", dns_peer_setbogus},
               {"provide-ixfr", dns_peer_setprovideixfr},
               {"request-ixfr", dns_peer_setrequestixfr},
               {"request-nsid", dns_peer_setrequestnsid},
               {"edns", dns_peer_setsupportedns}};
  // The three sources, IPv4 or IPv6 by the prefix's family.
  static const struct {
    const char *name4;
    const char *name6;
    qel_result_t (*set)(dns_peer_t *, const qel_sockaddr_t *);
  } sources[] = {{"transfer-source", "transfer-source-v6", dns_peer_settransfersource},
                 {"notify-source", "notify-source-v6", dns_peer_setnotifysource},
                 {"query-source", "query-source-v6", dns_peer_setquerysource}};
  // Declared here, before the first goto, and cleared before each lookup so that no value carries
  // over from one option to the next.
  const cfg_obj_t *obj = nullptr;
  // A setter is called only for an option that is written. This keeps "not set for this peer"
  // distinct from an explicit no.
  for (const auto &f : flags) {
    obj = nullptr;
    if (cfg_map_get(cpeer, f.name, &obj) == QEL_R_SUCCESS) {
      result = f.set(peer, cfg_obj_asboolean(obj));
      if (result != QEL_R_SUCCESS) goto cleanup;
    }
  }
  obj = nullptr;
  if (cfg_map_get(cpeer, "edns-udp-size", &obj) == QEL_R_SUCCESS) {
    // The clamped size is what gets stored, so the peer may end up with another number than the
    // one written. The same holds for max-udp-size.
    result = dns_peer_setudpsize(peer, ns_server_clampudpsize(cfg_obj_asuint32(obj)));
    if (result != QEL_R_SUCCESS) goto cleanup;
  }
  obj = nullptr;
  if (cfg_map_get(cpeer, "max-udp-size", &obj) == QEL_R_SUCCESS) {
    result = dns_peer_setmaxudp(peer, ns_server_clampudpsize(cfg_obj_asuint32(obj)));
    if (result != QEL_R_SUCCESS) goto cleanup;
  }
  obj = nullptr;
  if (cfg_map_get(cpeer, "transfers", &obj) == QEL_R_SUCCESS) {
    result = dns_peer_settransfers(peer, cfg_obj_asuint32(obj));
    if (result != QEL_R_SUCCESS) goto cleanup;
  }
  obj = nullptr;
  if (cfg_map_get(cpeer, "transfer-format", &obj) == QEL_R_SUCCESS) {
    const char *str = cfg_obj_asstring(obj);
    // "many-answers" is recognised in any letter case, and other words mean one answer per
    // message.
    dns_transfer_format_t format = strcasecmp(str, "many-answers") == 0 ? dns_many_answers : dns_one_answer;
    result = dns_peer_settransferformat(peer, format);
    if (result != QEL_R_SUCCESS) goto cleanup;
  }
  obj = nullptr;
  if (cfg_map_get(cpeer, "keys", &obj) == QEL_R_SUCCESS) {
    result = dns_peer_setkeybycharp(peer, cfg_obj_asstring(obj));
    if (result != QEL_R_SUCCESS) goto cleanup;
  }
  for (const auto &src : sources) {
    obj = nullptr;
    if (cfg_map_get(cpeer, v6 ? src.name6 : src.name4, &obj) == QEL_R_SUCCESS) {
      const qel_sockaddr_t *addr = cfg_obj_assockaddr(obj);
      result = src.set(peer, addr);
      if (result != QEL_R_SUCCESS) goto cleanup;
      // A source address may name a fixed port, so the server is told about it here. The test lets
      // this function run before a server object exists.
      if (ns_g_server != nullptr) ns_add_reserved_dispatch(ns_g_server, addr);
    }
  }
  *peerp = peer;
  return QEL_R_SUCCESS;

cleanup:
  // Drops the peer built so far. *peerp is still null, since it is assigned only after the last
  // setter has succeeded.
  dns_peer_detach(&peer);
  return result;
}

// ---- zones ----

qel_result_t configure_hints(dns_view_t *view, const char *filename) {
  // The hints are loaded into a database of their own and given to the view only if that worked,
  // so a bad file does not disturb hints the view already has. The local reference is dropped
  // afterwards.
  dns_db_t *db = nullptr;
  qel_result_t result = dns_rootns_create(view->mctx, view->rdclass, filename, &db);
  if (result == QEL_R_SUCCESS) {
    dns_view_sethints(view, db);
    dns_db_detach(&db);
  }
  return result;
}

// The view's one redirect zone. The old view's is kept when its statement
// allows (a changed file or type makes a new zone).
qel_result_t configure_redirect_zone(const cfg_obj_t *config, const cfg_obj_t *zconfig, const cfg_obj_t *vconfig,
                                     dns_view_t *view, cfg_aclconfctx_t *aclconf, const dns_name_t *origin) {
  // This accessor returns a plain pointer without a new reference, so there is nothing to detach
  // here, unlike after dns_view_findzone.
  if (dns_view_redirectzone(view) != nullptr) {
    cfg_obj_log(zconfig, ns_g_lctx, QEL_LOG_ERROR, "redirect zone already exists");
    return QEL_R_EXISTS;
  }
  dns_zone_t *zone = nullptr;
  dns_view_t *pview = nullptr;
  qel_result_t result = dns_viewlist_find(&ns_g_server->viewlist, view->name, view->rdclass, &pview);
  if (result != QEL_R_SUCCESS && result != QEL_R_NOTFOUND) return result;
  if (pview != nullptr) {
    // The old zone needs a reference of its own before the old view is released, because the
    // accessor does not give one.
    if (dns_view_redirectzone(pview) != nullptr && ns_zone_reusable(dns_view_redirectzone(pview), zconfig))
      dns_zone_attach(dns_view_redirectzone(pview), &zone);
    dns_view_detach(&pview);
  }
  if (zone != nullptr) {
    dns_zone_setview(zone, view);
  } else {
    result = dns_zonemgr_createzone(ns_g_server->zonemgr, &zone);
    if (result != QEL_R_SUCCESS) return result;
    // The steps for a new zone are chained on result, so a single failure branch can release it.
    // Managing the zone comes last, when its origin and view are known.
    result = dns_zone_setorigin(zone, origin);
    if (result == QEL_R_SUCCESS) {
      dns_zone_setview(zone, view);
      result = dns_zonemgr_managezone(ns_g_server->zonemgr, zone);
    }
    if (result != QEL_R_SUCCESS) {
      dns_zone_detach(&zone);
      return result;
    }
    dns_zone_setstats(zone, ns_g_server->zonestats);
  }
  // The last argument is null because a redirect zone is not built as an inline-signing pair. The
  // view receives the zone only if its options were accepted, and the local reference is dropped
  // either way.
  result = ns_zone_configure(config, vconfig, zconfig, aclconf, zone, nullptr);
  if (result == QEL_R_SUCCESS) dns_view_setredirectzone(view, zone);
  dns_zone_detach(&zone);
  return result;
}

qel_result_t configure_zone(const cfg_obj_t *config, const cfg_obj_t *zconfig, const cfg_obj_t *vconfig,
                            qel_mem_t *mctx, dns_view_t *view, cfg_aclconfctx_t *aclconf, bool added) {
  const char *zname = cfg_obj_asstring(cfg_tuple_get(zconfig, "name"));
  // Backing store for origin, which is passed to the helpers below. It must stay in this frame
  // until they return.
  dns_fixedname_t fixorigin;
  dns_name_t *origin = nullptr;
  qel_result_t result = name_fromstring(zname, &fixorigin, &origin);
  if (result != QEL_R_SUCCESS) return result;

  dns_rdataclass_t zclass;
  // A zone without a class takes the view's. One that names another class is an error, since a
  // view serves a single class; the check comes before the type, so it also covers hint and
  // forward zones.
  result = ns_config_getclass(cfg_tuple_get(zconfig, "class"), view->rdclass, &zclass);
  if (result != QEL_R_SUCCESS) return result;
  if (zclass != view->rdclass) {
    const char *vname = vconfig != nullptr ? cfg_obj_asstring(cfg_tuple_get(vconfig, "name")) : "<default view>";
    cfg_obj_log(zconfig, ns_g_lctx, QEL_LOG_ERROR, kWrongClass, zname, vname);
    return QEL_R_FAILURE;
  }

  const cfg_obj_t *zoptions = cfg_tuple_get(zconfig, "options");
  const cfg_obj_t *typeobj = nullptr;
  // Everything below picks its path by the type, and configure_master_zone reads it again without
  // a test, so a zone without one stops here.
  if (zoptions == nullptr || cfg_map_get(zoptions, "type", &typeobj) != QEL_R_SUCCESS) {
    cfg_obj_log(zconfig, ns_g_lctx, QEL_LOG_ERROR, kNoType, zname);
    return QEL_R_FAILURE;
  }
  const char *ztype = cfg_obj_asstring(typeobj);

  // Hints are not a served zone. They fill the view's root hints and return without adding
  // anything to the zone table.
  if (strcasecmp(ztype, "hint") == 0) {
    const cfg_obj_t *fileobj = nullptr;
    if (cfg_map_get(zoptions, "file", &fileobj) != QEL_R_SUCCESS) {
      cfg_obj_log(zconfig, ns_g_lctx, QEL_LOG_ERROR, kNoFile, zname);
      return QEL_R_FAILURE;
    }
    // Hints for a name other than the root are skipped with a warning and count as success, so
    // they do not stop the configuration. The file option is still required of them, as it is
    // checked first.
    if (!dns_name_equal(origin, dns_rootname)) {
      cfg_obj_log(zconfig, ns_g_lctx, QEL_LOG_WARNING, kNonRootHints, zname);
      return QEL_R_SUCCESS;
    }
    const char *hintsfile = cfg_obj_asstring(fileobj);
    result = configure_hints(view, hintsfile);
    if (result != QEL_R_SUCCESS) {
      cfg_obj_log(zconfig, ns_g_lctx, QEL_LOG_ERROR, kBadHints, hintsfile, qel_result_totext(result));
      return result;
    }
    const cfg_obj_t *obj = nullptr;
    if (cfg_map_get(zoptions, "delegation-only", &obj) == QEL_R_SUCCESS && cfg_obj_asboolean(obj))
      return dns_view_adddelegationonly(view, origin);
    return QEL_R_SUCCESS;
  }

  // Such a zone has no data, just a forwarding rule for its name. Both options may be missing, in
  // which case null is passed on.
  if (strcasecmp(ztype, "forward") == 0) {
    const cfg_obj_t *forwarders = nullptr, *forwardtype = nullptr;
    (void)cfg_map_get(zoptions, "forwarders", &forwarders);
    (void)cfg_map_get(zoptions, "forward", &forwardtype);
    return configure_forward(config, view, origin, forwarders, forwardtype);
  }

  if (strcasecmp(ztype, "delegation-only") == 0) return dns_view_adddelegationonly(view, origin);

  if (strcasecmp(ztype, "redirect") == 0) return configure_redirect_zone(config, zconfig, vconfig, view, aclconf, origin);

  // The types left over, master and slave among them, hold zone data and share one path.
  return configure_master_zone(config, zconfig, vconfig, mctx, view, aclconf, added, zname, origin);
}

// ---- the view ----

qel_result_t configure_view(dns_view_t *view, const cfg_obj_t *config, const cfg_obj_t *vconfig,
                            ns_cachelist_t *cachelist, const cfg_obj_t *tarnkeys, qel_mem_t *mctx,
                            cfg_aclconfctx_t *actx, bool need_hints) {
  // The steps depend on their order: the additional-section cache precedes the zones that take it
  // over, policy zones are announced before the zone statements define them, and the cache
  // precedes the resolver. A failure jumps to cleanup and leaves the view partly configured, so
  // the caller must not put such a view into service.
  REQUIRE(DNS_VIEW_VALID(view));
  REQUIRE(cachelist != nullptr);
  const cfg_obj_t *voptions = vconfig != nullptr ? cfg_tuple_get(vconfig, "options") : nullptr;
  const cfg_obj_t *options = nullptr;
  if (config != nullptr) (void)cfg_map_get(config, "options", &options);

  // Options: the view's, the global ones, the built-in defaults.
  const cfg_obj_t *maps[4];
  // The first map that has an option wins. With no view statement and no options block the array
  // holds just the defaults, and its four slots fit the three maps and the closing null.
  int i = 0;
  if (voptions != nullptr) maps[i++] = voptions;
  if (options != nullptr) maps[i++] = options;
  maps[i++] = ns_g_defaults;
  maps[i] = nullptr;

  // Declared ahead of the first goto, which may not jump over their initialisation. cachesettings
  // is filled in step 9 and used in steps 12 and 13; viewcache is passed to step 12 and then step
  // 13, and is released at cleanup.
  dns_order_t *order = nullptr;
  const cfg_obj_t *obj = nullptr;
  ns_cachesettings_t cachesettings{};
  ns_viewcache_t viewcache{};
  qel_result_t result;

  // 1. The destination port of the view.
  {
    std::uint16_t port;
    result = ns_config_getport(config, &port);
    if (result != QEL_R_SUCCESS) {
      ns_server_log(QEL_LOG_ERROR, "%s: %s", "port", qel_result_totext(result));
      goto cleanup;
    }
    dns_view_setdstport(view, port);
  }

  // 2. The additional-section cache, which the zones made below pick up.
  {
    bool enable = get_bool(maps, "acache-enable");
    // The option is written in minutes and used in seconds, so 60 becomes 3600. cleaning-interval
    // in step 9 is converted the same way.
    unsigned int interval = get_uint32(maps, "acache-cleaning-interval") * 60;
    // When the cache is disabled its size is not read at all, so an oversized max-acache-size
    // brings no warning then.
    std::uint64_t size = enable ? get_size(ns_config_required(maps, "max-acache-size"), "max-acache-size") : 0;
    result = setup_view_acache(view, enable, interval, size);
    if (result != QEL_R_SUCCESS) goto cleanup;
  }

  // 3. Who may query, and on which addresses.
  result = configure_view_acl(vconfig, config, "allow-query", nullptr, actx, mctx, &view->query_acl);
  // allow-query is looked up without the defaults, so a null list means it was not written and the
  // built-in one is used. Testing result at each stage keeps the first error from being
  // overwritten by a later success.
  if (result == QEL_R_SUCCESS && view->query_acl == nullptr)
    result = configure_view_acl(nullptr, ns_g_config, "allow-query", nullptr, actx, mctx, &view->query_acl);
  if (result == QEL_R_SUCCESS)
    result = configure_view_acl(vconfig, config, "allow-query-on", nullptr, actx, mctx, &view->query_on_acl);
  if (result == QEL_R_SUCCESS && view->query_on_acl == nullptr)
    result = configure_view_acl(nullptr, ns_g_config, "allow-query-on", nullptr, actx, mctx, &view->query_on_acl);
  if (result != QEL_R_SUCCESS) goto cleanup;

  // 4. Response policy zones, which the zone statements below define.
  if (view->rdclass == dns_rdataclass_in && need_hints) {
    // Done before the zones, because configure_master_zone asks ns_rpz_definezone whether the zone
    // it is making is a policy zone.
    result = ns_rpz_configure_view(view, maps);
    if (result != QEL_R_SUCCESS) goto cleanup;
  }

  // 5. Zones.
  {
    const cfg_obj_t *zonelist = nullptr;
    // A view with its own statement takes the zones inside it, and top-level zones belong to the
    // default view alone. The two lists are not merged.
    if (voptions != nullptr)
      (void)cfg_map_get(voptions, "zone", &zonelist);
    else if (config != nullptr)
      (void)cfg_map_get(config, "zone", &zonelist);
    for (const cfg_listelt_t *e = cfg_list_first(zonelist); e != nullptr; e = cfg_list_next(e)) {
      // The first zone that fails ends the configuration of the whole view. The last argument
      // marks the zones of step 7, which were added at run time, apart from these.
      result = configure_zone(config, cfg_listelt_value(e), vconfig, mctx, view, actx, false);
      if (result != QEL_R_SUCCESS) goto cleanup;
    }
  }

  // 6. Every policy zone is one of them.
  result = ns_rpz_check_defined(view, maps);
  if (result != QEL_R_SUCCESS) goto cleanup;

  // 7. Zones added at run time, from the view's new-zone file.
  if (const cfg_obj_t *added = ns_newzone_zones(view); added != nullptr) {
    ns_server_log(QEL_LOG_INFO, "loading additional zones for view '%s'", view->name);
    for (const cfg_listelt_t *e = cfg_list_first(added); e != nullptr; e = cfg_list_next(e)) {
      // These go through the same path as configured zones, so one that step 5 has already put in
      // the view's table is refused with QEL_R_EXISTS.
      result = configure_zone(config, cfg_listelt_value(e), vconfig, mctx, view, actx, true);
      if (result != QEL_R_SUCCESS) goto cleanup;
    }
  }

  // 8. The loadable database module and the writeable zones it announces.
  result = ns_dlz_configure(view, config, voptions, mctx);
  if (result != QEL_R_SUCCESS) goto cleanup;

  // 9. Cache settings and name checks of responses.
  {
    cachesettings.cleaning_interval = get_uint32(maps, "cleaning-interval") * 60;
    cachesettings.max_cache_size = get_size(ns_config_required(maps, "max-cache-size"), "max-cache-size");
    cachesettings.zero_no_soa_ttl = get_bool(maps, "zero-no-soa-ttl-cache");
    obj = nullptr;
    // The built-in defaults are in maps, so a missing value here would be a broken build of the
    // defaults, not a user's mistake. This is why it is asserted instead of reported.
    result = ns_checknames_get(maps, "response", &obj);
    INSIST(result == QEL_R_SUCCESS);
    // Only "fail" turns the check on. A setting of "warn" or "ignore" leaves it off.
    view->check_names = strcasecmp(cfg_obj_asstring(obj), "fail") == 0;
  }

  // 10. DNS64 prefixes and their reverse zones.
  result = ns_dns64_configure(view, config, maps, mctx, actx);
  if (result != QEL_R_SUCCESS) goto cleanup;

  // 11. Validation settings and cache lifetimes.
  view->accept_expired = get_bool(maps, "dnssec-accept-expired");
  // The value is a boolean or the word "auto", and the type has to be tested before it is read.
  // Step 21 makes the same test to decide on the built-in root key.
  obj = ns_config_required(maps, "dnssec-validation");
  view->dnssec_validation = cfg_obj_isboolean(obj) ? cfg_obj_asboolean(obj) : true;  // "auto"
  view->max_cache_ttl = get_uint32(maps, "max-cache-ttl");
  view->max_ncache_ttl = get_uint32(maps, "max-ncache-ttl");
  // Negative answers are kept for a week at most, which is 604800 seconds: a setting of 1000000 is
  // cut to 604800, and 10800 stays as it is. This cut is made without a message.
  if (view->max_ncache_ttl > 7 * 24 * 3600) view->max_ncache_ttl = 7 * 24 * 3600;

  // 12. The cache: shared, kept from the old view, or new.
  result = configure_view_cache(view, maps, cachelist, &cachesettings, &viewcache);
  if (result != QEL_R_SUCCESS) goto cleanup;

  // 13. The resolver and the address database.
  result = configure_view_resolver(view, config, maps, &cachesettings, &viewcache, view->link.prev == nullptr,
                                   need_hints);
  if (result != QEL_R_SUCCESS) goto cleanup;

  // 14. Keys.
  result = configure_keys(view, config, vconfig);
  if (result != QEL_R_SUCCESS) goto cleanup;

  // 15. Peers: the view's own server statements, else the top level's.
  {
    // These maps differ from the ones above: server statements stand at the top level of the
    // configuration, not in its options block. The first map that has them wins, so a view with
    // its own server statements ignores the top level's.
    const cfg_obj_t *cmaps[3];
    int n = 0;
    if (voptions != nullptr) cmaps[n++] = voptions;
    if (config != nullptr) cmaps[n++] = config;
    cmaps[n] = nullptr;
    const cfg_obj_t *peers = nullptr;
    (void)ns_config_get(cmaps, "server", &peers);
    dns_peerlist_t *newpeers = nullptr;
    // The new list is filled on the side and swapped in at the end, so a bad server statement
    // leaves the view's present peers alone. With no statements at all, an empty list still
    // replaces the old one.
    result = dns_peerlist_new(mctx, &newpeers);
    if (result != QEL_R_SUCCESS) goto cleanup;
    for (const cfg_listelt_t *e = cfg_list_first(peers); e != nullptr; e = cfg_list_next(e)) {
      dns_peer_t *peer = nullptr;
      result = configure_peer(cfg_listelt_value(e), mctx, &peer);
      if (result != QEL_R_SUCCESS) {
        dns_peerlist_detach(&newpeers);
        goto cleanup;
      }
      dns_peerlist_addpeer(newpeers, peer);
      // The list keeps the peer on its own account, so the reference from configure_peer is given
      // up here.
      dns_peer_detach(&peer);
    }
    if (view->peers != nullptr) dns_peerlist_detach(&view->peers);
    view->peers = newpeers;
  }

  // 16. Record order.
  result = dns_order_create(mctx, &order);
  if (result != QEL_R_SUCCESS) goto cleanup;
  // If the option is not written, the rules come from the built-in defaults. They are added in the
  // order in which they are listed.
  obj = ns_config_required(maps, "rrset-order");
  for (const cfg_listelt_t *e = cfg_list_first(obj); e != nullptr; e = cfg_list_next(e)) {
    result = configure_order(order, cfg_listelt_value(e));
    if (result != QEL_R_SUCCESS) goto cleanup;
  }
  // Exchanged only after every entry has been accepted. The view attaches its own reference, and
  // the local one is released at cleanup.
  if (view->order != nullptr) dns_order_detach(&view->order);
  dns_order_attach(order, &view->order);

  // 17. The address-match environment.
  dns_aclenv_copy(&view->aclenv, &ns_g_server->aclenv);

  // 18. View choice and answer options.
  result = configure_view_acl(vconfig, config, "match-clients", nullptr, actx, mctx, &view->match_clients);
  // Neither match list has a fall-back here: one that is not written stays null.
  if (result == QEL_R_SUCCESS)
    result = configure_view_acl(vconfig, config, "match-destinations", nullptr, actx, mctx,
                                &view->match_destinations);
  if (result != QEL_R_SUCCESS) goto cleanup;
  obj = nullptr;
  // Read as an optional setting, so a missing option means false.
  view->match_recursive_only = ns_config_get(maps, "match-recursive-only", &obj) == QEL_R_SUCCESS &&
                               cfg_obj_asboolean(obj);
  // Must be set before the loop below and before configure_access, both of which act on it.
  view->recursion = get_bool(maps, "recursion");
  view->auth_nxdomain = get_bool(maps, "auth-nxdomain");
  view->minimal_responses = get_bool(maps, "minimal-responses");
  view->transfer_format =
      strcasecmp(cfg_obj_asstring(ns_config_required(maps, "transfer-format")), "many-answers") == 0 ? 1 : 0;
  // Runs the same check for two options, with a member pointer naming the field each one fills.
  // With "recursion yes", a written "no" for either one is logged and stored as true; with
  // "recursion no" it is kept.
  for (auto [option, text, field] : {std::tuple{"additional-from-auth", kAuthNoRecursion, &dns_view::additional_from_auth},
                                     std::tuple{"additional-from-cache", kCacheNoRecursion,
                                                &dns_view::additional_from_cache}}) {
    obj = ns_config_required(maps, option);
    bool value = cfg_obj_asboolean(obj);
    if (!value && view->recursion) {
      cfg_obj_log(obj, ns_g_lctx, QEL_LOG_WARNING, "%s", text);
      value = true;
    }
    view->*field = value;
  }

  // 19. Query-cache and recursion lists, deny-answer lists, sortlist, the
  // zones' default lists.
  result = configure_access(view, config, vconfig, actx, mctx);
  if (result != QEL_R_SUCCESS) goto cleanup;

  // 20. Transfer, NSID, clients per query and AAAA-filter options.
  view->provide_ixfr = get_bool(maps, "provide-ixfr");
  view->request_nsid = get_bool(maps, "request-nsid");
  dns_resolver_setclientsperquery(dns_view_resolver(view), get_uint32(maps, "clients-per-query"),
                                  get_uint32(maps, "max-clients-per-query"));
  // Three outcomes from one option: no gives 0, yes gives 1, and the remaining word gives 2.
  obj = ns_config_required(maps, "filter-aaaa-on-v4");
  if (cfg_obj_isboolean(obj))
    view->aaaa_filter_mode = cfg_obj_asboolean(obj) ? 1 : 0;
  else
    view->aaaa_filter_mode = 2;  // break-dnssec
  result = configure_view_acl(vconfig, config, "filter-aaaa", nullptr, actx, mctx, &view->aaaa_filter_acl);
  if (result != QEL_R_SUCCESS) goto cleanup;

  // 21. DNSSEC answers, trust anchors and must-be-secure names.
  view->dnssec_enable = get_bool(maps, "dnssec-enable");
  {
    // The look-aside setting has no default: view and global options only.
    const cfg_obj_t *lookmaps[3] = {};
    // The array starts out filled with nulls, so it is properly ended with none, one or two maps
    // in it.
    int n = 0;
    if (voptions != nullptr) lookmaps[n++] = voptions;
    if (options != nullptr) lookmaps[n++] = options;
    bool auto_dlv = false;
    // "auto" validation also takes the built-in root key.
    const bool auto_root = !cfg_obj_isboolean(ns_config_required(maps, "dnssec-validation"));
    // Sets auto_dlv, which the trust anchor step then needs; that is why the look-aside setting
    // comes first.
    result = configure_view_lookaside(view, lookmaps, &auto_dlv);
    if (result == QEL_R_SUCCESS)
      result = configure_view_dnsseckeys(view, vconfig, config, maps, tarnkeys, auto_dlv, auto_root, mctx);
    if (result != QEL_R_SUCCESS) goto cleanup;
    if (dns_view_resolver(view) != nullptr) {
      // Clears the names held by the resolver before the configured ones are added, so that a name
      // dropped from the configuration does not stay in force.
      dns_resolver_resetmustbesecure(dns_view_resolver(view));
      result = configure_view_mustbesecure(maps, dns_view_resolver(view));
      if (result != QEL_R_SUCCESS) goto cleanup;
    }
  }

  // 22. Glue preference and root delegation-only.
  obj = nullptr;
  // Zero stands for no preference. It remains when the option is missing or holds a word other
  // than "a" or "aaaa".
  view->preferred_glue = 0;
  if (ns_config_get(maps, "preferred-glue", &obj) == QEL_R_SUCCESS) {
    if (strcasecmp(cfg_obj_asstring(obj), "a") == 0)
      view->preferred_glue = dns_rdatatype_a;
    else if (strcasecmp(cfg_obj_asstring(obj), "aaaa") == 0)
      view->preferred_glue = dns_rdatatype_aaaa;
  }
  obj = nullptr;
  if (ns_config_get(maps, "root-delegation-only", &obj) == QEL_R_SUCCESS) {
    // Writing the option is enough to turn this on; its value just carries the list of names to
    // leave out.
    dns_view_setrootdelonly(view, true);
    const cfg_obj_t *exclude = cfg_tuple_get(obj, "exclude");
    for (const cfg_listelt_t *e = cfg_list_first(exclude); e != nullptr; e = cfg_list_next(e)) {
      dns_fixedname_t fixed;
      dns_name_t *name = nullptr;
      result = name_fromstring(cfg_obj_asstring(cfg_listelt_value(e)), &fixed, &name);
      if (result == QEL_R_SUCCESS) result = dns_view_excludedelegationonly(view, name);
      if (result != QEL_R_SUCCESS) goto cleanup;
    }
  } else {
    // Turned off explicitly, so the setting follows the present configuration and not a former
    // state of the view.
    dns_view_setrootdelonly(view, false);
  }

  // 23. Automatic empty zones, once every configured zone exists.
  result = ns_emptyzones_configure(view, config, vconfig, maps, mctx);
  if (result != QEL_R_SUCCESS) goto cleanup;

  // 24. Response-rate limiting, last.
  obj = nullptr;
  // The option has no fall-back here: without a rate-limit map in the view, the options block or
  // the defaults, no limiter is created.
  if (ns_config_get(maps, "rate-limit", &obj) == QEL_R_SUCCESS) {
    result = configure_rrl(view, config, obj, mctx, actx);
    if (result != QEL_R_SUCCESS) goto cleanup;
  }

  result = QEL_R_SUCCESS;

cleanup:
  // Both outcomes pass through here. The view has its own reference to the order by now if step 16
  // completed, so this releases just the local one.
  if (order != nullptr) dns_order_detach(&order);
  ns_viewcache_release(&viewcache);
  return result;
}

// Undoes the zone moves made while a new set of views was being configured. It is called with the
// list of views that should own the zones again, and relies on a reused zone still being in its
// old view's table.
void configure_view_revert(dns_viewlist_t *viewlist) {
  for (dns_view_t *view = viewlist->head; view != nullptr; view = view->link.next) {
    if (dns_view_zonetable(view) == nullptr) continue;
    (void)dns_zt_apply(dns_view_zonetable(view), false,
                       [](dns_zone_t *zone, void *arg) {
                         // The function has no captures, so that it can be passed as a plain
                         // callback; the owning view comes in through arg.
                         auto *owner = (dns_view_t *)arg;
                         dns_zone_t *raw = nullptr;
                         dns_zone_getraw(zone, &raw);
                         // Both halves of an inline-signed pair were moved, so both are moved
                         // back. raw is null for an ordinary zone, and a zone that already points
                         // at its owner is left alone.
                         for (dns_zone_t *z : {zone, raw}) {
                           if (z == nullptr || dns_zone_getview(z) == owner) continue;
                           dns_zone_setview(z, owner);
                           // The additional-section cache was switched together with the view, so
                           // it has to return with it. Otherwise the zone would go on using the
                           // cache of the view that was given up.
                           dns_zone_setacache(z, owner->acache);
                         }
                         if (raw != nullptr) dns_zone_detach(&raw);
                         return QEL_R_SUCCESS;
                       },
                       view);
  }
}
