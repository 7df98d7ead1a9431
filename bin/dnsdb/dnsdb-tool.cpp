// dnsdb-tool: fills a database from record lines on standard input, one
// record a line as "owner ttl class type data" with absolute names, and
// dumps it to standard output.
//
//   dnsdb-tool [-c] ORIGIN MODE
//     -c     a cache database (records stored with trust "answer")
//     MODE   default | full | explicitttl | cache  the synchronous dump in that style
//            nodes                                 every node on its own, in shuffled order
//            inc                                   the incremental dump on a task
//            raw0 | raw1                           a raw dump (version 0 or 1) loaded into a new
//                                                  database, which is then dumped (full)
//            delete OWNER TYPE                     delete a set in a new version, then dump (full)
//            journal NEW JOURNAL                   append to JOURNAL one transaction: the change from
//                                                  the records read (old) to those of the file NEW
#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/diff.h>
#include <dns/fixedname.h>
#include <dns/journal.h>
#include <dns/masterdumpdb.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/rriterator.h>
#include <qel/mem.h>
#include <qel/task.h>
#include <qel/taskmgr.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Builds an in-memory database from the lines on standard input and then runs the one mode named
// on the command line against it. The path is the same for each mode: main creates the database,
// fill groups the records and adds them, and a dump, delete or journal step works on the result.
// Steps pass a result code along in r and are skipped once it is no longer success. References to
// nodes, versions and databases are given back on the way out of a mode, since the memory context
// is destroyed last.
int fail(const char *what, qel_result_t r) {
  std::fprintf(stderr, "dnsdb-tool: %s: %s\n", what, qel_result_totext(r));
  return 1;
}

// No origin is given, so callers pass absolute names.
qel_result_t fromtext(const std::string &text, dns_name_t *name) {
  return dns_name_fromstring(name, text.c_str(), 0, nullptr);
}

// Copies the text because the region takes a pointer to non-const characters, which the string
// passed in cannot supply.
qel_result_t typefromtext(const std::string &text, dns_rdatatype_t *type) {
  std::vector<char> b(text.begin(), text.end());
  qel_textregion_t tr{b.data(), (unsigned int)b.size()};
  return dns_rdatatype_fromtext(type, &tr);
}

// Reads the records, groups them into sets (owner, type, covered type) in the
// order they first appear, and adds every set in one version.
qel_result_t fill(qel_mem_t *mctx, dns_db_t *db, std::istream &in) {
  // One set being gathered: its owner name, the list of its records, and the text key by which
  // later lines find it.
  struct pending {
    dns_fixedname_t fn;
    dns_rdatalist_t rdl;
    std::string key;
  };
  // Deques, because adding at the end leaves earlier elements where they are. The lists link to
  // the rdatas and p points into sets, so a container that moves its elements would leave those
  // pointers dangling.
  std::deque<pending> sets;
  std::deque<std::vector<unsigned char>> storage;
  std::deque<dns_rdata_t> rdatas;
  qel_result_t r = QEL_R_SUCCESS;
  for (std::string line; r == QEL_R_SUCCESS && std::getline(in, line);) {
    std::istringstream ls(line);
    std::string owner, cls, type;
    unsigned long ttl;
    // Blank lines and lines with fewer than four words are skipped without an error. The class
    // word is read only to step over it; the class of the database is used instead.
    if (!(ls >> owner >> ttl >> cls >> type)) continue;
    std::string data;
    std::getline(ls, data);
    dns_rdatatype_t t;
    if ((r = typefromtext(type, &t)) != QEL_R_SUCCESS) break;
    // Each record gets a buffer of its own, because the parsed data must last until the sets are
    // added in the second pass. 65536 bytes exceed the 65535 that a record's 16-bit length allows.
    storage.emplace_back(65536);
    qel_buffer_t b;
    qel_buffer_init(&b, storage.back().data(), (unsigned int)storage.back().size());
    rdatas.emplace_back();
    dns_rdata_t *rd = &rdatas.back();
    dns_rdata_init(rd);
    r = dns_rdata_fromstring(rd, dns_db_class(db), t, data.c_str(), dns_rootname, 0, mctx, &b);
    if (r != QEL_R_SUCCESS) break;
    // Records of type 46 are also split by the type they cover, so those covering different types
    // form separate sets. For other types covers stays 0.
    dns_rdatatype_t covers = t == 46 ? dns_rdata_covers(rd) : 0;
    dns_fixedname_t fn;
    dns_name_t *name = dns_fixedname_initname(&fn);
    if ((r = fromtext(owner, name)) != QEL_R_SUCCESS) break;
    char ntext[DNS_NAME_FORMATSIZE];
    dns_name_format(name, ntext, sizeof(ntext));
    std::string key = std::string(ntext) + "/" + std::to_string(t) + "/" + std::to_string(covers);
    for (char &c : key) c = (char)std::tolower((unsigned char)c);
    pending *p = nullptr;
    for (auto &s : sets)
      if (s.key == key) p = &s;
    // The first line of a set fixes its TTL and the spelling of its owner; later lines only add
    // their data.
    if (p == nullptr) {
      sets.emplace_back();
      p = &sets.back();
      p->key = key;
      dns_name_t *n = dns_fixedname_initname(&p->fn);
      if ((r = fromtext(owner, n)) != QEL_R_SUCCESS) break;
      dns_rdatalist_init(&p->rdl);
      p->rdl.rdclass = dns_db_class(db);
      p->rdl.type = t;
      p->rdl.covers = covers;
      p->rdl.ttl = (dns_ttl_t)ttl;
    }
    dns_rdatalist_append(&p->rdl, rd);
  }
  if (r != QEL_R_SUCCESS) return r;
  dns_dbversion_t *ver = nullptr;
  // A cache is filled without a version, so ver stays null there and is passed on as null.
  if (!dns_db_iscache(db) && (r = dns_db_newversion(db, &ver)) != QEL_R_SUCCESS) return r;
  for (auto &p : sets) {
    dns_name_t *name = dns_fixedname_name(&p.fn);
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    r = dns_rdatalist_tordataset(&p.rdl, &set);
    if (r != QEL_R_SUCCESS) break;
    set.trust = dns_trust_answer;
    dns_dbnode_t *node = nullptr;
    // In a zone, NSEC3 sets and the sets covering them are placed through a lookup of their own,
    // apart from the ordinary names.
    const bool nsec3 = p.rdl.type == 50 || p.rdl.covers == 50;
    r = nsec3 && !dns_db_iscache(db) ? dns_db_findnsec3node(db, name, true, &node)
                                     : dns_db_findnode(db, name, true, &node);
    if (r == QEL_R_SUCCESS) {
      r = dns_db_addrdataset(db, node, ver, 0, &set, 0, nullptr);
      // Given back whether or not the set was added, as the node was obtained either way.
      dns_db_detachnode(db, &node);
    }
    // Comes before the error check so that a failed add releases the set as well.
    dns_rdataset_disassociate(&set);
    if (r != QEL_R_SUCCESS) break;
  }
  // The last argument commits: one failed set discards everything added in this version.
  if (ver != nullptr) dns_db_closeversion(db, &ver, r == QEL_R_SUCCESS);
  return r;
}

// Returns null for a mode that is not a style, which is how main tells a plain synchronous dump
// from the other modes.
const dns_master_style_t *style_of(const std::string &mode) {
  if (mode == "full") return &dns_master_style_full;
  if (mode == "explicitttl") return &dns_master_style_explicitttl;
  if (mode == "cache") return &dns_master_style_cache;
  if (mode == "default") return &dns_master_style_default;
  return nullptr;
}

// Collects every node with its name first, then dumps them in shuffled order, so that no dump can
// lean on the node before it. Each collected entry holds a node reference that the second loop
// must give back.
qel_result_t dumpnodes(qel_mem_t *mctx, dns_db_t *db) {
  std::vector<std::pair<dns_dbnode_t *, std::string>> nodes;
  dns_dbiterator_t *it = nullptr;
  qel_result_t r = dns_db_createiterator(db, 0, &it);
  if (r != QEL_R_SUCCESS) return r;
  dns_fixedname_t fn;
  dns_name_t *name = dns_fixedname_initname(&fn);
  for (r = dns_dbiterator_first(it); r == QEL_R_SUCCESS; r = dns_dbiterator_next(it)) {
    dns_dbnode_t *node = nullptr;
    r = dns_dbiterator_current(it, &node, name);
    // A change of origin is reported as a separate code but still delivers a node, so it is
    // accepted.
    if (r != QEL_R_SUCCESS && r != DNS_R_NEWORIGIN) break;
    char text[DNS_NAME_FORMATSIZE];
    dns_name_format(name, text, sizeof(text));
    // The name is kept as text because the iterator overwrites name at each step. Formatting
    // leaves off the final dot, which is put back to make the name absolute; the root is already a
    // dot.
    nodes.emplace_back(node, std::string(text) + (std::strcmp(text, ".") == 0 ? "" : "."));
  }
  dns_dbiterator_destroy(&it);
  // The fixed seed gives the same order on each run with the same standard library.
  std::mt19937 rng(12345);
  std::shuffle(nodes.begin(), nodes.end(), rng);
  r = QEL_R_SUCCESS;
  // Goes on after a failure, without dumping, so that the remaining node references are still
  // detached.
  for (auto &[node, text] : nodes) {
    dns_fixedname_t f2;
    dns_name_t *n = dns_fixedname_initname(&f2);
    if (r == QEL_R_SUCCESS) r = fromtext(text, n);
    if (r == QEL_R_SUCCESS)
      r = dns_master_dumpnodetostream(mctx, db, nullptr, node, n, &dns_master_style_default, stdout);
    dns_db_detachnode(db, &node);
  }
  return r;
}

// Starts the dump on a task and blocks until its callback has run. The wait is essential: the
// callback writes to st, which lives on this stack frame.
qel_result_t dumpinc(qel_mem_t *mctx, dns_db_t *db) {
  qel_taskmgr_t *taskmgr = nullptr;
  qel_result_t r = qel_taskmgr_create(mctx, 2, 0, &taskmgr);
  if (r != QEL_R_SUCCESS) return r;
  qel_task_t *task = nullptr;
  r = qel_task_create(taskmgr, 0, &task);
  // Atomic because the callback runs on a worker thread while this function polls.
  struct state {
    std::atomic<int> calls{0};
    std::atomic<qel_result_t> result{QEL_R_FAILURE};
  } st;
  if (r == QEL_R_SUCCESS) {
    dns_dumpctx_t *dctx = nullptr;
    r = dns_master_dumptostreaminc(
        mctx, db, nullptr, &dns_master_style_default, stdout, task,
        [](void *arg, qel_result_t res) {
          auto *s = static_cast<state *>(arg);
          // The result is stored before the count goes up, so a waiter that sees a nonzero count
          // reads the final result.
          s->result = res;
          s->calls++;
        },
        &st, &dctx);
    // This code means the dump was started and will finish on the task; the context is then held
    // here and has to be detached.
    if (r == DNS_R_CONTINUE) {
      while (st.calls.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      r = st.result.load();
      std::fprintf(stderr, "dnsdb-tool: incremental dump: continue, done called once\n");
      dns_dumpctx_detach(&dctx);
    } else if (r == QEL_R_SUCCESS) {
      r = QEL_R_UNEXPECTED;  // an incremental dump always continues on the task
    }
    qel_task_detach(&task);
  }
  qel_taskmgr_destroy(&taskmgr);
  return r;
}

// Every record of the database's current version into the diff with op;
// appendminimal cancels a record that both versions hold.
qel_result_t diff_records(qel_mem_t *mctx, dns_db_t *db, dns_diffop_t op, dns_diff_t *diff) {
  dns_dbversion_t *ver = nullptr;
  dns_db_currentversion(db, &ver);
  dns_rriterator_t it;
  qel_result_t r = dns_rriterator_init(&it, db, ver, 0);
  if (r == QEL_R_SUCCESS) {
    for (r = dns_rriterator_first(&it); r == QEL_R_SUCCESS; r = dns_rriterator_next(&it)) {
      dns_name_t *name = nullptr;
      std::uint32_t ttl = 0;
      dns_rdata_t *rdata = nullptr;
      dns_rriterator_current(&it, &name, &ttl, nullptr, &rdata);
      dns_difftuple_t *t = nullptr;
      r = dns_difftuple_create(mctx, op, name, ttl, rdata, &t);
      if (r != QEL_R_SUCCESS) break;
      dns_diff_appendminimal(diff, &t);
    }
    // Running out of records is the normal end of the walk, so it becomes success; an error from
    // inside the loop is kept.
    if (r == QEL_R_NOMORE) r = QEL_R_SUCCESS;
    dns_rriterator_destroy(&it);
  }
  // The version was only read, so there is nothing to commit.
  dns_db_closeversion(db, &ver, false);
  return r;
}

// Loads the new records into a second database with the same origin and class, then builds the
// diff as deletions from the old one and additions from the new one. If the old holds addresses 1
// and 2 and the new holds 2 and 3, the deletion and addition of 2 cancel, leaving 1 deleted and 3
// added.
qel_result_t write_journal(qel_mem_t *mctx, dns_db_t *olddb, const char *newfile, const char *journalfile) {
  dns_db_t *newdb = nullptr;
  qel_result_t r = dns_db_create(mctx, "rbt", dns_db_origin(olddb), dns_dbtype_zone, dns_db_class(olddb), 0,
                                 nullptr, &newdb);
  if (r != QEL_R_SUCCESS) return r;
  std::ifstream in(newfile);
  // A file that cannot be opened must be reported, or it would look like an empty zone and delete
  // every old record.
  r = in ? fill(mctx, newdb, in) : QEL_R_FILENOTFOUND;
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  if (r == QEL_R_SUCCESS) r = diff_records(mctx, olddb, DNS_DIFFOP_DEL, &diff);
  if (r == QEL_R_SUCCESS) r = diff_records(mctx, newdb, DNS_DIFFOP_ADD, &diff);
  dns_journal_t *j = nullptr;
  if (r == QEL_R_SUCCESS) r = dns_journal_open(mctx, journalfile, DNS_JOURNAL_CREATE, &j);
  if (r == QEL_R_SUCCESS) {
    r = dns_journal_write_transaction(j, &diff);
    dns_journal_destroy(&j);
  }
  // Reached on the failure paths too, so the tuples gathered so far and the second database are
  // released.
  dns_diff_clear(&diff);
  dns_db_detach(&newdb);
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  bool cache = false;
  // Index of the origin argument; it moves up by one after -c, and the counts below are taken
  // relative to it.
  int a = 1;
  if (a < argc && std::strcmp(argv[a], "-c") == 0) {
    cache = true;
    ++a;
  }
  if (argc - a < 2) {
    std::fprintf(stderr, "usage: dnsdb-tool [-c] ORIGIN MODE [ARGS]\n");
    return 2;
  }
  std::string origintext = argv[a], mode = argv[a + 1];
  qel_mem_t *mctx = nullptr;
  if (qel_mem_create(0, 0, &mctx) != QEL_R_SUCCESS) return 1;
  dns_result_register();
  dns_fixedname_t fo;
  dns_name_t *origin = dns_fixedname_initname(&fo);
  qel_result_t r = fromtext(origintext, origin);
  if (r != QEL_R_SUCCESS) return fail("origin", r);
  dns_db_t *db = nullptr;
  r = dns_db_create(mctx, "rbt", origin, cache ? dns_dbtype_cache : dns_dbtype_zone, 1, 0, nullptr, &db);
  if (r != QEL_R_SUCCESS) return fail("dns_db_create", r);
  // Standard input is read in full before the mode is looked at, so an unknown mode is reported
  // only afterwards.
  r = fill(mctx, db, std::cin);
  if (r != QEL_R_SUCCESS) return fail("adding records", r);
  int status = 0;
  if (const dns_master_style_t *style = style_of(mode); style != nullptr) {
    r = dns_master_dumptostream(mctx, db, nullptr, style, stdout);
  } else if (mode == "nodes") {
    r = dumpnodes(mctx, db);
  } else if (mode == "inc") {
    r = dumpinc(mctx, db);
  } else if (mode == "raw0" || mode == "raw1") {
    // mkstemp replaces the X characters in place, so this must be a writable array, and path then
    // holds the name used for loading and unlinking.
    char path[] = "/tmp/dnsdb-rawXXXXXX";
    int fd = mkstemp(path);
    FILE *f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    r = f != nullptr ? QEL_R_SUCCESS : QEL_R_FAILURE;
    if (r == QEL_R_SUCCESS) {
      dns_masterrawheader_t h;
      dns_master_initrawheader(&h);
      h.flags = mode == "raw0" ? DNS_MASTERRAW_COMPAT : 0;
      r = dns_master_dumptostream3(mctx, db, nullptr, &dns_master_style_default, dns_masterformat_raw, &h, f);
      // Closing flushes the stream; the load below opens the file by name and would otherwise miss
      // buffered data.
      fclose(f);
    }
    dns_db_t *copy = nullptr;
    if (r == QEL_R_SUCCESS) r = dns_db_create(mctx, "rbt", origin, dns_dbtype_zone, 1, 0, nullptr, &copy);
    if (r == QEL_R_SUCCESS) r = dns_db_load2(copy, path, dns_masterformat_raw);
    if (r == QEL_R_SUCCESS) r = dns_master_dumptostream(mctx, copy, nullptr, &dns_master_style_full, stdout);
    if (copy != nullptr) dns_db_detach(&copy);
    unlink(path);
  } else if (mode == "delete" && argc - a >= 4) {
    dns_fixedname_t fn;
    dns_name_t *name = dns_fixedname_initname(&fn);
    dns_rdatatype_t type = 0;
    dns_dbnode_t *node = nullptr;
    dns_dbversion_t *ver = nullptr;
    r = fromtext(argv[a + 2], name);
    if (r == QEL_R_SUCCESS) r = typefromtext(argv[a + 3], &type);
    // Looked up without creating, so an unknown owner is an error instead of a new empty node.
    if (r == QEL_R_SUCCESS) r = dns_db_findnode(db, name, false, &node);
    if (r == QEL_R_SUCCESS) r = dns_db_newversion(db, &ver);
    if (r == QEL_R_SUCCESS) {
      r = dns_db_deleterdataset(db, node, ver, type, 0);
      // Commits only when the deletion succeeded. It must come before the dump, which reads the
      // current version.
      dns_db_closeversion(db, &ver, r == QEL_R_SUCCESS);
    }
    if (node != nullptr) dns_db_detachnode(db, &node);
    if (r == QEL_R_SUCCESS) r = dns_master_dumptostream(mctx, db, nullptr, &dns_master_style_full, stdout);
  } else if (mode == "journal" && argc - a >= 4) {
    r = write_journal(mctx, db, argv[a + 2], argv[a + 3]);
  } else {
    // A delete or journal mode with too few arguments ends up here as well.
    std::fprintf(stderr, "dnsdb-tool: unknown mode %s\n", mode.c_str());
    status = 2;
  }
  // Status 2 is kept for an unknown mode; the other failures become 1 with a message naming the
  // mode.
  if (status == 0 && r != QEL_R_SUCCESS) status = fail(mode.c_str(), r);
  std::fflush(stdout);
  dns_db_detach(&db);
  qel_mem_destroy(&mctx);
  return status;
}
