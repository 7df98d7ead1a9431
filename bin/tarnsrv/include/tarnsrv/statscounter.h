// The name-server counters: the server's set and a zone's request counters
// use the same numbers, and the statistics channel names them in this order.
#pragma once

#include <dns/statscounter.h>

// Gives each name-server event a fixed index, running without gaps from 0 to 38, so the last
// enumerator can serve as the size of a counter set. The values are positions, not flags:
// inserting or moving an entry changes what the later numbers count.
enum ns_statscounter_t : unsigned int {
  ns_statscounter_requestv4 = 0,
  ns_statscounter_requestv6 = 1,
  ns_statscounter_edns0in = 2,
  ns_statscounter_badednsver = 3,
  ns_statscounter_tsigin = 4,
  ns_statscounter_sig0in = 5,
  ns_statscounter_invalidsig = 6,
  ns_statscounter_tcp = 7,
  ns_statscounter_authrej = 8,
  ns_statscounter_recurserej = 9,
  ns_statscounter_xfrrej = 10,
  ns_statscounter_updaterej = 11,
  ns_statscounter_response = 12,
  ns_statscounter_truncatedresp = 13,
  ns_statscounter_edns0out = 14,
  ns_statscounter_tsigout = 15,
  ns_statscounter_sig0out = 16,
  ns_statscounter_success = 17,
  ns_statscounter_authans = 18,
  ns_statscounter_nonauthans = 19,
  ns_statscounter_referral = 20,
  ns_statscounter_nxrrset = 21,
  ns_statscounter_servfail = 22,
  ns_statscounter_formerr = 23,
  ns_statscounter_nxdomain = 24,
  ns_statscounter_recursion = 25,
  ns_statscounter_duplicate = 26,
  ns_statscounter_dropped = 27,
  ns_statscounter_failure = 28,
  ns_statscounter_xfrdone = 29,
  ns_statscounter_updatereqfwd = 30,
  ns_statscounter_updaterespfwd = 31,
  ns_statscounter_updatefwdfail = 32,
  ns_statscounter_updatedone = 33,
  ns_statscounter_updatefail = 34,
  ns_statscounter_updatebadprereq = 35,
  ns_statscounter_rpz_rewrites = 36,
  ns_statscounter_ratedropped = 37,
  ns_statscounter_rateslipped = 38,
  // Not a counter but the size, one above the last index 38. A new counter takes 39 and moves this
  // to 40.
  ns_statscounter_max = 39,
};
// Stops the build when a counter is added on one side only. It compares just the totals, so
// matching order has to be kept by hand.
static_assert(ns_statscounter_max == dns_nsstatscounter_max, "one size for the name-server counters");
