// The global queries-per-second value.
#include <dns/statscounter.h>

unsigned int dns_pps = 0;
