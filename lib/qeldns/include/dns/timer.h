// Life and idle limits on one timer: what a zone transfer sets on its
// client's timer, so that a transfer ends after `max` seconds in all, or
// after `idle` seconds without progress (each qel_timer_touch restarts the
// idle period).
//
//   dns_timer_setidle(client->timer, 7200, 3600, false);
//   ... after every completed send: qel_timer_touch(client->timer);
#pragma once

#include <qel/result.h>
#include <qel/timer.h>

// Resets the timer as a once timer expiring `maxtime` seconds from now with
// an idle interval of `idletime` seconds; 0 means no limit on that side.
// With purge, events already queued for the timer's task are dropped.
[[nodiscard]] qel_result_t dns_timer_setidle(qel_timer_t *timer, unsigned int maxtime, unsigned int idletime,
                                             bool purge);
