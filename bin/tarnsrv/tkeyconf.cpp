// TKEY context from the options: the server's Diffie-Hellman key pair, the
// domain of the key names the server chooses, the GSS-API credential and the
// keytab path. The context owns everything it holds.

#include <tarnsrv/tkeyconf.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dst/dst.h>
#include <dst/gssapi.h>
#include <qel/buffer.h>
#include <qel/mem.h>

#include <cstring>

namespace {

// Names are completed against the root, so "example.com" and "example.com." parse alike, and
// letter case stays as written. On success *namep points into *fixed, which must therefore outlive
// the name; on failure *namep is untouched.
qel_result_t parse_name(const char *text, dns_fixedname_t *fixed, dns_name_t **namep) {
  dns_name_t *name = dns_fixedname_initname(fixed);
  qel_buffer_t b;
  qel_buffer_init(&b, const_cast<char *>(text), (unsigned int)std::strlen(text));
  // qel_buffer_init starts with an empty buffer over the text; this marks the bytes as present, so
  // the parser has input.
  qel_buffer_add(&b, (unsigned int)std::strlen(text));
  qel_result_t result = dns_name_fromtext(name, &b, dns_rootname, 0, nullptr);
  if (result == QEL_R_SUCCESS) *namep = name;
  return result;
}

// An absent option is skipped. The first failure returns at once with earlier members still set,
// because ns_tkeyctx_fromconfig then destroys the whole context.
qel_result_t fill(const cfg_obj_t *options, qel_mem_t *mctx, dns_tkeyctx_t *tctx) {
  const cfg_obj_t *obj = nullptr;
  dns_fixedname_t fixed;
  dns_name_t *name = nullptr;
  qel_result_t result;

  // The key files K<name>+002+<id> in the working directory; the private
  // half stays in the context and is never logged.
  if (cfg_map_get(options, "tkey-dhkey", &obj) == QEL_R_SUCCESS) {
    result = parse_name(cfg_obj_asstring(cfg_tuple_get(obj, "name")), &fixed, &name);
    if (result != QEL_R_SUCCESS) return result;
    auto id = (dns_keytag_t)cfg_obj_asuint32(cfg_tuple_get(obj, "keyid"));
    result = dst_key_fromfile(name, id, DST_ALG_DH, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE | DST_TYPE_KEY, nullptr,
                              mctx, &tctx->dhkey);
    if (result != QEL_R_SUCCESS) return result;
  }

  obj = nullptr;
  if (cfg_map_get(options, "tkey-domain", &obj) == QEL_R_SUCCESS) {
    result = parse_name(cfg_obj_asstring(obj), &fixed, &name);
    if (result != QEL_R_SUCCESS) return result;
    // The parsed name lives in fixed, which is on this stack frame and is reused for the
    // credential below, so the context needs its own copy.
    tctx->domain = qel_mem_new<dns_name_t>(mctx);
    if (tctx->domain == nullptr) return QEL_R_NOMEMORY;
    dns_name_init(tctx->domain, nullptr);
    result = dns_name_dup(name, mctx, tctx->domain);
    if (result != QEL_R_SUCCESS) {
      // The copy failed, so the structure is released here and the pointer cleared; otherwise the
      // caller's dns_tkeyctx_destroy would meet a freed domain.
      qel_mem_delete(mctx, tctx->domain);
      tctx->domain = nullptr;
      return result;
    }
  }

  obj = nullptr;
  if (cfg_map_get(options, "tkey-gssapi-credential", &obj) == QEL_R_SUCCESS) {
    result = parse_name(cfg_obj_asstring(obj), &fixed, &name);
    if (result != QEL_R_SUCCESS) return result;
    result = dst_gssapi_acquirecred(name, false, &tctx->gsscred);
    if (result != QEL_R_SUCCESS) return result;
  }

  obj = nullptr;
  if (cfg_map_get(options, "tkey-gssapi-keytab", &obj) == QEL_R_SUCCESS) {
    const char *path = cfg_obj_asstring(obj);
    // The count includes the terminating zero: a path of 11 characters takes 12 bytes, and memcpy
    // carries the terminator across.
    std::size_t n = std::strlen(path) + 1;
    tctx->gssapi_keytab = static_cast<char *>(qel_mem_allocate(mctx, n));
    if (tctx->gssapi_keytab == nullptr) return QEL_R_NOMEMORY;
    std::memcpy(tctx->gssapi_keytab, path, n);
  }
  return QEL_R_SUCCESS;
}

}  // namespace

// *tctxp is written on success alone, and the caller then owns the context.
qel_result_t ns_tkeyctx_fromconfig(const cfg_obj_t *options, qel_mem_t *mctx, qel_entropy_t *ectx,
                                   dns_tkeyctx_t **tctxp) {
  dns_tkeyctx_t *tctx = nullptr;
  qel_result_t result = dns_tkeyctx_create(mctx, ectx, &tctx);
  if (result != QEL_R_SUCCESS) return result;
  result = fill(options, mctx, tctx);
  if (result != QEL_R_SUCCESS) {
    dns_tkeyctx_destroy(&tctx);
    return result;
  }
  *tctxp = tctx;
  return QEL_R_SUCCESS;
}
