// The lookup engine: lookups built from the front end's settings, sent to
// their servers over UDP or TCP with one timer per lookup, replies checked
// and handed to the front end. Every event handler runs on the one task with
// lookup_lock held.
#include "askrhost.h"

#include <arpa/inet.h>
#include <sys/time.h>

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <dns/byaddr.h>
#include <dns/compress.h>
#include <dns/log.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rcode.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/tsig.h>
#include <dst/dst.h>
#include <dst/result.h>
#include <idn/api.h>
#include <qel/app.h>
#include <qel/base64.h>
#include <qel/entropy.h>
#include <qel/log.h>
#include <qel/net.h>
#include <qel/netaddr.h>
#include <qel/random.h>
#include <qel/serial.h>
#include <qel/string.h>
#include <qel/taskmgr.h>
#include <slimr/conf.h>
#include <slimr/context.h>
#include <slimr/net.h>
#include <tarn9/getaddresses.h>

// ---- globals ----
askr_list_t<askr_lookup_t> lookup_list;
// Default servers. setup_lookup copies them into a lookup that brings none of its own, so a later
// change here does not reach lookups already set up.
askr_serverlist_t server_list;
// Lookups keep pointers to these entries in their origin, and next_origin steps along the links,
// so the list must not change while lookups that use it are alive.
askr_list_t<askr_searchlist_t> search_list;
// The lookup being worked on, already taken off lookup_list. start_lookup insists on null here,
// and check_next_lookup nulls it before starting another; check_if_done treats a non-null value as
// unfinished work.
askr_lookup_t *current_lookup = nullptr;
// Requeues counted since the last lookup that had new_search set. requeue_lookup compares it with
// LOOKUP_LIMIT, so a loop of referrals comes to an end.
int lookup_counter = 0;
bool usesearch = false, showsearch = false, qr = false, specified_source = false,
     keep_open = false, validated = true, check_ra = false;
bool debugging = false, debugtiming = false, memdebugging = false, have_ipv4 = false,
     have_ipv6 = false, free_now = false, cancel_now = false;
// An ndots of -1 means not set, and setup_system then takes the value from the resolver
// configuration. A failed connection or a timeout raises exitcode to at least 9, fatal() to at
// least 10; a nonzero fatalexit replaces the code in fatal().
int ndots = -1, tries = 3, exitcode = 0, fatalexit = 0, extrabytes = 0, idnoptions = 0;
// In seconds. With 0 the caller's default applies in bringup_timer. It governs the last server of
// the list; earlier servers get SERVER_TIMEOUT.
unsigned int timeout = 0;
std::uint16_t port = 53;
qel_sockaddr_t bind_address;
static qel_sockaddr_t bind_any;
const char *progname = "askr";
qel_mem_t *mctx = nullptr;
qel_task_t *global_task = nullptr;
char keyfile[MXNAME] = "", keysecret[MXNAME] = "", keynametext[MXNAME] = "";
const dns_name_t *hmacname = nullptr;
unsigned int digestbits = 0;
dns_tsigkey_t *key = nullptr;

// Work in flight: sends waiting for send_done, sockets held by queries, and receives waiting for
// their event. check_if_done shuts down when sendcount is zero and no lookup is left, and insists
// that the other two are zero by then, so an unpaired increment or decrement stops the program.
static int sendcount = 0, sockcount = 0, recvcount = 0;
static qel_log_t *lctx = nullptr;
static qel_logconfig_t *logconfig = nullptr;
static qel_taskmgr_t *taskmgr = nullptr;
static qel_timermgr_t *timermgr = nullptr;
static qel_socketmgr_t *socketmgr = nullptr;
static qel_entropy_t *entp = nullptr;
// Pool of blocks of COMMSIZE bytes. A lookup takes one for its rendered message and a query one
// for its replies; destroy_lookup and clear_query put them back.
static qel_mempool_t *commctx = nullptr;
static bool is_dst_up = false;
static qel_mutex_t lookup_lock;
static slimr_context_t *slimctx = nullptr;
static slimr_conf_t *slimconf = nullptr;
// The connection kept for reuse when keep_open is set, with its server in keepaddr. It is a
// reference of its own and not counted in sockcount, so it outlives the query that opened it until
// destroy_libs or a newer connection replaces it.
static qel_socket_t *keep = nullptr;
static qel_sockaddr_t keepaddr;

static void send_udp(askr_query_t *query);
static void send_tcp_connect(askr_query_t *query);
static void launch_next_query(askr_query_t *query, bool include_question);
static void recv_done(qel_task_t *task, qel_event_t *event);
static void tcp_length_done(qel_task_t *task, qel_event_t *event);
static void send_done(qel_task_t *task, qel_event_t *event);
static void connect_done(qel_task_t *task, qel_event_t *event);
static void connect_timeout(qel_task_t *task, qel_event_t *event);
static void cancel_lookup(askr_lookup_t *lookup);
static void clear_query(askr_query_t *query);
static bool try_clear_lookup(askr_lookup_t *lookup);
static void check_if_done(void);
static void check_next_lookup(askr_lookup_t *lookup);

// A failed step on the lookup lock is fatal, named by the step.
#define LOOKUP_LOCK_STEP(step) \
  check_result(step(&lookup_lock) == QEL_R_SUCCESS ? QEL_R_SUCCESS : QEL_R_UNEXPECTED, #step)
#define LOCK_LOOKUP LOOKUP_LOCK_STEP(qel_mutex_lock)
#define UNLOCK_LOOKUP LOOKUP_LOCK_STEP(qel_mutex_unlock)

// ---- utilities ----

[[noreturn]] void fatal(const char *format, ...) {
  va_list args;
  // Flushing first puts the results printed so far ahead of the message when both streams go to
  // the same place.
  std::fflush(stdout);
  std::fprintf(stderr, "%s: ", progname);
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, "\n");
  // A code of 9 left by a failed connection becomes 10, while a higher code stays. fatalexit is
  // applied afterwards and so wins over both.
  if (exitcode < 10) exitcode = 10;
  if (fatalexit != 0) exitcode = fatalexit;
  std::exit(exitcode);
}

void debug(const char *format, ...) {
  if (!debugging) return;
  std::fflush(stdout);
  if (debugtiming) {
    qel_time_t t;
    RUNTIME_CHECK(qel_time_now(&t) == QEL_R_SUCCESS);
    std::fprintf(stderr, "%u.%06u: ", qel_time_seconds(&t), qel_time_microseconds(&t));
  }
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, "\n");
}

void check_result(qel_result_t result, const char *msg) {
  if (result != QEL_R_SUCCESS) fatal("%s: %s", msg, qel_result_totext(result));
}

// Prints 16 bytes a line in hex, then the same bytes as text with a dot for those outside '!' to
// '}', so a space shows as a dot too.
void hex_dump(qel_buffer_t *b) {
  unsigned int len, i;
  qel_region_t r;
  qel_buffer_usedregion(b, &r);
  std::printf("%u bytes\n", r.length);
  for (len = 0; len < r.length; len++) {
    std::printf("%02x ", r.base[len]);
    if (len % 16 == 15) {
      std::fputs("         ", stdout);
      // At the last byte of a full line, len - 15 is its first byte: for len 31 the text covers
      // bytes 16 to 31.
      for (i = len - 15; i <= len; i++) {
        if (r.base[i] >= '!' && r.base[i] <= '}')
          std::putchar(r.base[i]);
        else
          std::putchar('.');
      }
      std::printf("\n");
    }
  }
  // The unfinished last line. With 20 bytes, 4 are on it, so 12 blanks of three columns bring the
  // text under that of the full lines, and the text starts at (20 >> 4) << 4 = 16.
  if (len % 16 != 0) {
    for (i = len; (i % 16) != 0; i++) std::fputs("   ", stdout);
    std::fputs("         ", stdout);
    for (i = ((len >> 4) << 4); i < len; i++) {
      if (r.base[i] >= '!' && r.base[i] <= '}')
        std::putchar(r.base[i]);
      else
        std::putchar('.');
    }
    std::printf("\n");
  }
}

// Returns the next token that is not empty, or null at the end. Runs of delimiters give empty
// pieces, which the loop skips, so two blanks between words count as one. The string behind
// stringp is consumed on the way.
char *next_token(char **stringp, const char *delim) {
  char *res;
  do {
    res = qel_string_separate(stringp, delim);
    if (res == nullptr) break;
  } while (*res == '\0');
  return res;
}

qel_result_t type_fromtext(const char *text, dns_rdatatype_t *rdtype) {
  qel_textregion_t tr = {const_cast<char *>(text), static_cast<unsigned int>(std::strlen(text))};
  return dns_rdatatype_fromtext(rdtype, &tr);
}

qel_result_t class_fromtext(const char *text, dns_rdataclass_t *rdclass) {
  qel_textregion_t tr = {const_cast<char *>(text), static_cast<unsigned int>(std::strlen(text))};
  return dns_rdataclass_fromtext(rdclass, &tr);
}

// A trailing dot counts as well: "host." gives 1 and "host" gives 0. setup_lookup compares the
// result with ndots.
int count_dots(const char *string) {
  int i = 0;
  for (const char *s = string; *s != '\0'; s++)
    if (*s == '.') i++;
  return i;
}

// Accepts plain decimal digits and nothing else, so an empty string, a sign or a blank is a bad
// number. A failure is reported on stdout with desc and leaves *uip as it was, so a caller can
// keep its default.
qel_result_t parse_uint(std::uint32_t *uip, const char *value, std::uint32_t max, const char *desc) {
  qel_result_t result = QEL_R_SUCCESS;
  const char *p = value;
  std::uint64_t n = 0;
  if (*p == '\0') result = QEL_R_BADNUMBER;
  for (; result == QEL_R_SUCCESS && *p != '\0'; p++) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) {
      result = QEL_R_BADNUMBER;
      break;
    }
    n = n * 10 + static_cast<unsigned>(*p - '0');
    // Checked after each digit, which keeps n small enough that the next step cannot overflow 64
    // bits. "4294967296" stops here with a range error even if more digits follow.
    if (n > 0xffffffffULL) result = QEL_R_RANGE;
  }
  if (result == QEL_R_SUCCESS && n > max) result = QEL_R_RANGE;
  if (result != QEL_R_SUCCESS) {
    std::printf("invalid %s '%s': %s\n", desc, value, qel_result_totext(result));
    return result;
  }
  *uip = static_cast<std::uint32_t>(n);
  return QEL_R_SUCCESS;
}

// Reads a digest length in bits and ends the program if it is not a number from 0 to max.
static std::uint32_t parse_bits(const char *arg, const char *desc, std::uint32_t max) {
  std::uint32_t tmp = 0;
  if (parse_uint(&tmp, arg, max, desc) != QEL_R_SUCCESS) fatal("couldn't parse digest bits");
  // Rounds up to whole bytes: 81 becomes 88 and 80 stays 80. The maxima in hmac_table are
  // multiples of 8, so rounding cannot go past them.
  tmp = (tmp + 7) & ~0x7U;
  return tmp;
}

// One TSIG algorithm the user can name. desc goes into the error text of parse_uint, so the range
// written there has to agree with max.
struct hmac_entry {
  const char *name;
  // The address of the library's name pointer; parse_hmac reads the pointer itself when the entry
  // matches.
  const dns_name_t *const *alg;
  const char *desc;
  std::uint32_t max;
};
static const hmac_entry hmac_table[] = {
    {"hmac-md5", &dns_tsig_hmacmd5_name, "digest-bits [0..128]", 128},
    {"hmac-sha1", &dns_tsig_hmacsha1_name, "digest-bits [0..160]", 160},
    {"hmac-sha224", &dns_tsig_hmacsha224_name, "digest-bits [0..224]", 224},
    {"hmac-sha256", &dns_tsig_hmacsha256_name, "digest-bits [0..256]", 256},
    {"hmac-sha384", &dns_tsig_hmacsha384_name, "digest-bits [0..384]", 384},
    {"hmac-sha512", &dns_tsig_hmacsha512_name, "digest-bits [0..512]", 512},
};

// Sets hmacname and digestbits from a text such as "hmac-sha256" or "hmac-sha256-128", ignoring
// case. An unknown name of fewer than 20 characters gets a warning and leaves hmacname as it was;
// a longer text is fatal.
void parse_hmac(const char *hmac) {
  REQUIRE(hmac != nullptr);
  std::size_t len = std::strlen(hmac);
  if (len >= 20) fatal("unknown key type '%.*s'", static_cast<int>(len), hmac);
  // Cleared before the search, so a name without a suffix leaves 0 and a length from an earlier
  // call does not linger.
  digestbits = 0;
  for (const auto &e : hmac_table) {
    std::size_t n = std::strlen(e.name);
    if (strcasecmp(hmac, e.name) == 0) {
      hmacname = *e.alg;
      return;
    }
    // The dash must follow the full name. For "hmac-sha256-128" the entry "hmac-sha256" has n =
    // 11, hmac[11] is the dash, and "128" goes to parse_bits.
    if (len > n && strncasecmp(hmac, e.name, n) == 0 && hmac[n] == '-') {
      hmacname = *e.alg;
      digestbits = parse_bits(&hmac[n + 1], e.desc, e.max);
      return;
    }
  }
  std::fprintf(stderr, ";; Warning, ignoring invalid TSIG algorithm %s\n", hmac);
}

// Copies len bytes to *p and moves *p past them, or copies nothing if they do not fit before end.
// No terminator is added; a caller that wants one includes it in len.
static qel_result_t append(const char *text, std::size_t len, char **p, char *end) {
  if (len > static_cast<std::size_t>(end - *p)) return QEL_R_NOSPACE;
  std::memmove(*p, text, len);
  *p += len;
  return QEL_R_SUCCESS;
}

// Writes the dotted parts in reverse by handling the rest of the text before the first part.
// "192.0.2" recurses down to "2", then adds ".0" and ".192" on the way back, giving "2.0.192". The
// result is not terminated here.
static qel_result_t reverse_octets(const char *in, char **p, char *end) {
  const char *dot = std::strchr(in, '.');
  if (dot != nullptr) {
    qel_result_t result = reverse_octets(dot + 1, p, end);
    if (result != QEL_R_SUCCESS) return result;
    result = append(".", 1, p, end);
    if (result != QEL_R_SUCCESS) return result;
    return append(in, static_cast<std::size_t>(dot - in), p, end);
  }
  return append(in, std::strlen(in), p, end);
}

// A whole address: the DNS library forms its reverse name, as for every other
// reverse lookup of the suite.
static qel_result_t ptrname_text(const qel_netaddr_t *na, bool ip6_int, char *reverse, std::size_t len) {
  dns_fixedname_t fn;
  dns_name_t *name = dns_fixedname_initname(&fn);
  qel_result_t result = dns_byaddr_createptrname2(na, ip6_int ? DNS_BYADDROPT_IPV6INT : 0, name);
  if (result != QEL_R_SUCCESS) return result;
  // Tested before len - 1 is formed, since that would wrap round for a length of 0.
  if (len == 0) return QEL_R_NOSPACE;
  qel_buffer_t b;
  // One byte is held back for the terminator, so b.used is at most len - 1 and the write after the
  // conversion stays inside the array.
  qel_buffer_init(&b, reverse, static_cast<unsigned int>(len - 1));
  result = dns_name_totext(name, false, &b);
  if (result != QEL_R_SUCCESS) return result;
  reverse[b.used] = '\0';
  return QEL_R_SUCCESS;
}

// Turns an address into the name for a reverse lookup, written to reverse. A whole IPv6 address is
// tried first, then a whole IPv4 one. Other text is refused when strict is set, and otherwise
// reversed part by part under in-addr.arpa.
qel_result_t get_reverse(char *reverse, std::size_t len, char *value, bool ip6_int, bool strict) {
  unsigned char addr[16];
  qel_netaddr_t na;
  if (qel_net_pton(AF_INET6, value, addr) == 1) {
    struct in6_addr in6;
    std::memcpy(&in6, addr, sizeof(in6));
    qel_netaddr_fromin6(&na, &in6);
    return ptrname_text(&na, ip6_int, reverse, len);
  }
  if (qel_net_pton(AF_INET, value, addr) == 1) {
    struct in_addr in;
    std::memcpy(&in, addr, sizeof(in));
    qel_netaddr_fromin(&na, &in);
    return ptrname_text(&na, ip6_int, reverse, len);
  }
  if (strict) return DNS_R_BADDOTTEDQUAD;
  // A partial address ("192.0.2") names the zone of the octets given.
  char *p = reverse;
  char *end = reverse + len;
  qel_result_t result = reverse_octets(value, &p, end);
  if (result != QEL_R_SUCCESS) return result;
  // sizeof counts the terminator, so this append also ends the string. "192.0.2" gives
  // "2.0.192.in-addr.arpa.", which needs 7 + 15 = 22 bytes; a smaller buffer ends in
  // QEL_R_NOSPACE.
  return append(".in-addr.arpa.", sizeof(".in-addr.arpa."), &p, end);
}

// ---- servers and search list ----

askr_server_t *make_server(const char *servname, const char *userarg) {
  REQUIRE(servname != nullptr);
  auto *srv = static_cast<askr_server_t *>(qel_mem_allocate(mctx, sizeof(askr_server_t)));
  if (srv == nullptr) fatal("memory allocation failure in %s:%d", "askrhost", __LINE__);
  // The server name is what get_address resolves later, and userarg is the text the server was
  // asked for by. Both are copied and cut to MXNAME, so the caller's strings may go away.
  std::snprintf(srv->servername, MXNAME, "%s", servname);
  std::snprintf(srv->userarg, MXNAME, "%s", userarg);
  srv->link = askr_link_t<askr_server_t>{};
  return srv;
}

// Copies the entries themselves, so that source and copy can be freed separately. Entries are
// added behind those dest already has.
static void clone_server_list(askr_serverlist_t &src, askr_serverlist_t &dest) {
  for (askr_server_t *srv = src.head; srv != nullptr; srv = askr_next(srv, &askr_server_t::link))
    qel_list_append(dest, make_server(srv->servername, srv->userarg), &askr_server_t::link);
}

static void free_server_list(askr_serverlist_t &list) {
  while (list.head != nullptr) {
    askr_server_t *s = list.head;
    qel_list_unlinkmark(list, s, &askr_server_t::link);
    qel_mem_free(mctx, s);
  }
}

static void flush_server_list(void) { free_server_list(server_list); }

static int addr2af(int type) { return type == 2 ? AF_INET6 : AF_INET; }

// Adds the name servers of the resolver configuration as address texts. Servers of a family that
// is off are passed over, as are addresses that cannot be written as text, so the result may be
// empty; setup_system deals with that.
static void copy_server_list(slimr_conf_t *conf, askr_serverlist_t &dest) {
  for (int i = 0; i < conf->nscount; i++) {
    char tmp[46];
    int af = addr2af(conf->nameservers[i].family == SLIMR_ADDRTYPE_V6 ? 2 : 1);
    if (af == AF_INET && !have_ipv4) continue;
    if (af == AF_INET6 && !have_ipv6) continue;
    if (slimr_net_ntop(af, conf->nameservers[i].address, tmp, sizeof(tmp)) == nullptr) continue;
    qel_list_append(dest, make_server(tmp, tmp), &askr_server_t::link);
  }
}

// Stores the numeric form of the address as the server name and keeps the user's text beside it. A
// host with several addresses thus becomes several servers sharing one userarg.
static void server_from_sockaddr(askr_serverlist_t &dest, const qel_sockaddr_t *sa, const char *user) {
  qel_netaddr_t na;
  char tmp[57];
  qel_netaddr_fromsockaddr(&na, sa);
  qel_netaddr_format(&na, tmp, sizeof(tmp));
  qel_list_append(dest, make_server(tmp, user), &askr_server_t::link);
}

// Replaces the default servers by the addresses of opt, at most MXSERV of them. A null opt changes
// nothing, and a name that does not resolve ends the program.
void set_nameserver(char *opt) {
  qel_sockaddr_t sockaddrs[MXSERV];
  int count = 0;
  if (opt == nullptr) return;
  qel_result_t result = tarn9_getaddresses(opt, 0, sockaddrs, MXSERV, &count);
  if (result != QEL_R_SUCCESS) fatal("couldn't get address for '%s': %s", opt, qel_result_totext(result));
  flush_server_list();
  for (int i = 0; i < count; i++) server_from_sockaddr(server_list, &sockaddrs[i], opt);
}

// Adds the addresses of host to the lookup's own server list and returns how many there were. With
// a resultp a failure is handed back with a count of 0, as followup_lookup needs to go on to the
// next name server; without one it is fatal.
int getaddresses(askr_lookup_t *lookup, const char *host, qel_result_t *resultp) {
  qel_sockaddr_t sockaddrs[MXSERV];
  int count = 0;
  qel_result_t result = tarn9_getaddresses(host, 0, sockaddrs, MXSERV, &count);
  if (resultp != nullptr) *resultp = result;
  if (result != QEL_R_SUCCESS) {
    if (resultp == nullptr) fatal("couldn't get address for '%s': %s", host, qel_result_totext(result));
    return 0;
  }
  for (int i = 0; i < count; i++) server_from_sockaddr(lookup->my_server_list, &sockaddrs[i], host);
  return count;
}

// Resolves one address for a server just before it is used. The lookup waits meanwhile, and the
// application is marked as blocked for the length of the call.
qel_result_t get_address(char *host, in_port_t myport, qel_sockaddr_t *sockaddr) {
  int count = 0;
  qel_app_block();
  qel_result_t result = tarn9_getaddresses(host, myport, sockaddr, 1, &count);
  qel_app_unblock();
  if (result != QEL_R_SUCCESS) return result;
  // At most one address was asked for, and success has to bring that one.
  INSIST(count == 1);
  return QEL_R_SUCCESS;
}

askr_searchlist_t *make_searchlist_entry(char *domain) {
  auto *search = static_cast<askr_searchlist_t *>(qel_mem_allocate(mctx, sizeof(askr_searchlist_t)));
  if (search == nullptr) fatal("memory allocation failure in %s:%d", "askrhost", __LINE__);
  // strncpy does not terminate a text that fills the array, so the last byte is set by hand and an
  // overlong domain is cut.
  std::strncpy(search->origin, domain, MXNAME);
  search->origin[MXNAME - 1] = 0;
  search->link = askr_link_t<askr_searchlist_t>{};
  return search;
}

static void clear_searchlist(void) {
  while (search_list.head != nullptr) {
    askr_searchlist_t *s = search_list.head;
    qel_list_unlinkmark(search_list, s, &askr_searchlist_t::link);
    qel_mem_free(mctx, s);
  }
}

// Takes the place of the whole list, keeping the order of the configuration, which is the order
// next_origin tries.
static void create_search_list(slimr_conf_t *conf) {
  clear_searchlist();
  for (int i = 0; i < conf->searchcount; i++)
    qel_list_append(search_list, make_searchlist_entry(conf->search[i]), &askr_searchlist_t::link);
}

// The given domain becomes the one entry, replacing those there before.
void set_search_domain(char *domain) {
  clear_searchlist();
  qel_list_append(search_list, make_searchlist_entry(domain), &askr_searchlist_t::link);
}

// ---- set-up and tear-down ----

static void *mem_alloc(void *arg, std::size_t size) {
  return qel_mem_allocate(static_cast<qel_mem_t *>(arg), size);
}
// The pair of callbacks that lets the slimr context allocate from mctx, passed in as arg. The size
// is not needed to free a block here.
static void mem_free(void *arg, void *mem, std::size_t size) {
  (void)size;
  qel_mem_free(static_cast<qel_mem_t *>(arg), mem);
}

// Converts a record to text in a buffer that grows until the text fits, and hands the buffer to
// the caller, who frees it. Errors other than lack of space are fatal.
qel_buffer_t *rdata_text(dns_rdata_t *rdata) {
  qel_buffer_t *b = nullptr;
  qel_result_t result;
  for (unsigned int size = 1024;; size *= 2) {
    result = qel_buffer_allocate(mctx, &b, size);
    check_result(result, "qel_buffer_allocate");
    result = dns_rdata_totext(rdata, nullptr, b);
    if (result != QEL_R_NOSPACE) break;
    // The short buffer is released before the next round allocates one of twice the size: 1024,
    // 2048, 4096 and so on.
    qel_buffer_free(&b);
  }
  check_result(result, "dns_rdata_totext");
  return b;
}

// Limits the program to IPv4 for '4' and to IPv6 for another letter. The have_ flags are false
// until setup_libs has probed the network, so an earlier call ends in the fatal branch.
void use_only_family(char letter) {
  if (letter == '4') {
    if (!have_ipv4) fatal("can't find IPv4 networking");
    qel_net_disableipv6();
    have_ipv6 = false;
  } else {
    if (!have_ipv6) fatal("can't find IPv6 networking");
    qel_net_disableipv4();
    have_ipv4 = false;
  }
}

// Probes the networks and creates the managers, the task, the pool and the lock. It has to run
// before code that allocates from mctx or takes lookup_lock, and destroy_libs undoes it.
void setup_libs(void) {
  qel_result_t result;
  debug("setup_libs()");
  if (qel_net_probeipv4() == QEL_R_SUCCESS) have_ipv4 = true;
  if (qel_net_probeipv6() == QEL_R_SUCCESS) have_ipv6 = true;
  if (!have_ipv6 && !have_ipv4) fatal("can't find either v4 or v6 networking");

  // Comes before the other objects because they are allocated from this context.
  result = qel_mem_create(0, 0, &mctx);
  check_result(result, "qel_mem_create");
  qel_mem_setname(mctx, "askr");
  result = qel_log_create(mctx, &lctx, &logconfig);
  check_result(result, "qel_log_create");
  qel_log_setcontext(lctx);
  dns_log_init(lctx);
  dns_log_setcontext(lctx);
  result = qel_log_usechannel(logconfig, "default_debug", nullptr, nullptr);
  check_result(result, "qel_log_usechannel");
  qel_log_setdebuglevel(lctx, 0);

  result = qel_taskmgr_create(mctx, 1, 0, &taskmgr);
  check_result(result, "qel_taskmgr_create");
  result = qel_task_create(taskmgr, 0, &global_task);
  check_result(result, "qel_task_create");
  qel_task_setname(global_task, "askr", nullptr);
  result = qel_timermgr_create(mctx, &timermgr);
  check_result(result, "qel_timermgr_create");
  result = qel_socketmgr_create(mctx, &socketmgr);
  check_result(result, "qel_socketmgr_create");
  result = qel_entropy_create(mctx, &entp);
  check_result(result, "qel_entropy_create");
  result = dst_lib_init(mctx, entp, 0);
  check_result(result, "dst_lib_init");
  // Lets destroy_libs know that there is a library to shut down.
  is_dst_up = true;
  result = qel_mempool_create(mctx, COMMSIZE, &commctx);
  check_result(result, "qel_mempool_create");
  qel_mempool_setname(commctx, "COMMPOOL");
  qel_mempool_setfreemax(commctx, 6);
  qel_mempool_setfillcount(commctx, 2);
  result = qel_mutex_init(&lookup_lock);
  check_result(result, "qel_mutex_init");
  dns_result_register();
}

// Fills in from the resolver configuration what the user left open: search list, ndots and
// servers. It needs the memory context and the family flags of setup_libs, and it keeps servers
// already set with set_nameserver.
void setup_system(void) {
  debug("setup_system()");
  unsigned int flags = 1;
  if (have_ipv4) flags |= 2;
  if (have_ipv6) flags |= 4;
  if (slimr_context_create(&slimctx, mctx, mem_alloc, mem_free, flags) != 0)
    fatal("slimr_context_create failed");
  const char *path = "/etc/resolv.conf";
  slimr_result_t lwresult = slimr_conf_parse(slimctx, path);
  // A missing file is accepted, and the defaults of the slimr configuration then apply; other
  // parse errors are fatal.
  if (lwresult != 0 && lwresult != SLIMR_R_NOTFOUND) fatal("parse of %s failed", path);
  slimconf = slimr_conf_get(slimctx);

  // The domain name counts when the configuration lists no search domains. In both cases lookups
  // follow the list only if usesearch is set.
  if (slimconf->searchcount != 0)
    create_search_list(slimconf);
  else if (slimconf->domainname != nullptr)
    qel_list_append(search_list, make_searchlist_entry(slimconf->domainname), &askr_searchlist_t::link);

  // An ndots already chosen is kept, including 0, since -1 is the mark for not set.
  if (ndots == -1) ndots = slimconf->ndots;

  if (server_list.head == nullptr) copy_server_list(slimconf, server_list);
  // No usable server from the file (none listed, or a family that is off):
  // ask this machine, as a missing file would.
  if (server_list.head == nullptr) {
    if (have_ipv4) qel_list_append(server_list, make_server("127.0.0.1", "127.0.0.1"), &askr_server_t::link);
    if (have_ipv6) qel_list_append(server_list, make_server("::1", "::1"), &askr_server_t::link);
  }
  initialize_idn();
  // A key file takes precedence over a secret given as text; with neither, key is not set up here
  // and messages go unsigned unless it was set elsewhere.
  if (keyfile[0] != '\0')
    setup_file_key();
  else if (keysecret[0] != '\0')
    setup_text_key();
}

// Takes down what setup_libs and setup_system made. It must run after the last lookup has ended:
// the checks below stop the program if a socket, send, receive or lookup is left.
void destroy_libs(void) {
  debug("destroy_libs()");
  // Not part of sockcount, so the counter checks below would not notice it if it were left open.
  if (keep != nullptr) qel_socket_detach(&keep);
  qel_task_detach(&global_task);
  if (taskmgr != nullptr) qel_taskmgr_destroy(&taskmgr);
  LOCK_LOOKUP;
  REQUIRE(sockcount == 0);
  REQUIRE(recvcount == 0);
  REQUIRE(sendcount == 0);
  INSIST(lookup_list.head == nullptr);
  INSIST(current_lookup == nullptr);
  INSIST(!free_now);
  // From here on the INSISTs on free_now at the head of the handlers and lookup functions would
  // catch late use.
  free_now = true;
  if (slimctx != nullptr) {
    slimr_conf_clear(slimctx);
    slimr_context_destroy(&slimctx);
  }
  flush_server_list();
  clear_searchlist();
  check_result(dns_name_settotextfilter(nullptr), "dns_name_settotextfilter");
  dns_name_destroy();
  if (commctx != nullptr) qel_mempool_destroy(&commctx);
  // The key goes before dst_lib_destroy, as it may hold data of the crypto library.
  if (key != nullptr) dns_tsigkey_detach(&key);
  if (socketmgr != nullptr) qel_socketmgr_destroy(&socketmgr);
  if (timermgr != nullptr) qel_timermgr_destroy(&timermgr);
  if (is_dst_up) {
    dst_lib_destroy();
    is_dst_up = false;
  }
  if (entp != nullptr) qel_entropy_detach(&entp);
  UNLOCK_LOOKUP;
  // Destroyed after it was unlocked, and before mctx, which is the last to go.
  RUNTIME_CHECK(qel_mutex_destroy(&lookup_lock) == QEL_R_SUCCESS);
  if (lctx != nullptr) {
    qel_log_setcontext(nullptr);
    dns_log_setcontext(nullptr);
    qel_log_destroy(&lctx);
  }
  // Printed just before the context goes, when the other users of it have been released, so that
  // what remains stands out.
  if (memdebugging) qel_mem_stats(mctx, stderr);
  if (mctx != nullptr) qel_mem_destroy(&mctx);
}

// ---- lookups ----

void survey_servers(askr_lookup_t *lookup) {
  // Turns the lookup into a survey in two steps. The first asks for the NS records of the name,
  // recursively as trace_root is set; recv_done then makes a second lookup through followup_lookup
  // that asks those servers for the SOA, without recursion.
  lookup->ns_search_only = true;
  lookup->trace_root = true;
  lookup->rdtype = dns_rdatatype_ns;
  lookup->rdtypeset = true;
}

// Creates a lookup with the defaults, on no list yet. The caller owns it until it is put on
// lookup_list. Failure to allocate is fatal, so the result is not null.
askr_lookup_t *make_empty_lookup(void) {
  INSIST(!free_now);
  auto *looknew = static_cast<askr_lookup_t *>(qel_mem_allocate(mctx, sizeof(askr_lookup_t)));
  if (looknew == nullptr) fatal("memory allocation failure in %s:%d", "askrhost", __LINE__);
  // Null pointers and false flags from here are relied on later: destroy_lookup tests pointers
  // before it releases them, and a lookup that was never set up can be destroyed.
  std::memset(static_cast<void *>(looknew), 0, sizeof(*looknew));
  looknew->pending = true;
  looknew->recurse = true;
  looknew->comments = true;
  looknew->stats = true;
  looknew->section_question = looknew->section_answer = true;
  looknew->section_authority = looknew->section_additional = true;
  looknew->servfail_stops = true;
  looknew->besteffort = true;
  looknew->rdtype = dns_rdatatype_a;
  looknew->qrdtype = dns_rdatatype_a;
  looknew->rdclass = dns_rdataclass_in;
  // The number of passes over the servers. connect_timeout counts it down, and with 3 there are
  // three passes before the timeout is reported.
  looknew->retries = static_cast<std::uint32_t>(tries);
  // Means no EDNS version asked for; setup_lookup leaves out the OPT record unless udpsize or
  // dnssec calls for one.
  looknew->edns = -1;
  looknew->link = askr_link_t<askr_lookup_t>{};
  looknew->q = {};
  looknew->connecting = {};
  looknew->my_server_list = {};
  dns_fixedname_init(&looknew->fdomain);
  return looknew;
}

// Copies the settings but not the working state: message, queries, timer and signature data start
// empty. new_search stays false, so setup_lookup neither resets the counter nor picks an origin
// afresh for the copy.
askr_lookup_t *clone_lookup(askr_lookup_t *lookold, bool servers) {
  INSIST(!free_now);
  askr_lookup_t *looknew = make_empty_lookup();
  std::memcpy(looknew->textname, lookold->textname, MXNAME);
  looknew->textname[MXNAME - 1] = 0;
  std::memcpy(looknew->cmdline, lookold->cmdline, MXNAME);
  looknew->cmdline[MXNAME - 1] = 0;
  looknew->doing_xfr = lookold->doing_xfr;
  looknew->ns_search_only = lookold->ns_search_only;
  looknew->identify = lookold->identify;
  looknew->identify_previous_line = lookold->identify_previous_line;
  looknew->ignore = lookold->ignore;
  looknew->recurse = lookold->recurse;
  looknew->aaonly = lookold->aaonly;
  looknew->adflag = lookold->adflag;
  looknew->cdflag = lookold->cdflag;
  looknew->trace = lookold->trace;
  looknew->trace_root = lookold->trace_root;
  looknew->tcp_mode = lookold->tcp_mode;
  looknew->comments = lookold->comments;
  looknew->stats = lookold->stats;
  looknew->section_question = lookold->section_question;
  looknew->section_answer = lookold->section_answer;
  looknew->section_authority = lookold->section_authority;
  looknew->section_additional = lookold->section_additional;
  looknew->servfail_stops = lookold->servfail_stops;
  looknew->need_search = lookold->need_search;
  looknew->done_as_is = lookold->done_as_is;
  looknew->besteffort = lookold->besteffort;
  looknew->dnssec = lookold->dnssec;
  looknew->nsid = lookold->nsid;
  looknew->rdtype = lookold->rdtype;
  looknew->qrdtype = lookold->qrdtype;
  looknew->rdclass = lookold->rdclass;
  looknew->rdtypeset = lookold->rdtypeset;
  looknew->rdclassset = lookold->rdclassset;
  // The remaining passes are carried over, which is how a repeated TCP lookup comes to an end.
  looknew->retries = lookold->retries;
  looknew->udpsize = lookold->udpsize;
  looknew->edns = lookold->edns;
  looknew->ixfr_serial = lookold->ixfr_serial;
  // A retried trace step keeps the zone its referral came from.
  if (dns_name_countlabels(dns_fixedname_name(&lookold->fdomain)) > 0)
    (void)dns_name_copy(dns_fixedname_name(&lookold->fdomain), dns_fixedname_name(&looknew->fdomain), nullptr);
  // Without servers the new list stays empty. followup_lookup fills it from the NS records;
  // otherwise setup_lookup would fall back to server_list.
  if (servers) clone_server_list(lookold->my_server_list, looknew->my_server_list);
  return looknew;
}

// Makes a follow-up of lookold and puts it at the head of the queue. The old lookup is left as it
// is, so the caller still has to cancel it, and the follow-up starts once the old one is gone.
askr_lookup_t *requeue_lookup(askr_lookup_t *lookold, bool servers) {
  lookup_counter++;
  if (lookup_counter > LOOKUP_LIMIT) fatal("too many lookups");
  askr_lookup_t *looknew = clone_lookup(lookold, servers);
  debug("before insertion, init@%p -> %p, new@%p -> %p", static_cast<void *>(lookold),
        static_cast<void *>(lookold->link.next), static_cast<void *>(looknew),
        static_cast<void *>(looknew->link.next));
  // At the head, so that the steps of one question are finished before the next question of the
  // user begins.
  qel_list_prepend(lookup_list, looknew, &askr_lookup_t::link);
  return looknew;
}

// Attaches an EDNS OPT record to the message. The record uses ordinary fields for other purposes:
// the class carries the UDP size and the TTL the version and flags.
static void add_opt(dns_message_t *msg, std::uint16_t udpsize, std::uint16_t edns, bool dnssec, bool nsid) {
  dns_rdataset_t *rdataset = nullptr;
  dns_rdatalist_t *rdatalist = nullptr;
  dns_rdata_t *rdata = nullptr;
  qel_result_t result;
  debug("add_opt()");
  result = dns_message_gettemprdataset(msg, &rdataset);
  check_result(result, "dns_message_gettemprdataset");
  dns_rdataset_init(rdataset);
  result = dns_message_gettemprdatalist(msg, &rdatalist);
  check_result(result, "dns_message_gettemprdatalist");
  result = dns_message_gettemprdata(msg, &rdata);
  check_result(result, "dns_message_gettemprdata");
  dns_rdatalist_init(rdatalist);
  rdatalist->type = dns_rdatatype_opt;
  rdatalist->covers = 0;
  rdatalist->rdclass = udpsize;
  // The version sits in bits 16 to 23 of the TTL, so version 1 gives 0x00010000; the DO flag goes
  // into the low half.
  rdatalist->ttl = static_cast<dns_ttl_t>(edns) << 16;
  if (dnssec) rdatalist->ttl |= DNS_MESSAGEEXTFLAG_DO;
  if (nsid) {
    qel_buffer_t *b = nullptr;
    result = qel_buffer_allocate(mctx, &b, 4);
    check_result(result, "qel_buffer_allocate");
    // An empty NSID option, four bytes in all: code and a length of 0. That asks the server for
    // its identifier.
    qel_buffer_putuint16(b, DNS_OPT_NSID);
    qel_buffer_putuint16(b, 0);
    rdata->data = static_cast<unsigned char *>(qel_buffer_base(b));
    rdata->length = 4;
    // The message takes over the buffer, which must live as long as the rdata that points into it.
    dns_message_takebuffer(msg, &b);
  } else {
    rdata->data = nullptr;
    rdata->length = 0;
  }
  rdata->rdclass = rdatalist->rdclass;
  rdata->type = rdatalist->type;
  rdata->flags = 0;
  dns_rdatalist_append(rdatalist, rdata);
  result = dns_rdatalist_tordataset(rdatalist, rdataset);
  check_result(result, "dns_rdatalist_tordataset");
  result = dns_message_setopt(msg, rdataset);
  check_result(result, "dns_message_setopt");
}

// Hangs a question of this class and type on name. The name is already in the question section
// when setup_lookup calls this, so the set becomes part of the message at once.
static void add_question(dns_message_t *message, dns_name_t *name, dns_rdataclass_t rdclass,
                         dns_rdatatype_t rdtype) {
  dns_rdataset_t *rdataset = nullptr;
  qel_result_t result = dns_message_gettemprdataset(message, &rdataset);
  check_result(result, "dns_message_gettemprdataset()");
  dns_rdataset_init(rdataset);
  dns_rdataset_makequestion(rdataset, rdclass, rdtype);
  dns_message_appendset(name, rdataset);
}

// The IXFR query's authority: our serial in an SOA of the zone.
static void insert_soa(askr_lookup_t *lookup) {
  qel_result_t result;
  dns_rdata_t *rdata = nullptr;
  dns_rdatalist_t *rdatalist = nullptr;
  dns_rdataset_t *rdataset = nullptr;
  dns_name_t *soaname = nullptr;
  debug("insert_soa()");
  // The record data lives in the lookup itself, because the message keeps a pointer to it until it
  // is rendered.
  qel_buffer_init(&lookup->rdatabuf, lookup->rdatastore, sizeof(lookup->rdatastore));
  // Root MNAME and RNAME, then serial and four zero timers.
  qel_buffer_putuint8(&lookup->rdatabuf, 0);
  qel_buffer_putuint8(&lookup->rdatabuf, 0);
  qel_buffer_putuint32(&lookup->rdatabuf, lookup->ixfr_serial);
  // Together 2 + 4 + 16 = 22 bytes, the shortest form of SOA data.
  for (int i = 0; i < 4; i++) qel_buffer_putuint32(&lookup->rdatabuf, 0);
  result = dns_message_gettemprdata(lookup->sendmsg, &rdata);
  check_result(result, "dns_message_gettemprdata");
  rdata->data = static_cast<unsigned char *>(qel_buffer_base(&lookup->rdatabuf));
  rdata->length = qel_buffer_usedlength(&lookup->rdatabuf);
  rdata->rdclass = lookup->rdclass;
  rdata->type = dns_rdatatype_soa;
  rdata->flags = 0;
  result = dns_message_gettemprdatalist(lookup->sendmsg, &rdatalist);
  check_result(result, "dns_message_gettemprdatalist");
  result = dns_message_gettemprdataset(lookup->sendmsg, &rdataset);
  check_result(result, "dns_message_gettemprdataset");
  dns_rdatalist_init(rdatalist);
  rdatalist->type = dns_rdatatype_soa;
  rdatalist->rdclass = lookup->rdclass;
  rdatalist->covers = 0;
  rdatalist->ttl = 0;
  dns_rdatalist_append(rdatalist, rdata);
  dns_rdataset_init(rdataset);
  result = dns_rdatalist_tordataset(rdatalist, rdataset);
  check_result(result, "dns_rdatalist_tordataset");
  result = dns_message_gettempname(lookup->sendmsg, &soaname);
  check_result(result, "dns_message_gettempname");
  dns_name_init(soaname, nullptr);
  dns_name_clone(lookup->name, soaname);
  dns_message_appendset(soaname, rdataset);
  dns_message_addname(lookup->sendmsg, soaname, DNS_SECTION_AUTHORITY);
}

// Prepares a lookup up to the point of sending: picks the name with its search suffix, builds and
// renders one message, and creates a query for each server. All queries share the message bytes
// and its ID. Nothing is sent here; do_lookup does that.
static bool setup_lookup(askr_lookup_t *lookup) {
  qel_result_t result;
  std::uint32_t id;
  int len;
  askr_server_t *serv;
  askr_query_t *query;
  qel_buffer_t b;
  dns_compress_t cctx;
  char store[MXNAME];
  char utf8_textname[MXNAME], utf8_name[MXNAME];

  REQUIRE(lookup != nullptr);
  INSIST(!free_now);
  debug("setup_lookup(%p)", static_cast<void *>(lookup));

  check_result(dns_name_settotextfilter(output_filter), "dns_name_settotextfilter");
  result = dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &lookup->sendmsg);
  check_result(result, "dns_message_create");

  // A fresh question from the user starts with the full allowance of requeues. Follow-ups have the
  // flag off and go on counting.
  if (lookup->new_search) {
    debug("resetting lookup counter.");
    lookup_counter = 0;
  }
  // Servers found by a trace or a survey are already in the lookup's list and take precedence over
  // the defaults.
  if (lookup->my_server_list.head == nullptr) {
    debug("cloning server list");
    clone_server_list(server_list, lookup->my_server_list);
  }
  result = dns_message_gettempname(lookup->sendmsg, &lookup->name);
  check_result(result, "dns_message_gettempname");
  dns_name_init(lookup->name, nullptr);
  // The text of the name is converted into this storage inside the lookup, which therefore has to
  // outlive the message.
  qel_buffer_init(&lookup->namebuf, lookup->namespace_, sizeof(lookup->namespace_));

  idn_check_result(idn_encodename(IDN_LOCALCONV | IDN_DELIMMAP, lookup->textname, utf8_textname,
                                  sizeof(utf8_textname)),
                   "convert textname to UTF-8");

  if (lookup->new_search) {
    if (count_dots(utf8_textname) >= ndots || !usesearch) {
      lookup->origin = nullptr;
      lookup->done_as_is = true;
      lookup->need_search = usesearch;
    } else if (lookup->origin == nullptr && usesearch) {
      lookup->origin = search_list.head;
      lookup->need_search = false;
    }
  }

  // The suffix is joined in UTF-8, before the IDN encoding below, so that the encoding sees the
  // complete name.
  if (lookup->origin != nullptr) {
    char utf8_origin[MXNAME];
    debug("trying origin %s", lookup->origin->origin);
    idn_check_result(idn_encodename(IDN_LOCALCONV | IDN_DELIMMAP, lookup->origin->origin, utf8_origin,
                                    sizeof(utf8_origin)),
                     "convert origin to UTF-8");
    idn_check_result(append_textname(utf8_textname, utf8_origin, sizeof(utf8_textname)),
                     "append origin to textname");
  }
  idn_check_result(idn_encodename(IDN_ENCODE_APP | static_cast<unsigned int>(idnoptions), utf8_textname, utf8_name,
                                  sizeof(utf8_name)),
                   "convert UTF-8 textname to IDN encoding");

  // The first step of a trace asks for the root's name servers, whatever name the user gave;
  // textname keeps that name for the steps after it.
  if (lookup->trace && lookup->trace_root) {
    dns_name_clone(dns_rootname, lookup->name);
  } else {
    len = static_cast<int>(std::strlen(utf8_name));
    qel_buffer_init(&b, utf8_name, static_cast<unsigned int>(len));
    qel_buffer_add(&b, static_cast<unsigned int>(len));
    // The root as origin makes a name without a final dot absolute, which the INSIST below depends
    // on.
    result = dns_name_fromtext(lookup->name, &b, dns_rootname, 0, &lookup->namebuf);
    if (result != QEL_R_SUCCESS) {
      dns_message_puttempname(lookup->sendmsg, &lookup->name);
      fatal("'%s' is not a legal name (%s)", lookup->textname, qel_result_totext(result));
    }
  }
  dns_name_format(lookup->name, store, sizeof(store));
  trying(store, lookup);
  INSIST(dns_name_isabsolute(lookup->name));

  id = qel_random_get();
  // One random ID for the whole lookup. Copies sent to other servers and repeats carry the same
  // one, and recv_done compares replies with it.
  lookup->sendmsg->id = static_cast<dns_messageid_t>(id & 0xFFFF);
  lookup->sendmsg->opcode = 0;
  lookup->msgcounter = 0;

  // A trace and the second step of a survey want each server's own data, so recursion is switched
  // off. The first step of a survey still asks recursively for the NS set.
  if (lookup->trace || (lookup->ns_search_only && !lookup->trace_root)) lookup->recurse = false;
  // Transfers go without the RD flag, even if recursion was asked for.
  if (lookup->recurse && lookup->rdtype != dns_rdatatype_axfr && lookup->rdtype != dns_rdatatype_ixfr) {
    debug("recursive query");
    lookup->sendmsg->flags |= DNS_MESSAGEFLAG_RD;
  }
  if (lookup->aaonly) lookup->sendmsg->flags |= DNS_MESSAGEFLAG_AA;
  if (lookup->adflag) lookup->sendmsg->flags |= DNS_MESSAGEFLAG_AD;
  if (lookup->cdflag) lookup->sendmsg->flags |= DNS_MESSAGEFLAG_CD;

  dns_message_addname(lookup->sendmsg, lookup->name, DNS_SECTION_QUESTION);

  // The type the user wanted waits in qrdtype while the root step asks for NS; recv_done puts it
  // back before the next step is cloned.
  if (lookup->trace && lookup->trace_root) {
    lookup->qrdtype = lookup->rdtype;
    lookup->rdtype = dns_rdatatype_ns;
  }
  if (lookup->rdtype == dns_rdatatype_axfr || lookup->rdtype == dns_rdatatype_ixfr) {
    // An IXFR over UDP is an ordinary query.
    if (lookup->rdtype == dns_rdatatype_axfr) {
      lookup->doing_xfr = true;
      // A full transfer needs a stream. doing_xfr makes recv_done read message after message until
      // the closing SOA.
      lookup->tcp_mode = true;
    } else if (lookup->tcp_mode) {
      lookup->doing_xfr = true;
    }
  }
  add_question(lookup->sendmsg, lookup->name, lookup->rdclass, lookup->rdtype);
  if (lookup->rdtype == dns_rdatatype_ixfr) insert_soa(lookup);

  lookup->tsigctx = nullptr;
  lookup->querysig = nullptr;
  if (key != nullptr) {
    // The key is set before rendering, since the signature covers the rendered message.
    result = dns_message_settsigkey(lookup->sendmsg, key);
    check_result(result, "dns_message_settsigkey");
  }

  // Belongs to the lookup and is shared by its queries through their sendbuf; destroy_lookup puts
  // it back.
  lookup->sendspace = static_cast<char *>(qel_mempool_get(commctx));
  if (lookup->sendspace == nullptr) fatal("memory allocation failure");

  result = dns_compress_init(&cctx, -1, mctx);
  check_result(result, "dns_compress_init");
  debug("starting to render the message");
  qel_buffer_init(&lookup->renderbuf, lookup->sendspace, COMMSIZE);
  result = dns_message_renderbegin(lookup->sendmsg, &cctx, &lookup->renderbuf);
  check_result(result, "dns_message_renderbegin");
  // A UDP size, the DNSSEC flag or an EDNS version is enough to add the OPT record. What was not
  // given gets a default, 4096 bytes and version 0. nsid alone does not add it.
  if (lookup->udpsize > 0 || lookup->dnssec || lookup->edns > -1) {
    if (lookup->udpsize == 0) lookup->udpsize = 4096;
    if (lookup->edns < 0) lookup->edns = 0;
    add_opt(lookup->sendmsg, lookup->udpsize, static_cast<std::uint16_t>(lookup->edns), lookup->dnssec,
            lookup->nsid);
  }
  result = dns_message_rendersection(lookup->sendmsg, DNS_SECTION_QUESTION, 0);
  check_result(result, "dns_message_rendersection");
  // The authority section is filled for an IXFR, with the SOA from insert_soa.
  result = dns_message_rendersection(lookup->sendmsg, DNS_SECTION_AUTHORITY, 0);
  check_result(result, "dns_message_rendersection");
  result = dns_message_renderend(lookup->sendmsg);
  check_result(result, "dns_message_renderend");
  debug("done rendering");
  dns_compress_invalidate(&cctx);

  // Too large for a plain datagram.
  if (qel_buffer_usedlength(&lookup->renderbuf) > 512) lookup->tcp_mode = true;

  // do_lookup sets this again when it starts to send.
  lookup->pending = false;

  // The queries go in server order, and that is the order in which timeouts move from one to the
  // next.
  for (serv = lookup->my_server_list.head; serv != nullptr; serv = askr_next(serv, &askr_server_t::link)) {
    query = static_cast<askr_query_t *>(qel_mem_allocate(mctx, sizeof(askr_query_t)));
    if (query == nullptr) fatal("memory allocation failure in %s:%d", "askrhost", __LINE__);
    std::memset(static_cast<void *>(query), 0, sizeof(*query));
    debug("create query %p linked to lookup %p", static_cast<void *>(query), static_cast<void *>(lookup));
    query->lookup = lookup;
    query->warn_id = true;
    // Pointers into the lookup's server list, not copies, so the list must stay until the queries
    // are gone.
    query->servname = serv->servername;
    query->userarg = serv->userarg;
    qel_bufferlist_init(&query->sendlist);
    qel_bufferlist_init(&query->recvlist);
    qel_bufferlist_init(&query->lengthlist);
    query->sock = nullptr;
    query->recvspace = static_cast<char *>(qel_mempool_get(commctx));
    // Space for a whole reply, owned by the query and put back by clear_query.
    if (query->recvspace == nullptr) fatal("memory allocation failure");
    qel_buffer_init(&query->recvbuf, query->recvspace, COMMSIZE);
    qel_buffer_init(&query->lengthbuf, query->lengthspace, 2);
    qel_buffer_init(&query->slbuf, query->slspace, 2);
    // A copy of the buffer record that points to the common bytes. Its link is reset, as a record
    // can be on one list at a time.
    query->sendbuf = lookup->renderbuf;
    query->sendbuf.link.prev = query->sendbuf.link.next = nullptr;
    query->sendbuf.link.linked = false;
    query->link = askr_link_t<askr_query_t>{};
    query->clink = askr_link_t<askr_query_t>{};
    qel_list_append(lookup->q, query, &askr_query_t::link);
  }

  // Shows the message as sent. extrabytes is cleared first so that a remainder from an earlier
  // reply is not reported with it.
  if (lookup->q.head != nullptr && qr) {
    extrabytes = 0;
    printmessage(lookup->q.head, lookup->sendmsg, true);
  }
  return true;
}

// Sends to the first server. The others follow from connect_timeout, from a failed connection,
// from a reply that calls for the next server, or, in a survey, without waiting for replies.
static void do_lookup(askr_lookup_t *lookup) {
  REQUIRE(lookup != nullptr);
  debug("do_lookup()");
  lookup->pending = true;
  askr_query_t *query = lookup->q.head;
  if (query != nullptr) {
    if (lookup->tcp_mode)
      send_tcp_connect(query);
    else
      send_udp(query);
  }
}

// Takes the next lookup off the queue and starts it, or checks for the end of the program when the
// queue is empty. The caller holds lookup_lock, and the previous lookup must be gone.
void start_lookup(void) {
  debug("start_lookup()");
  // After cancel_all nothing new is started.
  if (cancel_now) return;
  INSIST(current_lookup == nullptr);
  current_lookup = lookup_list.head;
  if (current_lookup != nullptr) {
    qel_list_unlinkmark(lookup_list, current_lookup, &askr_lookup_t::link);
    if (setup_lookup(current_lookup)) do_lookup(current_lookup);
  } else {
    check_if_done();
  }
}

// The event that gets things going: it runs on the task, so even the first lookup starts under the
// same lock as the later handlers.
void onrun_callback(qel_task_t *task, qel_event_t *event) {
  (void)task;
  qel_event_free(&event);
  LOCK_LOOKUP;
  start_lookup();
  UNLOCK_LOOKUP;
}

// Called whenever a query has ended. While others are still listed the lookup stays; after the
// last one it is destroyed and the queue moves on. The lookup may be gone on return, so a caller
// must not use it afterwards.
static void check_next_lookup(askr_lookup_t *lookup) {
  INSIST(!free_now);
  debug("check_next_lookup(%p)", static_cast<void *>(lookup));
  if (lookup->q.head != nullptr) {
    debug("still have a worker");
    return;
  }
  if (try_clear_lookup(lookup)) {
    // Has to be cleared before start_lookup, which insists on it.
    current_lookup = nullptr;
    start_lookup();
  }
}

// Queues the lookup for the next search domain after a name was not found and returns true, or
// returns false when no step is left. The old lookup is cancelled but not freed, so the caller can
// go on using the query.
static bool next_origin(askr_query_t *query) {
  askr_lookup_t *lookup;
  askr_searchlist_t *search;
  dns_fixedname_t fixed;
  dns_name_t *name;
  qel_result_t result;

  INSIST(!free_now);
  debug("next_origin()");
  debug("following up %s", query->lookup->textname);
  if (!usesearch) return false;

  dns_fixedname_init(&fixed);
  name = dns_fixedname_name(&fixed);
  result = dns_name_fromstring2(name, query->lookup->textname, nullptr, 0, nullptr);
  // An absolute name or one with enough dots gets no suffix. With an ndots of 1, "a.b" has two
  // labels and stops here, while "a" goes on.
  if (result == QEL_R_SUCCESS &&
      (dns_name_isabsolute(name) || static_cast<int>(dns_name_countlabels(name)) > ndots))
    return false;

  if (query->lookup->origin == nullptr && !query->lookup->need_search) return false;
  // The name was tried as it stands and searching is still due, so the list begins now.
  // need_search is cleared so that this start happens once.
  if (query->lookup->origin == nullptr && query->lookup->need_search) {
    lookup = requeue_lookup(query->lookup, true);
    lookup->origin = search_list.head;
    lookup->need_search = false;
  } else {
    search = askr_next(query->lookup->origin, &askr_searchlist_t::link);
    if (search == nullptr && query->lookup->done_as_is) return false;
    lookup = requeue_lookup(query->lookup, true);
    lookup->origin = search;
  }
  cancel_lookup(query->lookup);
  return true;
}

// Makes the next trace or survey step from the NS records of one section:
// the servers of the new lookup are the addresses of the name servers, in
// random order. Returns the number of servers added.
int followup_lookup(dns_message_t *msg, askr_query_t *query, dns_section_t section) {
  askr_lookup_t *lookup = nullptr;
  askr_lookup_t *l = query->lookup;
  dns_rdataset_t *rdataset = nullptr;
  dns_name_t *name = nullptr;
  dns_rdata_t rdata = DNS_RDATA_INIT;
  dns_rdata_ns_t ns;
  char namestr[MXNAME];
  char bad_namestr[MXNAME] = "";
  qel_result_t result, lresult = QEL_R_SUCCESS;
  bool success = false;
  bool horizontal = false, bad = false;
  int numLookups = 0;

  INSIST(!free_now);
  debug("following up %s", l->textname);

  for (result = dns_message_firstname(msg, section); result == QEL_R_SUCCESS;
       result = dns_message_nextname(msg, section)) {
    name = nullptr;
    dns_message_currentname(msg, section, &name);
    if (section == DNS_SECTION_AUTHORITY) {
      rdataset = nullptr;
      // An SOA in the authority section marks a negative answer instead of a referral. With 0
      // servers recv_done ends the lookup.
      if (dns_message_findtype(name, dns_rdatatype_soa, 0, &rdataset) == QEL_R_SUCCESS) return 0;
    }
    rdataset = nullptr;
    if (dns_message_findtype(name, dns_rdatatype_ns, 0, &rdataset) != QEL_R_SUCCESS) continue;

    // A trace has to move down the tree. If the last referral was for "com.", one for
    // "example.com." is followed, one for "org." is skipped, and another one for "com." is
    // reported but still followed. The root step has no earlier zone to compare with.
    if (l->trace && !l->trace_root) {
      int order;
      unsigned int nlabels;
      dns_name_t *domain = dns_fixedname_name(&l->fdomain);
      dns_namereln_t namereln = dns_name_fullcompare(name, domain, &order, &nlabels);
      if (namereln == dns_namereln_equal) {
        if (!horizontal) std::printf(";; BAD (HORIZONTAL) REFERRAL\n");
        horizontal = true;
      } else if (namereln != dns_namereln_subdomain) {
        if (!bad) std::printf(";; BAD REFERRAL\n");
        bad = true;
        continue;
      }
    }

    for (result = dns_rdataset_first(rdataset); result == QEL_R_SUCCESS; result = dns_rdataset_next(rdataset)) {
      // Limits the name servers taken from the root step; nsfound is kept in the lookup and counts
      // across names.
      if (l->trace_root && l->nsfound >= MXSERV) break;
      l->nsfound++;
      dns_rdataset_current(rdataset, &rdata);
      result = dns_rdata_tostruct(&rdata, &ns, nullptr);
      // ns.name has to be turned into text before the structure is freed, and the text is what the
      // rest of the loop uses.
      check_result(result, "dns_rdata_tostruct");
      dns_name_format(&ns.name, namestr, sizeof(namestr));
      dns_rdata_freestruct(&ns);
      dns_rdata_reset(&rdata);

      // The new lookup is made when the first usable NS record turns up, so a section without one
      // leaves the old lookup untouched. Later records just add servers to it.
      if (!success) {
        success = true;
        lookup_counter++;
        lookup = requeue_lookup(l, false);
        // The query being handled still has its socket, so it is cancelled here but not freed;
        // recv_done clears it later. l stays valid for the rest of the loop for the same reason.
        cancel_lookup(l);
        lookup->doing_xfr = false;
        // NS records in the answer to a later step mean that the zone itself was reached, so the
        // new lookup is no longer a trace. From the root step or from a referral, tracing goes on.
        if (!lookup->trace_root && section == DNS_SECTION_ANSWER)
          lookup->trace = false;
        else
          lookup->trace = l->trace;
        lookup->ns_search_only = l->ns_search_only;
        lookup->trace_root = false;
        if (lookup->ns_search_only) lookup->recurse = false;
        // Remembers the zone of this referral, against which the next step checks its own.
        check_result(dns_name_copy(name, dns_fixedname_name(&lookup->fdomain), nullptr), "dns_name_copy");
      }
      debug("adding server %s", namestr);
      qel_result_t r = QEL_R_SUCCESS;
      // With &r a name that does not resolve is not fatal. The first failure is kept, and it ends
      // the program below if no name server gave an address.
      int num = getaddresses(lookup, namestr, &r);
      if (r != QEL_R_SUCCESS) {
        debug("couldn't get address for '%s': %s", namestr, qel_result_totext(r));
        if (lresult == QEL_R_SUCCESS) {
          lresult = r;
          std::snprintf(bad_namestr, sizeof(bad_namestr), "%s", namestr);
        }
      }
      numLookups += num;
    }
  }
  if (numLookups == 0 && lresult != QEL_R_SUCCESS)
    fatal("couldn't get address for '%s': %s", bad_namestr, qel_result_totext(lresult));

  // Servers often send a referral in the authority section, so that is tried when the answer held
  // no NS records. The second call passes another section, so it goes no deeper than this.
  if (lookup == nullptr && section == DNS_SECTION_ANSWER && (l->trace || l->ns_search_only))
    return followup_lookup(msg, query, DNS_SECTION_AUTHORITY);

  // Spread the load: the servers in random order.
  if (lookup != nullptr && numLookups > 1) {
    askr_serverlist_t my_server_list{};
    int remaining = numLookups;
    // Draws a random entry from those left and moves it to the new list. With three servers k is
    // first 0 to 2, then 0 or 1, then 0, so each order can come up.
    while (lookup->my_server_list.head != nullptr && remaining > 0) {
      std::uint32_t k = qel_random_get() % static_cast<std::uint32_t>(remaining);
      askr_server_t *srv = lookup->my_server_list.head;
      for (; k > 0 && srv != nullptr; k--) srv = askr_next(srv, &askr_server_t::link);
      if (srv == nullptr) break;
      qel_list_unlinkmark(lookup->my_server_list, srv, &askr_server_t::link);
      qel_list_append(my_server_list, srv, &askr_server_t::link);
      remaining--;
    }
    // Anything left over (never expected) keeps its place at the end.
    while (lookup->my_server_list.head != nullptr) {
      askr_server_t *srv = lookup->my_server_list.head;
      qel_list_unlinkmark(lookup->my_server_list, srv, &askr_server_t::link);
      qel_list_append(my_server_list, srv, &askr_server_t::link);
    }
    // The head and tail are taken over as they are; the entries themselves were moved, not copied.
    lookup->my_server_list = my_server_list;
  }
  return numLookups;
}

// ---- transport ----

static qel_buffer_t *clone_buffer(qel_buffer_t *source) {
  auto *buffer = static_cast<qel_buffer_t *>(qel_mem_allocate(mctx, sizeof(qel_buffer_t)));
  if (buffer == nullptr) fatal("memory allocation failure in %s:%d", "askrhost", __LINE__);
  *buffer = *source;
  buffer->link.prev = buffer->link.next = nullptr;
  buffer->link.linked = false;
  buffer->mctx = nullptr;
  return buffer;
}

// Starts the lookup's timer for this server; connect_timeout runs when it fires. The lookup has
// one timer, so the server asked last decides how long it runs.
static void bringup_timer(askr_query_t *query, unsigned int default_timeout) {
  askr_lookup_t *l;
  unsigned int local_timeout;
  qel_result_t result;
  REQUIRE(query != nullptr);
  debug("bringup_timer()");
  l = query->lookup;
  // A server with others behind it gets SERVER_TIMEOUT, so that the next is reached soon. The last
  // one gets the user's timeout, or the caller's default if there is none.
  if (askr_next(query, &askr_query_t::link) != nullptr)
    local_timeout = SERVER_TIMEOUT;
  else if (timeout == 0)
    local_timeout = default_timeout;
  else
    local_timeout = timeout;
  debug("have local timeout of %u", local_timeout);
  qel_interval_set(&l->interval, local_timeout, 0);
  // The previous timer is dropped first, otherwise it would fire for a server already left behind.
  if (l->timer != nullptr) qel_timer_detach(&l->timer);
  result = qel_timer_create(timermgr, qel_timertype_once, nullptr, &l->interval, global_task, connect_timeout,
                            l, &l->timer);
  check_result(result, "qel_timer_create");
}

// Queues the timeout event by hand, so that a server without an address goes through the same
// steps as a silent one. As it is queued and not called, the sender returns first.
static void force_timeout(askr_lookup_t *l, askr_query_t *query) {
  qel_event_t *event = qel_event_allocate(mctx, query, QEL_TIMEREVENT_IDLE, connect_timeout, l,
                                          sizeof(qel_event_t));
  if (event == nullptr) fatal("qel_event_allocate: %s", qel_result_totext(QEL_R_NOMEMORY));
  qel_task_send(global_task, &event);
  // The forced event stands for the timer; a running one would time out twice.
  if (l->timer != nullptr) qel_timer_detach(&l->timer);
}

// Gives up the query's socket.
static void close_socket(askr_query_t *query) {
  qel_socket_detach(&query->sock);
  sockcount--;
  debug("sockcount=%d", sockcount);
  INSIST(sockcount >= 0);
}

// Ends the query (and the event that ended it, if any), and the lookup moves
// on to its next step.
static void end_query(askr_query_t *query, qel_event_t **event = nullptr) {
  if (event != nullptr) qel_event_free(event);
  // Taken before clear_query, which may free the query.
  askr_lookup_t *l = query->lookup;
  clear_query(query);
  check_next_lookup(l);
}

// The query's socket of the given kind, bound to the source address (-b) or
// to the wildcard address of the server's family.
static void open_socket(askr_query_t *query, qel_sockettype_t type) {
  int pf = qel_sockaddr_pf(&query->sockaddr);
  qel_result_t result = qel_socket_create(socketmgr, pf, type, &query->sock);
  check_result(result, "qel_socket_create");
  sockcount++;
  debug("sockcount=%d", sockcount);
  // The source address the user gave serves for both families of server here; send_tcp_connect
  // skips servers that do not match it before it gets this far.
  if (specified_source) {
    result = qel_socket_bind(query->sock, &bind_address, QEL_SOCKET_REUSEADDRESS);
  } else {
    qel_sockaddr_anyofpf(&bind_any, pf);
    result = qel_socket_bind(query->sock, &bind_any, 0);
  }
  check_result(result, "qel_socket_bind");
}

// Sends the message to one server and starts its timer. The first call for a query also opens the
// socket and posts the receive; a later pass reuses both and sends again.
static void send_udp(askr_query_t *query) {
  askr_lookup_t *l;
  qel_result_t result;
  qel_buffer_t *sendbuf;

  debug("sending a request");
  INSIST(query->lookup != nullptr);
  l = query->lookup;
  bringup_timer(query, UDP_TIMEOUT);
  l->current_query = query;
  // Set once the socket is open and a receive is outstanding. Another pass must not post a second
  // one, since recvbuf can be on one list at a time.
  if (!query->recv_made) {
    query->waiting_connect = false;
    result = get_address(query->servname, port, &query->sockaddr);
    if (result != QEL_R_SUCCESS) {
      // An unresolvable server counts as one that did not answer.
      force_timeout(l, query);
      return;
    }
    open_socket(query, qel_sockettype_udp);
    query->recv_made = true;
    qel_bufferlist_init(&query->recvlist);
    qel_buffer_clear(&query->recvbuf);
    qel_bufferlist_append(&query->recvlist, &query->recvbuf);
    debug("recving with lookup=%p, query=%p, sock=%p", static_cast<void *>(query->lookup),
          static_cast<void *>(query), static_cast<void *>(query->sock));
    result = qel_socket_recvv(query->sock, &query->recvlist, 1, global_task, recv_done, query);
    check_result(result, "qel_socket_recvv");
    recvcount++;
    debug("recvcount=%d", recvcount);
  }
  qel_bufferlist_init(&query->sendlist);
  sendbuf = clone_buffer(&query->sendbuf);
  qel_bufferlist_append(&query->sendlist, sendbuf);
  debug("sending a request");
  RUNTIME_CHECK(qel_time_now(&query->time_sent) == QEL_R_SUCCESS);
  INSIST(query->sock != nullptr);
  // Tells clear_query that the send event still holds a pointer to the query, which must then stay
  // allocated until send_done.
  query->waiting_senddone = true;
  result = qel_socket_sendtov2(query->sock, &query->sendlist, global_task, send_done, query, &query->sockaddr,
                               nullptr, QEL_SOCKFLAG_NORETRY);
  check_result(result, "qel_socket_sendtov");
  sendcount++;
}

// Connects to one server, or goes on to the next if this one cannot be used. The message is sent
// from launch_next_query once the connection stands. The query, and with it the lookup, may be
// gone on return.
static void send_tcp_connect(askr_query_t *query) {
  qel_result_t result;
  askr_query_t *next;
  askr_lookup_t *l;

  REQUIRE(query != nullptr);
  debug("send_tcp_connect(%p)", static_cast<void *>(query));
  l = query->lookup;
  query->waiting_connect = true;
  query->lookup->current_query = query;
  result = get_address(query->servname, port, &query->sockaddr);
  if (result != QEL_R_SUCCESS) {
    force_timeout(l, query);
    return;
  }
  if (specified_source && qel_sockaddr_pf(&query->sockaddr) != qel_sockaddr_pf(&bind_address)) {
    std::printf(";; Skipping server %s, incompatible address family\n", query->servname);
    query->waiting_connect = false;
    // The successor and the lookup are read before clear_query, which may free the query and takes
    // it off the list.
    next = askr_next(query, &askr_query_t::link);
    l = query->lookup;
    clear_query(query);
    if (next == nullptr) {
      std::printf(";; No acceptable nameservers\n");
      // No server is left to try, so the lookup is ended here; no event will come to do it.
      check_next_lookup(l);
      return;
    }
    send_tcp_connect(next);
    return;
  }
  INSIST(query->sock == nullptr);
  // The kept connection leads to the same address and port, so connecting is skipped and the
  // message goes out at once.
  if (keep != nullptr && qel_sockaddr_equal(&keepaddr, &query->sockaddr)) {
    // The query gets a reference of its own, counted like a new socket, because close_socket will
    // count it down again.
    sockcount++;
    qel_socket_attach(keep, &query->sock);
    query->waiting_connect = false;
    bringup_timer(query, TCP_TIMEOUT);
    launch_next_query(query, true);
    return;
  }
  open_socket(query, qel_sockettype_tcp);
  bringup_timer(query, TCP_TIMEOUT);
  result = qel_socket_connect(query->sock, &query->sockaddr, global_task, connect_done, query);
  check_result(result, "qel_socket_connect");
  // A survey over TCP asks all servers at once.
  if (l->ns_search_only && !l->trace_root) {
    debug("sending next, since searching");
    // The successor is read first, since unlinking the query breaks the link to it. The query
    // moves to the connecting list, where try_clear_lookup, cancel_lookup and connect_timeout
    // still find it.
    next = askr_next(query, &askr_query_t::link);
    qel_list_unlinkmark(l->q, query, &askr_query_t::link);
    qel_list_append(l->connecting, query, &askr_query_t::clink);
    if (next != nullptr) send_tcp_connect(next);
  }
}

// Posts a read for the two-byte length that precedes a message on a TCP stream, and sends the
// question if no SOA has come in yet. check_for_more_data calls it again during a transfer to read
// the next message.
static void launch_next_query(askr_query_t *query, bool include_question) {
  qel_result_t result;
  qel_buffer_t *buffer;

  INSIST(!free_now);
  debug("launch_next_query()");
  // The lookup was cancelled while the connection was being made, so the query ends without
  // sending.
  if (!query->lookup->pending) {
    debug("ignoring launch_next_query because !pending");
    close_socket(query);
    query->waiting_connect = false;
    end_query(query);
    return;
  }
  qel_buffer_clear(&query->slbuf);
  qel_buffer_clear(&query->lengthbuf);
  // The length prefix for our own message. A message of 300 bytes is preceded by 01 2c.
  qel_buffer_putuint16(&query->slbuf, static_cast<std::uint16_t>(qel_buffer_usedlength(&query->sendbuf)));
  qel_bufferlist_init(&query->sendlist);
  // After the first SOA the server is streaming the transfer, so from then on there is reading but
  // no sending.
  if (!query->first_soa_rcvd) {
    buffer = clone_buffer(&query->slbuf);
    qel_bufferlist_append(&query->sendlist, buffer);
    if (include_question) {
      buffer = clone_buffer(&query->sendbuf);
      qel_bufferlist_append(&query->sendlist, buffer);
    }
  }
  qel_bufferlist_init(&query->lengthlist);
  qel_bufferlist_append(&query->lengthlist, &query->lengthbuf);
  // tcp_length_done gets the two bytes and then posts the read for the message itself, so reading
  // alternates between the two handlers.
  result = qel_socket_recvv(query->sock, &query->lengthlist, 0, global_task, tcp_length_done, query);
  check_result(result, "qel_socket_recvv");
  recvcount++;
  debug("recvcount=%d", recvcount);
  if (!query->first_soa_rcvd) {
    debug("sending a request in launch_next_query");
    RUNTIME_CHECK(qel_time_now(&query->time_sent) == QEL_R_SUCCESS);
    query->waiting_senddone = true;
    result = qel_socket_sendv(query->sock, &query->sendlist, global_task, send_done, query);
    check_result(result, "qel_socket_sendv");
    sendcount++;
    debug("sendcount=%d", sendcount);
  }
  query->waiting_connect = false;
}

// Follows send_tcp_connect. A good connection goes on to launch_next_query, a failed one to the
// next server, and a cancelled one ends the query.
static void connect_done(qel_task_t *task, qel_event_t *event) {
  auto *sevent = reinterpret_cast<qel_socketevent_t *>(event);
  askr_query_t *query = nullptr, *next;
  askr_lookup_t *l;
  (void)task;
  REQUIRE(event->ev_type == QEL_SOCKEVENT_CONNECT);
  INSIST(!free_now);
  debug("connect_done()");
  LOCK_LOOKUP;
  query = static_cast<askr_query_t *>(event->ev_arg);
  INSIST(query->waiting_connect);
  query->waiting_connect = false;

  if (sevent->result == QEL_R_CANCELED) {
    debug("in cancel handler");
    close_socket(query);
    query->waiting_connect = false;
    end_query(query, &event);
    UNLOCK_LOOKUP;
    return;
  }
  if (sevent->result != QEL_R_SUCCESS) {
    char sockstr[QEL_SOCKADDR_FORMATSIZE];
    debug("unsuccessful connection: %s", qel_result_totext(sevent->result));
    qel_sockaddr_format(&query->sockaddr, sockstr, sizeof(sockstr));
    if (sevent->result != QEL_R_CANCELED)
      std::printf(";; Connection to %s(%s) for %s failed: %s.\n", sockstr, query->servname,
                  query->lookup->textname, qel_result_totext(sevent->result));
    close_socket(query);
    if (exitcode < 9) exitcode = 9;
    qel_event_free(&event);
    l = query->lookup;
    // In a survey the queries have moved to the connecting list and their successors were started
    // already, so there is no next one to start here.
    if (l->current_query != nullptr && qel_list_linked(l->current_query, &askr_query_t::link))
      next = askr_next(l->current_query, &askr_query_t::link);
    else
      next = nullptr;
    clear_query(query);
    if (next != nullptr) {
      // Started anew because the timer so far belongs to the server that failed.
      bringup_timer(next, TCP_TIMEOUT);
      send_tcp_connect(next);
    } else {
      check_next_lookup(l);
    }
    UNLOCK_LOOKUP;
    return;
  }
  if (keep_open) {
    // One connection is kept at a time; the newer one replaces the older, together with its
    // address.
    if (keep != nullptr) qel_socket_detach(&keep);
    qel_socket_attach(query->sock, &keep);
    keepaddr = query->sockaddr;
  }
  launch_next_query(query, true);
  qel_event_free(&event);
  UNLOCK_LOOKUP;
}

// Reads the length of the next message and posts a receive for exactly that many bytes, which
// recv_done takes up.
static void tcp_length_done(qel_task_t *task, qel_event_t *event) {
  auto *sevent = reinterpret_cast<qel_socketevent_t *>(event);
  qel_buffer_t *b;
  askr_query_t *query;
  std::uint16_t length;
  qel_result_t result;
  (void)task;

  REQUIRE(event->ev_type == QEL_SOCKEVENT_RECVDONE);
  INSIST(!free_now);
  query = static_cast<askr_query_t *>(event->ev_arg);
  debug("tcp_length_done()");
  LOCK_LOOKUP;
  b = qel_bufferlist_head(&sevent->bufferlist);
  // The list must hold the query's own length buffer. It is unlinked here so that
  // launch_next_query can use it again for the next message.
  INSIST(b == &query->lengthbuf);
  qel_bufferlist_unlink(&sevent->bufferlist, b);
  qel_bufferlist_init(&query->lengthlist);
  recvcount--;
  INSIST(recvcount >= 0);

  if (sevent->result == QEL_R_CANCELED) {
    // The socket is still attached, and clear_query closes it on the way.
    end_query(query, &event);
    UNLOCK_LOOKUP;
    return;
  }
  if (sevent->result != QEL_R_SUCCESS) {
    char sockstr[QEL_SOCKADDR_FORMATSIZE];
    qel_sockaddr_format(&query->sockaddr, sockstr, sizeof(sockstr));
    std::printf(";; communications error to %s: %s\n", sockstr, qel_result_totext(sevent->result));
    close_socket(query);
    end_query(query, &event);
    UNLOCK_LOOKUP;
    return;
  }
  // In network byte order: the bytes 01 2c give 300.
  length = qel_buffer_getuint16(b);
  if (length == 0) {
    // A zero-length message cannot be a reply: treat it as a read failure
    // instead of sending a bare length prefix the peer cannot use.
    char sockstr[QEL_SOCKADDR_FORMATSIZE];
    qel_sockaddr_format(&query->sockaddr, sockstr, sizeof(sockstr));
    std::printf(";; communications error to %s: %s\n", sockstr, qel_result_totext(QEL_R_UNEXPECTEDEND));
    qel_socket_cancel(query->sock, nullptr, QEL_SOCKCANCEL_ALL);
    qel_socket_detach(&query->sock);
    sockcount--;
    INSIST(sockcount >= 0);
    end_query(query, &event);
    UNLOCK_LOOKUP;
    return;
  }
  // Exactly this message; the receive list must be empty.
  qel_buffer_invalidate(&query->recvbuf);
  // The buffer ends with this message, so the start of the following one stays in the stream for
  // the next length read.
  qel_buffer_init(&query->recvbuf, query->recvspace, length);
  INSIST(qel_bufferlist_empty(&query->recvlist));
  qel_bufferlist_append(&query->recvlist, &query->recvbuf);
  debug("recving with lookup=%p, query=%p", static_cast<void *>(query->lookup), static_cast<void *>(query));
  result = qel_socket_recvv(query->sock, &query->recvlist, length, task, recv_done, query);
  check_result(result, "qel_socket_recvv");
  recvcount++;
  debug("recvcount=%d", recvcount);
  qel_event_free(&event);
  UNLOCK_LOOKUP;
}

// Frees the copies made by clone_buffer and finishes what had to wait for the send. The query may
// have been given up in the meantime, in which case it is freed here.
static void send_done(qel_task_t *task, qel_event_t *event) {
  askr_query_t *query, *next;
  askr_lookup_t *l;
  (void)task;
  REQUIRE(event->ev_type == QEL_SOCKEVENT_SENDDONE);
  LOCK_LOOKUP;
  sendcount--;
  debug("sendcount=%d", sendcount);
  INSIST(sendcount >= 0);
  query = static_cast<askr_query_t *>(event->ev_arg);
  auto *sevent = reinterpret_cast<qel_socketevent_t *>(event);
  // The list's buffer records are ours; the bytes stay in the send space.
  while (!qel_bufferlist_empty(&sevent->bufferlist)) {
    qel_buffer_t *b = qel_bufferlist_head(&sevent->bufferlist);
    qel_bufferlist_unlink(&sevent->bufferlist, b);
    qel_mem_free(mctx, b);
  }
  // The event carried the list itself: the query's copy of its head is stale.
  qel_bufferlist_init(&query->sendlist);
  query->waiting_senddone = false;
  l = query->lookup;
  // pending_free is tested first because the lookup may already be destroyed when it is set. A
  // survey over UDP sends to the next server as soon as this send is done, without waiting for the
  // reply.
  if (!query->pending_free && l->ns_search_only && !l->trace_root && !l->tcp_mode) {
    debug("sending next, since searching");
    next = askr_next(query, &askr_query_t::link);
    if (next != nullptr) send_udp(next);
  }
  qel_event_free(&event);
  // clear_query left the freeing to this place. Without the flag the query is still in use and
  // stays.
  if (query->pending_free) qel_mem_free(mctx, query);
  // The last send may finish after the last lookup has gone, and then this is the call that lets
  // the program end.
  check_if_done();
  UNLOCK_LOOKUP;
}

// The current server did not answer in time, or force_timeout said so. The order is: the next
// server, then another pass while retries are left, then the report that no server could be
// reached.
static void connect_timeout(qel_task_t *task, qel_event_t *event) {
  askr_lookup_t *l;
  askr_query_t *query, *next, *cq;
  (void)task;
  REQUIRE(event->ev_type == QEL_TIMEREVENT_IDLE);
  INSIST(!free_now);
  debug("connect_timeout()");
  LOCK_LOOKUP;
  l = static_cast<askr_lookup_t *>(event->ev_arg);
  // The server asked last; null if that query has been cleared since.
  query = l->current_query;
  qel_event_free(&event);

  // A survey over TCP has only connecting queries: stop them so that the lookup ends.
  if (l->q.head == nullptr && l->connecting.head != nullptr) {
    for (cq = l->connecting.head; cq != nullptr; cq = askr_next(cq, &askr_query_t::clink))
      if (cq->sock != nullptr) qel_socket_cancel(cq->sock, nullptr, QEL_SOCKCANCEL_ALL);
  }
  if (query != nullptr && qel_list_linked(query, &askr_query_t::link) &&
      (next = askr_next(query, &askr_query_t::link)) != nullptr) {
    debug("trying next server...");
    // Over UDP the silent query keeps its socket and its receive, so a late reply is still
    // accepted while the next server is being asked. Over TCP its socket is cancelled.
    if (!l->tcp_mode) {
      send_udp(next);
    } else {
      if (query->sock != nullptr) qel_socket_cancel(query->sock, nullptr, QEL_SOCKCANCEL_ALL);
      send_tcp_connect(next);
    }
    UNLOCK_LOOKUP;
    return;
  }
  // With 3 tries the count goes from 3 to 2 and to 1, each time with a new pass, and the third
  // timeout ends the lookup.
  if (l->retries > 1) {
    if (!l->tcp_mode) {
      l->retries--;
      debug("making new UDP request, %d tries left", l->retries);
      if (l->q.head != nullptr) {
        // Starts again at the first server with the sockets already open.
        send_udp(l->q.head);
      } else {
        cancel_lookup(l);
        check_next_lookup(l);
      }
    } else {
      debug("making new TCP request, %d tries left", l->retries);
      // Counted down before the clone is made, so the copy carries the lower number.
      l->retries--;
      // A TCP pass repeats the lookup; the limit on requeues is for
      // referrals and searches, not for passes the user asked for.
      lookup_counter--;
      // Queued before the old lookup is cancelled; check_next_lookup then finds the copy at the
      // head of the queue as soon as the last old query has ended.
      requeue_lookup(l, true);
      cancel_lookup(l);
      check_next_lookup(l);
    }
  } else {
    std::fputs(l->cmdline, stdout);
    std::printf(";; connection timed out; no servers could be reached\n");
    cancel_lookup(l);
    check_next_lookup(l);
    if (exitcode < 9) exitcode = 9;
  }
  UNLOCK_LOOKUP;
}

// Stops the queries of a lookup without destroying it. Those with a socket end later, when their
// cancelled events arrive, so the lookup has to stay until check_next_lookup finds the lists
// empty.
static void cancel_lookup(askr_lookup_t *lookup) {
  askr_query_t *query, *next;
  debug("cancel_lookup()");
  query = lookup->q.head;
  while (query != nullptr) {
    // Read ahead because clear_query may free the query.
    next = askr_next(query, &askr_query_t::link);
    if (query->sock != nullptr) {
      qel_socket_cancel(query->sock, global_task, QEL_SOCKCANCEL_ALL);
      check_if_done();
    } else {
      // Without a socket no event is due that could end this query, so it is cleared at once.
      clear_query(query);
    }
    query = next;
  }
  // Connecting queries of a survey end with the lookup.
  for (query = lookup->connecting.head; query != nullptr; query = askr_next(query, &askr_query_t::clink))
    if (query->sock != nullptr) qel_socket_cancel(query->sock, global_task, QEL_SOCKCANCEL_ALL);
  if (lookup->timer != nullptr) qel_timer_detach(&lookup->timer);
  // Events that still arrive see this: recv_done and launch_next_query then end their query
  // instead of working on it.
  lookup->pending = false;
  lookup->retries = 0;
}

// Takes the query off its lists, closes its socket, gives its reply space back and frees it, at
// once or in send_done. It leaves the lookup alone; check_next_lookup has to follow if this may
// have been the last query.
static void clear_query(askr_query_t *query) {
  askr_lookup_t *lookup;
  REQUIRE(query != nullptr);
  debug("clear_query(%p)", static_cast<void *>(query));
  lookup = query->lookup;
  // Otherwise connect_timeout would follow a pointer to a freed query.
  if (lookup->current_query == query) lookup->current_query = nullptr;
  if (qel_list_linked(query, &askr_query_t::link)) qel_list_unlinkmark(lookup->q, query, &askr_query_t::link);
  if (qel_list_linked(query, &askr_query_t::clink))
    qel_list_unlinkmark(lookup->connecting, query, &askr_query_t::clink);
  if (query->recvbuf.link.linked) qel_bufferlist_unlink(&query->recvlist, &query->recvbuf);
  if (query->lengthbuf.link.linked) qel_bufferlist_unlink(&query->lengthlist, &query->lengthbuf);
  INSIST(query->recvspace != nullptr);
  if (query->sock != nullptr) {
    close_socket(query);
  }
  // The space goes back right away even if the query itself has to wait; it holds replies and is
  // not used by a pending send.
  qel_mempool_put(commctx, query->recvspace);
  query->recvspace = nullptr;
  qel_buffer_invalidate(&query->recvbuf);
  qel_buffer_invalidate(&query->lengthbuf);
  if (query->waiting_senddone) {
    // The send event still refers to this query, so send_done frees it.
    debug("send still pending when free'd");
    query->pending_free = true;
  } else {
    qel_mem_free(mctx, query);
  }
}

// Destroys the lookup if no query is left on either list and says whether it did. A survey over
// TCP has its queries on the connecting list, so looking at q alone would free the lookup under
// them.
static bool try_clear_lookup(askr_lookup_t *lookup) {
  REQUIRE(lookup != nullptr);
  debug("try_clear_lookup(%p)", static_cast<void *>(lookup));
  if (lookup->q.head != nullptr || lookup->connecting.head != nullptr) {
    if (debugging)
      for (askr_query_t *q = lookup->q.head; q != nullptr; q = askr_next(q, &askr_query_t::link))
        debug("query to %s still pending", q->servname);
    return false;
  }
  destroy_lookup(lookup);
  return true;
}

// Releases what the lookup owns and then the lookup itself. Its queries must have been cleared
// before, as they point to its servers and its message. Parts that were never set up are null and
// passed over.
void destroy_lookup(askr_lookup_t *lookup) {
  free_server_list(lookup->my_server_list);
  if (lookup->sendmsg != nullptr) dns_message_destroy(&lookup->sendmsg);
  if (lookup->querysig != nullptr) qel_buffer_free(&lookup->querysig);
  if (lookup->timer != nullptr) qel_timer_detach(&lookup->timer);
  if (lookup->sendspace != nullptr) qel_mempool_put(commctx, lookup->sendspace);
  if (lookup->tsigctx != nullptr) dst_context_destroy(&lookup->tsigctx);
  qel_mem_free(mctx, lookup);
}

// Ends the program's work when the queue is empty, no lookup is current and no send is
// outstanding. Calls in the middle of a lookup are harmless, since current_lookup is still set
// then.
static void check_if_done(void) {
  debug("check_if_done()");
  if (lookup_list.head == nullptr && current_lookup == nullptr && sendcount == 0) {
    INSIST(sockcount == 0);
    INSIST(recvcount == 0);
    debug("shutting down");
    askrhost_shutdown();
  }
}

// Stops everything at the user's request. Queries with a socket end through their cancelled
// events; queued lookups are destroyed here. It takes the lock itself, so it must be called
// without it.
void cancel_all(void) {
  askr_lookup_t *l, *n;
  askr_query_t *q, *nq;
  debug("cancel_all()");
  LOCK_LOOKUP;
  // The tear-down has begun and the lists are empty already.
  if (free_now) {
    UNLOCK_LOOKUP;
    return;
  }
  // Keeps start_lookup from taking up more work and makes recv_done end its query whatever it
  // received.
  cancel_now = true;
  if (current_lookup != nullptr) {
    if (current_lookup->timer != nullptr) qel_timer_detach(&current_lookup->timer);
    for (q = current_lookup->q.head; q != nullptr; q = nq) {
      // Read ahead, as clear_query may free q.
      nq = askr_next(q, &askr_query_t::link);
      if (q->sock != nullptr)
        qel_socket_cancel(q->sock, nullptr, QEL_SOCKCANCEL_ALL);
      else
        clear_query(q);
    }
    for (q = current_lookup->connecting.head; q != nullptr; q = nq) {
      nq = askr_next(q, &askr_query_t::clink);
      if (q->sock != nullptr)
        qel_socket_cancel(q->sock, nullptr, QEL_SOCKCANCEL_ALL);
      else
        clear_query(q);
    }
  }
  for (l = lookup_list.head; l != nullptr; l = n) {
    n = askr_next(l, &askr_lookup_t::link);
    qel_list_unlinkmark(lookup_list, l, &askr_lookup_t::link);
    // A lookup still in the queue has not been set up, so it has no queries and is destroyed at
    // once.
    try_clear_lookup(l);
  }
  UNLOCK_LOOKUP;
}

// ---- replies ----

static bool check_for_more_data(askr_query_t *query, dns_message_t *msg, qel_socketevent_t *sevent) {
  dns_rdataset_t *rdataset = nullptr;
  dns_rdata_t rdata = DNS_RDATA_INIT;
  dns_rdata_soa_t soa;
  std::uint32_t ixfr_serial = query->lookup->ixfr_serial, serial;
  qel_result_t result;
  bool ixfr = query->lookup->rdtype == dns_rdatatype_ixfr;
  bool axfr = query->lookup->rdtype == dns_rdatatype_axfr;

  // An IXFR may be answered with the whole zone. Once that was noticed in an earlier message, the
  // rest is read like an AXFR.
  if (ixfr) axfr = query->ixfr_axfr;
  debug("check_for_more_data()");
  query->msg_count++;
  query->byte_count += sevent->n;
  result = dns_message_firstname(msg, DNS_SECTION_ANSWER);
  if (result != QEL_R_SUCCESS) {
    std::puts("; Transfer failed.");
    return true;
  }
  do {
    dns_name_t *name = nullptr;
    dns_message_currentname(msg, DNS_SECTION_ANSWER, &name);
    for (rdataset = name->list.head; rdataset != nullptr; rdataset = rdataset->link.next) {
      result = dns_rdataset_first(rdataset);
      if (result != QEL_R_SUCCESS) continue;
      do {
        query->rr_count++;
        dns_rdata_reset(&rdata);
        dns_rdataset_current(rdataset, &rdata);
        // The first record of a transfer must be the zone's SOA, so other data means a failure.
        if (!query->first_soa_rcvd && rdata.type != dns_rdatatype_soa) {
          std::puts("; Transfer failed.  Didn't start with SOA answer.");
          return true;
        }
        // In an IXFR answer the second record is an SOA if differences follow. Another type here
        // shows a full zone, which ends at the next SOA.
        if (!query->second_rr_rcvd && rdata.type != dns_rdatatype_soa) {
          query->second_rr_rcvd = true;
          query->second_rr_serial = 0;
          debug("got the second rr as nonsoa");
          axfr = query->ixfr_axfr = true;
          goto next_rdata;
        }
        if (rdata.type != dns_rdatatype_soa) goto next_rdata;
        // An SOA.
        result = dns_rdata_tostruct(&rdata, &soa, nullptr);
        check_result(result, "dns_rdata_tostruct");
        serial = soa.serial;
        dns_rdata_freestruct(&soa);
        if (!query->first_soa_rcvd) {
          query->first_soa_rcvd = true;
          query->first_rr_serial = serial;
          debug("first SOA serial %u", serial);
          // The server has nothing newer than our serial, so its single SOA is the whole answer.
          // The comparison uses serial arithmetic, where a number may wrap round.
          if (ixfr && qel_serial_ge(ixfr_serial, serial)) {
            debug("got up to date response");
            goto doexit;
          }
          goto next_rdata;
        }
        // A full transfer starts and ends with the same SOA, so the second one closes it.
        if (axfr) {
          debug("doing axfr, got second SOA");
          goto doexit;
        }
        if (!query->second_rr_rcvd) {
          // Two SOAs with the new serial in a row, with nothing between them: the zone has no
          // other records.
          if (query->first_rr_serial == serial) {
            debug("doing ixfr, got empty zone");
            goto doexit;
          }
          debug("this is the second %u", serial);
          query->second_rr_rcvd = true;
          query->second_rr_serial = serial;
          goto next_rdata;
        }
        // An incremental answer: the new serial opens, repeats once, and closes.
        if (serial == query->first_rr_serial) {
          if (query->first_repeat_rcvd) {
            debug("got third repeat");
            goto doexit;
          }
          query->first_repeat_rcvd = true;
        }
      next_rdata:
        result = dns_rdataset_next(rdataset);
      } while (result == QEL_R_SUCCESS);
    }
    result = dns_message_nextname(msg, DNS_SECTION_ANSWER);
  } while (result == QEL_R_SUCCESS);
  // The message ended before the transfer did, so the next length is read from the same
  // connection.
  launch_next_query(query, false);
  return false;
doexit:
  received(sevent->n, &sevent->address, query);
  return true;
}

// A reply dropped before its signature was checked hands the stream context back.
static void drop_reply(askr_lookup_t *l, dns_message_t **msgp) {
  if ((*msgp)->tsigctx != nullptr && l->tsigctx == nullptr) {
    l->tsigctx = (*msgp)->tsigctx;
    (*msgp)->tsigctx = nullptr;
  }
  dns_message_destroy(msgp);
}

// Leaves this reply and its lookup, and goes on with the next lookup.
static void give_up_reply(askr_lookup_t *l, askr_query_t *query, dns_message_t **msgp, qel_event_t **eventp) {
  drop_reply(l, msgp);
  qel_event_free(eventp);
  // Cleared first, so that cancel_lookup meets just the other queries. check_next_lookup comes
  // last because it may destroy the lookup.
  clear_query(query);
  cancel_lookup(l);
  check_next_lookup(l);
}

// Handles a reply from either transport. The checks run from cheap to costly: still wanted, source
// address, message ID, parsing, question, truncation, signature. What passes is shown, and may
// lead to a search, trace, survey or transfer step.
static void recv_done(qel_task_t *task, qel_event_t *event) {
  qel_socketevent_t *sevent;
  askr_query_t *query;
  qel_buffer_t *b;
  dns_message_t *msg = nullptr;
  qel_result_t result;
  askr_lookup_t *l;
  bool docancel = false;
  bool match = true;
  unsigned int parseflags;
  dns_messageid_t id;
  unsigned int msgflags;
  (void)task;

  INSIST(!free_now);
  debug("recv_done()");
  LOCK_LOOKUP;
  recvcount--;
  debug("recvcount=%d", recvcount);
  INSIST(recvcount >= 0);

  query = static_cast<askr_query_t *>(event->ev_arg);
  debug("lookup=%p, query=%p", static_cast<void *>(query->lookup), static_cast<void *>(query));
  l = query->lookup;
  REQUIRE(event->ev_type == QEL_SOCKEVENT_RECVDONE);
  sevent = reinterpret_cast<qel_socketevent_t *>(event);
  b = qel_bufferlist_head(&sevent->bufferlist);
  INSIST(b == &query->recvbuf);
  qel_bufferlist_unlink(&sevent->bufferlist, &query->recvbuf);
  // The event carried the list; the query's copy of its head is stale now.
  qel_bufferlist_init(&query->recvlist);

  if (l->tcp_mode && l->timer != nullptr) (void)qel_timer_touch(l->timer);
  // The lookup was answered or cancelled while this receive was outstanding. A survey goes on
  // accepting replies, as it wants one from each server, unless everything was cancelled.
  if ((!l->pending && !l->ns_search_only) || cancel_now) {
    debug("no longer pending.  Got %s", qel_result_totext(sevent->result));
    query->waiting_connect = false;
    end_query(query, &event);
    UNLOCK_LOOKUP;
    return;
  }
  if (sevent->result != QEL_R_SUCCESS) {
    if (sevent->result == QEL_R_CANCELED) {
      debug("in recv cancel handler");
      query->waiting_connect = false;
    } else {
      std::printf(";; communications error: %s\n", qel_result_totext(sevent->result));
      close_socket(query);
    }
    end_query(query, &event);
    UNLOCK_LOOKUP;
    return;
  }

  // Over UDP a datagram can come from anywhere, so its source must be the server asked. Over TCP
  // the connection settles that.
  if (!l->tcp_mode &&
      !qel_sockaddr_compare(&sevent->address, &query->sockaddr,
                            QEL_SOCKADDR_CMPADDR | QEL_SOCKADDR_CMPPORT | QEL_SOCKADDR_CMPSCOPE |
                                QEL_SOCKADDR_CMPSCOPEZERO)) {
    char buf1[QEL_SOCKADDR_FORMATSIZE];
    char buf2[QEL_SOCKADDR_FORMATSIZE];
    qel_sockaddr_t any;
    if (qel_sockaddr_pf(&query->sockaddr) == AF_INET)
      qel_sockaddr_any(&any);
    else
      qel_sockaddr_any6(&any);
    // A server given as the any-address or a multicast group answers from
    // some address of its own; the port still has to match.
    if (!(qel_sockaddr_eqaddr(&query->sockaddr, &any) || qel_sockaddr_ismulticast(&query->sockaddr)) ||
        qel_sockaddr_getport(&query->sockaddr) != qel_sockaddr_getport(&sevent->address)) {
      qel_sockaddr_format(&sevent->address, buf1, sizeof(buf1));
      qel_sockaddr_format(&query->sockaddr, buf2, sizeof(buf2));
      std::printf(";; reply from unexpected source: %s, expected %s\n", buf1, buf2);
      match = false;
    }
  }

  // The ID is read from the header before the message is parsed, so a datagram with the wrong ID
  // does not reach the parser.
  result = dns_message_peekheader(b, &id, &msgflags);
  if (result != QEL_R_SUCCESS || l->sendmsg->id != id) {
    match = false;
    if (l->tcp_mode) {
      bool fail = true;
      if (result == QEL_R_SUCCESS) {
        if (!query->first_soa_rcvd || query->warn_id)
          std::printf(";; %s: ID mismatch: expected ID %u, got %u\n",
                      query->first_soa_rcvd ? "WARNING" : "ERROR", l->sendmsg->id, id);
        // In the middle of a transfer a different ID is tolerated, as the stream itself ties the
        // message to our query. Before the first SOA it ends the query.
        if (query->first_soa_rcvd) fail = false;
        // One warning is enough for a transfer of many messages.
        query->warn_id = false;
      } else {
        std::printf(";; ERROR: short (< header size) message\n");
      }
      if (fail) {
        end_query(query, &event);
        UNLOCK_LOOKUP;
        return;
      }
      match = true;
    } else if (result == QEL_R_SUCCESS) {
      std::printf(";; Warning: ID mismatch: expected ID %u, got %u\n", l->sendmsg->id, id);
    } else {
      std::printf(";; Warning: short (< header size) message received\n");
    }
  }
  if (result == QEL_R_SUCCESS && (msgflags & DNS_MESSAGEFLAG_QR) == 0)
    std::printf(";; Warning: query response not set\n");

  // A UDP reply that does not belong to our question is ignored and the wait goes on, so a stray
  // datagram cannot end the lookup.
  if (!match) goto udp_mismatch;

  result = dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg);
  check_result(result, "dns_message_create");
  if (key != nullptr) {
    // For the first reply this is the signature of our own message. After that it is the one of
    // the previous reply, stored at the end of the check below.
    if (l->querysig == nullptr) {
      result = dns_message_getquerytsig(l->sendmsg, mctx, &l->querysig);
      check_result(result, "dns_message_getquerytsig");
    }
    result = dns_message_setquerytsig(msg, l->querysig);
    check_result(result, "dns_message_setquerytsig");
    result = dns_message_settsigkey(msg, key);
    check_result(result, "dns_message_settsigkey");
    // The running context moves into the message for the check and has one owner at a time;
    // drop_reply or the code after the check moves it back.
    msg->tsigctx = l->tsigctx;
    l->tsigctx = nullptr;
    // Later messages of a TCP stream may go unsigned; the running context covers them.
    if (l->tcp_mode && l->msgcounter != 0) msg->tcp_continuation = true;
  }

  parseflags = DNS_MESSAGEPARSE_PRESERVEORDER;
  // With besteffort, damaged or cut messages are shown as far as they can be read.
  if (l->besteffort) parseflags |= DNS_MESSAGEPARSE_BESTEFFORT | DNS_MESSAGEPARSE_IGNORETRUNCATION;
  result = dns_message_parse(msg, b, parseflags);
  if (result == DNS_R_RECOVERABLE) {
    std::printf(";; Warning: Message parser reports malformed message packet.\n");
    result = QEL_R_SUCCESS;
  }
  if (result != QEL_R_SUCCESS) {
    std::printf(";; Got bad packet: %s\n", qel_result_totext(result));
    hex_dump(b);
    query->waiting_connect = false;
    give_up_reply(l, query, &msg, &event);
    UNLOCK_LOOKUP;
    return;
  }
  // The question must repeat ours in name, type and class. A reply without a question section is
  // let through.
  if (msg->counts[DNS_SECTION_QUESTION] != 0) {
    match = true;
    for (result = dns_message_firstname(msg, DNS_SECTION_QUESTION); result == QEL_R_SUCCESS && match;
         result = dns_message_nextname(msg, DNS_SECTION_QUESTION)) {
      dns_name_t *name = nullptr;
      dns_message_currentname(msg, DNS_SECTION_QUESTION, &name);
      for (dns_rdataset_t *rdataset = name->list.head; rdataset != nullptr;
           rdataset = rdataset->link.next) {
        if (l->rdtype != rdataset->type || l->rdclass != rdataset->rdclass || !dns_name_equal(l->name, name)) {
          char namestr[MXNAME];
          char typebuf[DNS_RDATATYPE_FORMATSIZE];
          char classbuf[DNS_RDATACLASS_FORMATSIZE];
          dns_name_format(name, namestr, sizeof(namestr));
          dns_rdatatype_format(rdataset->type, typebuf, sizeof(typebuf));
          dns_rdataclass_format(rdataset->rdclass, classbuf, sizeof(classbuf));
          std::printf(";; Question section mismatch: got %s/%s/%s\n", namestr, typebuf, classbuf);
          match = false;
        }
      }
    }
    if (!match) {
      // Done before the wait goes on, since the next datagram needs the signature context in the
      // lookup again.
      drop_reply(l, &msg);
      if (l->tcp_mode) {
        end_query(query, &event);
        UNLOCK_LOOKUP;
        return;
      }
      goto udp_mismatch;
    }
  }
  if ((msg->flags & DNS_MESSAGEFLAG_TC) != 0 && !l->ignore && !l->tcp_mode) {
    std::printf(";; Truncated, retrying in TCP mode.\n");
    askr_lookup_t *n = requeue_lookup(l, true);
    n->tcp_mode = true;
    // clone_lookup does not copy the origin. Without this line the TCP lookup would ask for the
    // name without its search domain.
    n->origin = query->lookup->origin;
    give_up_reply(l, query, &msg, &event);
    UNLOCK_LOOKUP;
    return;
  }
  // Moves on to another server after a SERVFAIL, if that is not meant to stop the lookup, or after
  // a server that offers no recursion although it was wanted and check_ra is set.
  if ((msg->rcode == dns_rcode_servfail && !l->servfail_stops) ||
      (check_ra && (msg->flags & DNS_MESSAGEFLAG_RA) == 0 && l->recurse)) {
    askr_query_t *next = askr_next(query, &askr_query_t::link);
    if (l->current_query == query) l->current_query = nullptr;
    if (next != nullptr) {
      debug("sending query %p", static_cast<void *>(next));
      if (l->tcp_mode)
        send_tcp_connect(next);
      else
        send_udp(next);
    }
    // The last server's answer is shown whatever it says.
    if (l->q.head != query || askr_next(query, &askr_query_t::link) != nullptr) {
      if (l->comments)
        std::printf(";; Got %s from %s, trying next server\n",
                    msg->rcode == dns_rcode_servfail ? "SERVFAIL reply" : "recursion not available",
                    query->servname);
      end_query(query);
      drop_reply(l, &msg);
      qel_event_free(&event);
      UNLOCK_LOOKUP;
      return;
    }
  }

  if (key != nullptr) {
    if (l->tcp_mode) l->msgcounter++;
    result = dns_tsig_verify(&query->recvbuf, msg, nullptr, nullptr);
    if (result != QEL_R_SUCCESS) {
      // A failed check is reported and noted in validated; the reply is still processed and shown.
      std::printf(";; Couldn't verify signature: %s\n", qel_result_totext(result));
      validated = false;
    }
    // Back to the lookup before the message is destroyed, so that the next message of a stream
    // continues the same context.
    l->tsigctx = msg->tsigctx;
    msg->tsigctx = nullptr;
    if (l->querysig != nullptr) qel_buffer_free(&l->querysig);
    // The signature of this reply takes the place of the earlier one, because the following
    // message is checked against it.
    result = dns_message_getquerytsig(msg, mctx, &l->querysig);
    check_result(result, "dns_message_getquerytsig");
  }

  // Bytes left over behind the parsed message.
  extrabytes = static_cast<int>(qel_buffer_remaininglength(b));

  if (l->doing_xfr) {
    if (query != l->xfr_q) {
      // The first server to answer carries the transfer; answers from others are dropped further
      // down.
      if (l->xfr_q == nullptr) l->xfr_q = query;
    }
    // A transfer may take long, so each message starts the timer again with four times the usual
    // limit. With the largest timeout the timer is left as it was.
    if (l->xfr_q == query && l->timer != nullptr && timeout != 2147483647U) {
      unsigned int local_timeout;
      if (timeout == 0)
        local_timeout = l->tcp_mode ? TCP_TIMEOUT * 4 : UDP_TIMEOUT * 4;
      else if (timeout < 536870911U)
        local_timeout = timeout * 4;
      else
        local_timeout = 2147483647U;
      qel_interval_set(&l->interval, local_timeout, 0);
      result = qel_timer_reset(l->timer, qel_timertype_once, nullptr, &l->interval, false);
      check_result(result, "qel_timer_reset");
    }
  }

  {
    bool searched = false;
    if (!l->doing_xfr || l->xfr_q == query) {
      // The name does not exist, but search domains may be left. If next_origin has queued another
      // step, this answer stays hidden unless showsearch asks for it.
      if (msg->rcode == dns_rcode_nxdomain && (l->origin != nullptr || l->need_search)) {
        // Keeps received() from being called a second time for this reply below.
        searched = true;
        if (!next_origin(query) || showsearch) {
          printmessage(query, msg, true);
          received(qel_buffer_usedlength(b), &sevent->address, query);
        }
      } else if (!l->trace && !l->ns_search_only) {
        printmessage(query, msg, true);
      } else if (l->trace) {
        int n = 0;
        bool count_ok = msg->counts[DNS_SECTION_ANSWER] > 0;
        if (!l->ns_search_only) printmessage(query, msg, true);
        // The type the user asked for goes back before followup_lookup clones the lookup, so that
        // the next step asks for it.
        l->rdtype = l->qrdtype;
        if (l->trace_root || (l->ns_search_only && count_ok)) {
          // A trace that is also a survey asks the servers it found for their SOA.
          if (!l->trace_root) l->rdtype = dns_rdatatype_soa;
          n = followup_lookup(msg, query, DNS_SECTION_ANSWER);
          l->trace_root = false;
        } else if (!count_ok) {
          n = followup_lookup(msg, query, DNS_SECTION_AUTHORITY);
        }
        // No further servers: the answer has been found, or the referral led nowhere. Either way
        // the trace ends here.
        if (n == 0) docancel = true;
      } else {
        if (l->trace_root) {
          // Set before the clone, so that the servers named in this answer are asked for the SOA
          // of the zone.
          l->rdtype = dns_rdatatype_soa;
          int n = followup_lookup(msg, query, DNS_SECTION_ANSWER);
          if (n == 0) docancel = true;
          l->trace_root = false;
          // The zone was found, so the SOA step must not append search domains.
          usesearch = false;
        } else {
          printmessage(query, msg, true);
        }
      }
    }

    if (l->doing_xfr) {
      if (query != l->xfr_q) {
        dns_message_destroy(&msg);
        qel_event_free(&event);
        query->waiting_connect = false;
        UNLOCK_LOOKUP;
        return;
      }
      // False means that the next read is already posted; the query then stays and just this
      // message is freed.
      if (!docancel) docancel = check_for_more_data(query, msg, sevent);
      if (docancel) {
        dns_message_destroy(&msg);
        clear_query(query);
        cancel_lookup(l);
        check_next_lookup(l);
      }
    } else {
      if (!searched && (msg->rcode == dns_rcode_noerror || l->origin == nullptr))
        received(qel_buffer_usedlength(b), &sevent->address, query);
      // The first answer is enough for an ordinary lookup, and replies still to come are ignored.
      // A survey stays pending so that the other servers are heard too.
      if (!l->ns_search_only) l->pending = false;
      if (!l->ns_search_only || l->trace_root || docancel) {
        dns_message_destroy(&msg);
        // The sockets of the other queries are cancelled; their events end them one by one, and
        // the last one moves on to the next lookup. This query has a socket too, so it is still
        // there for end_query.
        cancel_lookup(l);
      }
      // Comes after the last use of l, which may be destroyed in here.
      end_query(query);
    }
  }
  if (msg != nullptr) dns_message_destroy(&msg);
  qel_event_free(&event);
  UNLOCK_LOOKUP;
  return;

udp_mismatch:
  // Wait for another datagram on the same receive; the timer keeps running.
  qel_buffer_invalidate(&query->recvbuf);
  qel_buffer_init(&query->recvbuf, query->recvspace, COMMSIZE);
  // recvlist was emptied when the event came in, so the buffer can be added again. The query, its
  // socket and its place in the lookup are unchanged.
  qel_bufferlist_append(&query->recvlist, &query->recvbuf);
  result = qel_socket_recvv(query->sock, &query->recvlist, 1, global_task, recv_done, query);
  check_result(result, "qel_socket_recvv");
  recvcount++;
  qel_event_free(&event);
  UNLOCK_LOOKUP;
}
