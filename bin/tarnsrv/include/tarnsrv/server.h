// The server object: the one record of the running daemon. Its contents are
// replaced only on the server task while that task holds exclusive mode;
// every other task reads them without a lock.
#pragma once

#include <tarnsrv/types.h>
#include <tarnsrv/viewresolver.h>

#include <cfg/cfg.h>
#include <dns/acl.h>
#include <dns/db.h>
#include <dns/dispatch.h>
#include <dns/name.h>
#include <dns/stats.h>
#include <dns/tkey.h>
#include <dns/tsig.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <qel/event.h>
#include <qel/mem.h>
#include <qel/mutex.h>
#include <qel/quota.h>
#include <qel/sockaddr.h>
#include <qel/stats.h>
#include <qel/task.h>
#include <qel/thread_annotations.h>
#include <qel/timer.h>

#include <cstdint>

#define NS_SERVER_MAGIC 0x53564552u  // "SVER"

struct ns_reserveddispatch_t {
  qel_sockaddr_t addr;
  unsigned int gen;
  dns_dispatch_t *dispatch;
  ns_reserveddispatch_t *next;
};

struct ns_server {
  unsigned int magic;
  qel_mem_t *mctx;
  qel_task_t *task;

  qel_quota_t xfroutquota;
  qel_quota_t tcpquota;
  qel_quota_t recursionquota;
  dns_acl_t *blackholeacl;
  char *statsfile;
  char *dumpfile;
  char *secrootsfile;
  char *tarnkeysfile;
  char *recfile;
  bool version_set;
  char *version;
  bool hostname_set;
  char *hostname;
  bool server_usehostname;
  char *server_id;

  dns_aclenv_t aclenv;
  dns_zonemgr_t *zonemgr;
  dns_viewlist_t viewlist;
  ns_cachelist_t cachelist;  // the caches of the views, replaced with them
  ns_interfacemgr_t *interfacemgr;
  dns_db_t *in_roothints;
  dns_tkeyctx_t *tkeyctx;

  qel_timer_t *interface_timer;
  qel_timer_t *heartbeat_timer;
  qel_timer_t *pps_timer;
  std::uint32_t interface_interval;
  std::uint32_t heartbeat_interval;

  qel::mutex reload_event_lock;
  qel_event_t *reload_event;

  bool flushonshutdown;
  bool log_queries;

  qel_stats_t *nsstats;        // 39 name-server counters
  dns_stats_t *rcvquerystats;  // received queries by type
  dns_stats_t *opcodestats;
  qel_stats_t *zonestats;      // 13 zone-maintenance counters
  qel_stats_t *resolverstats;  // 30 resolver counters
  qel_stats_t *sockstats;      // 52 socket counters

  ns_controls_t *controls;
  unsigned int dispatchgen;
  ns_reserveddispatch_t *dispatches;
  struct {
    stats_listener_t *head;
    stats_listener_t *tail;
  } statschannels;  // changed only by the statistics channel

  dns_tsigkey_t *sessionkey;
  char *session_keyfile;
  dns_name_t *session_keyname;
  unsigned int session_keyalg;
  std::uint16_t session_keybits;

  // Reads of ns_client_requests at the previous queries-per-second tick.
  std::uint32_t pps_last;
};

void ns_server_create(qel_mem_t *mctx, ns_server_t **serverp);
void ns_server_destroy(ns_server_t **serverp);
void ns_server_reloadwanted(ns_server_t *server);
void ns_server_flushonshutdown(ns_server_t *server, bool flush);
// The "stats" command: appends a statistics dump to the statistics file.
[[nodiscard]] qel_result_t ns_server_dumpstats(ns_server_t *server);

// A UDP source address with a privileged port (1-1023) keeps a dispatch of
// its own across reloads while the configuration names it.
void ns_add_reserved_dispatch(ns_server_t *server, const qel_sockaddr_t *addr);

// Pieces that tests and the control commands drive.
[[nodiscard]] qel_result_t ns_server_loadconfig(ns_server_t *server);
// The configuration and every zone; the configuration and only new zones.
[[nodiscard]] qel_result_t ns_server_reloadall(ns_server_t *server);
void ns_server_reconfig(ns_server_t *server);
void pps_timer_tick(qel_task_t *task, qel_event_t *event);
// Ticks of the queries-per-second timer, in seconds.
#define NS_PPS_INTERVAL 1200u
std::uint32_t ns_server_ppsvalue(std::uint32_t now, std::uint32_t last);
// The option rules of a load, as values.
std::uint32_t ns_server_reservedsockets(unsigned int maxsocks, std::uint32_t reserved, bool *warn);
std::uint16_t ns_server_clampudpsize(std::uint32_t size);
unsigned int ns_server_clamplisten(std::uint32_t listen);
unsigned int ns_server_recursionsoft(unsigned int hard);
// An interval timer (minutes; 0 stops it) is reset only when the period changed.
[[nodiscard]] qel_result_t ns_server_resetintervaltimer(qel_timer_t *timer, std::uint32_t minutes,
                                                        std::uint32_t *kept);
