// DS digests.
#include <dns/ds.h>
#include <dns/name.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <dst/result.h>
#include <qel/assertions.h>

#include <openssl/evp.h>

#include <cctype>
#include <cstring>

namespace {

// Maps a digest type to the name OpenSSL is asked for. Null means the type is unknown here; a
// known name can still fail to fetch when no loaded provider offers it.
const char *digest_name(unsigned int type) {
  switch (type) {
    case DNS_DSDIGEST_SHA1: return "SHA1";
    case DNS_DSDIGEST_SHA256: return "SHA256";
    case DNS_DSDIGEST_GOST: return "md_gost94";
    case DNS_DSDIGEST_SHA384: return "SHA384";
    default: return nullptr;
  }
}

}  // namespace

bool dns_ds_digest_supported(unsigned int digest_type) {
  const char *n = digest_name(digest_type);
  if (n == nullptr) return false;
  EVP_MD *md = EVP_MD_fetch(nullptr, n, nullptr);
  if (md == nullptr) return false;
  EVP_MD_free(md);
  return true;
}

qel_result_t dns_ds_buildrdata(const dns_name_t *owner, const dns_rdata_t *key, unsigned int digest_type,
                               unsigned char *buffer, dns_rdata_t *rdata) {
  REQUIRE(owner != nullptr && key != nullptr && buffer != nullptr && rdata != nullptr);
  REQUIRE(key->type == dns_rdatatype_dnskey || key->type == dns_rdatatype_cdnskey || key->type == dns_rdatatype_key);
  const char *n = digest_name(digest_type);
  if (n == nullptr) return DST_R_UNSUPPORTEDALG;
  EVP_MD *md = EVP_MD_fetch(nullptr, n, nullptr);
  if (md == nullptr) return DST_R_UNSUPPORTEDALG;
  qel_region_t kr;
  dns_rdata_toregion(key, &kr);
  // The algorithm is the fourth byte of the key data, read below as base[3], so shorter data
  // cannot be used.
  if (kr.length < 4) {
    EVP_MD_free(md);
    return DNS_R_FORMERR;
  }
  // The owner in canonical (lower-case) wire form, then the DNSKEY data.
  qel_region_t nr;
  dns_name_toregion(owner, &nr);
  unsigned char lower[DNS_NAME_MAXWIRE];
  // Lowering every byte also runs over the label lengths, which is harmless: they are at most 63
  // and 'A' is 65.
  for (unsigned int i = 0; i < nr.length; i++) lower[i] = (unsigned char)std::tolower(nr.base[i]);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, lower, nr.length) == 1 &&
            EVP_DigestUpdate(ctx, kr.base, kr.length) == 1 && EVP_DigestFinal_ex(ctx, digest, &dlen) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  // Four bytes of the buffer go to the header. A SHA-256 digest has 32 bytes and makes 36 bytes of
  // DS data.
  if (!ok || dlen > DNS_DS_BUFFERSIZE - 4) return DST_R_CRYPTOFAILURE;
  dns_keytag_t tag = dst_region_computeid(&kr, kr.base[3]);
  // The tag is stored high byte first: 0x1234 becomes 0x12, 0x34. Algorithm and digest type
  // follow, one byte each.
  buffer[0] = (unsigned char)(tag >> 8);
  buffer[1] = (unsigned char)tag;
  buffer[2] = kr.base[3];
  buffer[3] = (unsigned char)digest_type;
  std::memcpy(buffer + 4, digest, dlen);
  qel_region_t r{buffer, 4 + dlen};
  dns_rdata_fromregion(rdata, key->rdclass, dns_rdatatype_ds, &r);
  return QEL_R_SUCCESS;
}
