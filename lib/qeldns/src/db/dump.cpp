// Database dumps over the record writers of the master-file layer.
#include <dns/dbiterator.h>
#include <dns/fixedname.h>
#include <dns/masterdumpdb.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/result.h>
#include <qel/assertions.h>
#include <qel/event.h>

#include "jfile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Sets of a node in dump order: SOA first, then by type, each RRSIG after the set it covers.
struct ordered {
  // Main sort key: the type, or the covered type for signatures and for entries of type 0. The SOA
  // set gets 0, which puts it ahead of the other types.
  dns_rdatatype_t key1;
  // Order within one key1: 0 for the set itself, 1 for its signature, 2 for an entry of type 0.
  // For type A (1), that gives (1,0), (1,1) and (1,2).
  int key2;
  // Owned by the entry and disassociated by release().
  dns_rdataset_t set;
};

// Appends the set (bound by the caller, now the entry's) with its keys.
void addordered(std::vector<ordered> &out, const dns_rdataset_t &s) {
  ordered &o = out.emplace_back();
  o.set = s;
  dns_rdatatype_t base = s.type == 46 ? s.covers : (s.type == 0 ? s.covers : s.type);
  o.key1 = s.type == 6 ? 0 : base;
  o.key2 = s.type == 46 ? 1 : (s.type == 0 ? 2 : 0);
}

void sortordered(std::vector<ordered> &out) {
  std::stable_sort(out.begin(), out.end(), [](const ordered &a, const ordered &b) {
    return a.key1 != b.key1 ? a.key1 < b.key1 : a.key2 < b.key2;
  });
}

// Fills out with the node's sets in dump order. On an error it may be partly filled, so the caller
// releases it in either case.
qel_result_t nodesets(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *ver, std::uint32_t now,
                      std::vector<ordered> &out) {
  dns_rdatasetiter_t *it = nullptr;
  qel_result_t r = dns_db_allrdatasets(db, node, ver, now, &it);
  if (r != QEL_R_SUCCESS) return r;
  for (r = dns_rdatasetiter_first(it); r == QEL_R_SUCCESS; r = dns_rdatasetiter_next(it)) {
    dns_rdataset_t s;
    dns_rdataset_init(&s);
    dns_rdatasetiter_current(it, &s);
    addordered(out, s);
  }
  dns_rdatasetiter_destroy(&it);
  sortordered(out);
  // Reaching the end is how a complete walk stops; any other result is a real error.
  return r == QEL_R_NOMORE ? QEL_R_SUCCESS : r;
}

void release(std::vector<ordered> &sets) {
  for (auto &o : sets)
    if (dns_rdataset_isassociated(&o.set)) dns_rdataset_disassociate(&o.set);
  sets.clear();
}

qel_result_t writeall(std::FILE *f, const void *p, std::size_t n) {
  // fwrite is not bound to set errno, so EIO stands in when it is 0. Zero bytes succeed without
  // touching the file.
  if (n != 0 && std::fwrite(p, 1, n, f) != n) return qel_result_fromerrno(errno != 0 ? errno : EIO);
  return QEL_R_SUCCESS;
}

// Writes one node's sets through the dump state (text) or the raw writer.
struct writer {
  // A whole dump's room; one node's text (a signer writes each node apart)
  // mostly fits in far less, and the room grows when a set needs more.
  static constexpr std::size_t kDumpRoom = 64 * 1024, kNodeRoom = 4 * 1024;
  explicit writer(std::size_t room = kDumpRoom) : buf(room) {}
  // The node and set dumps below rely on this default; only begin() sets another format.
  dns_masterformat_t format = dns_masterformat_text;
  // Must be initialised with dns_master_dumpstate_init before node() or write() is called. It
  // carries what earlier lines established on to later ones.
  dns_master_dumpstate_t st;
  // Scratch space for one set at a time, also used for the raw header. It keeps its grown size for
  // the sets that follow.
  std::vector<unsigned char> buf;
  std::uint32_t now = 0;

  qel_result_t node(dns_db_t *db, dns_dbversion_t *ver, dns_dbnode_t *n, const dns_name_t *name, std::FILE *f) {
    std::vector<ordered> sets;
    qel_result_t r = nodesets(db, n, ver, now, sets);
    if (r == QEL_R_SUCCESS) r = write(sets, name, f);
    release(sets);
    return r;
  }
  // The sets of one owner, in order.
  qel_result_t write(std::vector<ordered> &sets, const dns_name_t *name, std::FILE *f) {
    qel_result_t r = QEL_R_SUCCESS;
    for (std::size_t i = 0; r == QEL_R_SUCCESS && i < sets.size(); ++i) {
      dns_rdataset_t *s = &sets[i].set;
      // Negative entries are left out of raw output; in text they are written like the rest.
      if (format == dns_masterformat_raw && (s->attributes & DNS_RDATASETATTR_NEGATIVE) != 0) continue;
      for (;;) {
        qel_buffer_t b;
        qel_buffer_init(&b, buf.data(), (unsigned int)buf.size());
        // The dump state changes only when the lines fit: retry with more room.
        dns_master_dumpstate_t saved = st;
        r = format == dns_masterformat_raw ? dns_master_rawrdataset(name, s, &b)
                                           : dns_master_dumpstate_rdataset(&st, name, s, &b);
        // Room doubles up to 16 MiB: 8 doublings from 64 KiB, 12 from 4 KiB. A set that needs more
        // fails with QEL_R_NOSPACE.
        if (r == QEL_R_NOSPACE && buf.size() < (16u << 20)) {
          st = saved;
          fixup(saved);
          buf.resize(buf.size() * 2);
          continue;
        }
        // Output reaches the file only once the whole set fits in the buffer, so a retry never
        // writes the same lines twice.
        if (r == QEL_R_SUCCESS) r = writeall(f, buf.data(), qel_buffer_usedlength(&b));
        break;
      }
    }
    return r;
  }
  // The state holds names in fixed storage of its own; a copied state must
  // point into its own storage again.
  void fixup(const dns_master_dumpstate_t &from) {
    // A null pointer stays null, as it means that no such name is set yet.
    if (from.origin != nullptr) st.origin = dns_fixedname_name(&st.origin_fn);
    if (from.last_owner != nullptr) st.last_owner = dns_fixedname_name(&st.last_fn);
  }
};

// Prepares the writer for a whole dump and, for the raw format, writes the file header. It has to
// run before the first node.
qel_result_t begin(writer &w, dns_db_t *db, const dns_master_style_t *style, dns_masterformat_t format,
                   dns_masterrawheader_t *header, std::FILE *f) {
  w.format = format;
  w.now = (std::uint32_t)std::time(nullptr);
  dns_master_dumpstate_init(&w.st, style, dns_db_origin(db));
  // Zero for a zone leaves the TTLs as stored; for a cache the current time is given.
  w.st.now = dns_db_iscache(db) ? w.now : 0;
  if (format != dns_masterformat_raw) return QEL_R_SUCCESS;
  dns_masterrawheader_t h;
  if (header == nullptr) {
    dns_master_initrawheader(&h);
    header = &h;
  }
  // A header passed in by the caller is changed here: its dump time is overwritten.
  header->dumptime = w.now;
  qel_buffer_t b;
  qel_buffer_init(&b, w.buf.data(), (unsigned int)w.buf.size());
  qel_result_t r = dns_master_rawheadertowire(header, &b);
  if (r == QEL_R_SUCCESS) r = writeall(f, w.buf.data(), qel_buffer_usedlength(&b));
  return r;
}

// Writes each node through one writer, so the dump state runs on from node to node. The node
// reference is dropped before the iterator moves on.
qel_result_t dumpall(dns_db_t *db, dns_dbversion_t *ver, const dns_master_style_t *style,
                     dns_masterformat_t format, dns_masterrawheader_t *header, std::FILE *f) {
  dns_dbiterator_t *it = nullptr;
  qel_result_t r = dns_db_createiterator(db, 0, &it);
  if (r != QEL_R_SUCCESS) return r;
  writer w;
  r = begin(w, db, style, format, header, f);
  dns_fixedname_t fn;
  dns_name_t *name = dns_fixedname_initname(&fn);
  if (r == QEL_R_SUCCESS) r = dns_dbiterator_first(it);
  while (r == QEL_R_SUCCESS) {
    dns_dbnode_t *node = nullptr;
    r = dns_dbiterator_current(it, &node, name);
    // Reports a change of origin along with a usable node, so it is not an error.
    if (r == DNS_R_NEWORIGIN) r = QEL_R_SUCCESS;
    if (r != QEL_R_SUCCESS) break;
    (void)dns_dbiterator_pause(it);
    r = w.node(db, ver, node, name, f);
    dns_db_detachnode(db, &node);
    if (r == QEL_R_SUCCESS) r = dns_dbiterator_next(it);
  }
  dns_dbiterator_destroy(&it);
  if (r == QEL_R_NOMORE) r = QEL_R_SUCCESS;
  // Data may still be in the stream's buffer, and a full disk can show up only now.
  if (r == QEL_R_SUCCESS && std::fflush(f) != 0) r = qel_result_fromerrno(errno);
  return r;
}

// The version to dump: the one given, or the current one (released by the caller).
dns_dbversion_t *pickversion(dns_db_t *db, dns_dbversion_t *version, dns_dbversion_t **held) {
  *held = nullptr;
  // A cache is dumped with the version as given, even null. Otherwise *held receives the current
  // version, and the caller must close it if it is not null.
  if (version != nullptr || dns_db_iscache(db)) return version;
  dns_db_currentversion(db, held);
  return *held;
}

}  // namespace

qel_result_t dns_master_dumptostream3(qel_mem_t *, dns_db_t *db, dns_dbversion_t *version,
                                      const dns_master_style_t *style, dns_masterformat_t format,
                                      dns_masterrawheader_t *header, std::FILE *f) {
  REQUIRE(DNS_DB_VALID(db) && style != nullptr && f != nullptr);
  dns_dbversion_t *held;
  dns_dbversion_t *ver = pickversion(db, version, &held);
  qel_result_t r;
  try {
    r = dumpall(db, ver, style, format == dns_masterformat_none ? dns_masterformat_text : format, header, f);
  } catch (const std::bad_alloc &) {
    r = QEL_R_NOMEMORY;
  }
  // Closed without commit, as the dump only reads.
  if (held != nullptr) dns_db_closeversion(db, &held, false);
  return r;
}

qel_result_t dns_master_dumptostream(qel_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                                     const dns_master_style_t *style, std::FILE *f) {
  return dns_master_dumptostream3(mctx, db, version, style, dns_masterformat_text, nullptr, f);
}

// Writes to a temporary file beside the target and renames it over the target at the end, so a
// failed dump leaves the old file in place and readers never see half of one.
qel_result_t dns_master_dump2(qel_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                              const dns_master_style_t *style, const char *filename, dns_masterformat_t format) {
  REQUIRE(filename != nullptr);
  // Same directory as the target, because rename cannot cross file systems. A target "zone.db"
  // gives the template "zone.db-XXXXXXXX", whose ending mkstemp rewrites in place; hence the
  // writable copy below.
  std::string tmpl = std::string(filename) + "-XXXXXXXX";
  std::vector<char> path(tmpl.begin(), tmpl.end());
  path.push_back('\0');
  int fd = mkstemp(path.data());
  if (fd < 0) return qel_result_fromerrno(errno);
  std::FILE *f = fdopen(fd, "w");
  if (f == nullptr) {
    qel_result_t r = qel_result_fromerrno(errno);
    // Without a stream nothing else would close the descriptor; from here on fclose does it.
    close(fd);
    unlink(path.data());
    return r;
  }
  qel_result_t r = dns_master_dumptostream3(mctx, db, version, style, format, nullptr, f);
  // The data must be on disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (r == QEL_R_SUCCESS && (std::fflush(f) != 0 || fsync(fileno(f)) != 0)) r = qel_result_fromerrno(errno);
  // The stream is closed even after a failure, but the earlier error is the one reported.
  if (std::fclose(f) != 0 && r == QEL_R_SUCCESS) r = qel_result_fromerrno(errno);
  if (r == QEL_R_SUCCESS && std::rename(path.data(), filename) != 0) r = qel_result_fromerrno(errno);
  // The temporary file is removed after any failure up to the rename. A failure of syncdir is
  // returned too, although the new file is then already in place.
  if (r != QEL_R_SUCCESS)
    unlink(path.data());
  else
    r = qeldb::syncdir(filename);  // the rename itself must survive a crash too
  return r;
}

qel_result_t dns_master_dump(qel_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                             const dns_master_style_t *style, const char *filename) {
  return dns_master_dump2(mctx, db, version, style, filename, dns_masterformat_text);
}

// Writes one node as text. The node stays the caller's, and the stream is not flushed here.
qel_result_t dns_master_dumpnodetostream(qel_mem_t *, dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node,
                                         const dns_name_t *name, const dns_master_style_t *style, std::FILE *f) {
  REQUIRE(DNS_DB_VALID(db) && node != nullptr && name != nullptr && style != nullptr && f != nullptr);
  dns_dbversion_t *held;
  dns_dbversion_t *ver = pickversion(db, version, &held);
  qel_result_t r;
  try {
    writer w(writer::kNodeRoom);
    w.now = (std::uint32_t)std::time(nullptr);
    // A state of its own, so that the text depends on no earlier node.
    dns_master_dumpstate_init(&w.st, style, name);
    w.st.now = dns_db_iscache(db) ? w.now : 0;
    r = w.node(db, ver, node, name, f);
  } catch (const std::bad_alloc &) {
    r = QEL_R_NOMEMORY;
  }
  if (held != nullptr) dns_db_closeversion(db, &held, false);
  return r;
}

// Writes sets that need not come from a database. They are cloned, so the caller's sets stay bound
// and keep their order.
qel_result_t dns_master_dumpsetstostream(dns_rdataset_t *const *sets, unsigned int nsets, const dns_name_t *name,
                                         const dns_master_style_t *style, std::FILE *f) {
  REQUIRE(sets != nullptr || nsets == 0);
  REQUIRE(name != nullptr && style != nullptr && f != nullptr);
  std::vector<ordered> ordersets;
  qel_result_t r;
  try {
    // With the full size reserved, adding a clone cannot reallocate and throw, which would leave
    // that clone without an owner.
    ordersets.reserve(nsets);
    for (unsigned int i = 0; i < nsets; ++i) {
      dns_rdataset_t s;
      dns_rdataset_init(&s);
      dns_rdataset_clone(sets[i], &s);
      addordered(ordersets, s);
    }
    sortordered(ordersets);
    writer w(writer::kNodeRoom);
    // As a zone's node is dumped: its own state, TTLs as stored.
    dns_master_dumpstate_init(&w.st, style, name);
    w.st.now = 0;
    r = w.write(ordersets, name, f);
  } catch (const std::bad_alloc &) {
    r = QEL_R_NOMEMORY;
  }
  // Runs after success and failure alike; each clone gathered so far is disassociated.
  release(ordersets);
  return r;
}

// ---------------------------------------------------------------- incremental dumps

#define DUMPCTX_MAGIC QEL_MAGIC('D', 'M', 'P', 'c')
#define DNS_EVENT_DUMPQUANTUM (QEL_EVENTCLASS(4) + 61)

// State of a dump that runs in steps on a task. It is shared by the caller's handle and the
// running dump, and the last of them to detach frees it.
struct dns_dumpctx {
  unsigned int magic = DUMPCTX_MAGIC;
  // Starts at 1, and a second reference is added when the dump is launched. If setup fails, the
  // context is freed directly.
  std::atomic<unsigned int> refs{1};
  std::atomic<bool> canceled{false};
  qel_mem_t *mctx = nullptr;
  dns_db_t *db = nullptr;
  dns_dbversion_t *version = nullptr;  // held by the context
  dns_dbiterator_t *it = nullptr;
  // Borrowed: the context never closes it, so the caller must keep it open until done has been
  // called.
  std::FILE *f = nullptr;
  qel_task_t *task = nullptr;
  dns_dumpdonefunc_t done = nullptr;
  void *done_arg = nullptr;
  // Lives here rather than in dump_step so that the dump state carries over from one step to the
  // next.
  writer w;
  bool started = false;
  unsigned int nodes_per_step = 1000;
};

// Iterator and version belong to the database, so they go before its reference does. The null
// checks let it free a context that was only partly set up.
static void dumpctx_free(dns_dumpctx_t *d) {
  if (d->it != nullptr) dns_dbiterator_destroy(&d->it);
  if (d->version != nullptr) dns_db_closeversion(d->db, &d->version, false);
  if (d->db != nullptr) dns_db_detach(&d->db);
  if (d->task != nullptr) qel_task_detach(&d->task);
  d->magic = 0;
  qel_mem_deleteanddetach(d);
}

void dns_dumpctx_attach(dns_dumpctx_t *source, dns_dumpctx_t **target) {
  REQUIRE(QEL_MAGIC_VALID(source, DUMPCTX_MAGIC) && target != nullptr && *target == nullptr);
  // Relaxed is enough, as the caller already holds a reference that keeps the context alive.
  source->refs.fetch_add(1, std::memory_order_relaxed);
  *target = source;
}

void dns_dumpctx_detach(dns_dumpctx_t **dctxp) {
  REQUIRE(dctxp != nullptr && QEL_MAGIC_VALID(*dctxp, DUMPCTX_MAGIC));
  dns_dumpctx_t *d = *dctxp;
  *dctxp = nullptr;
  // Acquire and release order make the other holders' writes visible to the thread that frees the
  // context.
  if (d->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) dumpctx_free(d);
}

// Only raises a flag, which dump_step reads before each node. The done callback still comes, with
// QEL_R_CANCELED, or with success if no node was left to write.
void dns_dumpctx_cancel(dns_dumpctx_t *dctx) {
  REQUIRE(QEL_MAGIC_VALID(dctx, DUMPCTX_MAGIC));
  dctx->canceled.store(true);
}

// Writes up to nodes_per_step nodes, then sends its own event again to continue. Only the final
// step calls done and gives up the dump's reference.
static void dump_step(qel_task_t *task, qel_event_t *ev) {
  auto *d = static_cast<dns_dumpctx_t *>(ev->ev_arg);
  qel_result_t r = QEL_R_SUCCESS;
  dns_fixedname_t fn;
  dns_name_t *name = dns_fixedname_initname(&fn);
  try {
    if (!d->started) {
      d->started = true;
      // Only the first step positions the iterator at the start; later ones move on from the last
      // node written.
      r = dns_dbiterator_first(d->it);
    } else {
      r = dns_dbiterator_next(d->it);
    }
    for (unsigned int n = 0; r == QEL_R_SUCCESS; ++n) {
      if (d->canceled.load()) {
        r = QEL_R_CANCELED;
        break;
      }
      dns_dbnode_t *node = nullptr;
      r = dns_dbiterator_current(d->it, &node, name);
      if (r == DNS_R_NEWORIGIN) r = QEL_R_SUCCESS;
      if (r != QEL_R_SUCCESS) break;
      r = d->w.node(d->db, d->version, node, name, d->f);
      dns_db_detachnode(d->db, &node);
      if (r != QEL_R_SUCCESS) break;
      // With 2500 nodes the steps write 1000, 1000 and 500. With exactly 2000, a third step finds
      // the end at once and finishes.
      if (n + 1 >= d->nodes_per_step) {
        // Yield the task: the next step goes on after this node.
        (void)dns_dbiterator_pause(d->it);
        // The same event is reused, so this path must neither free it nor drop the reference.
        // Nothing in d is touched after the send.
        qel_task_send(task, &ev);
        return;
      }
      r = dns_dbiterator_next(d->it);
    }
  } catch (const std::bad_alloc &) {
    r = QEL_R_NOMEMORY;
  }
  // Only a walk that reached the end becomes success; cancellation and errors go to done
  // unchanged.
  if (r == QEL_R_NOMORE) r = std::fflush(d->f) == 0 ? QEL_R_SUCCESS : qel_result_fromerrno(errno);
  qel_event_free(&ev);
  // Called before the dump's reference is dropped, so the context is still valid if done detaches
  // the caller's handle.
  d->done(d->done_arg, r);
  dns_dumpctx_t *self = d;
  dns_dumpctx_detach(&self);  // the reference of the running dump
}

// Returns DNS_R_CONTINUE once the dump is under way, and done is then called later from the task.
// Any other result means that nothing was started: done is not called and *dctxp stays null.
qel_result_t dns_master_dumptostreaminc(qel_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                                        const dns_master_style_t *style, std::FILE *f, qel_task_t *task,
                                        dns_dumpdonefunc_t done, void *done_arg, dns_dumpctx_t **dctxp) {
  REQUIRE(DNS_DB_VALID(db) && style != nullptr && f != nullptr && task != nullptr && done != nullptr);
  REQUIRE(dctxp != nullptr && *dctxp == nullptr);
  dns_dbiterator_t *it = nullptr;
  qel_result_t r = dns_db_createiterator(db, 0, &it);
  if (r != QEL_R_SUCCESS) return r;
  auto *d = qel_mem_new<dns_dumpctx>(mctx);
  if (d == nullptr) {
    dns_dbiterator_destroy(&it);
    return QEL_R_NOMEMORY;
  }
  qel_mem_attach(mctx, &d->mctx);
  dns_db_attach(db, &d->db);
  // The context takes a version reference of its own, so the caller may close its version while
  // the dump runs. For a cache without a given version it stays null.
  if (version != nullptr)
    dns_db_attachversion(db, version, &d->version);
  else if (!dns_db_iscache(db))
    dns_db_currentversion(db, &d->version);
  // From here the context owns the iterator, and dumpctx_free destroys it.
  d->it = it;
  d->f = f;
  qel_task_attach(task, &d->task);
  d->done = done;
  d->done_arg = done_arg;
  try {
    r = begin(d->w, db, style, dns_masterformat_text, nullptr, f);
  } catch (const std::bad_alloc &) {
    r = QEL_R_NOMEMORY;
  }
  qel_event_t *ev = r == QEL_R_SUCCESS
                        ? qel_event_allocate(mctx, d, DNS_EVENT_DUMPQUANTUM, dump_step, d, sizeof(qel_event_t))
                        : nullptr;
  // Covers both a failed begin() and a failed event allocation. No one else has seen the context
  // yet, so it is freed without counting references.
  if (ev == nullptr) {
    dumpctx_free(d);
    return r != QEL_R_SUCCESS ? r : QEL_R_NOMEMORY;
  }
  // The extra reference and *dctxp must be in place before the event is sent, since the dump may
  // run and finish on another thread before this function returns.
  d->refs.fetch_add(1);  // one for the caller, one for the running dump
  *dctxp = d;
  qel_task_send(d->task, &ev);
  return DNS_R_CONTINUE;
}
