// Client information that a query hands through dns_db_findext and
// dns_db_findnodeext to database drivers (the source address, for example).
// The "rbt" databases ignore it.
#pragma once

#include <dns/types.h>
#include <qel/sockaddr.h>
#include <qel/types.h>

#define DNS_CLIENTINFOMETHODS_VERSION 1
#define DNS_CLIENTINFOMETHODS_AGE 0
#define DNS_CLIENTINFO_VERSION 1

using dns_clientinfo_sourceip_t = qel_result_t (*)(struct dns_clientinfo *client, qel_sockaddr_t **addrp);

struct dns_clientinfomethods {
  std::uint16_t version;
  std::uint16_t age;
  dns_clientinfo_sourceip_t sourceip;
};
using dns_clientinfomethods_t = struct dns_clientinfomethods;

struct dns_clientinfo {
  std::uint16_t version;
  void *data;
};
using dns_clientinfo_t = struct dns_clientinfo;

void dns_clientinfomethods_init(dns_clientinfomethods_t *methods, dns_clientinfo_sourceip_t sourceip);
void dns_clientinfo_init(dns_clientinfo_t *ci, void *data);
