// NSEC3 hashed owner names.
#include <dns/name.h>
#include <dns/nsec3.h>
#include <dns/result.h>
#include <qel/assertions.h>
#include <qel/base32.h>
#include <qel/buffer.h>
#include <qel/iterated_hash.h>

#include <cctype>
#include <cstring>

unsigned int dns_nsec3_hashlength(dns_hash_t hash) { return hash == dns_hash_sha1 ? 20u : 0u; }

bool dns_nsec3_supportedhash(dns_hash_t hash) { return hash == dns_hash_sha1; }

qel_result_t dns_nsec3_hashname(dns_fixedname_t *result, unsigned char rethash[NSEC3_MAX_HASH_LENGTH],
                                std::size_t *hash_length, const dns_name_t *name, const dns_name_t *origin,
                                dns_hash_t hashalg, unsigned int iterations, const unsigned char *salt,
                                std::size_t saltlength) {
  REQUIRE(result != nullptr && name != nullptr && origin != nullptr);
  REQUIRE(salt != nullptr || saltlength == 0);
  if (!dns_nsec3_supportedhash(hashalg)) return DNS_R_BADALG;
  if (saltlength > DNS_NSEC3_SALTSIZE || iterations > 0xffffu) return QEL_R_RANGE;
  // The hash is over the lower-cased wire form of the name.
  qel_region_t r;
  dns_name_toregion(name, &r);
  unsigned char lower[DNS_NAME_MAXWIRE];
  for (unsigned int i = 0; i < r.length; i++) lower[i] = (unsigned char)std::tolower(r.base[i]);
  unsigned char hash[NSEC3_MAX_HASH_LENGTH];
  int len = qel_iterated_hash(hash, hashalg, (int)iterations, salt, (int)saltlength, lower, (int)r.length);
  if (len <= 0) return DNS_R_BADALG;
  if (rethash != nullptr) std::memcpy(rethash, hash, (std::size_t)len);
  if (hash_length != nullptr) *hash_length = (std::size_t)len;

  // One label: the base32hex text of the hash.
  unsigned char text[1 + 64];
  qel_buffer_t tb;
  qel_buffer_init(&tb, text + 1, sizeof(text) - 1);
  qel_region_t hr{hash, (unsigned int)len};
  qel_result_t res = qel_base32hexnp_totext(&hr, 0, "", &tb);
  if (res != QEL_R_SUCCESS) return res;
  text[0] = (unsigned char)qel_buffer_usedlength(&tb);
  dns_name_t label;
  dns_name_init(&label, nullptr);
  qel_region_t lr{text, 1u + text[0]};
  dns_name_fromregion(&label, &lr);
  dns_name_t *out = dns_fixedname_initname(result);
  return dns_name_concatenate(&label, origin, out, nullptr);
}
