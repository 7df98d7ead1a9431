// Zone loading (files, drivers, journals, the up-to-date rule), the checks on
// loaded data, and writing a zone back to its file.
#include "zone_p.h"
#include "db/nodesets.h"
#include "onthreads.h"

#include <dns/callbacks.h>
#include <dns/dbiterator.h>
#include <dns/journal.h>
#include <dns/log.h>
#include <dns/master.h>
#include <dns/masterdump.h>
#include <dns/masterdumpdb.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/rpz.h>
#include <dns/soa.h>
#include <qel/assertions.h>
#include <qel/buffer.h>
#include <qel/file.h>
#include <qel/os.h>
#include <qel/serial.h>
#include <qel/stdio.h>
#include <qel/thread_annotations.h>

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// User-visible texts of this module.
constexpr const char *kLoadFailed = "loading '%s' failed: %s";
constexpr const char *kFileNotFound = "file not found";
constexpr const char *kNoLocalCopy = "no local copy; waiting for a transfer";
constexpr const char *kServing = "serving serial %u";
constexpr const char *kNoAdvance = "serial %u does not advance serial %u; secondaries will not transfer it";
constexpr const char *kJournalGap = "journal '%s' does not continue serial %u; not applied, removed";
constexpr const char *kJournalFailed = "journal rollforward failed: %s";
constexpr const char *kNoSOA = "has no SOA record";
constexpr const char *kManySOA = "has %u SOA records";
constexpr const char *kNoNS = "has no NS records";
constexpr const char *kNoFile = "no file";
constexpr const char *kNotHostName = "%s/%s: '%s' is not a valid host name (check-names)";
constexpr const char *kWildcard = "'%s': wildcard label not leftmost";
constexpr const char *kDupCase = "%s/%s: records differ only in letter case";
constexpr const char *kSPF = "%s: TXT SPF data without an SPF record";
constexpr const char *kIsAddressWarn = "%s/%s: warning: '%s': %s";
constexpr const char *kIsAddress = "%s/%s: '%s': %s";
constexpr const char *kNoAddress = "%s/%s '%s' has no address records (A or AAAA)";
constexpr const char *kIsCNAME = "%s/%s '%s' is a CNAME (illegal)";
constexpr const char *kIsCNAMEWarn = "%s/%s '%s' is a CNAME (illegal): warning";
constexpr const char *kBelowDNAME = "%s/%s '%s' is below a DNAME '%s' (illegal)";

std::string fmtname(const dns_name_t *n) {
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(n, buf, sizeof(buf));
  return buf;
}

bool isdriver(const std::vector<std::string> &dbtype) {
  return !dbtype.empty() && dbtype[0] != "rbt" && dbtype[0] != "rbt64";
}

// ---- the up-to-date rule ----

zone_filestamp stampfile(const std::string &path) {
  zone_filestamp s;
  s.path = path;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    s.exists = true;
    s.mtime = st.st_mtim;
    s.size = st.st_size;
    s.ino = st.st_ino;
    s.dev = st.st_dev;
  }
  return s;
}

bool samestamp(const zone_filestamp &a, const zone_filestamp &b) {
  return a.exists == b.exists && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec &&
         a.size == b.size && a.ino == b.ino && a.dev == b.dev;
}

// The name of the file a directive line includes, empty when it is no $INCLUDE.
std::string included_name(const std::string &line) {
  if (line.size() < 9 || strncasecmp(line.c_str(), "$INCLUDE", 8) != 0 || (line[8] != ' ' && line[8] != '\t'))
    return {};
  std::size_t q = 8;
  while (q < line.size() && (line[q] == ' ' || line[q] == '\t')) ++q;
  std::string name;
  if (q < line.size() && line[q] == '"') {
    for (++q; q < line.size() && line[q] != '"'; ++q) name.push_back(line[q]);
  } else {
    for (; q < line.size() && std::strchr(" \t\r;", line[q]) == nullptr; ++q) name.push_back(line[q]);
  }
  return name;
}

// The files a text zone file includes, found by reading its $INCLUDE lines
// (names as the loader opens them), to a bounded depth. The file is searched
// block by block for '$' at the start of a line: a zone of a million records
// has a handful of such lines.
void scan_includes(const std::string &path, int depth, std::vector<zone_filestamp> &out) {
  if (depth > 20 || out.size() > 1000) return;
  std::FILE *fp = std::fopen(path.c_str(), "rb");
  if (fp == nullptr) return;
  constexpr std::size_t kLine = 4096;  // a directive is read to this length
  std::vector<std::string> names;
  std::string line;  // a directive line, gathered across blocks
  bool gathering = false;
  char prev = '\n';  // the byte before the block
  char block[65536];
  for (std::size_t n; (n = std::fread(block, 1, sizeof(block), fp)) > 0; prev = block[n - 1]) {
    const char *p = block, *end = block + n;
    while (p < end) {
      if (!gathering) {
        const char *d = static_cast<const char *>(std::memchr(p, '$', end - p));
        if (d == nullptr) break;
        p = d + 1;
        if ((d == block ? prev : d[-1]) != '\n') continue;
        gathering = true;
        line.clear();
        p = d;
      }
      const char *eol = static_cast<const char *>(std::memchr(p, '\n', end - p));
      const char *stop = eol != nullptr ? eol : end;
      line.append(p, std::min<std::size_t>(stop - p, kLine - std::min(kLine, line.size())));
      p = stop;
      if (eol == nullptr) break;  // the line goes on in the next block
      gathering = false;
      if (std::string name = included_name(line); !name.empty()) names.push_back(std::move(name));
    }
  }
  std::fclose(fp);
  if (gathering) {
    if (std::string name = included_name(line); !name.empty()) names.push_back(std::move(name));
  }
  for (const std::string &name : names) {
    bool seen = false;
    for (const auto &s : out) seen = seen || s.path == name;
    if (seen) continue;
    out.push_back(stampfile(name));
    scan_includes(name, depth + 1, out);
  }
}

std::vector<zone_filestamp> stampall(const std::string &file, dns_masterformat_t format) {
  std::vector<zone_filestamp> v;
  v.push_back(stampfile(file));
  if (format == dns_masterformat_text) scan_includes(file, 0, v);
  return v;
}

bool uptodate(const std::vector<zone_filestamp> &old) {
  if (old.empty()) return false;
  for (const auto &s : old)
    if (!samestamp(s, stampfile(s.path))) return false;
  return true;
}

// ---- reading a file through the master-file loader ----

struct loadctx {
  dns_zone_t *zone;
  // The database's own add, behind the one that samples the owners.
  dns_addrdatasetfunc_t add = nullptr;
  void *add_private = nullptr;
  zone_samples samples;
  // Its adding on several threads, when it offers that: a shard's sets are
  // sampled apart, and the samples joined at the end.
  unsigned int (*setshards)(void *, unsigned int, std::size_t, std::size_t) = nullptr;
  unsigned int (*shardof)(void *, const dns_name_t *) = nullptr;
  dns_addshardfunc_t addshard = nullptr;
  void (*aheadshard)(void *, unsigned int, const unsigned char *) = nullptr;
  void (*shardrun)(void *, unsigned int, std::size_t) = nullptr;
  void (*joinruns)(void *) = nullptr;
  void *shard_private = nullptr;
  struct alignas(64) shardsample {  // each its own line of memory: counted by its adder alone
    zone_samples s;
  };
  std::vector<shardsample> shardsamples;
};

qel_result_t cb_add(void *arg, const dns_name_t *name, dns_rdataset_t *set) {
  auto *ctx = static_cast<loadctx *>(arg);
  qel_result_t r = ctx->add(ctx->add_private, name, set);
  if (r == QEL_R_SUCCESS) ctx->samples.add(name, set);
  return r;
}

unsigned int cb_setshards(void *arg, unsigned int count, std::size_t names, std::size_t bytes) {
  auto *ctx = static_cast<loadctx *>(arg);
  unsigned int n = ctx->setshards(ctx->shard_private, count, names, bytes);
  try {
    ctx->shardsamples.resize(n);
    for (auto &[s] : ctx->shardsamples) {
      s.watch = ctx->samples.watch;
      s.spf = ctx->samples.spf;
    }
  } catch (const std::bad_alloc &) {
    return 1;  // the database's shards serve one thread as well
  }
  return n;
}

unsigned int cb_shardof(void *arg, const dns_name_t *name) {
  auto *ctx = static_cast<loadctx *>(arg);
  return ctx->shardof(ctx->shard_private, name);
}

qel_result_t cb_addshard(void *arg, unsigned int shard, const dns_name_t *name, dns_rdataset_t *set) {
  auto *ctx = static_cast<loadctx *>(arg);
  qel_result_t r = ctx->addshard(ctx->shard_private, shard, name, set);
  if (r == QEL_R_SUCCESS) ctx->shardsamples[shard].s.add(name, set);
  return r;
}

void cb_aheadshard(void *arg, unsigned int shard, const unsigned char *name) {
  auto *ctx = static_cast<loadctx *>(arg);
  ctx->aheadshard(ctx->shard_private, shard, name);
}

void cb_shardrun(void *arg, unsigned int shard, std::size_t seq) {
  auto *ctx = static_cast<loadctx *>(arg);
  ctx->shardrun(ctx->shard_private, shard, seq);
}

void cb_joinruns(void *arg) {
  auto *ctx = static_cast<loadctx *>(arg);
  ctx->joinruns(ctx->shard_private);
}

void cb_vlog(dns_rdatacallbacks_t *cb, int level, const char *fmt, va_list ap) {
  auto *ctx = static_cast<loadctx *>(cb->error_private);
  char msg[4096];
  std::vsnprintf(msg, sizeof(msg), fmt, ap);
  dns_zone_log(ctx->zone, level, "%s", msg);
}
void cb_error(dns_rdatacallbacks_t *cb, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  cb_vlog(cb, QEL_LOG_ERROR, fmt, ap);
  va_end(ap);
}
void cb_warn(dns_rdatacallbacks_t *cb, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  cb_vlog(cb, QEL_LOG_WARNING, fmt, ap);
  va_end(ap);
}

// The master-file loader's seam. It returns the loader's first error, and
// DNS_R_SEENINCLUDE counts as success; the owner names it kept while loading
// go to *samples.
qel_result_t read_master(dns_zone_t *zone, dns_db_t *db, const std::string &file, dns_masterformat_t format,
                         bool *loader_checked, zone_samples *samples) {
  loadctx ctx{zone};
  // The loader runs the name checks: the data checks after it need only
  // visit the owners of the sets they look at.
  ctx.samples.watch = true;
  ctx.samples.spf = (zone->options.load() & DNS_ZONEOPT_CHECKSPF) != 0;
  dns_rdatacallbacks_t callbacks;
  dns_rdatacallbacks_init(&callbacks);
  qel_result_t r = dns_db_beginload(db, &callbacks);
  if (r != QEL_R_SUCCESS) return r;
  ctx.add = callbacks.add;
  ctx.add_private = callbacks.add_private;
  callbacks.add = cb_add;
  callbacks.add_private = &ctx;
  if (callbacks.addshard != nullptr && callbacks.shard_private == ctx.add_private) {
    ctx.setshards = callbacks.setshards;
    ctx.shardof = callbacks.shardof;
    ctx.addshard = callbacks.addshard;
    ctx.aheadshard = callbacks.aheadshard;
    ctx.shardrun = callbacks.shardrun;
    ctx.joinruns = callbacks.joinruns;
    ctx.shard_private = callbacks.shard_private;
    callbacks.setshards = cb_setshards;
    callbacks.shardof = cb_shardof;
    callbacks.addshard = cb_addshard;
    if (ctx.aheadshard != nullptr) callbacks.aheadshard = cb_aheadshard;
    if (ctx.shardrun != nullptr && ctx.joinruns != nullptr) {
      callbacks.shardrun = cb_shardrun;
      callbacks.joinruns = cb_joinruns;
    } else {
      callbacks.shardrun = nullptr;
      callbacks.joinruns = nullptr;
    }
    callbacks.shard_private = &ctx;
  }
  callbacks.error = cb_error;
  callbacks.warn = cb_warn;
  callbacks.error_private = &ctx;
  callbacks.warn_private = &ctx;
  // A raw file's header says which raw serial a signed copy came from.
  callbacks.rawdata = [](void *z, const dns_masterrawheader_t *h) {
    dns_masterrawheader_t kept = *h;
    kept.flags &= DNS_MASTERRAW_SOURCESERIALSET;
    dns_zone_setrawdata(static_cast<dns_zone_t *>(z), &kept);
  };
  callbacks.zone = zone;
  // The loader runs the record-by-record checks, so that messages name the line.
  unsigned int opts = zone->options.load();
  unsigned int lopts = DNS_MASTER_ZONE;
  if ((opts & DNS_ZONEOPT_CHECKNAMES) != 0) lopts |= DNS_MASTER_CHECKNAMES;
  if ((opts & DNS_ZONEOPT_CHECKNAMESFAIL) != 0) lopts |= DNS_MASTER_CHECKNAMES | DNS_MASTER_CHECKNAMESFAIL;
  if ((opts & DNS_ZONEOPT_CHECKWILDCARD) != 0) lopts |= DNS_MASTER_CHECKWILDCARD;
  if ((opts & DNS_ZONEOPT_CHECKDUPRECORDS) != 0) lopts |= DNS_MASTER_CHECKDUPRR;
  if ((opts & DNS_ZONEOPT_CHECKDUPRECORDSFAIL) != 0) lopts |= DNS_MASTER_CHECKDUPRR | DNS_MASTER_CHECKDUPRRFAIL;
  *loader_checked = true;
  qel_result_t lr = dns_master_loadfile2(file.c_str(), zone->origin, zone->origin, zone->rdclass, lopts, &callbacks,
                                         zone->mctx, format);
  callbacks.add = ctx.add;
  callbacks.add_private = ctx.add_private;
  if (ctx.addshard != nullptr) callbacks.shard_private = ctx.shard_private;
  // The samples of the shards joined, and the kept owners sorted, while the
  // database ends its load.
  auto join = [&ctx] {
    try {
      for (auto &[s] : ctx.shardsamples) {
        ctx.samples.sets += s.sets;
        for (const dns_fixedname_t &f : s.names) {  // a fixed name points into itself: copied by name
          dns_fixedname_t &to = ctx.samples.names.emplace_back();
          (void)dns_name_copy(&f.name, dns_fixedname_initname(&to), nullptr);
        }
      }
    } catch (const std::bad_alloc &) {
      ctx.samples.names.clear();  // the checks go unsplit
    }
    try {
      std::vector<zone_samples *> shards;
      for (auto &[s] : ctx.shardsamples) shards.push_back(&s);
      ctx.samples.order(shards);
    } catch (const std::bad_alloc &) {
      ctx.samples.lost = true;
    }
  };
  dns__thread joiner;
  try {
    joiner = dns__thread(join);
  } catch (const std::system_error &) {
    join();
  }
  r = dns_db_endload(db, &callbacks);
  if (joiner.joinable()) joiner.join();
  *samples = std::move(ctx.samples);
  if (lr == DNS_R_SEENINCLUDE) lr = QEL_R_SUCCESS;
  return lr != QEL_R_SUCCESS ? lr : r;
}

// ---- checks on loaded data ----

struct checker {
  dns_zone_t *zone;
  dns_db_t *db;
  dns_dbversion_t *ver = nullptr;
  unsigned int opts;
  bool failed = false;
  unsigned int errors = 0;
  // A range walked beside others keeps its messages, so that they are
  // logged in the order of one whole walk.
  bool keep = false;
  std::vector<std::pair<int, std::string>> kept;
  bool nomemory = false;
  int apexdname = -1;  // whether the apex holds a DNAME, once asked

  void log(int level, const char *msg) {
    if (!keep) {
      dns_zone_log(zone, level, "%s", msg);
      return;
    }
    try {
      kept.emplace_back(level, msg);
    } catch (const std::bad_alloc &) {
      nomemory = true;  // a message lost: the zone is not passed unseen
    }
  }
  void error(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    char msg[4096];
    std::vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    log(QEL_LOG_ERROR, msg);
    failed = true;
    errors++;
  }
  void warn(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    char msg[4096];
    std::vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    log(QEL_LOG_WARNING, msg);
  }
  bool has(unsigned int bit) const { return (opts & bit) != 0; }
  std::vector<dns_rdata_t> rds;  // the records of the set in hand (reused)
};

bool hasset(checker &c, const dns_name_t *name, dns_rdatatype_t type, dns_rdataset_t *out) {
  dns_dbnode_t *node = nullptr;
  if (dns_db_findnode(c.db, name, false, &node) != QEL_R_SUCCESS) return false;
  dns_rdataset_t tmp;
  dns_rdataset_init(&tmp);
  dns_rdataset_t *set = out != nullptr ? out : &tmp;
  qel_result_t r = dns_db_findrdataset(c.db, node, c.ver, type, 0, 0, set, nullptr);
  dns_db_detachnode(c.db, &node);
  if (dns_rdataset_isassociated(&tmp)) dns_rdataset_disassociate(&tmp);
  return r == QEL_R_SUCCESS;
}

// The name a record of an MX, SRV or NS set points at, after its `skip`
// fixed bytes: stored records are whole and uncompressed, so it is read in
// place; false for one that does not hold a name there.
bool target_of(const dns_rdata_t &rd, unsigned int skip, dns_name_t *target) {
  if (rd.length <= skip) return false;
  qel_region_t r{rd.data + skip, rd.length - skip};
  dns_name_init(target, nullptr);
  dns_name_fromregion(target, &r);
  return dns_name_isabsolute(target);
}

// A target whose text reads as an address.
bool looks_like_address(const dns_name_t *target) {
  // A target with a byte other than a digit, and no colon, reads as neither
  // form of address (most hold a letter): its text need not be made.
  qel_region_t wire;
  dns_name_toregion(target, &wire);
  bool other = false;
  for (unsigned int i = 0; i < wire.length && !other; i += 1 + wire.base[i])
    for (unsigned int j = i + 1; j <= i + wire.base[i] && j < wire.length && !other; ++j)
      other = wire.base[j] < '0' || wire.base[j] > '9';
  // (A length byte that reads as a colon only sends the name the long way.)
  if (other && std::memchr(wire.base, ':', wire.length) == nullptr) return false;
  char text[DNS_NAME_FORMATSIZE];
  dns_name_format(target, text, sizeof(text));
  unsigned char buf[16];
  return inet_pton(AF_INET, text, buf) == 1 || inet_pton(AF_INET6, text, buf) == 1;
}

// A set's owner and type as text, made only when a message needs them.
struct settext {
  const dns_name_t *name;
  dns_rdatatype_t t;
  std::string o;
  char ty[32] = "";
  const char *owner() {
    if (o.empty()) o = fmtname(name);
    return o.c_str();
  }
  const char *type() {
    if (ty[0] == '\0') dns_rdatatype_format(t, ty, sizeof(ty));
    return ty;
  }
};

void check_isaddress(checker &c, settext &owner, const char *kind, const dns_name_t *target, bool check,
                     bool fail, qel_result_t result) {
  if (!check || !looks_like_address(target)) return;
  std::string t = fmtname(target);
  if (fail)
    c.error(kIsAddress, owner.owner(), kind, t.c_str(), dns_result_totext(result));
  else
    c.warn(kIsAddressWarn, owner.owner(), kind, t.c_str(), dns_result_totext(result));
}

enum class tkind { ns, mx, srv };

// A target that must be authoritative data with addresses (integrity).
void check_target(checker &c, const dns_name_t *owner, const dns_name_t *target, tkind kind) {
  const char *kname = kind == tkind::ns ? "NS" : kind == tkind::mx ? "MX" : "SRV";
  // The texts of the messages, made only for one.
  auto o = [owner] { return fmtname(owner); };
  auto t = [target] { return fmtname(target); };
  dns_zone_t *zone = c.zone;
  auto outside = [&]() {
    bool ok = true;
    if (kind == tkind::mx && zone->checkmx != nullptr) ok = zone->checkmx(zone, target, owner);
    if (kind == tkind::srv && zone->checksrv != nullptr) ok = zone->checksrv(zone, target, owner);
    if (kind == tkind::ns && zone->checkns != nullptr) ok = zone->checkns(zone, target, owner, nullptr, nullptr);
    if (!ok) c.failed = true;
  };
  if (!dns_name_issubdomain(target, dns_db_origin(c.db))) {
    outside();
    return;
  }
  dns_fixedname_t ff;
  dns_name_t *found = dns_fixedname_initname(&ff);
  // Only what the finds give is asked: no set is bound.
  qel_result_t r = dns_db_find(c.db, target, c.ver, dns_rdatatype_a, DNS_DBFIND_GLUEOK, 0, nullptr, found, nullptr,
                               nullptr);
  if (r == DNS_R_NXRRSET)
    r = dns_db_find(c.db, target, c.ver, dns_rdatatype_aaaa, DNS_DBFIND_GLUEOK, 0, nullptr, found, nullptr, nullptr);
  switch (r) {
    case QEL_R_SUCCESS:
      return;
    case DNS_R_GLUE:
    case DNS_R_DELEGATION:
    case DNS_R_ZONECUT:
      // Below a zone cut: not this zone's data.
      if (kind != tkind::ns) {
        outside();
        return;
      }
      if (zone->checkns != nullptr) {
        dns_rdataset_t a, aaaa;
        dns_rdataset_init(&a);
        dns_rdataset_init(&aaaa);
        hasset(c, target, dns_rdatatype_a, &a);
        hasset(c, target, dns_rdatatype_aaaa, &aaaa);
        if (!zone->checkns(zone, target, owner, &a, &aaaa)) c.failed = true;
        if (dns_rdataset_isassociated(&a)) dns_rdataset_disassociate(&a);
        if (dns_rdataset_isassociated(&aaaa)) dns_rdataset_disassociate(&aaaa);
        return;
      }
      if (r == DNS_R_GLUE || hasset(c, target, dns_rdatatype_aaaa, nullptr)) return;
      c.error(kNoAddress, o().c_str(), kname, t().c_str());
      return;
    case DNS_R_CNAME: {
      if (kind == tkind::ns) {
        c.error(kIsCNAME, o().c_str(), kname, t().c_str());
        return;
      }
      unsigned int warnbit = kind == tkind::mx ? DNS_ZONEOPT_WARNMXCNAME : DNS_ZONEOPT_WARNSRVCNAME;
      unsigned int ignbit = kind == tkind::mx ? DNS_ZONEOPT_IGNOREMXCNAME : DNS_ZONEOPT_IGNORESRVCNAME;
      if (c.has(warnbit) && c.has(ignbit)) return;
      if (c.has(warnbit))
        c.warn(kIsCNAMEWarn, o().c_str(), kname, t().c_str());
      else
        c.error(kIsCNAME, o().c_str(), kname, t().c_str());
      return;
    }
    case DNS_R_DNAME: {
      std::string d = fmtname(found);
      c.error(kBelowDNAME, o().c_str(), kname, t().c_str(), d.c_str());
      return;
    }
    default:
      // Only a name server's target without addresses fails the load (an
      // MX's with check-mx fail): an update may take the addresses of an MX
      // or SRV target away, and the zone must load again after it.
      if (kind == tkind::ns || (kind == tkind::mx && c.has(DNS_ZONEOPT_CHECKMXFAIL)))
        c.error(kNoAddress, o().c_str(), kname, t().c_str());
      else
        c.warn(kNoAddress, o().c_str(), kname, t().c_str());
      return;
  }
}

// Whether a DNAME at the apex or at a name between it and `name` (not at
// `name` itself) turns a find below `name` away.
bool dname_above(checker &c, const dns_name_t *name) {
  const dns_name_t *origin = dns_db_origin(c.db);
  if (c.apexdname < 0) c.apexdname = hasset(c, origin, dns_rdatatype_dname, nullptr) ? 1 : 0;
  if (c.apexdname != 0) return true;
  const unsigned int nl = dns_name_countlabels(name), ol = dns_name_countlabels(origin);
  for (unsigned int k = ol + 1; k < nl; ++k) {
    dns_name_t above;
    dns_name_init(&above, nullptr);
    dns_name_getlabelsequence(name, nl - k, k, &above);
    if (hasset(c, &above, dns_rdatatype_dname, nullptr)) return true;
  }
  return false;
}

// A delegation's NS target below a cut of this zone must have glue.
void check_delegation_target(checker &c, const dns_name_t *owner, const dns_name_t *target) {
  dns_zone_t *zone = c.zone;
  if (!dns_name_issubdomain(target, dns_db_origin(c.db))) {
    if (zone->checkns != nullptr && !zone->checkns(zone, target, owner, nullptr, nullptr)) c.failed = true;
    return;
  }
  // The delegation's own glue: a find of it could end only at this cut
  // (nothing above it is one, or the owner would not be checked as a
  // delegation), unless a DNAME above turns it away. Then the target's own
  // node says what the find and the look-ups after it would, for the price
  // of one of them.
  if (zone->checkns == nullptr && dns_name_issubdomain(target, owner) && !dname_above(c, owner)) {
    bool found = false;
    dns_dbnode_t *node = nullptr;
    if (dns_db_findnode(c.db, target, false, &node) == QEL_R_SUCCESS) {
      for (dns_rdatatype_t type : {dns_rdatatype_a, dns_rdatatype_aaaa}) {
        dns_rdataset_t set;
        dns_rdataset_init(&set);
        found = dns_db_findrdataset(c.db, node, c.ver, type, 0, 0, &set, nullptr) == QEL_R_SUCCESS;
        if (dns_rdataset_isassociated(&set)) dns_rdataset_disassociate(&set);
        if (found) break;
      }
      dns_db_detachnode(c.db, &node);
    }
    if (!found) {
      std::string o = fmtname(owner), t = fmtname(target);
      c.error(kNoAddress, o.c_str(), "NS", t.c_str());
    }
    return;
  }
  dns_fixedname_t ff;
  dns_name_t *found = dns_fixedname_initname(&ff);
  qel_result_t r = dns_db_find(c.db, target, c.ver, dns_rdatatype_a, DNS_DBFIND_GLUEOK, 0, nullptr, found,
                               nullptr, nullptr);
  bool belowcut = r == DNS_R_GLUE || r == DNS_R_DELEGATION || r == DNS_R_ZONECUT;
  if (!belowcut) {
    check_target(c, owner, target, tkind::ns);
    return;
  }
  bool own = dns_name_issubdomain(target, owner);
  if (!own && !c.has(DNS_ZONEOPT_CHECKSIBLING)) return;
  // Its A glue found, and no checker to hand the sets to: it has an address.
  if (r == DNS_R_GLUE && zone->checkns == nullptr) return;
  dns_rdataset_t a, aaaa;
  dns_rdataset_init(&a);
  dns_rdataset_init(&aaaa);
  bool ha = hasset(c, target, dns_rdatatype_a, &a);
  bool haaaa = hasset(c, target, dns_rdatatype_aaaa, &aaaa);
  if (zone->checkns != nullptr) {
    if (!zone->checkns(zone, target, owner, &a, &aaaa)) c.failed = true;
  } else if (!ha && !haaaa) {
    std::string o = fmtname(owner), t = fmtname(target);
    c.error(kNoAddress, o.c_str(), "NS", t.c_str());
  }
  if (dns_rdataset_isassociated(&a)) dns_rdataset_disassociate(&a);
  if (dns_rdataset_isassociated(&aaaa)) dns_rdataset_disassociate(&aaaa);
}

void check_set(checker &c, const dns_name_t *name, dns_rdataset_t *set, bool apex, bool occluded, bool hasspf,
               bool namechecks) {
  settext text{name, set->type};
  // Names inside and of the records.
  if (namechecks && c.has(DNS_ZONEOPT_CHECKNAMES)) {
    bool fail = c.has(DNS_ZONEOPT_CHECKNAMESFAIL);
    bool ownerbad = !dns_rdata_checkowner(name, set->rdclass, set->type, true);
    if (ownerbad) {
      if (fail)
        c.error(kNotHostName, text.owner(), text.type(), text.owner());
      else
        c.warn(kNotHostName, text.owner(), text.type(), text.owner());
    }
    for (qel_result_t r = dns_rdataset_first(set); r == QEL_R_SUCCESS; r = dns_rdataset_next(set)) {
      dns_rdata_t rd = DNS_RDATA_INIT;
      dns_rdataset_current(set, &rd);
      dns_fixedname_t fb;
      dns_name_t *bad = dns_fixedname_initname(&fb);
      if (!dns_rdata_checknames(&rd, name, bad)) {
        std::string b = fmtname(bad);
        if (fail)
          c.error(kNotHostName, text.owner(), text.type(), b.c_str());
        else
          c.warn(kNotHostName, text.owner(), text.type(), b.c_str());
      }
    }
  }
  // Records equal but for letter case.
  if (namechecks && c.has(DNS_ZONEOPT_CHECKDUPRECORDS | DNS_ZONEOPT_CHECKDUPRECORDSFAIL)) {
    std::vector<dns_rdata_t> &rds = c.rds;
    rds.clear();
    for (qel_result_t r = dns_rdataset_first(set); r == QEL_R_SUCCESS && rds.size() < 512;
         r = dns_rdataset_next(set)) {
      dns_rdata_t rd = DNS_RDATA_INIT;
      dns_rdataset_current(set, &rd);
      rds.push_back(rd);
    }
    bool dup = false;
    for (std::size_t i = 0; i < rds.size() && !dup; ++i)
      for (std::size_t j = i + 1; j < rds.size() && !dup; ++j)
        dup = dns_rdata_compare(&rds[i], &rds[j]) == 0 &&
              (rds[i].length != rds[j].length || std::memcmp(rds[i].data, rds[j].data, rds[i].length) != 0);
    if (dup) {
      if (c.has(DNS_ZONEOPT_CHECKDUPRECORDSFAIL))
        c.error(kDupCase, text.owner(), text.type());
      else
        c.warn(kDupCase, text.owner(), text.type());
    }
  }
  if (set->type == dns_rdatatype_txt && c.has(DNS_ZONEOPT_CHECKSPF) && !hasspf) {
    for (qel_result_t r = dns_rdataset_first(set); r == QEL_R_SUCCESS; r = dns_rdataset_next(set)) {
      dns_rdata_t rd = DNS_RDATA_INIT;
      dns_rdataset_current(set, &rd);
      if (dns__zone_spftext(&rd)) {
        c.warn(kSPF, text.owner());
        break;
      }
    }
  }
  if (occluded) return;
  bool integrity = c.has(DNS_ZONEOPT_CHECKINTEGRITY);
  for (qel_result_t r = dns_rdataset_first(set); r == QEL_R_SUCCESS; r = dns_rdataset_next(set)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(set, &rd);
    dns_name_t target;
    if (set->type == dns_rdatatype_mx) {
      if (!target_of(rd, 2, &target)) continue;  // after the preference
      check_isaddress(c, text, "MX", &target, c.has(DNS_ZONEOPT_CHECKMX), c.has(DNS_ZONEOPT_CHECKMXFAIL),
                      DNS_R_MXISADDRESS);
      if (integrity && !dns_name_equal(&target, dns_rootname)) check_target(c, name, &target, tkind::mx);
    } else if (set->type == dns_rdatatype_srv) {
      if (!target_of(rd, 6, &target)) continue;  // after priority, weight and port
      if (integrity && !dns_name_equal(&target, dns_rootname)) check_target(c, name, &target, tkind::srv);
    } else if (set->type == dns_rdatatype_ns) {
      if (!target_of(rd, 0, &target)) continue;
      check_isaddress(c, text, "NS", &target, c.has(DNS_ZONEOPT_CHECKNS), c.has(DNS_ZONEOPT_CHECKNSFAIL),
                      DNS_R_NSISADDRESS);
      if (!integrity) continue;
      if (apex)
        check_target(c, name, &target, tkind::ns);
      else
        check_delegation_target(c, name, &target);
    }
  }
}

// The highest delegation above name, for a walk that starts there.
void enclosing_cut(checker &c, const dns_name_t *name, dns_name_t *cut, bool *havecut) {
  const dns_name_t *origin = dns_db_origin(c.db);
  if (!dns_name_issubdomain(name, origin)) return;
  unsigned int nl = dns_name_countlabels(name), ol = dns_name_countlabels(origin);
  for (unsigned int k = ol + 1; k < nl; ++k) {
    dns_name_t above;
    dns_name_init(&above, nullptr);
    dns_name_getlabelsequence(name, nl - k, k, &above);
    if (hasset(c, &above, dns_rdatatype_ns, nullptr)) {
      *havecut = dns_name_copy(&above, cut, nullptr) == QEL_R_SUCCESS;
      return;
    }
  }
}

// Where a walk of the checks stands: the delegation that the names it meets
// lie below, if any.
struct walkstate {
  dns_fixedname_t fcut;
  dns_name_t *cut = dns_fixedname_initname(&fcut);
  bool havecut = false;
  qeldb::nodesets sets;
};

// One node's checks, the nodes met in canonical order.
void check_node(checker &c, walkstate &w, dns_dbnode_t *node, const dns_name_t *name, bool namechecks) {
  dns_db_t *db = c.db;
  bool apex = dns_name_equal(name, dns_db_origin(db));
  bool below = w.havecut && dns_name_issubdomain(name, w.cut) && !dns_name_equal(name, w.cut);
  if (!below) w.havecut = false;
  if (c.has(DNS_ZONEOPT_CHECKWILDCARD) && namechecks && dns_name_internalwildcard(name)) {
    std::string n = fmtname(name);
    c.warn(kWildcard, n.c_str());
  }
  // What the node holds, in the order the database lists it.
  qeldb::nodesets &sets = w.sets;
  (void)sets.load(db, c.ver, node);
  auto holds = [&](dns_rdatatype_t type) {
    return std::any_of(sets.sets().begin(), sets.sets().end(),
                       [type](const dns_rdataset_t &s) { return s.type == type; });
  };
  bool iscut = !apex && !below && holds(dns_rdatatype_ns);
  bool hasspf = holds(dns_rdatatype_spf);
  for (dns_rdataset_t &set : sets.sets()) {
    if (set.covers != 0) continue;
    // At a cut only the NS set is checked as delegation data; below it all is glue.
    bool occluded = below || (iscut && set.type != dns_rdatatype_ns);
    check_set(c, name, &set, apex, occluded, hasspf, namechecks);
  }
  sets.clear();
  if (iscut) {
    (void)dns_name_copy(name, w.cut, nullptr);
    w.havecut = true;
  }
}

// The nodes of the iterator's trees (DNS_DB_* options) in order, from the
// one at or after `from` (nullptr: the first) to the last before `to`
// (nullptr: the last).
void check_nodes(checker &c, unsigned int options, const dns_name_t *from, const dns_name_t *to, bool namechecks) {
  dns_db_t *db = c.db;
  dns_dbiterator_t *it = nullptr;
  if (dns_db_createiterator(db, options, &it) != QEL_R_SUCCESS) return;  // a driver without listings
  walkstate w;
  dns_fixedname_t fname;
  dns_name_t *name = dns_fixedname_initname(&fname);
  qel_result_t r = from == nullptr ? dns_dbiterator_first(it) : dns_dbiterator_seek(it, from);
  if (r == QEL_R_NOTFOUND) r = QEL_R_SUCCESS;  // on the next node
  for (bool first = true; r == QEL_R_SUCCESS; r = dns_dbiterator_next(it)) {
    dns_dbnode_t *node = nullptr;
    qel_result_t cr = dns_dbiterator_current(it, &node, name);
    if (cr == QEL_R_NOMORE) break;  // a seek past the last node
    if (cr != QEL_R_SUCCESS) continue;
    (void)dns_dbiterator_pause(it);
    if (to != nullptr && dns_name_compare(name, to) >= 0) {
      dns_db_detachnode(db, &node);
      break;
    }
    if (first && from != nullptr) enclosing_cut(c, name, w.cut, &w.havecut);
    first = false;
    check_node(c, w, node, name, namechecks);
    dns_db_detachnode(db, &node);
  }
  dns_dbiterator_destroy(&it);
}

// The kept owners [from, to) of a load (in canonical order), found one by
// one: the nodes a whole walk would meet that can give a message, in its
// order.
void check_owners(checker &c, const zone_samples &kept, std::size_t from, std::size_t to) {
  walkstate w;
  // Far enough ahead for the slots to come in while the owners before are
  // checked.
  constexpr std::size_t kAhead = 16;
  std::size_t fetched = from;
  for (std::size_t i = from; i < to; ++i) {
    for (; fetched < std::min(i + kAhead, to); ++fetched) {
      auto [p, len] = kept.ownerkey(fetched);
      qeldb::prefetch_node(c.db, {p, len});
    }
    dns_dbnode_t *node = nullptr;
    dns_name_t name;
    auto [p, len] = kept.ownerkey(i);
    if (qeldb::findnode_bykey(c.db, {p, len}, &node, &name) != QEL_R_SUCCESS) continue;
    if (i == from && from != 0) enclosing_cut(c, &name, w.cut, &w.havecut);
    check_node(c, w, node, &name, false);
    dns_db_detachnode(c.db, &node);
  }
}

// The threads that walk a loaded zone's checks side by side: one per CPU, up
// to a point where the walks would contend more than they gain.
std::size_t check_threads() {
  constexpr unsigned int kMaxThreads = 12;
  return std::min(qel_os_ncpus(), kMaxThreads);
}

// The ranges they take one after another: several per thread where the zone
// is large enough, since the names of one range may cost much more to check
// than another's (delegations and mail hosts against plain addresses), and
// no thread should wait on one.
std::size_t check_parts(const zone_samples &samples) {
  std::size_t parts = check_threads() * 4;
  while (parts > check_threads() && samples.names.size() < parts * 4) parts /= 2;
  return parts;
}

// Returns DNS_R_BADZONE when a "fail" check failed. With names that split the
// zone (in canonical order), the ranges between them are walked side by side,
// by threads that take them in turn, and their messages are logged after, in the
// order of one whole walk. With the owners a load kept (and no name checks
// left to do), only their nodes are visited, in ranges of them taken the same
// way. The zone's outside checkers are not made for threads: with one set,
// the walk stays whole.
qel_result_t check_data(dns_zone_t *zone, dns_db_t *db, unsigned int opts, bool namechecks,
                        const std::vector<const dns_name_t *> &splits = {}, const zone_samples *kept = nullptr) {
  // (Kept owners are found by their keys in the built-in database.)
  if (kept != nullptr && (namechecks || kept->lost || !kept->watch || !qeldb::is_rbt(db) || dns_db_iscache(db)))
    kept = nullptr;
  const bool outside = zone->checkmx != nullptr || zone->checkns != nullptr || zone->checksrv != nullptr;
  const std::size_t owners = kept != nullptr ? kept->owners.size() : 0;
  // Ranges of owners worth a thread's start each.
  constexpr std::size_t kOwnersEach = 1024;
  std::size_t n = 1;
  if (!outside && kept != nullptr)
    n = std::clamp<std::size_t>(owners / kOwnersEach, 1, check_threads() * 4);
  else if (!outside && !splits.empty())
    n = splits.size() + 1;
  const bool whole = n == 1;
  std::vector<checker> cs(n, checker{zone, db, nullptr, opts});
  auto walk = [&](std::size_t i) {
    try {
      if (kept != nullptr)
        check_owners(cs[i], *kept, owners * i / n, owners * (i + 1) / n);
      else
        check_nodes(cs[i], 0, i == 0 || whole ? nullptr : splits[i - 1], i < n - 1 ? splits[i] : nullptr,
                    namechecks);
    } catch (const std::bad_alloc &) {
      cs[i].nomemory = true;  // a walk cut short passes nothing
    }
  };
  for (checker &c : cs) {
    c.keep = !whole;
    dns_db_currentversion(db, &c.ver);
  }
  // Threads take the ranges in turn; one that cannot start leaves them to the others.
  std::atomic<std::size_t> next{0};
  dns__onthreads(std::min(n, check_threads()), [&](std::size_t) {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) walk(i);
  });
  bool failed = false, nomemory = false;
  for (checker &c : cs) {
    for (const auto &[level, msg] : c.kept) dns_zone_log(zone, level, "%s", msg.c_str());
    failed = failed || c.failed;
    nomemory = nomemory || c.nomemory;
    dns_db_closeversion(db, &c.ver, false);
  }
  return nomemory ? QEL_R_NOMEMORY : failed ? DNS_R_BADZONE : QEL_R_SUCCESS;
}

qel_result_t check_apex(dns_zone_t *zone, dns_db_t *db) {
  dns_dbversion_t *ver = nullptr;
  dns_db_currentversion(db, &ver);
  unsigned int soacount = 0;
  bool hasns = false;
  dns_dbnode_t *node = nullptr;
  if (dns_db_findnode(db, dns_db_origin(db), false, &node) == QEL_R_SUCCESS) {
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    if (dns_db_findrdataset(db, node, ver, dns_rdatatype_soa, 0, 0, &set, nullptr) == QEL_R_SUCCESS) {
      soacount = dns_rdataset_count(&set);
      dns_rdataset_disassociate(&set);
    }
    if (dns_db_findrdataset(db, node, ver, dns_rdatatype_ns, 0, 0, &set, nullptr) == QEL_R_SUCCESS) {
      hasns = dns_rdataset_count(&set) > 0;
      dns_rdataset_disassociate(&set);
    }
    dns_db_detachnode(db, &node);
  }
  dns_db_closeversion(db, &ver, false);
  qel_result_t r = QEL_R_SUCCESS;
  if (soacount == 0) {
    dns_zone_log(zone, QEL_LOG_ERROR, "%s", kNoSOA);
    r = DNS_R_BADZONE;
  } else if (soacount > 1) {
    dns_zone_log(zone, QEL_LOG_ERROR, kManySOA, soacount);
    r = DNS_R_BADZONE;
  }
  if (!hasns) {
    dns_zone_log(zone, QEL_LOG_ERROR, "%s", kNoNS);
    r = DNS_R_BADZONE;
  }
  return r;
}

bool needsapex(dns_zonetype_t t) {
  return t == dns_zone_master || t == dns_zone_slave || t == dns_zone_stub || t == dns_zone_redirect;
}

// The apex SOA serial, through the generic calls so that driver databases answer too.
qel_result_t soaserial(dns_db_t *db, std::uint32_t *serial) {
  dns_dbversion_t *ver = nullptr;
  dns_db_currentversion(db, &ver);
  dns_dbnode_t *node = nullptr;
  qel_result_t r = dns_db_findnode(db, dns_db_origin(db), false, &node);
  if (r == QEL_R_SUCCESS) {
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    r = dns_db_findrdataset(db, node, ver, dns_rdatatype_soa, 0, 0, &set, nullptr);
    if (r == QEL_R_SUCCESS) {
      r = dns_rdataset_first(&set);
      if (r == QEL_R_SUCCESS) {
        dns_rdata_t rd = DNS_RDATA_INIT;
        dns_rdataset_current(&set, &rd);
        *serial = dns_soa_getserial(&rd);
      }
      dns_rdataset_disassociate(&set);
    }
    dns_db_detachnode(db, &node);
  }
  dns_db_closeversion(db, &ver, false);
  return r;
}

// The new database becomes the zone's data.
// A driver's serial may stay as it is across loads (the built-in zones keep
// 0): only one that goes back is warned about.
void install(dns_zone_t *zone, dns_db_t *db, std::vector<zone_filestamp> stamps, bool logserial,
             bool driver = false) {
  std::uint32_t serial = 0;
  bool have = soaserial(db, &serial) == QEL_R_SUCCESS;
  dns_db_t *old = nullptr, *oldpub = nullptr;
  bool hadserial = false;
  std::uint32_t oldserial = 0;
  {
    qel::lock_guard g(zone->lock);
    old = zone->db;
    hadserial = old != nullptr && zone->have_serial;
    oldserial = zone->serial;
    zone->db = nullptr;
    dns_db_attach(db, &zone->db);
    oldpub = dns__zone_publishdb(zone);
    zone->loaded = true;
    zone->have_serial = have;
    zone->serial = serial;
    zone->dirty = false;
    zone->stamps = std::move(stamps);
  }
  // Updates and signing passes have moved the served serial past the loaded one.
  if (hadserial) (void)soaserial(old, &oldserial);
  dns__zone_retiredb(oldpub);
  if (old != nullptr) dns_db_detach(&old);
  if (dns_zone_get_rpz(zone)) dns_db_rpz_ready(db);
  if (have && logserial) {
    if (hadserial && !qel_serial_gt(serial, oldserial) && !(driver && serial == oldserial))
      dns_zone_log(zone, QEL_LOG_WARNING, kNoAdvance, serial, oldserial);
    dns_zone_log(zone, QEL_LOG_INFO, kServing, serial);
  }
  // New data: the secondaries hear of it.
  if (have && (!hadserial || serial != oldserial)) dns__zone_queuenotify(zone);
}

qel_result_t create_db(dns_zone_t *zone, const std::vector<std::string> &dbtype, dns_db_t **dbp) {
  std::vector<char *> argv;
  for (std::size_t i = 1; i < dbtype.size(); ++i) argv.push_back(const_cast<char *>(dbtype[i].c_str()));
  return dns_db_create(zone->mctx, dbtype.empty() ? "rbt" : dbtype[0].c_str(), zone->origin, dns_dbtype_zone,
                       zone->rdclass, (unsigned int)argv.size(), argv.empty() ? nullptr : argv.data(), dbp);
}

struct loadflag {
  dns_zone_t *zone;
  ~loadflag() {
    qel::lock_guard g(zone->lock);
    zone->loading = false;
  }
};

qel_result_t load_locked_out(dns_zone_t *zone, bool force, bool *reloaded) {
  dns_zonetype_t type;
  std::string file, journal;
  bool have_file, loaded, inlinepair, follows;
  dns_masterformat_t format;
  std::vector<std::string> dbtype;
  std::vector<zone_filestamp> stamps;
  unsigned int opts = zone->options.load();
  {
    qel::lock_guard g(zone->lock);
    type = zone->type;
    file = zone->file;
    have_file = zone->have_file;
    format = zone->format;
    dbtype = zone->dbtype;
    loaded = zone->db != nullptr;
    stamps = zone->stamps;
    inlinepair = zone->raw != nullptr;
    follows = dns__zone_followsmasters(zone);
    const char *j = dns_zone_getjournal(zone);
    journal = j != nullptr ? j : "";
  }
  if (type == dns_zone_staticstub || type == dns_zone_dlz || type == dns_zone_none) return QEL_R_SUCCESS;

  dns_db_t *db = nullptr;
  std::unique_ptr<dns_db_t *, void (*)(dns_db_t **)> dbguard(&db, [](dns_db_t **p) {
    if (*p != nullptr) dns_db_detach(p);
  });

  if (isdriver(dbtype)) {
    // Creating a driver's database is its load.
    qel_result_t r = create_db(zone, dbtype, &db);
    if (r == QEL_R_SUCCESS && needsapex(type)) r = check_apex(zone, db);
    if (r == QEL_R_SUCCESS) r = check_data(zone, db, opts, true);
    if (r != QEL_R_SUCCESS) {
      dns_zone_log(zone, QEL_LOG_ERROR, kLoadFailed, dbtype[0].c_str(), dns_result_totext(r));
      return r;
    }
    install(zone, db, {}, true, true);
    *reloaded = true;
    return QEL_R_SUCCESS;
  }

  zone_filestamp main = have_file ? stampfile(file) : zone_filestamp{};
  if (!have_file || !main.exists) {
    if (type == dns_zone_key) {
      if (loaded) return DNS_R_UPTODATE;
      qel_result_t r = create_db(zone, dbtype, &db);
      if (r != QEL_R_SUCCESS) return r;
      install(zone, db, {}, false);
      *reloaded = true;
      return QEL_R_SUCCESS;
    }
    if (follows) {
      if (!loaded) dns_zone_log(zone, QEL_LOG_INFO, "%s", kNoLocalCopy);
      return QEL_R_SUCCESS;
    }
    // The signed copy of an inline pair is built from its raw zone.
    if (inlinepair) return loaded ? DNS_R_UPTODATE : QEL_R_SUCCESS;
    // A master made in memory (installed by dns_zone_replacedb) has no file
    // to read: it stays as it is.
    if (type == dns_zone_master && !have_file && loaded) return DNS_R_UPTODATE;
    dns_zone_log(zone, QEL_LOG_ERROR, kLoadFailed, file.c_str(), have_file ? kFileNotFound : kNoFile);
    return QEL_R_FILENOTFOUND;
  }

  if (loaded && !force && uptodate(stamps)) return DNS_R_UPTODATE;

  std::vector<zone_filestamp> newstamps = stampall(file, format);
  // A master's edited file is journalled as its difference from the data
  // it replaces, so that secondaries keep getting IXFR.
  dns_db_t *old = nullptr;
  if (type == dns_zone_master && (opts & DNS_ZONEOPT_IXFRFROMDIFFS) != 0 && loaded &&
      dns_zone_getdb(zone, &old) != QEL_R_SUCCESS)
    old = nullptr;
  std::unique_ptr<dns_db_t *, void (*)(dns_db_t **)> oldguard(&old, [](dns_db_t **p) {
    if (*p != nullptr) dns_db_detach(p);
  });
  qel_result_t r = create_db(zone, dbtype, &db);
  bool loader_checked = false, replayed = false;
  zone_samples samples;
  if (r == QEL_R_SUCCESS) r = read_master(zone, db, file, format, &loader_checked, &samples);
  if (r == QEL_R_SUCCESS && (opts & DNS_ZONEOPT_NOMERGE) == 0 && !journal.empty() &&
      qel_file_exists(journal.c_str())) {
    std::uint32_t serial = 0;
    (void)soaserial(db, &serial);
    qel_result_t jr = dns_journal_rollforward(zone->mctx, db, 0, journal.c_str());
    replayed = jr == QEL_R_SUCCESS;
    samples.lost = true;  // the journal's owners were not kept: every node is checked
    if (jr == QEL_R_RANGE) {
      // The journal ends at the replaced data, which the difference continues.
      // Without one nothing can chain on it (every update's, signing pass's
      // or transfer's write would fail): the next change starts a new one.
      if (old == nullptr) {
        dns_zone_log(zone, QEL_LOG_WARNING, kJournalGap, journal.c_str(), serial);
        (void)qel_file_remove(journal.c_str());
      }
    } else if (jr != QEL_R_SUCCESS && jr != DNS_R_UPTODATE && jr != QEL_R_NOTFOUND) {
      dns_zone_log(zone, QEL_LOG_ERROR, kJournalFailed, dns_result_totext(jr));
      r = jr;
    }
  }
  // The difference from the replaced data is taken while the checks run.
  std::optional<zone_diffjob> diff;
  if (r == QEL_R_SUCCESS && old != nullptr) diff.emplace(zone, old, db, true);
  if (r == QEL_R_SUCCESS && needsapex(type)) r = check_apex(zone, db);
  if (r == QEL_R_SUCCESS)
    r = check_data(zone, db, opts, !loader_checked, samples.splits(check_parts(samples)), &samples);
  if (r != QEL_R_SUCCESS) {
    dns_zone_log(zone, QEL_LOG_ERROR, kLoadFailed, file.c_str(), dns_result_totext(r));
    return r;
  }
  // The journal first, as for transfers: whoever sees the new data (the
  // signed copy of an inline pair) finds its difference there.
  if (diff) (void)diff->commit();
  install(zone, db, std::move(newstamps), true);
  // What the journal added is in no file yet: a flush (sync, freeze) writes
  // it before the journal may go.
  if (replayed) dns_zone_markdirty(zone);
  *reloaded = true;
  return QEL_R_SUCCESS;
}

// ---- writing ----

// The zone's data in its format; raw dumps carry the header set by
// dns_zone_setrawdata (rawversion 0 asks for the version-0 form).
qel_result_t write_stream(dns_zone_t *zone, dns_db_t *db, std::FILE *fp, dns_masterformat_t format,
                          const dns_master_style_t *style, std::uint32_t rawversion) {
  dns_masterrawheader_t header;
  dns__zone_rawheader(zone, &header);
  if (rawversion == 0) header.flags |= DNS_MASTERRAW_COMPAT;
  return dns_master_dumptostream3(zone->mctx, db, nullptr, style != nullptr ? style : &dns_master_style_default,
                                  format, &header, fp);
}

}  // namespace

qel_result_t dns__zone_load(dns_zone_t *zone, bool force, bool *reloaded) {
  *reloaded = false;
  {
    qel::lock_guard g(zone->lock);
    if (zone->exiting) return QEL_R_SHUTTINGDOWN;
    if (zone->loading) return DNS_R_CONTINUE;
    zone->loading = true;
  }
  loadflag flag{zone};
  try {
    qel_result_t r = load_locked_out(zone, force, reloaded);
    if (r == QEL_R_SUCCESS && *reloaded && zone->type == dns_zone_key) dns__keyzone_loaded(zone);
    return dns__zone_inlineload(zone, force, r);
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
}

qel_result_t dns_zone_load(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  bool reloaded;
  return dns__zone_load(zone, false, &reloaded);
}

qel_result_t dns_zone_loadnew(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  {
    qel::lock_guard g(zone->lock);
    if (zone->loaded) return QEL_R_SUCCESS;
  }
  return dns_zone_load(zone);
}

qel_result_t dns_zone_loadandthaw(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  bool reloaded = false;
  dns_db_t *old = nullptr;
  if (dns_zone_getdb(zone, &old) != QEL_R_SUCCESS) old = nullptr;
  qel_result_t r = dns__zone_load(zone, false, &reloaded);
  // A file edited while frozen is no longer what the journal describes:
  // the journal goes, unless the load journalled the difference
  // (ixfr-from-differences).
  if ((r == QEL_R_SUCCESS || r == DNS_R_UPTODATE) && reloaded && old != nullptr && zone->type == dns_zone_master &&
      (zone->options.load() & DNS_ZONEOPT_IXFRFROMDIFFS) == 0) {
    dns_db_t *db = nullptr;
    if (dns_zone_getdb(zone, &db) == QEL_R_SUCCESS) {
      (void)dns__zone_journaldiff(zone, old, db);
      dns_db_detach(&db);
    }
  }
  if (old != nullptr) dns_db_detach(&old);
  if (r != QEL_R_SUCCESS && r != DNS_R_UPTODATE) return r;
  dns_zone_setupdatedisabled(zone, false);
  return r;
}

void dns_zone_unload(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  dns_db_t *old = nullptr, *oldpub = nullptr;
  {
    qel::lock_guard g(zone->lock);
    old = zone->db;
    zone->db = nullptr;
    oldpub = dns__zone_publishdb(zone);
    zone->loaded = false;
    zone->have_serial = false;
    zone->stamps.clear();
  }
  dns__zone_retiredb(oldpub);
  if (old != nullptr) dns_db_detach(&old);
}

qel_result_t dns_zone_setdb(dns_zone_t *zone, dns_db_t *db) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(db != nullptr);
  install(zone, db, {}, false);
  return QEL_R_SUCCESS;
}

qel_result_t dns__zone_checkdb(dns_zone_t *zone, dns_db_t *db, const std::vector<const dns_name_t *> &splits) {
  qel_result_t r = check_apex(zone, db);
  if (r == QEL_R_SUCCESS) r = check_data(zone, db, zone->options.load(), true, splits);
  return r;
}

// Policy triggers are indexed by the built-in database only.
qel_result_t dns_zone_rpz_enable(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  qel::lock_guard g(zone->lock);
  if (isdriver(zone->dbtype)) return QEL_R_NOTIMPLEMENTED;
  zone->is_rpz = true;
  return QEL_R_SUCCESS;
}

bool dns_zone_get_rpz(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  qel::lock_guard g(zone->lock);
  return zone->is_rpz;
}

qel_result_t dns_zone_replacedb(dns_zone_t *zone, dns_db_t *db, bool dump) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(db != nullptr);
  install(zone, db, {}, true);
  if (!dump) return QEL_R_SUCCESS;
  dns_zone_markdirty(zone);
  return dns_zone_flush(zone);
}

qel_result_t dns_zone_dlzpostload(dns_zone_t *zone, dns_db_t *db) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(db != nullptr);
  install(zone, db, {}, true);
  return QEL_R_SUCCESS;
}

void dns__zone_rawheader(dns_zone_t *zone, dns_masterrawheader_t *header) {
  dns_master_initrawheader(header);
  qel::lock_guard g(zone->lock);
  header->flags = zone->rawflags;
  header->sourceserial = zone->rawsourceserial;
  header->lastxfrin = zone->rawfiles;
}

qel_result_t dns__zone_opentemp(dns_zone_t *zone, std::string *tmpname, std::FILE **fp) {
  tmpname->clear();
  std::string file;
  {
    qel::lock_guard g(zone->lock);
    file = zone->file;
  }
  char tmp[4096];
  qel_result_t r = qel_file_mktemplate(file.c_str(), tmp, sizeof(tmp));
  if (r != QEL_R_SUCCESS) return r;
  // Managed-keys state holds public keys only: readable by all.
  r = zone->type == dns_zone_key ? qel_file_openuniquemode(tmp, 0644, fp) : qel_file_openunique(tmp, fp);
  if (r != QEL_R_SUCCESS) return r;
  *tmpname = tmp;
  // The new file replaces the old one and keeps its mode, owner and group (the
  // group alone where the owner is not ours to give).
  struct stat st;
  if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    int fd = fileno(*fp);
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) (void)!::fchown(fd, (uid_t)-1, st.st_gid);
    (void)::fchmod(fd, st.st_mode & 0777);
  }
  return QEL_R_SUCCESS;
}

qel_result_t dns__zone_closetemp(std::FILE *fp, qel_result_t written) {
  if (written == QEL_R_SUCCESS) written = qel_stdio_sync(fp);
  qel_result_t cr = qel_stdio_close(fp);
  return written == QEL_R_SUCCESS ? cr : written;
}

qel_result_t dns__zone_dumptemp(dns_zone_t *zone, dns_db_t *db, std::string *tmpname) {
  dns_masterformat_t format;
  {
    qel::lock_guard g(zone->lock);
    format = zone->format;
  }
  std::FILE *fp = nullptr;
  qel_result_t r = dns__zone_opentemp(zone, tmpname, &fp);
  if (r != QEL_R_SUCCESS) return r;
  try {
    r = write_stream(zone, db, fp, format, nullptr, DNS_RAWFORMAT_VERSION);
  } catch (const std::bad_alloc &) {
    r = QEL_R_NOMEMORY;
  }
  return dns__zone_closetemp(fp, r);
}

qel_result_t dns__zone_dumpplace(dns_zone_t *zone, dns_db_t *db, const std::string &tmpname, qel_result_t written) {
  std::string file;
  dns_masterformat_t format;
  {
    qel::lock_guard g(zone->lock);
    file = zone->file;
    format = zone->format;
  }
  qel_result_t r = written;
  if (r == QEL_R_SUCCESS) r = qel_file_rename(tmpname.c_str(), file.c_str());
  if (r != QEL_R_SUCCESS) {
    if (!tmpname.empty()) (void)qel_file_remove(tmpname.c_str());
    return r;
  }
  // The rename itself survives a crash only once the directory is synced.
  std::string dir = file.find('/') == std::string::npos ? "." : file.substr(0, file.rfind('/') + 1);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  // What we wrote is what is loaded: the next load is up to date.
  qel::lock_guard g(zone->lock);
  if (zone->db == db) zone->stamps = stampall(file, format);
  return QEL_R_SUCCESS;
}

void dns__zone_touchcopy(dns_zone_t *zone) {
  std::string file;
  {
    qel::lock_guard g(zone->lock);
    if (!zone->have_file) return;
    file = zone->file;
  }
  const zone_filestamp before = stampfile(file);
  if (!before.exists || ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0) != 0) return;
  const zone_filestamp after = stampfile(file);
  // Only the time changed: what was loaded is still up to date.
  qel::lock_guard g(zone->lock);
  for (zone_filestamp &s : zone->stamps)
    if (samestamp(s, before)) s = after;
}

qel_result_t dns__zone_dumpfile(dns_zone_t *zone, dns_db_t *db) {
  std::string tmp;
  qel_result_t r = dns__zone_dumptemp(zone, db, &tmp);
  return dns__zone_dumpplace(zone, db, tmp, r);
}

static qel_result_t dumpzone(dns_zone_t *zone, bool onlydirty) {
  dns_db_t *db = nullptr;
  {
    qel::lock_guard g(zone->lock);
    if (onlydirty && !zone->dirty) return QEL_R_SUCCESS;
    if (!zone->have_file || zone->db == nullptr || isdriver(zone->dbtype)) return QEL_R_SUCCESS;
    dns_db_attach(zone->db, &db);
    zone->dirty = false;
  }
  qel_result_t r = dns__zone_dumpfile(zone, db);
  dns_db_detach(&db);
  if (r != QEL_R_SUCCESS) {
    qel::lock_guard g(zone->lock);
    zone->dirty = true;  // still to be written
  }
  return r;
}

qel_result_t dns_zone_flush(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  return dumpzone(zone, true);
}

qel_result_t dns_zone_dump(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  return dumpzone(zone, false);
}

qel_result_t dns_zone_dumptostream3(dns_zone_t *zone, std::FILE *fd, dns_masterformat_t format,
                                    const dns_master_style_t *style, std::uint32_t rawversion) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(fd != nullptr);
  dns_db_t *db = nullptr;
  qel_result_t r = dns_zone_getdb(zone, &db);
  if (r != QEL_R_SUCCESS) return r;
  r = write_stream(zone, db, fd, format, style, rawversion);
  dns_db_detach(&db);
  return r;
}

qel_result_t dns_zone_nscheck(dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *version, unsigned int *errors) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(errors != nullptr);
  *errors = 0;
  checker c{zone, db, version, zone->options.load()};
  if (!c.has(DNS_ZONEOPT_CHECKINTEGRITY)) return QEL_R_SUCCESS;
  // The apex NS set, with the load's rules and texts.
  dns_dbnode_t *node = nullptr;
  qel_result_t r = dns_db_getoriginnode(db, &node);
  if (r != QEL_R_SUCCESS) return r;
  dns_rdataset_t set;
  dns_rdataset_init(&set);
  r = dns_db_findrdataset(db, node, version, dns_rdatatype_ns, 0, 0, &set, nullptr);
  dns_db_detachnode(db, &node);
  if (r == QEL_R_NOTFOUND) return QEL_R_SUCCESS;
  if (r != QEL_R_SUCCESS) return r;
  const dns_name_t *origin = dns_db_origin(db);
  for (r = dns_rdataset_first(&set); r == QEL_R_SUCCESS; r = dns_rdataset_next(&set)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(&set, &rd);
    dns_rdata_ns_t ns;
    if (dns_rdata_tostruct(&rd, &ns, nullptr) != QEL_R_SUCCESS) continue;
    check_target(c, origin, &ns.name, tkind::ns);
  }
  dns_rdataset_disassociate(&set);
  *errors = c.errors;
  return QEL_R_SUCCESS;
}
