// DNSSEC upkeep inside an update transaction: the check of the zone's DNSSEC
// state, the MX checks, the removal of DS records that no longer sit at a
// delegation, the protection of the private signing-state records, and the
// translation of DNSKEY and NSEC3PARAM changes into private records that ask
// the zone to sign with a key, remove a key's signatures, or build or remove
// an NSEC3 chain.
//
// Private signing record (5 bytes): algorithm, key tag (2), removal flag,
// complete flag. Private NSEC3PARAM record: 0, then an NSEC3PARAM datum
// whose flags carry the request bits (DNS_NSEC3FLAG_*).

#include "update_p.h"

#include <dns/nsec.h>
#include <dns/nsec3.h>
#include <dns/private.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <qel/log.h>
#include <qel/net.h>
#include <qel/assertions.h>

#include <arpa/inet.h>

#include <cstring>
#include <vector>

namespace ns_update {

namespace {
const char msg_nseconly[] = "NSEC only DNSKEYs and NSEC3 chains not allowed";
const char msg_iterations[] = "too many NSEC3 iterations (%u) for weakest DNSKEY (%u)";
const char msg_mxaddress[] = "%s/MX: '%s': %s";
const char msg_mxaddresswarn[] = "%s/MX: warning: '%s': %s";
const char msg_mxnoaddress[] = "%s/MX '%s' has no address records (A or AAAA)";
const char msg_mxcname[] = "%s/MX '%s' is a CNAME (illegal)";
const char msg_mxdname[] = "%s/MX '%s' is below a DNAME '%s' (illegal)";
const char msg_mxbad[] = "%s/MX: malformed record";
const char msg_nsec3check[] = "checking for NSEC3PARAM changes";

// The buffer of a private NSEC3PARAM record.
constexpr std::size_t private_nsec3_size = DNS_NSEC3PARAM_BUFFERSIZE + 1;
// Room for the longest NSEC3PARAM datum: hash, flags, two bytes of iterations, salt length and up
// to 255 bytes of salt, so 1 + 1 + 2 + 1 + 255 = 260.
constexpr std::size_t nsec3param_size = 260;

// RSAMD5, DSA, RSASHA1 and their like cannot sign an NSEC3 chain.
bool nsec_only_algorithm(unsigned int alg) { return alg == 1 || alg == 3 || alg == 4 || alg == 5; }

// Owns a scratch diff for one scope. The functions below park tuples in it and return early on
// errors; the destructor then frees whatever is still listed.
struct diff_guard {
  dns_diff_t diff;
  explicit diff_guard(qel_mem_t *mctx) { dns_diff_init(mctx, &diff); }
  ~diff_guard() { dns_diff_clear(&diff); }
};

// The same datum (type, length, bytes) at the same owner.
bool same_datum(const dns_difftuple_t *a, const dns_difftuple_t *b) {
  // The TTL is deliberately not compared, which lets ttl_only_pair match two tuples that differ in
  // nothing else. The length test comes first so that memcmp is not handed the pointer of an empty
  // datum.
  return dns_name_equal(&a->name, &b->name) && a->rdata.type == b->rdata.type &&
         a->rdata.length == b->rdata.length &&
         (a->rdata.length == 0 || std::memcmp(a->rdata.data, b->rdata.data, a->rdata.length) == 0);
}

// The unlink has to come first, because a tuple has a single link and can sit in one list at a
// time. The pointer is passed by value, so the caller's own copy still names the tuple afterwards;
// add_signing_records relies on that.
void move_to_tail(dns_diff_t *from, dns_difftuple_t *t, dns_diff_t *to) {
  dns_diff_unlink(from, t);
  dns_diff_append(to, &t);
}

// Moves every TTL-only pair of `from` (a deletion and an addition of one
// datum) back to the tail of `to`.
void return_ttl_only_pairs(dns_diff_t *from, dns_diff_t *to) {
  for (dns_difftuple_t *t = from->tuples.head; t != nullptr;) {
    dns_difftuple_t *next = t->link.next;
    if (t->op == DNS_DIFFOP_ADD) {
      for (dns_difftuple_t *o = from->tuples.head; o != nullptr; o = o->link.next) {
        if (ttl_only_pair(t, o)) {
          // The partner may be the very tuple saved as next. With the list "add A, delete A, add
          // B", next starts as "delete A", which is about to move to the other list, so the walk
          // must go on at "add B".
          if (next == o) next = o->link.next;
          move_to_tail(from, t, to);
          move_to_tail(from, o, to);
          break;
        }
      }
    }
    t = next;
  }
}

// Fills *rdata with a private record over the caller's bytes and looks it up at the zone's origin.
// The caller then passes the same rdata to update_one_rr, so the bytes must outlive it.
qel_result_t private_exists(dns_db_t *db, dns_dbversion_t *ver, const unsigned char *data, unsigned int length,
                            dns_rdataclass_t rdclass, dns_rdatatype_t privatetype, dns_rdata_t *rdata, bool *flag) {
  *rdata = DNS_RDATA_INIT;
  rdata->data = const_cast<unsigned char *>(data);
  rdata->length = length;
  rdata->rdclass = rdclass;
  rdata->type = privatetype;
  return rr_exists(db, ver, dns_db_origin(db), rdata, flag);
}
}  // namespace

// A true result also promises at least four bytes (flags, protocol, algorithm), so
// add_signing_records can read the algorithm at data[3] without a length check of its own.
bool is_zone_key(const dns_rdata_t *dnskey) {
  if (dnskey->type != dns_rdatatype_dnskey || dnskey->length < 4) return false;
  unsigned int flags = (unsigned int)dnskey->data[0] << 8 | dnskey->data[1];
  // Of the bits 0x8000, 0x0200 and 0x0100, just the last may be set; other flags do not matter.
  // Flags 257 (0x0101) give 0x0100 and pass, while 0x0200 or 0x8100 fail.
  return (flags & 0x8300u) == 0x0100u;
}

bool ttl_only_pair(const dns_difftuple_t *a, const dns_difftuple_t *b) {
  bool opposite = (a->op == DNS_DIFFOP_ADD && b->op == DNS_DIFFOP_DEL) ||
                  (a->op == DNS_DIFFOP_DEL && b->op == DNS_DIFFOP_ADD);
  return opposite && same_datum(a, b);
}

// Refuses an update that would combine an NSEC-only key with NSEC3, or whose iteration count
// exceeds what the zone's keys allow. The diff is scanned first and the database version fills in
// what the scan did not settle.
qel_result_t check_dnssec(ns_client_t *client, dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *ver,
                          dns_diff_t *diff) {
  bool nseconly = false, nsec3 = false;
  for (dns_difftuple_t *t = diff->tuples.head; t != nullptr; t = t->link.next) {
    if (t->op != DNS_DIFFOP_ADD) continue;
    if (t->rdata.type == dns_rdatatype_dnskey && t->rdata.length >= 4 && nsec_only_algorithm(t->rdata.data[3])) {
      nseconly = true;
      // The scan stops at the first hit of either kind. If an update adds both an algorithm 5 key
      // and an NSEC3PARAM, one flag is set here and the other has to come from the lookups below,
      // so ver must already contain the update's changes.
      break;
    }
    if (t->rdata.type == dns_rdatatype_nsec3param) {
      nsec3 = true;
      break;
    }
  }
  qel_result_t result;
  if (!nseconly) {
    result = dns_nsec_nseconly(db, ver, &nseconly);
    // A zone without DNSKEY records has no key that could conflict, so this is not an error.
    // add_nsec3param_records handles the same result by marking its request as initial.
    if (result == QEL_R_NOTFOUND) {
      nseconly = false;
    } else if (result != QEL_R_SUCCESS) {
      return result;
    }
  }
  dns_rdatatype_t privatetype = (dns_rdatatype_t)dns_zone_getprivatetype(zone);
  if (!nsec3) {
    result = dns_nsec3_activex(db, ver, false, privatetype, &nsec3);
    if (result != QEL_R_SUCCESS) return result;
  }
  if (nseconly && nsec3) {
    update_log(client, zone, QEL_LOG_ERROR, msg_nseconly);
    return DNS_R_REFUSED;
  }
  unsigned int iterations = 0, max = 0;
  result = get_iterations(db, ver, privatetype, &iterations);
  if (result != QEL_R_SUCCESS) return result;
  result = dns_nsec3_maxiterations(db, ver, client->mctx, &max);
  if (result != QEL_R_SUCCESS) return result;
  // A maximum of 0 sets no limit here. With a maximum of 150, a count of 150 passes and 151 is
  // refused.
  if (max != 0 && iterations > max) {
    update_log(client, zone, QEL_LOG_ERROR, msg_iterations, iterations, max);
    return DNS_R_REFUSED;
  }
  return QEL_R_SUCCESS;
}

// Finds the highest iteration count among the NSEC3PARAM records at the origin and the chains
// requested through private records. Without either the answer is 0. *iterationsp is written on
// success alone.
qel_result_t get_iterations(dns_db_t *db, dns_dbversion_t *ver, dns_rdatatype_t privatetype,
                            unsigned int *iterationsp) {
  dns_dbnode_t *node = nullptr;
  qel_result_t result = dns_db_getoriginnode(db, &node);
  if (result != QEL_R_SUCCESS) return result;
  unsigned int iterations = 0;
  dns_rdataset_t rdataset;
  dns_rdataset_init(&rdataset);
  result = dns_db_findrdataset(db, node, ver, dns_rdatatype_nsec3param, 0, 0, &rdataset, nullptr);
  if (result == QEL_R_SUCCESS) {
    for (result = dns_rdataset_first(&rdataset); result == QEL_R_SUCCESS; result = dns_rdataset_next(&rdataset)) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdataset_current(&rdataset, &rdata);
      dns_rdata_nsec3param_t nsec3param;
      result = dns_rdata_tostruct(&rdata, &nsec3param, nullptr);
      if (result != QEL_R_SUCCESS) break;
      // A chain on its way out does not count; otherwise its high iteration count would block the
      // update until the removal had finished.
      if ((nsec3param.flags & DNS_NSEC3FLAG_REMOVE) != 0) continue;
      if (nsec3param.iterations > iterations) iterations = nsec3param.iterations;
    }
    // Released before the result is examined, so that the error return holds no rdataset and the
    // same variable can serve the private lookup below.
    dns_rdataset_disassociate(&rdataset);
    if (result != QEL_R_NOMORE) {
      dns_db_detachnode(db, &node);
      return result;
    }
  }
  if (privatetype != 0) {
    result = dns_db_findrdataset(db, node, ver, privatetype, 0, 0, &rdataset, nullptr);
    if (result == QEL_R_SUCCESS) {
      for (result = dns_rdataset_first(&rdataset); result == QEL_R_SUCCESS;
           result = dns_rdataset_next(&rdataset)) {
        dns_rdata_t priv = DNS_RDATA_INIT, rdata = DNS_RDATA_INIT;
        unsigned char buf[nsec3param_size];
        dns_rdataset_current(&rdataset, &priv);
        // The private type also holds the 5-byte signing records. Those do not convert to an
        // NSEC3PARAM and are skipped.
        if (!dns_nsec3param_fromprivate(&priv, &rdata, buf, sizeof(buf))) continue;
        dns_rdata_nsec3param_t nsec3param;
        if (dns_rdata_tostruct(&rdata, &nsec3param, nullptr) != QEL_R_SUCCESS) continue;
        if ((nsec3param.flags & DNS_NSEC3FLAG_REMOVE) != 0) continue;
        if (nsec3param.iterations > iterations) iterations = nsec3param.iterations;
      }
      dns_rdataset_disassociate(&rdataset);
    }
  }
  dns_db_detachnode(db, &node);
  *iterationsp = iterations;
  return QEL_R_SUCCESS;
}

// Checks the MX records that the update adds, as far as the zone's options ask for it. A bad
// record does not end the loop, so one refused update logs its other bad MX records too.
qel_result_t check_mx(ns_client_t *client, dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *ver,
                      dns_diff_t *diff) {
  unsigned int options = dns_zone_getoptions(zone);
  bool ok = true;
  for (dns_difftuple_t *t = diff->tuples.head; t != nullptr; t = t->link.next) {
    if (t->op != DNS_DIFFOP_ADD || t->rdata.type != dns_rdatatype_mx) continue;
    char ownerbuf[DNS_NAME_FORMATSIZE], namebuf[DNS_NAME_FORMATSIZE];
    dns_name_format(&t->name, ownerbuf, sizeof(ownerbuf));
    dns_rdata_mx_t mx;
    if (dns_rdata_tostruct(&t->rdata, &mx, nullptr) != QEL_R_SUCCESS) {
      // Data that do not decode are never a good MX.
      update_log(client, zone, QEL_LOG_ERROR, msg_mxbad, ownerbuf);
      ok = false;
      continue;
    }
    dns_name_format(&mx.mx, namebuf, sizeof(namebuf));

    if ((options & DNS_ZONEOPT_CHECKMX) != 0) {
      // Holds 46 characters and the terminator, enough for the longest textual IPv6 address (45
      // characters) with a final dot. A longer name cannot be an address and skips the test.
      char tmp[47];
      if (std::strlen(namebuf) < sizeof(tmp)) {
        std::strcpy(tmp, namebuf);
        std::size_t len = std::strlen(tmp);
        if (len > 0 && tmp[len - 1] == '.') tmp[len - 1] = '\0';
        struct in_addr addr;
        unsigned char addr6[16];
        if (qel_net_aton(tmp, &addr) == 1 || qel_net_pton(AF_INET6, tmp, addr6) == 1) {
          if ((options & DNS_ZONEOPT_CHECKMXFAIL) != 0) {
            update_log(client, zone, QEL_LOG_ERROR, msg_mxaddress, ownerbuf, namebuf,
                       dns_result_totext(DNS_R_MXISADDRESS));
            ok = false;
          } else {
            update_log(client, zone, QEL_LOG_WARNING, msg_mxaddresswarn, ownerbuf, namebuf,
                       dns_result_totext(DNS_R_MXISADDRESS));
          }
        }
      }
    }

    if ((options & DNS_ZONEOPT_CHECKINTEGRITY) != 0) {
      // Only the zone's own names can be checked here.
      if (!dns_name_issubdomain(&mx.mx, dns_db_origin(db))) continue;
      dns_fixedname_t ff;
      dns_name_t *foundname = dns_fixedname_initname(&ff);
      qel_result_t result =
          dns_db_find(db, &mx.mx, ver, dns_rdatatype_a, 0, 0, nullptr, foundname, nullptr, nullptr);
      if (result == QEL_R_SUCCESS) continue;
      // The name exists but has no A record; an AAAA record is enough to satisfy the check. The
      // second lookup replaces result, so the tests below judge its outcome.
      if (result == DNS_R_NXRRSET) {
        result = dns_db_find(db, &mx.mx, ver, dns_rdatatype_aaaa, 0, 0, nullptr, foundname, nullptr, nullptr);
        if (result == QEL_R_SUCCESS) continue;
      }
      // Results not named in this chain, such as a delegation, let the record pass without a
      // message.
      if (result == DNS_R_NXRRSET || result == DNS_R_NXDOMAIN) {
        update_log(client, zone, QEL_LOG_ERROR, msg_mxnoaddress, ownerbuf, namebuf);
        ok = false;
      } else if (result == DNS_R_CNAME) {
        update_log(client, zone, QEL_LOG_ERROR, msg_mxcname, ownerbuf, namebuf);
        ok = false;
      } else if (result == DNS_R_DNAME) {
        char altbuf[DNS_NAME_FORMATSIZE];
        // For a DNAME result foundname is the owner of the DNAME, an ancestor of the MX target,
        // and the message shows it beside the target.
        dns_name_format(foundname, altbuf, sizeof(altbuf));
        update_log(client, zone, QEL_LOG_ERROR, msg_mxdname, ownerbuf, namebuf, altbuf);
        ok = false;
      }
    }
  }
  return ok ? QEL_R_SUCCESS : DNS_R_REFUSED;
}

qel_result_t remove_orphaned_ds(dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff) {
  diff_guard temp(diff->mctx);
  const dns_name_t *origin = dns_db_origin(db);
  for (dns_difftuple_t *t = diff->tuples.head; t != nullptr; t = t->link.next) {
    // Two changes can leave a DS without its delegation: NS records go away, or a DS arrives at a
    // name that has none. Other tuples need no lookup.
    bool candidate = (t->op == DNS_DIFFOP_DEL && t->rdata.type == dns_rdatatype_ns) ||
                     (t->op == DNS_DIFFOP_ADD && t->rdata.type == dns_rdatatype_ds);
    if (!candidate) continue;
    bool ns_exists = false;
    qel_result_t result = rrset_exists(db, ver, &t->name, dns_rdatatype_ns, 0, &ns_exists);
    if (result != QEL_R_SUCCESS) return result;
    // The origin has NS records but is not a delegation in its own zone, so a DS there is removed
    // as well. Elsewhere a remaining NS keeps the DS: deleting one of two NS records at a child
    // changes nothing here.
    if (ns_exists && !dns_name_equal(&t->name, origin)) continue;
    // The deletions are gathered in temp because diff is being walked at this moment. They are
    // merged once the walk is over.
    result = delete_if(true_p, db, ver, &t->name, dns_rdatatype_ds, 0, nullptr, &temp.diff);
    if (result != QEL_R_SUCCESS) return result;
  }
  // A DS addition and its deletion cancel.
  while (temp.diff.tuples.head != nullptr) {
    dns_difftuple_t *t = temp.diff.tuples.head;
    dns_diff_unlink(&temp.diff, t);
    dns_diff_appendminimal(diff, &t);
  }
  return QEL_R_SUCCESS;
}

// Puts back what an update did to the private records at the origin, which carry the zone's own
// signing state. The affected tuples leave diff, their opposites are applied to the database, and
// both end up in temp, so diff keeps no trace of them.
qel_result_t rollback_private(dns_db_t *db, dns_rdatatype_t privatetype, dns_dbversion_t *ver, dns_diff_t *diff) {
  if (privatetype == 0) return QEL_R_SUCCESS;
  diff_guard temp(diff->mctx);
  const dns_name_t *origin = dns_db_origin(db);
  for (dns_difftuple_t *t = diff->tuples.head; t != nullptr;) {
    dns_difftuple_t *next = t->link.next;
    if (t->rdata.type == privatetype && dns_name_equal(&t->name, origin)) {
      // An update may delete a signing record whose work is complete.
      bool complete = t->op == DNS_DIFFOP_DEL && t->rdata.length == 5 && t->rdata.data[0] != 0 &&
                      t->rdata.data[4] != 0;
      if (!complete) move_to_tail(diff, t, &temp.diff);
    }
    t = next;
  }
  // The reverse changes, last change first; each cancels its tuple in temp.
  std::vector<dns_difftuple_t *> reverse;
  qel_result_t result = QEL_R_SUCCESS;
  try {
    // The reverse tuples are all created before the first is applied, because applying one changes
    // temp, the list walked here.
    for (dns_difftuple_t *t = temp.diff.tuples.tail; t != nullptr; t = t->link.prev) {
      dns_difftuple_t *r = nullptr;
      result = dns_difftuple_create(diff->mctx, t->op == DNS_DIFFOP_ADD ? DNS_DIFFOP_DEL : DNS_DIFFOP_ADD,
                                    &t->name, t->ttl, &t->rdata, &r);
      if (result != QEL_R_SUCCESS) break;
      reverse.push_back(r);
    }
  } catch (const std::bad_alloc &) {
    result = QEL_R_NOMEMORY;
  }
  std::size_t i = 0;
  for (; result == QEL_R_SUCCESS && i < reverse.size(); ++i) result = do_one_tuple(&reverse[i], db, ver, &temp.diff);
  // Frees the tuples that do_one_tuple did not take, such as those left after a failure.
  for (dns_difftuple_t *r : reverse)
    if (r != nullptr) dns_difftuple_free(&r);
  return result;
}

// Turns added and deleted zone keys into private requests to sign with the key or to drop its
// signatures. The DNSKEY tuples themselves go back to diff unchanged, and a mere TTL change yields
// no request.
qel_result_t add_signing_records(dns_db_t *db, dns_rdatatype_t privatetype, dns_dbversion_t *ver,
                                 dns_diff_t *diff) {
  diff_guard temp(diff->mctx);
  const dns_name_t *origin = dns_db_origin(db);
  for (dns_difftuple_t *t = diff->tuples.head; t != nullptr;) {
    dns_difftuple_t *next = t->link.next;
    // The keys are taken out first so that the loop below can append to diff without meeting its
    // own additions.
    if (t->rdata.type == dns_rdatatype_dnskey) move_to_tail(diff, t, &temp.diff);
    t = next;
  }
  return_ttl_only_pairs(&temp.diff, diff);

  while (temp.diff.tuples.head != nullptr) {
    dns_difftuple_t *t = temp.diff.tuples.head;
    // The tuple goes back before it is judged, so a key that gets no request still stays in the
    // update.
    move_to_tail(&temp.diff, t, diff);
    // Data too short for flags and algorithm are no key to sign with.
    if (!is_zone_key(&t->rdata)) continue;
    unsigned int alg = t->rdata.data[3];
    qel_region_t r = {t->rdata.data, t->rdata.length};
    dns_keytag_t keyid = dst_region_computeid(&r, alg);
    // An added algorithm 8 key with tag 12345 (0x3039) gives 8, 0x30, 0x39, 0, 0; its deletion
    // gives 8, 0x30, 0x39, 1, 0.
    unsigned char buf[5] = {(unsigned char)alg, (unsigned char)(keyid >> 8), (unsigned char)(keyid & 0xff),
                            (unsigned char)(t->op == DNS_DIFFOP_DEL ? 1 : 0), 0};
    dns_rdata_t rdata;
    bool flag = false;
    qel_result_t result = private_exists(db, ver, buf, sizeof(buf), t->rdata.rdclass, privatetype, &rdata, &flag);
    if (result != QEL_R_SUCCESS) return result;
    // The same request is already pending, and a second one would add nothing.
    if (flag) continue;
    result = update_one_rr(db, ver, diff, DNS_DIFFOP_ADD, origin, 0, &rdata);
    if (result != QEL_R_SUCCESS) return result;
    // A request made again starts over.
    buf[4] = 1;
    result = private_exists(db, ver, buf, sizeof(buf), t->rdata.rdclass, privatetype, &rdata, &flag);
    if (result != QEL_R_SUCCESS) return result;
    if (flag) {
      // The completed record for the same key and operation must go, or the zone would hold both
      // "done" and "to do" for one piece of work.
      result = update_one_rr(db, ver, diff, DNS_DIFFOP_DEL, origin, 0, &rdata);
      if (result != QEL_R_SUCCESS) return result;
    }
  }
  return QEL_R_SUCCESS;
}

// Replaces direct changes to the NSEC3PARAM set by private requests, since a chain takes time to
// build or remove. Changes are sorted out in steps: TTL-only pairs, records with request bits,
// additions, then deletions. The order matters, because each step takes its tuples out of temp.
qel_result_t add_nsec3param_records(ns_client_t *client, dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *ver,
                                    dns_diff_t *diff) {
  update_log(client, zone, QEL_LOG_DEBUG(3), msg_nsec3check);
  dns_rdatatype_t privatetype = (dns_rdatatype_t)dns_zone_getprivatetype(zone);
  const dns_name_t *origin = dns_db_origin(db);
  diff_guard temp(diff->mctx);
  for (dns_difftuple_t *t = diff->tuples.head; t != nullptr;) {
    dns_difftuple_t *next = t->link.next;
    if (t->rdata.type == dns_rdatatype_nsec3param && dns_name_equal(&t->name, origin))
      move_to_tail(diff, t, &temp.diff);
    t = next;
  }
  // The first addition carries the set's final TTL.
  bool ttl_good = false;
  // Read before the TTL-only pairs leave temp. If an update just raises the TTL from 0 to 3600,
  // the pair is gone afterwards, yet a record restored below must still use 3600.
  dns_ttl_t ttl = 0;
  for (dns_difftuple_t *t = temp.diff.tuples.head; t != nullptr; t = t->link.next) {
    if (t->op == DNS_DIFFOP_ADD) {
      ttl = t->ttl;
      ttl_good = true;
      break;
    }
  }
  return_ttl_only_pairs(&temp.diff, diff);

  qel_result_t result;
  // Records with request bits are the zone's own: undo changes to them.
  for (dns_difftuple_t *t = temp.diff.tuples.head; t != nullptr;) {
    dns_difftuple_t *next = t->link.next;
    // Byte 1 holds the flags. A value with nothing but the opt-out bit is an ordinary record and
    // stays for the next steps.
    if (t->rdata.length >= 2 && (t->rdata.data[1] & ~DNS_NSEC3FLAG_OPTOUT) != 0) {
      if (!ttl_good) {
        // Without an addition this tuple is a deletion, and its TTL is the one the set had.
        ttl = t->ttl;
        ttl_good = true;
      }
      dns_diffop_t op = t->op == DNS_DIFFOP_ADD ? DNS_DIFFOP_DEL : DNS_DIFFOP_ADD;
      result = update_one_rr(db, ver, diff, op, &t->name, ttl, &t->rdata);
      if (result != QEL_R_SUCCESS) return result;
      dns_diff_unlink(&temp.diff, t);
      dns_diff_appendminimal(diff, &t);
    }
    t = next;
  }

  // Additions become build requests.
  for (dns_difftuple_t *t = temp.diff.tuples.head; t != nullptr;) {
    // This runs before the test of the operation, so deletions passed over here also settle the
    // TTL. The INSIST in the last loop depends on it.
    if (!ttl_good) {
      ttl = t->ttl;
      ttl_good = true;
    }
    if (t->op != DNS_DIFFOP_ADD || t->rdata.length < 4) {
      t = t->link.next;
      continue;
    }
    // Deletions of the same chain with other flags go back as they are.
    for (dns_difftuple_t *o = temp.diff.tuples.head; o != nullptr;) {
      // Everything but the flags in byte 1 must agree. Deleting 1 0 10 AB while adding 1 1 10 AB
      // matches, so no removal request follows for a chain that is about to be rebuilt with
      // opt-out. This is why additions are handled before deletions.
      bool match = o->op == DNS_DIFFOP_DEL && o->rdata.length == t->rdata.length &&
                   o->rdata.data[0] == t->rdata.data[0] &&
                   std::memcmp(o->rdata.data + 2, t->rdata.data + 2, t->rdata.length - 2) == 0;
      if (match) {
        move_to_tail(&temp.diff, o, diff);
        // The moved tuple's link now belongs to diff, so the search starts again from the head of
        // temp.
        o = temp.diff.tuples.head;
        continue;
      }
      o = o->link.next;
    }
    unsigned char buf[private_nsec3_size];
    dns_rdata_t rdata = DNS_RDATA_INIT;
    // The private form puts a 0 in front, so the flags move from byte 1 to buf[2]. rdata refers to
    // buf, and the changes to buf[2] below alter the record being looked up and written.
    dns_nsec3param_toprivate(&t->rdata, &rdata, privatetype, buf, sizeof(buf));
    rdata.rdclass = t->rdata.rdclass;
    buf[2] |= DNS_NSEC3FLAG_CREATE;
    // With no DNSKEY, or with an NSEC-only one, the zone cannot carry an NSEC3 chain yet, so the
    // request is marked initial.
    bool nseconly = false;
    result = dns_nsec_nseconly(db, ver, &nseconly);
    if (result == QEL_R_NOTFOUND || (result == QEL_R_SUCCESS && nseconly))
      buf[2] |= DNS_NSEC3FLAG_INITIAL;
    else if (result != QEL_R_SUCCESS)
      return result;
    bool flag = false;
    result = rr_exists(db, ver, origin, &rdata, &flag);
    if (result != QEL_R_SUCCESS) return result;
    if (!flag) {
      result = update_one_rr(db, ver, diff, DNS_DIFFOP_ADD, origin, 0, &rdata);
      if (result != QEL_R_SUCCESS) return result;
    }
    // A pending request with the other opt-out setting goes.
    buf[2] ^= DNS_NSEC3FLAG_OPTOUT;
    // The exclusive-or flips opt-out and leaves the other bits alone, so this finds a request for
    // the same chain with the same create and initial bits.
    result = rr_exists(db, ver, origin, &rdata, &flag);
    if (result != QEL_R_SUCCESS) return result;
    if (flag) {
      result = update_one_rr(db, ver, diff, DNS_DIFFOP_DEL, origin, 0, &rdata);
      if (result != QEL_R_SUCCESS) return result;
    }
    // The zone adds the record itself once the chain is built.
    result = update_one_rr(db, ver, diff, DNS_DIFFOP_DEL, &t->name, ttl, &t->rdata);
    if (result != QEL_R_SUCCESS) return result;
    // Read here and not at the top of the loop, because the search for matching deletions may have
    // moved the former neighbour into diff.
    dns_difftuple_t *next = t->link.next;
    dns_diff_unlink(&temp.diff, t);
    // The deletion just recorded cancels this addition, which leaves the private request as the
    // net change.
    dns_diff_appendminimal(diff, &t);
    t = next;
  }

  // Deletions become removal requests; the record stays until the chain is gone.
  while (temp.diff.tuples.head != nullptr) {
    dns_difftuple_t *t = temp.diff.tuples.head;
    INSIST(ttl_good);
    if (t->rdata.length >= 2) {
      unsigned char buf[private_nsec3_size];
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_nsec3param_toprivate(&t->rdata, &rdata, privatetype, buf, sizeof(buf));
      rdata.rdclass = t->rdata.rdclass;
      buf[2] |= DNS_NSEC3FLAG_REMOVE | DNS_NSEC3FLAG_NONSEC;
      bool flag = false;
      result = rr_exists(db, ver, origin, &rdata, &flag);
      if (result != QEL_R_SUCCESS) return result;
      // A removal request may be pending with or without the NONSEC bit, and either will do. Both
      // forms are looked up before one is added, and the form added is the one without the bit.
      if (!flag) {
        buf[2] &= ~DNS_NSEC3FLAG_NONSEC;
        result = rr_exists(db, ver, origin, &rdata, &flag);
        if (result != QEL_R_SUCCESS) return result;
        if (!flag) {
          result = update_one_rr(db, ver, diff, DNS_DIFFOP_ADD, origin, 0, &rdata);
          if (result != QEL_R_SUCCESS) return result;
        }
      }
    }
    result = update_one_rr(db, ver, diff, DNS_DIFFOP_ADD, &t->name, ttl, &t->rdata);
    if (result != QEL_R_SUCCESS) return result;
    dns_diff_unlink(&temp.diff, t);
    dns_diff_appendminimal(diff, &t);
  }
  return QEL_R_SUCCESS;
}

// Tells whether the zone is signed or is becoming so. A zone that is not yet secure still counts
// when its private records ask for an NSEC or NSEC3 chain. A failed lookup stops the program, as
// the return value has no room for an error.
bool isdnssec(dns_db_t *db, dns_dbversion_t *ver, dns_rdatatype_t privatetype) {
  if (dns_db_issecure(db)) return true;
  bool build_nsec = false, build_nsec3 = false;
  qel_result_t result = dns_private_chains(db, ver, privatetype, &build_nsec, &build_nsec3);
  RUNTIME_CHECK(result == QEL_R_SUCCESS);
  return build_nsec || build_nsec3;
}

}  // namespace ns_update
