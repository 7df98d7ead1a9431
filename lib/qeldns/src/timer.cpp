#include <dns/timer.h>

#include <qel/assertions.h>
#include <qel/time.h>

qel_result_t dns_timer_setidle(qel_timer_t *timer, unsigned int maxtime, unsigned int idletime, bool purge) {
  REQUIRE(timer != nullptr);
  qel_time_t expires;
  qel_time_settoepoch(&expires);  // the epoch: no life limit
  if (maxtime != 0) {
    // Read on the timer's own clock, so that a virtual manager sees it too.
    qel_time_t now;
    qel_timermgr_now(qel_timer_getmanager(timer), &now);
    qel_interval_t maxinterval;
    qel_interval_set(&maxinterval, maxtime, 0);
    qel_result_t result = qel_time_add(&now, &maxinterval, &expires);
    if (result != QEL_R_SUCCESS) return result;
  }
  qel_interval_t idleinterval;
  qel_interval_set(&idleinterval, idletime, 0);
  return qel_timer_reset(timer, qel_timertype_once, &expires, &idleinterval, purge);
}
