// TSIG key rings from `key` statements.

#include <tarnsrv/tsigconf.h>

#include <tarnsrv/config.h>
#include <tarnsrv/globals.h>

#include <cfg/log.h>
#include <dns/fixedname.h>
#include <dns/result.h>
#include <qel/assertions.h>
#include <qel/base64.h>
#include <qel/buffer.h>
#include <qel/log.h>
#include <qel/stdtime.h>

#include <cstring>

// Turns the key statements of the configuration into a ring of TSIG keys.
// ns_tsigkeyring_fromconfig gathers the global and view maps, creates the ring and passes each key
// list found to add_initial_keys, which parses name, algorithm and secret and creates the key in
// the ring. The first key that fails stops the load, and the caller then gets the error and no
// ring. Decoded secrets live in a short-lived buffer that is zeroed before it is freed.
qel_result_t add_initial_keys(const cfg_obj_t *list, dns_tsigkeyring_t *ring, qel_mem_t *mctx) {
  for (const cfg_listelt_t *e = cfg_list_first(list); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *key = cfg_listelt_value(e);
    const char *keyid = cfg_obj_asstring(cfg_map_getname(key));
    const cfg_obj_t *algobj = nullptr, *secretobj = nullptr;
    // The checker refuses a key without either; here it is an internal error.
    RUNTIME_CHECK(cfg_map_get(key, "algorithm", &algobj) == QEL_R_SUCCESS);
    RUNTIME_CHECK(cfg_map_get(key, "secret", &secretobj) == QEL_R_SUCCESS);
    const char *algstr = cfg_obj_asstring(algobj);
    const char *secretstr = cfg_obj_asstring(secretobj);

    unsigned char *secret = nullptr;
    std::size_t secretalloc = 0;
    dns_tsigkey_t *tsigkey = nullptr;
    const dns_name_t *alg = nullptr;
    std::uint16_t bits = 0;
    dns_fixedname_t fkey;
    dns_name_t *keyname = dns_fixedname_initname(&fkey);
    unsigned char keynamedata[1024];
    qel_buffer_t keynamesrc, keynamebuf;
    // qel_buffer_init sets only the capacity, and the add marks the text as present; without it
    // the parser would see an empty name.
    qel_buffer_init(&keynamesrc, (void *)keyid, (unsigned int)std::strlen(keyid));
    qel_buffer_add(&keynamesrc, (unsigned int)std::strlen(keyid));
    qel_buffer_init(&keynamebuf, keynamedata, sizeof(keynamedata));
    qel_result_t result = dns_name_fromtext(keyname, &keynamesrc, dns_rootname, DNS_NAME_DOWNCASE, &keynamebuf);
    if (result != QEL_R_SUCCESS) goto failure;

    if (ns_config_getkeyalgorithm(algstr, &alg, &bits) != QEL_R_SUCCESS) {
      cfg_obj_log(algobj, ns_g_lctx, QEL_LOG_ERROR, "key '%s': has a unsupported algorithm '%s'", keyid, algstr);
      result = DNS_R_BADALG;
      goto failure;
    }

    {
      // Base64 yields three bytes for every four characters.
      secretalloc = std::strlen(secretstr) * 3 / 4;
      // A 24-character secret reserves 24 * 3 / 4 = 18 bytes, though with "==" padding it decodes
      // to 16. An empty one still gets one byte, and the matching put must pass the same size.
      secret = (unsigned char *)qel_mem_get(mctx, secretalloc > 0 ? secretalloc : 1);
      if (secret == nullptr) {
        result = QEL_R_NOMEMORY;
        goto failure;
      }
      qel_buffer_t secretbuf;
      qel_buffer_init(&secretbuf, secret, (unsigned int)secretalloc);
      result = qel_base64_decodestring(secretstr, &secretbuf);
      if (result != QEL_R_SUCCESS) goto failure;
      qel_stdtime_t now;
      qel_stdtime_get(&now);
      result = dns_tsigkey_create(keyname, alg, secret, (int)qel_buffer_usedlength(&secretbuf), false, nullptr,
                                  now, now, mctx, ring, &tsigkey);
      // The ring's key holds its own copy; this one is not left in freed memory.
      std::memset(secret, 0, secretalloc);
      qel_mem_put(mctx, secret, secretalloc > 0 ? secretalloc : 1);
      // The result is tested after the buffer is gone, so the failure path must find null here or
      // it would free the secret twice.
      secret = nullptr;
      if (result != QEL_R_SUCCESS) goto failure;
    }

    INSIST(tsigkey != nullptr);
    // The bits from the algorithm text are set on the key the ring now shares; the detach below
    // drops just the local reference.
    dst_key_setbits(tsigkey->key, bits);
    dns_tsigkey_detach(&tsigkey);
    continue;

  failure:
    cfg_obj_log(key, ns_g_lctx, QEL_LOG_ERROR, "configuring key '%s': %s", keyid, qel_result_totext(result));
    if (secret != nullptr) {
      std::memset(secret, 0, secretalloc);
      qel_mem_put(mctx, secret, secretalloc > 0 ? secretalloc : 1);
    }
    return result;
  }
  return QEL_R_SUCCESS;
}

qel_result_t ns_tsigkeyring_fromconfig(const cfg_obj_t *config, const cfg_obj_t *vconfig, qel_mem_t *mctx,
                                       dns_tsigkeyring_t **ringp) {
  REQUIRE(ringp != nullptr && *ringp == nullptr);
  // Room for the global map, the view's options and the null that ends the loop below.
  const cfg_obj_t *maps[3];
  int i = 0;
  if (config != nullptr) maps[i++] = config;
  if (vconfig != nullptr) maps[i++] = cfg_tuple_get(vconfig, "options");
  maps[i] = nullptr;

  dns_tsigkeyring_t *ring = nullptr;
  qel_result_t result = dns_tsigkeyring_create(mctx, &ring);
  if (result != QEL_R_SUCCESS) return result;
  for (i = 0; maps[i] != nullptr; i++) {
    const cfg_obj_t *keylist = nullptr;
    if (cfg_map_get(maps[i], "key", &keylist) != QEL_R_SUCCESS) continue;
    result = add_initial_keys(keylist, ring, mctx);
    if (result != QEL_R_SUCCESS) {
      // Dropping the ring also discards the keys already added, and *ringp stays null.
      dns_tsigkeyring_detach(&ring);
      return result;
    }
  }
  *ringp = ring;
  return QEL_R_SUCCESS;
}
