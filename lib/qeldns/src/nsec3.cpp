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

// Hashes names for NSEC3, builds NSEC3 records, and reads or changes the NSEC3 state kept at a
// zone's apex. dns_nsec3_hashname hashes the wire form of a name and leaves it to
// dns_nsec3_hashedname to turn the digest into an owner name under the origin. The apex functions
// look at DNSKEY, NSEC3PARAM and private-type records to set an iteration limit, to tell whether a
// chain is in use, and to take the chains out. SHA-1, with 20 bytes, is the one hash supported.
unsigned int dns_nsec3_hashlength(dns_hash_t hash) { return hash == dns_hash_sha1 ? 20u : 0u; }

bool dns_nsec3_supportedhash(dns_hash_t hash) { return hash == dns_hash_sha1; }

// Gives the raw hash and the owner name made from it; rethash and hash_length may be null when
// only the name is wanted. The origin is appended to the hash label and does not enter the hash.
qel_result_t dns_nsec3_hashname(dns_fixedname_t *result, unsigned char rethash[NSEC3_MAX_HASH_LENGTH],
                                std::size_t *hash_length, const dns_name_t *name, const dns_name_t *origin,
                                dns_hash_t hashalg, unsigned int iterations, const unsigned char *salt,
                                std::size_t saltlength) {
  REQUIRE(result != nullptr && name != nullptr && origin != nullptr);
  REQUIRE(salt != nullptr || saltlength == 0);
  if (!dns_nsec3_supportedhash(hashalg)) return DNS_R_BADALG;
  // The record carries the iteration count in 16 bits, so a larger one could not be published.
  if (saltlength > DNS_NSEC3_SALTSIZE || iterations > 0xffffu) return QEL_R_RANGE;
  // The hash is over the lower-cased wire form of the name.
  qel_region_t r;
  dns_name_toregion(name, &r);
  unsigned char lower[DNS_NAME_MAXWIRE];
  // Length bytes go through tolower as well. They are at most 63, below 'A' (65), so they come out
  // unchanged.
  for (unsigned int i = 0; i < r.length; i++) lower[i] = (unsigned char)std::tolower(r.base[i]);
  unsigned char hash[NSEC3_MAX_HASH_LENGTH];
  int len = qel_iterated_hash(hash, hashalg, (int)iterations, salt, (int)saltlength, lower, (int)r.length);
  if (len <= 0) return DNS_R_BADALG;
  if (rethash != nullptr) std::memcpy(rethash, hash, (std::size_t)len);
  if (hash_length != nullptr) *hash_length = (std::size_t)len;
  return dns_nsec3_hashedname(result, hash, (std::size_t)len, origin);
}

// Base32 takes 5 bits a character, so a 20-byte hash gives a label of 32 characters, which is then
// joined to the origin.
qel_result_t dns_nsec3_hashedname(dns_fixedname_t *result, const unsigned char *hash, std::size_t hash_length,
                                  const dns_name_t *origin) {
  REQUIRE(result != nullptr && hash != nullptr && origin != nullptr);
  REQUIRE(hash_length <= NSEC3_MAX_HASH_LENGTH);
  // One label: the base32hex text of the hash.
  unsigned char text[1 + 64];
  qel_buffer_t tb;
  qel_buffer_init(&tb, text + 1, sizeof(text) - 1);
  qel_region_t hr{const_cast<unsigned char *>(hash), (unsigned int)hash_length};
  qel_result_t res = qel_base32hexnp_totext(&hr, 0, "", &tb);
  if (res != QEL_R_SUCCESS) return res;
  // The byte kept free in front becomes the label's length, 32 for SHA-1, which makes a region of
  // 33 bytes.
  text[0] = (unsigned char)qel_buffer_usedlength(&tb);
  dns_name_t label;
  dns_name_init(&label, nullptr);
  qel_region_t lr{text, 1u + text[0]};
  dns_name_fromregion(&label, &lr);
  dns_name_t *out = dns_fixedname_initname(result);
  // The label is built over the local text array, so the full name has to be written into the
  // caller's result before returning.
  return dns_name_concatenate(&label, origin, out, nullptr);
}

// --- NSEC3 data from a database ---

#include <dns/db.h>
#include <dns/nsec.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dst/dst.h>

#include <vector>

#include "nodetypes_p.h"

// Writes the fields in wire order. With an 8-byte salt and a 20-byte hash the bitmap starts at 5 +
// 8 + 1 + 20 = 34. No size is passed in, so the caller must provide a buffer large enough for the
// longest salt, hash and bitmap it can ask for.
qel_result_t dns_nsec3_buildrdata(dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node, unsigned int hashalg,
                                  unsigned int flags, unsigned int iterations, const unsigned char *salt,
                                  std::size_t salt_length, const unsigned char *nexthash, std::size_t hash_length,
                                  unsigned char *buffer, dns_rdata_t *rdata) {
  REQUIRE(db != nullptr && buffer != nullptr && rdata != nullptr);
  REQUIRE(salt != nullptr || salt_length == 0);
  // Each value must fit the field it is written to, or the casts below would cut it short.
  if (hashalg > 255 || flags > 255 || iterations > 0xffff || salt_length > 255 || hash_length > 255 ||
      hash_length == 0)
    return QEL_R_RANGE;
  unsigned char *p = buffer;
  *p++ = (unsigned char)hashalg;
  *p++ = (unsigned char)flags;
  *p++ = (unsigned char)(iterations >> 8);
  *p++ = (unsigned char)iterations;
  *p++ = (unsigned char)salt_length;
  // The salt may be null when its length is 0, and memcpy must not be given a null pointer.
  if (salt_length > 0) std::memcpy(p, salt, salt_length);
  p += salt_length;
  *p++ = (unsigned char)hash_length;
  std::memcpy(p, nexthash, hash_length);
  p += hash_length;
  // Without a node the record ends after the next hash and has no bitmap.
  if (node != nullptr) {
    // RRSIG is listed when the node's data is (or is about to be) signed:
    // anything but a delegation without DS. The signer builds the chain
    // before it signs, so present signatures cannot decide it.
    std::vector<unsigned char> raw(DNS_NSEC_RAWBITMAPSIZE, 0);
    unsigned int max = 0;
    bool found = false, found_ns = false, need_rrsig = false;
    qel_result_t r = dns__node_foreachtype(db, version, node, [&](dns_rdatatype_t t) {
      // RRSIG is decided below. None of these three may set found, or a leftover signature would
      // count as data to sign.
      if (t == dns_rdatatype_nsec || t == dns_rdatatype_nsec3 || t == dns_rdatatype_rrsig) return;
      dns_nsec_setbit(raw.data(), t, 1);
      if (t > max) max = t;
      if (t == dns_rdatatype_soa || t == dns_rdatatype_ds)
        need_rrsig = true;
      else if (t == dns_rdatatype_ns)
        found_ns = true;
      else
        found = true;
    });
    if (r != QEL_R_SUCCESS) return r;
    // NS alone, or NS with address records, gets no RRSIG. NS with DS gets it for the DS, the apex
    // gets it through its SOA, and a node with just an A record gets it through found.
    if ((found && !found_ns) || need_rrsig) {
      dns_nsec_setbit(raw.data(), dns_rdatatype_rrsig, 1);
      if (max < dns_rdatatype_rrsig) max = dns_rdatatype_rrsig;
    }
    // max stays 0 when the node has no type to list, and then no bitmap is written.
    if (max > 0) p += dns_nsec_compressbitmap(p, raw.data(), max);
  }
  qel_region_t reg{buffer, (unsigned int)(p - buffer)};
  dns_rdata_fromregion(rdata, dns_db_class(db), dns_rdatatype_nsec3, &reg);
  return QEL_R_SUCCESS;
}

// Sets the limit by the smallest RSA or DSA key in the DNSKEY set. The default is stored first,
// and it stays when there are no keys, no readable key of those kinds, or an error.
qel_result_t dns_nsec3_maxiterations(dns_db_t *db, dns_dbversion_t *version, qel_mem_t *mctx,
                                     unsigned int *iterationsp) {
  REQUIRE(db != nullptr && mctx != nullptr && iterationsp != nullptr);
  *iterationsp = DNS_NSEC3_MAXITERATIONS;
  dns_dbnode_t *node = nullptr;
  qel_result_t r = dns_db_getoriginnode(db, &node);
  if (r != QEL_R_SUCCESS) return r;
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  r = dns_db_findrdataset(db, node, version, dns_rdatatype_dnskey, 0, 0, &set, nullptr);
  if (r != QEL_R_SUCCESS) {
    dns_db_detachnode(db, &node);
    return r == QEL_R_NOTFOUND ? QEL_R_SUCCESS : r;
  }
  unsigned int smallest = 0;  // bits of the smallest RSA or DSA key
  for (r = dns_rdataset_first(&set); r == QEL_R_SUCCESS; r = dns_rdataset_next(&set)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(&set, &rd);
    if (rd.length < 4) continue;
    unsigned int alg = rd.data[3];
    bool rsadsa = alg == DST_ALG_RSAMD5 || alg == DST_ALG_RSASHA1 || alg == DST_ALG_NSEC3RSASHA1 ||
                  alg == DST_ALG_RSASHA256 || alg == DST_ALG_RSASHA512 || alg == DST_ALG_DSA ||
                  alg == DST_ALG_NSEC3DSA;
    if (!rsadsa) continue;
    dst_key_t *key = nullptr;
    qel_buffer_t b;
    qel_buffer_init(&b, rd.data, rd.length);
    // The bytes are already in place; this marks them as used so that the key parser can read
    // them.
    qel_buffer_add(&b, rd.length);
    // A key that cannot be read has no size to compare and is passed over.
    if (dst_key_fromdns(dns_db_origin(db), rd.rdclass, &b, mctx, &key) != QEL_R_SUCCESS) continue;
    unsigned int bits = dst_key_size(key);
    dst_key_free(&key);
    if (smallest == 0 || bits < smallest) smallest = bits;
  }
  dns_rdataset_disassociate(&set);
  dns_db_detachnode(db, &node);
  // With keys of 2048 and 1024 bits the smallest is 1024 and the limit 150; 2048 alone gives 500,
  // and 2049 or more gives 2500.
  if (smallest != 0) *iterationsp = smallest <= 1024 ? 150 : smallest <= 2048 ? 500 : 2500;
  return QEL_R_SUCCESS;
}

// An NSEC3PARAM at the origin with zero flags and a supported hash makes the answer true. Failing
// that, and unless complete is set, the private records are searched for a chain still being
// built. A set that is not found just leaves the answer false.
qel_result_t dns_nsec3_activex(dns_db_t *db, dns_dbversion_t *version, bool complete, dns_rdatatype_t privatetype,
                               bool *answer) {
  REQUIRE(db != nullptr && answer != nullptr);
  *answer = false;
  dns_dbnode_t *node = nullptr;
  qel_result_t r = dns_db_getoriginnode(db, &node);
  if (r != QEL_R_SUCCESS) return r;
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  r = dns_db_findrdataset(db, node, version, dns_rdatatype_nsec3param, 0, 0, &set, nullptr);
  if (r == QEL_R_SUCCESS) {
    for (r = dns_rdataset_first(&set); r == QEL_R_SUCCESS && !*answer; r = dns_rdataset_next(&set)) {
      dns_rdata_t rd = DNS_RDATA_INIT;
      dns_rdataset_current(&set, &rd);
      // Five bytes are the fixed part: hash, flags, two of iterations, and salt length.
      if (rd.length >= 5 && rd.data[1] == 0 && dns_nsec3_supportedhash(rd.data[0])) *answer = true;
    }
    dns_rdataset_disassociate(&set);
  }
  // The set was either never bound or disassociated above, so it can be used again.
  if (!*answer && !complete && privatetype != 0) {
    r = dns_db_findrdataset(db, node, version, privatetype, 0, 0, &set, nullptr);
    if (r == QEL_R_SUCCESS) {
      for (r = dns_rdataset_first(&set); r == QEL_R_SUCCESS && !*answer; r = dns_rdataset_next(&set)) {
        dns_rdata_t rd = DNS_RDATA_INIT, param = DNS_RDATA_INIT;
        dns_rdataset_current(&set, &rd);
        unsigned char buf[DNS_NSEC3PARAM_BUFFERSIZE + 1];
        // A private record that does not convert to NSEC3 parameters says nothing about a chain.
        if (!dns_nsec3param_fromprivate(&rd, &param, buf, sizeof(buf))) continue;
        // A chain being built counts; one being removed does not.
        if ((buf[1] & DNS_NSEC3FLAG_REMOVE) == 0 && dns_nsec3_supportedhash(buf[0])) *answer = true;
      }
      dns_rdataset_disassociate(&set);
    }
  }
  dns_db_detachnode(db, &node);
  return QEL_R_SUCCESS;
}

// Private type 0 turns off the search of private records, so complete makes no difference on this
// path.
qel_result_t dns_nsec3_active(dns_db_t *db, dns_dbversion_t *version, bool complete, bool *answer) {
  return dns_nsec3_activex(db, version, complete, 0, answer);
}

// --- removing every NSEC3 chain (the zone turns unsigned) ---

#include <dns/diff.h>
#include <dns/zone.h>

// Works in three steps: note the changes in a list of its own, apply them to the version, then
// hand the tuples to diff. As the list is separate, diff receives nothing when a step fails.
qel_result_t dns_nsec3param_deletechains(dns_db_t *db, dns_dbversion_t *ver, dns_zone_t *zone, bool nonsec,
                                         dns_diff_t *diff) {
  REQUIRE(db != nullptr && ver != nullptr && zone != nullptr && DNS_DIFF_VALID(diff));
  dns_rdatatype_t privatetype = (dns_rdatatype_t)dns_zone_getprivatetype(zone);
  dns_dbnode_t *apex = nullptr;
  qel_result_t r = dns_db_getoriginnode(db, &apex);
  if (r != QEL_R_SUCCESS) return r;
  const dns_name_t *origin = dns_db_origin(db);
  dns_diff_t changes;
  dns_diff_init(diff->mctx, &changes);
  // Appending passes the tuple to changes, which then has to free it or hand it on.
  auto add = [&](dns_diffop_t op, dns_ttl_t ttl, const dns_rdata_t *rd) {
    dns_difftuple_t *t = nullptr;
    qel_result_t tr = dns_difftuple_create(diff->mctx, op, origin, ttl, rd, &t);
    if (tr == QEL_R_SUCCESS) dns_diff_append(&changes, &t);
    return tr;
  };
  // What the private records already ask for, so that no request is made twice.
  std::vector<std::vector<unsigned char>> requested;
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  if (privatetype != 0 &&
      dns_db_findrdataset(db, apex, ver, privatetype, 0, 0, &set, nullptr) == QEL_R_SUCCESS) {
    for (qel_result_t i = dns_rdataset_first(&set); i == QEL_R_SUCCESS; i = dns_rdataset_next(&set)) {
      dns_rdata_t rd = DNS_RDATA_INIT;
      dns_rdataset_current(&set, &rd);
      // The bytes are copied because the set is let go before they are compared.
      requested.emplace_back(rd.data, rd.data + rd.length);
    }
    dns_rdataset_disassociate(&set);
  }
  // Each NSEC3PARAM goes, and a private record asks the signer to remove its
  // chain (and, with nonsec, to build no NSEC chain in its place).
  if (dns_db_findrdataset(db, apex, ver, dns_rdatatype_nsec3param, 0, 0, &set, nullptr) == QEL_R_SUCCESS) {
    // Changes are only noted down while the set is being read; the database is not touched until
    // the whole list is ready.
    for (qel_result_t i = dns_rdataset_first(&set); i == QEL_R_SUCCESS && r == QEL_R_SUCCESS;
         i = dns_rdataset_next(&set)) {
      dns_rdata_t rd = DNS_RDATA_INIT;
      dns_rdataset_current(&set, &rd);
      r = add(DNS_DIFFOP_DEL, set.ttl, &rd);
      // A failure ends the loop through its condition. Without a private type no request can be
      // written, and a record under 5 bytes lacks the fixed fields.
      if (r != QEL_R_SUCCESS || privatetype == 0 || rd.length < 5) continue;
      unsigned char param[DNS_NSEC3PARAM_BUFFERSIZE];
      std::memcpy(param, rd.data, rd.length);
      // The flags are replaced, not added to, so that just the removal request is left in them.
      param[1] = (unsigned char)(DNS_NSEC3FLAG_REMOVE | (nonsec ? DNS_NSEC3FLAG_NONSEC : 0));
      dns_rdata_t p = DNS_RDATA_INIT, priv = DNS_RDATA_INIT;
      qel_region_t reg{param, rd.length};
      dns_rdata_fromregion(&p, rd.rdclass, dns_rdatatype_nsec3param, &reg);
      unsigned char buf[DNS_NSEC3PARAM_BUFFERSIZE + 1];
      dns_nsec3param_toprivate(&p, &priv, privatetype, buf, sizeof(buf));
      bool already = false;
      for (const auto &q : requested)
        already = already || (q.size() == priv.length && std::memcmp(q.data(), priv.data, priv.length) == 0);
      if (!already) {
        // Remembering the new request also catches two NSEC3PARAM records that differ only in
        // their flags, as both turn into the same private record.
        requested.emplace_back(priv.data, priv.data + priv.length);
        r = add(DNS_DIFFOP_ADD, 0, &priv);
      }
    }
    dns_rdataset_disassociate(&set);
    // Their signatures go with them.
    if (r == QEL_R_SUCCESS &&
        dns_db_findrdataset(db, apex, ver, dns_rdatatype_rrsig, dns_rdatatype_nsec3param, 0, &set, nullptr) ==
            QEL_R_SUCCESS) {
      for (qel_result_t i = dns_rdataset_first(&set); i == QEL_R_SUCCESS && r == QEL_R_SUCCESS;
           i = dns_rdataset_next(&set)) {
        dns_rdata_t rd = DNS_RDATA_INIT;
        dns_rdataset_current(&set, &rd);
        r = add(DNS_DIFFOP_DEL, set.ttl, &rd);
      }
      dns_rdataset_disassociate(&set);
    }
  }
  dns_db_detachnode(db, &apex);
  if (r == QEL_R_SUCCESS) r = dns_diff_apply(&changes, db, ver);
  if (r == QEL_R_SUCCESS) {
    for (dns_difftuple_t *t = changes.tuples.head; t != nullptr;) {
      dns_difftuple_t *next = t->link.next;
      // The tuple is unhooked before it joins the other list; next was read first because this
      // wipes the link to it.
      t->link.prev = t->link.next = nullptr;
      dns_diff_append(diff, &t);
      t = next;
    }
    // The tuples belong to diff now, and emptying the list keeps the clear below from freeing
    // them. After a failure the list is still full, and the clear does free them.
    changes.tuples.head = changes.tuples.tail = nullptr;
  }
  dns_diff_clear(&changes);
  return r;
}
