// Diffs and their tuples.
#include <dns/diff.h>
#include <dns/rdataclass.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/update.h>
#include <qel/assertions.h>
#include <qel/buffer.h>
#include <qel/list.h>
#include <qel/serial.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

// Builds, edits, prints and applies lists of record changes. A tuple is one added, deleted or
// merely existing record with its own copy of name and data; a diff is an ordered list that owns
// its tuples from the moment they are appended. dns_diff_apply turns runs of neighbouring tuples
// into set operations on an open database version, and puts the sets back if a later run fails. A
// diff must be initialised before use and cleared at the end, since clearing is what frees its
// tuples.
qel_result_t dns_difftuple_create(qel_mem_t *mctx, dns_diffop_t op, const dns_name_t *name, dns_ttl_t ttl,
                                  const dns_rdata_t *rdata, dns_difftuple_t **tp) {
  REQUIRE(tp != nullptr && *tp == nullptr && DNS_NAME_VALID(name) && rdata != nullptr);
  // Tuple, name and data share one block, so a single free releases them all. With a 13-byte name
  // and 4 bytes of data, the name starts at sizeof(dns_difftuple_t) and the data 13 bytes after
  // it.
  std::size_t size = sizeof(dns_difftuple_t) + name->length + rdata->length;
  auto *block = static_cast<unsigned char *>(qel_mem_allocate(mctx, size));
  if (block == nullptr) return QEL_R_NOMEMORY;
  auto *t = new (block) dns_difftuple_t();
  t->magic = DNS_DIFFTUPLE_MAGIC;
  t->mctx = nullptr;
  qel_mem_attach(mctx, &t->mctx);
  t->op = op;
  t->ttl = ttl;
  unsigned char *p = block + sizeof(dns_difftuple_t);
  std::memcpy(p, name->ndata, name->length);
  dns_name_init(&t->name, nullptr);
  qel_region_t nr{p, name->length};
  dns_name_fromregion(&t->name, &nr);
  p += name->length;
  // Data may be empty, and memcpy must not be given a null pointer even for zero bytes.
  if (rdata->length > 0) std::memcpy(p, rdata->data, rdata->length);
  dns_rdata_init(&t->rdata);
  qel_region_t rr{p, rdata->length};
  dns_rdata_fromregion(&t->rdata, rdata->rdclass, rdata->type, &rr);
  // Set apart because the region call above receives only class, type and bytes. The flags matter
  // later: the text form leaves out the data when DNS_RDATA_UPDATE is set.
  t->rdata.flags = rdata->flags;
  t->link.prev = t->link.next = nullptr;
  *tp = t;
  return QEL_R_SUCCESS;
}

// The copy lives in the original's memory context and is linked to no diff.
qel_result_t dns_difftuple_copy(const dns_difftuple_t *orig, dns_difftuple_t **copyp) {
  REQUIRE(DNS_DIFFTUPLE_VALID(orig));
  return dns_difftuple_create(orig->mctx, orig->op, &orig->name, orig->ttl, &orig->rdata, copyp);
}

void dns_difftuple_free(dns_difftuple_t **tp) {
  REQUIRE(tp != nullptr && DNS_DIFFTUPLE_VALID(*tp));
  dns_difftuple_t *t = *tp;
  *tp = nullptr;
  // The context pointer sits inside the block about to be freed, so it is saved first and its
  // reference is dropped last.
  qel_mem_t *mctx = t->mctx;
  t->magic = 0;
  t->~dns_difftuple_t();
  qel_mem_free(mctx, t);
  qel_mem_detach(&mctx);
}

// The context is borrowed, not attached: the caller must keep it alive while the diff is in use.
void dns_diff_init(qel_mem_t *mctx, dns_diff_t *diff) {
  diff->magic = DNS_DIFF_MAGIC;
  diff->mctx = mctx;
  qel_list_init(diff->tuples);
}

// Ownership of the tuple passes to the caller, who must free it or append it to a diff again.
void dns_diff_unlink(dns_diff_t *diff, dns_difftuple_t *t) {
  REQUIRE(DNS_DIFF_VALID(diff) && DNS_DIFFTUPLE_VALID(t));
  qel_list_unlink(diff->tuples, t, &dns_difftuple_t::link);
}

void dns_diff_clear(dns_diff_t *diff) {
  REQUIRE(DNS_DIFF_VALID(diff));
  while (diff->tuples.head != nullptr) {
    dns_difftuple_t *t = diff->tuples.head;
    // Unlinking comes before freeing because the links are stored in the tuple. The diff itself
    // stays valid and empty, ready for reuse.
    dns_diff_unlink(diff, t);
    dns_difftuple_free(&t);
  }
}

// Takes the tuple over and clears the caller's pointer, so that it is not freed twice.
void dns_diff_append(dns_diff_t *diff, dns_difftuple_t **tuplep) {
  REQUIRE(DNS_DIFF_VALID(diff) && tuplep != nullptr && DNS_DIFFTUPLE_VALID(*tuplep));
  dns_difftuple_t *t = *tuplep;
  *tuplep = nullptr;
  qel_list_append(diff->tuples, t, &dns_difftuple_t::link);
}

// Ignores the op. Names must match in case too, so a change that only respells the owner name is
// not cancelled out.
static bool samerecord(const dns_difftuple_t *a, const dns_difftuple_t *b) {
  return a->ttl == b->ttl && a->rdata.type == b->rdata.type && a->rdata.rdclass == b->rdata.rdclass &&
         a->rdata.length == b->rdata.length && dns_name_caseequal(&a->name, &b->name) &&
         (a->rdata.length == 0 || std::memcmp(a->rdata.data, b->rdata.data, a->rdata.length) == 0);
}

// Appends the tuple unless the diff already holds its exact opposite, in which case both are
// freed. Deleting a record with TTL 300 and adding the same record back leaves nothing; adding it
// back with TTL 600 keeps both tuples. Each call searches from the head, so the cost grows with
// the length of the diff.
void dns_diff_appendminimal(dns_diff_t *diff, dns_difftuple_t **tuplep) {
  REQUIRE(DNS_DIFF_VALID(diff) && tuplep != nullptr && DNS_DIFFTUPLE_VALID(*tuplep));
  dns_difftuple_t *t = *tuplep;
  if (t->op == DNS_DIFFOP_ADD || t->op == DNS_DIFFOP_DEL) {
    for (dns_difftuple_t *o = diff->tuples.head; o != nullptr; o = o->link.next) {
      bool opposite = (o->op == DNS_DIFFOP_ADD && t->op == DNS_DIFFOP_DEL) ||
                      (o->op == DNS_DIFFOP_DEL && t->op == DNS_DIFFOP_ADD);
      if (opposite && samerecord(o, t)) {
        dns_diff_unlink(diff, o);
        dns_difftuple_free(&o);
        dns_difftuple_free(tuplep);
        // Returning at once is required: o has been freed and cleared, so the loop could not
        // advance from it.
        return;
      }
    }
  }
  dns_diff_append(diff, tuplep);
}

qel_result_t dns_diff_sort(dns_diff_t *diff, int (*compare)(const void *, const void *)) {
  REQUIRE(DNS_DIFF_VALID(diff) && compare != nullptr);
  std::vector<dns_difftuple_t *> v;
  try {
    // The pointers are collected before the list is touched, so running out of memory here leaves
    // the diff as it was.
    for (dns_difftuple_t *t = diff->tuples.head; t != nullptr; t = t->link.next) v.push_back(t);
  } catch (...) {
    return QEL_R_NOMEMORY;
  }
  // A stable sort keeps tuples that compare equal in their old order. The comparison function is
  // of the qsort kind and receives pointers to tuple pointers.
  std::stable_sort(v.begin(), v.end(),
                   [&](dns_difftuple_t *a, dns_difftuple_t *b) { return compare(&a, &b) < 0; });
  qel_list_init(diff->tuples);
  for (dns_difftuple_t *t : v) {
    dns_difftuple_t *p = t;
    dns_diff_append(diff, &p);
  }
  return QEL_R_SUCCESS;
}

// "op owner ttl class type data", growing the buffer as the datum needs.
qel_result_t dns__diff_tupletotext(const dns_name_t *name, dns_ttl_t ttl, const dns_rdata_t *rdata,
                                   std::vector<char> &out) {
  // Each attempt starts over with twice the room, from 4096 bytes up to 1048576; text that does
  // not fit even then gives QEL_R_NOSPACE. The buffer is one byte shorter than the vector, which
  // leaves space for the final NUL.
  for (std::size_t size = 4096;; size *= 2) {
    out.resize(size);
    qel_buffer_t b;
    qel_buffer_init(&b, out.data(), (unsigned int)size - 1);
    qel_result_t r = dns_name_totext(name, false, &b);
    char num[16];
    // The largest TTL gives " 4294967295 ", 12 characters and a NUL, which fits in 16.
    std::snprintf(num, sizeof(num), " %u ", ttl);
    // qel_buffer_putstr reports nothing back, so the room is checked before each use of it.
    if (r == QEL_R_SUCCESS) r = qel_buffer_availablelength(&b) > std::strlen(num) ? QEL_R_SUCCESS : QEL_R_NOSPACE;
    if (r == QEL_R_SUCCESS) qel_buffer_putstr(&b, num);
    if (r == QEL_R_SUCCESS) r = dns_rdataclass_totext(rdata->rdclass, &b);
    if (r == QEL_R_SUCCESS) r = qel_buffer_availablelength(&b) > 1 ? QEL_R_SUCCESS : QEL_R_NOSPACE;
    if (r == QEL_R_SUCCESS) qel_buffer_putstr(&b, " ");
    if (r == QEL_R_SUCCESS) r = dns_rdatatype_totext(rdata->type, &b);
    if (r == QEL_R_SUCCESS) r = qel_buffer_availablelength(&b) > 1 ? QEL_R_SUCCESS : QEL_R_NOSPACE;
    if (r == QEL_R_SUCCESS) qel_buffer_putstr(&b, " ");
    if (r == QEL_R_SUCCESS && (rdata->flags & DNS_RDATA_UPDATE) == 0) r = dns_rdata_totext(rdata, nullptr, &b);
    if (r == QEL_R_NOSPACE && size < (1u << 20)) continue;
    if (r != QEL_R_SUCCESS) return r;
    out.resize(qel_buffer_usedlength(&b));
    out.push_back('\0');
    return QEL_R_SUCCESS;
  }
}

// With a null file the tuples are still converted, so errors show up, but nothing is written. The
// first failure stops the loop.
qel_result_t dns_diff_print(dns_diff_t *diff, std::FILE *file) {
  REQUIRE(DNS_DIFF_VALID(diff));
  std::vector<char> text;
  for (dns_difftuple_t *t = diff->tuples.head; t != nullptr; t = t->link.next) {
    qel_result_t r = dns__diff_tupletotext(&t->name, t->ttl, &t->rdata, text);
    if (r != QEL_R_SUCCESS) return r;
    const char *op = t->op == DNS_DIFFOP_ADD ? "add" : t->op == DNS_DIFFOP_DEL ? "del" : "exists";
    if (file != nullptr) std::fprintf(file, "%s %s\n", op, text.data());
  }
  return QEL_R_SUCCESS;
}

std::uint32_t dns_update_soaserial(std::uint32_t serial, dns_updatemethod_t method) {
  switch (method) {
    case dns_updatemethod_none:
      return serial;
    case dns_updatemethod_unixtime: {
      std::uint32_t now = (std::uint32_t)std::time(nullptr);
      // The clock is used only when it is ahead in serial arithmetic. With serial 2000000000 and a
      // clock of 1800000000, the result is 2000000001 by the increment below.
      if (now != 0 && qel_serial_gt(now, serial)) return now;
      break;
    }
    case dns_updatemethod_increment:
      break;
  }
  std::uint32_t next = serial + 1;
  // Zero is skipped on wraparound: 4294967295 is followed by 1.
  return next == 0 ? 1 : next;
}

// ---------------------------------------------------------------- apply

#include <dns/log.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>

namespace {

// What a group changed, so that a later failure can put it back.
struct undo {
  // A node reference, held until release() so that restore() can still reach the node.
  dns_dbnode_t *node = nullptr;
  dns_rdatatype_t type = 0, covers = 0;
  dns_rdataset_t before;  // the set before the change, or unbound
};

// Goes backwards because one set may be changed by several groups. If a delete group and then an
// add group touched it, the last entry holds the state in between and the first holds the
// original, which must be put back last. A set that did not exist before is deleted.
void restore(dns_db_t *db, dns_dbversion_t *ver, std::vector<undo> &undos) {
  for (auto it = undos.rbegin(); it != undos.rend(); ++it) {
    if (dns_rdataset_isassociated(&it->before)) {
      (void)dns_db_addrdataset(db, it->node, ver, 0, &it->before, 0, nullptr);
      dns_rdataset_disassociate(&it->before);
    } else {
      (void)dns_db_deleterdataset(db, it->node, ver, it->type, it->covers);
    }
  }
}

void release(dns_db_t *db, std::vector<undo> &undos) {
  for (auto &u : undos) {
    if (dns_rdataset_isassociated(&u.before)) dns_rdataset_disassociate(&u.before);
    dns_db_detachnode(db, &u.node);
  }
  undos.clear();
}

bool nsec3owned(dns_rdatatype_t type, dns_rdatatype_t covers) { return type == 50 || (type == 46 && covers == 50); }

// Applies the diff in list order and does not consume it. Only adjacent tuples are grouped, so two
// deletions and one addition for the same set make two set operations. On failure the sets changed
// so far are restored; closing the version is left to the caller.
qel_result_t apply(dns_diff_t *diff, dns_db_t *db, dns_dbversion_t *ver, bool warn) {
  REQUIRE(DNS_DIFF_VALID(diff) && DNS_DB_VALID(db));
  std::vector<undo> undos;
  qel_result_t result = QEL_R_SUCCESS;
  dns_difftuple_t *t = diff->tuples.head;
  try {
    while (t != nullptr && result == QEL_R_SUCCESS) {
      if (t->op == DNS_DIFFOP_EXISTS) {
        t = t->link.next;
        continue;
      }
      const dns_diffop_t op = t->op;
      const dns_rdatatype_t type = t->rdata.type;
      // Only these two types carry a covered type. It is part of the set's identity, so signatures
      // over different types must not end up in one group.
      const dns_rdatatype_t covers = type == 46 || type == 24 ? dns_rdata_covers(&t->rdata) : 0;
      dns_name_t *name = &t->name;
      dns_rdatalist_t rdl;
      dns_rdatalist_init(&rdl);
      rdl.rdclass = dns_db_class(db);
      rdl.type = type;
      rdl.covers = covers;
      // The whole group takes the TTL of its first tuple.
      rdl.ttl = t->ttl;
      // One set operation for the run of tuples of this owner, type and op.
      dns_difftuple_t *first = t;
      while (t != nullptr && t->op == op && t->rdata.type == type && dns_name_equal(&t->name, name) &&
             ((type != 46 && type != 24) || dns_rdata_covers(&t->rdata) == covers)) {
        dns_rdatalist_append(&rdl, &t->rdata);
        t = t->link.next;
      }
      // The entry is made before the database changes, so a failed allocation here cannot leave a
      // change without its undo record. The reference u holds only until the next emplace_back.
      undos.emplace_back();
      undo &u = undos.back();
      dns_rdataset_init(&u.before);
      u.type = type;
      u.covers = covers;
      // In a zone, NSEC3 records and their signatures are looked up through the NSEC3 call; a
      // cache uses the ordinary one. The node is created if absent, for deletions too.
      result = nsec3owned(type, covers) && !dns_db_iscache(db) ? dns_db_findnsec3node(db, name, true, &u.node)
                                                               : dns_db_findnode(db, name, true, &u.node);
      if (result != QEL_R_SUCCESS) {
        // There is no node to detach, so release() must not see this entry.
        undos.pop_back();
        break;
      }
      (void)dns_db_findrdataset(db, u.node, ver, type, covers, 0, &u.before, nullptr);
      dns_rdataset_t rds;
      dns_rdataset_init(&rds);
      result = dns_rdatalist_tordataset(&rdl, &rds);
      if (result == QEL_R_SUCCESS) {
        if (op == DNS_DIFFOP_ADD)
          result = dns_db_addrdataset(db, u.node, ver, 0, &rds, DNS_DBADD_MERGE, nullptr);
        else
          result = dns_db_subtractrdataset(db, u.node, ver, &rds, DNS_DBADD_EXACT, nullptr);
        // Dropped before the list is taken apart, since the set was built over that list.
        dns_rdataset_disassociate(&rds);
      }
      // Unlink the data from the list again: the tuples own it.
      while (rdl.rdata.head != nullptr) dns_rdatalist_unlink(&rdl, rdl.rdata.head);
      if (result == DNS_R_UNCHANGED) {
        if (warn) {
          char namebuf[DNS_NAME_FORMATSIZE];
          dns_name_format(&first->name, namebuf, sizeof(namebuf));
          qel_log_write(dns_lctx, DNS_LOGCATEGORY_GENERAL, DNS_LOGMODULE_DIFF, QEL_LOG_DEBUG(3),
                        "update with no effect: %s type %u (%s)", namebuf, type,
                        op == DNS_DIFFOP_ADD ? "add" : "delete");
        }
        result = QEL_R_SUCCESS;
      } else if (result == DNS_R_NXRRSET) {
        result = QEL_R_SUCCESS;  // the last records went: the set is gone
      }
    }
  } catch (const std::bad_alloc &) {
    result = QEL_R_NOMEMORY;
  }
  // Restoring comes before releasing because it needs the saved sets and nodes.
  if (result != QEL_R_SUCCESS) restore(db, ver, undos);
  release(db, undos);
  return result;
}

}  // namespace

qel_result_t dns_diff_apply(dns_diff_t *diff, dns_db_t *db, dns_dbversion_t *ver) { return apply(diff, db, ver, true); }

// Differs from dns_diff_apply only in not logging updates without effect; the result is the same.
qel_result_t dns_diff_applysilently(dns_diff_t *diff, dns_db_t *db, dns_dbversion_t *ver) {
  return apply(diff, db, ver, false);
}

qel_result_t dns_db_createsoatuple(dns_db_t *db, dns_dbversion_t *ver, qel_mem_t *mctx, dns_diffop_t op,
                                   dns_difftuple_t **tp) {
  // The tuple describes the SOA that the database already holds, so an addition makes no sense
  // here.
  REQUIRE(op == DNS_DIFFOP_DEL || op == DNS_DIFFOP_EXISTS);
  dns_dbnode_t *node = nullptr;
  qel_result_t r = dns_db_getoriginnode(db, &node);
  if (r != QEL_R_SUCCESS) return r;
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  r = dns_db_findrdataset(db, node, ver, 6, 0, 0, &set, nullptr);
  if (r == QEL_R_SUCCESS) {
    r = dns_rdataset_first(&set);
    if (r == QEL_R_SUCCESS) {
      dns_rdata_t rd = DNS_RDATA_INIT;
      dns_rdataset_current(&set, &rd);
      // The tuple copies name and data, so the set and node can be released right after.
      r = dns_difftuple_create(mctx, op, dns_db_origin(db), set.ttl, &rd, tp);
    }
    dns_rdataset_disassociate(&set);
  }
  dns_db_detachnode(db, &node);
  return r;
}
