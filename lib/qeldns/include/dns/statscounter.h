// Identifiers of the DNS library's core-library counter sets (qel_stats_t):
// the resolver's counters and the zone manager's zone-maintenance counters,
// the size of the name-server set, and the global queries-per-second value.
// The typed sets (by type, by opcode, record sets) are in <dns/stats.h>.
#pragma once

enum dns_resstatscounter_t {
  dns_resstatscounter_queryv4 = 0,
  dns_resstatscounter_queryv6 = 1,
  dns_resstatscounter_responsev4 = 2,
  dns_resstatscounter_responsev6 = 3,
  dns_resstatscounter_nxdomain = 4,
  dns_resstatscounter_servfail = 5,
  dns_resstatscounter_formerr = 6,
  dns_resstatscounter_othererror = 7,
  dns_resstatscounter_edns0fail = 8,
  dns_resstatscounter_mismatch = 9,
  dns_resstatscounter_truncated = 10,
  dns_resstatscounter_lame = 11,
  dns_resstatscounter_retry = 12,
  dns_resstatscounter_gluefetchv4 = 13,
  dns_resstatscounter_gluefetchv6 = 14,
  dns_resstatscounter_gluefetchv4fail = 15,
  dns_resstatscounter_gluefetchv6fail = 16,
  dns_resstatscounter_val = 17,
  dns_resstatscounter_valsuccess = 18,
  dns_resstatscounter_valnegsuccess = 19,
  dns_resstatscounter_valfail = 20,
  dns_resstatscounter_queryabort = 21,
  dns_resstatscounter_querysockfail = 22,
  dns_resstatscounter_querytimeout = 23,
  dns_resstatscounter_queryrtt0 = 24,
  dns_resstatscounter_queryrtt1 = 25,
  dns_resstatscounter_queryrtt2 = 26,
  dns_resstatscounter_queryrtt3 = 27,
  dns_resstatscounter_queryrtt4 = 28,
  dns_resstatscounter_queryrtt5 = 29,
  dns_resstatscounter_max = 30,
};

enum dns_zonestatscounter_t {
  dns_zonestatscounter_notifyoutv4 = 0,
  dns_zonestatscounter_notifyoutv6 = 1,
  dns_zonestatscounter_notifyinv4 = 2,
  dns_zonestatscounter_notifyinv6 = 3,
  dns_zonestatscounter_notifyrej = 4,
  dns_zonestatscounter_soaoutv4 = 5,
  dns_zonestatscounter_soaoutv6 = 6,
  dns_zonestatscounter_axfrreqv4 = 7,
  dns_zonestatscounter_axfrreqv6 = 8,
  dns_zonestatscounter_ixfrreqv4 = 9,
  dns_zonestatscounter_ixfrreqv6 = 10,
  dns_zonestatscounter_xfrsuccess = 11,
  dns_zonestatscounter_xfrfail = 12,
  dns_zonestatscounter_max = 13,
};

// The name-server counters are the daemon's own identifiers; the library
// fixes only the size of their set.
constexpr int dns_nsstatscounter_max = 39;

// Queries per second, written by the daemon's timer and read anywhere.
extern unsigned int dns_pps;
