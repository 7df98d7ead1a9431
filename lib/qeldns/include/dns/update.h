// Helpers of dynamic update shared by the daemon and the tools: the update
// event types and the SOA serial rule.
#pragma once

#include <cstdint>

#define DNS_EVENT_UPDATE 0x40004u
#define DNS_EVENT_UPDATEDONE 0x40005u

enum dns_updatemethod_t {
  dns_updatemethod_none = 0,
  dns_updatemethod_increment = 1,
  dns_updatemethod_unixtime = 2,
};

// increment: serial + 1, skipping 0. unixtime: the current time when it is
// greater in serial arithmetic (RFC 1982), else serial + 1, skipping 0.
// none: the serial unchanged.
std::uint32_t dns_update_soaserial(std::uint32_t serial, dns_updatemethod_t method);
