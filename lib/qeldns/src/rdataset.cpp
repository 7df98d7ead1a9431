// Record set handles: the generic operations, questions, record lists, and
// the wire and text writers shared by every binding.
#include <dns/compress.h>
#include <dns/ncache.h>
#include <dns/rdataclass.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <qel/buffer.h>
#include <qel/list.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "compress_p.h"

namespace {

// Questions: a set without records.
void question_disassociate(dns_rdataset_t *) {}
// Always reporting the end keeps the usual first/next loop from running its body, so
// question_current below can't be reached by a caller that checks the result before asking for a
// record.
qel_result_t question_first(dns_rdataset_t *) { return QEL_R_NOMORE; }
qel_result_t question_next(dns_rdataset_t *) { return QEL_R_NOMORE; }
void question_current(dns_rdataset_t *, dns_rdata_t *) { UNREACHABLE(); }
// Copies the whole handle, list links included; dns_rdataset_clone clears those links afterwards.
void question_clone(dns_rdataset_t *source, dns_rdataset_t *target) { *target = *source; }
unsigned int question_count(dns_rdataset_t *) { return 0; }

// Entries are positional. The null ones are optional operations: the wrappers below test for null
// and answer QEL_R_NOTIMPLEMENTED or carry on without the hook.
dns_rdatasetmethods_t question_methods = {question_disassociate, question_first, question_next,
                                          question_current,      question_clone, question_count,
                                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Record lists: private1 = the list, private2 = the current record.
void list_disassociate(dns_rdataset_t *) {}
// Puts the cursor on the head. An empty list leaves private2 null and returns QEL_R_NOMORE.
qel_result_t list_first(dns_rdataset_t *s) {
  auto *l = static_cast<dns_rdatalist_t *>(s->private1);
  s->private2 = l->rdata.head;
  return l->rdata.head != nullptr ? QEL_R_SUCCESS : QEL_R_NOMORE;
}
// Stepping off the last record sets the cursor to null, so further calls keep returning
// QEL_R_NOMORE until list_first restarts the walk. A handle whose walk never began gets the same
// answer.
qel_result_t list_next(dns_rdataset_t *s) {
  auto *rd = static_cast<dns_rdata_t *>(s->private2);
  if (rd == nullptr) return QEL_R_NOMORE;
  s->private2 = rd->link.next;
  return rd->link.next != nullptr ? QEL_R_SUCCESS : QEL_R_NOMORE;
}
// Valid only after list_first or list_next returned QEL_R_SUCCESS; at any other time the cursor is
// null and the check trips.
void list_current(dns_rdataset_t *s, dns_rdata_t *rdata) {
  auto *rd = static_cast<dns_rdata_t *>(s->private2);
  REQUIRE(rd != nullptr);
  dns_rdata_clone(rd, rdata);
}
// The clone shares the list and the proof names with its source, so both must outlive it. Only the
// position is its own: with the cursor cleared, the clone has to start with list_first, and
// walking it doesn't disturb the source.
void list_clone(dns_rdataset_t *source, dns_rdataset_t *target) {
  *target = *source;
  target->link.prev = target->link.next = nullptr;
  target->private2 = nullptr;
}
// Walks the whole list each time, so the cost grows with the number of records. The cursor in
// private2 isn't touched.
unsigned int list_count(dns_rdataset_t *s) {
  auto *l = static_cast<dns_rdatalist_t *>(s->private1);
  unsigned int n = 0;
  for (dns_rdata_t *rd = l->rdata.head; rd != nullptr; rd = rd->link.next) n++;
  return n;
}

// A proof attached to a list-bound set (a message's): private6 (no-qname)
// or private7 (closest encloser) is a name of the message whose list holds
// the NSEC or NSEC3 set and its signatures.
qel_result_t list_proof(void *p, dns_name_t *name, dns_rdataset_t *neg, dns_rdataset_t *negsig) {
  auto *owner = static_cast<const dns_name_t *>(p);
  if (owner == nullptr) return QEL_R_NOTFOUND;
  // Looks for the first NSEC or NSEC3 set that has an RRSIG set covering its type under the same
  // owner. One without signatures is passed over: with an unsigned NSEC followed by a signed
  // NSEC3, the NSEC3 pair is returned.
  for (dns_rdataset_t *s = owner->list.head; s != nullptr; s = s->link.next) {
    if (s->type != dns_rdatatype_nsec && s->type != dns_rdatatype_nsec3) continue;
    for (dns_rdataset_t *sig = owner->list.head; sig != nullptr; sig = sig->link.next) {
      if (sig->type != dns_rdatatype_rrsig || sig->covers != s->type) continue;
      // A name with its own buffer receives a copy of the owner; otherwise it is made to refer to
      // the owner's data and is good only as long as the message's name. This comes before the
      // clones, so a failed copy leaves neg and negsig unbound.
      if (dns_name_hasbuffer(name)) {
        qel_result_t r = dns_name_copy(owner, name, nullptr);
        if (r != QEL_R_SUCCESS) return r;
      } else {
        dns_name_clone(owner, name);
      }
      // Both targets must be initialized and unbound, as dns_rdataset_clone requires. On success
      // the caller holds two bound handles to disassociate.
      dns_rdataset_clone(s, neg);
      dns_rdataset_clone(sig, negsig);
      return QEL_R_SUCCESS;
    }
  }
  return QEL_R_NOTFOUND;
}
// Keeps only the pointer: the name, and the sets on its list, must stay in place while this handle
// or a clone may be asked for the proof. A second call replaces the first name.
qel_result_t list_addnoqname(dns_rdataset_t *s, const dns_name_t *name) {
  s->private6 = const_cast<dns_name_t *>(name);
  s->attributes |= DNS_RDATASETATTR_NOQNAME;
  return QEL_R_SUCCESS;
}
qel_result_t list_getnoqname(dns_rdataset_t *s, dns_name_t *name, dns_rdataset_t *neg, dns_rdataset_t *negsig) {
  return list_proof(s->private6, name, neg, negsig);
}
// Same borrowing rule as list_addnoqname, but in a separate slot, so one set can carry both proofs
// at once.
qel_result_t list_addclosest(dns_rdataset_t *s, const dns_name_t *name) {
  s->private7 = const_cast<dns_name_t *>(name);
  s->attributes |= DNS_RDATASETATTR_CLOSEST;
  return QEL_R_SUCCESS;
}
qel_result_t list_getclosest(dns_rdataset_t *s, dns_name_t *name, dns_rdataset_t *neg, dns_rdataset_t *negsig) {
  return list_proof(s->private7, name, neg, negsig);
}

// Members after the last one listed are null as well, so list-bound sets take the plain iterator
// path in dns_rdataset_towiresorted.
dns_rdatasetmethods_t list_methods = {list_disassociate, list_first,      list_next,       list_current,
                                      list_clone,        list_count,      list_addnoqname, list_getnoqname,
                                      list_addclosest,   list_getclosest, nullptr,         nullptr};

// Writes in network byte order whatever the host's: 0x1234 becomes 0x12, 0x34. The caller makes
// sure that two bytes are available.
inline void put16(unsigned char *p, std::uint16_t v) {
  p[0] = (unsigned char)(v >> 8);
  p[1] = (unsigned char)v;
}

// An xorshift generator with one state per thread, so no lock is needed. Zero would map to itself
// forever, hence the seed is forced odd; from a nonzero state the shifts never reach zero, so
// seeding happens once per thread. It feeds the record shuffle in dns_rdataset_towiresorted.
std::uint32_t rnd() {
  thread_local std::uint32_t x = 0;
  if (x == 0)
    x = (std::uint32_t)std::chrono::steady_clock::now().time_since_epoch().count() | 1u;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

qel_result_t put_text(qel_buffer_t *t, const char *s) { return qel_buffer_copystr(t, s); }

}  // namespace

// Zeroing leaves methods null, which is what "not associated" means throughout. Nothing is
// released, so a handle that is still bound must go through dns_rdataset_disassociate first.
void dns_rdataset_init(dns_rdataset_t *rdataset) {
  REQUIRE(rdataset != nullptr);
  std::memset(rdataset, 0, sizeof(*rdataset));
  rdataset->magic = DNS_RDATASET_MAGIC;
}

// Clearing the magic makes later calls on the handle fail their validity check. It must be unbound
// by then, or the binding would never get its disassociate call.
void dns_rdataset_invalidate(dns_rdataset_t *rdataset) {
  REQUIRE(DNS_RDATASET_VALID(rdataset));
  REQUIRE(rdataset->methods == nullptr);
  rdataset->magic = 0;
}

void dns_rdataset_disassociate(dns_rdataset_t *rdataset) {
  REQUIRE(DNS_RDATASET_VALID(rdataset));
  REQUIRE(rdataset->methods != nullptr);
  // The binding goes first, while its private fields are still filled in; the resets below would
  // take away what it needs to let go of.
  rdataset->methods->disassociate(rdataset);
  // The magic and the list links are left alone: the handle can be bound again without another
  // init, and one that sits on a name's list stays there.
  rdataset->methods = nullptr;
  rdataset->rdclass = 0;
  rdataset->type = 0;
  rdataset->ttl = 0;
  rdataset->trust = 0;
  rdataset->covers = 0;
  rdataset->attributes = 0;
  rdataset->count = 0;
  rdataset->private1 = rdataset->private2 = rdataset->private3 = nullptr;
  rdataset->privateuint4 = 0;
  rdataset->private5 = rdataset->private6 = rdataset->private7 = nullptr;
}

bool dns_rdataset_isassociated(const dns_rdataset_t *rdataset) {
  REQUIRE(DNS_RDATASET_VALID(rdataset));
  return rdataset->methods != nullptr;
}

void dns_rdataset_makequestion(dns_rdataset_t *rdataset, dns_rdataclass_t rdclass,
                               dns_rdatatype_t type) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && rdataset->methods == nullptr);
  rdataset->methods = &question_methods;
  rdataset->rdclass = rdclass;
  rdataset->type = type;
  // The writers and dns_rdataset_additionaldata recognize a question by this attribute, not by the
  // method table.
  rdataset->attributes |= DNS_RDATASETATTR_QUESTION;
}

// The target must be initialized and unbound, since a bound one would lose its binding without
// being disassociated.
void dns_rdataset_clone(dns_rdataset_t *source, dns_rdataset_t *target) {
  REQUIRE(DNS_RDATASET_VALID(source) && source->methods != nullptr);
  REQUIRE(DNS_RDATASET_VALID(target) && target->methods == nullptr);
  source->methods->clone(source, target);
  // Bindings may copy the whole structure, so the links are cleared here: the clone isn't on the
  // list the source may be on.
  target->link.prev = target->link.next = nullptr;
}

unsigned int dns_rdataset_count(dns_rdataset_t *rdataset) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && rdataset->methods != nullptr);
  return rdataset->methods->count(rdataset);
}

qel_result_t dns_rdataset_first(dns_rdataset_t *rdataset) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && rdataset->methods != nullptr);
  return rdataset->methods->first(rdataset);
}

qel_result_t dns_rdataset_next(dns_rdataset_t *rdataset) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && rdataset->methods != nullptr);
  return rdataset->methods->next(rdataset);
}

void dns_rdataset_current(dns_rdataset_t *rdataset, dns_rdata_t *rdata) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && rdataset->methods != nullptr);
  rdataset->methods->current(rdataset, rdata);
}

void dns_rdataset_settrust(dns_rdataset_t *rdataset, dns_trust_t trust) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && rdataset->methods != nullptr);
  // The hook runs before the handle changes, so it can still read the old trust there. Without a
  // hook, the new level stays in this handle and its later clones.
  if (rdataset->methods->settrust != nullptr) rdataset->methods->settrust(rdataset, trust);
  rdataset->trust = trust;
}

// Does nothing for bindings without the hook, questions and record lists among them.
void dns_rdataset_expire(dns_rdataset_t *rdataset) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && rdataset->methods != nullptr);
  if (rdataset->methods->expire != nullptr) rdataset->methods->expire(rdataset);
}

// QEL_R_NOTIMPLEMENTED means the binding can't hold proofs at all. That differs from the
// QEL_R_NOTFOUND a list-bound set gives from dns_rdataset_getnoqname when it has none attached.
qel_result_t dns_rdataset_addnoqname(dns_rdataset_t *rdataset, const dns_name_t *name) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && rdataset->methods != nullptr);
  if (rdataset->methods->addnoqname == nullptr) return QEL_R_NOTIMPLEMENTED;
  return rdataset->methods->addnoqname(rdataset, name);
}

qel_result_t dns_rdataset_getnoqname(dns_rdataset_t *rdataset, dns_name_t *name,
                                     dns_rdataset_t *neg, dns_rdataset_t *negsig) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && rdataset->methods != nullptr);
  if (rdataset->methods->getnoqname == nullptr) return QEL_R_NOTIMPLEMENTED;
  return rdataset->methods->getnoqname(rdataset, name, neg, negsig);
}

qel_result_t dns_rdataset_addclosest(dns_rdataset_t *rdataset, const dns_name_t *name) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && rdataset->methods != nullptr);
  if (rdataset->methods->addclosest == nullptr) return QEL_R_NOTIMPLEMENTED;
  return rdataset->methods->addclosest(rdataset, name);
}

qel_result_t dns_rdataset_getclosest(dns_rdataset_t *rdataset, dns_name_t *name,
                                     dns_rdataset_t *neg, dns_rdataset_t *negsig) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && rdataset->methods != nullptr);
  if (rdataset->methods->getclosest == nullptr) return QEL_R_NOTIMPLEMENTED;
  return rdataset->methods->getclosest(rdataset, name, neg, negsig);
}

// Writes one line per record, or a single line starting with a semicolon for a question. The text
// is all or nothing: any failure puts the buffer's used length back where it was. An empty set
// succeeds and writes nothing.
qel_result_t dns_rdataset_totext(dns_rdataset_t *rdataset, const dns_name_t *owner_name,
                                 bool omit_final_dot, bool question, qel_buffer_t *target) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && rdataset->methods != nullptr);
  unsigned int start = target->used;
  char num[16];
  auto fail = [&](qel_result_t r) {
    target->used = start;
    return r;
  };
  qel_result_t r;
  // The question argument forces the short form, without TTL or data, even for a set that has
  // records.
  if (question || (rdataset->attributes & DNS_RDATASETATTR_QUESTION) != 0) {
    if ((r = put_text(target, ";")) != QEL_R_SUCCESS) return fail(r);
    if ((r = dns_name_totext(owner_name, omit_final_dot, target)) != QEL_R_SUCCESS) return fail(r);
    if ((r = put_text(target, "\t\t")) != QEL_R_SUCCESS) return fail(r);
    if ((r = dns_rdataclass_totext(rdataset->rdclass, target)) != QEL_R_SUCCESS) return fail(r);
    if ((r = put_text(target, "\t")) != QEL_R_SUCCESS) return fail(r);
    if ((r = dns_rdatatype_totext(rdataset->type, target)) != QEL_R_SUCCESS) return fail(r);
    if ((r = put_text(target, "\n")) != QEL_R_SUCCESS) return fail(r);
    return QEL_R_SUCCESS;
  }
  // Walks with the handle's own cursor, so a walk the caller has under way on the same handle
  // loses its place.
  for (r = dns_rdataset_first(rdataset); r == QEL_R_SUCCESS; r = dns_rdataset_next(rdataset)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(rdataset, &rd);
    qel_result_t w;
    if ((w = dns_name_totext(owner_name, omit_final_dot, target)) != QEL_R_SUCCESS) return fail(w);
    // The longest case is ten digits, two tabs and the terminator, 13 bytes, which fits in num.
    std::snprintf(num, sizeof(num), "\t%u\t", rdataset->ttl);
    if ((w = put_text(target, num)) != QEL_R_SUCCESS) return fail(w);
    if ((w = dns_rdataclass_totext(rdataset->rdclass, target)) != QEL_R_SUCCESS) return fail(w);
    if ((w = put_text(target, "\t")) != QEL_R_SUCCESS) return fail(w);
    dns_rdatatype_t type = rdataset->type;
    if ((w = dns_rdatatype_totext(type, target)) != QEL_R_SUCCESS) return fail(w);
    // Dynamic update records may have no data; for those the line ends after the type. An empty
    // record without the update flag still goes through dns_rdata_totext.
    if (rd.length > 0 || (rd.flags & DNS_RDATA_UPDATE) == 0) {
      if ((w = put_text(target, "\t")) != QEL_R_SUCCESS) return fail(w);
      if ((w = dns_rdata_totext(&rd, nullptr, target)) != QEL_R_SUCCESS) return fail(w);
    }
    if ((w = put_text(target, "\n")) != QEL_R_SUCCESS) return fail(w);
  }
  if (r != QEL_R_NOMORE) return fail(r);
  return QEL_R_SUCCESS;
}

// Appends the set to a message and adds the number of records written to *countp, which the caller
// must have initialized. On failure the buffer and the compression state go back to where they
// stood and *countp is unchanged, so a message under construction keeps whole sets only.
qel_result_t dns_rdataset_towiresorted(dns_rdataset_t *rdataset, const dns_name_t *owner_name,
                                       dns_compress_t *cctx, qel_buffer_t *target,
                                       dns_rdatasetorderfunc_t order, const void *order_arg,
                                       unsigned int options, unsigned int *countp) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && rdataset->methods != nullptr);
  REQUIRE(countp != nullptr);
  unsigned int start = target->used;
  auto fail = [&](qel_result_t r) {
    target->used = start;
    // Names recorded since start lie in the part just cut off; if they stayed, later names could
    // be compressed to pointers into bytes that are gone or overwritten.
    if (cctx != nullptr) dns_compress_rollback(cctx, start);
    return r;
  };
  if ((rdataset->attributes & DNS_RDATASETATTR_QUESTION) != 0) {
    qel_result_t r = dns_name_towire(owner_name, cctx, target);
    if (r != QEL_R_SUCCESS) return fail(r);
    // Type and class take two bytes each; a question has no TTL, length or data.
    if (qel_buffer_availablelength(target) < 4) return fail(QEL_R_NOSPACE);
    unsigned char *p = qel_buffer_used(target);
    put16(p, rdataset->type);
    put16(p + 2, rdataset->rdclass);
    target->used += 4;
    *countp += 1;
    return QEL_R_SUCCESS;
  }
  if ((rdataset->attributes & DNS_RDATASETATTR_NEGATIVE) != 0) {
    // A cached negative answer goes out as the sets it was made of (the
    // SOA and any proofs), each under its own owner; the proofs and their
    // signatures only to a client that asked for DNSSEC records.
    dns_rdataset_t walk;
    dns_rdataset_init(&walk);
    // Iterates over a clone so that the caller's handle keeps its position.
    dns_rdataset_clone(rdataset, &walk);
    unsigned int added = 0;
    qel_result_t r;
    for (r = dns_rdataset_first(&walk); r == QEL_R_SUCCESS; r = dns_rdataset_next(&walk)) {
      dns_name_t owner;
      dns_name_init(&owner, nullptr);
      dns_rdataset_t set;
      dns_rdataset_init(&set);
      dns_ncache_current(&walk, &owner, &set);
      if ((options & DNS_RDATASETTOWIRE_OMITDNSSEC) == 0 || !dns_rdatatype_isdnssec(set.type))
        r = dns_rdataset_towiresorted(&set, &owner, cctx, target, order, order_arg, options, &added);
      // Released before the result is tested, so a failed write doesn't leave the set bound.
      dns_rdataset_disassociate(&set);
      if (r != QEL_R_SUCCESS) break;
    }
    dns_rdataset_disassociate(&walk);
    // Only running out of sets is a good end. Any other result also takes back the sets already
    // written by this loop, and the total in added is dropped.
    if (r != QEL_R_NOMORE) return fail(r);
    *countp += added;
    return QEL_R_SUCCESS;
  }
  // Collect the records to put them in the set's order.
  dns_rdata_t small[32];
  // Used only beyond 32 records, so smaller sets need no allocation for the array.
  std::vector<dns_rdata_t> big;
  dns_rdata_t *rds = small;
  unsigned int n = 0, cap = 32;
  qel_result_t r;
  unsigned int npacked = 0;
  const unsigned char *packed =
      rdataset->methods->packed != nullptr ? rdataset->methods->packed(rdataset, &npacked) : nullptr;
  // More packed records than the fixed array holds go through the iterator instead, which can grow
  // its storage.
  if (packed != nullptr && npacked <= cap) {
    // Records in wire order already: read in place, no iterator call each.
    for (; n < npacked; n++) {
      // Each packed record is a two-byte length followed by its data: 0x00 0x04 gives a length of
      // 4, and the next record starts 6 bytes on.
      const unsigned int length = (unsigned int)((packed[0] << 8) | packed[1]);
      // The entry points into the set's own storage rather than at a copy, so it is valid only
      // while the set stays bound.
      rds[n] = {
          const_cast<unsigned char *>(packed + 2), length, rdataset->rdclass, rdataset->type, 0, {nullptr, nullptr}};
      packed += 2 + length;
    }
  } else {
    for (r = dns_rdataset_first(rdataset); r == QEL_R_SUCCESS; r = dns_rdataset_next(rdataset)) {
      if (n == cap) {
        // The first overflow moves the 32 collected records into the vector; after that they
        // already live there. Capacity goes 32, 64, 128, and rds must be set again each time
        // because a resize can move the storage.
        if (big.empty()) big.assign(small, small + n);
        big.resize(n * 2);
        cap = n * 2;
        rds = big.data();
      }
      dns_rdata_init(&rds[n]);
      dns_rdataset_current(rdataset, &rds[n]);
      n++;
    }
    if (r != QEL_R_NOMORE) return fail(r);
  }
  // Leaves early with *countp unchanged. The code below relies on n being at least 1, for n - 1 in
  // the shuffle and for the modulo.
  if (n == 0) return QEL_R_SUCCESS;
  unsigned int first = 0;
  bool fixed = (rdataset->attributes & DNS_RDATASETATTR_FIXEDORDER) != 0;
  if (!fixed && (rdataset->attributes & DNS_RDATASETATTR_RANDOMIZE) != 0) {
    // Fisher-Yates shuffle: each step swaps the last unplaced record with one at a random index
    // from 0 to i. One record needs no step.
    for (unsigned int i = n - 1; i > 0; i--) std::swap(rds[i], rds[rnd() % (i + 1)]);
  } else if (!fixed && n > 1 && order == nullptr) {
    if (rdataset->methods->cyclicstart != nullptr) rdataset->methods->cyclicstart(rdataset);
    // Each call starts one record further on. With n = 3 and count = 4 the order is 1, 2, 0; the
    // next call has count = 5 and gives 2, 0, 1. The counter is this handle's, and the hook runs
    // first so that it can act before the value is read.
    first = rdataset->count % n;  // cyclic
    rdataset->count++;
  }
  if (order != nullptr) {
    // Lower values from the callback go first. The sort is stable, so records of equal value keep
    // the order they had, including a random one from the shuffle above. It also applies to sets
    // marked as fixed order.
    std::stable_sort(rds, rds + n, [&](const dns_rdata_t &a, const dns_rdata_t &b) {
      return order(&a, order_arg) < order(&b, order_arg);
    });
  }
  // The owner of every record after the first is the pointer that the first
  // one's write made or left as a hint: what compressing it again would find
  // first (nothing with its exact bytes came before, or the first write
  // would have pointed there).
  unsigned char ownerptr[2];
  // Stays false when the name is neither written as a bare pointer nor recorded as a hint, for
  // instance without a compression context; the name is then written through dns_name_towire for
  // each record.
  bool repeat = false;
  // In the set's order from `first`, wrapping (no division per record).
  for (unsigned int k = 0, at = first; k < n; k++, at = at + 1 == n ? 0 : at + 1) {
    dns_rdata_t *rd = &rds[at];
    if (repeat) {
      if (qel_buffer_availablelength(target) < 2) return fail(QEL_R_NOSPACE);
      std::memcpy(qel_buffer_used(target), ownerptr, 2);
      target->used += 2;
    } else {
      const unsigned int at = target->used;
      const unsigned int hints = cctx != nullptr ? dns_compressimpl::compress_hints(cctx) : 0;
      if ((r = dns_name_towire(owner_name, cctx, target)) != QEL_R_SUCCESS) return fail(r);
      const unsigned char *w = qel_buffer_base(target) + at;
      // A label length is at most 63, so a first byte of 0xc0 or more can only be a compression
      // pointer. Exactly two bytes means that the whole name was replaced by one, which can be
      // reused as it is.
      if (target->used - at == 2 && w[0] >= 0xc0) {
        repeat = true;
        std::memcpy(ownerptr, w, 2);
      } else if (cctx != nullptr && dns_compressimpl::compress_hints(cctx) > hints && at < 0x4000) {
        // The first hint the write added is the whole name, where it began.
        repeat = true;
        // A pointer has 14 bits for the offset, hence the 0x4000 limit above. A name written at
        // offset 0x0c gives 0xc00c. Offsets count from the buffer's base, so the message has to
        // begin there.
        put16(ownerptr, (std::uint16_t)(0xc000 | at));
      }
    }
    // Two bytes each for type, class and data length, and four for the TTL.
    if (qel_buffer_availablelength(target) < 10) return fail(QEL_R_NOSPACE);
    // Type, class, TTL and a length filled in below, in one write.
    unsigned char *p = qel_buffer_used(target);
    put16(p, rdataset->type);
    put16(p + 2, rdataset->rdclass);
    // The TTL goes out as two halves, high one first: 3600 is 0x00000e10, written as 0x0000 and
    // then 0x0e10.
    put16(p + 4, (std::uint16_t)(rdataset->ttl >> 16));
    put16(p + 6, (std::uint16_t)rdataset->ttl);
    put16(p + 8, 0);
    unsigned int lenpos = target->used + 8;
    target->used += 10;
    if ((r = dns_rdata_towire(rd, cctx, target)) != QEL_R_SUCCESS) return fail(r);
    // The length is known only now because names in the data may have been compressed. With the
    // length field at 40 and the buffer used up to 46, the data is 46 - 40 - 2 = 4 bytes.
    unsigned int len = target->used - lenpos - 2;
    unsigned char *lp = qel_buffer_base(target) + lenpos;
    lp[0] = (unsigned char)(len >> 8);
    lp[1] = (unsigned char)len;
  }
  *countp += n;
  return QEL_R_SUCCESS;
}

// Without an order callback, the set's attributes decide: fixed, random, or else cyclic.
qel_result_t dns_rdataset_towire(dns_rdataset_t *rdataset, const dns_name_t *owner_name,
                                 dns_compress_t *cctx, qel_buffer_t *target, unsigned int options,
                                 unsigned int *countp) {
  return dns_rdataset_towiresorted(rdataset, owner_name, cctx, target, nullptr, nullptr, options,
                                   countp);
}

// Hands each record to dns_rdata_additionaldata with the caller's callback and stops at the first
// result other than success, which is returned as it is. Questions have no data to look at and
// succeed at once.
qel_result_t dns_rdataset_additionaldata(dns_rdataset_t *rdataset, dns_additionaldatafunc_t add,
                                         void *arg) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && rdataset->methods != nullptr);
  if ((rdataset->attributes & DNS_RDATASETATTR_QUESTION) != 0) return QEL_R_SUCCESS;
  qel_result_t r;
  for (r = dns_rdataset_first(rdataset); r == QEL_R_SUCCESS; r = dns_rdataset_next(rdataset)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(rdataset, &rd);
    r = dns_rdata_additionaldata(&rd, add, arg);
    if (r != QEL_R_SUCCESS) return r;
  }
  return r == QEL_R_NOMORE ? QEL_R_SUCCESS : r;
}

// Lowers both TTLs to one common value: the smallest of the two current TTLs, the signature's
// original TTL and the time left until it expires. With 300 s left, TTLs of 900 and 3600 and an
// original TTL of 600, both become 300.
void dns_rdataset_trimttl(dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset,
                          const dns_rdata_rrsig_t *rrsig, std::uint32_t now, bool acceptexpired) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && DNS_RDATASET_VALID(sigrdataset) && rrsig != nullptr);
  dns_ttl_t ttl;
  // Serial arithmetic: an expiry at or before now leaves nothing (or 120 s when
  // expired signatures are accepted).
  std::int32_t left = (std::int32_t)(rrsig->timeexpire - now);
  if (left > 0)
    ttl = (dns_ttl_t)left;
  else
    ttl = acceptexpired ? 120 : 0;
  // The 120 s for expired signatures is a ceiling too: these comparisons can still bring it lower,
  // and a TTL is never raised.
  if (sigrdataset->ttl < ttl) ttl = sigrdataset->ttl;
  if (rrsig->originalttl < ttl) ttl = rrsig->originalttl;
  if (rdataset->ttl < ttl) ttl = rdataset->ttl;
  rdataset->ttl = sigrdataset->ttl = ttl;
}

// Record lists.
void dns_rdatalist_init(dns_rdatalist_t *rdatalist) {
  REQUIRE(rdatalist != nullptr);
  std::memset(rdatalist, 0, sizeof(*rdatalist));
}

// Links the record through its own link field without copying it, so it can be on one list at a
// time and must outlive its stay there.
void dns_rdatalist_append(dns_rdatalist_t *rdatalist, dns_rdata_t *rdata) {
  qel_list_append(rdatalist->rdata, rdata, &dns_rdata_t::link);
}

// A handle standing on this record should be advanced first, since list_next reads the record's
// link to find its successor.
void dns_rdatalist_unlink(dns_rdatalist_t *rdatalist, dns_rdata_t *rdata) {
  qel_list_unlink(rdatalist->rdata, rdata, &dns_rdata_t::link);
}

// Binds the handle to the list without taking ownership: the list and its records must outlive the
// handle and its clones. Class, type, covers and TTL are copied, so changing them in the list
// later has no effect on the handle, whereas records appended later do show up through private1.
qel_result_t dns_rdatalist_tordataset(dns_rdatalist_t *rdatalist, dns_rdataset_t *rdataset) {
  REQUIRE(rdatalist != nullptr);
  REQUIRE(DNS_RDATASET_VALID(rdataset) && rdataset->methods == nullptr);
  rdataset->methods = &list_methods;
  rdataset->rdclass = rdatalist->rdclass;
  rdataset->type = rdatalist->type;
  rdataset->covers = rdatalist->covers;
  rdataset->ttl = rdatalist->ttl;
  rdataset->trust = 0;
  rdataset->private1 = rdatalist;
  // No current record yet; the caller starts with dns_rdataset_first.
  rdataset->private2 = nullptr;
  rdataset->private6 = rdataset->private7 = nullptr;
  return QEL_R_SUCCESS;
}

qel_result_t dns_rdatalist_fromrdataset(dns_rdataset_t *rdataset, dns_rdatalist_t **rdatalist) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && rdatalist != nullptr);
  // The address of the method table tells which binding a handle has; only for this one is
  // private1 known to be a record list.
  if (rdataset->methods != &list_methods) return QEL_R_NOTFOUND;
  *rdatalist = static_cast<dns_rdatalist_t *>(rdataset->private1);
  // The caller gets the list itself, not a copy, so edits are seen by every handle bound to it.
  return QEL_R_SUCCESS;
}
