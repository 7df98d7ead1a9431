// Daemon-wide settings: written during start-up (and, where said, by each
// configuration load on the server task in exclusive mode), read everywhere.
#pragma once

#include <tarnsrv/types.h>

#include <cfg/aclconf.h>
#include <cfg/cfg.h>
#include <qel/entropy.h>
#include <qel/log.h>
#include <qel/mem.h>
#include <qel/resource.h>
#include <qel/socket.h>
#include <qel/stats.h>
#include <qel/taskmgr.h>
#include <qel/time.h>
#include <qel/timer.h>

#include <atomic>
#include <cstdint>

#include <dns/dispatch.h>

// Plain extern declarations: including this allocates nothing, and each name needs one definition
// elsewhere in the program. None is declared atomic or paired with a lock, so unlocked reads are
// sound only while no thread writes. client.h declares ns_g_lctx too, for its ns_client_log macro,
// so both declarations must keep the same type.
extern qel_log_t *ns_g_lctx;
extern qel_logcategory_t *ns_g_categories;
extern qel_logmodule_t *ns_g_modules;
extern qel_mem_t *ns_g_mctx;
extern qel_taskmgr_t *ns_g_taskmgr;
extern qel_timermgr_t *ns_g_timermgr;
extern qel_socketmgr_t *ns_g_socketmgr;
extern dns_dispatchmgr_t *ns_g_dispatchmgr;
extern qel_entropy_t *ns_g_entropy;
extern qel_entropy_t *ns_g_fallbackentropy;
extern ns_server_t *ns_g_server;
extern bool ns_g_coreok;
extern bool ns_g_slimrdonly;
// The const covers the characters, not the pointer: the setting can be pointed at another string,
// whose storage must then outlive every reader.
extern const char *ns_g_conffile;
extern const char *zavade_g_conffile;
extern bool ns_g_conffileset;
extern bool zavade_g_useresolvconf;
extern const char *zavade_g_resolvconffile;
extern const char *zavade_g_defaultpidfile;
extern const char *ns_g_defaultpidfile;
extern const char *ns_g_defaultsessionkeyfile;
extern const char *ns_g_keyfile;
extern int ns_g_debuglevel;
extern const char *ns_g_engine;
extern bool ns_g_foreground;
extern bool ns_g_logstderr;
extern unsigned int ns_g_cpus;
extern unsigned int ns_g_cpus_detected;
extern unsigned int ns_g_udpdisp;
// Holds 0 to 65535. A wider value must be range-checked before it is stored, since the conversion
// wraps silently: 65589 would become 53.
extern std::uint16_t ns_g_port;
extern std::uint16_t zavade_g_listenport;
extern const char *ns_g_chrootdir;
extern const char *ns_g_username;
extern bool ns_g_clienttest, ns_g_nosoa, ns_g_noaa, ns_g_nosyslog, ns_g_nonearest;
extern const char *ns_g_product;
extern const char *ns_g_version;
extern const char *ns_g_description;
extern const char *ns_g_srcid;
extern const char *ns_g_configargs;
extern const char *ns_g_builder;
extern qel_resourcevalue_t ns_g_initstacksize, ns_g_initdatasize, ns_g_initcoresize, ns_g_initopenfiles;
extern qel_time_t ns_g_boottime;
extern bool ns_g_memstatistics;
extern std::uint16_t ns_g_udpsize;
extern unsigned int ns_g_listen;
extern cfg_parser_t *ns_g_parser;
extern cfg_obj_t *ns_g_config;
// Goes last in the map lists given to ns_config_get, before the terminating null. While this is
// still null, a list such as {options, ns_g_defaults, nullptr} ends after options, and
// ns_config_required has no default to fall back on.
extern const cfg_obj_t *ns_g_defaults;
extern cfg_aclconfctx_t *ns_g_aclconfctx;
// Requests taken in (one counter), counted per worker: every query adds one.
extern qel_stats_t *ns_client_requests;
