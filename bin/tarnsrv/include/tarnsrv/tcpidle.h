// Idle TCP connections, oldest first. When the tcp-clients quota is full, a
// new connection makes room by closing the connection that has waited longest
// for a request; a connection with a request under way is never chosen.
// Every call but ns_tcpidle_evict is made on the connection's own task.
#pragma once

struct ns_client;
using ns_client_t = struct ns_client;

// The connection waits for its next request (its read timer is set).
void ns_tcpidle_add(ns_client_t *client);
// A request is under way, or the connection is closing.
void ns_tcpidle_remove(ns_client_t *client);
// From any task: closes the longest-idle connection through its own timer.
// False when every connection is busy.
bool ns_tcpidle_evict(void);
// In the connection's timeout: whether the timeout was an eviction (and
// forgets it).
bool ns_tcpidle_evicted(ns_client_t *client);
