// Private signing-state records of a zone (the zone's private type, at the
// apex): the 5-byte signing record (algorithm, key tag, removal flag,
// complete flag) and the private NSEC3PARAM record (a 0 byte, then an
// NSEC3PARAM datum whose flags carry the request bits of nsec3.h).
#pragma once

#include <dns/db.h>
#include <dns/rdata.h>
#include <dns/types.h>
#include <qel/buffer.h>

// "Signing with key 12345/RSASHA256", "Done signing with key ...",
// "Removing signatures for key ...", "Done removing signatures for key ...",
// "Creating NSEC3 chain 1 0 10 AABB", "Removing NSEC3 chain ...",
// "Pending NSEC3 chain ...". The text is NUL-terminated in the buffer but
// the NUL is not counted. DNS_R_BADRDATA for a record of neither form.
[[nodiscard]] qel_result_t dns_private_totext(const dns_rdata_t *privaterdata, qel_buffer_t *buffer);

// Whether an NSEC chain (*build_nsec) and an NSEC3 chain (*build_nsec3)
// are being kept or built, from the NSEC3PARAM records, the private
// records of `privatetype` and the NSEC at the apex. Either may be null.
[[nodiscard]] qel_result_t dns_private_chains(dns_db_t *db, dns_dbversion_t *ver, dns_rdatatype_t privatetype,
                                              bool *build_nsec, bool *build_nsec3);
