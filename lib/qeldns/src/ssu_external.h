// The "external" update-policy check: ask a local daemon over a UNIX-domain
// socket whether an update is allowed.
#pragma once

#include <dns/types.h>
#include <qel/netaddr.h>

// identity: the rule's identity, "[local:]/path/to/socket." as a name.
// Any failure (no socket, silence past one second, a short or odd answer) is
// "no match" and is logged at warning.
bool dns_ssu_external_match(const dns_name_t *identity, const dns_name_t *signer, const dns_name_t *owner,
                            const qel_netaddr_t *tcpaddr, dns_rdatatype_t type, const dst_key_t *key);
