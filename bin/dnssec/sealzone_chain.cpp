// The zone signer's work before signing: duplicate records out, the NSEC or
// NSEC3 chain rebuilt, and the DS, key and DLV set files a parent reads.

#include "dnssectool.h"
#include "hashlist.h"
#include "sealzone.h"

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/diff.h>
#include <dns/ds.h>
#include <dns/fixedname.h>
#include <dns/master.h>
#include <dns/masterdumpdb.h>
#include <dns/name.h>
#include <dns/nsec.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/signer.h>
#include <dst/dst.h>
#include <qel/base32.h>
#include <qel/buffer.h>
#include <qel/iterated_hash.h>
#include <qel/mem.h>
#include <qel/result.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>
#include <unistd.h>


namespace {

// Salts of equal length (either pointer may be null when it is empty).
bool saltmatch(const unsigned char *a, const unsigned char *b, std::size_t length) {
  // The null test on length comes first so that memcmp is not handed a null pointer for an empty
  // salt. The callers compare the two lengths themselves before asking, since one length serves
  // both pointers here.
  return length == 0 || memcmp(a, b, length) == 0;
}

// Compares each record with the ones after it and queues a deletion in `diff` for the later one of
// an equal pair, so the first copy stays. For three records the pairs looked at are (1,2), (1,3)
// and (2,3). The set itself is not touched here; remove_duplicates applies the diff once its walk
// is over.
void rrset_remove_duplicates(const dns_name_t *name, dns_rdataset_t *rdataset, dns_diff_t *diff) {
  dns_rdataset_t tmprdataset;
  dns_rdataset_init(&tmprdataset);
  unsigned int count1 = 0;
  for (qel_result_t result = dns_rdataset_first(rdataset); result == QEL_R_SUCCESS;
       result = dns_rdataset_next(rdataset)) {
    dns_rdata_t rdata1 = DNS_RDATA_INIT;
    count1++;
    dns_rdataset_current(rdataset, &rdata1);
    // The clone has a cursor of its own, so the inner walk does not move the outer walk's place in
    // the same set.
    dns_rdataset_clone(rdataset, &tmprdataset);
    unsigned int count2 = 0;
    for (qel_result_t r = dns_rdataset_first(&tmprdataset); r == QEL_R_SUCCESS; r = dns_rdataset_next(&tmprdataset)) {
      dns_rdata_t rdata2 = DNS_RDATA_INIT;
      count2++;
      // Positions up to and including the outer record are passed over: a record is not matched
      // with itself, and a pair is not seen twice with its roles swapped, which would delete both
      // copies.
      if (count1 >= count2)
        continue;
      dns_rdataset_current(&tmprdataset, &rdata2);
      if (dns_rdata_casecompare(&rdata1, &rdata2) == 0) {
        dns_difftuple_t *tuple = nullptr;
        check_result(dns_difftuple_create(tool.mctx, DNS_DIFFOP_DEL, name, rdataset->ttl, &rdata2, &tuple),
                     "dns_difftuple_create");
        dns_diff_append(diff, &tuple);
      }
    }
    dns_rdataset_disassociate(&tmprdataset);
  }
}

// Steps to the iterator's node and name, taking DNS_R_NEWORIGIN as success: it reports a change of
// origin, not a failure, and the callers here hand the result straight to check_result. The caller
// detaches the node it gets.
qel_result_t current(dns_dbiterator_t *it, dns_dbnode_t **node, dns_name_t *name) {
  qel_result_t result = dns_dbiterator_current(it, node, name);
  if (result == DNS_R_NEWORIGIN)
    result = QEL_R_SUCCESS;
  return result;
}

// Deletes one set in the signer's open version. A set that is not there (DNS_R_UNCHANGED) counts
// as deleted, so callers may ask without looking first, as addnsec3param does.
qel_result_t deleteset(signer_settings &s, dns_dbnode_t *node, dns_rdatatype_t type, dns_rdatatype_t covers) {
  qel_result_t result = dns_db_deleterdataset(s.gdb, node, s.gversion, type, covers);
  if (result == DNS_R_UNCHANGED)
    result = QEL_R_SUCCESS;
  return result;
}

// Deletes every set of the node; `failure` names a deletion that fails. The
// iterator is made anew after each deletion, which leaves it stale; returns
// what ended the walk (QEL_R_NOMORE once the node is empty).
qel_result_t delete_all_sets(signer_settings &s, dns_dbnode_t *node, dns_rdatasetiter_t **rdsiter,
                             const char *failure) {
  qel_result_t result;
  for (result = dns_rdatasetiter_first(*rdsiter); result == QEL_R_SUCCESS; result = dns_rdatasetiter_first(*rdsiter)) {
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    dns_rdatasetiter_current(*rdsiter, &rdataset);
    // Type and covered type are copied out before the set is let go, because the deletion needs
    // them and should not run while the set is still held.
    dns_rdatatype_t type = rdataset.type, covers = rdataset.covers;
    dns_rdataset_disassociate(&rdataset);
    check_result(deleteset(s, node, type, covers), failure);
    // The caller's iterator pointer is replaced here, so after the call it holds a different
    // iterator, which the caller still has to destroy.
    dns_rdatasetiter_destroy(rdsiter);
    check_result(dns_db_allrdatasets(s.gdb, node, s.gversion, 0, rdsiter), "dns_db_allrdatasets()");
  }
  return result;
}

// --- set files ---

// The set file's name for the zone: [dsdir/]prefix + the name's file-name text.
void setfilename(signer_settings &s, const char *prefix, const dns_name_t *name, char *filename, std::size_t size) {
  // Builds the path in a bounded buffer and ends the process when it does not fit. The text it
  // makes must agree with the one writeset makes for the child zone, or the child's set files are
  // not found: both use dns_name_tofilenametext with the same flag.
  qel_buffer_t b;
  qel_buffer_init(&b, filename, (unsigned int)size);
  if (s.dsdir != nullptr) {
    std::size_t len = strlen(s.dsdir);
    // The extra one is the slash that may have to follow the directory.
    if (len + 1 >= qel_buffer_availablelength(&b))
      fatal("path '%s' is too long", s.dsdir);
    qel_buffer_putstr(&b, s.dsdir);
    if (s.dsdir[len - 1] != '/')
      qel_buffer_putstr(&b, "/");
  }
  if (strlen(prefix) > qel_buffer_availablelength(&b))
    fatal("path '%s' is too long", s.dsdir);
  qel_buffer_putstr(&b, prefix);
  check_result(dns_name_tofilenametext(name, false, &b), "dns_name_tofilenametext()");
  // The name may have filled the buffer to its last byte; the closing null written below needs one
  // more.
  if (qel_buffer_availablelength(&b) == 0) {
    char namestr[DNS_NAME_FORMATSIZE];
    dns_name_format(name, namestr, sizeof(namestr));
    fatal("name '%s' is too long", namestr);
  }
  qel_buffer_putuint8(&b, 0);
}

// A child's set file as a database; *dbp stays null when it cannot be
// loaded. A file that is there but does not load is worth a warning.
void opendb(signer_settings &s, const char *prefix, const dns_name_t *name, dns_rdataclass_t rdclass, dns_db_t **dbp) {
  char filename[1024];
  setfilename(s, prefix, name, filename, sizeof(filename));
  // The database is rooted at the root name, so that the child's name fits into it whatever the
  // zone is.
  check_result(dns_db_create(tool.mctx, "rbt", dns_rootname, dns_dbtype_zone, rdclass, 0, nullptr, dbp),
               "dns_db_create()");
  // A missing file is an ordinary case, as a child need not have one, so the database is dropped
  // without a message and the caller sees null.
  if (access(filename, F_OK) != 0) {
    dns_db_detach(dbp);
    return;
  }
  qel_result_t result = dns_db_load3(*dbp, filename, dns_masterformat_text, DNS_MASTER_SETFILE);
  // DNS_R_SEENINCLUDE means the file loaded and held an $INCLUDE, so it is as good as success.
  if (result != QEL_R_SUCCESS && result != DNS_R_SEENINCLUDE) {
    fprintf(stderr, "%s: warning: cannot load '%s': %s\n", program, filename, qel_result_totext(result));
    dns_db_detach(dbp);
  }
}

// Finds a child's DS set, first in its dsset- file, then by computing it from the DNSKEY records
// of its keyset- file. On success `dsset` is associated and the caller must disassociate it; it
// holds its data although the database handle is let go here. QEL_R_NOTFOUND is what a missing
// keyset- file gives, and add_ds bases its warning on that value.
qel_result_t loadds(signer_settings &s, const dns_name_t *name, std::uint32_t ttl, dns_rdataset_t *dsset) {
  dns_db_t *db = nullptr;
  dns_dbnode_t *node = nullptr;
  opendb(s, "dsset-", name, s.gclass, &db);
  if (db != nullptr) {
    if (dns_db_findnode(db, name, false, &node) == QEL_R_SUCCESS) {
      dns_rdataset_init(dsset);
      qel_result_t result = dns_db_findrdataset(db, node, nullptr, dns_rdatatype_ds, 0, 0, dsset, nullptr);
      dns_db_detachnode(db, &node);
      if (result == QEL_R_SUCCESS) {
        vbprintf(2, "found DS records\n");
        // The TTL in the file is overridden by the one the caller passes, which comes from the
        // delegation's NS set in the walk, so the DS set follows the parent's zone data.
        dsset->ttl = ttl;
        dns_db_detach(&db);
        return QEL_R_SUCCESS;
      }
    }
    dns_db_detach(&db);
  }

  // Reached when the dsset- file is missing, does not load, or has no DS set at this name. `db` is
  // null again by now, as opendb needs it to be.
  opendb(s, "keyset-", name, s.gclass, &db);
  if (db == nullptr)
    return QEL_R_NOTFOUND;
  qel_result_t result = dns_db_findnode(db, name, false, &node);
  if (result != QEL_R_SUCCESS) {
    dns_db_detach(&db);
    return result;
  }
  dns_rdataset_t keyset;
  dns_rdataset_init(&keyset);
  result = dns_db_findrdataset(db, node, nullptr, dns_rdatatype_dnskey, 0, 0, &keyset, nullptr);
  if (result != QEL_R_SUCCESS) {
    dns_db_detachnode(db, &node);
    dns_db_detach(&db);
    return result;
  }
  vbprintf(2, "found DNSKEY records\n");

  dns_dbversion_t *ver = nullptr;
  check_result(dns_db_newversion(db, &ver), "dns_db_newversion");
  dns_diff_t diff;
  dns_diff_init(tool.mctx, &diff);
  for (result = dns_rdataset_first(&keyset); result == QEL_R_SUCCESS; result = dns_rdataset_next(&keyset)) {
    dns_rdata_t key = DNS_RDATA_INIT;
    dns_rdataset_current(&keyset, &key);
    // Each key gives one DS per digest type, so a keyset of two keys puts four DS records into the
    // diff.
    for (unsigned int digest : {DNS_DSDIGEST_SHA1, DNS_DSDIGEST_SHA256}) {
      unsigned char dsbuf[DNS_DS_BUFFERSIZE];
      dns_rdata_t ds = DNS_RDATA_INIT;
      check_result(dns_ds_buildrdata(name, &key, digest, dsbuf, &ds), "dns_ds_buildrdata");
      dns_difftuple_t *tuple = nullptr;
      check_result(dns_difftuple_create(tool.mctx, DNS_DIFFOP_ADD, name, ttl, &ds, &tuple), "dns_difftuple_create");
      dns_diff_append(&diff, &tuple);
    }
  }
  check_result(dns_diff_apply(&diff, db, ver), "dns_diff_apply");
  dns_diff_clear(&diff);
  // The version is committed because the lookup below passes no version and so reads the current
  // one; without the commit the new DS set would not be seen there.
  dns_db_closeversion(db, &ver, true);

  dns_rdataset_init(dsset);
  result = dns_db_findrdataset(db, node, nullptr, dns_rdatatype_ds, 0, 0, dsset, nullptr);
  check_result(result, "dns_db_findrdataset");
  dns_rdataset_disassociate(&keyset);
  dns_db_detachnode(db, &node);
  dns_db_detach(&db);
  return result;
}

// --- NSEC3 ---

// Runs fn(i) for every i below n on `nworkers` threads, this one among them,
// in chunks taken in turn. A fatal error on any of them ends the process at
// once, as it does while the signing tasks run.
template <typename Fn>
void parallel_for(std::size_t n, unsigned int nworkers, Fn fn) {
  // Workers take 256 indexes at a time, which keeps them from meeting at the shared counter for
  // each item.
  constexpr std::size_t chunk = 256;
  // The former value is kept and put back at the end, so a call made while the flag is already set
  // does not clear it for the others.
  bool running = tasksrunning.exchange(true);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // fetch_add hands each chunk to one worker. A worker stops when its start is at or past n, and
    // the last chunk is cut at n: for n = 600 the chunks are 0-255, 256-511 and 512-599.
    for (std::size_t i = next.fetch_add(chunk); i < n; i = next.fetch_add(chunk)) {
      for (std::size_t j = i; j < std::min(n, i + chunk); j++)
        fn(j);
    }
  };
  std::vector<std::thread> threads;
  // No more threads are started than there are chunks for, counting the calling thread as the
  // first worker. With n = 600 and 8 workers, w = 1 and 2 pass (256 and 512 are below 600) and w =
  // 3 fails (768), so two threads join this one. With n of 256 or less, or one worker, everything
  // runs on the calling thread.
  for (unsigned int w = 1; w < nworkers && (std::size_t)w * chunk < n; w++)
    threads.emplace_back(work);
  work();
  // The joins must come before the return: the threads use `next`, `fn` and this frame by
  // reference.
  for (auto &t : threads)
    t.join();
  tasksrunning = running;
}

// Names kept back to back in wire form, each with a byte of its own.
class namelist {
public:
  // Appends the tag byte, then the name's wire bytes, and notes where the tag sits. A name of 5
  // bytes and then one of 3 give starts 0 and 6 and 10 bytes of data.
  void add(const dns_name_t *name, unsigned char tag) {
    qel_region_t r;
    dns_name_toregion(name, &r);
    starts.push_back(data.size());
    data.push_back(tag);
    data.insert(data.end(), r.base, r.base + r.length);
  }
  std::size_t size() const { return starts.size(); }
  unsigned char tag(std::size_t i) const { return data[starts[i]]; }
  // The name runs from just after its tag to the next name's tag, or to the end of the data for
  // the last one: with starts 0 and 6 and 10 bytes, name 0 is bytes 1 to 5 and name 1 is bytes 7
  // to 9. The region points into the vector, so a later add or clear makes it invalid.
  qel_region_t wire(std::size_t i) {
    std::size_t start = starts[i] + 1;
    std::size_t end = i + 1 < starts.size() ? starts[i + 1] : data.size();
    return {&data[start], (unsigned int)(end - start)};
  }
  void clear() {
    data.clear();
    starts.clear();
  }

private:
  std::vector<unsigned char> data;
  std::vector<std::size_t> starts;
};

// The owner hashes of a chain, made on several threads once the walk has
// found every name: each hash is independent work. With -v each hash is
// printed where the walk meets it, so it is made there and then.
class hashbatch {
public:
  hashbatch(hashlist_t *l, unsigned int hashalg, unsigned int iterations, const unsigned char *salt,
            std::size_t salt_len)
      : list(l), hashalg(hashalg), iterations(iterations), salt(salt), salt_len(salt_len) {}

  // Records one name for hashing. `speculative` marks a name that is not in the zone; it becomes
  // the flag byte behind the hash, by which nsec3ify tells such entries from real owners. When
  // verbose is set the entry goes into the list at once and nothing is left for run to do.
  void add(const dns_name_t *name, bool speculative) {
    if (verbose > 0)
      hashlist_add_dns_name(list, name, hashalg, iterations, salt, salt_len, speculative);
    else
      names.add(name, speculative ? 1 : 0);
  }

  // Hashes every pending name on `nworkers` threads into the list.
  void run(unsigned int nworkers) {
    // A list entry is the hash and one flag byte, so for SHA-1, with its 20-byte hash, an entry is
    // 21 bytes. The output is sized in advance, and worker i writes only the entry at i * len, so
    // the workers need no lock.
    std::size_t len = list->length;
    std::vector<unsigned char> out(names.size() * len);
    parallel_for(names.size(), nworkers, [&](std::size_t i) {
      qel_region_t r = names.wire(i);
      unsigned char *hash = &out[i * len];
      int hl = qel_iterated_hash(hash, hashalg, (int)iterations, salt, (int)salt_len, r.base, (int)r.length);
      // The list's entry length and the hash algorithm must agree; a longer hash would run into
      // the next entry, which another worker may be writing.
      INSIST(hl > 0 && (std::size_t)hl == len - 1);
      hash[hl] = names.tag(i);  // the speculative flag
    });
    // The entries are added on this thread in the order the names came in. nsec3ify relies on that
    // order to match hashes with the nodes it gathered during the walk.
    for (std::size_t i = 0; i < names.size(); i++)
      hashlist_add(list, &out[i * len], len);
    names.clear();
  }

private:
  hashlist_t *list;
  unsigned int hashalg, iterations;
  const unsigned char *salt;
  std::size_t salt_len;
  namelist names;
};

// Adds the hash of "*." + name, marked speculative, when the zone has no such node: for b.example.
// it is the hash of *.b.example. Must be called after the real name's own add only in the sense
// that both go to the same batch; the flag keeps it from being counted as an owner.
void addnowildcardhash(signer_settings &s, hashbatch *batch, const dns_name_t *name) {
  dns_fixedname_t fixed;
  dns_name_t *wild = dns_fixedname_initname(&fixed);
  qel_result_t result = dns_name_concatenate(dns_wildcardname, name, wild, nullptr);
  // A wildcard too long to be a legal name cannot exist or be asked for, so there is nothing to
  // hash.
  if (result == QEL_R_NOSPACE || result == DNS_R_NAMETOOLONG)
    return;
  check_result(result, "addnowildcardhash: dns_name_concatenate()");

  dns_dbnode_t *node = nullptr;
  // The lookup does not create the node: asking must not put the wildcard into the zone. If the
  // node exists, it is left to the walk, which handles the names that are really there.
  result = dns_db_findnode(s.gdb, wild, false, &node);
  if (result == QEL_R_SUCCESS) {
    dns_db_detachnode(s.gdb, &node);
    return;
  }
  if (verbose) {
    char namestr[DNS_NAME_FORMATSIZE];
    dns_name_format(wild, namestr, sizeof(namestr));
    fprintf(stderr, "adding no-wildcardhash for %s\n", namestr);
  }
  batch->add(wild, true);
}

// Writes the apex's NSEC3PARAM record with the chain's hash, iterations and salt. The values are
// narrowed to the record's fields, 16 bits for the iterations and 8 for the salt length. The salt
// is borrowed, not changed, despite the cast.
void addnsec3param(signer_settings &s, const unsigned char *salt, std::size_t salt_len, unsigned int iterations) {
  dns_rdata_nsec3param_t nsec3param;
  memset(&nsec3param, 0, sizeof(nsec3param));
  nsec3param.common.rdclass = s.gclass;
  nsec3param.common.rdtype = dns_rdatatype_nsec3param;
  nsec3param.mctx = nullptr;
  // The flags stay zero here even for an opt-out chain; opt-out is carried by the NSEC3 records,
  // which take s.nsec3flags in makensec3.
  nsec3param.flags = 0;
  nsec3param.hash = s.unknownalg ? 245 : dns_hash_sha1;
  nsec3param.iterations = (std::uint16_t)iterations;
  nsec3param.salt_length = (std::uint8_t)salt_len;
  nsec3param.salt = const_cast<unsigned char *>(salt);

  // One byte each for hash, flags and salt length and two for the iterations make 5, and a salt is
  // at most 255 bytes.
  unsigned char nsec3parambuf[5 + 255];
  qel_buffer_t b;
  qel_buffer_init(&b, nsec3parambuf, sizeof(nsec3parambuf));
  dns_rdata_t rdata = DNS_RDATA_INIT;
  check_result(dns_rdata_fromstruct(&rdata, s.gclass, dns_rdatatype_nsec3param, &nsec3param, &b),
               "dns_rdata_fromstruct()");
  dns_rdatalist_t rdatalist;
  dns_rdatalist_init(&rdatalist);
  rdatalist.rdclass = rdata.rdclass;
  rdatalist.type = rdata.type;
  rdatalist.ttl = 0;
  dns_rdatalist_append(&rdatalist, &rdata);
  dns_rdataset_t rdataset;
  dns_rdataset_init(&rdataset);
  check_result(dns_rdatalist_tordataset(&rdatalist, &rdataset), "dns_rdatalist_tordataset()");

  dns_dbnode_t *node = nullptr;
  // The apex node is found with the create flag set, in the same open version the deletion and the
  // addition below work on.
  check_result(dns_db_findnode(s.gdb, s.gorigin, true, &node), "dns_db_find(gorigin)");
  // A zone's NSEC3PARAM set is replaced, never merged with an old one.
  qel_result_t result = deleteset(s, node, dns_rdatatype_nsec3param, 0);
  check_result(result, "dddnsec3param: dns_db_deleterdataset()");
  result = dns_db_addrdataset(s.gdb, node, s.gversion, 0, &rdataset, DNS_DBADD_MERGE, nullptr);
  if (result == DNS_R_UNCHANGED)
    result = QEL_R_SUCCESS;
  check_result(result, "addnsec3param: dns_db_addrdataset()");
  // The set stands on the list, datum and buffer in this frame, so it is let go before they end.
  dns_rdataset_disassociate(&rdataset);
  dns_db_detachnode(s.gdb, &node);
}

// One name's NSEC3 record, made apart from adding it: making it is work
// each name does alone, adding it takes the database's tree lock.
// Kept small (one allocation, filled on a worker): a chain's records are
// made all at once, and a record of fixed names would be some 650 bytes.
struct nsec3record {
  // The two parts are split at ownerlen: bytes before it are the name, the rest is the NSEC3
  // datum.
  std::vector<unsigned char> wire;  // the hashed owner name, then the datum
  std::size_t ownerlen = 0;
};

// `hash` is the owner's raw hash, followed by a zero flag byte.
void makensec3(signer_settings &s, dns_dbnode_t *node, const unsigned char *hash, unsigned int iterations,
               const unsigned char *salt, std::size_t salt_len, const hashlist_t *hashlist, nsec3record *out) {
  // Runs on the workers side by side, so it writes nothing but *out and its own locals; the zone,
  // the settings and the hash list are read. `node` is null for an empty non-terminal, which has a
  // hash in the chain but no node of its own to describe.
  dns_fixedname_t owner;
  check_result(dns_nsec3_hashedname(&owner, hash, s.hash_length, s.gorigin), "addnsec3: dns_nsec3_hashname()");
  // The datum names SHA-1, or the unknown hash that -U asks for.
  dns_signer_nsec3chain chain{dns_hash_sha1, s.nsec3flags, iterations, salt, salt_len};
  // The next owner in hash order is looked up in the list, so the list must be sorted, and
  // complete, before this is called.
  const unsigned char *nexthash = hashlist_findnext(hashlist, hash);

  unsigned char nsec3buffer[DNS_NSEC3_BUFFERSIZE];
  dns_rdata_t rdata = DNS_RDATA_INIT;
  // This changes the number the record carries, as addnsec3param does for NSEC3PARAM, so the two
  // agree. The hashes themselves were made with the algorithm nsec3ify was given.
  if (s.unknownalg)
    chain.hash = 245;
  check_result(dns_signer_nsec3rdata(chain, s.gdb, s.gversion, node, nexthash, s.hash_length, nsec3buffer, &rdata),
               "addnsec3: dns_nsec3_buildrdata()");
  qel_region_t r;
  dns_name_toregion(dns_fixedname_name(&owner), &r);
  out->ownerlen = r.length;
  // Reserving the full length first is what keeps the record to one allocation through the assign
  // and the insert.
  out->wire.reserve(r.length + rdata.length);
  out->wire.assign(r.base, r.base + r.length);
  out->wire.insert(out->wire.end(), rdata.data, rdata.data + rdata.length);
}

// Adds the record at its owner's node.
void addnsec3(signer_settings &s, nsec3record *record, dns_dbnode_t *nsec3node, dns_ttl_t ttl) {
  // The datum points into record->wire with no copy made here, so the record has to stay unchanged
  // until the set built on it is let go at the end.
  dns_rdata_t rdata = DNS_RDATA_INIT;
  qel_region_t r = {record->wire.data() + record->ownerlen, (unsigned int)(record->wire.size() - record->ownerlen)};
  dns_rdata_fromregion(&rdata, s.gclass, dns_rdatatype_nsec3, &r);
  dns_rdatalist_t rdatalist;
  dns_rdatalist_init(&rdatalist);
  rdatalist.rdclass = rdata.rdclass;
  rdatalist.type = rdata.type;
  rdatalist.ttl = ttl;
  dns_rdatalist_append(&rdatalist, &rdata);
  dns_rdataset_t rdataset;
  dns_rdataset_init(&rdataset);
  check_result(dns_rdatalist_tordataset(&rdatalist, &rdataset), "dns_rdatalist_tordataset()");
  qel_result_t result = dns_db_addrdataset(s.gdb, nsec3node, s.gversion, 0, &rdataset, 0, nullptr);
  // Adding a record that is already there with the same content is not an error.
  if (result == DNS_R_UNCHANGED)
    result = QEL_R_SUCCESS;
  check_result(result, "addnsec3: dns_db_addrdataset()");
  dns_rdataset_disassociate(&rdataset);
}

// Drops the NSEC3 records at one node that do not belong to the new chain, and their signature
// with them. A record stays if its owner hash is in the list and its algorithm, iterations and
// salt are all those of the new chain; a changed salt therefore clears the old chain record by
// record. Needs the finished, sorted list.
void nsec3clean(signer_settings &s, const dns_name_t *name, dns_dbnode_t *node, unsigned int hashalg,
                unsigned int iterations, const unsigned char *salt, std::size_t salt_len, hashlist_t *hashlist) {
  dns_label_t label;
  dns_name_getlabel(name, 0, &label);
  // A label starts with its length byte, so a length below 2 is the root label, with no text to
  // decode. For SHA-1 the first label is 33 bytes: the length byte and 32 base32hex digits for 20
  // bytes of hash.
  if (label.length < 2)
    return;
  qel_region_t region = {label.base + 1, label.length - 1};
  unsigned char hash[NSEC3_MAX_HASH_LENGTH + 1];
  qel_buffer_t target;
  // The last byte of the array is held back for the flag that is set below, so decoding cannot
  // fill it.
  qel_buffer_init(&target, hash, sizeof(hash) - 1);
  // A first label that is not base32hex is no NSEC3 owner, and the node is left as it is.
  if (qel_base32hex_decoderegion(&region, &target) != QEL_R_SUCCESS)
    return;
  // Only a hash of the list's length can be in the list.
  bool exists = false;
  if (qel_buffer_usedlength(&target) == s.hash_length) {
    // List entries are compared with their flag byte, and zero is the flag of a real owner, so the
    // decoded hash gets the same ending.
    hash[s.hash_length] = 0;
    exists = hashlist_exists(hashlist, hash);
  }

  dns_rdataset_t rdataset;
  dns_rdataset_init(&rdataset);
  qel_result_t result = dns_db_findrdataset(s.gdb, node, s.gversion, dns_rdatatype_nsec3, 0, 0, &rdataset, nullptr);
  if (result != QEL_R_SUCCESS)
    return;

  bool delete_rrsigs = false;
  for (result = dns_rdataset_first(&rdataset); result == QEL_R_SUCCESS; result = dns_rdataset_next(&rdataset)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(&rdataset, &rdata);
    dns_rdata_nsec3_t nsec3;
    check_result(dns_rdata_tostruct(&rdata, &nsec3, nullptr), "dns_rdata_tostruct");
    // The salt lengths are compared before the salts, which saltmatch requires.
    if (exists && nsec3.hash == hashalg && nsec3.iterations == iterations && nsec3.salt_length == salt_len &&
        saltmatch(nsec3.salt, salt, salt_len))
      continue;
    dns_rdatalist_t rdatalist;
    dns_rdatalist_init(&rdatalist);
    rdatalist.rdclass = rdata.rdclass;
    rdatalist.type = rdata.type;
    rdatalist.ttl = rdataset.ttl;
    // The datum is copied: the set it comes from changes under it.
    unsigned char copy[DNS_NSEC3_BUFFERSIZE];
    dns_rdata_t delrdata = DNS_RDATA_INIT;
    copy_rdata(&rdata, copy, sizeof(copy), &delrdata);
    dns_rdatalist_append(&rdatalist, &delrdata);
    dns_rdataset_t delrdataset;
    dns_rdataset_init(&delrdataset);
    check_result(dns_rdatalist_tordataset(&rdatalist, &delrdataset), "dns_rdatalist_tordataset()");
    qel_result_t dresult = dns_db_subtractrdataset(s.gdb, node, s.gversion, &delrdataset, 0, nullptr);
    dns_rdataset_disassociate(&delrdataset);
    // Taking away the last record of the set leaves no set, which the database reports as
    // DNS_R_NXRRSET; that is the wanted outcome here.
    if (dresult != QEL_R_SUCCESS && dresult != DNS_R_NXRRSET)
      check_result(dresult, "dns_db_subtractrdataset(NSEC3)");
    delete_rrsigs = true;
  }
  if (result != QEL_R_NOMORE)
    check_result(result, "dns_rdataset_first/next");
  dns_rdataset_disassociate(&rdataset);

  // One signature covers the whole set, so once any record has gone the old RRSIG no longer fits
  // what is left, even if other records stay.
  if (delete_rrsigs)
    check_result(deleteset(s, node, dns_rdatatype_rrsig, dns_rdatatype_nsec3), "dns_db_deleterdataset(RRSIG(NSEC3))");
}

// The empty non-terminals between a name and the next one: the ancestors of
// `nextname` below their common part, from its parent upward.
template <typename Fn>
void forempties(dns_name_t *name, dns_name_t *nextname, Fn fn) {
  // Example: from a.example.com. to x.y.z.example.com. the names share 3 labels (example, com and
  // the root) and the next one has 6. i = 1 keeps 5 labels and gives y.z.example.com., i = 2 keeps
  // 4 and gives z.example.com., and i = 3 stops because 3 is not above 3. With names in DNSSEC
  // order, an ancestor already shared with the name before is not given again.
  int order;
  unsigned int nlabels;
  (void)dns_name_fullcompare(name, nextname, &order, &nlabels);
  unsigned int count = dns_name_countlabels(nextname);
  for (unsigned int i = 1; i < count && count - i > nlabels; i++) {
    dns_fixedname_t fixed;
    dns_name_t *ancestor = dns_fixedname_initname(&fixed);
    // Splitting at count - i labels keeps that many from the right, so each step drops one more
    // label from the left.
    dns_name_split(nextname, count - i, nullptr, ancestor);
    fn(ancestor);
  }
}

}  // namespace

// --- duplicates and node helpers ---

void copy_rdata(const dns_rdata_t *from, unsigned char *buf, std::size_t size, dns_rdata_t *to) {
  // The buffer's size is checked before the copy, and a datum that does not fit ends the process.
  // The new datum points at `buf`, so `buf` has to outlive it.
  INSIST(from->length <= size);
  memcpy(buf, from->data, from->length);
  qel_region_t r = {buf, from->length};
  dns_rdata_fromregion(to, from->rdclass, from->type, &r);
}

// Walks the whole zone gathering deletions in one diff and applies them after the last node, so no
// set or node changes while an iterator stands on it.
void remove_duplicates(signer_settings &s) {
  dns_diff_t diff;
  dns_diff_init(tool.mctx, &diff);
  dns_dbiterator_t *dbiter = nullptr;
  check_result(dns_db_createiterator(s.gdb, 0, &dbiter), "dns_db_createiterator()");
  dns_fixedname_t fname;
  dns_name_t *name = dns_fixedname_initname(&fname);
  qel_result_t result;
  for (result = dns_dbiterator_first(dbiter); result == QEL_R_SUCCESS; result = dns_dbiterator_next(dbiter)) {
    dns_dbnode_t *node = nullptr;
    check_result(current(dbiter, &node, name), "dns_dbiterator_current()");
    dns_rdatasetiter_t *rdsiter = nullptr;
    check_result(dns_db_allrdatasets(s.gdb, node, s.gversion, 0, &rdsiter), "dns_db_allrdatasets()");
    qel_result_t r = for_each_set(rdsiter, [&](dns_rdataset_t *rdataset) {
      rrset_remove_duplicates(name, rdataset, &diff);
      return true;
    });
    // The visitor returns true throughout, so a full walk ends in QEL_R_NOMORE and other results
    // are failures.
    if (r != QEL_R_NOMORE)
      fatal("rdatasets iteration failed.");
    dns_rdatasetiter_destroy(&rdsiter);
    dns_db_detachnode(s.gdb, &node);
  }
  if (result != QEL_R_NOMORE)
    fatal("zone iteration failed.");
  // An empty diff is common and needs no write to the version.
  if (diff.tuples.head != nullptr)
    check_result(dns_diff_applysilently(&diff, s.gdb, s.gversion), "dns_diff_applysilently");
  dns_diff_clear(&diff);
  dns_dbiterator_destroy(&dbiter);
}

// Tells whether the node holds data that keeps it in the chain, and cleans the node as it goes, so
// it is more than a test. Under NSEC a node without such data loses all its sets. Otherwise NSEC
// sets go if the zone uses NSEC3, as do signatures whose covered set is absent. Both chain
// builders call it from their walk's skip, before the node's record is made.
bool active_node(signer_settings &s, dns_dbnode_t *node) {
  dns_rdatasetiter_t *rdsiter = nullptr, *rdsiter2 = nullptr;
  bool active = false;
  check_result(dns_db_allrdatasets(s.gdb, node, s.gversion, 0, &rdsiter), "dns_db_allrdatasets()");
  qel_result_t result = for_each_set(rdsiter, [&](dns_rdataset_t *rdataset) {
    // The walk stops at the first set that counts as data, which is why QEL_R_SUCCESS is also a
    // good ending below.
    active = dns_signer_isdata(rdataset->type);
    return !active;
  });
  if (result != QEL_R_SUCCESS && result != QEL_R_NOMORE)
    fatal("rdataset iteration failed: %s", qel_result_totext(result));

  // Under NSEC3 an inactive node takes the other branch: its stale NSEC sets and signatures go and
  // its other sets stay.
  if (!active && s.nsec_datatype == dns_rdatatype_nsec) {
    // The node leaves the chain: every set goes.
    result = delete_all_sets(s, node, &rdsiter, "dns_db_deleterdataset()");
    if (result != QEL_R_NOMORE)
      fatal("rdataset iteration failed: %s", qel_result_totext(result));
  } else {
    // The deletions are decided on one walk and carried out after it; the
    // second iterator, for a signature's set, only once there is a signature.
    struct pending {
      dns_rdatatype_t type, covers;
    } del[64];
    unsigned int ndel = 0;
    result = for_each_set(rdsiter, [&](dns_rdataset_t *rdataset) {
      dns_rdatatype_t type = rdataset->type, covers = rdataset->covers;
      // Type and covered type have been copied, so the set can be let go early; for_each_set
      // checks for association and does not release it twice.
      dns_rdataset_disassociate(rdataset);
      // In an NSEC3 zone both the NSEC set and the signature over it go, whether or not the set is
      // still there to be covered.
      if (s.nsec_datatype == dns_rdatatype_nsec3 &&
          (type == dns_rdatatype_nsec || (type == dns_rdatatype_rrsig && covers == dns_rdatatype_nsec))) {
        if (ndel < 64)
          del[ndel++] = {type, covers};
        return true;
      }
      if (type != dns_rdatatype_rrsig)
        return true;
      if (rdsiter2 == nullptr)
        check_result(dns_db_allrdatasets(s.gdb, node, s.gversion, 0, &rdsiter2), "dns_db_allrdatasets()");
      // A signature whose set is gone goes too.
      bool found = false;
      // Each signature restarts the second iterator from its first set. For a node with A,
      // RRSIG(A) and RRSIG(MX), the first signature finds A and stays; the second finds no MX and
      // is noted for deletion.
      qel_result_t r = for_each_set(rdsiter2, [&](dns_rdataset_t *set2) {
        found = set2->type == covers;
        return !found;
      });
      if (r != QEL_R_SUCCESS && r != QEL_R_NOMORE)
        fatal("rdataset iteration failed: %s", qel_result_totext(r));
      if (!found && ndel < 64)
        del[ndel++] = {type, covers};
      return true;
    });
    if (result != QEL_R_NOMORE)
      fatal("rdataset iteration failed: %s", qel_result_totext(result));
    if (rdsiter2 != nullptr)
      dns_rdatasetiter_destroy(&rdsiter2);
    for (unsigned int i = 0; i < ndel; i++) {
      // Both branches delete the same way; they differ in the text shown on failure.
      if (del[i].type == dns_rdatatype_rrsig && del[i].covers != dns_rdatatype_nsec)
        check_result(deleteset(s, node, del[i].type, del[i].covers), "dns_db_deleterdataset(rrsig)");
      else
        check_result(deleteset(s, node, del[i].type, del[i].covers), "dns_db_deleterdataset(nsec/rrsig)");
    }
  }
  dns_rdatasetiter_destroy(&rdsiter);
  return active;
}

// Removes the sets of type `which` and the signatures covering it. With `checknsec` it first
// guards against switching the zone between NSEC and NSEC3 unasked: if such a set is found and -u
// was not given, the process ends. The walks pass true at the apex and false for occluded names.
void remove_records(signer_settings &s, dns_dbnode_t *node, dns_rdatatype_t which, bool checknsec) {
  dns_rdatasetiter_t *rdsiter = nullptr;
  check_result(dns_db_allrdatasets(s.gdb, node, s.gversion, 0, &rdsiter), "dns_db_allrdatasets()");
  struct pending {
    dns_rdatatype_t type, covers;
  } del[64];
  unsigned int ndel = 0;
  qel_result_t result = for_each_set(rdsiter, [&](dns_rdataset_t *rdataset) {
    dns_rdatatype_t type = rdataset->type, covers = rdataset->covers;
    // For a signature the type is RRSIG and `covers` is the signed type, so the second test
    // catches RRSIG(which).
    if (type == which || covers == which) {
      if (which == dns_rdatatype_nsec && checknsec && !s.update_chain)
        fatal("Zone contains NSEC records.  Use -u to update to NSEC3.");
      if (which == dns_rdatatype_nsec3param && checknsec && !s.update_chain)
        fatal("Zone contains NSEC3 chains.  Use -u to update to NSEC.");
      if (ndel < 64)
        del[ndel++] = {type, covers};
    }
    return true;
  });
  // The iterator is destroyed before the deletions, which would leave it stale.
  dns_rdatasetiter_destroy(&rdsiter);
  if (result != QEL_R_NOMORE)
    check_result(result, "dns_rdatasetiter_next()");
  for (unsigned int i = 0; i < ndel; i++)
    check_result(deleteset(s, node, del[i].type, del[i].covers), "dns_db_deleterdataset()");
}

// Removes signatures and leaves the signed data alone. `which` of 0 means signatures over any
// type, as used at and below a zone cut; otherwise it names the covered type.
void remove_sigs(signer_settings &s, dns_dbnode_t *node, dns_rdatatype_t which) {
  dns_rdatasetiter_t *rdsiter = nullptr;
  check_result(dns_db_allrdatasets(s.gdb, node, s.gversion, 0, &rdsiter), "dns_db_allrdatasets()");
  dns_rdatatype_t del[64];
  unsigned int ndel = 0;
  (void)for_each_set(rdsiter, [&](dns_rdataset_t *rdataset) {
    if (rdataset->type == dns_rdatatype_rrsig && (which == 0 || rdataset->covers == which) && ndel < 64)
      del[ndel++] = rdataset->covers;
    return true;
  });
  dns_rdatasetiter_destroy(&rdsiter);
  for (unsigned int i = 0; i < ndel; i++)
    check_result(deleteset(s, node, dns_rdatatype_rrsig, del[i]), "dns_db_deleterdataset()");
}

// Replaces the DS set at a delegation by the one from the child's set files. The old set is
// deleted before the files are read, so a child without usable files ends up with no DS set, and
// so is no longer a signed delegation; the warning tells the user when that happened for want of a
// file.
void add_ds(signer_settings &s, const dns_name_t *name, dns_dbnode_t *node, std::uint32_t nsttl) {
  dns_rdataset_t dsset, sigdsset;
  dns_rdataset_init(&dsset);
  dns_rdataset_init(&sigdsset);
  qel_result_t result = dns_db_findrdataset(s.gdb, node, s.gversion, dns_rdatatype_ds, 0, 0, &dsset, &sigdsset);
  bool hadds = result == QEL_R_SUCCESS;
  if (result == QEL_R_SUCCESS) {
    // `dsset` is let go here because loadds initialises and fills it anew.
    dns_rdataset_disassociate(&dsset);
    check_result(deleteset(s, node, dns_rdatatype_ds, 0), "dns_db_deleterdataset");
  }
  result = loadds(s, name, nsttl, &dsset);
  if (result == QEL_R_SUCCESS) {
    check_result(dns_db_addrdataset(s.gdb, node, s.gversion, 0, &dsset, 0, nullptr), "dns_db_addrdataset");
    dns_rdataset_disassociate(&dsset);
    if (dns_rdataset_isassociated(&sigdsset))
      dns_rdataset_disassociate(&sigdsset);
  } else {
    if (hadds && result == QEL_R_NOTFOUND) {
      char dsname[1024], keyname[1024], namestr[DNS_NAME_FORMATSIZE];
      setfilename(s, "dsset-", name, dsname, sizeof(dsname));
      setfilename(s, "keyset-", name, keyname, sizeof(keyname));
      dns_name_format(name, namestr, sizeof(namestr));
      fprintf(stderr, "%s: warning: no '%s' or '%s'; DS set of '%s' removed\n", program, dsname, keyname, namestr);
    }
    // With no DS set left, a signature over it has nothing to cover and goes too. On success it is
    // left in the database for the signing to deal with, and just this handle on it is released.
    if (dns_rdataset_isassociated(&sigdsset)) {
      check_result(deleteset(s, node, dns_rdatatype_rrsig, dns_rdatatype_ds), "dns_db_deleterdataset");
      dns_rdataset_disassociate(&sigdsset);
    }
  }
}

// --- the NSEC chain ---

void nsecify(signer_settings &s) {
  // Rebuilds the zone as an NSEC zone in two steps: the separate NSEC3 nodes are emptied first,
  // then walk_chain goes over the ordinary names and calls back into the object below, which
  // cleans each node and gives it an NSEC record pointing at the next name.
  dns_fixedname_t fname;
  dns_name_t *name = dns_fixedname_initname(&fname);
  dns_dbiterator_t *dbiter = nullptr;
  dns_dbnode_t *node = nullptr;

  // Any NSEC3 chain goes.
  check_result(dns_db_createiterator(s.gdb, DNS_DB_NSEC3ONLY, &dbiter), "dns_db_createiterator()");
  qel_result_t result;
  for (result = dns_dbiterator_first(dbiter); result == QEL_R_SUCCESS; result = dns_dbiterator_next(dbiter)) {
    check_result(current(dbiter, &node, name), "dns_dbiterator_current()");
    // delete_all_sets replaces this iterator after each deletion, so it is passed by address and
    // what comes back is destroyed.
    dns_rdatasetiter_t *rdsiter = nullptr;
    check_result(dns_db_allrdatasets(s.gdb, node, s.gversion, 0, &rdsiter), "dns_db_allrdatasets()");
    (void)delete_all_sets(s, node, &rdsiter, "dns_db_deleterdataset(nsec3param/rrsig)");
    dns_rdatasetiter_destroy(&rdsiter);
    dns_db_detachnode(s.gdb, &node);
  }
  if (result != QEL_R_NOMORE)
    check_result(result, "dns_dbiterator_next()");
  dns_dbiterator_destroy(&dbiter);

  // The NSEC chain, with the signatures and NSEC records that no longer
  // belong taken from names below a cut.
  struct nsecwalk : chain_walk {
    signer_settings &s;
    explicit nsecwalk(signer_settings &settings) : s(settings) {}
    // active_node also cleans the node, so under NSEC a skipped node has been emptied by the time
    // the walk passes it.
    bool skip(dns_dbnode_t *node) override { return !active_node(s, node); }
    void occluded(const dns_name_t *, dns_dbnode_t *node) override {
      remove_sigs(s, node, 0);
      remove_records(s, node, dns_rdatatype_nsec, false);
    }
    // Signatures at a cut are dropped, and with generated DS sets the DS set is renewed from the
    // child's files. NSEC has no opt-out, so the answer is false for every cut; nsec3ify's walk
    // may answer true in the same place.
    bool cut(const dns_name_t *name, dns_dbnode_t *node, std::uint32_t nsttl) override {
      remove_sigs(s, node, 0);
      if (s.generateds)
        add_ds(s, name, node, nsttl);
      return false;
    }
    void visit(dns_name_t *name, dns_dbnode_t **node, dns_name_t *nextname, bool) override {
      // The old NSEC3PARAM set goes before the apex's NSEC is built, as an NSEC record lists the
      // types at its name and would otherwise name a set that is gone.
      if (dns_name_equal(name, s.gorigin))
        remove_records(s, *node, dns_rdatatype_nsec3param, true);
      check_result(dns_nsec_build(s.gdb, s.gversion, *node, nextname, s.zone_soa_min_ttl), "dns_nsec_build()");
    }
  } walk(s);
  walk_chain(s.gdb, s.gversion, s.gorigin, &walk);
}

// --- set files ---

void writeset(signer_settings &s, const char *prefix, dns_rdatatype_t type) {
  // Writes one set file for the zone: its DNSKEY records, or DS or DLV records made from the same
  // keys. The records pass through a diff into a scratch database, which is then dumped as a
  // master file; the zone's own database is not changed.
  const dns_master_style_t *style = type == dns_rdatatype_dnskey ? s.masterstyle : s.dsstyle;

  char namestr[DNS_NAME_FORMATSIZE];
  qel_buffer_t namebuf;
  qel_buffer_init(&namebuf, namestr, sizeof(namestr));
  check_result(dns_name_tofilenametext(s.gorigin, false, &namebuf), "dns_name_tofilenametext");
  qel_buffer_putuint8(&namebuf, 0);
  // The length is counted to the byte: prefix "dsset-" (6), name "example.com." (12) and directory
  // "/keys" with its slash (6) make 24, and the closing null makes 25. The same number goes to
  // qel_mem_put at the end, which needs the size that was allocated.
  std::size_t filenamelen = strlen(prefix) + strlen(namestr);
  if (s.dsdir != nullptr)
    filenamelen += strlen(s.dsdir) + 1;
  filenamelen++;
  auto *filename = static_cast<char *>(qel_mem_get(tool.mctx, filenamelen));
  if (filename == nullptr)
    fatal("out of memory");
  snprintf(filename, filenamelen, "%s%s%s%s", s.dsdir != nullptr ? s.dsdir : "", s.dsdir != nullptr ? "/" : "", prefix,
           namestr);

  dns_fixedname_t fixed;
  dns_name_t *name = s.gorigin;
  // A DLV record lives under the lookaside domain: the root label is cut off the zone's name and
  // s.dlv put in its place, so example.com. under dlv.example. becomes example.com.dlv.example.
  // s.dlv must be set when this type is asked for.
  if (type == dns_rdatatype_dlv) {
    dns_name_t tname;
    dns_name_init(&tname, nullptr);
    unsigned int labels = dns_name_countlabels(s.gorigin);
    dns_name_getlabelsequence(s.gorigin, 0, labels - 1, &tname);
    name = dns_fixedname_initname(&fixed);
    check_result(dns_name_concatenate(&tname, s.dlv, name, nullptr), "dns_name_concatenate");
  }

  dns_diff_t diff;
  dns_diff_init(tool.mctx, &diff);
  const std::vector<dns_dnsseckey_t *> &keys = signer_keys(s);
  for (dns_dnsseckey_t *key : keys) {
    // A revoked key is left out, as the parent should not be pointed at it.
    if ((dst_key_flags(key->key) & DNS_KEYFLAG_REVOKE) != 0)
      continue;
    // Where an algorithm has both KSKs and ZSKs, only its KSKs go in.
    algorithm_roles roles = roles_of_algorithm(keys, key);
    // An algorithm with keys of just one kind has all its unrevoked keys written. With one KSK and
    // two ZSKs of one algorithm the KSK alone is written; with two ZSKs and no KSK both are.
    if (roles.ksk && roles.non_ksk && !isksk(key))
      continue;

    unsigned char keybuf[1280];
    qel_buffer_t b;
    qel_buffer_init(&b, keybuf, sizeof(keybuf));
    check_result(dst_key_todns(key->key, &b), "dst_key_todns");
    dns_rdata_t rdata = DNS_RDATA_INIT;
    qel_region_t r;
    qel_buffer_usedregion(&b, &r);
    dns_rdata_fromregion(&rdata, s.gclass, dns_rdatatype_dnskey, &r);
    dns_difftuple_t *tuple = nullptr;
    if (type != dns_rdatatype_dnskey) {
      // Two digests per key, as loadds does, so one key yields two DS or DLV records.
      for (unsigned int digest : {DNS_DSDIGEST_SHA1, DNS_DSDIGEST_SHA256}) {
        unsigned char dsbuf[DNS_DS_BUFFERSIZE];
        dns_rdata_t ds = DNS_RDATA_INIT;
        check_result(dns_ds_buildrdata(s.gorigin, &rdata, digest, dsbuf, &ds), "dns_ds_buildrdata");
        // DLV has the same data layout as DS, so changing the type is enough.
        if (type == dns_rdatatype_dlv)
          ds.type = dns_rdatatype_dlv;
        check_result(dns_difftuple_create(tool.mctx, DNS_DIFFOP_ADD, name, 0, &ds, &tuple), "dns_difftuple_create");
        dns_diff_append(&diff, &tuple);
      }
    } else {
      check_result(dns_difftuple_create(tool.mctx, DNS_DIFFOP_ADD, s.gorigin, s.zone_soa_min_ttl, &rdata, &tuple),
                   "dns_difftuple_create");
      dns_diff_append(&diff, &tuple);
    }
  }

  dns_db_t *db = nullptr;
  check_result(dns_db_create(tool.mctx, "rbt", dns_rootname, dns_dbtype_zone, s.gclass, 0, nullptr, &db),
               "dns_db_create");
  dns_dbversion_t *ver = nullptr;
  check_result(dns_db_newversion(db, &ver), "dns_db_newversion");
  check_result(dns_diff_apply(&diff, db, ver), "dns_diff_apply");
  dns_diff_clear(&diff);
  // The dump is given the open version directly, so that version can be closed uncommitted below;
  // the database is thrown away right after.
  check_result(dns_master_dump(tool.mctx, db, ver, style, filename), "dns_master_dump");
  qel_mem_put(tool.mctx, filename, filenamelen);
  dns_db_closeversion(db, &ver, false);
  dns_db_detach(&db);
}

// --- the NSEC3 chain ---

void set_nsec3params(signer_settings &s, bool update, bool set_salt, bool set_optout, bool set_iter) {
  // Reconciles the command line with an NSEC3 chain already in the zone. A salt, iteration count
  // or opt-out flag not given is taken from the chain; one that is given must match the chain
  // unless `update` is set, in which case the given value stands. With no chain in the zone the
  // settings are left as they are.
  dns_dbversion_t *ver = nullptr;
  dns_db_currentversion(s.gdb, &ver);
  std::uint8_t orig_hash;
  std::uint16_t orig_iter;
  unsigned char orig_salt[255];
  // Goes in as the room in orig_salt and comes back as the salt's length.
  std::size_t orig_saltlen = sizeof(orig_salt);
  qel_result_t result =
      dns_db_getnsec3parameters(s.gdb, ver, &orig_hash, nullptr, &orig_iter, orig_salt, &orig_saltlen);
  if (result != QEL_R_SUCCESS) {
    dns_db_closeversion(s.gdb, &ver, false);
    return;
  }
  // An existing NSEC3 chain makes this an NSEC3 run even if the user did not ask for one.
  s.nsec_datatype = dns_rdatatype_nsec3;

  if (!update && set_salt) {
    // The lengths are compared first, so memcmp runs over salts of equal length.
    if (s.salt_length != orig_saltlen || memcmp(s.saltbuf, orig_salt, s.salt_length) != 0)
      fatal("An NSEC3 chain exists with a different salt. Use -u to update it.");
  } else if (!set_salt) {
    s.salt_length = orig_saltlen;
    memcpy(s.saltbuf, orig_salt, orig_saltlen);
  }
  if (!update && set_iter) {
    if (s.nsec3iter != orig_iter)
      fatal("An NSEC3 chain exists with different iterations. Use -u to update it.");
  } else if (!set_iter) {
    s.nsec3iter = orig_iter;
  }

  // Opt-out is a flag of the NSEC3 records, read from the apex's one.
  dns_fixedname_t fname;
  dns_name_t *hashname = dns_fixedname_initname(&fname);
  // The apex's owner name is hashed with the chain's own old parameters, not those in `s`, which
  // may already hold new ones: the record sits under the old hash.
  check_result(dns_nsec3_hashname(&fname, nullptr, nullptr, s.gorigin, s.gorigin, dns_hash_sha1, orig_iter, orig_salt,
                                  orig_saltlen),
               "dns_nsec3_hashname");
  dns_dbnode_t *node = nullptr;
  dns_rdataset_t rdataset;
  dns_rdataset_init(&rdataset);
  result = dns_db_findnsec3node(s.gdb, hashname, false, &node);
  if (result == QEL_R_SUCCESS)
    result = dns_db_findrdataset(s.gdb, node, ver, dns_rdatatype_nsec3, 0, 0, &rdataset, nullptr);
  if (result == QEL_R_SUCCESS) {
    check_result(dns_rdataset_first(&rdataset), "dns_rdataset_first");
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(&rdataset, &rdata);
    dns_rdata_nsec3_t nsec3;
    check_result(dns_rdata_tostruct(&rdata, &nsec3, nullptr), "dns_rdata_tostruct");
    // The whole flags byte is compared, and the message then speaks of the opt-out bit in it. If
    // no NSEC3 record is found at the apex's hash, this step is passed over and s.nsec3flags
    // stays.
    if (!update && set_optout) {
      if (s.nsec3flags != nsec3.flags) {
        bool optout = (nsec3.flags & DNS_NSEC3FLAG_OPTOUT) != 0;
        fatal("An NSEC3 chain exists with%s OPTOUT. Use -u -%s to %s it.", optout ? "" : "out", optout ? "AA" : "A",
              optout ? "clear" : "set");
      }
    } else if (!set_optout) {
      s.nsec3flags = nsec3.flags;
    }
  }
  if (dns_rdataset_isassociated(&rdataset))
    dns_rdataset_disassociate(&rdataset);
  if (node != nullptr)
    dns_db_detachnode(s.gdb, &node);
  dns_db_closeversion(s.gdb, &ver, false);
}

void nsec3ify(signer_settings &s, unsigned int hashalg, unsigned int iterations, const unsigned char *salt,
              std::size_t salt_len, hashlist_t *hashlist, unsigned int nworkers) {
  // Rebuilds the NSEC3 chain. The order matters: all hashes have to be known and sorted before a
  // record can name the next one, and before an old record can be judged stale. The three passes
  // therefore gather names, clear old records and make new ones. `nodes`, `ownerhashes`, `records`
  // and `nsec3nodes` run in parallel: index i means the same owner in all of them.
  dns_fixedname_t fname;
  dns_name_t *name = dns_fixedname_initname(&fname);
  dns_dbiterator_t *dbiter = nullptr;
  dns_dbnode_t *node = nullptr;
  qel_result_t result;
  bool optout = (s.nsec3flags & DNS_NSEC3FLAG_OPTOUT) != 0;

  // Pass 1: the hashes of every name the chain covers, with the signatures
  // that no longer belong taken from names below a cut; and the nodes of
  // the chain's owners, which nothing later in this function changes, for
  // pass 3.
  hashbatch batch(hashlist, hashalg, iterations, salt, salt_len);
  std::vector<dns_dbnode_t *> nodes;  // null for an empty non-terminal
  struct hashwalk : chain_walk {
    signer_settings &s;
    hashbatch *batch;
    std::vector<dns_dbnode_t *> *nodes;
    bool optout;
    hashwalk(signer_settings &settings, hashbatch *b, std::vector<dns_dbnode_t *> *n, bool o)
        : s(settings), batch(b), nodes(n), optout(o) {}
    bool skip(dns_dbnode_t *node) override { return !active_node(s, node); }
    void occluded(const dns_name_t *, dns_dbnode_t *node) override { remove_sigs(s, node, 0); }
    // Does what the NSEC walk does at a cut, then may answer that the delegation is left out: that
    // takes the opt-out flag and a child that is not secure. The DS set is renewed first because
    // whether the child is secure is asked afterwards.
    bool cut(const dns_name_t *name, dns_dbnode_t *node, std::uint32_t nsttl) override {
      remove_sigs(s, node, 0);
      if (s.generateds)
        add_ds(s, name, node, nsttl);
      return dns_signer_optedout(optout, !secure(s, name, node));
    }
    void visit(dns_name_t *name, dns_dbnode_t **node, dns_name_t *nextname, bool) override {
      // The NSEC set is removed at the apex before its NSEC3 record is made, and this is also
      // where a zone with NSEC records is refused without -u.
      if (dns_name_equal(name, s.gorigin))
        remove_records(s, *node, dns_rdatatype_nsec, true);
      // NSEC3 hashes are taken over the lower-case form of a name, so Example. and example. must
      // give the same bytes.
      check_result(dns_name_downcase(name, name, nullptr), "dns_name_downcase");
      batch->add(name, false);
      // The walk's node reference is taken over and the walk's pointer cleared, so the walk does
      // not release it. The last loop of this function detaches it.
      nodes->push_back(*node);
      *node = nullptr;
      // The empty non-terminals are cut out of nextname, so it has to be lower case before their
      // hashes are taken.
      check_result(dns_name_downcase(nextname, nextname, nullptr), "dns_name_downcase");
      addnowildcardhash(s, batch, name);
      // Each ancestor adds one real hash and one null node, keeping the two in step. The
      // speculative wildcard hashes in between add no node and are sifted out by their flag
      // afterwards.
      forempties(name, nextname, [&](dns_name_t *ancestor) {
        batch->add(ancestor, false);
        addnowildcardhash(s, batch, ancestor);
        nodes->push_back(nullptr);
      });
    }
  } hashes(s, &batch, &nodes, optout);
  walk_chain(s.gdb, s.gversion, s.gorigin, &hashes);
  batch.run(nworkers);
  // The owners' hashes are the list's real entries, in the order of the
  // walk until the list is sorted: pass 3 takes them from here.
  std::vector<unsigned char> ownerhashes;
  ownerhashes.reserve(nodes.size() * hashlist->length);
  for (std::size_t i = 0; i < hashlist->entries; i++) {
    const unsigned char *entry = hashlist->hashbuf + i * hashlist->length;
    // A zero flag byte marks a real owner; speculative entries are passed over. With entries A(0),
    // *.A(1), B(0) the result is A, B, matching nodes[0] and nodes[1].
    if (entry[hashlist->length - 1] == 0)
      ownerhashes.insert(ownerhashes.end(), entry, entry + hashlist->length);
  }
  // Each real hash must have its node slot, or later records would be made from the wrong nodes.
  INSIST(ownerhashes.size() == nodes.size() * hashlist->length);

  // From here on the list is in hash order, which the duplicate check, nsec3clean and
  // hashlist_findnext need; the order of the walk survives in ownerhashes.
  hashlist_sort(hashlist, nworkers);
  if (hashlist_hasdup(hashlist))
    fatal("Duplicate hash detected. Pick a different salt.");

  // This comes before pass 3 because the apex's NSEC3 record lists the types at the apex, and
  // NSEC3PARAM has to be among them.
  addnsec3param(s, salt, salt_len, iterations);

  // Pass 2: NSEC3 records that no longer belong go.
  check_result(dns_db_createiterator(s.gdb, DNS_DB_NSEC3ONLY, &dbiter), "dns_db_createiterator()");
  for (result = dns_dbiterator_first(dbiter); result == QEL_R_SUCCESS; result = dns_dbiterator_next(dbiter)) {
    check_result(current(dbiter, &node, name), "dns_dbiterator_current()");
    nsec3clean(s, name, node, hashalg, iterations, salt, salt_len, hashlist);
    dns_db_detachnode(s.gdb, &node);
  }
  if (result != QEL_R_NOMORE)
    check_result(result, "dns_dbiterator_next()");
  dns_dbiterator_destroy(&dbiter);

  // Pass 3: one NSEC3 record per name of pass 1, made on the workers, with
  // its owner's name.
  std::vector<nsec3record> records(nodes.size());
  // The three vectors have their full size before the workers start, so each worker fills slot i
  // and nothing is moved under the others.
  std::vector<dns_name_t> owners(records.size());
  std::vector<const dns_name_t *> ownerp(records.size());
  parallel_for(nodes.size(), nworkers, [&](std::size_t i) {
    makensec3(s, nodes[i], &ownerhashes[i * hashlist->length], iterations, salt, salt_len, hashlist, &records[i]);
    dns_name_init(&owners[i], nullptr);
    // The owner name points into records[i].wire, so the records must not be changed or moved
    // while `owners` is in use.
    qel_region_t o = {records[i].wire.data(), (unsigned int)records[i].ownerlen};
    dns_name_fromregion(&owners[i], &o);
    ownerp[i] = &owners[i];
  });
  // Their owners' nodes are made together: node by node, the tree's inserts
  // would be most of the chain's time on this thread. The records are added
  // here: on several threads at once their adds would wait on each other.
  std::vector<dns_dbnode_t *> nsec3nodes(records.size());
  check_result(dns_db_findnsec3nodes(s.gdb, ownerp.data(), (unsigned int)ownerp.size(), nsec3nodes.data()),
               "addnsec3: dns_db_findnode()");
  // Adds the records one by one and releases both references for each index: the new NSEC3 node
  // and the zone node taken in pass 1. Slots of empty non-terminals hold null and have nothing to
  // release.
  for (std::size_t i = 0; i < records.size(); i++) {
    addnsec3(s, &records[i], nsec3nodes[i], s.zone_soa_min_ttl);
    dns_db_detachnode(s.gdb, &nsec3nodes[i]);
    if (nodes[i] != nullptr)
      dns_db_detachnode(s.gdb, &nodes[i]);
  }
}
