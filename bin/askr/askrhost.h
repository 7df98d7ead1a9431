// askrhost: the lookup engine shared by the lookup tools. A front end fills
// lookup_list with lookups (make_empty_lookup/clone_lookup), sets the engine
// globals, and runs the application loop; the engine builds each query, sends
// it to the lookup's servers over UDP or TCP with timers and retries, checks
// the replies and hands them to the front end's hooks (printmessage,
// received, trying, askrhost_shutdown), which every front end defines once.
//
//   setup_libs(); parse the options; setup_system();
//   qel_app_onrun(mctx, global_task, onrun_callback, nullptr); qel_app_run();
//   cancel_all(); destroy_libs();
#pragma once

#include <cstdint>
#include <cstdio>

#include <dns/fixedname.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/types.h>
#include <qel/buffer.h>
#include <qel/event.h>
#include <qel/list.h>
#include <qel/mem.h>
#include <qel/mempool.h>
#include <qel/mutex.h>
#include <qel/result.h>
#include <qel/sockaddr.h>
#include <qel/socket.h>
#include <qel/task.h>
#include <qel/time.h>
#include <qel/timer.h>

#define MXSERV 20
#define MXNAME 1024
#define MXRD 32
#define BUFSIZE 512
#define COMMSIZE 0xffff
#define LOOKUP_LIMIT 64
#define TCP_TIMEOUT 10
#define UDP_TIMEOUT 5
#define SERVER_TIMEOUT 1

struct askr_lookup;
struct askr_query;
struct askr_server;
struct askr_searchlist;
using askr_lookup_t = struct askr_lookup;
using askr_query_t = struct askr_query;
using askr_server_t = struct askr_server;
using askr_searchlist_t = struct askr_searchlist;

// Intrusive lists (qel/list.h): a record on no list carries the unlinked mark.
template <typename T>
struct askr_link_t {
  T *prev = qel_list_unlinked<T>();
  T *next = qel_list_unlinked<T>();
};
template <typename T>
struct askr_list_t {
  T *head = nullptr;
  T *tail = nullptr;
};

struct askr_server {
  char servername[MXNAME];
  char userarg[MXNAME];
  askr_link_t<askr_server_t> link;
};
using askr_serverlist_t = askr_list_t<askr_server_t>;

struct askr_searchlist {
  char origin[MXNAME];
  askr_link_t<askr_searchlist_t> link;
};

struct askr_lookup {
  bool pending, waiting_connect_unused, doing_xfr, ns_search_only, identify, identify_previous_line,
      ignore, recurse, aaonly, adflag, cdflag, trace, trace_root, tcp_mode, ip6_int, comments,
      stats, section_question, section_answer, section_authority, section_additional,
      servfail_stops, new_search, need_search, done_as_is, besteffort, dnssec, nsid;
  char textname[MXNAME];
  char cmdline[MXNAME];  // the greeting
  dns_rdatatype_t rdtype;
  dns_rdatatype_t qrdtype;  // saved rdtype
  dns_rdataclass_t rdclass;
  bool rdtypeset, rdclassset;
  char namespace_[BUFSIZE];
  qel_buffer_t namebuf;
  qel_buffer_t renderbuf;
  char *sendspace;
  dns_name_t *name;
  qel_timer_t *timer;
  qel_interval_t interval;
  dns_message_t *sendmsg;
  askr_link_t<askr_lookup_t> link;
  askr_list_t<askr_query_t> q;
  askr_list_t<askr_query_t> connecting;
  askr_query_t *current_query;
  askr_serverlist_t my_server_list;
  askr_searchlist_t *origin;
  askr_query_t *xfr_q;
  std::uint32_t retries;
  int nsfound;
  std::uint16_t udpsize;
  std::int16_t edns;
  std::uint32_t ixfr_serial;
  qel_buffer_t rdatabuf;
  char rdatastore[MXNAME];
  dst_context_t *tsigctx;
  qel_buffer_t *querysig;
  std::uint32_t msgcounter;
  dns_fixedname_t fdomain;
};

struct askr_query {
  askr_lookup_t *lookup;
  bool waiting_connect, pending_free, waiting_senddone, first_soa_rcvd, second_rr_rcvd,
      first_repeat_rcvd, recv_made, warn_id;
  std::uint32_t first_rr_serial, second_rr_serial, msg_count, rr_count;
  bool ixfr_axfr;
  char *servname;
  char *userarg;
  qel_bufferlist_t sendlist;
  qel_bufferlist_t recvlist;
  qel_bufferlist_t lengthlist;
  qel_buffer_t recvbuf;
  qel_buffer_t lengthbuf;
  qel_buffer_t slbuf;
  char *recvspace;
  char lengthspace[4];
  char slspace[4];
  qel_socket_t *sock;
  askr_link_t<askr_query_t> link;
  askr_link_t<askr_query_t> clink;
  qel_sockaddr_t sockaddr;
  qel_time_t time_sent;
  std::uint64_t byte_count;
  qel_buffer_t sendbuf;
};

// Globals shared with the front ends.
extern askr_list_t<askr_lookup_t> lookup_list;
extern askr_serverlist_t server_list;
extern askr_list_t<askr_searchlist_t> search_list;
extern askr_lookup_t *current_lookup;
extern int lookup_counter;
extern bool usesearch, showsearch, qr, specified_source, keep_open, validated, check_ra;
extern bool debugging, debugtiming, memdebugging, have_ipv4, have_ipv6, free_now, cancel_now;
extern int ndots, tries, exitcode, fatalexit, extrabytes, idnoptions;
extern unsigned int timeout;
extern std::uint16_t port;
extern qel_sockaddr_t bind_address;
extern const char *progname;
extern qel_mem_t *mctx;
extern qel_task_t *global_task;
extern char keyfile[MXNAME], keysecret[MXNAME], keynametext[MXNAME];
extern const dns_name_t *hmacname;
extern unsigned int digestbits;
extern dns_tsigkey_t *key;

// Hooks each front end defines.
qel_result_t printmessage(askr_query_t *query, dns_message_t *msg, bool headers);
void received(unsigned int bytes, qel_sockaddr_t *from, askr_query_t *query);
void trying(char *frm, askr_lookup_t *lookup);
void askrhost_shutdown(void);

// Operations the front ends call.
void setup_libs(void);
// -4 or -6: keeps to that address family; fatal where the machine lacks it.
void use_only_family(char letter);
void setup_system(void);
void destroy_libs(void);
void set_nameserver(char *opt);
void set_search_domain(char *domain);
int getaddresses(askr_lookup_t *lookup, const char *host, qel_result_t *resultp);
qel_result_t get_address(char *host, in_port_t myport, qel_sockaddr_t *sockaddr);
askr_server_t *make_server(const char *servname, const char *userarg);
askr_searchlist_t *make_searchlist_entry(char *domain);
askr_lookup_t *make_empty_lookup(void);
// Makes the lookup a survey of the name servers of its zone: their NS set
// from the root down, then each server asked in turn.
void survey_servers(askr_lookup_t *lookup);
askr_lookup_t *clone_lookup(askr_lookup_t *lookold, bool servers);
askr_lookup_t *requeue_lookup(askr_lookup_t *lookold, bool servers);
void destroy_lookup(askr_lookup_t *lookup);
void start_lookup(void);
void onrun_callback(qel_task_t *task, qel_event_t *event);
void cancel_all(void);
qel_result_t get_reverse(char *reverse, std::size_t len, char *value, bool ip6_int, bool strict);
qel_result_t parse_uint(std::uint32_t *uip, const char *value, std::uint32_t max, const char *desc);
void parse_hmac(const char *hmacstr);
char *next_token(char **stringp, const char *delim);
// The record data as text, in a buffer grown until it fits; the caller frees it.
qel_buffer_t *rdata_text(dns_rdata_t *rdata);
int count_dots(const char *string);
// The type or class that a text names, as the DNS library reads it.
qel_result_t type_fromtext(const char *text, dns_rdatatype_t *rdtype);
qel_result_t class_fromtext(const char *text, dns_rdataclass_t *rdclass);
[[noreturn]] void fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));
void debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
void check_result(qel_result_t result, const char *msg);
void hex_dump(qel_buffer_t *b);

// Response-code and opcode texts of the front ends (askrtext.cpp); codes
// past the table print as "?N".
extern const char *const rcodetext[17];
extern const char *const opcodetext[16];
const char *rcode_totext(dns_rcode_t rcode);

// Keys (askrkey.cpp): the TSIG key from keynametext/keysecret, from a key
// clause file, or from a DNSSEC key file named by keyfile.
void setup_text_key(void);
qel_result_t read_confkey(void);
void setup_file_key(void);

// Internationalized names (askridn.cpp).
void initialize_idn(void);
qel_result_t output_filter(qel_buffer_t *buffer, unsigned int used_org, bool absolute);
int append_textname(char *name, const char *origin, std::size_t namesize);
void idn_check_result(int r, const char *msg);

// Follows the NS records of a reply's section (1 answer, 2 authority) into
// the next trace or survey step; the number of servers of that step.
int followup_lookup(dns_message_t *msg, askr_query_t *query, dns_section_t section);

// Calls visit(name) for each name of a section of the message, in order. The
// first result of visit other than success ends the walk and is returned, as
// is a failure of the walk itself; an empty section is a success.
template <typename Visit>
qel_result_t for_each_name(dns_message_t *msg, dns_section_t section, Visit visit) {
  qel_result_t result = dns_message_firstname(msg, section);
  if (result == QEL_R_NOMORE) return QEL_R_SUCCESS;
  if (result != QEL_R_SUCCESS) return result;
  for (;;) {
    dns_name_t *name = nullptr;
    dns_message_currentname(msg, section, &name);
    result = visit(name);
    if (result != QEL_R_SUCCESS) return result;
    result = dns_message_nextname(msg, section);
    if (result == QEL_R_NOMORE) return QEL_R_SUCCESS;
    if (result != QEL_R_SUCCESS) return result;
  }
}

// Calls visit(rdata) for each record of the set, in order; the first result
// of visit other than success ends the walk and is returned.
template <typename Visit>
qel_result_t for_each_rdata(dns_rdataset_t *rdataset, Visit visit) {
  for (qel_result_t r = dns_rdataset_first(rdataset); r == QEL_R_SUCCESS; r = dns_rdataset_next(rdataset)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rdataset, &rdata);
    qel_result_t result = visit(&rdata);
    if (result != QEL_R_SUCCESS) return result;
  }
  return QEL_R_SUCCESS;
}

// The successor of a linked record (null at the end or when unlinked).
template <typename T>
inline T *askr_next(T *elt, askr_link_t<T> T::*link) {
  T *n = (elt->*link).next;
  return n == qel_list_unlinked<T>() ? nullptr : n;
}
