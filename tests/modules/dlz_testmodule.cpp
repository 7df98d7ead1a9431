// A loadable database module for the system tests, built against the public
// module header alone. Its words (after its path):
//   ZONE             a zone it serves (any number)
//   data=FILE        records, one a line: "owner type TTL rdata", owners
//                    absolute without the final dot
//   xfr=ADDR         a client that may transfer its zones (any number)
//   writeable=ZONE   announced as a writeable zone during configure
//   updater=KEY      the signer whose updates it allows
//   slow=NAME        lookups of NAME take 200 ms
//   junk=NAME        lookups of NAME return a result no driver may give
//   glue=NAME        lookups of NAME return the library's "glue" result
//   badtext=NAME     lookups of NAME put record text that does not parse
//   quiet            no log line per lookup (for benchmarks)
// The TXT record at "_stats.ZONE" tells the most calls it saw at once.
// Compile definitions make the variants: DLZTEST_NO_VERSION,
// DLZTEST_VERSION_1, DLZTEST_NO_CLOSEVERSION, DLZTEST_THREADSAFE,
// DLZTEST_NO_SSUMATCH.

#include <tarnsrv/dlz_module.h>

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Serves DNS records from memory through the dlz_* entry points that the daemon calls. dlz_create
// reads the words and the data file into an instance, whose pointer comes back as dbdata in the
// later calls until dlz_destroy frees it. Lookups, authority data and transfers read the records
// under a shared lock and hand them out through callbacks received at creation. Updates gather in
// a transaction from dlz_newversion, and dlz_closeversion applies them under the exclusive lock or
// drops them.
struct record {
  std::string owner;  // absolute, no final dot
  std::string type;
  std::uint32_t ttl;
  std::string rdata;
};

// One step of an update. With wholeset the ttl and rdata of rr are not read, since owner and type
// alone pick what goes.
struct change {
  bool add;           // else remove
  bool wholeset;      // remove every record of owner and type
  record rr;
};

// Belongs to one update from dlz_newversion to dlz_closeversion, which deletes it. The changes are
// kept in the order of the calls, and nothing reaches the instance before a commit.
struct transaction {
  std::string zone;
  std::vector<change> changes;
};

struct instance {
  std::vector<std::string> zones, xfr, writeable;
  std::string updater, slow, junk, glue, badtext;
  bool quiet = false;
  std::map<std::string, std::vector<record>> records;  // by owner
  // Lets a lookup tell a name that exists without records from an unknown one: with a record at
  // a.b.example, b.example is in here too.
  std::set<std::string> names;                           // owners and the names above them
  // The table: lookups share it, a commit changes it alone (the
  // thread-safe variant answers many lookups at once).
  std::shared_mutex lock;
  // These are changed without the lock, so they are atomic; most only grows.
  std::atomic<int> inflight{0}, most{0};
  dlz_log_t log = nullptr;
  dlz_putrr_t putrr = nullptr;
  dlz_puttarnsrvrr_t puttarnsrvrr = nullptr;
  dlz_writeable_zone_t writeable_zone = nullptr;
};

// Counts the calls in flight while it lives.
struct call_counter {
  instance *db;
  explicit call_counter(instance *d) : db(d) {
    int now = ++db->inflight;
    // Raises most to now unless another thread has already stored as much. A failed exchange
    // reloads seen, so the loop ends as soon as the stored value is no longer smaller.
    int seen = db->most.load();
    while (now > seen && !db->most.compare_exchange_weak(seen, now)) {
    }
  }
  ~call_counter() { --db->inflight; }
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return (char)std::tolower(c); });
  return s;
}

bool serves(instance *db, const char *zone) {
  return std::any_of(db->zones.begin(), db->zones.end(),
                     [zone](const std::string &z) { return strcasecmp(z.c_str(), zone) == 0; });
}

// name.zone in lower case, in the calling thread's buffer: a lookup allocates
// nothing once the buffer has grown (the benchmark counts the daemon's).
const std::string &fullname(const char *zone, const char *name) {
  thread_local std::string full;
  full.clear();
  if (std::strcmp(name, "@") != 0) {
    full += name;
    full += '.';
  }
  full += zone;
  for (char &c : full) c = (char)std::tolower((unsigned char)c);
  return full;
}

bool below(const std::string &owner, const std::string &zone) {
  // The character before the suffix must be a dot: a.example is below example, while badexample
  // merely ends in the same letters.
  return owner == zone || (owner.size() > zone.size() && owner.compare(owner.size() - zone.size(), zone.size(), zone) == 0 &&
                           owner[owner.size() - zone.size() - 1] == '.');
}

void addname(instance *db, const std::string &owner) {
  // Cuts one label from the front each round: a.b.example enters a.b.example, b.example and
  // example, and stops at the name without a dot.
  for (std::string n = owner;; n = n.substr(n.find('.') + 1)) {
    db->names.insert(n);
    if (n.find('.') == std::string::npos) break;
  }
}

void add(instance *db, const record &rr) {
  db->records[rr.owner].push_back(rr);
  addname(db, rr.owner);
}

// After removals: names without records below them no longer exist (only
// closeversion removes, which some builds leave out).
[[maybe_unused]] void reindex(instance *db) {
  db->names.clear();
  for (auto it = db->records.begin(); it != db->records.end();) {
    if (it->second.empty()) {
      // erase returns the next entry, so the iterator is advanced by hand just in the other
      // branch.
      it = db->records.erase(it);
    } else {
      addname(db, it->first);
      ++it;
    }
  }
}

bool authoritytype(const std::string &type) { return type == "SOA" || type == "NS"; }

// "owner.\tTTL\tclass\ttype\trdata", as the daemon writes records.
bool parse_line(const char *text, record *rr) {
  std::istringstream in(text);
  std::string cls;
  if (!(in >> rr->owner >> rr->ttl >> cls >> rr->type)) return false;
  std::getline(in >> std::ws, rr->rdata);
  if (!rr->owner.empty() && rr->owner.back() == '.') rr->owner.pop_back();
  rr->owner = lower(rr->owner);
  return true;
}

}  // namespace

extern "C" {

#ifndef DLZTEST_NO_VERSION
int dlz_version(unsigned int *flags) {
#ifdef DLZTEST_THREADSAFE
  *flags |= DLZ_DLOPEN_THREADSAFE;
#else
  (void)flags;
#endif
#ifdef DLZTEST_VERSION_1
  return 1;
#else
  return DLZ_DLOPEN_VERSION;
#endif
}
#endif

dlz_result_t dlz_create(const char *dlzname, unsigned int argc, char *argv[], void **dbdata, ...) {
  auto *db = new instance;
  va_list ap;
  va_start(ap, dbdata);
  for (const char *name = va_arg(ap, const char *); name != nullptr; name = va_arg(ap, const char *)) {
    // The arguments are pairs of a name and a pointer, ended by a null name. The pointer is taken
    // even for a name that is not known here, or the next round would read it as a name.
    void *fn = va_arg(ap, void *);
    if (std::strcmp(name, "log") == 0) db->log = reinterpret_cast<dlz_log_t>(fn);
    if (std::strcmp(name, "putrr") == 0) db->putrr = reinterpret_cast<dlz_putrr_t>(fn);
    if (std::strcmp(name, "puttarnsrvrr") == 0) db->puttarnsrvrr = reinterpret_cast<dlz_puttarnsrvrr_t>(fn);
    if (std::strcmp(name, "writeable_zone") == 0) db->writeable_zone = reinterpret_cast<dlz_writeable_zone_t>(fn);
  }
  va_end(ap);
  std::string words;
  for (unsigned int i = 0; i < argc; ++i) words += std::string(i > 0 ? " " : "") + argv[i];
  db->log(DLZ_LOG_INFO, "dlz test: create '%s' argc=%u argv=%s", dlzname, argc, words.c_str());
  // Word 0 is the module's path.
  for (unsigned int i = 1; i < argc; ++i) {
    std::string w = argv[i];
    auto eq = w.find('=');
    // Without '=' eq is npos, and npos + 1 wraps to 0, so value is the whole word and key is
    // empty, which marks a zone name below.
    std::string key = eq == std::string::npos ? "" : w.substr(0, eq), value = w.substr(eq + 1);
    if (w == "quiet") {
      db->quiet = true;
    } else if (key.empty()) {
      db->zones.push_back(lower(w));
    } else if (key == "data") {
      std::ifstream in(value);
      if (!in) {
        db->log(DLZ_LOG_ERROR, "dlz test: cannot read '%s'", value.c_str());
        // *dbdata has not been set yet, so the instance has to be freed here.
        delete db;
        return DLZ_R_FAILURE;
      }
      for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        record rr;
        if (!(l >> rr.owner >> rr.type >> rr.ttl)) continue;
        std::getline(l >> std::ws, rr.rdata);
        rr.owner = lower(rr.owner);
        add(db, rr);
      }
    } else if (key == "xfr") {
      db->xfr.push_back(value);
    } else if (key == "writeable") {
      db->writeable.push_back(lower(value));
      // A writeable zone is served as well, so dlz_findzonedb has to find it without a separate
      // word.
      db->zones.push_back(lower(value));
    } else if (key == "updater") {
      db->updater = lower(value);
    } else if (key == "slow") {
      db->slow = lower(value);
    } else if (key == "junk") {
      db->junk = lower(value);
    } else if (key == "glue") {
      db->glue = lower(value);
    } else if (key == "badtext") {
      db->badtext = lower(value);
    }
  }
  *dbdata = db;
  return DLZ_R_SUCCESS;
}

void dlz_destroy(void *dbdata) {
  auto *db = static_cast<instance *>(dbdata);
  db->log(DLZ_LOG_INFO, "dlz test: destroy");
  delete db;
}

dlz_result_t dlz_findzonedb(void *dbdata, const char *name) {
  auto *db = static_cast<instance *>(dbdata);
  call_counter f(db);
  return serves(db, name) ? DLZ_R_SUCCESS : DLZ_R_NOTFOUND;
}

dlz_result_t dlz_lookup(const char *zone, const char *name, void *dbdata, dlz_lookup_t *lookup,
                        dlz_clientinfomethods_t *methods, dlz_clientinfo_t *clientinfo) {
  auto *db = static_cast<instance *>(dbdata);
  call_counter f(db);
  const std::string &full = fullname(zone, name);
  char client[INET6_ADDRSTRLEN] = "none";
  dlz_sockaddr_t *src = nullptr;
  if (methods != nullptr && methods->version >= 1 && methods->sourceip != nullptr &&
      methods->sourceip(clientinfo, &src) == DLZ_R_SUCCESS && src != nullptr) {
    if (src->type.sa.sa_family == AF_INET)
      inet_ntop(AF_INET, &src->type.sin.sin_addr, client, sizeof(client));
    else if (src->type.sa.sa_family == AF_INET6)
      inet_ntop(AF_INET6, &src->type.sin6.sin6_addr, client, sizeof(client));
  }
  if (!db->quiet) db->log(DLZ_LOG_INFO, "dlz test: lookup %s in %s client %s", name, zone, client);
  // Sleeps before the lock is taken, so a slow lookup holds up neither other lookups nor a commit.
  // It stays counted in inflight meanwhile, so a second call in that time raises most to at least
  // 2. The normal answer follows.
  if (full == db->slow) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (full == db->junk) return 12345;
  if (full == db->glue) return (1u << 16) + 30u;  // the library's "glue" result
  if (full == db->badtext) return db->putrr(lookup, "MX", 300, "not a preference");
  // "_stats." has 7 characters, and what follows must be the zone itself. The lookup counts
  // itself, so the number is at least 1. The TTL of 0 keeps the answer from being cached.
  if (full.compare(0, 7, "_stats.") == 0 && strcasecmp(full.c_str() + 7, zone) == 0) {
    std::string text = "\"most=" + std::to_string(db->most.load()) + "\"";
    return db->putrr(lookup, "TXT", 0, text.c_str());
  }
  // Held until the return, so a commit cannot change the vector while its records are being handed
  // out.
  std::shared_lock g(db->lock);
  auto it = db->records.find(full);
  if (it != db->records.end()) {
    for (const record &rr : it->second) {
      if (strcasecmp(full.c_str(), zone) == 0 && authoritytype(rr.type)) continue;  // dlz_authority gives these
      dlz_result_t r = db->putrr(lookup, rr.type.c_str(), rr.ttl, rr.rdata.c_str());
      if (r != DLZ_R_SUCCESS) return r;
    }
  }
  // Names above records exist too.
  return db->names.count(full) != 0 ? DLZ_R_SUCCESS : DLZ_R_NOTFOUND;
}

dlz_result_t dlz_authority(const char *zone, void *dbdata, dlz_lookup_t *lookup) {
  auto *db = static_cast<instance *>(dbdata);
  call_counter f(db);
  std::shared_lock g(db->lock);
  bool found = false;
  auto it = db->records.find(lower(zone));
  // The key is the zone's own name, so SOA and NS records at names further down are not
  // considered. With no record at that name, or none of these two types, the zone counts as not
  // found.
  if (it == db->records.end()) return DLZ_R_NOTFOUND;
  for (const record &rr : it->second) {
    if (!authoritytype(rr.type)) continue;
    found = true;
    dlz_result_t r = db->putrr(lookup, rr.type.c_str(), rr.ttl, rr.rdata.c_str());
    if (r != DLZ_R_SUCCESS) return r;
  }
  return found ? DLZ_R_SUCCESS : DLZ_R_NOTFOUND;
}

dlz_result_t dlz_allnodes(const char *zone, void *dbdata, dlz_allnodes_t *allnodes) {
  auto *db = static_cast<instance *>(dbdata);
  call_counter f(db);
  db->log(DLZ_LOG_INFO, "dlz test: allnodes %s", zone);
  std::shared_lock g(db->lock);
  for (const auto &[owner, set] : db->records) {
    if (!below(owner, lower(zone))) continue;
    // Owners are stored without the final dot, and without it the name would not be absolute.
    std::string absolute = owner + ".";
    for (const record &rr : set) {
      dlz_result_t r = db->puttarnsrvrr(allnodes, absolute.c_str(), rr.type.c_str(), rr.ttl, rr.rdata.c_str());
      if (r != DLZ_R_SUCCESS) return r;
    }
  }
  return DLZ_R_SUCCESS;
}

dlz_result_t dlz_allowzonexfr(void *dbdata, const char *name, const char *client) {
  auto *db = static_cast<instance *>(dbdata);
  call_counter f(db);
  db->log(DLZ_LOG_INFO, "dlz test: allowzonexfr %s client %s", name, client);
  // A zone that is not served gives NOTFOUND, and a served zone with an unlisted client gives
  // NOPERM. The client is compared as text, so it must be spelled exactly as in its xfr word.
  if (!serves(db, name)) return DLZ_R_NOTFOUND;
  return std::find(db->xfr.begin(), db->xfr.end(), client) != db->xfr.end() ? DLZ_R_SUCCESS : DLZ_R_NOPERM;
}

dlz_result_t dlz_configure(dlz_view_t *view, void *dbdata) {
  auto *db = static_cast<instance *>(dbdata);
  db->log(DLZ_LOG_INFO, "dlz test: configure");
  for (const std::string &zone : db->writeable) {
    // The first refusal ends the configuration and is returned as it is; zones announced before it
    // are not taken back.
    dlz_result_t r = db->writeable_zone(view, zone.c_str());
    if (r != DLZ_R_SUCCESS) {
      db->log(DLZ_LOG_ERROR, "dlz test: writeable_zone %s failed %u", zone.c_str(), r);
      return r;
    }
  }
  return DLZ_R_SUCCESS;
}

#ifndef DLZTEST_NO_SSUMATCH
bool dlz_ssumatch(const char *signer, const char *name, const char *tcpaddr, const char *type, const char *key,
                  uint32_t keydatalen, unsigned char *keydata, void *dbdata) {
  auto *db = static_cast<instance *>(dbdata);
  (void)keydata;
  db->log(DLZ_LOG_INFO, "dlz test: ssumatch signer=%s name=%s tcpaddr=%s type=%s key=%s keylen=%u", signer, name,
          tcpaddr, type, key, keydatalen);
  // Without the test for an empty updater, an empty signer would match when no updater word was
  // given.
  return !db->updater.empty() && lower(signer) == db->updater;
}
#endif

dlz_result_t dlz_newversion(const char *zone, void *dbdata, void **versionp) {
  auto *db = static_cast<instance *>(dbdata);
  db->log(DLZ_LOG_INFO, "dlz test: newversion %s", zone);
  *versionp = new transaction{lower(zone), {}};
  return DLZ_R_SUCCESS;
}

#ifndef DLZTEST_NO_CLOSEVERSION
void dlz_closeversion(const char *zone, bool commit, void *dbdata, void **versionp) {
  auto *db = static_cast<instance *>(dbdata);
  // Taken over here and deleted at the end for a commit and a rollback alike; a rollback does
  // nothing more than that.
  auto *t = static_cast<transaction *>(*versionp);
  *versionp = nullptr;
  db->log(DLZ_LOG_INFO, "dlz test: closeversion %s %s", zone, commit ? "commit" : "rollback");
  if (commit) {
    // Held over all changes and the reindex, so that a lookup sees the table either before the
    // update or after it.
    std::unique_lock g(db->lock);
    for (const change &c : t->changes) {
      // Matches by type, and by exact rdata text unless the whole set is meant. The TTL plays no
      // part, so a record is removed whatever its TTL is.
      auto same = [&c](const record &rr) {
        return lower(rr.type) == lower(c.rr.type) && (c.wholeset || rr.rdata == c.rr.rdata);
      };
      // For an owner without records this makes an empty entry, which reindex drops again.
      auto &set = db->records[c.rr.owner];
      // An added record is removed first as well, so adding the same data twice leaves one record
      // with the newer TTL.
      set.erase(std::remove_if(set.begin(), set.end(), same), set.end());
      if (c.add) add(db, c.rr);
    }
    // add() puts names in but nothing in the loop takes them out, so the names are rebuilt from
    // the owners that still have records.
    reindex(db);
  }
  delete t;
}
#endif

dlz_result_t dlz_addrdataset(const char *name, const char *rdatastr, void *dbdata, void *version) {
  auto *db = static_cast<instance *>(dbdata);
  db->log(DLZ_LOG_INFO, "dlz test: add %s", rdatastr);
  change c{true, false, {}};
  // The owner is taken from the record text, not from name. If the text does not parse, the
  // transaction stays as it was.
  if (!parse_line(rdatastr, &c.rr)) return DLZ_R_FAILURE;
  (void)name;
  static_cast<transaction *>(version)->changes.push_back(c);
  return DLZ_R_SUCCESS;
}

dlz_result_t dlz_subrdataset(const char *name, const char *rdatastr, void *dbdata, void *version) {
  auto *db = static_cast<instance *>(dbdata);
  db->log(DLZ_LOG_INFO, "dlz test: subtract %s", rdatastr);
  change c{false, false, {}};
  if (!parse_line(rdatastr, &c.rr)) return DLZ_R_FAILURE;
  (void)name;
  static_cast<transaction *>(version)->changes.push_back(c);
  return DLZ_R_SUCCESS;
}

dlz_result_t dlz_delrdataset(const char *name, const char *type, void *dbdata, void *version) {
  auto *db = static_cast<instance *>(dbdata);
  db->log(DLZ_LOG_INFO, "dlz test: delete %s %s", name, type);
  // The TTL and the empty rdata are placeholders, because a wholeset change matches by type alone.
  change c{false, true, {lower(name), type, 0, ""}};
  static_cast<transaction *>(version)->changes.push_back(c);
  return DLZ_R_SUCCESS;
}

}  // extern "C"
