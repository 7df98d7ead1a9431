// The driver database shared by the simple and loadable drivers.
#include "drvdb_p.h"
#include "drvpool_p.h"
#include "drvstore_p.h"

#include <dns/dbiterator.h>
#include <dns/fixedname.h>
#include <dns/rdataclass.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/sdb.h>
#include <qel/assertions.h>
#include <qel/buffer.h>
#include <qel/thread_annotations.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#define DRVDB_MAGIC QEL_MAGIC('D', 'r', 'v', 'D')

namespace {

using rdatabytes = std::vector<unsigned char>;

// A record set as the open transaction leaves it (no records: deleted).
struct rrchange {
  dns_fixedname_t ownerfn;
  dns_name_t *owner = nullptr;
  dns_rdatatype_t type = 0, covers = 0;
  dns_ttl_t ttl = 0;
  std::vector<rdatabytes> rdatas;
};

// The one writable version: the driver's handle and every change made
// through it, laid over the driver's answers to reads at this version.
struct writever {
  std::atomic<unsigned int> refs{1};
  void *handle = nullptr;
  std::deque<rrchange> changes;  // never moved: each owner points into its own record
};

struct drvdb {
  dns_db_t common;
  dns_fixedname_t originfn;
  std::atomic<unsigned int> refs{1};
  unsigned int flags = 0;
  const drvbackend *backend = nullptr;
  void *ctx = nullptr;
  std::string zonetext;
  qel::mutex wlock;  // opening and closing the writable version
  std::atomic<writever *> open{nullptr};
};

// A loadable driver makes a database for every query (find zone), so they
// are kept for reuse rather than taken from the memory context each time.
using dbpool = drvpool<drvdb, 8>;

int theversion;  // the one read-only version

drvdb *self(dns_db_t *db) { return reinterpret_cast<drvdb *>(db); }

std::string nametext(const dns_name_t *name) {
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(name, buf, sizeof(buf));
  return buf;
}

// The text a driver gets for a name: relative to the zone with
// DNS_SDBFLAG_RELATIVEOWNER ("@" for the apex), else absolute without the
// dot. Written into buf (DNS_NAME_FORMATSIZE bytes): a lookup makes no string.
const char *lookuptext(drvdb *d, const dns_name_t *name, char *buf) {
  const dns_name_t *origin = &d->common.origin;
  if ((d->flags & DNS_SDBFLAG_RELATIVEOWNER) != 0 && dns_name_equal(name, origin)) return "@";
  if ((d->flags & DNS_SDBFLAG_RELATIVEOWNER) != 0) {
    unsigned int n = dns_name_countlabels(name) - dns_name_countlabels(origin);
    dns_name_t prefix;
    dns_name_init(&prefix, nullptr);
    dns_name_getlabelsequence(name, 0, n, &prefix);
    qel_buffer_t b;
    qel_buffer_init(&b, buf, DNS_NAME_FORMATSIZE - 1);
    if (dns_name_totext(&prefix, true, &b) == QEL_R_SUCCESS) {
      buf[b.used] = '\0';
      return buf;
    }
  }
  dns_name_format(name, buf, DNS_NAME_FORMATSIZE);
  return buf;
}

qel_result_t addrdata(drvlookup *l, const dns_name_t *owner, dns_rdata_t *rd, dns_ttl_t ttl);

// Lays the transaction's record sets of name over what the driver put.
// Success with *exists true when name has records of the transaction's.
qel_result_t overlay(drvlookup *l, const writever *wv, const dns_name_t *name, bool *exists) {
  for (const rrchange &c : wv->changes) {
    if (!dns_name_equal(c.owner, name)) continue;
    drvstore_remove(l->store, name, c.type, c.covers);
    qel_result_t r = QEL_R_SUCCESS;
    for (const rdatabytes &b : c.rdatas) {
      if (r != QEL_R_SUCCESS) break;
      qel_region_t region{const_cast<unsigned char *>(b.data()), (unsigned int)b.size()};
      dns_rdata_t rd = DNS_RDATA_INIT;
      dns_rdata_fromregion(&rd, l->rdclass, c.type, &region);
      r = addrdata(l, name, &rd, c.ttl);
    }
    if (r != QEL_R_SUCCESS) return r;
    if (!c.rdatas.empty()) *exists = true;
  }
  return QEL_R_SUCCESS;
}

// A store, open for what the driver puts about owner.
qel_result_t begin(drvdb *d, const dns_name_t *owner, drvlookup *l) {
  l->store = drvstore_get(d->common.rdclass);
  if (l->store == nullptr) return QEL_R_NOMEMORY;
  l->mctx = d->common.mctx;
  l->origin = &d->common.origin;
  l->owner = owner;
  l->rdclass = d->common.rdclass;
  l->flags = d->flags;
  return QEL_R_SUCCESS;
}

// A sealed store in which name exists without data.
qel_result_t emptyname(drvdb *d, const dns_name_t *name, drvstore **storep) {
  drvstore *s = drvstore_get(d->common.rdclass);
  if (s == nullptr) return QEL_R_NOMEMORY;
  qel_result_t r = drvstore_addname(s, name);
  if (r == QEL_R_SUCCESS) r = drvstore_seal(s);
  if (r != QEL_R_SUCCESS) {
    drvstore_detach(&s);
    return r;
  }
  *storep = s;
  return QEL_R_SUCCESS;
}

// Asks the driver about name; the answer lands in *storep, sealed, name its
// first (and only) owner. Results: success (the name exists),
// DNS_R_NXDOMAIN, or a failure.
qel_result_t dolookup(drvdb *d, const dns_name_t *name, dns_clientinfomethods_t *methods,
                      dns_clientinfo_t *clientinfo, const writever *wv, drvstore **storep) {
  drvlookup l;
  qel_result_t r = begin(d, name, &l);
  if (r == QEL_R_SUCCESS) r = drvstore_addname(l.store, name);
  if (r != QEL_R_SUCCESS) {
    if (l.store != nullptr) drvstore_detach(&l.store);
    return r;
  }
  char text[DNS_NAME_FORMATSIZE];
  qel_result_t lr = d->backend->lookup(d->ctx, d->zonetext.c_str(), lookuptext(d, name, text), name, &l, methods,
                                       clientinfo);
  bool apex = dns_name_equal(name, &d->common.origin);
  if (apex && d->backend->authority != nullptr && (lr == QEL_R_SUCCESS || lr == QEL_R_NOTFOUND)) {
    l.owner = &d->common.origin;
    qel_result_t ar = d->backend->authority(d->ctx, d->zonetext.c_str(), &l);
    if (ar != QEL_R_SUCCESS && ar != QEL_R_NOTFOUND)
      lr = ar;
    else if (ar == QEL_R_SUCCESS)
      lr = QEL_R_SUCCESS;  // the apex exists when it has authority data
  }
  if (wv != nullptr && (lr == QEL_R_SUCCESS || lr == QEL_R_NOTFOUND) && l.err == QEL_R_SUCCESS) {
    bool exists = false;
    qel_result_t r2 = overlay(&l, wv, name, &exists);
    if (r2 != QEL_R_SUCCESS)
      lr = r2;
    else if (exists)
      lr = QEL_R_SUCCESS;
  }
  if (lr == QEL_R_SUCCESS && l.err == QEL_R_SUCCESS) l.err = drvstore_seal(l.store);
  if (l.err != QEL_R_SUCCESS || lr != QEL_R_SUCCESS) {
    drvstore_detach(&l.store);
    if (l.err != QEL_R_SUCCESS) return l.err;  // bad text from the driver fails the lookup
    if (lr == QEL_R_NOTFOUND) return DNS_R_NXDOMAIN;
    return QEL_R_FAILURE;  // never a result the query engine would read as data
  }
  *storep = l.store;
  return QEL_R_SUCCESS;
}

// ---- the method table ----

void m_attach(dns_db_t *source, dns_db_t **targetp) {
  self(source)->refs.fetch_add(1);
  *targetp = source;
}

void m_detach(dns_db_t **dbp) {
  drvdb *d = self(*dbp);
  *dbp = nullptr;
  if (d->refs.fetch_sub(1) != 1) return;
  if (d->backend->destroy != nullptr) d->backend->destroy(d->ctx);
  d->common.magic = 0;
  qel_mem_detach(&d->common.mctx);
  if (!dbpool::give(d)) delete d;
}

qel_result_t m_notimpl_load(dns_db_t *, dns_rdatacallbacks_t *) { return QEL_R_NOTIMPLEMENTED; }
void m_currentversion(dns_db_t *, dns_dbversion_t **versionp) { *versionp = &theversion; }
// The open writable version when version is it, else null (the read-only one).
writever *writable(drvdb *d, dns_dbversion_t *version) {
  writever *wv = d->open.load();
  return wv != nullptr && version == reinterpret_cast<dns_dbversion_t *>(wv) ? wv : nullptr;
}

// One writable version at a time: the zone runs one update at a time.
qel_result_t m_newversion(dns_db_t *db, dns_dbversion_t **versionp) {
  drvdb *d = self(db);
  if (d->backend->newversion == nullptr) return QEL_R_NOTIMPLEMENTED;
  qel::lock_guard g(d->wlock);
  if (d->open.load() != nullptr) return QEL_R_LOCKBUSY;
  auto *wv = new (std::nothrow) writever;
  if (wv == nullptr) return QEL_R_NOMEMORY;
  qel_result_t r = d->backend->newversion(d->ctx, d->zonetext.c_str(), &wv->handle);
  if (r != QEL_R_SUCCESS) {
    delete wv;
    return r == QEL_R_NOTIMPLEMENTED || r == QEL_R_NOMEMORY ? r : QEL_R_FAILURE;
  }
  d->open.store(wv);
  *versionp = reinterpret_cast<dns_dbversion_t *>(wv);
  return QEL_R_SUCCESS;
}

void m_attachversion(dns_db_t *db, dns_dbversion_t *source, dns_dbversion_t **targetp) {
  writever *wv = writable(self(db), source);
  if (wv != nullptr) wv->refs.fetch_add(1);
  *targetp = source;
}

// The last close of the writable version commits or rolls back in the driver.
void m_closeversion(dns_db_t *db, dns_dbversion_t **versionp, bool commit) {
  drvdb *d = self(db);
  writever *wv = writable(d, *versionp);
  *versionp = nullptr;
  if (wv == nullptr || wv->refs.fetch_sub(1) != 1) return;
  qel::lock_guard g(d->wlock);
  d->backend->closeversion(d->ctx, d->zonetext.c_str(), commit, &wv->handle);
  d->open.store(nullptr);
  delete wv;
}

qel_result_t makenode(drvdb *d, const dns_name_t *name, dns_clientinfomethods_t *methods,
                      dns_clientinfo_t *clientinfo, bool create, dns_dbnode_t **nodep) {
  if (!dns_name_issubdomain(name, &d->common.origin)) return QEL_R_NOTFOUND;
  drvstore *s = nullptr;
  qel_result_t r = dolookup(d, name, methods, clientinfo, nullptr, &s);
  if (r == DNS_R_NXDOMAIN && !create) return QEL_R_NOTFOUND;
  if (r == DNS_R_NXDOMAIN) r = emptyname(d, name, &s);
  if (r != QEL_R_SUCCESS) return r;
  *nodep = drvstore_node(s, 0);
  drvstore_detach(&s);
  return QEL_R_SUCCESS;
}

qel_result_t m_findnode(dns_db_t *db, const dns_name_t *name, bool create, dns_clientinfomethods_t *methods,
                        dns_clientinfo_t *clientinfo, dns_dbnode_t **nodep) {
  return makenode(self(db), name, methods, clientinfo, create, nodep);
}

qel_result_t m_findnsec3node(dns_db_t *, const dns_name_t *, bool, dns_dbnode_t **) { return QEL_R_NOTFOUND; }

qel_result_t m_find(dns_db_t *db, const dns_name_t *name, dns_dbversion_t *version, dns_rdatatype_t type,
                    unsigned int options, std::uint32_t now, dns_dbnode_t **nodep, dns_name_t *foundname,
                    dns_clientinfomethods_t *methods, dns_clientinfo_t *clientinfo, dns_rdataset_t *rdataset,
                    dns_rdataset_t *sigrdataset) {
  drvdb *d = self(db);
  if (!dns_name_issubdomain(name, &d->common.origin)) return DNS_R_NXDOMAIN;
  drvstore *s = nullptr;
  qel_result_t r = dolookup(d, name, methods, clientinfo, writable(d, version), &s);
  if (foundname != nullptr && (r == QEL_R_SUCCESS || r == DNS_R_NXDOMAIN)) (void)dns_name_copy(name, foundname, nullptr);
  if (r != QEL_R_SUCCESS) return r;
  // The store holds this one name, so only its own data answers (no names
  // above it, no glue).
  qel_result_t fr = drvstore_find(s, 0, dns_name_equal(name, &d->common.origin), type, rdataset, sigrdataset);
  if (nodep != nullptr) *nodep = drvstore_node(s, 0);
  drvstore_detach(&s);
  return fr;
}

qel_result_t m_findzonecut(dns_db_t *, const dns_name_t *, unsigned int, std::uint32_t, dns_dbnode_t **,
                           dns_name_t *, dns_rdataset_t *, dns_rdataset_t *) {
  return QEL_R_NOTIMPLEMENTED;
}

void m_attachnode(dns_db_t *, dns_dbnode_t *source, dns_dbnode_t **targetp) {
  drvstore_attachnode(source, targetp);
}

void m_detachnode(dns_db_t *, dns_dbnode_t **targetp) { drvstore_detachnode(targetp); }

// The name of a node, pointing into its store.
void nodename(dns_dbnode_t *node, dns_name_t *name) {
  dns_name_init(name, nullptr);
  drvstore_name(drvstore_nodestore(node), drvstore_nodeowner(node), name);
}

qel_result_t m_nodefullname(dns_db_t *, dns_dbnode_t *node, dns_name_t *name) {
  dns_name_t n;
  nodename(node, &n);
  return dns_name_copy(&n, name, nullptr);
}

// A listing of the whole zone, taken once through the driver's all-nodes
// method into a private store and walked in canonical order; its nodes
// answer from that store.
struct drviter {
  dns_dbiterator_t common;
  drvstore *store = nullptr;
  unsigned int pos = 0;  // the store's count: no current name
};

drviter *iterof(dns_dbiterator_t *it) { return reinterpret_cast<drviter *>(it); }

void it_destroy(dns_dbiterator_t **itp) {
  drviter *it = iterof(*itp);
  *itp = nullptr;
  drvstore_detach(&it->store);
  dns_db_t *db = it->common.db;
  qel_mem_t *mctx = db->mctx;
  qel_mem_delete(mctx, it);
  dns_db_detach(&db);
}

// Moves to the nearest name with data from pos on (or back), the result of
// landing there.
qel_result_t it_land(drviter *it, unsigned int pos, bool forward) {
  unsigned int n = drvstore_count(it->store);
  while (pos < n && !drvstore_hasdata(it->store, pos)) pos = forward ? pos + 1 : pos - 1;  // past 0 wraps to n
  it->pos = pos < n ? pos : n;
  return it->pos < n ? QEL_R_SUCCESS : QEL_R_NOMORE;
}
qel_result_t it_first(dns_dbiterator_t *it) { return it_land(iterof(it), 0, true); }
qel_result_t it_last(dns_dbiterator_t *vit) {
  drviter *it = iterof(vit);
  return it_land(it, drvstore_count(it->store) - 1, false);
}
qel_result_t it_seek(dns_dbiterator_t *vit, const dns_name_t *name) {
  drviter *it = iterof(vit);
  if (it_land(it, drvstore_lowerbound(it->store, name), true) != QEL_R_SUCCESS) return QEL_R_NOTFOUND;
  dns_name_t here;
  dns_name_init(&here, nullptr);
  drvstore_name(it->store, it->pos, &here);
  return dns_name_equal(&here, name) ? QEL_R_SUCCESS : QEL_R_NOTFOUND;
}
qel_result_t it_prev(dns_dbiterator_t *vit) {
  drviter *it = iterof(vit);
  REQUIRE(it->pos < drvstore_count(it->store));
  return it_land(it, it->pos - 1, false);
}
qel_result_t it_next(dns_dbiterator_t *vit) {
  drviter *it = iterof(vit);
  REQUIRE(it->pos < drvstore_count(it->store));
  return it_land(it, it->pos + 1, true);
}
qel_result_t it_pause(dns_dbiterator_t *) { return QEL_R_SUCCESS; }
qel_result_t it_origin(dns_dbiterator_t *, dns_name_t *name) { return dns_name_copy(dns_rootname, name, nullptr); }
qel_result_t it_current(dns_dbiterator_t *vit, dns_dbnode_t **nodep, dns_name_t *name) {
  drviter *it = iterof(vit);
  if (it->pos >= drvstore_count(it->store)) return QEL_R_NOMORE;
  if (name != nullptr) {
    dns_name_t here;
    dns_name_init(&here, nullptr);
    drvstore_name(it->store, it->pos, &here);
    qel_result_t r = dns_name_copy(&here, name, nullptr);
    if (r != QEL_R_SUCCESS) return r;
  }
  if (nodep != nullptr) *nodep = drvstore_node(it->store, it->pos);
  return QEL_R_SUCCESS;
}

const dns_dbiteratormethods_t itermethods = {it_destroy, it_first, it_last,  it_seek,  it_prev,
                                             it_next,    it_current, it_pause, it_origin};

// The zone as the driver lists it, in a store of its own.
qel_result_t snapshot(drvdb *d, bool list, drvstore **storep) {
  drvlookup l;
  qel_result_t r = begin(d, &d->common.origin, &l);
  if (r != QEL_R_SUCCESS) return r;
  if (list) {
    r = d->backend->allnodes(d->ctx, d->zonetext.c_str(), &l);
    if (l.err != QEL_R_SUCCESS) r = l.err;  // a bad or foreign record fails the whole listing
  }
  if (r == QEL_R_SUCCESS) r = drvstore_seal(l.store);
  if (r != QEL_R_SUCCESS) {
    drvstore_detach(&l.store);
    return r;
  }
  *storep = l.store;
  return QEL_R_SUCCESS;
}

qel_result_t m_createiterator(dns_db_t *db, unsigned int options, dns_dbiterator_t **iteratorp) {
  drvdb *d = self(db);
  if (d->backend->allnodes == nullptr) return QEL_R_NOTIMPLEMENTED;  // a driver kind that never lists
  // The driver keeps no NSEC3 tree.
  drvstore *s = nullptr;
  qel_result_t r = snapshot(d, (options & DNS_DB_NSEC3ONLY) == 0, &s);
  if (r != QEL_R_SUCCESS) return r;
  drviter *it = qel_mem_new<drviter>(db->mctx);
  if (it == nullptr) {
    drvstore_detach(&s);
    return QEL_R_NOMEMORY;
  }
  it->store = s;
  it->pos = drvstore_count(s);
  it->common.magic = DNS_DBITERATOR_MAGIC;
  it->common.methods = &itermethods;
  it->common.db = nullptr;
  dns_db_attach(db, &it->common.db);
  it->common.relative_names = false;
  it->common.cleaning = false;
  *iteratorp = &it->common;
  return QEL_R_SUCCESS;
}

// A node's answer: the store it was made from, or at the open version a
// fresh lookup with the transaction laid over. Success with *storep attached
// and *ownerp its name, QEL_R_NOTFOUND (no data), or a failure.
qel_result_t nodeanswer(drvdb *d, dns_dbnode_t *node, dns_dbversion_t *version, drvstore **storep,
                        unsigned int *ownerp) {
  writever *wv = writable(d, version);
  if (wv == nullptr) {
    drvstore *s = drvstore_nodestore(node);
    unsigned int owner = drvstore_nodeowner(node);
    if (!drvstore_hasdata(s, owner)) return QEL_R_NOTFOUND;
    drvstore_attach(s, storep);
    *ownerp = owner;
    return QEL_R_SUCCESS;
  }
  dns_name_t name;
  nodename(node, &name);
  qel_result_t r = dolookup(d, &name, nullptr, nullptr, wv, storep);
  if (r == DNS_R_NXDOMAIN) return QEL_R_NOTFOUND;
  if (r != QEL_R_SUCCESS) return r;
  *ownerp = 0;
  if (!drvstore_hasdata(*storep, 0)) {
    drvstore_detach(storep);
    return QEL_R_NOTFOUND;
  }
  return QEL_R_SUCCESS;
}

qel_result_t m_findrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version, dns_rdatatype_t type,
                            dns_rdatatype_t covers, std::uint32_t, dns_rdataset_t *rdataset,
                            dns_rdataset_t *sigrdataset) {
  drvstore *s = nullptr;
  unsigned int owner = 0;
  qel_result_t r = nodeanswer(self(db), node, version, &s, &owner);
  if (r != QEL_R_SUCCESS) return r;
  r = drvstore_findset(s, owner, type, covers, rdataset, sigrdataset);
  drvstore_detach(&s);
  return r;
}

qel_result_t m_allrdatasets(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version, std::uint32_t,
                            dns_rdatasetiter_t **iteratorp) {
  drvstore *s = nullptr;
  unsigned int owner = 0;
  qel_result_t r = nodeanswer(self(db), node, version, &s, &owner);
  if (r != QEL_R_SUCCESS) return r;
  r = drvstore_allsets(s, owner, db, node, version, iteratorp);
  drvstore_detach(&s);
  return r;
}

// The records of a set at the open version, and its TTL.
qel_result_t present(drvdb *d, dns_dbnode_t *node, writever *wv, dns_rdatatype_t type, dns_rdatatype_t covers,
                     std::vector<rdatabytes> *out, dns_ttl_t *ttl) {
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  qel_result_t r =
      m_findrdataset(&d->common, node, reinterpret_cast<dns_dbversion_t *>(wv), type, covers, 0, &set, nullptr);
  if (r == QEL_R_NOTFOUND) return QEL_R_SUCCESS;
  if (r != QEL_R_SUCCESS) return r;
  *ttl = set.ttl;
  for (r = dns_rdataset_first(&set); r == QEL_R_SUCCESS; r = dns_rdataset_next(&set)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(&set, &rd);
    out->emplace_back(rd.data, rd.data + rd.length);
  }
  dns_rdataset_disassociate(&set);
  return r == QEL_R_NOMORE ? QEL_R_SUCCESS : r;
}

dns_rdata_t torecord(drvdb *d, dns_rdatatype_t type, const rdatabytes &b) {
  qel_region_t region{const_cast<unsigned char *>(b.data()), (unsigned int)b.size()};
  dns_rdata_t rd = DNS_RDATA_INIT;
  dns_rdata_fromregion(&rd, d->common.rdclass, type, &region);
  return rd;
}

// Where in `set` a record equal to b is, or set.end().
std::vector<rdatabytes>::iterator findrecord(drvdb *d, dns_rdatatype_t type, std::vector<rdatabytes> &set,
                                             const rdatabytes &b) {
  dns_rdata_t want = torecord(d, type, b);
  return std::find_if(set.begin(), set.end(), [&](const rdatabytes &x) {
    dns_rdata_t rd = torecord(d, type, x);
    return dns_rdata_compare(&rd, &want) == 0;
  });
}

// One master-file line with absolute names: "owner.\tTTL\tclass\ttype\trdata".
qel_result_t recordtext(drvdb *d, const dns_name_t *owner, dns_rdatatype_t type, dns_ttl_t ttl, const rdatabytes &b,
                        std::string *out) {
  dns_rdata_t rd = torecord(d, type, b);
  std::vector<char> buf(65535 * 4);
  qel_buffer_t tb;
  qel_buffer_init(&tb, buf.data(), (unsigned int)buf.size());
  qel_result_t r = dns_rdata_totext(&rd, nullptr, &tb);
  if (r != QEL_R_SUCCESS) return r;
  char cls[32], typ[64];
  dns_rdataclass_format(d->common.rdclass, cls, sizeof(cls));
  dns_rdatatype_format(type, typ, sizeof(typ));
  std::string o = nametext(owner);
  if (o != ".") o += ".";
  *out = o + "\t" + std::to_string(ttl) + "\t" + cls + "\t" + typ + "\t" + std::string(buf.data(), tb.used);
  return QEL_R_SUCCESS;
}

// The driver's own result reaches the caller only as "not implemented";
// anything else it says is a failure.
qel_result_t writeresult(qel_result_t r) {
  return r == QEL_R_SUCCESS || r == QEL_R_NOTIMPLEMENTED ? r : QEL_R_FAILURE;
}

void remember(writever *wv, const dns_name_t *owner, dns_rdatatype_t type, dns_rdatatype_t covers, dns_ttl_t ttl,
              std::vector<rdatabytes> rdatas) {
  auto it = std::find_if(wv->changes.begin(), wv->changes.end(), [&](const rrchange &c) {
    return c.type == type && c.covers == covers && dns_name_equal(c.owner, owner);
  });
  if (it == wv->changes.end()) {
    it = wv->changes.emplace(wv->changes.end());
    it->owner = dns_fixedname_initname(&it->ownerfn);
    (void)dns_name_copy(owner, it->owner, nullptr);
    it->type = type;
    it->covers = covers;
  }
  it->ttl = ttl;
  it->rdatas = std::move(rdatas);
}

// A changed set, for callers that ask for it back.
void giveback(drvdb *d, dns_dbnode_t *node, writever *wv, dns_rdatatype_t type, dns_rdatatype_t covers,
              dns_rdataset_t *out) {
  if (out == nullptr) return;
  (void)m_findrdataset(&d->common, node, reinterpret_cast<dns_dbversion_t *>(wv), type, covers, 0, out, nullptr);
}

// Adds (or subtracts) the records of rdataset that change the set, one
// driver call each, and remembers the set the transaction then holds.
qel_result_t change_records(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version, dns_rdataset_t *rdataset,
                            bool adding, dns_rdataset_t *out) {
  drvdb *d = self(db);
  writever *wv = writable(d, version);
  if (wv == nullptr) return QEL_R_NOTIMPLEMENTED;
  dns_name_t name;
  nodename(node, &name);
  std::vector<rdatabytes> have;
  dns_ttl_t ttl = 0;
  qel_result_t r = present(d, node, wv, rdataset->type, rdataset->covers, &have, &ttl);
  if (r != QEL_R_SUCCESS) return r;
  if (adding) ttl = rdataset->ttl;  // a merge takes the new TTL
  auto send = adding ? d->backend->addrdataset : d->backend->subrdataset;
  std::string owner = nametext(&name), text;
  bool changed = false;
  for (r = dns_rdataset_first(rdataset); r == QEL_R_SUCCESS; r = dns_rdataset_next(rdataset)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(rdataset, &rd);
    rdatabytes b(rd.data, rd.data + rd.length);
    auto it = findrecord(d, rdataset->type, have, b);
    if ((it == have.end()) != adding) continue;  // already there, or not there to take away
    r = recordtext(d, &name, rdataset->type, ttl, b, &text);
    if (r == QEL_R_SUCCESS) r = writeresult(send(d->ctx, owner.c_str(), text.c_str(), wv->handle));
    if (r != QEL_R_SUCCESS) return r;
    if (adding)
      have.push_back(std::move(b));
    else
      have.erase(it);
    changed = true;
  }
  if (r != QEL_R_NOMORE) return r;
  if (!changed) return DNS_R_UNCHANGED;
  bool empty = have.empty();
  remember(wv, &name, rdataset->type, rdataset->covers, ttl, std::move(have));
  if (empty) return DNS_R_NXRRSET;
  giveback(d, node, wv, rdataset->type, rdataset->covers, out);
  return QEL_R_SUCCESS;
}

qel_result_t m_addrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version, std::uint32_t,
                           dns_rdataset_t *rdataset, unsigned int, dns_rdataset_t *addedrdataset) {
  return change_records(db, node, version, rdataset, true, addedrdataset);
}

qel_result_t m_subtractrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                dns_rdataset_t *rdataset, unsigned int, dns_rdataset_t *newrdataset) {
  return change_records(db, node, version, rdataset, false, newrdataset);
}

qel_result_t m_deleterdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version, dns_rdatatype_t type,
                              dns_rdatatype_t covers) {
  drvdb *d = self(db);
  writever *wv = writable(d, version);
  if (wv == nullptr) return QEL_R_NOTIMPLEMENTED;
  dns_name_t name;
  nodename(node, &name);
  std::vector<rdatabytes> have;
  dns_ttl_t ttl = 0;
  qel_result_t r = present(d, node, wv, type, covers, &have, &ttl);
  if (r != QEL_R_SUCCESS) return r;
  if (have.empty()) return DNS_R_UNCHANGED;
  char typ[64];
  dns_rdatatype_format(type, typ, sizeof(typ));
  r = writeresult(d->backend->delrdataset(d->ctx, nametext(&name).c_str(), typ, wv->handle));
  if (r != QEL_R_SUCCESS) return r;
  remember(wv, &name, type, covers, ttl, {});
  return QEL_R_SUCCESS;
}
bool m_issecure(dns_db_t *) { return false; }
unsigned int m_nodecount(dns_db_t *) { return 0; }
qel_result_t m_getoriginnode(dns_db_t *db, dns_dbnode_t **nodep) {
  return makenode(self(db), &self(db)->common.origin, nullptr, nullptr, true, nodep);
}
qel_result_t m_getnsec3parameters(dns_db_t *, dns_dbversion_t *, std::uint8_t *, std::uint8_t *, std::uint16_t *,
                                  unsigned char *, std::size_t *) {
  return QEL_R_NOTFOUND;
}
dns_stats_t *m_getrrsetstats(dns_db_t *) { return nullptr; }

const dns_dbmethods_t drvmethods = {
    m_attach,        m_detach,          m_notimpl_load,      m_notimpl_load,     m_currentversion,
    m_newversion,    m_attachversion,   m_closeversion,      m_findnode,         m_findnsec3node,
    m_find,          m_findzonecut,     m_attachnode,        m_detachnode,       m_nodefullname,
    m_createiterator, m_findrdataset,   m_allrdatasets,      m_addrdataset,      m_subtractrdataset,
    m_deleterdataset, m_issecure,       m_nodecount,         m_getoriginnode,    m_getnsec3parameters,
    m_getrrsetstats,  nullptr,
};

qel_result_t addrdata(drvlookup *l, const dns_name_t *owner, dns_rdata_t *rd, dns_ttl_t ttl) {
  return drvstore_add(l->store, owner, rd, ttl);
}

qel_result_t fail(drvlookup *l, qel_result_t r) {
  if (l->err == QEL_R_SUCCESS) l->err = r;
  return r;
}

}  // namespace

qel_result_t drv_put(drvlookup *l, const dns_name_t *owner, const char *type, dns_ttl_t ttl, const char *data) {
  REQUIRE(l != nullptr && type != nullptr && data != nullptr);
  if (l->err != QEL_R_SUCCESS) return l->err;
  // A listing carries nothing from outside the zone.
  if (!dns_name_issubdomain(owner, l->origin)) return fail(l, DNS_R_NOTZONE);
  std::string t(type);
  qel_textregion_t tr{t.data(), (unsigned int)t.size()};
  dns_rdatatype_t rtype;
  qel_result_t r = dns_rdatatype_fromtext(&rtype, &tr);
  if (r != QEL_R_SUCCESS) return fail(l, r);
  // The record is copied into the lookup's store, so one buffer per
  // thread serves every put (a lookup's puts run on its thread).
  thread_local std::vector<unsigned char> buf(65535);
  qel_buffer_t b;
  qel_buffer_init(&b, buf.data(), (unsigned int)buf.size());
  dns_rdata_t rd = DNS_RDATA_INIT;
  const dns_name_t *base = (l->flags & DNS_SDBFLAG_RELATIVERDATA) != 0 ? l->origin : dns_rootname;
  r = dns_rdata_fromstring(&rd, l->rdclass, rtype, data, base, 0, l->mctx, &b);
  if (r != QEL_R_SUCCESS) return fail(l, r);
  r = addrdata(l, owner, &rd, ttl);
  return r == QEL_R_SUCCESS ? r : fail(l, r);
}

qel_result_t drv_putrdata(drvlookup *l, const dns_name_t *owner, dns_rdatatype_t type, dns_ttl_t ttl,
                          const unsigned char *rdata, unsigned int rdlen) {
  REQUIRE(l != nullptr);
  if (l->err != QEL_R_SUCCESS) return l->err;
  qel_region_t region{const_cast<unsigned char *>(rdata), rdlen};
  qel_result_t r = dns_rdata_validate(l->rdclass, type, &region);
  if (r != QEL_R_SUCCESS) return fail(l, r);
  dns_rdata_t rd = DNS_RDATA_INIT;
  dns_rdata_fromregion(&rd, l->rdclass, type, &region);
  r = addrdata(l, owner, &rd, ttl);
  return r == QEL_R_SUCCESS ? r : fail(l, r);
}

qel_result_t drv_putsoa(drvlookup *l, const char *mname, const char *rname, std::uint32_t serial) {
  char text[2 * DNS_NAME_FORMATSIZE + 64];
  std::snprintf(text, sizeof(text), "%s %s %u 28800 7200 604800 86400", mname, rname, serial);
  return drv_put(l, l->origin, "SOA", 86400, text);
}

qel_result_t drv_ownername(drvlookup *l, const char *text, dns_name_t *name) {
  if ((l->flags & DNS_SDBFLAG_RELATIVEOWNER) != 0) {
    if (std::strcmp(text, "@") == 0) return dns_name_copy(l->origin, name, nullptr);
    return dns_name_fromstring2(name, text, l->origin, 0, nullptr);
  }
  return dns_name_fromstring2(name, text, dns_rootname, 0, nullptr);
}

qel_result_t drv_putnamed(drvlookup *l, const char *name, const char *type, dns_ttl_t ttl, const char *data) {
  dns_fixedname_t fn;
  dns_name_t *owner = dns_fixedname_initname(&fn);
  qel_result_t r = drv_ownername(l, name, owner);
  if (r != QEL_R_SUCCESS) return r;
  return drv_put(l, owner, type, ttl, data);
}

qel_result_t drv_putnamedrdata(drvlookup *l, const char *name, dns_rdatatype_t type, dns_ttl_t ttl,
                               const unsigned char *rdata, unsigned int rdlen) {
  dns_fixedname_t fn;
  dns_name_t *owner = dns_fixedname_initname(&fn);
  qel_result_t r = drv_ownername(l, name, owner);
  if (r != QEL_R_SUCCESS) return r;
  return drv_putrdata(l, owner, type, ttl, rdata, rdlen);
}

qel_result_t drvdb_create(qel_mem_t *mctx, const dns_name_t *origin, dns_rdataclass_t rdclass, unsigned int flags,
                          const drvbackend *backend, void *ctx, dns_db_t **dbp) {
  REQUIRE(dbp != nullptr && *dbp == nullptr);
  drvdb *d = dbpool::take();
  if (d == nullptr) d = new (std::nothrow) drvdb;
  if (d == nullptr) return QEL_R_NOMEMORY;
  char zone[DNS_NAME_FORMATSIZE];
  dns_name_format(origin, zone, sizeof(zone));
  dns_name_t *o = dns_fixedname_initname(&d->originfn);
  qel_result_t r = dns_name_copy(origin, o, nullptr);
  try {
    if (r == QEL_R_SUCCESS) d->zonetext.assign(zone);  // in the capacity of a reused database
  } catch (const std::bad_alloc &) {
    r = QEL_R_NOMEMORY;
  }
  if (r != QEL_R_SUCCESS) {
    delete d;
    return r;
  }
  d->refs.store(1);
  d->open.store(nullptr);
  d->common.magic = DNS_DB_MAGIC;
  d->common.impmagic = DRVDB_MAGIC;
  d->common.methods = &drvmethods;
  d->common.type = dns_dbtype_zone;
  d->common.rdclass = rdclass;
  dns_name_init(&d->common.origin, nullptr);
  dns_name_clone(o, &d->common.origin);
  d->common.mctx = nullptr;
  qel_mem_attach(mctx, &d->common.mctx);
  d->flags = flags;
  d->backend = backend;
  d->ctx = ctx;
  *dbp = &d->common;
  return QEL_R_SUCCESS;
}

bool drvdb_is(dns_db_t *db) { return db != nullptr && db->impmagic == DRVDB_MAGIC; }
