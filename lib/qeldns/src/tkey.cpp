// The TKEY context and the answering of TKEY requests (RFC 2930): keys
// agreed by Diffie-Hellman (RFC 2539 KEY data) and the deletion of such keys.

#include <dns/fixedname.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/tkey.h>
#include <dns/tsig.h>
#include <dst/gssapi.h>
#include <dst/result.h>
#include <qel/assertions.h>
#include <qel/buffer.h>
#include <qel/mem.h>
#include <qel/result.h>
#include <qel/stdtime.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

// Manages the context that holds the server's Diffie-Hellman key and answers TKEY requests with
// it. dns_tkey_processquery copies the request's TKEY out of the message, checks the mode and the
// signer, and passes on to process_dh or process_delete, which change the key ring and fill in a
// tkey_answer. build_response then turns the same message into the reply. Protocol errors travel
// in the answer's error field together with a success result, so the client still gets a reply;
// other result codes go back to the caller with no reply built.
qel_result_t dns_tkeyctx_create(qel_mem_t *mctx, qel_entropy_t *ectx, dns_tkeyctx_t **tctxp) {
  REQUIRE(mctx != nullptr && tctxp != nullptr && *tctxp == nullptr);
  dns_tkeyctx_t *tctx = qel_mem_new<dns_tkeyctx_t>(mctx);
  if (tctx == nullptr)
    return QEL_R_NOMEMORY;
  tctx->mctx = nullptr;
  // The context holds its own references to the memory context and the entropy source, which
  // dns_tkeyctx_destroy gives back.
  qel_mem_attach(mctx, &tctx->mctx);
  tctx->ectx = nullptr;
  if (ectx != nullptr)
    qel_entropy_attach(ectx, &tctx->ectx);
  *tctxp = tctx;
  return QEL_R_SUCCESS;
}

void dns_tkeyctx_destroy(dns_tkeyctx_t **tctxp) {
  REQUIRE(tctxp != nullptr && *tctxp != nullptr);
  dns_tkeyctx_t *tctx = *tctxp;
  *tctxp = nullptr;
  // Kept aside because the frees below need it; tctx itself goes last, together with its reference
  // to the memory context.
  qel_mem_t *mctx = tctx->mctx;
  if (tctx->dhkey != nullptr)
    dst_key_free(&tctx->dhkey);
  if (tctx->domain != nullptr) {
    // The name's contents go first, then the structure that points to them.
    dns_name_free(tctx->domain, mctx);
    qel_mem_delete(mctx, tctx->domain);
  }
  if (tctx->gsscred != nullptr)
    dst_gssapi_releasecred(&tctx->gsscred);
  if (tctx->gssapi_keytab != nullptr)
    qel_mem_free(mctx, tctx->gssapi_keytab);
  if (tctx->ectx != nullptr)
    qel_entropy_detach(&tctx->ectx);
  qel_mem_deleteanddetach(tctx);
}

namespace {

constexpr unsigned int nonce_size = 16;

// The request's TKEY, copied out before the request turns into the response.
struct tkey_request {
  // owner and algorithm point into the fixed names of this same struct, so it must be filled and
  // used in place: a copy would still point into the original.
  dns_fixedname_t ownerfn;
  dns_name_t *owner = nullptr;
  dns_fixedname_t algfn;
  dns_name_t *algorithm = nullptr;
  dns_rdataclass_t rdclass = dns_rdataclass_any;
  std::uint32_t inception = 0;
  std::uint32_t expire = 0;
  std::uint16_t mode = 0;
  std::vector<unsigned char> key;
};

// What goes into the response's answer section.
struct tkey_answer {
  const dns_name_t *owner = nullptr;  // the TKEY owner
  std::uint32_t inception = 0;
  std::uint32_t expire = 0;
  std::uint16_t error = 0;
  std::vector<unsigned char> key;  // the server's nonce
  // Borrowed from the TKEY context, which goes on owning it; nothing that handles the answer may
  // free it.
  dst_key_t *serverkey = nullptr;  // its KEY record goes along (Diffie-Hellman)
};

// The TKEY record of the request: in the additional section, or (as some
// clients send it) in the answer section.
qel_result_t find_tkey(dns_message_t *msg, tkey_request *req) {
  // The additional section is searched first, so a TKEY there wins over one in the answer section.
  for (dns_section_t section : {DNS_SECTION_ADDITIONAL, DNS_SECTION_ANSWER}) {
    for (dns_name_t *n = msg->sections[section].head; n != nullptr; n = n->link.next) {
      for (dns_rdataset_t *set = n->list.head; set != nullptr; set = set->link.next) {
        // Just the first record of a TKEY set is used, and a set without records is passed over.
        if (set->type != dns_rdatatype_tkey || dns_rdataset_first(set) != QEL_R_SUCCESS) continue;
        dns_rdata_t rd = DNS_RDATA_INIT;
        dns_rdataset_current(set, &rd);
        dns_rdata_tkey_t tkey;
        // A TKEY that does not parse ends the search; no later one is tried in its place.
        if (dns_rdata_tostruct(&rd, &tkey, nullptr) != QEL_R_SUCCESS) return DNS_R_FORMERR;
        // The owner is read again when the reply's record is added, after dns_message_reply has
        // reworked the message, so it must not point into the old sections.
        req->owner = dns_fixedname_initname(&req->ownerfn);
        req->algorithm = dns_fixedname_initname(&req->algfn);
        if (dns_name_copy(n, req->owner, nullptr) != QEL_R_SUCCESS ||
            dns_name_copy(&tkey.algorithm, req->algorithm, nullptr) != QEL_R_SUCCESS)
          return DNS_R_FORMERR;
        req->rdclass = rd.rdclass;
        req->inception = tkey.inception;
        req->expire = tkey.expire;
        req->mode = tkey.mode;
        req->key.assign(tkey.key, tkey.key + tkey.keylen);
        return QEL_R_SUCCESS;
      }
    }
  }
  return DNS_R_FORMERR;
}

// The client's Diffie-Hellman KEY from the additional section, or null.
dst_key_t *find_dhkey(dns_message_t *msg) {
  for (dns_name_t *n = msg->sections[DNS_SECTION_ADDITIONAL].head; n != nullptr; n = n->link.next) {
    for (dns_rdataset_t *set = n->list.head; set != nullptr; set = set->link.next) {
      if (set->type != dns_rdatatype_key) continue;
      for (qel_result_t r = dns_rdataset_first(set); r == QEL_R_SUCCESS; r = dns_rdataset_next(set)) {
        dns_rdata_t rd = DNS_RDATA_INIT;
        dns_rdataset_current(set, &rd);
        // KEY data begins with two bytes of flags and one of protocol, which puts the algorithm in
        // byte 3; the length test comes first so that this byte exists.
        if (rd.length < 4 || rd.data[3] != DST_ALG_DH) continue;
        qel_buffer_t b;
        qel_buffer_init(&b, rd.data, rd.length);
        qel_buffer_add(&b, rd.length);
        dst_key_t *key = nullptr;
        // A key that cannot be parsed is skipped and the next record tried. The caller must free
        // the key it gets.
        if (dst_key_fromdns(n, rd.rdclass, &b, msg->mctx, &key) == QEL_R_SUCCESS) return key;
      }
    }
  }
  return nullptr;
}

// keying material = DH value XOR (MD5(query nonce | DH value) | MD5(server nonce | DH value)),
// the shorter operand padded with zeros (RFC 2930 section 4.1).
bool keying_material(const std::vector<unsigned char> &dh, const std::vector<unsigned char> &querynonce,
                     const std::vector<unsigned char> &servernonce, std::vector<unsigned char> *out) {
  unsigned char digests[2 * 16];
  const std::vector<unsigned char> *nonces[2] = {&querynonce, &servernonce};
  for (int i = 0; i < 2; i++) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    unsigned int len = 0;
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, nonces[i]->data(), nonces[i]->size()) == 1 &&
              EVP_DigestUpdate(ctx, dh.data(), dh.size()) == 1 &&
              EVP_DigestFinal_ex(ctx, digests + 16 * i, &len) == 1 && len == 16;
    // Released before ok is looked at, so the failure path frees it too; a null context is allowed
    // here.
    EVP_MD_CTX_free(ctx);
    if (!ok) return false;
  }
  // The result is as long as the longer operand. A 128-byte DH value gives 128 bytes, of which the
  // first 32 are mixed with the digests; a 20-byte one gives 32 bytes, the last 12 being digest
  // alone.
  out->assign(dh.size() > sizeof(digests) ? dh.size() : sizeof(digests), 0);
  for (std::size_t i = 0; i < out->size(); i++) {
    unsigned char a = i < dh.size() ? dh[i] : 0;
    unsigned char b = i < sizeof(digests) ? digests[i] : 0;
    (*out)[i] = a ^ b;
  }
  return true;
}

// A record set of one datum, owned by the message, under a copy of `owner`.
qel_result_t add_record(dns_message_t *msg, dns_section_t section, const dns_name_t *owner,
                        dns_rdataclass_t rdclass, dns_rdatatype_t type, const unsigned char *data,
                        unsigned int len) {
  qel_buffer_t *copy = nullptr;
  // An empty datum still asks for one byte, so that the allocation is never of size zero.
  qel_result_t r = qel_buffer_allocate(msg->mctx, &copy, len > 0 ? len : 1);
  if (r != QEL_R_SUCCESS) return r;
  qel_buffer_putmem(copy, data, len);
  // The record's data will point into this block. The message owns it from the next step on, so it
  // outlives this call and the failure paths below do not free it.
  unsigned char *kept = static_cast<unsigned char *>(qel_buffer_base(copy));
  dns_message_takebuffer(msg, &copy);

  dns_name_t *name = nullptr;
  dns_rdata_t *rd = nullptr;
  dns_rdatalist_t *list = nullptr;
  dns_rdataset_t *set = nullptr;
  // Each step runs only while r is still a success, so r ends up holding the first failure.
  r = dns_message_gettempname(msg, &name);
  if (r == QEL_R_SUCCESS) r = dns_name_dup(owner, msg->mctx, name);
  if (r == QEL_R_SUCCESS) r = dns_message_gettemprdata(msg, &rd);
  if (r == QEL_R_SUCCESS) r = dns_message_gettemprdatalist(msg, &list);
  if (r == QEL_R_SUCCESS) r = dns_message_gettemprdataset(msg, &set);
  if (r != QEL_R_SUCCESS) {
    if (set != nullptr) dns_message_puttemprdataset(msg, &set);
    if (list != nullptr) dns_message_puttemprdatalist(msg, &list);
    if (rd != nullptr) dns_message_puttemprdata(msg, &rd);
    if (name != nullptr) dns_message_puttempname(msg, &name);
    return r;
  }
  qel_region_t reg{kept, len};
  dns_rdata_fromregion(rd, rdclass, type, &reg);
  list->rdclass = rdclass;
  list->type = type;
  list->covers = 0;
  list->ttl = 0;
  dns_rdatalist_append(list, rd);
  r = dns_rdatalist_tordataset(list, set);
  if (r != QEL_R_SUCCESS) {
    dns_message_puttemprdataset(msg, &set);
    dns_message_puttempname(msg, &name);
    return r;
  }
  // The sections are touched only from here on, so a failure above leaves them as they were.
  dns_message_appendset(name, set);
  dns_message_addname(msg, name, section);
  return QEL_R_SUCCESS;
}

// Turns the request into the response carrying the TKEY (and the server's KEY).
qel_result_t build_response(dns_message_t *msg, const tkey_request &req, const tkey_answer &ans) {
  dns_rdata_tkey_t tkey;
  std::memset(&tkey, 0, sizeof(tkey));
  tkey.common.rdclass = req.rdclass;
  tkey.common.rdtype = dns_rdatatype_tkey;
  tkey.mctx = nullptr;
  dns_name_init(&tkey.algorithm, nullptr);
  dns_name_clone(req.algorithm, &tkey.algorithm);
  tkey.inception = ans.inception;
  tkey.expire = ans.expire;
  tkey.mode = req.mode;
  tkey.error = ans.error;
  // The key is either empty or the 16-byte nonce, so the narrowing loses nothing.
  tkey.keylen = (std::uint16_t)ans.key.size();
  tkey.key = const_cast<unsigned char *>(ans.key.data());
  tkey.otherlen = 0;
  tkey.other = nullptr;
  // Enough for the largest record built here: an algorithm name of up to 255 bytes, 16 bytes of
  // fixed fields and the 16-byte nonce make 287.
  std::vector<unsigned char> wire(512);
  qel_buffer_t b;
  qel_buffer_init(&b, wire.data(), (unsigned int)wire.size());
  dns_rdata_t rd = DNS_RDATA_INIT;
  qel_result_t r = dns_rdata_fromstruct(&rd, req.rdclass, dns_rdatatype_tkey, &tkey, &b);
  if (r != QEL_R_SUCCESS) return r;

  std::vector<unsigned char> keywire;
  if (ans.serverkey != nullptr) {
    keywire.resize(2048);
    qel_buffer_t kb;
    qel_buffer_init(&kb, keywire.data(), (unsigned int)keywire.size());
    r = dst_key_todns(ans.serverkey, &kb);
    if (r != QEL_R_SUCCESS) return r;
    // Cut to the bytes written, since the size of keywire becomes the length of the KEY record.
    keywire.resize(qel_buffer_usedlength(&kb));
  }

  // Both records are encoded by now, so an encoding failure returns while the message is still the
  // request.
  r = dns_message_reply(msg, true);
  if (r != QEL_R_SUCCESS) return r;
  r = add_record(msg, DNS_SECTION_ANSWER, ans.owner, req.rdclass, dns_rdatatype_tkey, rd.data, rd.length);
  if (r == QEL_R_SUCCESS && ans.serverkey != nullptr)
    r = add_record(msg, DNS_SECTION_ANSWER, dst_key_name(ans.serverkey), dst_key_class(ans.serverkey),
                   dns_rdatatype_key, keywire.data(), (unsigned int)keywire.size());
  return r;
}

// The lifetime of a new key: what the client asked for, at most a day.
std::uint32_t key_expiry(std::uint32_t now, std::uint32_t asked) {
  // With now = 1000, asked = 1600 gives 600 and is kept if within the limit. An asked time already
  // past, such as 990, wraps to 4294967286 and so gets the full lifetime instead of a rejection.
  std::uint32_t ahead = asked - now;  // modulo 2^32, as the record's times are
  if (ahead == 0 || ahead > DNS_TKEY_MAXLIFETIME) return now + DNS_TKEY_MAXLIFETIME;
  return asked;
}

// The name of a key the server names itself: 16 hex digits under `domain`.
qel_result_t random_keyname(const dns_name_t *domain, dns_name_t *out) {
  unsigned char raw[8];
  if (RAND_bytes(raw, sizeof(raw)) != 1) return DST_R_NORANDOMNESS;
  char label[2 * sizeof(raw) + 2];
  // Each call writes two digits and a NUL that the next call overwrites; the last NUL lands at
  // index 16 of the 18 bytes.
  for (unsigned int i = 0; i < sizeof(raw); i++) std::snprintf(label + 2 * i, 3, "%02x", raw[i]);
  return dns_name_fromstring2(out, label, domain != nullptr ? domain : dns_rootname, 0, nullptr);
}

// Agrees on a secret with the client and enters it in the ring as a new TSIG key. The answer's
// owner, times, nonce and server key are set only after the key has been created, so an error
// reply carries no key data.
qel_result_t process_dh(dns_message_t *msg, dns_tkeyctx_t *tctx, dns_tsigkeyring_t *ring, const tkey_request &req,
                        const dns_name_t *signer, dns_fixedname_t *keynamefn, tkey_answer *ans) {
  if (tctx == nullptr || tctx->dhkey == nullptr) {
    ans->error = dns_tsigerror_badmode;
    return QEL_R_SUCCESS;
  }
  if (ring == nullptr) return DNS_R_REFUSED;
  // The round trip through the dst number leads from the name in the request to the library's name
  // for that algorithm; null means that it cannot be used.
  const dns_name_t *alg = dns_tsig_algfromdst(dns_tsig_algtodst(req.algorithm));
  if (alg == nullptr) {
    ans->error = dns_tsigerror_badalg;
    return QEL_R_SUCCESS;
  }
  dst_key_t *client = find_dhkey(msg);
  // Both sides must use the same prime and generator, or they could not arrive at a common secret.
  if (client == nullptr || !dst_key_paramcompare(client, tctx->dhkey)) {
    if (client != nullptr) dst_key_free(&client);
    ans->error = dns_tsigerror_badkey;
    return QEL_R_SUCCESS;
  }
  unsigned int size = 0;
  qel_result_t r = dst_key_secretsize(tctx->dhkey, &size);
  // size stays 0 if the query for it fails; one byte is then allocated, and the test of r skips
  // the computation.
  std::vector<unsigned char> dh(size > 0 ? size : 1);
  qel_buffer_t sb;
  qel_buffer_init(&sb, dh.data(), (unsigned int)dh.size());
  if (r == QEL_R_SUCCESS) r = dst_key_computesecret(client, tctx->dhkey, &sb);
  dst_key_free(&client);
  if (r != QEL_R_SUCCESS) {
    // A public value outside the group, typically: the client's fault.
    ans->error = dns_tsigerror_badkey;
    return QEL_R_SUCCESS;
  }
  // keying_material hashes and XORs dh.size() bytes, so unused space at the end would change the
  // key and the client would derive another one.
  dh.resize(qel_buffer_usedlength(&sb));

  // The server's Diffie-Hellman key is the same for each request, so a fresh nonce is what makes
  // repeated exchanges with one client key end in different secrets.
  std::vector<unsigned char> nonce(nonce_size);
  if (RAND_bytes(nonce.data(), (int)nonce.size()) != 1) return DST_R_NORANDOMNESS;
  std::vector<unsigned char> secret;
  if (!keying_material(dh, req.key, nonce, &secret)) return DST_R_CRYPTOFAILURE;
  OPENSSL_cleanse(dh.data(), dh.size());

  dns_name_t *keyname = dns_fixedname_initname(keynamefn);
  // A root owner means that the client leaves the choice of name to the server; another owner is
  // taken as the key's name.
  if (dns_name_equal(req.owner, dns_rootname))
    r = random_keyname(tctx->domain, keyname);
  else
    r = dns_name_copy(req.owner, keyname, nullptr);
  if (r != QEL_R_SUCCESS) return r;

  qel_stdtime_t now;
  qel_stdtime_get(&now);
  std::uint32_t expire = key_expiry(now, req.expire);
  r = dns_tsigkey_create(keyname, alg, secret.data(), (int)secret.size(), true, signer, now, expire, msg->mctx, ring,
                         nullptr);
  OPENSSL_cleanse(secret.data(), secret.size());
  // A name already in the ring is reported as BADNAME.
  if (r == QEL_R_EXISTS) {
    ans->error = dns_tsigerror_badname;
    return QEL_R_SUCCESS;
  }
  if (r != QEL_R_SUCCESS) return r;
  // keyname lives in the caller's keynamefn, not in this frame, because build_response reads it
  // after this function has returned.
  ans->owner = keyname;
  ans->inception = now;
  ans->expire = expire;
  ans->key = std::move(nonce);
  ans->serverkey = tctx->dhkey;
  return QEL_R_SUCCESS;
}

// Marks the key named by the TKEY owner as deleted. On success the answer is left alone, so the
// reply repeats the request's owner and times with error 0 and no key.
qel_result_t process_delete(dns_message_t *msg, dns_tsigkeyring_t *ring, const tkey_request &req,
                            tkey_answer *ans) {
  // A successful find hands over a reference, which both paths below must detach.
  dns_tsigkey_t *key = nullptr;
  if (dns_tsigkey_find(&key, req.owner, nullptr, ring) != QEL_R_SUCCESS) {
    ans->error = dns_tsigerror_badname;
    return QEL_R_SUCCESS;
  }
  // Only the key itself may end its life.
  if (msg->tsigkey != key) {
    // The test compares pointers, so the message must be signed with this very key object; another
    // key of the same signer gets BADKEY.
    dns_tsigkey_detach(&key);
    ans->error = dns_tsigerror_badkey;
    return QEL_R_SUCCESS;
  }
  dns_tsigkey_setdeleted(key);
  dns_tsigkey_detach(&key);
  return QEL_R_SUCCESS;
}

}  // namespace

qel_result_t dns_tkey_processquery(dns_message_t *msg, dns_tkeyctx_t *tctx, dns_tsigkeyring_t *ring) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  tkey_request req;
  qel_result_t r = find_tkey(msg, &req);
  if (r != QEL_R_SUCCESS) return r;

  tkey_answer ans;
  // The answer starts as an echo of the request. Error replies and deletions keep these values; a
  // successful key exchange replaces them.
  ans.owner = req.owner;
  ans.inception = req.inception;
  ans.expire = req.expire;

  if (req.mode != DNS_TKEYMODE_DIFFIEHELLMAN && req.mode != DNS_TKEYMODE_DELETE) {
    // GSS-API cannot be offered here; the other modes are not defined for servers to answer.
    ans.error = dns_tsigerror_badmode;
    // Answered without asking for a signer, since nothing on this path changes the ring.
    return build_response(msg, req, ans);
  }

  // Both modes change the ring, so the request must prove who sent it.
  dns_fixedname_t signerfn;
  dns_name_t *signer = dns_fixedname_initname(&signerfn);
  if (dns_message_signer(msg, signer) != QEL_R_SUCCESS) return DNS_R_REFUSED;

  // Declared out here so that a name chosen in process_dh stays valid until the reply is built.
  dns_fixedname_t keynamefn;
  if (req.mode == DNS_TKEYMODE_DIFFIEHELLMAN)
    r = process_dh(msg, tctx, ring, req, signer, &keynamefn, &ans);
  else
    r = process_delete(msg, ring, req, &ans);
  if (r != QEL_R_SUCCESS) return r;
  return build_response(msg, req, ans);
}
