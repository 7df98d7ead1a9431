// TSIG keys of the lookup engine: from key text (-y), from a key clause file
// or from a DNSSEC key file (-k). A key that cannot be made is reported and
// the lookups go unsigned.
#include <cstdio>
#include <cstring>

#include <cfg/cfg.h>
#include <cfg/grammar.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/tsig.h>
#include <dst/dst.h>
#include <dst/result.h>
#include <qel/base64.h>
#include <qel/buffer.h>
#include <qel/file.h>
#include <qel/mem.h>

#include "askrhost.h"

// The TSIG key from keynametext and keysecret (base64). A bad key is reported
// and the lookups go unsigned.
void setup_text_key(void) {
  // A failed step leaves its code in result and the later steps are skipped, so control still
  // reaches the report and the two releases at the end. Allocation failures are the exception and
  // end the program.
  qel_result_t result;
  dns_fixedname_t fkeyname;
  dns_name_t *keyname = dns_fixedname_initname(&fkeyname);
  qel_buffer_t secretbuf;
  unsigned int secretsize;
  unsigned char *secretstore;
  qel_buffer_t *namebuf = nullptr;

  debug("setup_text_key()");
  result = qel_buffer_allocate(mctx, &namebuf, MXNAME);
  check_result(result, "qel_buffer_allocate");
  qel_buffer_putstr(namebuf, keynametext);
  // Four base64 characters carry three bytes, so this is an upper bound: 8 characters with two
  // pads reserve 6 bytes but decode to 4.
  secretsize = static_cast<unsigned int>(std::strlen(keysecret)) * 3 / 4;
  // The extra byte keeps the request above zero when keysecret is empty.
  secretstore = static_cast<unsigned char *>(qel_mem_allocate(mctx, secretsize + 1));
  if (secretstore == nullptr) fatal("memory allocation failure in %s:%d", "askrhost", __LINE__);
  qel_buffer_init(&secretbuf, secretstore, secretsize);
  result = qel_base64_decodestring(keysecret, &secretbuf);
  if (result == QEL_R_SUCCESS) {
    // From here on the size is the decoded length, without the room that padding took up in the
    // estimate.
    secretsize = qel_buffer_usedlength(&secretbuf);
    if (hmacname == nullptr) {
      result = DST_R_UNSUPPORTEDALG;
    } else {
      result = dns_name_fromtext(keyname, namebuf, dns_rootname, 0, nullptr);
      if (result == QEL_R_SUCCESS)
        result = dns_tsigkey_create(keyname, hmacname, secretstore, static_cast<int>(secretsize), false, nullptr,
                                    0, 0, mctx, nullptr, &key);
    }
  }
  // key->key may be touched only after a successful create, hence the else branch.
  if (result != QEL_R_SUCCESS)
    std::printf(";; Couldn't create key %s: %s\n", keynametext, qel_result_totext(result));
  else
    dst_key_setbits(key->key, static_cast<std::uint16_t>(digestbits));
  qel_mem_free(mctx, secretstore);
  qel_buffer_free(&namebuf);
}

// keyfile as a key clause file: one key statement with its algorithm and
// secret, which become keynametext/keysecret and the HMAC algorithm.
qel_result_t read_confkey(void) {
  cfg_parser_t *pctx = nullptr;
  cfg_obj_t *file = nullptr;
  const cfg_obj_t *keyobj = nullptr, *secretobj = nullptr, *algorithmobj = nullptr;

  // Gives a missing file its own result code before any parser exists that would need destroying.
  if (!qel_file_exists(keyfile)) return QEL_R_FILENOTFOUND;
  qel_result_t result = cfg_parser_create(mctx, nullptr, &pctx);
  if (result != QEL_R_SUCCESS) return result;
  result = cfg_parse_file(pctx, keyfile, &cfg_type_sessionkey, &file);
  // Each step runs only if the one before it succeeded, and the first failure is what the caller
  // gets back.
  if (result == QEL_R_SUCCESS) result = cfg_map_get(file, "key", &keyobj);
  if (result == QEL_R_SUCCESS) {
    (void)cfg_map_get(keyobj, "secret", &secretobj);
    (void)cfg_map_get(keyobj, "algorithm", &algorithmobj);
    if (secretobj == nullptr || algorithmobj == nullptr) fatal("key must have algorithm and secret");
    const char *keyname = cfg_obj_asstring(cfg_map_getname(keyobj));
    // The texts are copied into the globals because setup_text_key reads them there and the parsed
    // objects are destroyed below. Longer texts are cut to MXNAME - 1 characters.
    std::snprintf(keynametext, sizeof(keynametext), "%s", keyname);
    std::snprintf(keysecret, sizeof(keysecret), "%s", cfg_obj_asstring(secretobj));
    parse_hmac(cfg_obj_asstring(algorithmobj));
    // Must follow parse_hmac, since the key is built with hmacname. A failure in here is printed
    // there and does not change the result returned below.
    setup_text_key();
  }
  // The parsed tree is destroyed through pctx, so it has to go before the parser.
  if (file != nullptr) cfg_obj_destroy(pctx, &file);
  cfg_parser_destroy(&pctx);
  return result;
}

// Tries keyfile as a DNSSEC key file first and falls back to read_confkey, which completes the key
// itself. On the first path the algorithm stored in the key file selects hmacname.
void setup_file_key(void) {
  dst_key_t *dstkey = nullptr;
  char keynamebuf[MXNAME];

  debug("setup_file_key()");
  qel_result_t result =
      dst_key_fromtarnsrvfile(keyfile, nullptr, DST_TYPE_PRIVATE | DST_TYPE_KEY, mctx, &dstkey);
  if (result != QEL_R_SUCCESS) {
    result = read_confkey();
    if (result == QEL_R_SUCCESS) return;
    // The text printed is the reason the second attempt failed, as result was overwritten.
    std::fprintf(stderr, "Couldn't read key from %s: %s\n", keyfile, qel_result_totext(result));
    return;
  }
  dns_name_format(dst_key_name(dstkey), keynamebuf, sizeof(keynamebuf));
  switch (dst_key_alg(dstkey)) {
    case DST_ALG_HMACMD5:
      hmacname = dns_tsig_hmacmd5_name;
      break;
    case DST_ALG_HMACSHA1:
      hmacname = dns_tsig_hmacsha1_name;
      break;
    case DST_ALG_HMACSHA224:
      hmacname = dns_tsig_hmacsha224_name;
      break;
    case DST_ALG_HMACSHA256:
      hmacname = dns_tsig_hmacsha256_name;
      break;
    case DST_ALG_HMACSHA384:
      hmacname = dns_tsig_hmacsha384_name;
      break;
    case DST_ALG_HMACSHA512:
      hmacname = dns_tsig_hmacsha512_name;
      break;
    default:
      // Reached by any key that is not one of the six HMAC kinds above; key stays as it was.
      std::printf(";; Couldn't create key %s: bad algorithm\n", keynamebuf);
      dst_key_free(&dstkey);
      return;
  }
  result = dns_tsigkey_createfromkey(dst_key_name(dstkey), hmacname, dstkey, false, nullptr, 0, 0, mctx,
                                     nullptr, &key);
  if (result != QEL_R_SUCCESS)
    std::printf(";; Couldn't create key %s: %s\n", keynamebuf, qel_result_totext(result));
  // Runs whether or not the create succeeded, to give up this function's own reference.
  dst_key_free(&dstkey);
}
