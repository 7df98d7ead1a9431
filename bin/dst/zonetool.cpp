// dst-tool's zone commands: the signature upkeep of a dynamic update on a
// zone file, so that the system tests can validate the result with dnspython.
//
//   update-sign KEYDIR ORIGIN ZONEFILE OUTFILE [all] [+|-RECORD]...
//       loads ZONEFILE, applies the changes (RECORD is "NAME TTL TYPE DATA"),
//       runs dns_update_signatures (with "all" every set counts as changed),
//       prints its result text and writes the new version to OUTFILE.
//   delete-chains ORIGIN ZONEFILE OUTFILE PRIVATETYPE [nonsec]
//       dns_nsec3param_deletechains on the zone, the result into OUTFILE.
#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/diff.h>
#include <dns/fixedname.h>
#include <dns/masterdump.h>
#include <dns/masterdumpdb.h>
#include <dns/name.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/update.h>
#include <dns/zone.h>
#include <qel/buffer.h>
#include <qel/mem.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Loads a zone file into an in-memory database, changes a new version of it and dumps the result
// to another file. One command applies record changes and then brings the signatures up to date;
// the other removes NSEC3 chains. Both open the zone through the same helper object, collect
// changes in a diff, and close the version with a commit only if the work succeeded. The dump
// comes last, because it writes the database's current version. Result text goes to stdout, errors
// and log lines to stderr.
int dst_tool_zone(const std::string &cmd, int argc, char **argv, qel_mem_t *mctx);

namespace {

// Borrowed from the caller and set by dst_tool_zone before a command runs; the zone, the database
// and the diffs are all allocated from it.
qel_mem_t *zmem = nullptr;

int zfail(const char *what, qel_result_t r) {
  std::fprintf(stderr, "dst-tool: %s: %s\n", what, qel_result_totext(r));
  return 1;
}

// The callback for dns_update_signatures. It writes to stderr so that stdout holds only the result
// text and the tuple count.
void logline(void *, dns_zone_t *, int level, const char *message) {
  std::fprintf(stderr, "update (%d): %s\n", level, message);
}

// "NAME TTL TYPE DATA" as a tuple.
qel_result_t tuple(const char *text, dns_diffop_t op, const dns_name_t *origin, dns_difftuple_t **out) {
  std::string s = text;
  // Finds the three single spaces that end NAME, TTL and TYPE. For "www 300 TXT hello" they are at
  // 3, 7 and 11, so DATA starts at 12 and may contain further spaces. If one is missing, npos
  // carries through to c and the text is refused.
  std::size_t a = s.find(' '), b = a == std::string::npos ? a : s.find(' ', a + 1),
              c = b == std::string::npos ? b : s.find(' ', b + 1);
  if (c == std::string::npos) return DNS_R_SYNTAX;
  dns_fixedname_t fn;
  dns_name_t *name = dns_fixedname_initname(&fn);
  std::string owner = s.substr(0, a);
  // "@" stands for the origin itself, and other names are completed with the origin unless they
  // end in a dot.
  qel_result_t r = owner == "@" ? dns_name_copy(origin, name, nullptr)
                                : dns_name_fromstring2(name, owner.c_str(), origin, 0, nullptr);
  if (r != QEL_R_SUCCESS) return r;
  dns_ttl_t ttl = (dns_ttl_t)std::strtoul(s.substr(a + 1, b - a - 1).c_str(), nullptr, 10);
  std::string typetext = s.substr(b + 1, c - b - 1);
  dns_rdatatype_t type;
  qel_textregion_t tr = {typetext.data(), (unsigned int)typetext.size()};
  r = dns_rdatatype_fromtext(&type, &tr);
  if (r != QEL_R_SUCCESS) return r;
  // 65535 bytes is the most a record's data can take. The rdata is built in this buffer, so the
  // buffer must stay in scope until the tuple has been created.
  std::vector<unsigned char> buf(65535);
  qel_buffer_t rb;
  qel_buffer_init(&rb, buf.data(), (unsigned int)buf.size());
  dns_rdata_t rd = DNS_RDATA_INIT;
  r = dns_rdata_fromstring(&rd, dns_rdataclass_in, type, s.substr(c + 1).c_str(), origin, 0, zmem, &rb);
  if (r != QEL_R_SUCCESS) return r;
  return dns_difftuple_create(zmem, op, name, ttl, &rd, out);
}

// Every record of the version as a tuple that changes nothing.
qel_result_t everything(dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff) {
  dns_dbiterator_t *it = nullptr;
  // DNS_DB_NONSEC3 leaves out the names that exist only for NSEC3 records, so the diff gets the
  // zone's ordinary names.
  qel_result_t r = dns_db_createiterator(db, DNS_DB_NONSEC3, &it);
  if (r != QEL_R_SUCCESS) return r;
  for (r = dns_dbiterator_first(it); r == QEL_R_SUCCESS; r = dns_dbiterator_next(it)) {
    dns_fixedname_t fn;
    dns_name_t *name = dns_fixedname_initname(&fn);
    dns_dbnode_t *node = nullptr;
    // The error stays in r, so breaking out here still destroys the iterator and then returns that
    // error to the caller.
    if ((r = dns_dbiterator_current(it, &node, name)) != QEL_R_SUCCESS) break;
    dns_rdatasetiter_t *sets = nullptr;
    if (dns_db_allrdatasets(db, node, ver, 0, &sets) == QEL_R_SUCCESS) {
      for (qel_result_t i = dns_rdatasetiter_first(sets); i == QEL_R_SUCCESS; i = dns_rdatasetiter_next(sets)) {
        dns_rdataset_t set;
        dns_rdataset_init(&set);
        dns_rdatasetiter_current(sets, &set);
        for (qel_result_t j = dns_rdataset_first(&set); j == QEL_R_SUCCESS; j = dns_rdataset_next(&set)) {
          dns_rdata_t rd = DNS_RDATA_INIT;
          dns_rdataset_current(&set, &rd);
          dns_difftuple_t *t = nullptr;
          if (dns_difftuple_create(zmem, DNS_DIFFOP_EXISTS, name, set.ttl, &rd, &t) == QEL_R_SUCCESS)
            dns_diff_append(diff, &t);
        }
        // Each level is released before the one around it: the set, then the set iterator, then
        // the node, then the database iterator.
        dns_rdataset_disassociate(&set);
      }
      dns_rdatasetiter_destroy(&sets);
    }
    dns_db_detachnode(db, &node);
  }
  dns_dbiterator_destroy(&it);
  // Running out of names is how the walk normally ends, so NOMORE becomes success and other codes
  // pass through.
  return r == QEL_R_NOMORE ? QEL_R_SUCCESS : r;
}

// Holds a zone object and a separately loaded database for one command, and releases both when the
// command returns by any path. The origin points into the object's own fn, so a copied or moved
// object would refer to the old one's storage.
struct zonefile {
  dns_zone_t *zone = nullptr;
  dns_db_t *db = nullptr;
  dns_fixedname_t fn;
  dns_name_t *origin = nullptr;
  ~zonefile() {
    if (db != nullptr) dns_db_detach(&db);
    if (zone != nullptr) dns_zone_detach(&zone);
  }
  // Stops at the first failure and may leave only some members set, which the null checks in the
  // destructor allow for. A null keydir, as delete_chains passes, leaves the zone's key directory
  // alone.
  qel_result_t open(const char *name, const char *file, const char *keydir) {
    origin = dns_fixedname_initname(&fn);
    qel_result_t r = dns_name_fromstring(origin, name, 0, nullptr);
    if (r == QEL_R_SUCCESS) r = dns_zone_create(zmem, &zone);
    if (r == QEL_R_SUCCESS) r = dns_zone_setorigin(zone, origin);
    if (r == QEL_R_SUCCESS && keydir != nullptr) r = dns_zone_setkeydirectory(zone, keydir);
    // As the daemon's default update-check-ksk: KSKs sign only the key set.
    if (r == QEL_R_SUCCESS) dns_zone_setoption(zone, DNS_ZONEOPT_UPDATECHECKKSK, true);
    if (r == QEL_R_SUCCESS) r = dns_db_create(zmem, "rbt", origin, dns_dbtype_zone, dns_rdataclass_in, 0, nullptr, &db);
    if (r == QEL_R_SUCCESS) r = dns_db_load(db, file);
    return r;
  }
};

int update_sign(int argc, char **argv) {
  if (argc < 4) return 2;
  zonefile z;
  qel_result_t r = z.open(argv[1], argv[2], argv[0]);
  if (r != QEL_R_SUCCESS) return zfail(argv[2], r);
  dns_dbversion_t *old = nullptr, *ver = nullptr;
  // Keeps the state before the changes open, so that dns_update_signatures is given both the old
  // and the new version.
  dns_db_currentversion(z.db, &old);
  r = dns_db_newversion(z.db, &ver);
  if (r != QEL_R_SUCCESS) return zfail("new version", r);
  dns_diff_t diff;
  dns_diff_init(zmem, &diff);
  for (int i = 4; i < argc && r == QEL_R_SUCCESS; i++) {
    if (std::strcmp(argv[i], "all") == 0) {
      // Lists the new version as it stands when this argument is reached. Changes given before
      // "all" are therefore included, and changes given after it are added by their own tuples.
      r = everything(z.db, ver, &diff);
      continue;
    }
    if (argv[i][0] != '+' && argv[i][0] != '-') return 2;
    dns_difftuple_t *t = nullptr;
    // A leading plus makes an addition and a minus a deletion; the sign is skipped before the text
    // is parsed.
    r = tuple(argv[i] + 1, argv[i][0] == '+' ? DNS_DIFFOP_ADD : DNS_DIFFOP_DEL, z.origin, &t);
    if (r != QEL_R_SUCCESS) break;
    // Each change is applied at once through a diff of its own, so the next argument works on the
    // updated version. Appending hands the tuple over and clearing the diff frees it, so a copy is
    // made first for the full diff that the signing step needs.
    dns_diff_t one;
    dns_diff_init(zmem, &one);
    dns_difftuple_t *copy = nullptr;
    r = dns_difftuple_copy(t, &copy);
    dns_diff_append(&one, &t);
    if (r == QEL_R_SUCCESS) r = dns_diff_apply(&one, z.db, ver);
    dns_diff_clear(&one);
    if (copy != nullptr) dns_diff_append(&diff, &copy);
  }
  if (r != QEL_R_SUCCESS) return zfail("changes", r);
  dns_update_log_t log{logline, nullptr};
  // The last argument is thirty days in seconds, 2592000.
  r = dns_update_signatures(&log, z.zone, z.db, old, ver, &diff, 30 * 86400);
  std::printf("%s\n", qel_result_totext(r));
  unsigned int n = 0;
  // Counted after the signing call, so tuples which that call appended to the diff are included in
  // the number.
  for (dns_difftuple_t *t = diff.tuples.head; t != nullptr; t = t->link.next) n++;
  std::printf("%u tuples\n", n);
  dns_diff_clear(&diff);
  // Commits the new version only if signing succeeded, otherwise its changes are dropped. The old
  // version was only read, so it is closed without a commit.
  dns_db_closeversion(z.db, &ver, r == QEL_R_SUCCESS);
  dns_db_closeversion(z.db, &old, false);
  if (r != QEL_R_SUCCESS) return 1;
  // A null version means the current one, so the dump has to follow the commit above. On a signing
  // failure the function has already returned and OUTFILE is not written.
  r = dns_master_dump(zmem, z.db, nullptr, &dns_master_style_default, argv[3]);
  return r == QEL_R_SUCCESS ? 0 : zfail(argv[3], r);
}

int delete_chains(int argc, char **argv) {
  if (argc < 4) return 2;
  zonefile z;
  qel_result_t r = z.open(argv[0], argv[1], nullptr);
  if (r != QEL_R_SUCCESS) return zfail(argv[1], r);
  // Must be set before the chains are deleted, since the zone object is the only way the type
  // number reaches dns_nsec3param_deletechains.
  dns_zone_setprivatetype(z.zone, (unsigned int)std::strtoul(argv[3], nullptr, 10));
  dns_dbversion_t *ver = nullptr;
  r = dns_db_newversion(z.db, &ver);
  if (r != QEL_R_SUCCESS) return zfail("new version", r);
  dns_diff_t diff;
  dns_diff_init(zmem, &diff);
  // The changes are made in the open version. The diff is required by the call but not used
  // afterwards; it is cleared and only the result text is printed.
  r = dns_nsec3param_deletechains(z.db, ver, z.zone, argc > 4 && std::strcmp(argv[4], "nonsec") == 0, &diff);
  std::printf("%s\n", qel_result_totext(r));
  dns_diff_clear(&diff);
  dns_db_closeversion(z.db, &ver, r == QEL_R_SUCCESS);
  if (r != QEL_R_SUCCESS) return 1;
  r = dns_master_dump(zmem, z.db, nullptr, &dns_master_style_default, argv[2]);
  return r == QEL_R_SUCCESS ? 0 : zfail(argv[2], r);
}

}  // namespace

int dst_tool_zone(const std::string &cmd, int argc, char **argv, qel_mem_t *mctx) {
  // Has to be set before either command runs, because zonefile and the diffs allocate from zmem.
  zmem = mctx;
  if (cmd == "update-sign") return update_sign(argc, argv);
  if (cmd == "delete-chains") return delete_chains(argc, argv);
  // Distinct from the statuses 0, 1 and 2 that the commands return, so the caller can tell an
  // unknown command from a failed one.
  return -1;
}
