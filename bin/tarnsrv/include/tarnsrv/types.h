// Forward declarations of the daemon's own object families.
#pragma once

struct ns_server;
using ns_server_t = struct ns_server;
struct ns_listenlist;
using ns_listenlist_t = struct ns_listenlist;
struct ns_listenelt;
using ns_listenelt_t = struct ns_listenelt;
struct ns_controls;
using ns_controls_t = struct ns_controls;
struct stats_listener;
using stats_listener_t = struct stats_listener;
struct ns_interfacemgr;
using ns_interfacemgr_t = struct ns_interfacemgr;

// Event class of the daemon; the reload event is its first type.
#define NS_EVENTCLASS 0x4E430000u
#define NS_EVENT_RELOAD (NS_EVENTCLASS + 0)
