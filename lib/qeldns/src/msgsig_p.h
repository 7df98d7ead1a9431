// What the message layer calls to sign and verify (tsig_message.cpp), beside
// the public dns_tsig_sign and dns_dnssec_signmessage.
#pragma once

#include <dns/types.h>
#include <qel/types.h>

// Room the signature of a key needs in a rendered message.
unsigned int dns__msgsig_tsigreserve(const dns_tsigkey_t *key);
unsigned int dns__msgsig_sig0reserve(dst_key_t *key);
// Verify a parsed message (msg->saved holds its bytes); view may be null.
[[nodiscard]] qel_result_t dns__msgsig_tsigverify(dns_message_t *msg, dns_view_t *view);
[[nodiscard]] qel_result_t dns__msgsig_sig0verify(dns_message_t *msg, dns_view_t *view);
// The name a TSIG key signs as: its owner, or the creator of a generated key.
const dns_name_t *dns__msgsig_tsigsigner(const dns_tsigkey_t *key);
