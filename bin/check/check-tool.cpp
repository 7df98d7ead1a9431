// The zone-check module of the offline checkers.

#include "check-tool.h"

#include <cfg/log.h>
#include <dns/fixedname.h>
#include <dns/log.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/zone.h>
#include <qel/assertions.h>
#include <qel/buffer.h>
#include <qel/log.h>
#include <qel/mem.h>
#include <qel/result.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>

// These settings are plain globals that load_zone reads at each call, so a caller has to set them
// before it loads. The configuration checker rebuilds zone_options for each zone that it loads,
// which replaces these defaults.
unsigned int zone_options = DNS_ZONEOPT_CHECKNS | DNS_ZONEOPT_CHECKMX | 0x10u | DNS_ZONEOPT_CHECKNAMES |
                            DNS_ZONEOPT_CHECKWILDCARD | DNS_ZONEOPT_CHECKINTEGRITY | DNS_ZONEOPT_CHECKSIBLING |
                            DNS_ZONEOPT_WARNMXCNAME | DNS_ZONEOPT_WARNSRVCNAME;
bool nomerge = true;
// A false value leaves the matching callback uninstalled, and the resolver lookups made by that
// callback do not happen.
bool docheckmx = true, docheckns = true, dochecksrv = true;
int debug = 0;

namespace {

// The array is passed with a count of 1 in load_zone; the two must change together.
const char *dbtype[] = {"rbt"};

// The daemon's own categories, so that configurations naming them check out.
qel_logcategory_t categories[] = {{"", 0},       {"client", 0}, {"network", 0},         {"update", 0},
                                  {"queries", 0}, {"unmatched", 0}, {"update-security", 0}, {"query-errors", 0},
                                  {nullptr, 0}};

// Kinds of problem with an out-of-zone name, each reported once per run.
enum problem_kind {
  // The kind is the second half of the key in problems, so one name can be reported once for each
  // kind. The values just have to differ from each other.
  ERR_IS_CNAME = 1,
  ERR_NO_ADDRESSES,
  ERR_LOOKUP_FAILURE,
  ERR_EXTRA_A,
  ERR_EXTRA_AAAA,
  ERR_MISSING_GLUE,
  ERR_IS_MXCNAME,
  ERR_IS_SRVCNAME,
};

// Keys compare case-insensitively; the set lives for the run.
struct nocase_less {
  // The name decides first and the kind breaks ties, so "NS1.example" and "ns1.example" with the
  // same kind are one entry. The set needs this strict order: two equal keys must compare false
  // both ways.
  bool operator()(const std::pair<std::string, int> &a, const std::pair<std::string, int> &b) const {
    int c = strcasecmp(a.first.c_str(), b.first.c_str());
    return c < 0 || (c == 0 && a.second < b.second);
  }
};
// The key holds neither zone nor owner. A target that is wrong in two zones is therefore logged
// for the first one and passed over silently in the second.
std::set<std::pair<std::string, int>, nocase_less> problems;

bool logged(const char *key, int kind) { return problems.count({key, kind}) != 0; }

void add(const char *key, int kind) {
  try {
    problems.insert({key, kind});
  } catch (const std::bad_alloc &) {
    // Not recorded: the problem may be reported again.
  }
}

// The result of a resolver lookup of a target name.
struct lookup {
  // Owned by this struct and freed by its destructor, whichever way a check returns. Pass the
  // struct by pointer, as a copy would free the same list twice.
  struct addrinfo *ai = nullptr;
  int error = 0;
  char name[1024];   // target text without the final dot: messages and table key
  char owner[1024];
  ~lookup() {
    if (ai != nullptr)
      freeaddrinfo(ai);
  }
};

// The dot is added when there is more than the root label and when both it and the NUL fit. With a
// size of 1024, a text of 1022 characters still gets its dot and one of 1023 stays without.
void name_text(const dns_name_t *name, char *buf, size_t size, bool absolute) {
  dns_name_format(name, buf, (unsigned int)size);
  if (absolute && dns_name_countlabels(name) > 1 && strlen(buf) + 1 < size)
    strcat(buf, ".");
}

void resolve(const dns_name_t *name, const dns_name_t *owner, lookup *l) {
  char target[1024];
  // The final dot makes the name absolute, so the resolver does not try it with the host's search
  // domains. The copy in l->name goes without the dot, so that is_cname can compare it with the
  // canonical name.
  name_text(name, target, sizeof(target), true);
  name_text(owner, l->owner, sizeof(l->owner), false);
  struct addrinfo hints = {};
  // is_cname depends on this flag, since it finds an alias by comparing the canonical name with
  // the one asked for.
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = PF_UNSPEC;
  // Fixing one socket type and protocol keeps getaddrinfo from returning an address once per type,
  // which would repeat the missing glue messages.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  l->error = getaddrinfo(target, nullptr, &hints, &l->ai);
  name_text(name, l->name, sizeof(l->name), false);
}

// Reports a failed lookup; true when the lookup succeeded.
bool lookup_ok(dns_zone_t *zone, const char *kind, lookup *l) {
  if (l->error == 0)
    return true;
  // These codes mean that the name has no address, which is an error in the zone data. Other
  // codes, such as a temporary failure, say nothing certain about the name and are logged as
  // warnings. EAI_NODATA is not defined on every platform, hence the conditional.
  if (l->error == EAI_NONAME
#ifdef EAI_NODATA
      || l->error == EAI_NODATA
#endif
  ) {
    if (!logged(l->name, ERR_NO_ADDRESSES)) {
      dns_zone_log(zone, QEL_LOG_ERROR, "%s/%s '%s' (out of zone) has no addresses records (A or AAAA)", l->owner,
                   kind, l->name);
      add(l->name, ERR_NO_ADDRESSES);
    }
  } else if (!logged(l->name, ERR_LOOKUP_FAILURE)) {
    dns_zone_log(zone, QEL_LOG_WARNING, "getaddrinfo(%s) failed: %s", l->name, gai_strerror(l->error));
    add(l->name, ERR_LOOKUP_FAILURE);
  }
  return false;
}

// Takes the first canonical name in the list. If no entry has one, the walk stops at the last
// entry and the result is null, as it is for an empty list.
const char *canonical_name(const lookup *l) {
  const struct addrinfo *cur = l->ai;
  while (cur != nullptr && cur->ai_canonname == nullptr && cur->ai_next != nullptr)
    cur = cur->ai_next;
  return cur != nullptr ? cur->ai_canonname : nullptr;
}

bool is_cname(const lookup *l, const char **cname) {
  *cname = canonical_name(l);
  // The comparison ignores case, so a difference in letter case alone is no alias. The returned
  // text points into the lookup's address list and is valid just as long as the lookup is.
  return *cname != nullptr && strcasecmp(*cname, l->name) != 0;
}

// Is the address (4 or 16 bytes) the data of a record of the set?
bool in_glue(dns_rdataset_t *glue, const void *addr, unsigned int length) {
  if (!dns_rdataset_isassociated(glue))
    return false;
  for (qel_result_t r = dns_rdataset_first(glue); r == QEL_R_SUCCESS; r = dns_rdataset_next(glue)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(glue, &rdata);
    // The length is compared first, so memcmp does not read past the end of a shorter record.
    if (rdata.length == length && memcmp(rdata.data, addr, length) == 0)
      return true;
  }
  return false;
}

// Compares the glue with the resolver's answer in both directions. Every path returns true: the
// findings are logged, but this callback does not itself reject the zone.
bool checkns(dns_zone_t *zone, const dns_name_t *name, const dns_name_t *owner, dns_rdataset_t *a,
             dns_rdataset_t *aaaa) {
  REQUIRE(a == nullptr || !dns_rdataset_isassociated(a) || a->type == dns_rdatatype_a);
  REQUIRE(aaaa == nullptr || !dns_rdataset_isassociated(aaaa) || aaaa->type == dns_rdatatype_aaaa);
  // Without both sets there is nothing to compare, so the lookup is skipped. A set that is present
  // but not associated is different: it counts as empty glue.
  if (a == nullptr || aaaa == nullptr)
    return true;
  lookup l;
  resolve(name, owner, &l);
  if (!lookup_ok(zone, "NS", &l))
    return true;

  const char *cname;
  if (is_cname(&l, &cname) && !logged(l.name, ERR_IS_CNAME)) {
    dns_zone_log(zone, QEL_LOG_ERROR, "%s/NS '%s' (out of zone) is a CNAME '%s' (illegal)", l.owner, l.name, cname);
    add(l.name, ERR_IS_CNAME);
  }

  // Glue the resolver does not know, at most one message per family.
  struct {
    dns_rdataset_t *set;
    int family;
    unsigned int length;
    const char *type;
    int kind;
  } families[] = {{a, AF_INET, 4, "A", ERR_EXTRA_A}, {aaaa, AF_INET6, 16, "AAAA", ERR_EXTRA_AAAA}};
  // 46 bytes hold the longest IPv6 text with its NUL.
  char addrbuf[46];
  for (auto &f : families) {
    if (!dns_rdataset_isassociated(f.set))
      continue;
    for (qel_result_t r = dns_rdataset_first(f.set); r == QEL_R_SUCCESS; r = dns_rdataset_next(f.set)) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdataset_current(f.set, &rdata);
      bool known = false;
      for (const struct addrinfo *cur = l.ai; cur != nullptr && !known; cur = cur->ai_next) {
        if (cur->ai_family != f.family)
          continue;
        const void *p = f.family == AF_INET ? (const void *)&((const struct sockaddr_in *)cur->ai_addr)->sin_addr
                                            : (const void *)&((const struct sockaddr_in6 *)cur->ai_addr)->sin6_addr;
        known = memcmp(p, rdata.data, f.length) == 0;
      }
      // The loop goes on after a report, but the recorded kind silences later extra records of the
      // same family, and of the same name in later zones.
      if (!known && !logged(l.name, f.kind)) {
        inet_ntop(f.family, rdata.data, addrbuf, sizeof(addrbuf));
        dns_zone_log(zone, QEL_LOG_ERROR, "%s/NS '%s' extra GLUE %s record (%s)", l.owner, l.name, f.type, addrbuf);
        add(l.name, f.kind);
      }
    }
  }

  // Addresses the glue lacks, all listed in one pass, once per name.
  if (!logged(l.name, ERR_MISSING_GLUE)) {
    // The test above is made once, before the loop, so one pass can list several addresses. The
    // name is recorded after the loop if at least one was absent.
    bool missing = false;
    for (const struct addrinfo *cur = l.ai; cur != nullptr; cur = cur->ai_next) {
      const void *p;
      dns_rdataset_t *set;
      unsigned int length;
      const char *type;
      if (cur->ai_family == AF_INET) {
        p = &((const struct sockaddr_in *)cur->ai_addr)->sin_addr, set = a, length = 4, type = "A";
      } else if (cur->ai_family == AF_INET6) {
        p = &((const struct sockaddr_in6 *)cur->ai_addr)->sin6_addr, set = aaaa, length = 16, type = "AAAA";
      } else {
        continue;
      }
      // An unassociated set yields false here, so a name with just A glue is reported for each
      // AAAA address that the resolver returns.
      if (in_glue(set, p, length))
        continue;
      inet_ntop(cur->ai_family, p, addrbuf, sizeof(addrbuf));
      dns_zone_log(zone, QEL_LOG_ERROR, "%s/NS '%s' missing GLUE %s record (%s)", l.owner, l.name, type, addrbuf);
      missing = true;
    }
    if (missing)
      add(l.name, ERR_MISSING_GLUE);
  }
  return true;
}

// The MX and SRV checks: a CNAME target, by the zone's warn and ignore bits.
bool check_cname_target(dns_zone_t *zone, const dns_name_t *name, const dns_name_t *owner, const char *kind,
                        unsigned int warnbit, unsigned int ignorebit, int problem) {
  lookup l;
  resolve(name, owner, &l);
  if (!lookup_ok(zone, kind, &l))
    return true;
  const char *cname;
  unsigned int options = dns_zone_getoptions(zone);
  // The lookup has already been made at this point, so a target without addresses is reported even
  // when the ignore bit is set. That bit silences just the alias finding and wins over the warn
  // bit.
  if (!is_cname(&l, &cname) || (options & ignorebit) != 0)
    return true;
  int level = (options & warnbit) != 0 ? QEL_LOG_WARNING : QEL_LOG_ERROR;
  if (!logged(l.name, problem)) {
    dns_zone_log(zone, level, "%s/%s '%s' (out of zone) is a CNAME '%s' (illegal)", l.owner, kind, l.name, cname);
    add(l.name, problem);
  }
  // The result follows the level and not whether a message was written. With neither bit set, a
  // second record with the same alias target is silent but still returns false.
  return level != QEL_LOG_ERROR;
}

bool checkmx(dns_zone_t *zone, const dns_name_t *name, const dns_name_t *owner) {
  return check_cname_target(zone, name, owner, "MX", DNS_ZONEOPT_WARNMXCNAME, DNS_ZONEOPT_IGNOREMXCNAME,
                            ERR_IS_MXCNAME);
}

bool checksrv(dns_zone_t *zone, const dns_name_t *name, const dns_name_t *owner) {
  return check_cname_target(zone, name, owner, "SRV", DNS_ZONEOPT_WARNSRVCNAME, DNS_ZONEOPT_IGNORESRVCNAME,
                            ERR_IS_SRVCNAME);
}

}  // namespace

// The log must exist and be the current context before the libraries register with it, and the
// channel is attached last. Failures are caught by the runtime checks, so the returned result is a
// success. The caller owns the log and destroys it.
qel_result_t setup_logging(qel_mem_t *mctx, std::FILE *errout, qel_log_t **logp) {
  qel_log_t *log = nullptr;
  qel_logconfig_t *logconfig = nullptr;
  RUNTIME_CHECK(qel_log_create(mctx, &log, &logconfig) == QEL_R_SUCCESS);
  qel_log_registercategories(log, categories);
  qel_log_setcontext(log);
  dns_log_init(log);
  dns_log_setcontext(log);
  cfg_log_init(log);

  qel_logdestination_t destination = {};
  destination.file.stream = errout;
  destination.file.versions = QEL_LOG_ROLLNEVER;
  // "stderr" is just the channel's name; the stream is whatever errout is, and the configuration
  // checker passes standard output. The null category and module route everything to it.
  RUNTIME_CHECK(qel_log_createchannel(logconfig, "stderr", QEL_LOG_TOFILEDESC, QEL_LOG_DYNAMIC, &destination, 0) ==
                QEL_R_SUCCESS);
  RUNTIME_CHECK(qel_log_usechannel(logconfig, "stderr", nullptr, nullptr) == QEL_R_SUCCESS);
  *logp = log;
  return QEL_R_SUCCESS;
}

qel_result_t load_zone(qel_mem_t *mctx, const char *zonename, const char *filename, dns_masterformat_t fileformat,
                       const char *classname, dns_zone_t **zonep) {
  REQUIRE(zonep == nullptr || *zonep == nullptr);
  if (debug)
    fprintf(stderr, "loading \"%s\" from \"%s\" class \"%s\"\n", zonename, filename, classname);

  dns_zone_t *zone = nullptr;
  qel_result_t result = dns_zone_create(mctx, &zone);
  if (result != QEL_R_SUCCESS)
    return result;
  dns_zone_settype(zone, dns_zone_master);

  dns_fixedname_t fixorigin;
  dns_name_t *origin = dns_fixedname_initname(&fixorigin);
  qel_buffer_t buffer;
  // The buffer wraps the caller's text without copying it, and the cast merely drops const for the
  // interface. The text is then parsed relative to the root, so "example" and "example." give the
  // same origin.
  qel_buffer_init(&buffer, (void *)zonename, (unsigned int)strlen(zonename));
  qel_buffer_add(&buffer, (unsigned int)strlen(zonename));
  result = dns_name_fromtext(origin, &buffer, dns_rootname, 0, nullptr);
  if (result == QEL_R_SUCCESS)
    result = dns_zone_setorigin(zone, origin);
  if (result == QEL_R_SUCCESS)
    result = dns_zone_setdbtype(zone, 1, dbtype);
  if (result == QEL_R_SUCCESS)
    result = dns_zone_setfile2(zone, filename, fileformat);

  dns_rdataclass_t rdclass = 0;
  if (result == QEL_R_SUCCESS) {
    qel_textregion_t region;
    region.base = (char *)classname;
    region.length = (unsigned int)strlen(classname);
    result = dns_rdataclass_fromtext(&rdclass, &region);
  }
  if (result == QEL_R_SUCCESS) {
    dns_zone_setclass(zone, rdclass);
    // The options and callbacks go in before dns_zone_load, because the checks belong to the load.
    // From the origin onwards each step runs just if the one before it succeeded, so the first
    // failure is the one returned.
    dns_zone_setoption(zone, zone_options, true);
    dns_zone_setoption(zone, DNS_ZONEOPT_NOMERGE, nomerge);
    if (docheckmx)
      dns_zone_setcheckmx(zone, checkmx);
    if (docheckns)
      dns_zone_setcheckns(zone, checkns);
    if (dochecksrv)
      dns_zone_setchecksrv(zone, checksrv);
    result = dns_zone_load(zone);
  }
  // On success the reference passes to the caller, who must detach it. In the other cases the zone
  // is released here, and after a failure *zonep is still null.
  if (result == QEL_R_SUCCESS && zonep != nullptr)
    *zonep = zone;
  else
    dns_zone_detach(&zone);
  return result;
}

qel_result_t dump_zone(const char *zonename, dns_zone_t *zone, const char *filename, dns_masterformat_t fileformat,
                       const dns_master_style_t *style, std::uint32_t rawversion) {
  std::FILE *output = stdout;
  const char *mode = fileformat == dns_masterformat_text ? "w+" : "wb+";
  bool tofile = filename != nullptr && strcmp(filename, "-") != 0;
  if (debug) {
    if (tofile)
      fprintf(stderr, "dumping \"%s\" to \"%s\"\n", zonename, filename);
    else
      fprintf(stderr, "dumping \"%s\"\n", zonename);
  }
  if (tofile) {
    output = fopen(filename, mode);
    if (output == nullptr) {
      fprintf(stderr, "could not open output file \"%s\" for writing\n", filename);
      return QEL_R_FAILURE;
    }
  }
  qel_result_t result = dns_zone_dumptostream3(zone, output, fileformat, style, rawversion);
  // Buffered data may fail to reach the disk as late as the close, so its result counts, but it
  // does not replace an earlier error. Standard output is left open, and flushing it is up to the
  // caller.
  if (tofile && fclose(output) != 0 && result == QEL_R_SUCCESS)
    result = QEL_R_IOERROR;
  return result;
}
