// The signed-zone verifier: every authoritative set carries a good signature
// of every algorithm in use, the keys have the roles a signed zone needs, and
// the NSEC chain and every complete NSEC3 chain are whole and correct.

#include "dnssectool.h"

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/dnssec.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/nsec.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/secalg.h>
#include <qel/base32.h>
#include <qel/buffer.h>
#include <qel/heap.h>
#include <qel/mem.h>
#include <qel/result.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

// Salts of equal length (either pointer may be null when it is empty).
bool saltmatch(const unsigned char *a, const unsigned char *b, std::size_t length) {
  // The length test comes first because memcmp must not be handed a null pointer, even for zero
  // bytes.
  return length == 0 || memcmp(a, b, length) == 0;
}

// One NSEC3 record of a chain: the parameters, then salt, owner hash and
// next hash in one allocation.
struct chain_element_t {
  std::uint8_t hash;
  // The two lengths locate the trailing data. With a 4-byte salt and 20-byte hashes, 4 + 2 * 20 =
  // 44 bytes follow the header: the salt at offset 0, the owner hash at 4 and the next hash at 24.
  std::uint8_t salt_length;
  std::uint8_t next_length;
  std::uint16_t iterations;
  // salt_length + 2 * next_length bytes follow.
};

unsigned char *element_data(chain_element_t *e) { return reinterpret_cast<unsigned char *>(e + 1); }
const unsigned char *element_data(const chain_element_t *e) {
  return reinterpret_cast<const unsigned char *>(e + 1);
}
// Recomputes the allocation size from the element's own header. It must stay equal to the length
// record_nsec3 asks for, since free_element hands this value back to the allocator.
std::size_t element_size(const chain_element_t *e) {
  return sizeof(chain_element_t) + e->salt_length + 2u * e->next_length;
}
const unsigned char *element_owner(const chain_element_t *e) { return element_data(e) + e->salt_length; }
const unsigned char *element_next(const chain_element_t *e) {
  return element_data(e) + e->salt_length + e->next_length;
}

// Both heaps live for one verifyzone run. match_nsec3 fills expected_chains while the ordinary
// names are walked, record_found fills found_chains from the NSEC3 names, and verify_nsec3_chains
// empties both. Being shared by the whole process, they allow one run at a time.
qel_heap_t *expected_chains;
qel_heap_t *found_chains;

// The zone's DNSKEYs as keys, made once per run rather than once per
// signature checked; null where the key library cannot use one.
struct cachedkey {
  unsigned int algorithm;
  dst_key_t *key;
};
std::vector<cachedkey> &keycache = *new std::vector<cachedkey>;

// Fills keycache from the DNSKEY set. It walks a clone so that the caller's position in keyset
// does not move. It has to run before precheck, whose workers read the cache without a lock.
void cachekeys(const dns_name_t *origin, dns_rdataset_t *keyset, qel_mem_t *mctx) {
  dns_rdataset_t walk;
  dns_rdataset_init(&walk);
  dns_rdataset_clone(keyset, &walk);
  for (qel_result_t r = dns_rdataset_first(&walk); r == QEL_R_SUCCESS; r = dns_rdataset_next(&walk)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(&walk, &rdata);
    dns_rdata_dnskey_t key;
    check_result(dns_rdata_tostruct(&rdata, &key, nullptr), "dns_rdata_tostruct()");
    dst_key_t *dstkey = nullptr;
    if (dns_dnssec_keyfromrdata(origin, &rdata, mctx, &dstkey) != QEL_R_SUCCESS)
      dstkey = nullptr;
    keycache.push_back({key.algorithm, dstkey});
  }
  dns_rdataset_disassociate(&walk);
}

// Frees the keys and empties the cache, so that a later run does not try this zone's keys. No
// signature may be checked after this, as checksig would then find no key and call each one bad.
void freekeys() {
  for (auto &k : keycache)
    if (k.key != nullptr)
      dst_key_free(&k.key);
  keycache.clear();
}

// goodsig over the cached keys: every usable key of the signature's
// algorithm and tag is tried before the signature counts as bad.
bool checksig(const dns_name_t *origin, dns_rdata_t *sigrdata, const dns_name_t *name, dns_rdataset_t *rdataset,
              qel_mem_t *mctx) {
  dns_rdata_rrsig_t sig;
  // A signature whose signer is not the zone's origin is bad whatever its cryptography says, as
  // the zone has to be signed by its own keys.
  if (dns_rdata_tostruct(sigrdata, &sig, nullptr) != QEL_R_SUCCESS || !dns_name_equal(&sig.signer, origin))
    return false;
  for (auto &k : keycache) {
    // The tag is a 16-bit checksum, so two keys of one algorithm can share it. That is why a
    // failed verification moves on to the next key instead of ending the search.
    if (k.key == nullptr || k.algorithm != sig.algorithm || dst_key_id(k.key) != sig.keyid)
      continue;
    if (dns_dnssec_verify(name, rdataset, k.key, false, mctx, sigrdata) == QEL_R_SUCCESS)
      return true;
  }
  return false;
}

// Verdicts of signatures checked ahead of the walk, on every worker: the
// cryptography is the cost, and each signature's check is independent. The
// walk then asks in its own order, so its messages and result are as if it
// had checked each signature itself. Keyed by owner, covered type and the
// signature's data.
std::unordered_map<std::string, bool> &verdicts = *new std::unordered_map<std::string, bool>;

// Builds the map key as owner name, two type bytes, then signature data. The parts cannot run into
// each other: an absolute name in wire form ends at its zero root label, and the type has a fixed
// width. Type 257, for example, becomes the bytes 1 and 1.
std::string verdictkey(const dns_name_t *name, dns_rdatatype_t covered, const dns_rdata_t *sigrdata) {
  qel_region_t r;
  dns_name_toregion(name, &r);
  std::string key(reinterpret_cast<const char *>(r.base), r.length);
  key.push_back(static_cast<char>(covered >> 8));
  key.push_back(static_cast<char>(covered & 0xff));
  key.append(reinterpret_cast<const char *>(sigrdata->data), sigrdata->length);
  return key;
}

bool goodsig_cached(const dns_name_t *origin, dns_rdata_t *sigrdata, const dns_name_t *name,
                    dns_rdataset_t *rdataset, qel_mem_t *mctx) {
  // The map is empty when precheck ran with fewer than two workers. A signature without a stored
  // verdict is checked here and now, so a missing entry costs time but does not change the answer.
  if (!verdicts.empty()) {
    auto it = verdicts.find(verdictkey(name, rdataset->type, sigrdata));
    if (it != verdicts.end())
      return it->second;
  }
  return checksig(origin, sigrdata, name, rdataset, mctx);
}

// A node reference together with its owner name, collected before the workers start so that they
// need not share a database iterator.
struct signode {
  dns_dbnode_t *node;
  dns_fixedname_t fname;
};

// Every signature of the nodes[*next..] that a worker takes, into its own map.
void checknodes(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *origin, qel_mem_t *mctx,
                std::deque<signode> *nodes, std::atomic<std::size_t> *next,
                std::unordered_map<std::string, bool> *out) {
  // fetch_add hands each index to exactly one worker, so no node is checked twice and no lock is
  // needed. A worker stops when the index it draws is past the end; with 10 nodes, indexes 0 to 9
  // are work and 10 or more ends the loop.
  for (std::size_t i = next->fetch_add(1); i < nodes->size(); i = next->fetch_add(1)) {
    signode &n = (*nodes)[i];
    const dns_name_t *name = dns_fixedname_name(&n.fname);
    dns_rdatasetiter_t *it = nullptr;
    // A node that cannot be read here just gets no verdicts. The walk visits it again and deals
    // with the error itself.
    if (dns_db_allrdatasets(db, n.node, ver, 0, &it) != QEL_R_SUCCESS)
      continue;
    for (qel_result_t r = dns_rdatasetiter_first(it); r == QEL_R_SUCCESS; r = dns_rdatasetiter_next(it)) {
      dns_rdataset_t sigs;
      dns_rdataset_init(&sigs);
      dns_rdatasetiter_current(it, &sigs);
      dns_rdataset_t covered;
      dns_rdataset_init(&covered);
      // A signature set is checked against the set it covers at the same node. When that set does
      // not exist there is nothing to verify, and the walk will not ask for a verdict either,
      // because it starts from the covered set.
      if (sigs.type == dns_rdatatype_rrsig &&
          dns_db_findrdataset(db, n.node, ver, sigs.covers, 0, 0, &covered, nullptr) == QEL_R_SUCCESS) {
        for (qel_result_t s = dns_rdataset_first(&sigs); s == QEL_R_SUCCESS; s = dns_rdataset_next(&sigs)) {
          dns_rdata_t rdata = DNS_RDATA_INIT;
          dns_rdataset_current(&sigs, &rdata);
          (*out)[verdictkey(name, covered.type, &rdata)] = checksig(origin, &rdata, name, &covered, mctx);
        }
        dns_rdataset_disassociate(&covered);
      }
      dns_rdataset_disassociate(&sigs);
    }
    dns_rdatasetiter_destroy(&it);
  }
}

// Runs in three stages: list the nodes on this thread, let the workers check them, then merge
// their maps into verdicts. The key cache has to be filled first, and the verdicts are complete
// when this returns because all workers have been joined.
void precheck(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *origin, qel_mem_t *mctx,
              unsigned int nworkers) {
  if (nworkers < 2)
    return;  // one thread: the walk checks as it goes
  std::deque<signode> nodes;  // a fixed name points into itself: never moved
  dns_dbiterator_t *dbiter = nullptr;
  check_result(dns_db_createiterator(db, 0, &dbiter), "dns_db_createiterator()");
  for (qel_result_t r = dns_dbiterator_first(dbiter); r == QEL_R_SUCCESS; r = dns_dbiterator_next(dbiter)) {
    nodes.emplace_back();
    signode &n = nodes.back();
    n.node = nullptr;
    dns_name_t *name = dns_fixedname_initname(&n.fname);
    r = dns_dbiterator_current(dbiter, &n.node, name);
    // DNS_R_NEWORIGIN still delivers a usable node and name, so the loop goes on. For other
    // results the half-filled entry is removed, which keeps workers away from a null node.
    if (r != QEL_R_SUCCESS && r != DNS_R_NEWORIGIN) {
      nodes.pop_back();
      break;  // the walk reports it
    }
  }
  dns_dbiterator_destroy(&dbiter);
  std::atomic<std::size_t> next{0};
  // One map per worker, sized before the threads start: a later resize could move the maps while
  // workers hold pointers to them.
  std::vector<std::unordered_map<std::string, bool>> found(nworkers);
  std::vector<std::thread> workers;
  for (unsigned int w = 0; w < nworkers; w++)
    workers.emplace_back(checknodes, db, ver, origin, mctx, &nodes, &next, &found[w]);
  // The maps in found may be read, and the nodes let go, only after the last worker has finished.
  for (auto &t : workers)
    t.join();
  // merge moves the entries over without copying them; on an equal key the verdict already present
  // stays.
  for (auto &f : found)
    verdicts.merge(f);
  // The references taken by the iterator are held until here because the workers used the nodes.
  for (auto &n : nodes)
    dns_db_detachnode(db, &n.node);
}

// Per-algorithm tables; every count stops at 255.
struct keytables {
  unsigned char revoked_ksk[256];
  unsigned char revoked_zsk[256];
  unsigned char standby_ksk[256];
  unsigned char standby_zsk[256];
  unsigned char ksk_algorithms[256];
  unsigned char zsk_algorithms[256];
};

// Without the stop, the 256th key of an algorithm would wrap the byte to 0 and the algorithm would
// look unused.
void count(unsigned char *table, unsigned int alg) {
  if (table[alg] != 255)
    table[alg]++;
}

// Keeps the first failure. Folding success, failure and then not found into an unset total gives
// success, failure, failure. A later success cannot hide an earlier error.
void fold(qel_result_t *total, qel_result_t r) {
  if (*total == QEL_R_UNSET)
    *total = r;
  else if (*total == QEL_R_SUCCESS)
    *total = r;
}

// The heap order, true when the first element comes out earlier. Parameters are compared before
// data, and the data begins with the salt and then the owner hash. Elements of one chain therefore
// come out together, in ascending owner hash, which is the order verify_nsec3_chains relies on to
// check the links.
bool chain_compare(void *arg1, void *arg2) {
  auto *e1 = static_cast<chain_element_t *>(arg1);
  auto *e2 = static_cast<chain_element_t *>(arg2);
  if (e1->hash != e2->hash)
    return e1->hash < e2->hash;
  if (e1->iterations != e2->iterations)
    return e1->iterations < e2->iterations;
  if (e1->salt_length != e2->salt_length)
    return e1->salt_length < e2->salt_length;
  if (e1->next_length != e2->next_length)
    return e1->next_length < e2->next_length;
  // The lengths are equal by now, so one comparison covers salt, owner hash and next hash of both
  // elements.
  std::size_t len = e1->salt_length + 2u * e1->next_length;
  return memcmp(element_data(e1), element_data(e2), len) < 0;
}

// Full equality, next hash included: an element found in the zone with the right owner but another
// next hash does not match the expected one.
bool chain_equal(const chain_element_t *e1, const chain_element_t *e2) {
  if (e1->hash != e2->hash || e1->iterations != e2->iterations || e1->salt_length != e2->salt_length ||
      e1->next_length != e2->next_length)
    return false;
  return memcmp(element_data(e1), element_data(e2), e1->salt_length + 2u * e1->next_length) == 0;
}

// Tells whether e starts another chain than first. Just the parameters and the salt count; the
// hashes differ within a chain and are left out, hence the shorter comparison than in chain_equal.
bool newchain(const chain_element_t *first, const chain_element_t *e) {
  if (first->hash != e->hash || first->iterations != e->iterations || first->salt_length != e->salt_length ||
      first->next_length != e->next_length)
    return true;
  return memcmp(element_data(first), element_data(e), first->salt_length) != 0;
}

// The size is worked out from the header before the memory is given back, so the lengths in an
// element must not change after record_nsec3 has set them.
void free_element(qel_mem_t *mctx, chain_element_t *e) { qel_mem_put(mctx, e, element_size(e)); }

// The text is not null-terminated, so callers print it with the returned length. Base32 turns 5
// bytes into 8 characters: a 20-byte hash gives 32, and the longest length the field can hold,
// 255, gives 408, which fits the callers' 512. A failed conversion yields an empty text.
void hashtext(const unsigned char *hash, unsigned int length, char *out, std::size_t size, int *outlen) {
  qel_region_t r = {const_cast<unsigned char *>(hash), length};
  qel_buffer_t b;
  qel_buffer_init(&b, out, (unsigned int)size);
  if (qel_base32hex_totext(&r, 1, "", &b) != QEL_R_SUCCESS)
    qel_buffer_clear(&b);
  *outlen = (int)qel_buffer_usedlength(&b);
}

// Checks one link: the next hash of p must be the owner hash of e. Both must belong to the same
// chain, since p's hash length is used for both. For the closing link e is the first element, and
// in a chain of one record p and e are the same.
bool checknext(const chain_element_t *p, const chain_element_t *e) {
  if (memcmp(element_next(p), element_owner(e), p->next_length) == 0)
    return true;
  char buf[512];
  int len;
  hashtext(element_owner(p), p->next_length, buf, sizeof(buf), &len);
  fprintf(stderr, "Break in NSEC3 chain at: %.*s\n", len, buf);
  hashtext(element_next(p), p->next_length, buf, sizeof(buf), &len);
  fprintf(stderr, "Expected: %.*s\n", len, buf);
  hashtext(element_owner(e), p->next_length, buf, sizeof(buf), &len);
  fprintf(stderr, "Found: %.*s\n", len, buf);
  return false;
}

// Copies one record into a single allocation and gives it to the heap, so the caller's rdata may
// go away afterwards. rawhash must hold at least next_length bytes; both callers compare the
// lengths first. On success the heap's consumer has to free the element.
qel_result_t record_nsec3(const unsigned char *rawhash, const dns_rdata_nsec3_t *nsec3, qel_mem_t *mctx,
                          qel_heap_t *chains) {
  std::size_t len = sizeof(chain_element_t) + nsec3->salt_length + 2u * nsec3->next_length;
  auto *element = static_cast<chain_element_t *>(qel_mem_get(mctx, len));
  if (element == nullptr)
    return QEL_R_NOMEMORY;
  memset(element, 0, len);
  element->hash = nsec3->hash;
  element->salt_length = nsec3->salt_length;
  element->next_length = nsec3->next_length;
  element->iterations = nsec3->iterations;
  unsigned char *cp = element_data(element);
  if (nsec3->salt_length > 0)
    memcpy(cp, nsec3->salt, nsec3->salt_length);
  cp += nsec3->salt_length;
  memcpy(cp, rawhash, nsec3->next_length);
  cp += nsec3->next_length;
  memcpy(cp, nsec3->next, nsec3->next_length);
  qel_result_t result = qel_heap_insert(chains, element);
  if (result != QEL_R_SUCCESS) {
    fprintf(stderr, "qel_heap_insert failed: %s\n", qel_result_totext(result));
    // The heap did not take the element, so it is still ours to free.
    qel_mem_put(mctx, element, len);
  }
  return result;
}

// A node can exist without any data of this version. The iterator then reports QEL_R_NOMORE at its
// first step; another error counts as not empty, so the name is visited and not silently passed
// over.
bool is_empty(dns_db_t *db, dns_dbversion_t *ver, dns_dbnode_t *node) {
  dns_rdatasetiter_t *it = nullptr;
  check_result(dns_db_allrdatasets(db, node, ver, 0, &it), "dns_db_allrdatasets()");
  qel_result_t result = dns_rdatasetiter_first(it);
  dns_rdatasetiter_destroy(&it);
  return result == QEL_R_NOMORE;
}

// Used for names hidden below a delegation, which are not part of the NSEC chain. Any answer but
// QEL_R_NOTFOUND ends the run, lookup errors included.
void check_no_nsec(const dns_name_t *name, dns_dbnode_t *node, dns_db_t *db, dns_dbversion_t *ver) {
  dns_rdataset_t rdataset;
  dns_rdataset_init(&rdataset);
  qel_result_t result = dns_db_findrdataset(db, node, ver, dns_rdatatype_nsec, 0, 0, &rdataset, nullptr);
  if (result != QEL_R_NOTFOUND) {
    char namebuf[DNS_NAME_FORMATSIZE];
    dns_name_format(name, namebuf, sizeof(namebuf));
    fatal("unexpected NSEC RRset at %s\n", namebuf);
  }
  if (dns_rdataset_isassociated(&rdataset))
    dns_rdataset_disassociate(&rdataset);
}

// Looks for signatures over a set that should have none, such as glue at a delegation. It only
// warns: nothing is returned and no algorithm is marked, so the verdict on the zone does not
// depend on it.
void check_no_rrsig(dns_db_t *db, dns_dbversion_t *ver, dns_rdataset_t *rdataset, const dns_name_t *name,
                    dns_dbnode_t *node) {
  dns_rdatasetiter_t *it = nullptr;
  check_result(dns_db_allrdatasets(db, node, ver, 0, &it), "dns_db_allrdatasets()");
  for (qel_result_t r = dns_rdatasetiter_first(it); r == QEL_R_SUCCESS; r = dns_rdatasetiter_next(it)) {
    dns_rdataset_t sigset;
    dns_rdataset_init(&sigset);
    dns_rdatasetiter_current(it, &sigset);
    // The answer is saved before the set is released, because its fields are not to be read after
    // that.
    bool found = sigset.type == dns_rdatatype_rrsig && sigset.covers == rdataset->type;
    dns_rdataset_disassociate(&sigset);
    if (found) {
      char namebuf[DNS_NAME_FORMATSIZE], typebuf[80];
      dns_name_format(name, namebuf, sizeof(namebuf));
      type_format(rdataset->type, typebuf, sizeof(typebuf));
      fprintf(stderr, "Warning: Found unexpected signatures for %s/%s\n", namebuf, typebuf);
      break;
    }
  }
  dns_rdatasetiter_destroy(&it);
}

// Checks that one set has a correct signature for each active algorithm. Failures are not returned
// but marked in bad_algorithms, which collects them over the whole zone, so that one run reports
// all the sets with trouble before verifyzone gives up.
void verifyset(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *origin, qel_mem_t *mctx,
               dns_rdataset_t *rdataset, const dns_name_t *name, dns_dbnode_t *node, dns_rdataset_t *keyrdataset,
               const unsigned char *act_algorithms, unsigned char *bad_algorithms) {
  (void)keyrdataset;  // the keys are those cached from it
  char namebuf[DNS_NAME_FORMATSIZE], typebuf[80];
  dns_name_format(name, namebuf, sizeof(namebuf));
  type_format(rdataset->type, typebuf, sizeof(typebuf));

  dns_rdataset_t sigrdataset;
  dns_rdataset_init(&sigrdataset);
  dns_rdatasetiter_t *it = nullptr;
  check_result(dns_db_allrdatasets(db, node, ver, 0, &it), "dns_db_allrdatasets()");
  qel_result_t result;
  for (result = dns_rdatasetiter_first(it); result == QEL_R_SUCCESS; result = dns_rdatasetiter_next(it)) {
    dns_rdatasetiter_current(it, &sigrdataset);
    // Leaving by break keeps result at success and sigrdataset associated. The code below uses
    // both: the result to tell that signatures exist, the set to walk them.
    if (sigrdataset.type == dns_rdatatype_rrsig && sigrdataset.covers == rdataset->type)
      break;
    dns_rdataset_disassociate(&sigrdataset);
  }
  dns_rdatasetiter_destroy(&it);
  if (result != QEL_R_SUCCESS) {
    fprintf(stderr, "No signatures for %s/%s\n", namebuf, typebuf);
    // With no signatures at all, each active algorithm is missing one here.
    for (int i = 0; i < 256; i++)
      if (act_algorithms[i] != 0)
        bad_algorithms[i] = 1;
    return;
  }

  unsigned char set_algorithms[256] = {};
  for (result = dns_rdataset_first(&sigrdataset); result == QEL_R_SUCCESS;
       result = dns_rdataset_next(&sigrdataset)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdata_rrsig_t sig;
    dns_rdataset_current(&sigrdataset, &rdata);
    check_result(dns_rdata_tostruct(&rdata, &sig, nullptr), "dns_rdata_tostruct()");
    // The original TTL is part of the signed data, so a signature made for another TTL does not
    // count for this set. Another signature of the same algorithm may still do.
    if (rdataset->ttl != sig.originalttl) {
      fprintf(stderr, "TTL mismatch for %s %s keytag %u\n", namebuf, typebuf, sig.keyid);
      continue;
    }
    // One good signature per algorithm is enough, so the costly check is left out once the
    // algorithm is proven, and for algorithms that are not active. With two signatures of
    // algorithm 13, the second is checked only if the first was bad.
    if (act_algorithms[sig.algorithm] != 0 && set_algorithms[sig.algorithm] == 0 &&
        goodsig_cached(origin, &rdata, name, rdataset, mctx))
      set_algorithms[sig.algorithm] = 1;
  }
  dns_rdataset_disassociate(&sigrdataset);
  // Both tables hold just 0 or 1, and set_algorithms gets a 1 only where act_algorithms has one.
  // Equal bytes thus mean that no active algorithm is missing.
  if (memcmp(set_algorithms, act_algorithms, sizeof(set_algorithms)) != 0) {
    for (int i = 0; i < 256; i++) {
      if (act_algorithms[i] != 0 && set_algorithms[i] == 0) {
        char algbuf[80];
        dns_secalg_format((dns_secalg_t)i, algbuf, sizeof(algbuf));
        fprintf(stderr, "No correct %s signature for %s %s\n", algbuf, namebuf, typebuf);
        bad_algorithms[i] = 1;
      }
    }
  }
}

// Checks the NSEC record at a name in three steps: its next name, then its type bit map, then that
// it is the sole record. The next name goes first so that a later mismatch can be blamed on the
// bit map.
qel_result_t verifynsec(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name, dns_dbnode_t *node,
                        const dns_name_t *nextname) {
  char namebuf[DNS_NAME_FORMATSIZE];
  dns_name_format(name, namebuf, sizeof(namebuf));
  dns_rdataset_t rdataset;
  dns_rdataset_init(&rdataset);
  qel_result_t result = dns_db_findrdataset(db, node, ver, dns_rdatatype_nsec, 0, 0, &rdataset, nullptr);
  if (result != QEL_R_SUCCESS) {
    fprintf(stderr, "Missing NSEC record for %s\n", namebuf);
    result = QEL_R_FAILURE;
    goto failure;
  }
  {
    // The extra block keeps these variables out of scope at the label: a goto may not jump over
    // their initialization.
    check_result(dns_rdataset_first(&rdataset), "dns_rdataset_first()");
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(&rdataset, &rdata);
    dns_rdata_nsec_t nsec;
    check_result(dns_rdata_tostruct(&rdata, &nsec, nullptr), "dns_rdata_tostruct()");
    if (!dns_name_equal(&nsec.next, nextname)) {
      char nextbuf[DNS_NAME_FORMATSIZE], found[DNS_NAME_FORMATSIZE];
      dns_name_format(nextname, nextbuf, sizeof(nextbuf));
      dns_name_format(&nsec.next, found, sizeof(found));
      fprintf(stderr, "Bad NSEC record for %s, next name mismatch (expected:%s, found:%s)\n", namebuf, nextbuf,
              found);
      result = QEL_R_FAILURE;
      goto failure;
    }
    unsigned char buffer[DNS_NSEC_BUFFERSIZE];
    dns_rdata_t tmprdata = DNS_RDATA_INIT;
    // Builds the record this node ought to have and compares it whole. The next names are already
    // known to be equal, so a difference lies in the types. tmprdata points into buffer, which has
    // to live until the comparison is done.
    check_result(dns_nsec_buildrdata(db, ver, node, nextname, buffer, &tmprdata), "dns_nsec_buildrdata()");
    if (dns_rdata_compare(&rdata, &tmprdata) != 0) {
      fprintf(stderr, "Bad NSEC record for %s, bit map mismatch\n", namebuf);
      result = QEL_R_FAILURE;
      goto failure;
    }
    // A second record would make this step succeed; QEL_R_NOMORE is the wanted answer and is
    // turned into success below.
    result = dns_rdataset_next(&rdataset);
    if (result != QEL_R_NOMORE) {
      fprintf(stderr, "Multipe NSEC records for %s\n", namebuf);
      result = QEL_R_FAILURE;
      goto failure;
    }
    result = QEL_R_SUCCESS;
  }
// The success path runs through this label too, so the set is released once on each way out.
failure:
  if (dns_rdataset_isassociated(&rdataset))
    dns_rdataset_disassociate(&rdataset);
  return result;
}

// Tells whether a record belongs to one of the zone's complete chains, those listed in NSEC3PARAM
// with flags 0. The search moves the cursor of nsec3paramset, so it must not be called from inside
// a loop over that same set.
bool innsec3params(const dns_rdata_nsec3_t *nsec3, dns_rdataset_t *nsec3paramset) {
  for (qel_result_t r = dns_rdataset_first(nsec3paramset); r == QEL_R_SUCCESS; r = dns_rdataset_next(nsec3paramset)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(nsec3paramset, &rdata);
    dns_rdata_nsec3param_t param;
    check_result(dns_rdata_tostruct(&rdata, &param, nullptr), "dns_rdata_tostruct()");
    // A chain of a hash we cannot compute is not checked, so not collected either.
    if (param.flags == 0 && dns_nsec3_supportedhash(param.hash) && param.hash == nsec3->hash && param.iterations == nsec3->iterations &&
        param.salt_length == nsec3->salt_length && saltmatch(param.salt, nsec3->salt, nsec3->salt_length))
      return true;
  }
  return false;
}

// Collects the NSEC3 records that really are at a name into found_chains. Records that fit no
// checked chain are passed over, since verifynsec3 puts nothing into expected_chains for them and
// they would otherwise show up as a mismatch.
qel_result_t record_found(dns_db_t *db, dns_dbversion_t *ver, qel_mem_t *mctx, const dns_name_t *name,
                          dns_dbnode_t *node, dns_rdataset_t *nsec3paramset) {
  if (nsec3paramset == nullptr || !dns_rdataset_isassociated(nsec3paramset))
    return QEL_R_SUCCESS;
  dns_rdataset_t rdataset;
  dns_rdataset_init(&rdataset);
  qel_result_t result = dns_db_findrdataset(db, node, ver, dns_rdatatype_nsec3, 0, 0, &rdataset, nullptr);
  if (result != QEL_R_SUCCESS)
    return QEL_R_SUCCESS;

  dns_label_t hashlabel;
  dns_name_getlabel(name, 0, &hashlabel);
  qel_region_t label = {hashlabel.base, hashlabel.length};
  // The first byte of a label is its length, not part of the text, and is stepped over. A 33-byte
  // label leaves 32 characters, which decode to a 20-byte hash.
  if (label.length > 0) {
    label.base++;
    label.length--;
  }
  unsigned char owner[NSEC3_MAX_HASH_LENGTH];
  qel_buffer_t b;
  qel_buffer_init(&b, owner, sizeof(owner));
  // An owner that is not a base32 hash cannot be a link of a chain, so its records are not
  // collected.
  if (label.length == 0 || qel_base32hex_decoderegion(&label, &b) != QEL_R_SUCCESS) {
    dns_rdataset_disassociate(&rdataset);
    return QEL_R_SUCCESS;
  }
  unsigned int ownerlen = qel_buffer_usedlength(&b);
  for (result = dns_rdataset_first(&rdataset); result == QEL_R_SUCCESS; result = dns_rdataset_next(&rdataset)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(&rdataset, &rdata);
    dns_rdata_nsec3_t nsec3;
    check_result(dns_rdata_tostruct(&rdata, &nsec3, nullptr), "dns_rdata_tostruct()");
    // record_nsec3 copies next_length bytes from owner, so a record whose hash length differs from
    // that of its owner name must not get there.
    if (nsec3.next_length != ownerlen)
      continue;
    if (!innsec3params(&nsec3, nsec3paramset))
      continue;
    check_result(record_nsec3(owner, &nsec3, mctx, found_chains), "record_nsec3()");
  }
  dns_rdataset_disassociate(&rdataset);
  return QEL_R_SUCCESS;
}

// Reads the opt-out flag from the NSEC3 record that matches the zone's origin, taking it to speak
// for the chain. Whenever that record cannot be found or read the answer is false, the stricter
// one, because verifynsec3 then asks for more records.
bool isoptout(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *origin, dns_rdata_t *nsec3paramrdata) {
  dns_rdata_nsec3param_t param;
  if (dns_rdata_tostruct(nsec3paramrdata, &param, nullptr) != QEL_R_SUCCESS)
    return false;
  dns_fixedname_t fixed;
  dns_name_t *hashname = dns_fixedname_initname(&fixed);
  unsigned char rawhash[NSEC3_MAX_HASH_LENGTH];
  std::size_t rhsize;
  if (dns_nsec3_hashname(&fixed, rawhash, &rhsize, origin, origin, param.hash, param.iterations, param.salt,
                         param.salt_length) != QEL_R_SUCCESS)
    return false;
  dns_dbnode_t *node = nullptr;
  if (dns_db_findnsec3node(db, hashname, false, &node) != QEL_R_SUCCESS)
    return false;
  dns_rdataset_t rdataset;
  dns_rdataset_init(&rdataset);
  qel_result_t result = dns_db_findrdataset(db, node, ver, dns_rdatatype_nsec3, 0, 0, &rdataset, nullptr);
  dns_db_detachnode(db, &node);
  if (result != QEL_R_SUCCESS)
    return false;
  bool optout = false;
  if (dns_rdataset_first(&rdataset) == QEL_R_SUCCESS) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(&rdataset, &rdata);
    dns_rdata_nsec3_t nsec3;
    if (dns_rdata_tostruct(&rdata, &nsec3, nullptr) == QEL_R_SUCCESS)
      optout = (nsec3.flags & DNS_NSEC3FLAG_OPTOUT) != 0;
  }
  dns_rdataset_disassociate(&rdataset);
  return optout;
}

// Compares a name's NSEC3 record with what the zone's data calls for and adds it to
// expected_chains. A null types means an empty name, whose record must have an empty bit map. The
// caller has already found the set at the hashed name.
qel_result_t match_nsec3(const dns_name_t *name, qel_mem_t *mctx, const dns_rdata_nsec3param_t *param,
                         dns_rdataset_t *rdataset, const unsigned char *types, unsigned int maxtype,
                         const unsigned char *rawhash, std::size_t rhsize) {
  char namebuf[DNS_NAME_FORMATSIZE];
  dns_name_format(name, namebuf, sizeof(namebuf));
  dns_rdata_nsec3_t nsec3;
  qel_result_t result;
  for (result = dns_rdataset_first(rdataset); result == QEL_R_SUCCESS; result = dns_rdataset_next(rdataset)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rdataset, &rdata);
    check_result(dns_rdata_tostruct(&rdata, &nsec3, nullptr), "dns_rdata_tostruct()");
    // The hash length is compared as well, because rawhash is later copied with next_length as its
    // size. nsec3 is declared outside the loop so that the matching record is still at hand after
    // the break.
    if (nsec3.hash == param->hash && nsec3.next_length == rhsize && nsec3.iterations == param->iterations &&
        nsec3.salt_length == param->salt_length && saltmatch(nsec3.salt, param->salt, nsec3.salt_length))
      break;
  }
  if (result != QEL_R_SUCCESS) {
    fprintf(stderr, "Missing NSEC3 record for %s\n", namebuf);
    return result;
  }

  unsigned char cbm[8244];
  unsigned int len = types == nullptr ? 0 : dns_nsec_compressbitmap(cbm, types, maxtype);
  if (nsec3.len != len || (len > 0 && memcmp(cbm, nsec3.typebits, len) != 0)) {
    fprintf(stderr, "Bad NSEC3 record for %s, bit map mismatch\n", namebuf);
    return QEL_R_FAILURE;
  }

  // The element pairs the hash computed from the name with the next hash read from the zone.
  // Whether that next hash is right is not known yet; verify_nsec3_chains finds out when it
  // follows the links.
  check_result(record_nsec3(rawhash, &nsec3, mctx, expected_chains), "record_nsec3()");

  // The search goes on from the match, not from the start, so the matching record is not taken for
  // its own duplicate.
  for (result = dns_rdataset_next(rdataset); result == QEL_R_SUCCESS; result = dns_rdataset_next(rdataset)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rdataset, &rdata);
    dns_rdata_nsec3_t other;
    check_result(dns_rdata_tostruct(&rdata, &other, nullptr), "dns_rdata_tostruct()");
    if (other.hash == param->hash && other.iterations == param->iterations &&
        other.salt_length == param->salt_length && saltmatch(other.salt, param->salt, other.salt_length)) {
      fprintf(stderr, "Multiple NSEC3 records with the same parameter set for %s", namebuf);
      return DNS_R_DUPLICATE;
    }
  }
  return QEL_R_SUCCESS;
}

// Checks one name against one chain. The name is hashed with the chain's parameters, the hashed
// name is looked up, and match_nsec3 judges what is there. Chains with flags set or with an
// unsupported hash are passed over, by the same rule as in innsec3params, so that expected and
// found elements cover the same chains.
qel_result_t verifynsec3(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *origin, qel_mem_t *mctx,
                         const dns_name_t *name, dns_rdata_t *rdata, bool delegation, bool empty,
                         const unsigned char *types, unsigned int maxtype) {
  dns_rdata_nsec3param_t param;
  check_result(dns_rdata_tostruct(rdata, &param, nullptr), "dns_rdata_tostruct()");
  if (param.flags != 0 || !dns_nsec3_supportedhash(param.hash))
    return QEL_R_SUCCESS;

  bool optout = isoptout(db, ver, origin, rdata);

  dns_fixedname_t fixed;
  dns_name_t *hashname = dns_fixedname_initname(&fixed);
  unsigned char rawhash[NSEC3_MAX_HASH_LENGTH];
  std::size_t rhsize;
  check_result(dns_nsec3_hashname(&fixed, rawhash, &rhsize, name, origin, param.hash, param.iterations,
                                  param.salt, param.salt_length),
               "dns_nsec3_hashname()");

  dns_rdataset_t rdataset;
  dns_rdataset_init(&rdataset);
  dns_dbnode_t *node = nullptr;
  qel_result_t result = dns_db_findnsec3node(db, hashname, false, &node);
  if (result == QEL_R_SUCCESS)
    result = dns_db_findrdataset(db, node, ver, dns_rdatatype_nsec3, 0, 0, &rdataset, nullptr);
  // A missing record is an error for a name that is no delegation, for an empty name above a
  // delegation unless the chain is opt-out, and for a delegation with a DS record. A delegation
  // with NS alone passes through the next branch, as it has no signed data to prove.
  if (result != QEL_R_SUCCESS &&
      (!delegation || (empty && !optout) ||
       (!empty && types != nullptr && dns_nsec_isset(types, dns_rdatatype_ds)))) {
    char namebuf[DNS_NAME_FORMATSIZE], hashbuf[DNS_NAME_FORMATSIZE];
    dns_name_format(name, namebuf, sizeof(namebuf));
    dns_name_format(hashname, hashbuf, sizeof(hashbuf));
    fprintf(stderr, "Missing NSEC3 record for %s (%s)\n", namebuf, hashbuf);
  } else if (result == QEL_R_NOTFOUND && delegation && (!empty || optout)) {
    result = QEL_R_SUCCESS;
  } else if (result == QEL_R_SUCCESS) {
    result = match_nsec3(name, mctx, &param, &rdataset, types, maxtype, rawhash, rhsize);
  }
  // The lookups may have stopped halfway, so the set and the node are each tested before they are
  // let go.
  if (dns_rdataset_isassociated(&rdataset))
    dns_rdataset_disassociate(&rdataset);
  if (node != nullptr)
    dns_db_detachnode(db, &node);
  return result;
}

// Repeats verifynsec3 for each chain in NSEC3PARAM, stopping at the first one that fails.
qel_result_t verifynsec3s(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *origin, qel_mem_t *mctx,
                          const dns_name_t *name, dns_rdataset_t *nsec3paramset, bool delegation, bool empty,
                          const unsigned char *types, unsigned int maxtype) {
  qel_result_t result;
  for (result = dns_rdataset_first(nsec3paramset); result == QEL_R_SUCCESS; result = dns_rdataset_next(nsec3paramset)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(nsec3paramset, &rdata);
    result = verifynsec3(db, ver, origin, mctx, name, &rdata, delegation, empty, types, maxtype);
    if (result != QEL_R_SUCCESS)
      break;
  }
  if (result == QEL_R_NOMORE)
    result = QEL_R_SUCCESS;
  return result;
}

// Checks the sets at one name and, on the way, gathers the type bit map the NSEC3 record should
// have. The signatures come first and the chains after, because verifynsec3s needs the finished
// map. With null nsecset and nsec3paramset, as for the NSEC3 names, just the signatures are
// checked.
qel_result_t verifynode(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *origin, qel_mem_t *mctx,
                        const dns_name_t *name, dns_dbnode_t *node, bool delegation, dns_rdataset_t *keyrdataset,
                        const unsigned char *act_algorithms, unsigned char *bad_algorithms,
                        dns_rdataset_t *nsecset, dns_rdataset_t *nsec3paramset, const dns_name_t *nextname) {
  // Large: kept off the stack of the verifying thread.
  static unsigned char types[DNS_NSEC_RAWBITMAPSIZE];
  memset(types, 0, sizeof(types));
  unsigned int maxtype = 0;

  dns_rdatasetiter_t *it = nullptr;
  check_result(dns_db_allrdatasets(db, node, ver, 0, &it), "dns_db_allrdatasets()");
  qel_result_t result;
  for (result = dns_rdatasetiter_first(it); result == QEL_R_SUCCESS; result = dns_rdatasetiter_next(it)) {
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    dns_rdatasetiter_current(it, &rdataset);
    // At a delegation the parent signs just DS and NSEC. DNSKEY is left out here because
    // verifyzone has already tested its signatures key by key.
    if (rdataset.type != dns_rdatatype_rrsig && rdataset.type != dns_rdatatype_dnskey &&
        (!delegation || rdataset.type == dns_rdatatype_ds || rdataset.type == dns_rdatatype_nsec)) {
      verifyset(db, ver, origin, mctx, &rdataset, name, node, keyrdataset, act_algorithms, bad_algorithms);
      dns_nsec_setbit(types, rdataset.type, 1);
      if (rdataset.type > maxtype)
        maxtype = rdataset.type;
    } else if (rdataset.type != dns_rdatatype_rrsig && rdataset.type != dns_rdatatype_dnskey) {
      // At a delegation NS is listed in the bit map though it is not signed. Glue such as an
      // address record is neither signed nor listed.
      if (rdataset.type == dns_rdatatype_ns)
        dns_nsec_setbit(types, rdataset.type, 1);
      check_no_rrsig(db, ver, &rdataset, name, node);
    } else {
      dns_nsec_setbit(types, rdataset.type, 1);
    }
    dns_rdataset_disassociate(&rdataset);
  }
  dns_rdatasetiter_destroy(&it);
  // QEL_R_NOMORE is the normal end. After another result some sets would be unchecked, so the run
  // cannot go on.
  if (result != QEL_R_NOMORE)
    fatal("rdataset iteration failed: %s", qel_result_totext(result));

  result = QEL_R_SUCCESS;
  if (nsecset != nullptr && dns_rdataset_isassociated(nsecset))
    result = verifynsec(db, ver, name, node, nextname);
  // The NSEC3 check runs even if the NSEC check failed. It also fills expected_chains, and a name
  // left out there would cause a second, misleading report about unequal chains.
  if (nsec3paramset != nullptr && dns_rdataset_isassociated(nsec3paramset)) {
    qel_result_t tresult =
        verifynsec3s(db, ver, origin, mctx, name, nsec3paramset, delegation, false, types, maxtype);
    if (result == QEL_R_SUCCESS && tresult != QEL_R_SUCCESS)
      result = tresult;
  }
  return result;
}

// Finds the empty names between two neighbours of the walk, names without data that exist because
// something lies below them. They need NSEC3 records too. Since the walk goes in DNSSEC order, a
// parent with data would have come before its children, so parents not shared with prevname are
// empty.
qel_result_t verifyemptynodes(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *origin, qel_mem_t *mctx,
                              const dns_name_t *name, const dns_name_t *prevname, bool isdelegation,
                              dns_rdataset_t *nsec3paramset) {
  int order;
  unsigned int labels;
  dns_namereln_t reln = dns_name_fullcompare(prevname, name, &order, &labels);
  qel_result_t result = QEL_R_SUCCESS;
  if (order < 0 && (reln == dns_namereln_contains || reln == dns_namereln_commonancestor)) {
    unsigned int nlabels = dns_name_countlabels(name);
    // labels is the number shared with prevname. After a.example., the name x.y.b.example. has 5
    // labels with the root and shares 2, so i takes 3 and 4 and the suffixes are b.example. and
    // y.b.example. The name itself, at 5, was handled by verifynode.
    for (unsigned int i = labels + 1; i < nlabels; i++) {
      dns_name_t suffix;
      dns_name_init(&suffix, nullptr);
      dns_name_getlabelsequence(name, nlabels - i, i, &suffix);
      if (nsec3paramset != nullptr && dns_rdataset_isassociated(nsec3paramset)) {
        // The null types and the true flag mark the name as empty, which calls for an empty bit
        // map. A failure does not stop the loop, so the other empty names still reach
        // expected_chains.
        qel_result_t tresult =
            verifynsec3s(db, ver, origin, mctx, &suffix, nsec3paramset, isdelegation, true, nullptr, 0);
        if (result == QEL_R_SUCCESS && tresult != QEL_R_SUCCESS)
          result = tresult;
      }
    }
  }
  return result;
}

// Empties both heaps in step, which works because they share one order, and does two checks at
// once: expected and found elements must pair up, and the expected ones must form closed rings.
// Elements are freed as they are used, so nothing is left in either heap at the end.
qel_result_t verify_nsec3_chains(qel_mem_t *mctx) {
  qel_result_t result = QEL_R_SUCCESS;
  chain_element_t *first = nullptr, *prev = nullptr, *found = nullptr;
  // Says so once at most. If a broken link has already been reported, the message is left out, as
  // the result is a failure anyway.
  auto mismatch = [&result]() {
    if (result == QEL_R_SUCCESS) {
      fprintf(stderr, "Expected and found NSEC3 chains not equal\n");
      result = QEL_R_FAILURE;
    }
  };
  // found is a look-ahead of one element, already out of its heap. It is null when the heap has
  // run dry.
  auto take_found = [&found]() {
    found = static_cast<chain_element_t *>(qel_heap_element(found_chains, 1));
    if (found != nullptr)
      qel_heap_delete(found_chains, 1);
  };
  // The last element must point back to the first, which is why first is kept for the whole chain.
  // In a chain of one element prev and first are the same, and the test avoids freeing it twice.
  auto close_chain = [&]() {
    if (first == nullptr)
      return;
    if (!checknext(prev, first))
      result = QEL_R_FAILURE;
    if (prev != first)
      free_element(mctx, prev);
    free_element(mctx, first);
    first = prev = nullptr;
  };

  chain_element_t *e;
  while ((e = static_cast<chain_element_t *>(qel_heap_element(expected_chains, 1))) != nullptr) {
    qel_heap_delete(expected_chains, 1);
    if (found == nullptr)
      take_found();
    if (found != nullptr && chain_equal(found, e)) {
      free_element(mctx, found);
      found = nullptr;
    } else if (found != nullptr) {
      mismatch();
      // Drops found elements that sort before e, as nothing expected can match them any more. With
      // A and C expected and A, B and C found, B is dropped at C and the found C then pairs up. If
      // the next found element is D, it sorts after C and is kept for a later turn.
      while (found != nullptr && !chain_compare(e, found)) {
        free_element(mctx, found);
        take_found();
        if (found != nullptr && chain_equal(found, e)) {
          free_element(mctx, found);
          found = nullptr;
          break;
        }
      }
    } else {
      mismatch();
    }

    // A change of parameters or salt ends the current ring, so it is closed before e opens the
    // next one.
    if (first == nullptr || newchain(first, e)) {
      close_chain();
      first = prev = e;
    } else {
      if (!checknext(prev, e))
        result = QEL_R_FAILURE;
      // The middle elements are no longer needed once their link is checked; first has to stay for
      // close_chain.
      if (prev != first)
        free_element(mctx, prev);
      prev = e;
    }
  }
  close_chain();

  // A look-ahead left over here had no expected partner, and the same holds for what remains in
  // the heap.
  if (found != nullptr) {
    mismatch();
    free_element(mctx, found);
  }
  while ((e = static_cast<chain_element_t *>(qel_heap_element(found_chains, 1))) != nullptr) {
    qel_heap_delete(found_chains, 1);
    mismatch();
    free_element(mctx, e);
  }
  return result;
}

// Both sets are initialized before the lookup, so release may be called on them whatever the
// result was.
void findset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *ver, dns_rdatatype_t type, dns_rdataset_t *set,
             dns_rdataset_t *sigs, qel_result_t *resultp) {
  dns_rdataset_init(set);
  dns_rdataset_init(sigs);
  *resultp = dns_db_findrdataset(db, node, ver, type, 0, 0, set, sigs);
}

void release(dns_rdataset_t *set) {
  if (dns_rdataset_isassociated(set))
    dns_rdataset_disassociate(set);
}

}  // namespace

// Works in a fixed order: the needed sets at the origin, the role of each key, the signature
// checks ahead of the walk, the ordinary names, the NSEC3 names, and last the chains. Missing
// basics end the run at once, whereas trouble at single names is collected and judged at the end,
// so that the user sees all of it.
void verifyzone(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *origin, qel_mem_t *mctx,
                bool ignore_kskflag, bool keyset_kskonly, unsigned int nworkers) {
  check_result(qel_heap_create(mctx, chain_compare, nullptr, 1024, &expected_chains), "qel_heap_create()");
  check_result(qel_heap_create(mctx, chain_compare, nullptr, 1024, &found_chains), "qel_heap_create()");

  dns_dbnode_t *node = nullptr;
  qel_result_t result = dns_db_findnode(db, origin, false, &node);
  if (result != QEL_R_SUCCESS)
    fatal("failed to find the zone's origin: %s", qel_result_totext(result));

  dns_rdataset_t keyset, keysigs, soaset, soasigs, nsecset, nsecsigs, nsec3paramset, nsec3paramsigs;
  findset(db, node, ver, dns_rdatatype_dnskey, &keyset, &keysigs, &result);
  if (result != QEL_R_SUCCESS)
    fatal("Zone contains no DNSSEC keys\n");
  findset(db, node, ver, dns_rdatatype_soa, &soaset, &soasigs, &result);
  if (result != QEL_R_SUCCESS)
    fatal("Zone contains no SOA record\n");
  findset(db, node, ver, dns_rdatatype_nsec, &nsecset, &nsecsigs, &result);
  if (result != QEL_R_SUCCESS && result != QEL_R_NOTFOUND)
    fatal("NSEC lookup failed\n");
  findset(db, node, ver, dns_rdatatype_nsec3param, &nsec3paramset, &nsec3paramsigs, &result);
  if (result != QEL_R_SUCCESS && result != QEL_R_NOTFOUND)
    fatal("NSEC3PARAM lookup failed\n");

  if (!dns_rdataset_isassociated(&keysigs))
    fatal("DNSKEY is not signed (keys offline or inactive?)\n");
  if (!dns_rdataset_isassociated(&soasigs))
    fatal("SOA is not signed (keys offline or inactive?)\n");
  // NSEC and NSEC3PARAM may each be absent, but one that is present has to be signed, and at least
  // one of them is needed as there would be no chain to check.
  if (dns_rdataset_isassociated(&nsecset) && !dns_rdataset_isassociated(&nsecsigs))
    fatal("NSEC is not signed (keys offline or inactive?)\n");
  if (dns_rdataset_isassociated(&nsec3paramset) && !dns_rdataset_isassociated(&nsec3paramsigs))
    fatal("NSEC3PARAM is not signed (keys offline or inactive?)\n");
  if (!dns_rdataset_isassociated(&nsecset) && !dns_rdataset_isassociated(&nsec3paramset))
    fatal("No valid NSEC/NSEC3 chain for testing\n");
  dns_db_detachnode(db, &node);

  static keytables t;
  // The tables are static, so counts of an earlier run have to be cleared.
  memset(&t, 0, sizeof(t));
  unsigned char act_algorithms[256] = {};
  unsigned char bad_algorithms[256] = {};
  bool goodksk = false, goodzsk = false;

  // The self-signing tests walk the key set themselves: a clone keeps our place.
  dns_rdataset_t keywalk;
  dns_rdataset_init(&keywalk);
  dns_rdataset_clone(&keyset, &keywalk);
  for (result = dns_rdataset_first(&keywalk); result == QEL_R_SUCCESS; result = dns_rdataset_next(&keywalk)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(&keywalk, &rdata);
    dns_rdata_dnskey_t dnskey;
    check_result(dns_rdata_tostruct(&rdata, &dnskey, nullptr), "dns_rdata_tostruct");
    // Keys without the zone flag do not sign zone data and get no role.
    if ((dnskey.flags & DNS_KEYOWNER_ZONE) == 0)
      continue;
    unsigned int alg = dnskey.algorithm;
    if ((dnskey.flags & DNS_KEYFLAG_REVOKE) != 0) {
      // A revoked KSK must sign the key set itself, since a revocation counts only when made with
      // the key's own signature. A revoked ZSK is merely counted.
      if ((dnskey.flags & DNS_KEYFLAG_KSK) != 0 &&
          !dns_dnssec_selfsigns(&rdata, origin, &keyset, &keysigs, false, mctx)) {
        char namebuf[DNS_NAME_FORMATSIZE];
        char buffer[1024];
        qel_buffer_t buf;
        qel_buffer_init(&buf, buffer, sizeof(buffer));
        check_result(dns_rdata_totext(&rdata, nullptr, &buf), "dns_rdata_totext");
        dns_name_format(origin, namebuf, sizeof(namebuf));
        fatal("revoked KSK is not self signed:\n%s DNSKEY %.*s", namebuf, (int)qel_buffer_usedlength(&buf), buffer);
      }
      if ((dnskey.flags & DNS_KEYFLAG_KSK) != 0)
        count(t.revoked_ksk, alg);
      else
        count(t.revoked_zsk, alg);
    } else if ((dnskey.flags & DNS_KEYFLAG_KSK) != 0) {
      // A KSK is active if it signs the key set, otherwise it is stand-by. It is counted even if
      // another key of the same algorithm is active.
      if (dns_dnssec_selfsigns(&rdata, origin, &keyset, &keysigs, false, mctx)) {
        count(t.ksk_algorithms, alg);
        goodksk = true;
      } else {
        count(t.standby_ksk, alg);
      }
    } else if (dns_dnssec_selfsigns(&rdata, origin, &keyset, &keysigs, false, mctx)) {
      count(t.zsk_algorithms, alg);
      goodzsk = true;
    } else if (dns_dnssec_signs(&rdata, origin, &soaset, &soasigs, false, mctx)) {
      count(t.zsk_algorithms, alg);
    } else {
      count(t.standby_zsk, alg);
    }
  }
  release(&keywalk);
  release(&keysigs);
  release(&soaset);
  release(&soasigs);
  release(&nsecsigs);
  release(&nsec3paramsigs);

  // With ignore_kskflag any self-signed key will do; otherwise one must have the KSK flag.
  if (ignore_kskflag) {
    if (!goodksk && !goodzsk)
      fatal("No self-signed DNSKEY found.");
  } else if (!goodksk) {
    fatal("No self-signed KSK DNSKEY found.  Supply an active\nkey with the KSK flag set, or use '-P'.");
  }

  fprintf(stderr, "Verifying the zone using the following algorithms:");
  for (int i = 0; i < 256; i++) {
    // The algorithms that each signed set must carry. The entries are cut down to 0 or 1, as
    // verifyset compares the tables byte by byte. Without ignore_kskflag the KSKs alone decide,
    // and the next loop catches algorithms that have just a ZSK.
    if (ignore_kskflag)
      act_algorithms[i] = (t.ksk_algorithms[i] != 0 || t.zsk_algorithms[i] != 0) ? 1 : 0;
    else
      act_algorithms[i] = t.ksk_algorithms[i] != 0 ? 1 : 0;
    if (act_algorithms[i] != 0) {
      char algbuf[80];
      dns_secalg_format((dns_secalg_t)i, algbuf, sizeof(algbuf));
      fprintf(stderr, " %s", algbuf);
    }
  }
  fprintf(stderr, ".\n");

  if (!ignore_kskflag && !keyset_kskonly) {
    for (int i = 0; i < 256; i++) {
      // An algorithm needs both roles or neither. With one active KSK and no active ZSK, the ZSK
      // is reported and the algorithm marked bad, which makes the run fail at the end but lets the
      // walk report its findings first.
      if ((t.ksk_algorithms[i] != 0) == (t.zsk_algorithms[i] != 0))
        continue;
      char algbuf[80];
      dns_secalg_format((dns_secalg_t)i, algbuf, sizeof(algbuf));
      fprintf(stderr, "Missing %s for algorithm %s\n", t.ksk_algorithms[i] != 0 ? "ZSK" : "self-signed KSK",
              algbuf);
      bad_algorithms[i] = 1;
    }
  }

  // Unset differs from success: it says that nothing has been checked yet, and fold replaces it
  // with the first result.
  qel_result_t vresult = QEL_R_UNSET;
  // The order matters: precheck and the walk both verify with the cached keys.
  cachekeys(origin, &keyset, mctx);
  precheck(db, ver, origin, mctx, nworkers);

  // Every name but the NSEC3 names, with the name that follows it in the chain.
  dns_fixedname_t fname, fprevname;
  dns_name_t *name = dns_fixedname_initname(&fname);
  dns_name_t *prevname = nullptr;
  dns_fixedname_init(&fprevname);
  // A local struct cannot use the variables of the function around it, so visit passes the call on
  // to onvisit, a lambda that can. The lambda works on them by reference and is thus valid only
  // while this function runs.
  struct : chain_walk {
    dns_db_t *db;
    dns_dbversion_t *ver;
    std::function<void(dns_name_t *, dns_dbnode_t *, dns_name_t *, bool)> onvisit;
    bool skip(dns_dbnode_t *node) override { return is_empty(db, ver, node); }
    void occluded(const dns_name_t *name, dns_dbnode_t *node) override { check_no_nsec(name, node, db, ver); }
    void visit(dns_name_t *name, dns_dbnode_t **node, dns_name_t *nextname, bool isdelegation) override {
      onvisit(name, *node, nextname, isdelegation);
    }
  } walk;
  walk.db = db;
  walk.ver = ver;
  walk.onvisit = [&](dns_name_t *name, dns_dbnode_t *node, dns_name_t *nextname, bool isdelegation) {
    qel_result_t result = verifynode(db, ver, origin, mctx, name, node, isdelegation, &keyset, act_algorithms,
                                     bad_algorithms, &nsecset, &nsec3paramset, nextname);
    fold(&vresult, result);
    // The first name has no predecessor, and so no gap before it. prevname stays null until then
    // and afterwards points into fprevname.
    if (prevname != nullptr) {
      result = verifyemptynodes(db, ver, origin, mctx, name, prevname, isdelegation, &nsec3paramset);
      fold(&vresult, result);
    } else {
      prevname = dns_fixedname_initname(&fprevname);
    }
    // Copied after the gap check, which still needs the old predecessor, and into storage that
    // outlives this call.
    check_result(dns_name_copy(name, prevname, nullptr), "dns_name_copy()");
  };
  walk_chain(db, ver, origin, &walk);

  // The NSEC3 names.
  dns_dbiterator_t *dbiter = nullptr;
  check_result(dns_db_createiterator(db, DNS_DB_NSEC3ONLY, &dbiter), "dns_db_createiterator()");
  // These names are no links of the NSEC chain and have no NSEC3 records of their own, so just
  // their signatures are checked. Their records go to found_chains, which completes the second
  // half of what verify_nsec3_chains compares.
  for (result = dns_dbiterator_first(dbiter); result == QEL_R_SUCCESS; result = dns_dbiterator_next(dbiter)) {
    result = dns_dbiterator_current(dbiter, &node, name);
    if (result == DNS_R_NEWORIGIN)
      result = QEL_R_SUCCESS;
    check_result(result, "dns_dbiterator_current()");
    result = verifynode(db, ver, origin, mctx, name, node, false, &keyset, act_algorithms, bad_algorithms, nullptr,
                        nullptr, nullptr);
    check_result(result, "verifynode");
    record_found(db, ver, mctx, name, node, &nsec3paramset);
    dns_db_detachnode(db, &node);
  }
  dns_dbiterator_destroy(&dbiter);

  // The last signature has been checked, so the keys and verdicts can go; cleared verdicts cannot
  // answer for another zone in a later run.
  freekeys();
  verdicts.clear();
  release(&keyset);
  release(&nsecset);
  release(&nsec3paramset);

  // Comes after both walks, as each fills one of the heaps. Its result is folded in, so an earlier
  // failure stays the one reported.
  fold(&vresult, verify_nsec3_chains(mctx));
  qel_heap_destroy(&expected_chains);
  qel_heap_destroy(&found_chains);

  bool anybad = false;
  for (int i = 0; i < 256; i++)
    if (bad_algorithms[i] != 0)
      anybad = true;
  // Bad algorithms are reported before vresult is looked at, because the list says more than a
  // single result code.
  if (anybad) {
    fprintf(stderr, "The zone is not fully signed for the following algorithms:");
    for (int i = 0; i < 256; i++) {
      if (bad_algorithms[i] != 0) {
        char algbuf[80];
        dns_secalg_format((dns_secalg_t)i, algbuf, sizeof(algbuf));
        fprintf(stderr, " %s", algbuf);
      }
    }
    fprintf(stderr, ".\n");
    fatal("DNSSEC completeness test failed.");
  }
  if (vresult != QEL_R_SUCCESS)
    fatal("DNSSEC completeness test failed (%s).", qel_result_totext(vresult));

  fprintf(stderr, "Zone fully signed:\n");
  for (int i = 0; i < 256; i++) {
    // Leaves out algorithm numbers without any zone key, whether active, stand-by or revoked.
    if (t.ksk_algorithms[i] == 0 && t.standby_ksk[i] == 0 && t.revoked_ksk[i] == 0 && t.zsk_algorithms[i] == 0 &&
        t.standby_zsk[i] == 0 && t.revoked_zsk[i] == 0)
      continue;
    char algbuf[80];
    dns_secalg_format((dns_secalg_t)i, algbuf, sizeof(algbuf));
    fprintf(stderr, "Algorithm: %s: KSKs: %u active, %u stand-by, %u revoked\n", algbuf, t.ksk_algorithms[i],
            t.standby_ksk[i], t.revoked_ksk[i]);
    // The padding lines up ZSKs under KSKs: the text before the name has 11 characters and the
    // colon and space after it 2, so a 15-character name gives 28 spaces.
    fprintf(stderr, "%*sZSKs: %u active, %u %s, %u revoked\n", (int)strlen(algbuf) + 13, "", t.zsk_algorithms[i],
            t.standby_zsk[i], keyset_kskonly ? "present" : "stand-by", t.revoked_zsk[i]);
  }
}
