// zonepatch's program state and the operations its three source files share:
// commands.cpp reads the command language into updatemsg, exchange.cpp finds
// the zone and its primary and sends the update, zonepatch.cpp starts and
// stops the program.
#pragma once

#include <dns/message.h>
#include <dns/name.h>
#include <dns/request.h>
#include <dns/tsig.h>
#include <dns/types.h>
#include <dst/dst.h>
#include <qel/event.h>
#include <qel/mem.h>
#include <qel/sockaddr.h>
#include <qel/task.h>
#include <slimr/conf.h>

#include <cstdint>
#include <cstdio>

// Command status.
#define CMD_MORE 0
#define CMD_SEND 1
#define CMD_QUIT 2
#define CMD_SYNTAX 3

extern qel_mem_t *mctx;
extern dns_message_t *updatemsg;
extern dns_message_t *answer;
extern dns_rdataclass_t zoneclass;
extern dns_rdataclass_t defaultclass;
extern dns_name_t *userzone;
extern qel_sockaddr_t *userserver;
extern qel_sockaddr_t *localaddr;
extern in_port_t dnsport;
extern std::uint32_t default_ttl;
extern bool default_ttl_set;
extern dns_tsigkey_t *tsigkey;
extern dst_key_t *sig0key;
extern bool usegsstsig;
extern bool local_only;
extern bool interactive;
extern std::FILE *input;
extern bool debugging;
extern bool ddebugging;
extern const dns_master_style_t *style;
extern bool seenerror;
extern bool have_ipv4;
extern bool have_ipv6;

// Owned by the exchange and the start-up.
extern qel_sockaddr_t *servers;
extern unsigned int ns_total;
extern bool shuttingdown;
extern unsigned int requests;
extern qel_task_t *global_task;
extern qel_event_t *global_event;
extern dns_requestmgr_t *requestmgr;
extern unsigned int timeout;
extern unsigned int udp_timeout;
extern unsigned int udp_retries;
extern bool usevc;

[[noreturn]] void fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));
void error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
void ddebug(const char *format, ...) __attribute__((format(printf, 1, 2)));
void check_result(qel_result_t result, const char *msg);

char *nsu_strsep(char **stringp, const char *delim);
dns_rdataclass_t getzoneclass();
bool setzoneclass(dns_rdataclass_t rdclass);
void get_address(const char *host, in_port_t port, qel_sockaddr_t *sockaddr);
std::uint16_t parse_hmac(const dns_name_t **hmac, const char *hmacstr, std::size_t len);
void setzone(dns_name_t *zonename);
// A TSIG key from a base64 secret; *decoded tells a bad secret from a failed creation.
qel_result_t make_tsigkey(const dns_name_t *keyname, const dns_name_t *hmacname, const char *secretstr,
                          std::uint16_t digestbits, dns_tsigkey_t **keyp, bool *decoded);
// Keeps the source address's socket open for every request from it (null: none).
void hold_source(const qel_sockaddr_t *addr);
void show_message(std::FILE *stream, dns_message_t *msg, const char *description);
std::uint16_t do_next_command(char *cmdline);
bool user_interaction();

// The exchange.
void getinput(qel_task_t *task, qel_event_t *event);
// The start-up's teardown, called by completions during shutdown.
void maybeshutdown();
