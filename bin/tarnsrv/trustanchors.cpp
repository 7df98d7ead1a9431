// A view's trust anchors, its look-aside zone and its must-be-secure names.

#include <tarnsrv/trustanchors.h>

#include <tarnsrv/config.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>
#include <tarnsrv/zoneconf.h>

#include <cfg/log.h>
#include <dns/fixedname.h>
#include <dns/keytable.h>
#include <dns/log.h>
#include <dns/name.h>
#include <dns/rdataclass.h>
#include <dns/resolver.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dst/result.h>
#include <qel/assertions.h>
#include <qel/base64.h>
#include <qel/buffer.h>
#include <qel/file.h>
#include <qel/log.h>
#include <qel/digest.h>

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

constexpr const char *kBadInit = "managed key '%s': invalid initialization method '%s'";
constexpr const char *kWeakExponent = "%s key '%s' has a weak exponent";
constexpr const char *kNoCrypto = "ignoring %s key for '%s': no crypto support";
constexpr const char *kSkipping = "skipping %s key for '%s': %s";
constexpr const char *kConfiguring = "configuring %s key for '%s': %s";
constexpr const char *kNoKeytable = "couldn't create keytable";
constexpr const char *kBuiltinRoot = "using built-in root key for view %s";
constexpr const char *kNoBuiltinDlv =
    "dnssec-lookaside auto: no built-in look-aside key; look-aside validation is off for view %s";
constexpr const char *kBadKeyDir = "invalid managed-keys-directory %s: %s";
constexpr const char *kKeyZone = "set up managed keys zone for view %s, file '%s'";

// Limits the decoded key, not its base64 text: 4096 bytes correspond to 5464 base64 characters. It
// also sizes a stack array in make_key.
constexpr unsigned int kMaxKeyData = 4096;

// Downcases the name and completes it against the root, so "Example.COM" becomes "example.com.".
// The result points into *fixed and is valid just as long as that storage; a second call with the
// same storage overwrites the first name.
qel_result_t name_fromtext(const char *text, dns_fixedname_t *fixed, dns_name_t **namep) {
  dns_name_t *name = dns_fixedname_initname(fixed);
  qel_buffer_t b;
  qel_buffer_init(&b, (void *)text, (unsigned int)std::strlen(text));
  qel_buffer_add(&b, (unsigned int)std::strlen(text));
  qel_result_t result = dns_name_fromtext(name, &b, dns_rootname, DNS_NAME_DOWNCASE, nullptr);
  if (result == QEL_R_SUCCESS) *namep = name;
  return result;
}

// Steps 2-6 of making a key: class, ranges, key data, the weak exponent
// warning and the key itself. Failures are logged by the caller.
qel_result_t make_key(const cfg_obj_t *vconfig, const cfg_obj_t *key, const char *keystruct, const char *keyname,
                      dst_key_t **keyp, qel_mem_t *mctx) {
  // Without a view statement the class is IN. The built-in root key is loaded that way, with a
  // null vconfig.
  dns_rdataclass_t rdclass = dns_rdataclass_in;
  if (vconfig != nullptr) {
    qel_result_t result = ns_config_getclass(cfg_tuple_get(vconfig, "class"), dns_rdataclass_in, &rdclass);
    if (result != QEL_R_SUCCESS) return result;
  }

  const struct {
    const char *field, *what;
    std::uint32_t max;
  } ranges[] = {{"flags", "key flags", 0xffff}, {"protocol", "key protocol", 0xff}, {"algorithm", "key algorithm", 0xff}};
  std::uint32_t values[3];
  for (int i = 0; i < 3; i++) {
    values[i] = cfg_obj_asuint32(cfg_tuple_get(key, ranges[i].field));
    // The configuration yields 32-bit numbers, while the wire form has 16 bits for the flags and 8
    // each for protocol and algorithm. Checking first keeps the casts below from silently cutting
    // a value: protocol 259 would otherwise turn into 3. The message here names the field;
    // dstkey_fromconfig then logs its own line for the key.
    if (values[i] > ranges[i].max) {
      cfg_obj_log(key, ns_g_lctx, QEL_LOG_ERROR, "%s: %s", ranges[i].what, qel_result_totext(QEL_R_RANGE));
      return QEL_R_RANGE;
    }
  }

  unsigned char data[4 + kMaxKeyData];
  // The four-byte header of DNSKEY rdata, with the flags in network byte order. Flags 257,
  // protocol 3 and algorithm 8 give the bytes 1, 1, 3, 8.
  data[0] = (unsigned char)(values[0] >> 8);
  data[1] = (unsigned char)values[0];
  data[2] = (unsigned char)values[1];
  data[3] = (unsigned char)values[2];
  qel_buffer_t keydata;
  // Decoding starts right behind the header, so header and key form one contiguous rdata without a
  // further copy. The buffer's capacity is what stops an overlong key.
  qel_buffer_init(&keydata, data + 4, kMaxKeyData);
  qel_result_t result = qel_base64_decodestring(cfg_obj_asstring(cfg_tuple_get(key, "key")), &keydata);
  if (result != QEL_R_SUCCESS) return result;
  // The length guards the exponent test below, which reads two key bytes: data[4] is the
  // exponent's length and data[5] its first byte. Key text starting with "AQMA" decodes to 1, 3, 0
  // and so triggers the warning. The key is still made.
  unsigned int keylen = qel_buffer_usedlength(&keydata);

  // RSA keys with MD5 or SHA-1 and a public exponent of 3.
  if ((values[2] == 1 || values[2] == 5) && keylen > 1 && data[4] == 1 && data[5] == 3)
    cfg_obj_log(key, ns_g_lctx, QEL_LOG_WARNING, kWeakExponent, keystruct, keyname);

  dns_fixedname_t fixed;
  dns_name_t *name = nullptr;
  result = name_fromtext(keyname, &fixed, &name);
  if (result != QEL_R_SUCCESS) return result;
  qel_buffer_t rdata;
  qel_buffer_init(&rdata, data, 4 + keylen);
  qel_buffer_add(&rdata, 4 + keylen);
  return dst_key_fromdns(name, rdclass, &rdata, mctx, keyp);
}

// Every key of every statement in `lists` (a list of key lists) into the
// view's key table; with a filter only keys of that name.
qel_result_t load_view_keys(const cfg_obj_t *lists, const cfg_obj_t *vconfig, dns_view_t *view, bool managed,
                            const dns_name_t *filter, qel_mem_t *mctx) {
  // The table must already exist, so configure_view_dnsseckeys calls dns_view_initsecroots before
  // any load. The reference taken here is dropped at the end on success and failure alike.
  dns_keytable_t *secroots = nullptr;
  qel_result_t result = dns_view_getsecroots(view, &secroots);
  if (result != QEL_R_SUCCESS) return result;
  for (const cfg_listelt_t *l = cfg_list_first(lists); l != nullptr && result == QEL_R_SUCCESS; l = cfg_list_next(l)) {
    const cfg_obj_t *keys = cfg_listelt_value(l);
    for (const cfg_listelt_t *e = cfg_list_first(keys); e != nullptr; e = cfg_list_next(e)) {
      dst_key_t *key = nullptr;
      result = dstkey_fromconfig(vconfig, cfg_listelt_value(e), managed, &key, mctx);
      // An algorithm the key library lacks, or (never returned by it) no
      // crypto at all: that key alone is skipped, the others still load.
      if (result == DST_R_UNSUPPORTEDALG || result == DST_R_NOCRYPTO) {
        // The result has to be reset, not just passed over: if this were the last key of its list,
        // the leftover code would end the outer loop and be returned as a failure of the whole
        // load.
        result = QEL_R_SUCCESS;
        continue;
      }
      if (result != QEL_R_SUCCESS) break;
      // The filter compares the name of the finished key, so a key of another name is still
      // parsed, and a malformed one fails the load even though it would have been filtered out.
      if (filter != nullptr && !dns_name_equal(dst_key_name(key), filter)) {
        dst_key_free(&key);
        continue;
      }
      result = dns_keytable_add(secroots, managed, &key);
      // Frees the key if dns_keytable_add left it with this function, whatever the result was.
      if (key != nullptr) dst_key_free(&key);
      if (result != QEL_R_SUCCESS) break;
    }
  }
  dns_keytable_detach(&secroots);
  return result;
}

// The key statements of one name ("trusted-keys" or "managed-keys") in a
// map, as a list of key lists, or null.
const cfg_obj_t *key_lists(const cfg_obj_t *map, const char *statement) {
  // A null map counts as a map without the statement. load_both relies on this for a view that has
  // no options of its own.
  const cfg_obj_t *obj = nullptr;
  if (map == nullptr || cfg_map_get(map, statement, &obj) != QEL_R_SUCCESS) return nullptr;
  return obj;
}

// Trusted keys go first, and managed keys are not tried once those have failed. A map with neither
// statement is a success that adds nothing.
qel_result_t load_both(const cfg_obj_t *map, const cfg_obj_t *vconfig, dns_view_t *view, const dns_name_t *filter,
                       qel_mem_t *mctx) {
  qel_result_t result = QEL_R_SUCCESS;
  if (const cfg_obj_t *trusted = key_lists(map, "trusted-keys"); trusted != nullptr)
    result = load_view_keys(trusted, vconfig, view, false, filter, mctx);
  if (const cfg_obj_t *managed = key_lists(map, "managed-keys"); result == QEL_R_SUCCESS && managed != nullptr)
    result = load_view_keys(managed, vconfig, view, true, filter, mctx);
  return result;
}

}  // namespace

qel_result_t dstkey_fromconfig(const cfg_obj_t *vconfig, const cfg_obj_t *key, bool managed, dst_key_t **keyp,
                               qel_mem_t *mctx) {
  // make_key fills *keyp and the failure path frees whatever is there, so a key already held by
  // the caller must not come in.
  REQUIRE(keyp != nullptr && *keyp == nullptr);
  const char *keystruct = managed ? "managed" : "trusted";
  const char *keyname = cfg_obj_asstring(cfg_tuple_get(key, "name"));
  // This value serves the bad initialization method, which jumps to the failure path before
  // make_key has set a result. Such a key gets two log lines, one naming the method and a general
  // one.
  qel_result_t result = QEL_R_FAILURE;
  if (managed) {
    const char *init = cfg_obj_asstring(cfg_tuple_get(key, "init"));
    if (strcasecmp(init, "initial-key") != 0) {
      cfg_obj_log(key, ns_g_lctx, QEL_LOG_ERROR, kBadInit, keyname, init);
      goto failure;
    }
  }
  result = make_key(vconfig, key, keystruct, keyname, keyp, mctx);
  if (result == QEL_R_SUCCESS) return result;

// The two crypto results go back unchanged because load_view_keys tells them apart from real
// errors and skips the key. Other failures are logged with their reason and then flattened to
// QEL_R_FAILURE, which stops the load.
failure:
  if (*keyp != nullptr) dst_key_free(keyp);
  if (result == DST_R_NOCRYPTO) {
    cfg_obj_log(key, ns_g_lctx, QEL_LOG_ERROR, kNoCrypto, keystruct, keyname);
    return result;
  }
  if (result == DST_R_UNSUPPORTEDALG) {
    cfg_obj_log(key, ns_g_lctx, QEL_LOG_WARNING, kSkipping, keystruct, keyname, qel_result_totext(result));
    return result;
  }
  cfg_obj_log(key, ns_g_lctx, QEL_LOG_ERROR, kConfiguring, keystruct, keyname, qel_result_totext(result));
  return QEL_R_FAILURE;
}

qel_result_t configure_view_lookaside(dns_view_t *view, const cfg_obj_t **maps, bool *auto_dlv) {
  *auto_dlv = false;
  const cfg_obj_t *obj = nullptr;
  if (ns_config_get(maps, "dnssec-lookaside", &obj) != QEL_R_SUCCESS) return QEL_R_SUCCESS;
  const cfg_listelt_t *first = cfg_list_first(obj);
  if (first == nullptr) return QEL_R_SUCCESS;
  const cfg_obj_t *head = cfg_listelt_value(first);
  // The first entry decides: if it has no trust anchor, the function returns here, no look-aside
  // name is set and later entries are not read.
  if (!cfg_obj_isstring(cfg_tuple_get(head, "trust-anchor"))) {
    // "auto" would take the defaults' look-aside zone; there is none.
    if (strcasecmp(cfg_obj_asstring(cfg_tuple_get(head, "domain")), "auto") == 0) *auto_dlv = true;
    return QEL_R_SUCCESS;
  }
  dns_fixedname_t fixed;
  dns_name_t *name = nullptr;  // the last one counts
  // The anchors share one storage, so with "a.example" followed by "b.example" the view gets
  // b.example. Earlier ones are still parsed, and a bad one fails the call even if a good one
  // follows.
  for (const cfg_listelt_t *e = first; e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *anchor = cfg_tuple_get(cfg_listelt_value(e), "trust-anchor");
    if (!cfg_obj_isstring(anchor)) continue;
    qel_result_t result = name_fromtext(cfg_obj_asstring(anchor), &fixed, &name);
    if (result != QEL_R_SUCCESS) {
      cfg_obj_log(anchor, ns_g_lctx, QEL_LOG_ERROR, "'%s': %s", cfg_obj_asstring(anchor), qel_result_totext(result));
      return result;
    }
  }
  if (name == nullptr) return QEL_R_SUCCESS;
  // The pointer is about to be overwritten, so a name set earlier would be lost. This function may
  // run once per view.
  INSIST(view->lookaside == nullptr);
  // The copy comes from the view's own memory context, since the parsed name ends with this stack
  // frame. It is attached to the view after the duplication has succeeded, so a failure leaves
  // view->lookaside null.
  auto *lookaside = (dns_name_t *)qel_mem_get(view->mctx, sizeof(dns_name_t));
  dns_name_init(lookaside, nullptr);
  qel_result_t result = dns_name_dup(name, view->mctx, lookaside);
  if (result != QEL_R_SUCCESS) {
    qel_mem_put(view->mctx, lookaside, sizeof(dns_name_t));
    return result;
  }
  view->lookaside = lookaside;
  return QEL_R_SUCCESS;
}

qel_result_t configure_view_dnsseckeys(dns_view_t *view, const cfg_obj_t *vconfig, const cfg_obj_t *config,
                                       const cfg_obj_t **maps, const cfg_obj_t *tarnkeys, bool auto_dlv,
                                       bool auto_root, qel_mem_t *mctx) {
  // Class and name must both match. That view gets neither a key table nor a managed keys zone.
  if (view->rdclass == dns_rdataclass_chaos && std::strcmp(view->name, "_tarn") == 0) return QEL_R_SUCCESS;

  qel_result_t result = dns_view_initsecroots(view, mctx);
  if (result != QEL_R_SUCCESS) {
    qel_log_write(ns_g_lctx, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_SERVER, QEL_LOG_ERROR, kNoKeytable);
    return QEL_R_UNEXPECTED;
  }

  bool in = view->rdclass == dns_rdataclass_in;
  if (in && auto_dlv)
    qel_log_write(ns_g_lctx, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_SERVER, QEL_LOG_WARNING, kNoBuiltinDlv,
                  view->name);
  if (in && auto_root) {
    qel_log_write(ns_g_lctx, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_SERVER, QEL_LOG_WARNING, kBuiltinRoot,
                  view->name);
    // Keys come from tarnkeys if given, otherwise from ns_g_config. The root name as filter keeps
    // keys for other names in that source out of the view.
    result = load_both(tarnkeys != nullptr ? tarnkeys : ns_g_config, nullptr, view, dns_rootname, mctx);
    if (result != QEL_R_SUCCESS) return result;
  }

  const cfg_obj_t *voptions = vconfig != nullptr ? cfg_tuple_get(vconfig, "options") : nullptr;
  result = load_both(voptions, vconfig, view, nullptr, mctx);
  // Keys at the top level of the configuration go to views of class IN alone, while a view's own
  // keys were loaded above for its class.
  if (result == QEL_R_SUCCESS && in) result = load_both(config, vconfig, view, nullptr, mctx);
  if (result != QEL_R_SUCCESS) return result;

  const cfg_obj_t *obj = nullptr;
  const char *directory = nullptr;
  if (ns_config_get(maps, "managed-keys-directory", &obj) == QEL_R_SUCCESS) {
    directory = cfg_obj_asstring(obj);
    // Checked before the zone is made, so an unusable directory fails the view's configuration
    // here. Without the option directory stays null and the key file gets a bare relative name.
    result = qel_file_isdirectory(directory);
    if (result != QEL_R_SUCCESS) {
      qel_log_write(ns_g_lctx, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_SERVER, QEL_LOG_ERROR, kBadKeyDir, directory,
                    qel_result_totext(result));
      return result;
    }
  }
  return add_keydata_zone(view, directory, mctx);
}

// The default view uses a fixed file name; others use the SHA-256 digest of the view name, since a
// view name may hold characters such as "/" that do not fit in a file name. With directory
// "/var/keys" the default view gives "/var/keys/managed-keys.tarn".
qel_result_t keydata_filename(const char *viewname, const char *directory, char *buf, std::size_t size) {
  char digest[QEL_SHA256_DIGESTSTRINGLENGTH];
  const char *file = "managed-keys.tarn";
  // The 6 extra bytes are for ".mkeys".
  char hashed[QEL_SHA256_DIGESTSTRINGLENGTH + 6];
  if (std::strcmp(viewname, "_default") != 0) {
    qel_sha256_data(viewname, std::strlen(viewname), digest);
    std::snprintf(hashed, sizeof(hashed), "%s.mkeys", digest);
    file = hashed;
  }
  int n = directory != nullptr ? std::snprintf(buf, size, "%s/%s", directory, file)
                               : std::snprintf(buf, size, "%s", file);
  if (n < 0) return QEL_R_FAILURE;
  // snprintf returns the length it wanted, without the terminating zero, so equality already means
  // a cut name. "managed-keys.tarn" has 17 characters and needs a size of at least 18.
  return (std::size_t)n >= size ? QEL_R_NOSPACE : QEL_R_SUCCESS;
}

qel_result_t add_keydata_zone(dns_view_t *view, const char *directory, qel_mem_t *mctx) {
  // Without a server or zone manager there is nowhere to put the zone; that counts as success, and
  // the view simply has none.
  if (ns_g_server == nullptr || ns_g_server->zonemgr == nullptr) return QEL_R_SUCCESS;
  // A reload keeps the old view's zone, and with it the key state.
  dns_view_t *pview = nullptr;
  qel_result_t result = dns_viewlist_find(&ns_g_server->viewlist, view->name, view->rdclass, &pview);
  // Not found is the normal case for a new view and leads on to creating a zone.
  if (result != QEL_R_SUCCESS && result != QEL_R_NOTFOUND) return result;
  if (pview != nullptr) {
    dns_zone_t *old = dns_view_managedkeyszone(pview);
    if (old != nullptr) {
      // The new view gets the zone before the old view is detached below. On this path directory
      // is not used: the zone keeps its present file even if managed-keys-directory has changed.
      dns_view_setmanagedkeyszone(view, old);
      dns_zone_setview(old, view);
    }
    dns_view_detach(&pview);
    if (old != nullptr) return dns_zone_synckeyzone(dns_view_managedkeyszone(view));
  }

  char path[1024];
  result = keydata_filename(view->name, directory, path, sizeof(path));
  if (result != QEL_R_SUCCESS) return result;
  dns_zone_t *zone = nullptr;
  result = dns_zonemgr_createzone(ns_g_server->zonemgr, &zone);
  if (result != QEL_R_SUCCESS) return result;
  dns_acl_t *none = nullptr;
  // From here each step runs if the ones before it succeeded, so errors fall through to the shared
  // cleanup at the end instead of returning early and leaking zone or none.
  result = dns_zone_setorigin(zone, dns_rootname);
  if (result == QEL_R_SUCCESS) result = dns_zone_setfile(zone, path);
  if (result == QEL_R_SUCCESS) result = dns_acl_none(mctx, &none);
  if (result == QEL_R_SUCCESS) {
    dns_zone_setview(zone, view);
    dns_zone_settype(zone, dns_zone_key);
    dns_zone_setclass(zone, view->rdclass);
    result = dns_zonemgr_managezone(ns_g_server->zonemgr, zone);
  }
  if (result == QEL_R_SUCCESS) {
    if (view->acache != nullptr) dns_zone_setacache(zone, view->acache);
    // Never answers a client: it holds state, not data to serve.
    dns_zone_setqueryacl(zone, none);
    dns_zone_setqueryonacl(zone, none);
    dns_zone_setdialup(zone, 0);
    dns_zone_setnotifytype(zone, 0);
    dns_zone_setoption(zone, DNS_ZONEOPT_NOCHECKNS, true);
    dns_zone_setjournalsize(zone, 0);
    dns_zone_setstats(zone, ns_g_server->zonestats);
    result = ns_zone_setquerystats(zone, mctx, 0);
  }
  if (none != nullptr) dns_acl_detach(&none);
  if (result == QEL_R_SUCCESS) {
    // The view learns of the zone after the whole setup has succeeded, so a failed setup never
    // leaves it with a half-configured one. The detach below drops this function's own reference
    // in both cases.
    dns_view_setmanagedkeyszone(view, zone);
    qel_log_write(ns_g_lctx, QEL_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, QEL_LOG_INFO, kKeyZone, view->name, path);
  }
  dns_zone_detach(&zone);
  return result;
}

// Entries are applied in order, and the first failure ends the loop without undoing those already
// given to the resolver. An entry with the value false is passed on too, not skipped.
qel_result_t configure_view_mustbesecure(const cfg_obj_t **maps, dns_resolver_t *resolver) {
  const cfg_obj_t *obj = nullptr;
  if (ns_config_get(maps, "dnssec-must-be-secure", &obj) != QEL_R_SUCCESS) return QEL_R_SUCCESS;
  for (const cfg_listelt_t *e = cfg_list_first(obj); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *entry = cfg_listelt_value(e);
    dns_fixedname_t fixed;
    dns_name_t *name = nullptr;
    qel_result_t result = name_fromtext(cfg_obj_asstring(cfg_tuple_get(entry, "name")), &fixed, &name);
    if (result == QEL_R_SUCCESS)
      result = dns_resolver_setmustbesecure(resolver, name, cfg_obj_asboolean(cfg_tuple_get(entry, "value")));
    if (result != QEL_R_SUCCESS) return result;
  }
  return QEL_R_SUCCESS;
}
