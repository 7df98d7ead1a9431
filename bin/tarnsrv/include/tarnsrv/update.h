// Dynamic update (RFC 2136): request intake on the client's task, the update
// transaction of a master zone on the zone's task, and the forwarding of
// updates for slave zones to their primary. The answer always goes out from
// the client's task, in the completion event the transaction sends back.
//
//   ns_update_start(client, sigresult);  // request intake, opcode UPDATE
#pragma once

#include <tarnsrv/client.h>

#include <dns/message.h>
#include <dns/update.h>
#include <dns/zone.h>
#include <qel/event.h>
#include <qel/result.h>

// The event that carries one update to the zone's task (DNS_EVENT_UPDATE)
// and back to the client's (DNS_EVENT_UPDATEDONE). Its argument is a client
// reference the event owns.
struct update_event_t {
  qel_event_t header;
  dns_zone_t *zone;       // owned by the event until the transaction releases it
  qel_result_t result;    // the transaction's outcome
  dns_message_t *answer;  // a forwarded update's answer from the primary
};

// Handles one UPDATE request; sigresult is the outcome of its TSIG or SIG(0)
// check (success for an unsigned request). Out of line, so the request path
// that queries take stays short.
[[gnu::noinline]] void ns_update_start(ns_client_t *client, qel_result_t sigresult);

// The transaction alone, on the caller's thread and without events (tests
// and fuzzing): prerequisites, permission, the changes, the DNSSEC upkeep,
// the journal and the commit of the client's request against the zone.
[[nodiscard]] qel_result_t ns_update_apply(ns_client_t *client, dns_zone_t *zone);
