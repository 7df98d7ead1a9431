// Key lists of the signing tools: the keys of a zone's DNSKEY set and of a
// key directory, their publish/sign/remove hints from the timing metadata,
// and the DNSKEY changes that bring the zone's set in line with them.
#include <dns/diff.h>
#include <dns/dnssec.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dst/result.h>
#include <qel/assertions.h>
#include <qel/buffer.h>
#include <qel/mem.h>
#include <qel/stdtime.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

bool same_key(dst_key_t *a, dst_key_t *b) {
  if (dst_key_alg(a) != dst_key_alg(b)) return false;
  bool tags = dst_key_id(a) == dst_key_id(b) || dst_key_rid(a) == dst_key_id(b) || dst_key_id(a) == dst_key_rid(b);
  return tags && dst_key_pubcompare(a, b, true);
}

dns_dnsseckey_t *find_in(dns_dnsseckeylist_t *list, dst_key_t *key) {
  for (dns_dnsseckey_t *k = list->head; k != nullptr; k = k->link.next) {
    if (same_key(k->key, key)) return k;
  }
  return nullptr;
}

// A DNSKEY tuple for the key into the diff.
qel_result_t key_tuple(dst_key_t *key, const dns_name_t *origin, dns_ttl_t ttl, dns_diffop_t op, dns_diff_t *diff,
                       qel_mem_t *mctx) {
  unsigned char buf[DST_KEY_MAXSIZE];
  qel_buffer_t b;
  qel_buffer_init(&b, buf, sizeof(buf));
  qel_result_t r = dst_key_todns(key, &b);
  if (r != QEL_R_SUCCESS) return r;
  dns_rdata_t rd = DNS_RDATA_INIT;
  qel_region_t reg{buf, qel_buffer_usedlength(&b)};
  dns_rdata_fromregion(&rd, dst_key_class(key), dns_rdatatype_dnskey, &reg);
  dns_difftuple_t *t = nullptr;
  r = dns_difftuple_create(mctx, op, origin, ttl, &rd, &t);
  if (r != QEL_R_SUCCESS) return r;
  dns_diff_appendminimal(diff, &t);
  return QEL_R_SUCCESS;
}

void say(void (*report)(const char *, ...), const char *fmt, dst_key_t *key) {
  if (report == nullptr) return;
  char text[DST_KEY_FORMATSIZE];
  dst_key_format(key, text, sizeof(text));
  report(fmt, text);
}

}  // namespace

qel_result_t dns_dnssec_keylistfromrdataset(const dns_name_t *origin, const char *directory, qel_mem_t *mctx,
                                            dns_rdataset_t *keyset, dns_rdataset_t *keysigs,
                                            dns_rdataset_t *soasigs, bool savekeys, bool publickey,
                                            dns_dnsseckeylist_t *keylist) {
  REQUIRE(origin != nullptr && keyset != nullptr && keylist != nullptr);
  (void)keysigs;
  (void)soasigs;
  qel_result_t r;
  for (r = dns_rdataset_first(keyset); r == QEL_R_SUCCESS; r = dns_rdataset_next(keyset)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(keyset, &rd);
    dst_key_t *pub = nullptr;
    qel_result_t kr = dns_dnssec_keyfromrdata(origin, &rd, mctx, &pub);
    if (kr == DST_R_UNSUPPORTEDALG || kr == DST_R_INVALIDPUBLICKEY) continue;
    if (kr != QEL_R_SUCCESS) return kr;
    // Already listed (this is called more than once per run).
    if (find_in(keylist, pub) != nullptr) {
      dst_key_free(&pub);
      continue;
    }
    dst_key_t *priv = nullptr;
    kr = dst_key_fromfile(origin, dst_key_id(pub), dst_key_alg(pub), DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, directory,
                          mctx, &priv);
    std::uint32_t flags = dst_key_flags(pub);
    if (kr != QEL_R_SUCCESS && (flags & DNS_KEYFLAG_REVOKE) != 0) {
      // A revoked key: its files carry the tag it had before.
      dst_key_setflags(pub, flags & ~(std::uint32_t)DNS_KEYFLAG_REVOKE);
      dns_keytag_t before = dst_key_id(pub);
      dst_key_setflags(pub, flags);
      kr = dst_key_fromfile(origin, before, dst_key_alg(pub), DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, directory, mctx,
                            &priv);
      if (kr == QEL_R_SUCCESS) dst_key_setflags(priv, flags);
    }
    if (kr == QEL_R_SUCCESS && !dst_key_pubcompare(pub, priv, true)) dst_key_free(&priv);
    dns_dnsseckey_t *k = nullptr;
    if (priv != nullptr) {
      dst_key_free(&pub);
      kr = dns_dnsseckey_create(mctx, &priv, &k);
    } else if (publickey || savekeys) {
      // Only the public part: published as it is, never used to sign.
      kr = dns_dnsseckey_create(mctx, &pub, &k);
      if (k != nullptr) {
        k->hint_sign = false;
        k->hint_publish = true;
        k->hint_remove = false;
      }
    } else {
      dst_key_free(&pub);
      continue;
    }
    if (kr != QEL_R_SUCCESS) {
      if (pub != nullptr) dst_key_free(&pub);
      if (priv != nullptr) dst_key_free(&priv);
      return kr;
    }
    k->source = dns_keysource_zoneapex;
    k->ksk = (dst_key_flags(k->key) & DNS_KEYFLAG_KSK) != 0;
    dns_dnsseckeylist_append(keylist, k);
  }
  return r == QEL_R_NOMORE ? QEL_R_SUCCESS : r;
}

qel_result_t dns_dnssec_updatekeys(dns_dnsseckeylist_t *keys, dns_dnsseckeylist_t *newkeys,
                                   dns_dnsseckeylist_t *removed, const dns_name_t *origin, dns_ttl_t ttl,
                                   dns_diff_t *diff, bool allzsk, qel_mem_t *mctx,
                                   void (*report)(const char *, ...)) {
  REQUIRE(keys != nullptr && newkeys != nullptr && origin != nullptr && diff != nullptr);
  (void)allzsk;
  qel_result_t r = QEL_R_SUCCESS;
  qel_stdtime_t now;
  qel_stdtime_get(&now);
  for (dns_dnsseckey_t *nk = newkeys->head; nk != nullptr;) {
    dns_dnsseckey_t *next = nk->link.next;
    // A key whose Revoke time has come is published with REVOKE set.
    std::uint32_t rev = 0;
    if (dst_key_gettime(nk->key, DST_TIME_REVOKE, &rev) == QEL_R_SUCCESS && rev <= now &&
        (dst_key_flags(nk->key) & DNS_KEYFLAG_REVOKE) == 0)
      dst_key_setflags(nk->key, dst_key_flags(nk->key) | DNS_KEYFLAG_REVOKE);
    dns_dnsseckey_t *old = find_in(keys, nk->key);
    if (old == nullptr) {
      // A key of the directory the zone does not have yet.
      if (nk->hint_publish && !nk->hint_remove) {
        r = key_tuple(nk->key, origin, ttl, DNS_DIFFOP_ADD, diff, mctx);
        if (r != QEL_R_SUCCESS) return r;
        say(report, "Fetching %s from key repository.", nk->key);
      }
      dns_dnsseckeylist_unlink(newkeys, nk);
      nk->source = dns_keysource_repository;
      dns_dnsseckeylist_append(keys, nk);
    } else if (nk->hint_remove) {
      // Past its delete time: it leaves the DNSKEY set.
      r = key_tuple(old->key, origin, ttl, DNS_DIFFOP_DEL, diff, mctx);
      if (r != QEL_R_SUCCESS) return r;
      say(report, "Removing expired key %s from DNSKEY RRset.", old->key);
      old->hint_publish = false;
      old->hint_sign = false;
      old->hint_remove = true;
      dns_dnsseckeylist_unlink(keys, old);
      if (removed != nullptr) dns_dnsseckeylist_append(removed, old);
      else dns_dnsseckey_destroy(mctx, &old);
    } else {
      bool nowrevoked = (dst_key_flags(nk->key) & DNS_KEYFLAG_REVOKE) != 0;
      bool wasrevoked = (dst_key_flags(old->key) & DNS_KEYFLAG_REVOKE) != 0;
      if (nowrevoked && !wasrevoked) {
        // Republished with REVOKE set: the old record goes, the revoked one comes.
        r = key_tuple(old->key, origin, ttl, DNS_DIFFOP_DEL, diff, mctx);
        if (r == QEL_R_SUCCESS) r = key_tuple(nk->key, origin, ttl, DNS_DIFFOP_ADD, diff, mctx);
        if (r != QEL_R_SUCCESS) return r;
        say(report, "Revoking key %s", nk->key);
      } else if (!nk->hint_publish && old->source == dns_keysource_zoneapex) {
        // Not yet (or no longer) to be published but in the zone: leave it.
      }
      // The directory's copy has the private part and the times.
      dst_key_t *tmp = old->key;
      old->key = nk->key;
      nk->key = tmp;
      old->hint_publish = nk->hint_publish;
      old->hint_sign = nk->hint_sign;
      old->hint_remove = nk->hint_remove;
      old->ksk = (dst_key_flags(old->key) & DNS_KEYFLAG_KSK) != 0;
      dns_dnsseckeylist_unlink(newkeys, nk);
      dns_dnsseckey_destroy(mctx, &nk);
    }
    nk = next;
  }
  return QEL_R_SUCCESS;
}
