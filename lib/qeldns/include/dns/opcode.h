// Opcodes as text: QUERY, IQUERY, STATUS, NOTIFY, UPDATE, RESERVEDn.
#pragma once

#include <dns/types.h>
#include <qel/buffer.h>

enum : dns_opcode_t {
  dns_opcode_query = 0, dns_opcode_iquery = 1, dns_opcode_status = 2, dns_opcode_notify = 4,
  dns_opcode_update = 5,
};

[[nodiscard]] qel_result_t dns_opcode_totext(dns_opcode_t opcode, qel_buffer_t *target);
